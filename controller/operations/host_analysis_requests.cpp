// One analysis answer per path from the host's analysis service, shared by
// the callers that ask while the request is in flight; the merge of an
// answer into a file record and the record status it leads to.
#include "controller/operations/host_analysis_requests.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller/events/event_base.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/file_record_trace.h"
#include "controller/operations/operation_file_list.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/config/classification_codes.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "managers/derived_config.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kFailed = 0x80000000;
constexpr uint32_t kResetCode = 9;
constexpr uint32_t kRecordRulesItem = 0x01012005;
// CurrentUnixSeconds turns the clock's file time, counted in 100 ns units from 1601, into whole
// seconds from 1970: it divides by the first constant and then subtracts the second.
constexpr uint64_t kFileTimeUnitsPerSecond = 10'000'000;
constexpr uint64_t kSecondsFrom1601To1970 = 11'644'473'600;

// File record fields the merge assigns.
constexpr uint32_t kFieldClass = 3;
constexpr uint32_t kFieldDetection = 5;
constexpr uint32_t kFieldMalware = 6;
constexpr uint32_t kFieldAnalysisTime = 8;
constexpr uint32_t kFieldSubKind = 15;

// One request in flight. `waiters` counts the requester and every caller that waits on it, and
// whoever brings it to 0 erases the entry. `answer` stays empty when the requester got nothing, so
// waiters then return kFailed.
struct PendingRequest {
  uint32_t waiters = 1;
  bool done = false;
  std::optional<FileKnowledgeRecord> answer;
};

// The process-wide table of requests in flight. Keys compare as exact
// UTF-16 unit sequences: paths that differ in case are two requests.
struct PendingTable {
  // The lock guards the map and every entry's fields. One condition variable serves all paths, so
  // each waiter re-checks the done flag of its own entry after every wake-up.
  std::mutex lock;
  std::condition_variable doneSignal;
  std::map<std::u16string, PendingRequest> requests;
};

PendingTable& ThePendingTable() {
  static PendingTable table;
  return table;
}

// The requester's promise to its waiters: the entry is marked done and the
// waiters woken however the request ends. When it ends by an exception, the
// requester's own hold goes too (the last holder frees the entry), so that
// a later request for the path asks again instead of waiting for ever.
class RequesterSignal {
 public:
  using Entry = std::map<std::u16string, PendingRequest>::iterator;
  // The signal keeps a reference to the caller's lock so its destructor can take that lock again.
  // It must be declared after that lock so it is destroyed first while unwinding. The iterator
  // stays valid because the requester's own count keeps the entry in the map.
  RequesterSignal(PendingTable& table, std::unique_lock<std::mutex>& hold, Entry entry)
      : m_table(table), m_hold(hold), m_entry(entry) {}
  RequesterSignal(const RequesterSignal&) = delete;
  RequesterSignal& operator=(const RequesterSignal&) = delete;
  // This only does work when Signal was never reached, as when an exception leaves between the
  // unlock and the relock; the lock is then taken again before the entry is touched.
  ~RequesterSignal() {
    if (m_signalled) return;
    if (!m_hold.owns_lock()) m_hold.lock();
    MarkDone();
    if (--m_entry->second.waiters == 0) m_table.requests.erase(m_entry);
  }

  // Under the table's lock: the request is over, the requester keeps its
  // hold.
  void Signal() {
    // The requester's count is not dropped here; like every waiter, the requester drops it after
    // copying the answer.
    MarkDone();
    m_signalled = true;
  }

 private:
  void MarkDone() {
    m_entry->second.done = true;
    m_table.doneSignal.notify_all();
  }

  PendingTable& m_table;
  std::unique_lock<std::mutex>& m_hold;
  Entry m_entry;
  bool m_signalled = false;
};

// For example, a file time of 116,444,736,000,000,000 gives 11,644,473,600 seconds, and after the
// subtraction, 0.
uint64_t CurrentUnixSeconds() {
  const uint64_t fileTime = Os::CurrentClock().SystemFileTime();
  return fileTime / kFileTimeUnitsPerSecond - kSecondsFrom1601To1970;
}

}  // namespace

// Only a backslash separates names. "C:\\a\\b.exe" gives "b.exe", while "b.exe" or a path ending
// in a backslash gives an empty name.
std::u16string_view FileNameOfPath(std::u16string_view path) {
  const size_t separator = path.rfind(u'\\');
  if (separator == std::u16string_view::npos) return {};
  return path.substr(separator + 1);
}

// An empty name, or no configured list, answers false. Names are compared without case, using the
// process locale.
bool IsConfiguredProcessName(std::u16string_view path) {
  const std::u16string_view name = FileNameOfPath(path);
  if (name.empty()) return false;
  ProcessNameList names;
  GetConfiguredProcessNameList(&names, false);
  if (names == nullptr) return false;
  for (const std::u16string& configured : *names) {
    if (ProcessLocale::CompareNoCase(name, configured) == 0) return true;
  }
  return false;
}

size_t PendingHostAnalysisCount() {
  PendingTable& table = ThePendingTable();
  std::lock_guard<std::mutex> hold(table.lock);
  return table.requests.size();
}

// This counts the waiters for exactly this path, with the requester included; a path not in flight
// gives 0.
uint32_t PendingHostAnalysisWaiters(std::u16string_view path) {
  PendingTable& table = ThePendingTable();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto entry = table.requests.find(std::u16string(path));
  return entry != table.requests.end() ? entry->second.waiters : 0;
}

// The process keys are cut to 32 bits. The only failure is a null request, which answers kFailed
// before anything is filled.
uint32_t COperationInfoBase::BuildAnalysisRequest(AnalysisRequest* request, Os::HANDLE token) {
  if (request == nullptr) return kFailed;
  InitAnalysisRequest(request);
  if (m_event != nullptr) {
    request->number1 = static_cast<uint32_t>(m_event->GetTargetProcessKey());
    request->number2 = static_cast<uint32_t>(m_event->GetProcessKey());
    // The interception event number ("InterceptionEvent", the event's
    // operation id).
    request->number3 = m_event->GetOperationId();
    request->text1 = m_event->GetImagePath();
    request->text2 = m_event->GetCommandLine();
    // Without a token of the caller's the request carries the event's user.
    if (token == nullptr) token = m_event->GetUserToken();
  }
  // The token is the fourth value: a handle of the 32-bit host process.
  request->parameterB = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(token));
  request->sendFlagE = 1;
  request->sendFlagF = 1;
  request->sendFlagG = 0;
  return 0;
}

// For example, A asks for P: an entry is made with one waiter and A calls the host. B then asks
// for P: the count becomes 2 and B waits. A stores the answer, signals, copies it and leaves 1. B
// wakes, copies, reaches 0 and erases the entry.
uint32_t COperationInfoBase::RequestHostAnalysis(std::u16string_view path, uint32_t requestKind, uint32_t mode,
                                                 FileKnowledgeRecord& answer, Os::HANDLE token) {
  PendingTable& table = ThePendingTable();
  const std::u16string key(path);
  uint32_t status = kFailed;
  std::unique_lock<std::mutex> hold(table.lock);
  auto entry = table.requests.find(key);
  if (entry != table.requests.end()) {
    // Another caller asks already: wait for its answer.
    ++entry->second.waiters;
    // The predicate guards against spurious wake-ups and against wake-ups that were meant for
    // other paths.
    table.doneSignal.wait(hold, [&] { return entry->second.done; });
  } else {
    entry = table.requests.emplace(key, PendingRequest{}).first;
    RequesterSignal signal(table, hold, entry);
    // The lock is released for the host call so that other paths, and new waiters on this one, are
    // not blocked.
    hold.unlock();

    std::optional<FileKnowledgeRecord> received;
    // With no service, or one that is not available, `status` stays kFailed and no answer is
    // stored.
    const SharedAnalysisServiceHolder holder = TheOperationServices().AnalysisService();
    if (holder != nullptr && holder->IsAvailable()) {
      FileKnowledgeRecord record;
      InitFileKnowledgeRecord(record);
      AnalysisRequest request;
      status = BuildAnalysisRequest(&request, token);
      CAnalysisBehaviourGoodware2* behaviour = nullptr;
      if (OperationSucceeded(status)) {
        status = RequestGoodwareAnalysis(holder, key.c_str(), requestKind, mode, &request, &behaviour);
      }
      // The answer is read only after a successful request. The behaviour object is released
      // whether or not the read succeeds.
      if (OperationSucceeded(status)) status = ReadFileKnowledgeRecord(holder, behaviour, record);
      if (behaviour != nullptr) behaviour->Release();
      if (OperationSucceeded(status)) {
        OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceAnalysisAnswer,
                                 "host analysis: path {} md5 {} sha256 {}", path, Md5ToHexA(record.md5),
                                 Sha256ToHexW(record.sha256));
        // Only a fully read record is moved out, so a partial read is never handed to waiters.
        received = std::move(record);
      } else {
        OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelWarning, kRecordTraceAnalysisFailed,
                                 "host analysis failed: status {} path {}", Os::Hex(status), path);
      }
    }

    // The answer is written under the lock because waiters read it under the same lock.
    hold.lock();
    if (received.has_value()) entry->second.answer = std::move(received);
    // Signalled in every outcome, so that no waiter hangs.
    signal.Signal();
  }

  // Requester and waiters both reach here holding the lock. A waiter whose requester failed keeps
  // kFailed; only the requester sees the host's own failure status.
  if (entry->second.answer.has_value()) {
    answer = *entry->second.answer;
    status = 0;
  }
  // Answers are not kept: once the last holder leaves, the next request for the path asks the host
  // again.
  if (--entry->second.waiters == 0) table.requests.erase(entry);
  return status;
}

// Unlike path requests, buffer requests are not shared through the pending table.
uint32_t COperationInfoBase::RequestHostBufferAnalysis(const char16_t* text, uint32_t a, uint32_t b,
                                                       FileKnowledgeRecord& answer) {
  const SharedAnalysisServiceHolder holder = TheOperationServices().AnalysisService();
  if (holder == nullptr || !holder->IsAvailable()) return kFailed;
  AnalysisRequest request;
  if (!OperationSucceeded(BuildAnalysisRequest(&request, nullptr))) return kFailed;
  // Without a text the request record itself is the buffer, as built (with
  // the token); the host is then given b as the request's parameter.
  std::vector<uint8_t> buffer;
  if (text == nullptr) buffer = AnalysisRequestBytes(request);
  request.parameterB = b;
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  // When a text is given, the buffer stays empty and is passed as a null pointer with size 0.
  uint32_t status = RequestBufferAnalysis(holder, text, buffer.empty() ? nullptr : buffer.data(),
                                          static_cast<uint32_t>(buffer.size()), a, &request, &behaviour);
  if (OperationSucceeded(status)) {
    // The service's availability is checked again after the call; if it went away in the meantime,
    // the status becomes kOperationNotHandled and nothing is read.
    status = holder->IsAvailable() ? ReadFileKnowledgeRecord(holder, behaviour, answer) : kOperationNotHandled;
  }
  if (behaviour != nullptr) behaviour->Release();
  return status;
}

void COperationInfoBase::MergeRecordUpdate(const FileKnowledgeRecord& answer, FileRecord* record) {
  if (record == nullptr) return;
  OperationServices& services = TheOperationServices();
  const uint8_t oldState = services.FileRecordState(record);
  // The new state comes from the classification source kind together with its sub-kind.
  const uint8_t newState = MapClassificationSource(answer.mwClass, answer.mwType);

  // Each half of the flag word: the known bits cleared, the answer's set.
  services.ChangeFileRecordFlags(record, static_cast<uint64_t>(answer.extraPresentMask) << 32 | answer.presentMask,
                                 static_cast<uint64_t>(answer.extraFlags) << 32 | answer.flags);

  // The flag bits are changed before this test, so they apply even when the rest is skipped. A
  // state-0 answer does not overwrite a record in state 1 or 8, nor apply an answer without a
  // detection id.
  if (newState == 0 && (oldState == 1 || oldState == 8 || answer.detectionId == 0)) return;

  // Class 3 becomes 31 when the target path contains the file-list marker.
  uint32_t recordClass = MapClassificationCode(answer.finalTech);
  if (recordClass == 3 && !kFileListMarkerToken.empty() && m_event != nullptr &&
      m_event->GetTargetPath().find(kFileListMarkerToken) != std::u16string::npos) {
    recordClass = 31;
  }
  // The sub-kind field is written only when the record store is newer than version 2.
  const bool storeKeepsSubKind = services.RecordStoreVersion() > 2;
  // A reset answer zeroes the state, class, detection and malware fields, and the sub-kind where
  // it is kept.
  if (answer.recommended == kResetCode) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceMergeReset,
                             "merge: the answer resets the record: path {}",
                             m_event != nullptr ? m_event->GetTargetPath() : std::u16string());
    services.SetFileRecordState(record, 0);
    services.SetFileRecordNumber(record, kFieldClass, 0);
    services.SetFileRecordNumber(record, kFieldDetection, 0);
    services.SetFileRecordNumber(record, kFieldMalware, 0);
    if (storeKeepsSubKind) services.SetFileRecordNumber(record, kFieldSubKind, 0);
  } else {
    services.SetFileRecordState(record, newState);
    services.SetFileRecordNumber(record, kFieldClass, recordClass);
    services.SetFileRecordNumber(record, kFieldDetection, answer.detectionId);
    services.SetFileRecordNumber(record, kFieldMalware, answer.malwareId);
    if (storeKeepsSubKind) services.SetFileRecordNumber(record, kFieldSubKind, answer.mwType);
  }
  // The analysis time is set on both branches, as Unix seconds.
  services.SetFileRecordNumber(record, kFieldAnalysisTime, CurrentUnixSeconds());
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceMerge,
                           "merge: path {} old state {} new state {} detection {} class {}",
                           m_event != nullptr ? m_event->GetTargetPath() : std::u16string(), oldState, newState,
                           Os::Hex(answer.detectionId), Os::Hex(recordClass));
}

// The checks run in a fixed order and the first match wins: a configured name gives 3; a PE
// created or modified by a process in state 1 or 8 with status 3 or 4, for a file not named
// explorer.exe, gives 4; file flags 0x180000, or flag 0x8 with a known writer, give 12; record
// rules off gives 6; then the hash state word, then 13 or 14.
uint32_t COperationInfoBase::DecideFileRecordStatus(std::u16string_view path, FileRecord* file, FileRecord* process) {
  OperationServices& services = TheOperationServices();
  if (IsConfiguredProcessName(path)) return 3;

  const uint32_t kind = GetKind();
  const uint8_t processState = process != nullptr ? services.FileRecordState(process) : 0;
  if ((kind == kOperationTypePeCreated || kind == kOperationTypePeModified) && process != nullptr &&
      (processState == 1 || processState == 8)) {
    const uint32_t processStatus = services.FileRecordStatus(process);
    if ((processStatus == 3 || processStatus == 4) &&
        ProcessLocale::CompareNoCase(FileNameOfPath(path), u"explorer.exe") != 0) {
      return 4;
    }
  }

  if (file != nullptr) {
    const uint64_t flags = services.FileRecordFlags(file);
    bool writtenByKnownProcess = false;
    if ((flags & 0x8) != 0 && process != nullptr) {
      if (processState == 1) {
        writtenByKnownProcess = true;
      } else if (processState == 8) {
        // A state-8 writer counts as known unless its flag 0x10 is set and both switches are on.
        writtenByKnownProcess = (services.FileRecordFlags(process) & 0x10) == 0 || !services.IsGlobalSwitchOn() ||
                                !services.IsBehaviourSwitchOn(u"1000");
      }
    }
    if ((flags & 0x180000) != 0 || writtenByKnownProcess) return 12;
  }

  // A missing configuration, a failed read or a false value all give 6 before any hash state is
  // looked at.
  IConfigurable* configuration = services.Configuration();
  bool recordRules = false;
  if (configuration == nullptr ||
      !OperationSucceeded(GetConfigBoolValue(configuration, 0, kRecordRulesItem, &recordRules)) || !recordRules) {
    return 6;
  }

  if (services.HashStatesAvailable()) {
    if (file == nullptr) return 0;
    const uint32_t state = services.GetHashStateWord(services.FileRecordMd5(file).data());
    // A non-zero stored hash state word is returned as the status just as it is.
    if (state != 0) return state;
  }
  if (file == nullptr) return 0;
  const uint8_t fileState = services.FileRecordState(file);
  if (fileState == 1) return 13;
  // State 2 gives 14 only when the operation's log action is 5.
  if (fileState == 2 && m_logAction == 5) return 14;
  return 0;
}

}  // namespace Vexo::Controller
