#include "framework/in_flight_gate.h"

#include <algorithm>
#include <limits>

#include "framework/framework_trace.h"
#include "platform/os/clock.h"

namespace Vexo {

namespace {

constexpr int32_t kClosed = -1;
constexpr uint32_t kWaitStepMs = 50;
constexpr uint64_t kStillWaitingTraceMs = 5000;
constexpr uint64_t kNoLimit = ~uint64_t{0};

}  // namespace

bool InFlightGate::TryEnter() {
  int32_t count = m_count.load();
  while (true) {
    // While the teardown waits, and after a teardown that gave up waiting, no
    // new call comes in: the count only goes down, so a steady stream of
    // calls cannot hold the teardown off.
    if (m_closing.load()) return false;
    if (count == kClosed || count == std::numeric_limits<int32_t>::max()) return false;
    if (m_count.compare_exchange_weak(count, count + 1)) return true;
  }
}

void InFlightGate::Leave() {
  // The last call out closes a gate whose teardown waits or gave up waiting,
  // and wakes the teardown. Both sides use sequentially consistent
  // operations: either the teardown sees the count at 0, or this call sees
  // the teardown's mark.
  if (m_count.fetch_sub(1) == 1 && m_closing.load()) {
    int32_t expected = 0;
    m_count.compare_exchange_strong(expected, kClosed);
    std::lock_guard lock(m_mutex);
    m_idle.notify_all();
  }
}

bool InFlightGate::AwaitClosed(uint64_t limitMs) {
  m_closing.store(true);
  std::unique_lock lock(m_mutex);
  const uint64_t start = Os::MonotonicMilliseconds();
  uint64_t lastTrace = start;
  while (true) {
    int32_t expected = 0;
    if (m_count.compare_exchange_strong(expected, kClosed) || expected == kClosed) return true;
    const uint64_t now = Os::MonotonicMilliseconds();
    if (limitMs != kNoLimit && now - start >= limitMs) {
      FrameworkTrace().Message(kTraceFlagLifecycle, Os::kTraceLevelWarning, kTraceInFlightStillWaiting,
                               "the stop goes on with {} calls in flight after {} ms", m_count.load(), limitMs);
      return false;
    }
    if (now - lastTrace >= kStillWaitingTraceMs) {
      lastTrace = now;
      FrameworkTrace().Message(kTraceFlagLifecycle, Os::kTraceLevelWarning, kTraceInFlightStillWaiting,
                               "the stop still waits for {} calls in flight", m_count.load());
    }
    uint64_t step = kWaitStepMs;
    if (limitMs != kNoLimit) step = std::min<uint64_t>(step, start + limitMs - now);
    Os::WaitFor(lock, m_idle, static_cast<uint32_t>(step), [this] { return m_count.load() <= 0; });
  }
}

void InFlightGate::Close() {
  AwaitClosed(kNoLimit);
  m_closing.store(false);
}

bool InFlightGate::CloseWithin(uint64_t limitMs) {
  if (!AwaitClosed(limitMs)) return false;
  m_closing.store(false);
  return true;
}

void InFlightGate::Reopen() {
  int32_t expected = kClosed;
  if (m_count.compare_exchange_strong(expected, 0)) m_closing.store(false);
}

}  // namespace Vexo
