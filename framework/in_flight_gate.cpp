#include "framework/in_flight_gate.h"

#include <algorithm>
#include <limits>

#include "framework/framework_trace.h"
#include "platform/os/clock.h"

namespace Vexo {

namespace {

constexpr int32_t kClosedCount = -1;
constexpr uint32_t kWaitStepMs = 50;
constexpr uint64_t kStillWaitingTraceMs = 5000;
constexpr uint64_t kNoLimit = ~uint64_t{0};

}  // namespace

bool InFlightGate::TryEnter() {
  // While the teardown waits, and after a teardown that gave up waiting, no
  // new call comes in: the count only goes down, so a steady stream of
  // calls cannot hold the teardown off.
  if (m_state.load() != 0) return false;
  std::atomic<int32_t>& calls = m_slots[ThisThreadSlot()].calls;
  int32_t count = calls.load(std::memory_order_relaxed);
  do {
    if (count == std::numeric_limits<int32_t>::max()) return false;
  } while (!calls.compare_exchange_weak(count, count + 1));
  if (m_state.load() == 0) return true;
  // The teardown's mark came meanwhile: the grant is taken back.
  LowerSlot(calls);
  return false;
}

void InFlightGate::Leave() { LowerSlot(m_slots[ThisThreadSlot()].calls); }

void InFlightGate::LowerSlot(std::atomic<int32_t>& calls) {
  // The last call out closes a gate whose teardown waits or gave up waiting,
  // and wakes the teardown. Both sides use sequentially consistent
  // operations: either the teardown sees the slot lowered, or this call
  // sees the teardown's mark.
  calls.fetch_sub(1);
  if ((m_state.load() & kClosing) == 0) return;
  if (CloseWhenIdle()) {
    std::lock_guard lock(m_mutex);
    m_idle.notify_all();
  }
}

int64_t InFlightGate::CallsInFlight() const {
  int64_t sum = 0;
  for (const Slot& slot : m_slots) sum += slot.calls.load();
  return sum;
}

bool InFlightGate::CloseWhenIdle() {
  const uint32_t state = m_state.load();
  if ((state & kClosed) != 0) return true;
  if ((state & kClosing) == 0 || CallsInFlight() != 0) return false;
  m_state.fetch_or(kClosed);
  return true;
}

int32_t InFlightGate::Count() const {
  if ((m_state.load() & kClosed) != 0) return kClosedCount;
  return static_cast<int32_t>(std::clamp<int64_t>(CallsInFlight(), 0, std::numeric_limits<int32_t>::max()));
}

bool InFlightGate::AwaitClosed(uint64_t limitMs) {
  m_state.fetch_or(kClosing);
  std::unique_lock lock(m_mutex);
  const uint64_t start = Os::MonotonicMilliseconds();
  uint64_t lastTrace = start;
  while (true) {
    if (CloseWhenIdle()) return true;
    const uint64_t now = Os::MonotonicMilliseconds();
    if (limitMs != kNoLimit && now - start >= limitMs) {
      FrameworkTrace().Message(kTraceFlagLifecycle, Os::kTraceLevelWarning, kTraceInFlightStillWaiting,
                               "the stop goes on with {} calls in flight after {} ms", Count(), limitMs);
      return false;
    }
    if (now - lastTrace >= kStillWaitingTraceMs) {
      lastTrace = now;
      FrameworkTrace().Message(kTraceFlagLifecycle, Os::kTraceLevelWarning, kTraceInFlightStillWaiting,
                               "the stop still waits for {} calls in flight", Count());
    }
    uint64_t step = kWaitStepMs;
    if (limitMs != kNoLimit) step = std::min<uint64_t>(step, start + limitMs - now);
    Os::WaitFor(lock, m_idle, static_cast<uint32_t>(step),
                [this] { return (m_state.load() & kClosed) != 0 || CallsInFlight() <= 0; });
  }
}

void InFlightGate::Close() {
  AwaitClosed(kNoLimit);
  m_state.fetch_and(~kClosing);
}

bool InFlightGate::CloseWithin(uint64_t limitMs) {
  if (!AwaitClosed(limitMs)) return false;
  m_state.fetch_and(~kClosing);
  return true;
}

void InFlightGate::Reopen() {
  uint32_t state = m_state.load();
  while ((state & kClosed) != 0) {
    if (m_state.compare_exchange_weak(state, 0)) return;
  }
}

}  // namespace Vexo
