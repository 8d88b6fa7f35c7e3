/*
 * Keeps the decoys in place from one thread. StartWorker creates an auto-reset wake event and the
 * thread, and WorkerThread runs a first plant or verify pass, then one verify pass per interval.
 * StopWorker and RequestRecheck each set their own flag before signalling the shared event.
 * WaitForWake reads those flags to decide whether a wake means stop or re-check.
 */
#include "decoy/verification_worker.h"

#include <algorithm>
#include <optional>

#include "decoy/decoy_trace.h"
#include "platform/os/clock.h"

namespace Vexo::Decoy {
namespace {

// The longest wait that is not "forever".
constexpr uint64_t kLongestWaitMs = Os::kInfinite - 1;

}  // namespace

uint32_t VerifyIntervalSeconds(std::optional<uint32_t> stored) {
  if (!stored) {
    return kDefaultVerifyIntervalSeconds;
  }
  if (*stored == 0) {
    // No pause at all would verify without end and never let the clock's
    // waiters settle: the host's value is refused.
    DecoyTrace().Message(kTraceWorker, Os::kTraceLevelWarning, kMsgWorkerInterval,
                         "verification interval 0 s refused, {} s used", kDefaultVerifyIntervalSeconds);
    return kDefaultVerifyIntervalSeconds;
  }
  return *stored;
}

uint32_t VerifyIntervalMilliseconds(uint32_t seconds) {
  // The product is formed in 64 bits so it cannot wrap: 4'294'967 s gives 4'294'967'000 ms, which
  // fits, while 4'294'968 s gives 4'294'968'000, which is past the 32-bit range and is capped one
  // below Os::kInfinite, so the wait still ends.
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seconds} * 1000, kLongestWaitMs));
}

void VerificationWorker::StartWorker(bool plant) {
  std::lock_guard lock(m_workerLock);
  if (m_thread != nullptr) {
    return;
  }
  if (ZTLP_CreateEvent_TC(&m_wake, 0, 0, 0, 0) != 0) {
    DecoyTrace().Message(kTraceWorker, Os::kTraceLevelError, kMsgWorkerStarted, "verification worker: no wake event");
    m_wake = nullptr;
    return;
  }
  // Flags are reset before the thread exists, so it cannot see a stop left over from the previous
  // worker.
  m_stop = false;
  m_stopRequest = false;
  m_plantFirst = plant;
  // On failure both handles are nulled, so IsRunning reports false and a later start may try
  // again.
  if (ZTLP_ThreadCreate_cdecl_TC(&m_thread, &VerificationWorker::ThreadProcedure, this, 0, 0, 0) != 0) {
    DecoyTrace().Message(kTraceWorker, Os::kTraceLevelError, kMsgWorkerStarted, "verification worker: no thread");
    ZTLP_CloseHandle_TC(m_wake, 0, 0, 0);
    m_wake = nullptr;
    m_thread = nullptr;
  }
}

void VerificationWorker::StopWorker() {
  std::lock_guard lock(m_workerLock);
  if (m_thread == nullptr) {
    return;
  }
  // The flag is set before the event, so the woken thread reads the wake as a stop and not as a
  // re-check.
  m_stopRequest = true;
  ZTLP_SetEvent_TC(m_wake, 0, 0);
  DecoyTrace().Message(kTraceWorker, Os::kTraceLevelInformation, kMsgWorkerStopRequested,
                       "verification worker: stop requested");
  // This waits without limit while holding m_workerLock, so RequestRecheck and IsRunning on other
  // threads block until the thread has ended.
  ZTLP_WaitForSingleObject_TC(m_thread, ZTLP_INFINITE, 0, 0, 0);
  ZTLP_CloseHandle_TC(m_thread, 0, 0, 0);
  ZTLP_CloseHandle_TC(m_wake, 0, 0, 0);
  m_thread = nullptr;
  m_wake = nullptr;
}

void VerificationWorker::RequestRecheck() {
  std::lock_guard lock(m_workerLock);
  if (m_wake != nullptr) {
    // The flag is set before signalling so the woken thread finds it. Once StopWorker has nulled
    // m_wake, a request does nothing.
    m_recheck.exchange(true);
    ZTLP_SetEvent_TC(m_wake, 0, 0);
  }
}

bool VerificationWorker::IsRunning() const {
  std::lock_guard lock(m_workerLock);
  return m_thread != nullptr;
}

uint32_t VerificationWorker::ThreadProcedure(void* worker) {
  auto* self = static_cast<VerificationWorker*>(worker);
  self->WorkerThread(self->m_plantFirst);
  return 0;
}

bool VerificationWorker::StopRequested() {
  WaitForWake(0);
  return m_stop;
}

void VerificationWorker::WaitForWake(uint32_t milliseconds) {
  if (m_stopRequest) {
    m_stop = true;
    return;
  }
  const uint32_t result = ZTLP_WaitForSingleObject_TC(m_wake, milliseconds, 0, 0, 0);
  if (result == ZTLP_WAIT_FAILED) {
    DecoyTrace().Message(kTraceWorker, Os::kTraceLevelError, kMsgWorkerStopRequested,
                         "verification worker: waiting failed, it ends");
    m_stop = true;
    return;
  }
  if (m_stopRequest) {
    m_stop = true;
    return;
  }
  // A timeout leaves m_stop unchanged, so the caller runs the next pass. A signal consumes
  // m_recheck, and a signal without it is taken as a stop.
  if (result == ZTLP_WAIT_OBJECT_0 && !m_recheck.exchange(false)) {
    m_stop = true;  // a wake with nothing to re-check is a stop
  }
}

void VerificationWorker::WorkerThread(bool plant) {
  const Os::TraceProvider& trace = DecoyTrace();
  trace.Message(kTraceWorker, Os::kTraceLevelInformation, kMsgWorkerStarted, "verification worker started ({})",
                plant ? "plant" : "verify");
  auto stopRequested = [this] { return StopRequested(); };
  DecoyEntryMap copy = m_directories.CopyDecoyEntryMap();
  if (plant) {
    // Planting holds m_plantingLock throughout. The verify pass gets stopRequested instead and may
    // end before its last file.
    std::lock_guard plantingLock(m_plantingLock);
    m_planter.PlantAllDecoys(copy);
  } else {
    m_integrity.RestoreAllDecoyFilesProcessor(copy, stopRequested);
  }
  ++m_passes;
  while (!m_stop) {
    // The interval is read again every round, so a value changed before a re-check applies to the
    // next wait. A missing hook counts as unreadable.
    const uint32_t seconds = VerifyIntervalSeconds(m_hooks.readInterval ? m_hooks.readInterval() : std::nullopt);
    trace.Message(kTraceWorker, Os::kTraceLevelVerbose, kMsgWorkerInterval, "verification interval {} s", seconds);
    WaitForWake(VerifyIntervalMilliseconds(seconds));
    if (m_stop) {
      break;
    }
    copy = m_directories.CopyDecoyEntryMap();
    m_integrity.RestoreAllDecoyFilesProcessor(copy, stopRequested);
    ++m_passes;
  }
  // Decoy directories are removed only when the hook exists and reports protection off.
  if (m_hooks.protectionOn && !m_hooks.protectionOn()) {
    m_planter.RemoveAllDecoyDirectories();
  }
  trace.Message(kTraceWorker, Os::kTraceLevelInformation, kMsgWorkerEnded, "verification worker ended");
}

}  // namespace Vexo::Decoy
