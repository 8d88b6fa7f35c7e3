/*
 * Builds the data-control lines: kind 300 for file and clipboard operations and for scanned paths,
 * and kind 301 for mail messages. WriteDataControlLine maps the operation type to a sub-kind,
 * reads detail texts from the operation's data-control record and checks the day's quota. It
 * applies the watched-extension switches, assembles the line and sends it once. Afterwards it
 * settles the record's pending-change flags. Record access goes through a process-wide pointer
 * that InstallDataControlRecordAccess swaps; with none installed, a default object answers.
 * Kind-300 lines are deduplicated by their full text, while kind-301 lines go through
 * WriteLogLine.
 */
#include "controller/log/data_control_lines.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include "controller/events/event_base.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/channels/data_control_line_keys.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/system/office_file_operations.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/text/text_list.h"
#include "controller/util/time/time_text.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"
#include "platform/maker/kvlutil/md5.h"

namespace Vexo::Controller {

namespace {

// A watched extension keeps text1 if either of the first two items is on, and keeps text2 only if
// the third is on.
constexpr uint32_t kDataControlItemWatchedText1 = 0x01012042;
constexpr uint32_t kDataControlItemWatchedText1Too = 0x01012043;
constexpr uint32_t kDataControlItemWatchedText2 = 0x01012045;
// Pending-change bits that make the target file actually hashed; the masked value itself is also
// written as a field.
constexpr uint32_t kDataControlPendingMd5Flags = 0x8000010;
constexpr uint32_t kDataControlPendingFlag2 = 2;
// Written wherever no MD5 is computed.
constexpr char kDataControlZeroMd5[] = "00000000000000000000000000000000";

// Swapped atomically by InstallDataControlRecordAccess and read on each use.
std::atomic<DataControlRecordAccess*> g_dataControlRecordAccess{nullptr};

struct DataControlSubKindRow {
  uint32_t type;
  int32_t subKind;
};
// Operation types not listed map to 0, and WriteDataControlLine writes no line for them. Four
// types share sub-kind 203.
constexpr DataControlSubKindRow kDataControlSubKinds[] = {
    {10, 203}, {26, 203}, {48, 203}, {50, 203}, {36, 201}, {47, 202}, {49, 204}, {51, 205}, {45, 206}, {52, 207},
};

// A missing configuration or a failed read (negative status) counts as off.
bool DataControlReadBool(IConfigurable* configuration, uint32_t item) {
  bool value = false;
  return configuration != nullptr && static_cast<int32_t>(GetConfigBoolValue(configuration, 0, item, &value)) >= 0 &&
         value;
}

// The folder (before the last '\') and the name (after it) of a path; a
// path without '\' is the folder, and the name is empty or the whole path.
struct DataControlFolderAndName {
  std::u16string folder;
  std::u16string name;
};
// "C:\a\b.txt" gives folder "C:\a" and name "b.txt"; "b.txt" gives folder "b.txt" and a name of
// "b.txt" or "" as wholeAsName says.
DataControlFolderAndName DataControlSplitFolderAndName(std::u16string_view path, bool wholeAsName) {
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos) return {std::u16string(path), wholeAsName ? std::u16string(path) : u""};
  return {std::u16string(path.substr(0, slash)), std::u16string(path.substr(slash + 1))};
}

std::string DataControlEscaped(std::u16string_view text) { return EscapeLogField(Utf16ToUtf8(text)); }

std::string DataControlBase64Of(std::u16string_view text) { return Base64EncodeString(Utf16ToUtf8(text)); }

// The MD5 of a file as 32 lower-case digits; zeros when it cannot be read.
std::string DataControlFileMd5Text(std::u16string_view path, Os::HANDLE token) {
  // An empty path returns zeros without attempting a hash.
  if (path.empty()) return kDataControlZeroMd5;
  std::array<uint8_t, 16> md5{};
  // A true result from ComputeFileHashes yields the zero text.
  if (TheOperationServices().ComputeFileHashes(path, md5.data(), nullptr, nullptr, token, false))
    return kDataControlZeroMd5;
  return Md5ToHexA(md5);
}

// Only the first UTF-16 unit is converted; empty text gives an empty field.
std::string DataControlFirstCharacter(std::u16string_view text) {
  return text.empty() ? std::string() : Utf16ToUtf8(text.substr(0, 1));
}

}  // namespace

// Stores the pointer as given and returns the previous one, so a caller can put it back.
DataControlRecordAccess* InstallDataControlRecordAccess(DataControlRecordAccess* access) {
  return g_dataControlRecordAccess.exchange(access);
}

// When nothing is installed, a function-local default object is returned, so callers never handle
// null.
DataControlRecordAccess& TheDataControlRecordAccess() {
  static DataControlRecordAccess none;
  DataControlRecordAccess* access = g_dataControlRecordAccess.load();
  return access != nullptr ? *access : none;
}

// "a;b;c;12;1;0" gives texts "a", "b", "c", value 12, flagB 1 and flagC 0. Any other part count
// gives default details, and non-numeric parts parse as 0.
DataControlDetails ParseDataControlDetails(std::u16string_view detailText) {
  DataControlDetails details;
  const std::vector<std::u16string> parts = SplitW(detailText, u";", true);
  if (parts.size() != 6) return details;
  details.text1 = parts[0];
  details.text2 = parts[1];
  details.text3 = parts[2];
  const std::string value = Utf16ToUtf8(parts[3]);
  const std::string flagB = Utf16ToUtf8(parts[4]);
  const std::string flagC = Utf16ToUtf8(parts[5]);
  details.value = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
  details.flagB = static_cast<uint8_t>(std::strtol(flagB.c_str(), nullptr, 10));
  details.flagC = static_cast<uint8_t>(std::strtol(flagC.c_str(), nullptr, 10));
  return details;
}

// An operation without a record yields default details.
DataControlDetails ReadDataControlDetails(COperationInfoBase& operation) {
  DataControlRecord* record = operation.GetDataControlRecord();
  if (record == nullptr) return {};
  return ParseDataControlDetails(TheDataControlRecordAccess().DetailText(record));
}

int32_t DataControlSubKind(uint32_t operationType) {
  for (const DataControlSubKindRow& row : kDataControlSubKinds) {
    if (row.type == operationType) return row.subKind;
  }
  return 0;
}

// Returns true only when a line was sent and accepted.
bool WriteDataControlLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  DataControlRecordAccess& access = TheDataControlRecordAccess();
  DataControlRecord* record = operation.GetDataControlRecord();
  // A true answer means over quota: the function returns before touching the record, so its
  // pending flags stay set.
  if (log.Memory().CheckDataControlQuota(record != nullptr ? access.CategoryMask(record) : 0)) {
    LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceOverquota,
                       "kind-300 line of event {} over the day's quota", event->GetEventId());
    return false;
  }
  const uint32_t type = event->GetOperationType();
  int32_t subKind = DataControlSubKind(type);
  // A modified close carrying bit 2 of item 1A overrides the table: 202 if the Office registry
  // takes the operation, else 201.
  if (type == kOperationTypeCloseModifiedIc && (event->GetRecordItem1A() & 2) != 0) {
    // A modification an Office program recorded for its own document is
    // taken from the Office file-operation registry and reported as such.
    const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
    subKind = office != nullptr && office->TakeOperation(operation, true) ? 202 : 201;
  }
  const uint32_t pending = record != nullptr ? access.PendingChangeFlags(record) : 0;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  DataControlDetails details = ReadDataControlDetails(operation);

  // A watched extension reports its texts only as the switches allow.
  if (operation.IsPrimaryExtension(event->GetTargetPath())) {
    if (!DataControlReadBool(configuration.get(), kDataControlItemWatchedText1) &&
        !DataControlReadBool(configuration.get(), kDataControlItemWatchedText1Too)) {
      details.text1.clear();
      // With text1 gone and text2 empty there is nothing to report, so no line is written and the
      // record's flags stay as they are.
      if (details.text2.empty()) return false;
    }
    if (!DataControlReadBool(configuration.get(), kDataControlItemWatchedText2)) details.text2.clear();
  }

  bool result = false;
  // Only sub-kinds 201 to 207 produce a line; others fall through to the record update and return
  // false.
  if (subKind >= 201 && subKind <= 207) {
    const DataControlFolderAndName target = DataControlSplitFolderAndName(event->GetTargetPath(), false);
    std::string name = DataControlEscaped(target.name);
    // Sub-kind 205 appends "|" and the secondary path's name, or the whole secondary path when it
    // has no '\'.
    if (subKind == 205) {
      const DataControlFolderAndName second = DataControlSplitFolderAndName(event->GetSecondaryPath(), true);
      name.append("|").append(DataControlEscaped(second.name));
    }
    // Sub-kind 207 writes zero MD5 and "Ondemand" in place of the process hash and image.
    const bool onDemand = subKind == 207;
    uint64_t size = 0;
    if (subKind == 206) {
      // Sub-kind 206 takes its size from the clipboard copy, or 0 without one.
      size = operation.GetClipboardCopy() != nullptr ? operation.GetClipboardCopy()->dataSize : 0;
    } else {
      size = operation.GetFileSize();
    }
    std::u16string sessionUser;
    operation.GetSessionUserText(sessionUser);
    std::string line;
    line.append("300;").append(std::to_string(subKind)).push_back(';');
    line.append(times.logTime.view()).push_back(';');
    line.append(onDemand ? std::string(kDataControlZeroMd5) : Utf16ToUtf8(operation.GetProcessMd5Text()))
        .push_back(';');
    line.append(onDemand ? std::string("Ondemand") : DataControlEscaped(StripNtPathPrefix(event->GetImagePath())))
        .push_back(';');
    line.append(DataControlEscaped(StripNtPathPrefix(target.folder))).push_back(';');
    line.append(name).push_back(';');
    // The target is hashed with the event's user token only when a pending bit in the mask is set.
    line.append((pending & kDataControlPendingMd5Flags) != 0
                    ? DataControlFileMd5Text(event->GetTargetPath(), event->GetUserToken())
                    : std::string(kDataControlZeroMd5))
        .push_back(';');
    line.append(DataControlFirstCharacter(operation.GetCanonicalPath())).push_back(';');
    line.append(DataControlBase64Of(details.text1)).push_back(';');
    line.append(DataControlBase64Of(details.text2)).push_back(';');
    line.append(DataControlBase64Of(details.text3)).push_back(';');
    // The masked bits are written as a number, e.g. 0x10 gives "16", not a 0/1 switch.
    line.append(std::to_string(pending & kDataControlPendingMd5Flags)).push_back(';');
    line.append(std::to_string(size)).push_back(';');
    line.append(std::to_string(static_cast<uint32_t>(details.value))).push_back(';');
    line.append(type == kOperationTypeCloseReadAllIc ? "1" : "0").push_back(';');
    line.append(Utf16ToUtf8(sessionUser)).push_back(';');
    line.append(std::to_string(details.flagB)).push_back(';');
    line.append(std::to_string(details.flagC)).push_back(';');
    line.append(std::to_string(pending & kDataControlPendingFlag2)).push_back(';');
    line.append(times.isoTime.view()).push_back(';');
    line.append(std::to_string(times.code));
    const auto store = log.Store();
    // The key is the whole line text; a repeat is only traced, and the record update below still
    // runs.
    if (!InsertRecordLineKeyIfNew(line)) {
      LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                         "kind-300 line of event {} written before", event->GetEventId());
    } else if (store == nullptr ||
               !store->ShouldDropLine(event->GetImagePath(), kLineKindDataControl, subKind, nullptr)) {
      result = log.SendLine(kRecordTypeDataControl, line, times.code == 1, 0);
    }
  }
  // Reached on every path past the quota and switch checks, whether or not a line was sent.
  if (record != nullptr) {
    // A line of pending changes marks the record changed. A record without
    // pending changes keeps its mark: other changes made to it since it was
    // loaded must still be written back.
    if (pending != 0) access.MarkChanged(record);
    access.ClearPendingChangeFlags(record);
  }
  return result;
}

// Writes a sub-kind 201 line for a scanned path with the same field positions as
// WriteDataControlLine. The file's MD5 is zero, the texts, value and flag fields are empty, the
// switches are 0, and the user comes from the operation's log user name. It is deduplicated and
// drop-checked the same way.
bool WriteDataControlScanLine(COrlendaLog& log, COperationInfoBase& operation, std::u16string_view path) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  const Os::HANDLE token = event->GetUserToken();
  const DataControlFolderAndName file = DataControlSplitFolderAndName(path, true);
  CCanonizer* canonizer = TheCanonizer();
  const std::u16string canonical =
      canonizer != nullptr
          ? canonizer->CanonicalizeForProcess(path, token, operation.GetUserName(), event->GetProcessKey())
          : std::u16string(path);
  std::string line;
  line.append("300;201;").append(times.logTime.view()).push_back(';');
  line.append(Utf16ToUtf8(operation.GetProcessMd5Text())).push_back(';');
  line.append(DataControlEscaped(StripNtPathPrefix(event->GetImagePath()))).push_back(';');
  line.append(DataControlEscaped(StripNtPathPrefix(file.folder))).push_back(';');
  line.append(DataControlEscaped(file.name)).push_back(';');
  line.append(kDataControlZeroMd5).push_back(';');
  // After the first character come three empty text fields and a pending value of 0.
  line.append(DataControlFirstCharacter(canonical)).append(";;;;0;");
  // Then the size, an empty value field and a read-all switch of 0.
  line.append(std::to_string(GetFileSizeByPath(path, token))).append(";;0;");
  line.append(DataControlEscaped(GetOperationLogUserName(operation, configuration.get()))).append(";;;0;");
  line.append(times.isoTime.view()).push_back(';');
  line.append(std::to_string(times.code));
  if (!InsertRecordLineKeyIfNew(line)) return false;
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(event->GetImagePath(), kLineKindDataControl, 201, nullptr)) {
    return false;
  }
  return log.SendLine(kRecordTypeDataControl, line, times.code == 1, 0);
}

// Writes a kind-301 mail line only when text1 or text2 holds data and the store does not drop it.
// The operation type is used as the sub-kind for the drop check. The line is not deduplicated.
bool WriteDataControlMessageLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const DataControlDetails details = ReadDataControlDetails(operation);
  if (details.text1.empty() && details.text2.empty()) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                       "kind-301 line of event {}: no confidential data", event->GetEventId());
    return false;
  }
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(event->GetImagePath(), kLineKindDataControlMessage,
                                                static_cast<int32_t>(event->GetOperationType()), nullptr)) {
    return false;
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  std::u16string md5 = event->GetMailBodyMd5();
  // Without a supplied body MD5, one is computed. A null body is hashed as empty input.
  if (md5.empty()) {
    MD5_CTX context;
    MD5Init(&context);
    if (event->GetMailBodyData() != nullptr) MD5Update(&context, event->GetMailBodyData(), event->GetMailBodySize());
    std::array<uint8_t, 16> digest{};
    MD5Final(digest.data(), &context);
    md5 = Md5ToHexW(digest);
  }
  const uint32_t direction = event->GetMailDirection();
  // The date code that FormatIsoTimeField returns is discarded.
  auto dateText = [](uint64_t fileTime) {
    uint32_t code = 0;
    return FormatIsoTimeField(code, fileTime);
  };
  std::string line;
  // Direction 1 writes 0 and direction 2 writes 1; the same value is repeated later in the line.
  line.append("301;").append(std::to_string(direction - 1)).push_back(';');
  line.append(times.logTime.view()).push_back(';');
  line.append(DataControlEscaped(GetOperationLogUserName(operation, configuration.get()))).push_back(';');
  line.append(DataControlEscaped(event->GetMailMessageId())).push_back(';');
  line.append(DataControlEscaped(event->GetMailTo())).push_back(';');
  line.append(DataControlEscaped(event->GetMailFrom())).push_back(';');
  // Direction 2 carries the send date; any other direction carries the receive date instead,
  // leaving the other field empty.
  line.append(direction == 2 ? dateText(event->GetMailSendDate()) : std::string()).push_back(';');
  line.append(DataControlEscaped(event->GetMailSubject())).push_back(';');
  // The receive-date field is followed by a constant field "2".
  line.append(direction != 2 ? dateText(event->GetMailReceiveDate()) : std::string()).append(";2;");
  line.append(std::to_string(event->GetMailBodySize())).push_back(';');
  line.append(DataControlEscaped(event->GetMailAttachmentName())).push_back(';');
  line.append(DataControlEscaped(md5)).push_back(';');
  line.append(std::to_string(direction - 1)).push_back(';');
  line.append(DataControlBase64Of(details.text1)).push_back(';');
  line.append(DataControlBase64Of(details.text2)).push_back(';');
  line.append(times.isoTime.view()).push_back(';');
  line.append(std::to_string(times.code));
  // Sent with kFilterNotAsked. A date code of 1 sets the flag argument.
  return log.WriteLogLine(kRecordTypeDataControl, line, times.code == 1, kFilterNotAsked, 0);
}

}  // namespace Vexo::Controller
