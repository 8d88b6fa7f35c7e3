/*
 * Builds the inventory lines and passes them to the log. InventoryFrame joins each line with ';'
 * as kind, current log time, the writer's middle fields, current event time and time-source code.
 * InventoryTakeCurrentTimes reads both times and the code once per line. The installed,
 * uninstalled and file-sent writers ask the store whether to drop the line before they read the
 * clock. The software-list writer sends each program through SendLine and counts the lines
 * accepted.
 */
#include "controller/log/inventory_lines.h"

#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_store.h"
#include "controller/util/system/installed_software.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

namespace {

constexpr int32_t kInventoryKindInstalled = 12;
constexpr int32_t kInventoryKindUninstalled = 13;
constexpr int32_t kInventoryKindCriticalSoftware = 5;
constexpr int32_t kInventoryKindFileSent = 4;

// The line's frame around its middle fields: kind, the current log time,
// the fields, the current event time and the time-source code.
struct InventoryCurrentTimes {
  std::string logTime;
  std::string eventTime;
  // GetCurrentLogTimeFields replaces this value. The sending calls pass true as their third
  // argument only when it is 1.
  uint32_t code = 3;
};
InventoryCurrentTimes InventoryTakeCurrentTimes() {
  InventoryCurrentTimes times;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  times.code = GetCurrentLogTimeFields(times.logTime, times.eventTime, configuration.get());
  return times;
}

// Example: kind 13, log time A, middle K, event time B and code 3 give "13;A;K;B;3". The middle is
// copied as given, so the caller must do any escaping.
std::string InventoryFrame(int32_t kind, const InventoryCurrentTimes& times, std::string_view middle) {
  std::string line = std::to_string(kind);
  line.append(";").append(times.logTime).append(";").append(middle).append(";").append(times.eventTime);
  line.append(";").append(std::to_string(times.code));
  return line;
}

// Without a store nothing is dropped. Otherwise the store decides by the given path text and kind,
// with the remaining arguments fixed at 0 and null.
bool InventoryDropped(COrlendaLog& log, std::u16string_view path, int32_t kind) {
  const auto store = log.Store();
  return store != nullptr && store->ShouldDropLine(path, kind, 0, nullptr);
}

// A field the record lacks yields empty text, so its place between the ';' separators stays in the
// line and the later fields keep their columns.
std::string InventoryField(const InstalledSoftwareRecord& record, InstalledSoftwareField field, bool escaped) {
  const auto& value = record.fields[field];
  if (!value.has_value()) return {};
  const std::string text = Utf16ToUtf8(*value);
  return escaped ? EscapeLogField(text) : text;
}

bool InventorySubmit(COrlendaLog& log, std::string& line, const InventoryCurrentTimes& times) {
  return log.WriteLogLine(kRecordTypeInventory, line, times.code == 1, kFilterNotAsked, 0);
}

}  // namespace

// The middle holds 14 fields: the escaped key path, the ten escaped texts in kEscaped order, then
// version, display version and install date unescaped. Reordering either list moves the columns.
bool WriteInstalledSoftwareLine(COrlendaLog& log, std::u16string_view keyPath, const InstalledSoftwareRecord& record) {
  if (InventoryDropped(log, u"INSTALLED_SOFTWARE", kInventoryKindInstalled)) return false;
  const InventoryCurrentTimes times = InventoryTakeCurrentTimes();
  std::string middle = EscapeLogField(Utf16ToUtf8(keyPath));
  constexpr InstalledSoftwareField kEscaped[] = {
      kSoftwareDisplayName,      kSoftwareDisplayIcon,     kSoftwareInstallLocation, kSoftwareUninstallCommand,
      kSoftwareInstallerAppPath, kSoftwareInformationLink, kSoftwareUpdateLink,      kSoftwareHelpLink,
      kSoftwarePublisher,        kSoftwareComments,
  };
  for (const InstalledSoftwareField field : kEscaped) middle.append(";").append(InventoryField(record, field, true));
  for (const InstalledSoftwareField field : {kSoftwareVersion, kSoftwareDisplayVersion, kSoftwareInstallDate}) {
    middle.append(";").append(InventoryField(record, field, false));
  }
  std::string line = InventoryFrame(kInventoryKindInstalled, times, middle);
  return InventorySubmit(log, line, times);
}

bool WriteUninstalledSoftwareLine(COrlendaLog& log, std::u16string_view keyPath) {
  if (InventoryDropped(log, u"UNINSTALLED_SOFTWARE", kInventoryKindUninstalled)) return false;
  const InventoryCurrentTimes times = InventoryTakeCurrentTimes();
  std::string line = InventoryFrame(kInventoryKindUninstalled, times, EscapeLogField(Utf16ToUtf8(keyPath)));
  return InventorySubmit(log, line, times);
}

uint32_t WriteSoftwareInventoryLine(COrlendaLog& log) {
  uint32_t accepted = 0;
  for (const InstalledSoftwareRecord& record : EnumerateInstalledSoftware()) {
    const InventoryCurrentTimes times = InventoryTakeCurrentTimes();
    std::string line = InventoryFrame(kInventoryKindInstalled, times, Utf16ToUtf8(BuildInstalledSoftwareText(record)));
    // There is no drop check here, and each program gets its own times. A line counts only when
    // SendLine answers true.
    if (log.SendLine(kRecordTypeInventory, line, times.code == 1, 0)) ++accepted;
  }
  return accepted;
}

// resultText goes into the line unescaped and without a drop check.
bool WriteCriticalSoftwareLine(COrlendaLog& log, std::string_view resultText) {
  const InventoryCurrentTimes times = InventoryTakeCurrentTimes();
  std::string line = InventoryFrame(kInventoryKindCriticalSoftware, times, resultText);
  return InventorySubmit(log, line, times);
}

bool WriteFileSentLine(COrlendaLog& log, std::u16string_view requestedMd5, std::u16string_view reportedMd5,
                       uint32_t status, uint32_t resultCode) {
  // The drop decision is keyed by the requested MD5 text rather than a fixed name.
  if (InventoryDropped(log, requestedMd5, kInventoryKindFileSent)) return false;
  const InventoryCurrentTimes times = InventoryTakeCurrentTimes();
  // The middle is status;requested MD5;reported MD5;result code, with the MD5 texts converted to
  // UTF-8 and not escaped.
  std::string middle = std::to_string(status);
  middle.append(";").append(Utf16ToUtf8(requestedMd5)).append(";").append(Utf16ToUtf8(reportedMd5));
  middle.append(";").append(std::to_string(resultCode));
  std::string line = InventoryFrame(kInventoryKindFileSent, times, middle);
  return InventorySubmit(log, line, times);
}

}  // namespace Vexo::Controller
