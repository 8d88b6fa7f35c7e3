#include "decoy/verification_worker.h"

#include <algorithm>
#include <optional>

#include "decoy/decoy_trace.h"

namespace Vexo::Decoy {
namespace {

// The longest wait that is not "forever".
constexpr uint64_t kLongestWaitMs = Os::kInfinite - 1;

}  // namespace

void VerificationWorker::StartWorker(bool plant) {
  std::lock_guard lock(m_workerLock);
  if (m_thread.joinable()) {
    return;
  }
  m_wake = std::make_shared<Os::ClockEvent>(Os::ClockEvent::ResetMode::Auto);
  m_stop = false;
  m_stopRequest = false;
  m_thread = std::thread([this, plant] { WorkerThread(plant); });
}

void VerificationWorker::StopWorker() {
  std::lock_guard lock(m_workerLock);
  if (!m_thread.joinable()) {
    return;
  }
  m_stopRequest = true;
  m_wake->Set();
  DecoyTrace().Message(kTraceWorker, Os::kTraceLevelInformation, kMsgWorkerStopRequested,
                       "verification worker: stop requested");
  m_thread.join();
  m_wake.reset();
}

void VerificationWorker::RequestRecheck() {
  std::lock_guard lock(m_workerLock);
  if (m_wake) {
    m_recheck.exchange(true);
    m_wake->Set();
  }
}

bool VerificationWorker::IsRunning() const {
  std::lock_guard lock(m_workerLock);
  return m_thread.joinable();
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
  const Os::WaitResult result = m_wake->Wait(milliseconds);
  if (m_stopRequest) {
    m_stop = true;
    return;
  }
  if (result == Os::WaitResult::Signaled && !m_recheck.exchange(false)) {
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
    std::lock_guard plantingLock(m_plantingLock);
    m_planter.PlantAllDecoys(copy);
  } else {
    m_integrity.RestoreAllDecoyFilesProcessor(copy, stopRequested);
  }
  ++m_passes;
  while (!m_stop) {
    const uint32_t seconds =
        (m_hooks.readInterval ? m_hooks.readInterval() : std::nullopt).value_or(kDefaultVerifyIntervalSeconds);
    trace.Message(kTraceWorker, Os::kTraceLevelVerbose, kMsgWorkerInterval, "verification interval {} s", seconds);
    WaitForWake(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seconds} * 1000, kLongestWaitMs)));
    if (m_stop) {
      break;
    }
    copy = m_directories.CopyDecoyEntryMap();
    m_integrity.RestoreAllDecoyFilesProcessor(copy, stopRequested);
    ++m_passes;
  }
  if (m_hooks.protectionOn && !m_hooks.protectionOn()) {
    m_planter.RemoveAllDecoyDirectories();
  }
  trace.Message(kTraceWorker, Os::kTraceLevelInformation, kMsgWorkerEnded, "verification worker ended");
}

}  // namespace Vexo::Decoy
