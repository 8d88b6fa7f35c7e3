// The acts of registry operations: the accessibility-debugger check of the
// sethc.exe keys, the delayed re-check of software installed or removed,
// and the monitored-key act.
#include <string>
#include <string_view>

#include "controller/events/event_base.h"
#include "controller/operations/act_services.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/text/process_locale.h"

namespace Vexo::Controller {
namespace {

// Both the native and the Wow6432Node view of the sethc.exe Image File Execution Options key are
// listed, and a write to either counts as the sticky-keys key.
constexpr std::u16string_view kRegistryStickyKeysDebuggerKeys[] = {
    u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
    u"Options\\sethc.exe",
    u"\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
    u"Options\\sethc.exe",
};
constexpr char16_t kRegistryDebuggerValueName[] = u"Debugger";
// A Debugger value whose text equals this path, in any case, is not reported; every other text is.
constexpr char16_t kRegistryStickyKeysImage[] = u"c:\\windows\\system32\\sethc.exe";
constexpr uint32_t kRegistryReasonStickyKeysDebugger = 0x016D9352;
constexpr uint32_t kRegistryRegSz = 1;
constexpr uint32_t kRegistryRegExpandSz = 2;

// CompareNoCase(a, b) == 0, texts of other lengths passed over at once.
bool RegistryEqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return ProcessLocale::EqualsLowerCased(a, b);
}

// The value's data as text for the two text types: size / 2 units (up to a
// NUL the data carries); empty for any other type.
std::u16string RegistryRegistryValueTextOf(const CEventBase& event) {
  const uint32_t type = event.GetRegistryValueType();
  const uint8_t* data = event.GetRegistryValueData();
  const uint32_t size = event.GetRegistryValueSize();
  if ((type != kRegistryRegSz && type != kRegistryRegExpandSz) || data == nullptr || size == 0) return {};
  std::u16string text;
  text.reserve(size / 2);
  // Each unit is built little-endian from two bytes, low byte first, and an odd trailing byte is
  // dropped: size 7 reads offsets 0, 2 and 4, so it gives at most 3 units.
  for (uint32_t offset = 0; offset + 1 < size; offset += 2) {
    const char16_t unit = static_cast<char16_t>(data[offset] | data[offset + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

uint32_t RegistryQueueSoftwareRecheck(COperationInfoBase& operation, bool installed) {
  CEventBase* event = operation.GetEvent();
  // A recheck is queued only when an event exists and the switch mode is zero, and the act returns
  // 0 either way, so it never fails the operation.
  if (event != nullptr && IsSwitchModeZero(TheOperationServices().Configuration())) {
    TheActServices().QueueRegistryRecheck(installed, event->GetTargetPath());
  }
  return 0;
}

}  // namespace

uint32_t ActAccessibilityDebugger(COperationInfoBase& operation) {
  // The process record is resolved first, and its status is returned on every path, whether or not
  // a reason is set.
  const uint32_t status = operation.ResolveProcessRecord();
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return status;
  bool stickyKeysKey = false;
  for (const std::u16string_view key : kRegistryStickyKeysDebuggerKeys)
    stickyKeysKey = stickyKeysKey || RegistryEqualsNoCase(event->GetTargetPath(), key);
  // The reason is set only for the Debugger value of one of the listed keys. A value of any other
  // type gives empty text, which never equals the image path, so it is reported too.
  if (stickyKeysKey && RegistryEqualsNoCase(event->GetRegistryValueName(), kRegistryDebuggerValueName) &&
      !RegistryEqualsNoCase(RegistryRegistryValueTextOf(*event), kRegistryStickyKeysImage)) {
    operation.SetReasonCode(kRegistryReasonStickyKeysDebugger);
  }
  return status;
}

uint32_t ActSoftwareInstalled(COperationInfoBase& operation) { return RegistryQueueSoftwareRecheck(operation, true); }

uint32_t ActSoftwareUninstalled(COperationInfoBase& operation) {
  return RegistryQueueSoftwareRecheck(operation, false);
}

uint32_t ActRegistryMonitored(COperationInfoBase& operation) {
  // Writes by the process whose image path is System, in any case, return 0 without resolving a
  // process record.
  if (RegistryEqualsNoCase(operation.GetProcessImagePath(), u"System")) return 0;
  return operation.ResolveProcessRecord();
}

}  // namespace Vexo::Controller
