/*
 * Keeps a map from analysis id to manual-reset completion event under one mutex, plus whether
 * analyses and verdicts are accepted. File or Add registers an analysis, and Complete sets its
 * event and forgets it. WaitForPendingAnalyses empties the map, closes intake and waits on the
 * taken events under one shared deadline. Open enables intake again.
 */
#include "decoy/running_analyses.h"

#include "decoy/decoy_trace.h"
#include "platform/os/clock.h"

namespace Vexo::Decoy {

std::shared_ptr<Os::ClockEvent> RunningAnalyses::Add(int32_t id) {
  std::lock_guard lock(m_lock);
  if (!m_accepting) {
    return nullptr;
  }
  // Manual reset keeps the event signalled, so a wait that starts after the analysis ended still
  // succeeds.
  auto done = std::make_shared<Os::ClockEvent>(Os::ClockEvent::ResetMode::Manual);
  // An existing entry for the same id is replaced.
  m_running[id] = done;
  return done;
}

std::pair<int32_t, std::shared_ptr<Os::ClockEvent>> RunningAnalyses::File() {
  std::lock_guard lock(m_lock);
  if (!m_accepting) {
    return {-1, nullptr};
  }
  // Example: after handing out 2,147,483,646 the counter equals the maximum, so the next call
  // hands out 0.
  if (m_nextId == std::numeric_limits<int32_t>::max()) {
    m_nextId = 0;
  }
  const int32_t id = m_nextId++;
  auto done = std::make_shared<Os::ClockEvent>(Os::ClockEvent::ResetMode::Manual);
  m_running[id] = done;
  return {id, done};
}

void RunningAnalyses::SetNextIdForTesting(int32_t next) {
  std::lock_guard lock(m_lock);
  m_nextId = next;
}

// The event is set after the lock is released. An unknown id, including one the stop's wait
// already took out, is ignored.
void RunningAnalyses::Complete(int32_t id) {
  std::shared_ptr<Os::ClockEvent> done;
  {
    std::lock_guard lock(m_lock);
    auto it = m_running.find(id);
    if (it == m_running.end()) {
      return;
    }
    done = std::move(it->second);
    m_running.erase(it);
  }
  done->Set();
}

void RunningAnalyses::Open() {
  std::lock_guard lock(m_lock);
  m_accepting = true;
}

bool RunningAnalyses::AcceptsVerdicts() const {
  std::lock_guard lock(m_lock);
  return m_accepting;
}

size_t RunningAnalyses::Count() const {
  std::lock_guard lock(m_lock);
  return m_running.size();
}

size_t RunningAnalyses::WaitForPendingAnalyses(uint32_t boundMs) {
  std::map<int32_t, std::shared_ptr<Os::ClockEvent>> running;
  {
    std::lock_guard lock(m_lock);
    running.swap(m_running);
    m_accepting = false;
  }
  // All waits share one deadline. With bound 30 000 ms and a first analysis taking 20 000 ms, the
  // rest share 10 000 ms; past the deadline each wait gets 0 and only checks the event.
  const uint64_t deadline = Os::MonotonicMilliseconds() + boundMs;
  size_t ended = 0;
  for (const auto& [id, done] : running) {
    const uint64_t now = Os::MonotonicMilliseconds();
    const uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    if (done->Wait(left) == Os::WaitResult::Signaled) {
      ++ended;
    }
  }
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgAnalysesWait,
                       "waited for {} running analyses, {} ended", running.size(), ended);
  return ended;
}

}  // namespace Vexo::Decoy
