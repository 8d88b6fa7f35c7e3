/*
 * Builds two semicolon-separated log lines for an operation: kind 50 describes its response and
 * kind 25 describes an analysis. Both writers return false without an event or when the log store
 * asks to drop the line. Kind 50 also skips operations that are not logged or have no response,
 * and kind 25 skips excluded customer processes. Kind 50 combines the detection from
 * ResponseResponseDetectionCode, the record times, ResponseClass and the object fields from
 * ResponseObjectOf. Kind 25 adds the count of records in the agent's file record store. Both lines
 * go to WriteLogLine with kFilterNotAsked and the event id.
 */
#include "controller/log/response_lines.h"

#include <array>
#include <string>

#include "controller/events/event_base.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/skip_filter.h"
#include "controller/operations/customer_exclusions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {

namespace {

// A log action with this value marks an operation whose kind-50 line is not written.
constexpr int32_t kResponseResultNotLogged = 30;
// Detection written when the log record state is 3 and neither the operation nor its record gives
// one.
constexpr uint32_t kResponseDetectionKnownBad = 0x014ED91C;
// Interface id passed to GetOLInterface; the second constant is the store whose records are
// counted.
constexpr uint32_t kResponseAgentRecordStoreId = 1;
constexpr uint32_t kResponseFileRecordStore = 1;

// Both 0 and all-ones mean no detection.
bool ResponseIsNoDetection(uint32_t code) { return code == 0 || code == 0xFFFFFFFF; }

// The file record of the operation's verdict: the file-kind record when it
// uses one, else the object file record.
FileRecord* ResponseVerdictFileRecord(COperationInfoBase& operation) {
  // The own record is used only when it exists and the operation prefers it.
  if (operation.GetOwnRecord() != nullptr && operation.PrefersOwnRecord()) return operation.GetOwnRecord();
  return operation.GetObjectRecord();
}

// The detection code of the response line.
uint32_t ResponseResponseDetectionCode(COperationInfoBase& operation, uint8_t state) {
  // Fallback order: the operation's own code, then the verdict record's, then the known-bad code
  // for state 3. Past that, GetLogDetectionCode applies when the own code is 0; otherwise the own
  // code is kept. For example, an own code of 0xFFFFFFFF with no record detection and state 1
  // returns 0xFFFFFFFF.
  const uint32_t own = operation.GetDetectionCode();
  if (!ResponseIsNoDetection(own)) return own;
  FileRecord* record = ResponseVerdictFileRecord(operation);
  const uint32_t recorded = record != nullptr ? TheOperationServices().FileRecordDetection(record) : 0;
  if (!ResponseIsNoDetection(recorded)) return recorded;
  if (state == 3) return kResponseDetectionKnownBad;
  return own == 0 ? GetLogDetectionCode(operation) : own;
}

std::string ResponseTimeText(uint64_t seconds, IConfigurable* configuration) {
  // The formatter takes a zero time for the clock's.
  const int64_t value = static_cast<int64_t>(seconds);
  return FormatLogTimestamp(&value, configuration, false);
}

// Converted to UTF-8 before escaping, so the escaping works on the written bytes.
std::string ResponseEscaped(std::u16string_view text) { return EscapeLogField(Utf16ToUtf8(text)); }

// The object fields of the response line (its MD5 text and canonical path):
// those of the operation's alternate file when it names one, else the
// object's.
struct ResponseObjectFields {
  std::u16string md5;
  std::u16string canonicalPath;
};

ResponseObjectFields ResponseObjectOf(COperationInfoBase& operation, CEventBase& event) {
  const std::u16string& alternate = operation.GetAlternateFilePath();
  // Without an alternate file, the object's own MD5 text and canonical path are used.
  if (alternate.empty()) return {std::u16string(operation.GetObjectMd5Text()), operation.GetCanonicalPath()};
  // The event's user token serves both the hashing and the canonicalization of the alternate path.
  const Os::HANDLE token = event.GetUserToken();
  std::array<uint8_t, 16> md5{};
  // The services answer true when the hash could not be made.
  if (TheOperationServices().ComputeFileHashes(alternate, md5.data(), nullptr, nullptr, token, false)) md5.fill(0);
  CCanonizer* canonizer = TheCanonizer();
  // Without a canonizer, the alternate path is written as given.
  std::u16string canonical =
      canonizer != nullptr
          ? canonizer->CanonicalizeForProcess(alternate, token, operation.GetUserName(), event.GetProcessKey())
          : alternate;
  return {Md5ToHexW(md5), std::move(canonical)};
}

uint32_t ResponseFileRecordCount() {
  void* table = nullptr;
  uint32_t version = 0;
  // Gives 0 when the interface is unavailable or its counting function is null.
  if (GetOLInterface(kResponseAgentRecordStoreId, &table, &version) < 0 || table == nullptr) return 0;
  const auto* store = static_cast<const AgentRecordStore*>(table);
  return store->StoreCountRecords != nullptr ? store->StoreCountRecords(kResponseFileRecordStore) : 0;
}

}  // namespace

// The classification chooses the class, from -1 to 4. A zero operation detection falls back to the
// verdict record's. The detection counts as unknown only when it is zero and there is no record.
int32_t ResponseClass(COperationInfoBase& operation) {
  const uint32_t classification = operation.GetClassification();
  FileRecord* record = ResponseVerdictFileRecord(operation);
  OperationServices& services = TheOperationServices();
  // The detection: the operation's, else its record's (none without one).
  uint32_t detection = operation.GetDetectionCode();
  bool known = true;
  if (detection == 0) {
    if (record != nullptr) {
      detection = services.FileRecordDetection(record);
    } else {
      known = false;
    }
  }
  int32_t value = -1;
  switch (classification) {
    // The classification-3 cases and cases 5, 10, 11, 12 and 14 return at once, so the log state
    // never overrides them.
    case 3: {
      if (!known) return 3;
      if (detection == 0x01243A70) {
        CEventBase* event = operation.GetEvent();
        // An on-access open checks its first path record, any other operation its second. Flag
        // 0x10 set on that record gives 2.
        PathRecord* path = event != nullptr && event->GetOperationType() == kOperationTypeOpenOnAccessFile
                               ? operation.GetPathRecord()
                               : operation.GetSecondPathRecord();
        return path != nullptr && (services.PathRecordFlags(path) & 0x10) != 0 ? 2 : 3;
      }
      if (detection == 0x01243A6F) return 2;
      if (detection == 0x01243A71 || detection == 0x01243A72 || detection == 0x01243A73) return 1;
      return 3;
    }
    case 5:
    case 11:
      return 0;
    case 10:
      return 3;
    case 12:
    case 14:
      return operation.GetResponseAction() == 7 ? 4 : -1;
    case 16:
      // Unknown detections also give 1 here.
      value = known && (detection == 0x0190E87E || detection == 0x0190E87F || detection == 0x01945181) ? 4 : 1;
      break;
    default:
      value = -1;
      break;
  }
  const uint8_t state = CachedLogRecordState(operation);
  // Only classification 16 and unlisted classifications reach this point. For example,
  // classification 16 with detection 0x0190E87E and state 3 gives 0, not 4.
  if (state == 2 || state == 3 || state == 6 || state == 7) value = 0;
  return value;
}

bool WriteKind50Line(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  // Three reasons to write no line: a not-logged action, no immediate response, or a response code
  // of -1.
  if (static_cast<int32_t>(operation.GetLogAction()) == kResponseResultNotLogged ||
      operation.GetResponseAction() == kNoImmediateResponse || operation.GetResponseCode() == -1) {
    return false;
  }
  // The store judges the line by the event's target path under kind 50.
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(event->GetTargetPath(), 50, 0, nullptr)) {
    return false;
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  OperationServices& services = TheOperationServices();
  const uint8_t state = CachedLogRecordState(operation);
  const uint32_t detection = ResponseResponseDetectionCode(operation, state);
  // The object's first-seen time (its path record's for an on-access open,
  // else its file record's) and its file record's last update.
  FileRecord* objectRecord = operation.GetObjectRecord();
  // Stays 0 without a record, and the time formatter then shows the clock's time.
  uint64_t firstSeen = 0;
  if (event->GetOperationType() == kOperationTypeOpenOnAccessFile) {
    PathRecord* path = operation.GetPathRecord();
    if (path != nullptr) firstSeen = services.PathRecordCreationTime(path);
  } else if (objectRecord != nullptr) {
    firstSeen = services.FileRecordCreationTime(objectRecord);
  }
  const uint64_t lastUpdate = objectRecord != nullptr ? services.FileRecordLastAnalysisTime(objectRecord) : 0;
  const int32_t responseClass = ResponseClass(operation);
  const ResponseObjectFields object = ResponseObjectOf(operation, *event);

  std::string logTime;
  std::string eventTime;
  // Fills the current log and event time texts and returns the time-source code, written last and
  // used as the flag of WriteLogLine.
  const uint32_t code = GetCurrentLogTimeFields(logTime, eventTime, configuration.get());
  std::string line;
  line.append("50;").append(logTime).push_back(';');
  line.append(Utf16ToUtf8(operation.GetProcessMd5Text())).push_back(';');
  line.append(ResponseEscaped(operation.GetCanonicalProcessPath(true))).push_back(';');
  line.append(Utf16ToUtf8(object.md5)).push_back(';');
  line.append(ResponseEscaped(object.canonicalPath)).push_back(';');
  line.append(std::to_string(state)).push_back(';');
  line.append(std::to_string(static_cast<int32_t>(operation.GetClassification()))).push_back(';');
  line.append(std::to_string(detection)).push_back(';');
  // Writes "1" when the extra code is 0, else "0".
  line.append(operation.GetExtraCode() == 0 ? "1" : "0").push_back(';');
  line.append(ResponseTimeText(firstSeen, configuration.get())).push_back(';');
  line.append(ResponseTimeText(lastUpdate, configuration.get())).push_back(';');
  // Sign-extended, then written unsigned; for example -2 would appear as 18446744073709551614.
  line.append(std::to_string(static_cast<uint64_t>(static_cast<int64_t>(operation.GetResponseCode())))).push_back(';');
  line.append(std::to_string(responseClass)).push_back(';');
  line.append(std::to_string(operation.GetMonitoringSwitch())).push_back(';');
  line.append(eventTime).push_back(';');
  line.append(std::to_string(code));
  return log.WriteLogLine(kRecordTypeEvent, line, code == 1, kFilterNotAsked, event->GetEventId());
}

bool WriteAnalysisOperationLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  // Checked before the store, so an excluded process is traced and never reaches the drop filter.
  if (IsCustomerProcessExcluded(operation, kLineKindAnalysis)) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                       "kind-25 line of event {} excluded for the customer's process", event->GetEventId());
    return false;
  }
  // Unlike kind 50, the store judges by the image path and the operation type.
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(event->GetImagePath(), kLineKindAnalysis,
                                                static_cast<int32_t>(event->GetOperationType()), nullptr)) {
    return false;
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  const uint8_t state = CachedLogRecordState(operation);
  std::string line;
  line.append("25;").append(times.logTime.view()).push_back(';');
  line.append(Utf16ToUtf8(operation.GetProcessMd5Text())).push_back(';');
  line.append(ResponseEscaped(operation.GetCanonicalProcessPath(true))).push_back(';');
  line.append(Utf16ToUtf8(operation.GetObjectMd5Text())).push_back(';');
  line.append(ResponseEscaped(operation.GetCanonicalPath())).push_back(';');
  // The monitoring switch is followed by a fixed field of 1.
  line.append(std::to_string(operation.GetMonitoringSwitch())).append(";1;");
  line.append(std::to_string(state)).push_back(';');
  // Writes 0 when the agent's record store cannot be reached.
  line.append(std::to_string(ResponseFileRecordCount())).push_back(';');
  line.append(times.isoTime.view()).push_back(';');
  line.append(std::to_string(times.code));
  return log.WriteLogLine(kRecordTypeEvent, line, times.code == 1, kFilterNotAsked, event->GetEventId());
}

}  // namespace Vexo::Controller
