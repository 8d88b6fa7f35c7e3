/*
 * Fills a vulnerable-driver load event. The acting process is fixed to id 4, and its image path is
 * resolved through the host provider. The driver's path becomes the target path. The rule type and
 * load action read from the notification, together with the GlobalAudit flag, select the base's
 * action code.
 */
#include "controller/events/event_vulnerable_driver.h"

#include "controller/events/event_services.h"
#include "controller/events/notification_reads.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

// Used both as the process key and as the id whose image path is looked up.
constexpr uint64_t kSystemProcess = 4;

}  // namespace

void CEventVulnerableDriver::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  SetOperationType(kOperationTypeLoadVulnerableDriver);
  SetEventId(notification->GetEventId());
  // Drivers are loaded by the System process.
  SetProcessKey(kSystemProcess);
  // The provider is null while no services are installed. What path results then depends on
  // GetProcessImagePathByPid.
  SetPath(GetProcessImagePathByPid(TheEventServices().HostServiceProvider(), kSystemProcess, 0));
  const std::u16string driverPath = ReadNonEmptyText(notification, u"Path");
  // An empty or missing Path leaves the target path unset.
  if (!driverPath.empty()) SetTargetPath(driverPath);

  ReadFixedExact(notification, u"DriverRuleType", m_ruleType);
  ReadFixedExact(notification, u"DriverLoadAction", m_loadAction);
  uint8_t globalAudit = 0;
  // GlobalAudit only matters for load action 4 combined with rule type 1.
  ReadFixedExact(notification, u"GlobalAudit", globalAudit);

  // First match wins.
  if (m_loadAction == 5) {
    SetActionCode(1);
  } else if (m_loadAction == 7) {
    SetActionCode(8);
  } else if (m_loadAction == 4 && m_ruleType == 1) {
    SetActionCode(globalAudit != 0 ? 37 : 38);
  } else if (m_ruleType == 2) {
    SetActionCode(0);
  }
  ReadFixedExact(notification, u"DetectionID", m_detectionId);
}

std::unique_ptr<CEventBase> CreateEventVulnerableDriver(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventVulnerableDriver>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
