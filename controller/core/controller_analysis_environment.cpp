/*
 * Gives the generic operation analysis its view of the controller library. Each method looks up
 * the current library member when it is called: the configuration service, the behaviour object,
 * the version rules, the hash cache, the controller's path lists or the notification manager. When
 * that member is absent, the method returns a fixed fallback instead of failing.
 * AnalyzeOperationOnController wraps one controller in a fresh environment for each call and runs
 * AnalyzeOperation against it together with the controller's analysis state.
 */
#include "controller/core/controller_analysis_environment.h"

#include <algorithm>

#include "controller/core/controller_object.h"
#include "controller/core/library_state.h"
#include "controller/core/operation_version_rules.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "controller/util/text/process_locale.h"
#include "framework/config_access.h"
#include "framework/controller_hooks.h"
#include "framework/derived_config.h"

namespace Vexo::Controller {
namespace {

// Matches whole entries without regard to case through ProcessLocale::CompareNoCase, so an entry
// "C:\Dir\A.EXE" matches "c:\dir\a.exe" but not "c:\dir". An empty list never matches.
bool InList(const std::vector<std::u16string>& list, const std::u16string& path) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::u16string& entry) { return ProcessLocale::CompareNoCase(entry, path) == 0; });
}

}  // namespace

// Returns false when there is no configuration service or GetConfigUInt returns a nonzero status.
// The caller should use the value only when the result is true.
bool ControllerAnalysisEnvironment::ReadU32(uint32_t item, uint32_t& value) {
  VexoPtr<IConfigurable> service = LogHooks().GetConfigService();
  return service != nullptr && GetConfigUInt(service.get(), 0, item, &value) == 0;
}

bool ControllerAnalysisEnvironment::ReadBool(uint32_t item, bool& value) {
  VexoPtr<IConfigurable> service = LogHooks().GetConfigService();
  return service != nullptr && GetConfigBool(service.get(), 0, item, &value) == 0;
}

// Without a behaviour object every detection gets the action 0xFF.
uint8_t ControllerAnalysisEnvironment::DetectionAction(uint32_t detectionId) {
  const auto& behaviour = ControllerLibrary().behaviorObject;
  return behaviour != nullptr ? behaviour->GetDetectionAction(detectionId) : 0xFF;
}

// Returns -1 when there is no behaviour object, so callers can tell "no rule" from index 0.
int32_t ControllerAnalysisEnvironment::DetectionRuleIndex(uint32_t detectionId) {
  const auto& behaviour = ControllerLibrary().behaviorObject;
  return behaviour != nullptr ? behaviour->GetDetectionRuleIndex(detectionId) : -1;
}

// This switch and the two below all read as off while no behaviour object is loaded.
bool ControllerAnalysisEnvironment::GlobalSwitch() {
  const auto& behaviour = ControllerLibrary().behaviorObject;
  return behaviour != nullptr && behaviour->GlobalSwitch();
}

bool ControllerAnalysisEnvironment::Behaviour1000Switch() {
  const auto& behaviour = ControllerLibrary().behaviorObject;
  return behaviour != nullptr && behaviour->BehaviourSwitch(kSwitchBehaviour1000);
}

bool ControllerAnalysisEnvironment::NtvdmSwitch() {
  const auto& behaviour = ControllerLibrary().behaviorObject;
  return behaviour != nullptr && behaviour->BehaviourSwitch(kSwitchNtvdmCheck);
}

// The argument picks which of the behaviour object's two decision switches is read: the rule one
// when true, the default one when false.
bool ControllerAnalysisEnvironment::ShowToUser(bool ruleSwitch) {
  const auto& behaviour = ControllerLibrary().behaviorObject;
  if (behaviour == nullptr) return false;
  return ruleSwitch ? behaviour->RuleDecisionSwitch() : behaviour->DefaultDecisionSwitch();
}

bool ControllerAnalysisEnvironment::VersionRulesLoaded() { return ControllerLibrary().versionRules != nullptr; }

uint32_t ControllerAnalysisEnvironment::MatchFileVersionRules(COperationInfoBase& operation) {
  return Vexo::Controller::MatchFileVersionRules(&operation);
}

bool ControllerAnalysisEnvironment::ExplorerRuns() { return IsProcessRunning(u"explorer.exe", nullptr); }

bool ControllerAnalysisEnvironment::IsMd5Known(const std::array<uint8_t, 16>& md5) {
  return HashKnowledgeCache::FindMd5(md5.data());
}

bool ControllerAnalysisEnvironment::IsSha256Known(const std::array<uint8_t, 32>& sha256) {
  return HashKnowledgeCache::ContainsSha256(sha256.data());
}

void ControllerAnalysisEnvironment::AddMd5(const std::array<uint8_t, 16>& md5) { HashKnowledgeCache::AddMd5(md5.data()); }

bool ControllerAnalysisEnvironment::IsTrustedTarget(const std::u16string& path) {
  return InList(m_controller.TrustedTargets(), path);
}

bool ControllerAnalysisEnvironment::IsTrustedPath(const std::u16string& path) {
  return InList(m_controller.TrustedPaths(), path);
}

bool ControllerAnalysisEnvironment::UseAnalysisProfile(HostNotification* notification, bool flag) {
  return UseNotificationAnalysisProfile(notification, flag);
}

// The reply wish is passed on as 1 or 0. There is no alert (nullptr) while the notification
// manager is absent.
std::unique_ptr<NotificationHandle> ControllerAnalysisEnvironment::CreateAlert(uint32_t code, bool replyWanted) {
  const VexoPtr<CNotifMgrPLG>& manager = ControllerLibrary().notificationManager;
  if (manager == nullptr) return nullptr;
  return manager->CreateNotification(code, kAlertObjectId, replyWanted ? 1 : 0, 0);
}

uint32_t ControllerAnalysisEnvironment::SendAlert(NotificationHandle* alert, uint32_t timeoutMs,
                                                  NotificationReplyFunction function, void* context) {
  const VexoPtr<CNotifMgrPLG>& manager = ControllerLibrary().notificationManager;
  // With no notification manager, the send reports 0x8000010B without touching the alert.
  if (manager == nullptr) return 0x8000010B;
  return manager->SendNotification(alert, timeoutMs, function, context);
}

uint32_t AnalyzeOperationOnController(COrlendaController& controller, HostNotification* notification,
                                      COperationInfoBase& operation) {
  // The context holds a reference to this stack-local environment, so AnalyzeOperation must not
  // keep it past the return.
  ControllerAnalysisEnvironment environment(controller);
  AnalysisContext context{environment, controller.AnalysisState()};
  return AnalyzeOperation(context, notification, operation);
}

}  // namespace Vexo::Controller
