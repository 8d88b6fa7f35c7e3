/*
 * Keeps the service's timers in m_timers, each armed while callbackHeld is set, with a monotonic
 * deadline and an arming number from m_armings; one service mutex guards all of it. TakeDue picks
 * and disarms one due timer under the mutex, and FireDue calls each taken callback with the mutex
 * released, so a callback may arm, withdraw or destroy timers. AdvanceClock steps a manual clock
 * from one deadline or wake moment to the next up to its target.
 */
#include "host/timer_service.h"

#include <algorithm>
#include <limits>

#include "platform/os/clock.h"

namespace Vexo::Host {

// One timer; its arming is guarded by the service's mutex.
class TimerService::Timer final : public Vexo::VexoObject<Timer, IHostTimer> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;

  Timer(TimerService& service, uint32_t kind) : m_service(service), m_kind(kind) {}

  uint32_t GetKind() override { return m_kind; }

  uint32_t Arm(uint32_t milliseconds, IVexoTimerEvent* callback) override {
    // Recorded before the argument check, so a refused arming shows in the log too.
    m_service.Record("HostTimer::Arm", {m_kind, milliseconds});
    if (callback == nullptr) return VEXO_E_INVALIDARG;
    std::lock_guard lock(m_service.m_mutex);
    callbackHeld = VexoPtr<IVexoTimerEvent>(callback);
    // Re-arming replaces the callback and deadline and gives a new arming number; armed at 1000 ms
    // for 250 it is due at 1250.
    deadline = Os::MonotonicMilliseconds() + milliseconds;
    order = ++m_service.m_armings;
    return VEXO_OK;
  }

  uint32_t Withdraw(IVexoTimerEvent* callback) override {
    m_service.Record("HostTimer::Withdraw", {m_kind});
    // Declared before the lock, so the withdrawn callback is released only after the mutex is.
    VexoPtr<IVexoTimerEvent> released;
    std::lock_guard lock(m_service.m_mutex);
    // A disarmed timer withdrawn with a null callback answers VEXO_OK, since the held pointer is
    // null too.
    if (callbackHeld.get() != callback) return VEXO_E_NO_ENTRY;
    released = std::move(callbackHeld);
    return VEXO_OK;
  }

  TimerService& m_service;
  const uint32_t m_kind;
  // Guarded by the service's mutex.
  VexoPtr<IVexoTimerEvent> callbackHeld;  // set while armed
  uint64_t deadline = 0;
  uint64_t order = 0;
};

TimerService::TimerService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
TimerService::~TimerService() = default;

VexoPtr<TimerService> TimerService::Create(std::shared_ptr<CallLog> log) {
  if (log == nullptr) log = std::make_shared<CallLog>();
  return VexoPtr<TimerService>::Adopt(new TimerService(std::move(log)));
}

void TimerService::Record(const char* operation, std::vector<int64_t> arguments) {
  HostCall call;
  call.operation = operation;
  call.arguments = std::move(arguments);
  m_log->Record(std::move(call));
}

void TimerService::SetRefuseCreate(bool refuse) {
  std::lock_guard lock(m_mutex);
  m_refuseCreate = refuse;
}

IHostTimer* TimerService::CreateTimer(uint32_t kind) {
  Record("HostTimerService::CreateTimer", {kind});
  std::lock_guard lock(m_mutex);
  if (m_refuseCreate) return nullptr;
  // m_timers holds the timer, so the returned pointer stays valid until DestroyTimer or ReleaseAll
  // removes it. A refused creation is still recorded.
  auto timer = VexoPtr<Timer>::Adopt(new Timer(*this, kind));
  m_timers.push_back(timer);
  return timer.get();
}

uint32_t TimerService::DestroyTimer(IHostTimer* timer) {
  // Declared outside the block, so the timer and its callback are released after the mutex.
  VexoPtr<Timer> released;
  VexoPtr<IVexoTimerEvent> callback;
  uint32_t kind = 0;
  {
    std::lock_guard lock(m_mutex);
    auto found =
        std::find_if(m_timers.begin(), m_timers.end(), [&](const VexoPtr<Timer>& held) { return held.get() == timer; });
    if (found == m_timers.end()) {
      // UINT32_MAX marks a timer not found, which is recorded with no arguments.
      kind = UINT32_MAX;
    } else {
      released = std::move(*found);
      m_timers.erase(found);
      callback = std::move(released->callbackHeld);
      kind = released->m_kind;
    }
  }
  if (kind == UINT32_MAX) {
    Record("HostTimerService::DestroyTimer", {});
    return VEXO_E_NO_ENTRY;
  }
  Record("HostTimerService::DestroyTimer", {kind});
  return VEXO_OK;
}

uint64_t TimerService::EarliestDeadline() const {
  uint64_t earliest = std::numeric_limits<uint64_t>::max();
  for (const VexoPtr<Timer>& timer : m_timers) {
    if (timer->callbackHeld != nullptr) earliest = std::min(earliest, timer->deadline);
  }
  return earliest;
}

VexoPtr<IVexoTimerEvent> TimerService::TakeDue(uint64_t limit, uint32_t* kind) {
  std::lock_guard lock(m_mutex);
  Timer* due = nullptr;
  for (const VexoPtr<Timer>& timer : m_timers) {
    // Ties go to the earlier arming: two timers due at 500 with arming numbers 3 and 5 fire 3
    // first.
    if (timer->callbackHeld == nullptr || timer->deadline > limit) continue;
    if (due == nullptr || timer->deadline < due->deadline ||
        (timer->deadline == due->deadline && timer->order < due->order)) {
      due = timer.get();
    }
  }
  if (due == nullptr) return nullptr;
  *kind = due->m_kind;
  // Moving the callback out disarms the timer, so each arming fires once.
  return std::move(due->callbackHeld);
}

void TimerService::FireDue() {
  // Read once: a callback that re-arms for 0 ms with the clock unchanged is due at `now` and is
  // taken again in this loop.
  const uint64_t now = Os::MonotonicMilliseconds();
  uint32_t kind = 0;
  while (VexoPtr<IVexoTimerEvent> callback = TakeDue(now, &kind)) {
    Record("HostTimer::Fire", {kind});
    callback->OnTimer(0);
  }
}

void TimerService::AdvanceClock(Os::ManualClock& clock, uint64_t ms, const std::function<uint64_t()>& nextWake,
                                const std::function<void()>& settle) {
  const uint64_t target = clock.MonotonicMilliseconds() + ms;
  for (;;) {
    uint64_t next;
    {
      std::lock_guard lock(m_mutex);
      next = EarliestDeadline();
    }
    // Clock at 1000, ms 500, one timer due at 1200, no wake: the clock moves 200, the timer fires,
    // nothing else is due by 1500, and the clock moves the last 300.
    if (nextWake) next = std::min(next, nextWake());
    const uint64_t now = clock.MonotonicMilliseconds();
    // A stop equal to the target still fires inside the loop; a stop already past leaves the clock
    // in place and fires at once.
    if (next > target) break;
    if (next > now) clock.Advance(next - now);
    if (settle) settle();
    FireDue();
    if (settle) settle();
  }
  const uint64_t now = clock.MonotonicMilliseconds();
  if (target > now) clock.Advance(target - now);
  if (settle) settle();
}

size_t TimerService::TimerCount() const {
  std::lock_guard lock(m_mutex);
  return m_timers.size();
}

size_t TimerService::ArmedCount() const {
  std::lock_guard lock(m_mutex);
  return static_cast<size_t>(std::count_if(m_timers.begin(), m_timers.end(),
                                           [](const VexoPtr<Timer>& timer) { return timer->callbackHeld != nullptr; }));
}

int64_t TimerService::RemainingMilliseconds(uint32_t kind) const {
  const uint64_t now = Os::MonotonicMilliseconds();
  std::lock_guard lock(m_mutex);
  int64_t remaining = -1;
  for (const VexoPtr<Timer>& timer : m_timers) {
    if (timer->m_kind != kind || timer->callbackHeld == nullptr) continue;
    // Overdue timers count 0 left, e.g. due at 1200 with the clock at 1250.
    const int64_t left = timer->deadline > now ? static_cast<int64_t>(timer->deadline - now) : 0;
    if (remaining < 0 || left < remaining) remaining = left;
  }
  return remaining;
}

void TimerService::ReleaseAll() {
  std::vector<VexoPtr<Timer>> timers;
  std::vector<VexoPtr<IVexoTimerEvent>> callbacks;
  // The vectors outlive the lock, so timers and callbacks are released after the mutex; m_timers
  // is left empty, so DestroyTimer on an old timer answers VEXO_E_NO_ENTRY.
  std::lock_guard lock(m_mutex);
  for (VexoPtr<Timer>& timer : m_timers) callbacks.push_back(std::move(timer->callbackHeld));
  timers.swap(m_timers);
}

}  // namespace Vexo::Host
