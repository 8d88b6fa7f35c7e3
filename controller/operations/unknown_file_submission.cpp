// The unknown-file submission: after a successful act, the files an
// operation touched are offered to the host's analysis service when the
// agent sends unknown files. A file record (or path record) is marked as
// sent (status 11) before the file goes and the mark is taken back when the
// file could not be handed over, so that a file is sent once.
#include <algorithm>
#include <array>

#include "controller/events/event_base.h"
#include "controller/operations/antivirus_road_services.h"
#include "controller/operations/file_record_trace.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "managers/config_access.h"
#include "managers/config_manager.h"
#include "platform/os/files.h"

namespace Vexo::Controller {
namespace {

// Trace message ids passed to TraceSubmission, one for each reason a file is or is not sent.
enum UnknownFileSubmissionTrace : uint32_t {
  kSubmissionTraceFixedMd5 = 270,
  kSubmissionTraceSent = 271,
  kSubmissionTraceSecondPath = 272,
  kSubmissionTraceExtension = 273,
  kSubmissionTraceDirectory = 274,
};

// Configuration item ids: the first is read as the on/off switch for sending, the second as the
// list of extensions that may be sent.
constexpr uint32_t kSubmissionItemSendUnknown = 0x01012005;
constexpr uint32_t kSubmissionItemExtensions = 0x0200500B;
// Status written into a record before the hand-over; SubmitUnknownFileRecord and SubmitUnknownPath
// put back the earlier status if SendFileForAnalysis fails.
constexpr uint32_t kSubmissionStatusSent = 11;
// Any of these record flag bits stops a submission. When the detected-only bit is among those set,
// SubmitUnknownFileRecord still sends the file if a detection code is known.
constexpr uint64_t kSubmissionBlockingFlags = 0x8 | 0x100000 | 0x10000000 | 0x20000000;
constexpr uint64_t kSubmissionFlagDetectedOnly = 0x20000000;
// A second path record carrying this flag makes IsSubmittableFile refuse the file.
constexpr uint64_t kSubmissionPathFlagWrittenExecutable = 0x4000;
// Decision-word bit that skips the operation's object and second path, leaving only the process
// image to be offered.
constexpr uint32_t kSubmissionDecisionNoObjectOffer = 0x4;
// The empty file: nothing worth sending, whatever its records say.
constexpr char16_t kSubmissionNeverOfferedMd5[] = u"D41D8CD98F00B204E9800998ECF8427E";

// On only when configuration exists, the read succeeds and the value is true; a failed read counts
// as off.
bool SubmissionSwitchOn() {
  IConfigurable* configuration = TheOperationServices().Configuration();
  bool on = false;
  return configuration != nullptr &&
         OperationSucceeded(GetConfigBoolValue(configuration, 0, kSubmissionItemSendUnknown, &on)) && on;
}

// Uppercase hex, high nibble first, so 16 bytes give 32 characters; for example the byte 0x3A
// becomes "3A".
std::u16string SubmissionMd5Text(const std::array<uint8_t, 16>& md5) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (uint8_t byte : md5) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

// A path whose attributes cannot be read counts as not a directory, so a missing file is not
// refused here.
bool SubmissionNamesDirectory(std::u16string_view path) {
  const std::u16string text(path);
  const Os::DWORD attributes = Os::GetFileAttributesW(text.c_str());
  return attributes != Os::INVALID_FILE_ATTRIBUTES && (attributes & Os::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The configured extension list: the manager's cached list, else the store.
std::vector<std::u16string> SubmissionExtensionList() {
  OperationServices& services = TheOperationServices();
  std::vector<std::u16string> list;
  // A ready manager whose cached read succeeds wins; if the manager is absent, not ready or its
  // read fails, the string in the store is parsed instead.
  if (CConfigMgrPLG* manager = services.ConfigManager();
      manager != nullptr && manager->IsReady() &&
      OperationSucceeded(manager->GetCachedStringList(kSubmissionItemExtensions, &list))) {
    return list;
  }
  IConfigurable* configuration = services.Configuration();
  std::u16string text;
  if (configuration == nullptr ||
      !OperationSucceeded(GetConfigStringValue(configuration, kSubmissionItemExtensions, &text))) {
    return list;
  }
  // Splits on '|' and drops empty pieces: "exe||dll|" gives exe and dll. The npos break ends the
  // loop after the last piece, so the loop condition only allows an empty tail to be visited.
  size_t start = 0;
  while (start <= text.size()) {
    const size_t bar = text.find(u'|', start);
    const size_t end = bar == std::u16string::npos ? text.size() : bar;
    if (end > start) list.emplace_back(text.substr(start, end - start));
    if (bar == std::u16string::npos) break;
    start = bar + 1;
  }
  return list;
}

void TraceSubmission(uint32_t id, const char* what, std::u16string_view path, std::u16string_view detail) {
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, id, "{}: {} {}", what, path, detail);
}

// The own record is used only when the operation prefers it and has one; otherwise the object
// record, which may be null.
FileRecord* SubmissionChosenRecord(COperationInfoBase& operation) {
  return operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr ? operation.GetOwnRecord()
                                                                             : operation.GetObjectRecord();
}

}  // namespace

bool SendFileForAnalysis(std::u16string_view path, const std::array<uint8_t, 16>& md5, Os::HANDLE token) {
  if (SubmissionNamesDirectory(path)) {
    TraceSubmission(kSubmissionTraceDirectory, "a directory is not sent", path, u"");
    return false;
  }
  return TheAntivirusRoadServices().SendFileForAnalysis(path, md5, token);
}

void SubmitUnknownFileRecord(COperationInfoBase& operation, std::u16string_view path, FileRecord* record,
                             Os::HANDLE token) {
  if (record == nullptr) return;
  OperationServices& services = TheOperationServices();
  const uint64_t flags = services.FileRecordFlags(record);
  // A record qualifies outright when none of the blocking bits is set.
  bool qualifies = (flags & kSubmissionBlockingFlags) == 0;
  if (!qualifies && (flags & kSubmissionFlagDetectedOnly) != 0) {
    FileRecord* chosen = SubmissionChosenRecord(operation);
    qualifies = operation.GetDetectionCode() != 0 || (chosen != nullptr && services.FileRecordDetection(chosen) != 0);
  }
  // Paths inside a recycle bin are never sent.
  if (!qualifies || HasRecycleBinSegment(path, nullptr)) return;
  const uint8_t state = services.FileRecordState(record);
  if (state == 1 || (state == 2 && (flags & 0x40) != 0)) return;
  const uint32_t status = services.FileRecordStatus(record);
  // Only statuses 0, 6 and 3 may be sent, so status 11 left by an earlier send stops a second one.
  if (status != 0 && status != 6 && status != 3) return;
  // Marked before the hand-over; on failure the status read above is restored so a later operation
  // can offer the file again.
  services.SetFileRecordStatus(record, kSubmissionStatusSent);
  const std::array<uint8_t, 16> md5 = services.FileRecordMd5(record);
  TraceSubmission(kSubmissionTraceSent, "file sent for analysis", path, SubmissionMd5Text(md5));
  if (!SendFileForAnalysis(path, md5, token)) services.SetFileRecordStatus(record, status);
}

void SubmitUnknownPath(std::u16string_view path, PathRecord* record, Os::HANDLE token) {
  if (path.empty()) return;
  // Without a record there is no mark to keep, so such a file is sent each time it reaches here,
  // and without an MD5.
  if (record == nullptr) {
    TraceSubmission(kSubmissionTraceSent, "file without a path record sent for analysis", path, u"");
    SendFileForAnalysis(path, {}, token);
    return;
  }
  OperationServices& services = TheOperationServices();
  AntivirusRoadServices& road = TheAntivirusRoadServices();
  // Any nonzero submission status, including 11 from an earlier send, stops the path.
  if ((services.PathRecordFlags(record) & kSubmissionBlockingFlags) != 0 || HasRecycleBinSegment(path, nullptr) ||
      road.PathRecordSubmissionStatus(record) != 0) {
    return;
  }
  road.SetPathRecordSubmissionStatus(record, kSubmissionStatusSent);
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kSubmissionTraceSent,
                           "path sent for analysis: {} key {}", path, road.PathRecordKey(record));
  // A failed hand-over resets the status to 0 so the path can be offered again.
  if (!SendFileForAnalysis(path, road.PathRecordMd5(record), token)) road.SetPathRecordSubmissionStatus(record, 0);
}

bool IsSubmittableFile(COperationInfoBase& operation, std::u16string_view path) {
  const CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint32_t type = event->GetOperationType();
  // Only process creation, library load and on-access open operations qualify.
  if (type != kOperationTypeCreateProcess && type != kOperationTypeLibraryLoaded &&
      type != kOperationTypeOpenOnAccessFile)
    return false;
  // The logged action must be one of these values.
  static constexpr uint32_t kSubmittableActions[] = {1, 4, 5, 6, 7, 11, 13, 14, 17, 30};
  if (std::find(std::begin(kSubmittableActions), std::end(kSubmittableActions), operation.GetLogAction()) ==
      std::end(kSubmittableActions)) {
    return false;
  }
  if (PathRecord* second = operation.GetSecondPathRecord();
      second != nullptr &&
      (TheOperationServices().PathRecordFlags(second) & kSubmissionPathFlagWrittenExecutable) != 0) {
    return false;
  }
  // Extensions accepted by IsHostAnalysisExtension or IsPathServiceExtension are never sent
  // through this route.
  if (operation.IsHostAnalysisExtension(path) || operation.IsPathServiceExtension(path)) return false;
  const std::u16string_view extension = FileExtensionWithoutDot(path);
  const std::vector<std::u16string> listed = SubmissionExtensionList();
  // Case-insensitive compare in the process locale. Empty entries never match, so a path without
  // an extension is never in the list.
  const bool inList = std::any_of(listed.begin(), listed.end(), [&](const std::u16string& entry) {
    return !entry.empty() && ProcessLocale::CompareNoCase(entry, extension) == 0;
  });
  if (!inList) {
    TraceSubmission(kSubmissionTraceExtension, "extension not in the sent list", path, extension);
    return false;
  }
  // The directory test touches the file system, so it runs last, after the cheaper tests.
  return !SubmissionNamesDirectory(path);
}

void SubmitUnknownFiles(COperationInfoBase& operation) {
  if (!SubmissionSwitchOn()) return;
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return;
  const std::u16string_view objectMd5 = operation.GetObjectMd5Text();
  // The object MD5 text is upper-cased before the comparison, so the case of the stored text does
  // not matter.
  if (ProcessLocale::CompareNoCase(ProcessLocale::ToUpper(objectMd5), kSubmissionNeverOfferedMd5) == 0) {
    TraceSubmission(kSubmissionTraceFixedMd5, "file never offered", event->GetTargetPath(), objectMd5);
    return;
  }
  const Os::HANDLE actingToken = event->GetUserToken();
  if ((operation.GetDecisionWord() & kSubmissionDecisionNoObjectOffer) == 0) {
    const int32_t format = event->GetSampleNotificationFormat();
    // With an object record and format 47 or 2007, the object record goes through the record route
    // together with any second path; otherwise only the target path is offered, through its path
    // record.
    if (operation.HasObjectRecordKind() && (format == 47 || format == 2007)) {
      SubmitUnknownFileRecord(operation, event->GetTargetPath(), operation.GetObjectRecord(), actingToken);
      const std::u16string& second = operation.GetSecondPath();
      if (!second.empty() && IsSubmittableFile(operation, second)) {
        // The second file goes with the target user's token when there is one, else with the
        // acting token. It is sent without an MD5, and no record is marked for it.
        const Os::HANDLE targetToken = event->GetTargetUserToken();
        TraceSubmission(kSubmissionTraceSecondPath, "second file sent for analysis", second, u"");
        SendFileForAnalysis(second, {}, targetToken != nullptr ? targetToken : actingToken);
      }
    } else if (IsSubmittableFile(operation, event->GetTargetPath())) {
      SubmitUnknownPath(event->GetTargetPath(), operation.GetPathRecord(), actingToken);
    }
  }
  // The process image is offered whatever the decision bit and whichever object branch ran above.
  if (operation.HasProcessRecordKind()) {
    SubmitUnknownFileRecord(operation, event->GetImagePath(), operation.GetProcessRecord(), actingToken);
  }
}

}  // namespace Vexo::Controller
