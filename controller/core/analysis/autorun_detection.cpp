/*
 * Handles the autorun step of the operation analysis and reads the programs registered for shell
 * commands. CheckAutorunDetection filters by operation type and configured action. It then sends
 * file operations to the autorun file rules, and registry operations through CheckAutorunRegistry
 * to the monitored registry rules. ReadRegistryCommandProgram takes a program path out of a
 * command's default value under the machine's classes key, and RecordInterpreterHash hashes that
 * program into a caller's MD5-keyed table.
 */
#include "controller/core/analysis/autorun_detection.h"

#include <vector>

#include "controller/core/records/cached_file_hashes.h"
#include "controller/core/shared/library_state.h"
#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/rules/monitoring_rules.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/text/value_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {

namespace {

// 522 bytes are 261 UTF-16 units, the most of a command value this read can return.
constexpr uint32_t kCommandValueBytes = 522;
// HKEY_CLASSES_ROOT as the machine's classes: the simulated registry keeps
// no per-user classes.
constexpr char16_t kClassesRoot[] = u"SOFTWARE\\Classes\\";

// Only values of these types are formatted as text for the registry rule match; any other type is
// matched with empty value text.
bool IsTextValueType(uint32_t type) {
  return type == 1 || type == 2 || type == 4 || type == 5 || type == 7 || type == 11;
}

// The state of the operation's process file record, passed to the rules as the image's state, or 0
// when the operation has no process record.
uint8_t ProcessImageState(COperationInfoBase& operation) {
  FileRecord* record = operation.GetProcessRecord();
  return record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
}

}  // namespace

std::u16string ReadRegistryCommandProgram(std::u16string_view subKey) {
  const std::u16string path = std::u16string(kClassesRoot) + std::u16string(subKey);
  Os::HKEY key = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, path.c_str(), 0, Os::KEY_QUERY_VALUE | Os::KEY_WOW64_64KEY, &key) !=
      0) {
    return {};
  }
  // The buffer is zeroed and sized to the query's limit, so the returned `size` is bounded by what
  // the buffer can hold.
  std::vector<uint8_t> buffer(kCommandValueBytes, 0);
  Os::DWORD size = kCommandValueBytes;
  Os::DWORD type = 0;
  const auto status = Os::RegQueryValueExW(key, nullptr, nullptr, &type, buffer.data(), &size);
  Os::RegCloseKey(key);
  if (status != 0) return {};
  // The value as text whatever its type, up to its first NUL.
  std::u16string text;
  // Units are read little-endian from byte pairs up to the smaller of the returned size and the
  // buffer, and an odd last byte is dropped: 7 bytes give only the units at 0, 2 and 4.
  for (size_t at = 0; at + 1 < std::min<size_t>(size, buffer.size()); at += 2) {
    const char16_t unit = static_cast<char16_t>(buffer[at] | (buffer[at + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  // Quoted, the program is the text inside the first pair of quotes: "C:\Tools\run.exe" "%1" gives
  // C:\Tools\run.exe, while an unclosed quote gives empty.
  if (!text.empty() && text.front() == u'"') {
    const size_t close = text.find(u'"', 1);
    return close == std::u16string::npos ? std::u16string() : text.substr(1, close - 1);
  }
  // Unquoted, the program ends at the first blank: cmd.exe /c %1 gives cmd.exe, while a command
  // with no blank gives empty.
  const size_t blank = text.find(u' ');
  return blank == std::u16string::npos ? std::u16string() : text.substr(0, blank);
}

bool RecordInterpreterHash(std::map<std::array<uint8_t, 16>, std::u16string>& table, std::u16string_view subKey) {
  const std::u16string program = ReadRegistryCommandProgram(subKey);
  if (program.empty()) return false;
  const std::u16string extended = ToExtendedLengthPath(program);
  std::array<uint8_t, 16> md5{};
  // A true answer means the MD5 could not be had, so the table is left unchanged.
  if (ComputeFileHashes(ControllerLibrary().recordTables.get(), extended, md5.data(), nullptr, nullptr, nullptr,
                        false)) {
    return false;
  }
  // The same MD5 reached from another key replaces the earlier path.
  table[md5] = extended;
  return true;
}

uint32_t CheckAutorunRegistry(COperationInfoBase& operation, const MonitoringRules* rules) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  const uint32_t type = event->GetOperationType();
  if (type != kOperationTypeCreateKeyInAutorunKey && type != kOperationTypeModifyValueInAutorunKey) return 0;
  std::u16string valueText;
  // Value text is built only for a modified value of a text type, and before the rules are
  // checked; a created key is matched with empty text.
  if (type == kOperationTypeModifyValueInAutorunKey && IsTextValueType(event->GetRegistryValueType())) {
    valueText = FormatRegistryValueText(event->GetRegistryValueType(), event->GetRegistryValueData(),
                                        event->GetRegistryValueSize(), kRegistryNumberNoWidth | kRegistryNumberDecimal);
  }
  if (rules == nullptr) return 0;
  const bool onValue = type == kOperationTypeModifyValueInAutorunKey;
  // The fifth argument tells the rules whether a value (1) or a key (0) is being matched.
  return rules->MatchMonitoredRegistryRule(event->GetTargetPath(), event->GetRegistryValueName(), valueText,
                                           event->GetCanonicalImagePath(), onValue ? 1u : 0u,
                                           ProcessImageState(operation), true)
             ? kAutorunDetectionId
             : 0;
}

uint32_t CheckAutorunDetection(COperationInfoBase& operation, uint8_t action, const MonitoringRules* rules,
                               bool& notify) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  const uint32_t type = event->GetOperationType();
  const bool fileType =
      type == kOperationTypeCreateFileInAutorunPath || type == kOperationTypeCloseModifiedFileInAutorunPath;
  if (!fileType && type != kOperationTypeCreateKeyInAutorunKey && type != kOperationTypeModifyValueInAutorunKey) {
    return 0;
  }
  // Action 0 turns the check off even for a watched type.
  if (action == 0) return 0;
  uint32_t detection = 0;
  if (fileType) {
    if (rules != nullptr && rules->MatchAutorunFileRule(event->GetTargetPath(), operation.GetCanonicalPath(),
                                                        event->GetCanonicalImagePath(), ProcessImageState(operation))) {
      detection = kAutorunDetectionId;
    }
  } else {
    detection = CheckAutorunRegistry(operation, rules);
  }
  // `notify` is written only on a detection, and then it is set false for any action other than 2,
  // so an earlier true from the caller is cleared.
  if (detection != 0) notify = action == 2;
  return detection;
}

}  // namespace Vexo::Controller
