/*
 * Handles notifications about action results, anti-exploit results, interception queries and
 * analysis errors. Every numeric field is read through ReadNotificationNumber, which accepts only
 * 4-byte values. An action result with done value 2 starts a background verdict thread.
 * ActionResultThreads reaps each thread once it sets its done flag, and after StopAll it refuses
 * new threads until Reopen.
 */
#include "controller/core/dispatch/action_result_handlers.h"

#include <system_error>
#include <utility>

#include "controller/core/shared/controller_analysis_service.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/shared/core_trace.h"
#include "controller/core/analysis/host_verdict_request.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/dispatch/restored_path_sample.h"
#include "controller/core/queues/work_queue.h"
#include "controller/events/notification_reads.h"
#include "controller/log/log_accessors.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/text/process_locale.h"
#include "managers/config_access.h"
#include "managers/derived_config.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kCodeActionResult = 0x3001004;
// An action result arriving under another code is handled only when its Result is 9; any other
// result is reported as not handled.
constexpr uint32_t kRemediatedResult = 9;
constexpr uint32_t kSubTechnologyWithoutSample = 200;
constexpr uint32_t kDoneStartsVerdict = 2;
// Done values for which no restored-path sample is taken, unless the result came as remediated.
constexpr uint32_t kDoneWithoutSample[] = {1, 5, 13, 14, 16, 17, 18};
constexpr uint32_t kRecordFlagGoodVerdict = 0x20000000;
constexpr uint32_t kItemMonitoringMode = 0x01012009;
constexpr uint32_t kAnswerAsk = 1;
constexpr uint32_t kAnswerAllow = 2;
constexpr uint32_t kDecisionDeferredAct = 1;
constexpr uint32_t kTraceVerdictThread = 61;

// A failed read or wrong size counts as not equal, even when the expected value is 0.
bool IsNumberValue(HostNotification* notification, const char16_t* name, uint32_t expected) {
  uint32_t value = 0;
  return ReadNotificationNumber(notification, name, value) == 0 && value == expected;
}

// The file record the verdict of an operation stands on: its own record
// when it prefers it, else its object record.
FileRecord* EffectiveRecord(COperationInfoBase& operation) {
  // Uses the own record only when the operation prefers it and it exists; otherwise it falls back
  // to the object record, which may be null.
  if (operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr) return operation.GetOwnRecord();
  return operation.GetObjectRecord();
}

}  // namespace

uint32_t ReadNotificationNumber(HostNotification* notification, const char16_t* name, uint32_t& value) {
  // The value is zeroed first so it reads 0 after any failure. A null notification gives
  // 0x80000000, and a negative status is passed through. A positive status with the right size
  // keeps its value and is returned as is.
  value = 0;
  if (notification == nullptr) return 0x80000000;
  uint32_t read = 0;
  uint32_t size = sizeof(read);
  const uint32_t status = notification->GetFixedValue(name, &read, &size);
  if (static_cast<int32_t>(status) < 0) return status;
  if (size != sizeof(read)) return kHandlerWrongSize;
  value = read;
  return status;
}

// --- Verdict threads ---

ActionResultThreads::~ActionResultThreads() { StopAll(); }

// Must be called with m_lock held. It joins only threads whose done flag is set; that flag is
// their last act, so these joins return promptly.
void ActionResultThreads::JoinFinishedLocked() {
  for (auto at = m_threads.begin(); at != m_threads.end();) {
    if (at->done->load()) {
      at->thread.join();
      at = m_threads.erase(at);
    } else {
      ++at;
    }
  }
}

// Reaps finished threads before adding one, so the list holds only live threads. The done flag is
// shared so the thread can set it whatever happens to its list entry. If thread creation throws
// std::system_error, nothing is recorded and false is returned.
bool ActionResultThreads::Start(std::u16string path, SharedAnalysisServiceHolder holder) {
  std::lock_guard hold(m_lock);
  if (m_stopped) return false;
  JoinFinishedLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([path = std::move(path), holder = std::move(holder), done] {
      ActionResultThread(path, holder);
      done->store(true);
    });
    m_threads.push_back(Entry{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// The stop flag is set and the list swapped out under the lock, and the joins happen outside it.
// That way concurrent Start calls see the stop and return false instead of blocking behind the
// joins.
void ActionResultThreads::StopAll() {
  std::list<Entry> running;
  {
    std::lock_guard hold(m_lock);
    m_stopped = true;
    running.swap(m_threads);
  }
  for (Entry& entry : running) entry.thread.join();
}

void ActionResultThreads::Reopen() {
  std::lock_guard hold(m_lock);
  m_stopped = false;
}

// Finished threads are reaped first, so the count covers only threads still running.
size_t ActionResultThreads::RunningForTesting() {
  std::lock_guard hold(m_lock);
  JoinFinishedLocked();
  return m_threads.size();
}

ActionResultThreads& TheActionResultThreads() {
  static ActionResultThreads threads;
  return threads;
}

void ActionResultThread(const std::u16string& path, const SharedAnalysisServiceHolder& holder) {
  uint8_t verdictClass = 0;
  // Goes on only when the host request succeeds and the verdict class is 0.
  if (!RequestHostVerdict(holder, path, 0, 0, verdictClass) || verdictClass != 0) return;
  FileUid uid{};
  if (ComputeFileUid(nullptr, path, uid) != 0) return;
  std::array<uint8_t, 16> key{};
  // Each uid word supplies four key bytes, low byte first. For example, word 0 = 0x11223344 gives
  // key[0..3] = 44 33 22 11.
  for (size_t word = 0; word < uid.size(); ++word) {
    for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  OperationServices& services = TheOperationServices();
  FileRecord* record = nullptr;
  uint8_t found = 0;
  // Gives up on a negative status or when no record comes back.
  if (services.FindOrCreateFileRecord(key, &record, 1, &found) < 0 || record == nullptr) return;
  services.SetFileRecordFlagBits(record, kRecordFlagGoodVerdict);
  // Released with kRecordModified so the new flag bit is written back.
  services.ReleaseFileRecord(record, kRecordModified);
  CoreTrace().Message(kCoreTraceSideRequests, Os::kTraceLevelVerbose, kTraceVerdictThread,
                      "verdict of a remediated file kept: {}", path);
}

// --- Handlers ---

int32_t OnActionResult(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  uint32_t status = 0;
  bool remediated = false;
  uint32_t done = 0;
  // Under any other code only Result 9 (remediated) is handled. Under kCodeActionResult the done
  // value is read, and only a negative status aborts, so a positive one flows through to the
  // return.
  if (code != kCodeActionResult) {
    uint32_t result = 0;
    status = ReadNotificationNumber(notification, u"Result", result);
    if (status != 0) return static_cast<int32_t>(status);
    if (result != kRemediatedResult) return static_cast<int32_t>(kOperationNotHandled);
    remediated = true;
  } else {
    status = ReadNotificationNumber(notification, u"ACTION_RESULT_DONE", done);
    if (static_cast<int32_t>(status) < 0) return static_cast<int32_t>(status);
  }
  const std::u16string path = ReadNonEmptyText(notification, u"Path");
  if (!path.empty()) {
    uint32_t reboot = 0;
    // Only reboot states 1 and 2 are recorded, keyed by the lowercased path.
    if (ReadNotificationNumber(notification, u"RebootStatus", reboot) == 0 && (reboot == 1 || reboot == 2)) {
      controller.SetPendingReboot(ProcessLocale::ToLower(path), reboot);
    }
    // The done value stays 0 on the remediated path, so only kCodeActionResult with done 2 can
    // start a verdict thread. A refused start is only traced.
    if (done == kDoneStartsVerdict && !TheActionResultThreads().Start(path, ControllerAnalysisService())) {
      CoreTrace().Message(kCoreTraceSideRequests, Os::kTraceLevelWarning, kTraceVerdictThread,
                          "no verdict thread for {}", path);
    }
  }
  // A process-end interception returns before any sample is taken.
  if (IsNumberValue(notification, u"InterceptionEvent", kOperationIdProcessEnd)) return static_cast<int32_t>(status);
  bool doneWithoutSample = false;
  for (uint32_t value : kDoneWithoutSample) doneWithoutSample = doneWithoutSample || value == done;
  // Examples: done 5 without remediation takes no sample; done 2 with a subtechnology other than
  // 200 does; a remediated result always does.
  if (remediated || (!doneWithoutSample &&
                     !IsNumberValue(notification, u"ANALYSIS_RESULT_SUBTECHNOLOGY", kSubTechnologyWithoutSample))) {
    OnRestoredPathSample(controller, notification, done, code, remediated);
  }
  return static_cast<int32_t>(status);
}

int32_t OnAntiExploitResult(COrlendaController& controller, HostNotification* notification, uint32_t /*code*/) {
  uint32_t result = 0;
  uint32_t id = 0;
  uint32_t reboot = 0;
  uint32_t status = ReadNotificationNumber(notification, u"Result", result);
  // All three fields must read with status 0; the first failing status is returned.
  if (status != 0) return static_cast<int32_t>(status);
  status = ReadNotificationNumber(notification, u"AntiExploitOperationId", id);
  if (status != 0) return static_cast<int32_t>(status);
  status = ReadNotificationNumber(notification, u"RebootStatus", reboot);
  if (status != 0) return static_cast<int32_t>(status);
  COperationInfoBase* operation = controller.TakeWaitingAntiExploit(id);
  // With no waiting operation for the id, the handler returns status 0 and nothing is logged.
  if (operation == nullptr) return static_cast<int32_t>(status);
  // Result 0 gives log action 13, result 4 gives 15, and every other result gives 16.
  operation->SetLogAction(result == 0 ? 13 : result == 4 ? 15 : 16);
  FileRecord* record = EffectiveRecord(*operation);
  operation->SetLogState(record != nullptr ? TheOperationServices().FileRecordState(record) : 0);
  // The deferred-act bit is cleared before Act, and the operation goes to the log before the
  // handler's Release.
  operation->ClearDecisionWordBits(kDecisionDeferredAct);
  operation->Act();
  HandOperationToLog(operation);
  operation->Release();
  return static_cast<int32_t>(status);
}

int32_t OnInterceptionQuery(COrlendaController& controller, HostNotification* notification, uint32_t /*code*/) {
  // The interception time is marked before anything else, even when the answer ends up as Ask.
  controller.MarkInterception(Os::SystemUnixTime());
  uint32_t mode = 1;
  IConfigurable* store = ControllerLibrary().store;
  // The mode defaults to 1 when there is no store or the read fails.
  if (store == nullptr || GetConfigUIntValue(store, kItemMonitoringMode, &mode) != 0) mode = 1;
  bool allow = false;
  // With that item set, only a post-close event is allowed. Otherwise, under an analysis profile,
  // a mode low byte of 0 (e.g. 0x100) or a post-close event allows it. Without a profile, allow
  // stays false.
  if (IsItem0400905BValue7351()) {
    allow = IsNumberValue(notification, u"InterceptionEvent", kOperationIdFilePostClose);
  } else if (UseNotificationAnalysisProfile(notification, false)) {
    allow = (mode & 0xFF) == 0 || IsNumberValue(notification, u"InterceptionEvent", kOperationIdFilePostClose);
  }
  // A known hash also turns the answer to Allow; everything else gets Ask.
  uint32_t answer = allow || controller.IsNotificationHashKnown(notification) ? kAnswerAllow : kAnswerAsk;
  // The Response is written only to a real notification, and the handler returns 0 in every case.
  if (notification != nullptr) {
    HostValueField field{kHostValueNumber32, sizeof(answer), &answer};
    notification->SetValue(u"Response", &field);
  }
  return 0;
}

int32_t OnNotifyError(COrlendaController& controller, HostNotification* notification, uint32_t /*code*/) {
  const std::u16string path = ReadNonEmptyText(notification, u"Path");
  // A missing or empty path ends the handler with kHandlerNoPath before the error code is read.
  if (path.empty()) return static_cast<int32_t>(kHandlerNoPath);
  uint32_t error = 0;
  const uint32_t status = ReadNotificationNumber(notification, u"NOTIFY_ERROR_CODE", error);
  if (status != 0) return static_cast<int32_t>(status);
  // The code belongs to the kept pre-operation of the path in "PrePosQ".
  if (CPrePosAVList* list = controller.PrePosList(); list != nullptr) list->SetStampForPath(path, error);
  return static_cast<int32_t>(status);
}

}  // namespace Vexo::Controller
