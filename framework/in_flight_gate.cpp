#include "framework/in_flight_gate.h"

#include <limits>

#include "framework/framework_trace.h"
#include "platform/os/clock.h"

namespace Vexo {

namespace {

constexpr int32_t kClosed = -1;
constexpr uint32_t kWaitStepMs = 50;
constexpr uint64_t kStillWaitingTraceMs = 5000;

}  // namespace

bool InFlightGate::TryEnter() {
  int32_t count = m_count.load();
  while (true) {
    // While the teardown waits, no new call comes in: the count only goes
    // down, so a steady stream of calls cannot hold the teardown off.
    if (m_closing.load()) return false;
    if (count == kClosed || count == std::numeric_limits<int32_t>::max()) return false;
    if (m_count.compare_exchange_weak(count, count + 1)) return true;
  }
}

void InFlightGate::Leave() {
  // The last call out wakes a teardown that waits for it. Both sides use
  // sequentially consistent operations: either the teardown sees the count
  // at 0, or this call sees the teardown waiting.
  if (m_count.fetch_sub(1) == 1 && m_closing.load()) {
    std::lock_guard lock(m_mutex);
    m_idle.notify_all();
  }
}

void InFlightGate::Close() {
  m_closing.store(true);
  std::unique_lock lock(m_mutex);
  uint64_t lastTrace = Os::MonotonicMilliseconds();
  while (true) {
    int32_t expected = 0;
    if (m_count.compare_exchange_strong(expected, kClosed) || expected == kClosed) break;
    Os::WaitFor(lock, m_idle, kWaitStepMs, [this] { return m_count.load() <= 0; });
    const uint64_t now = Os::MonotonicMilliseconds();
    if (now - lastTrace >= kStillWaitingTraceMs) {
      lastTrace = now;
      FrameworkTrace().Message(kTraceFlagLifecycle, Os::kTraceLevelWarning, kTraceInFlightStillWaiting,
                                "the stop still waits for {} calls in flight", m_count.load());
    }
  }
  m_closing.store(false);
}

void InFlightGate::Reopen() {
  int32_t expected = kClosed;
  m_count.compare_exchange_strong(expected, 0);
}

}  // namespace Vexo
