// The weekly scheduler: item 0x04026004 holds a list of time windows by
// weekday and hour ("0,8-0,17|2,8-2,17": Monday and Wednesday 08:00 to
// 17:00). The scheduler decides whether the local time lies inside a window,
// writes the answer to item 0x0101203E (false inside a window, true outside
// every window or without a schedule) and sets a host timer for the next
// change, at which it decides again.
//
// One lock serialises parsing, evaluating and cancelling: the timer fires on
// a host timer thread while configuration changes arrive on others.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/host_timer_service.h"
#include "monitor/tagged_allocator.h"

namespace Vexo::Monitor {

// A slot is day * 24 + hour, Monday 0 to Sunday 6: a week has slots 0 to 167.
struct ScheduleEntry {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const ScheduleEntry&, const ScheduleEntry&) = default;
};

using ScheduleWindows = std::vector<ScheduleEntry, TaggedAllocator<ScheduleEntry>>;

// The windows of a schedule text, sorted by start, then end. Parsing ends at
// the first entry that lacks a part; the windows before it stay.
ScheduleWindows ParseScheduleText(std::u16string_view text);

struct ScheduleState {
  bool inside = false;
  int64_t minutes = 0;  // until the next change
};

// Where the scheduler writes its decision: the module's configuration
// object, whose SetScheduleFlag writes item 0x0101203E.
class IScheduleFlagWriter {
 public:
  virtual uint32_t SetScheduleFlag(bool flag) = 0;

 protected:
  ~IScheduleFlagWriter() = default;
};

// Decides for a local time given as its slot and minute.
ScheduleState EvaluateWindows(const ScheduleWindows& windows, uint32_t slot, uint32_t minute);

// The local time's slot and minute now (the process clock and time zone).
void LocalSlotNow(uint32_t* slot, uint32_t* minute);

class CModOlScheduler final : public IVexoTimerEvent {
 public:
  CModOlScheduler() = default;
  ~CModOlScheduler();

  // IVexoTimerEvent: embedded in the guest, so a count reaching 0 frees
  // nothing.
  void AddRef() override { m_refCount.fetch_add(1); }
  uint32_t Release() override { return m_refCount.fetch_sub(1) - 1; }
  uint32_t QueryInterface(VexoIID id, void** out) override;
  void OnTimer(uint32_t argument) override;

  void Link(IVexoInterface* host, IScheduleFlagWriter* config);

  bool ParseSchedule(std::u16string text);
  bool GetScheduleState(int64_t* minutes);
  void EvaluateSchedule();
  void CancelSchedule();
  // Cancel, parse and evaluate in one hold of the lock (a changed schedule).
  void Reschedule(std::u16string text);
  // Cancels the timer and empties the windows (the guest's end).
  void Shutdown();

  ScheduleWindows Windows() const;

 private:
  void EvaluateLocked();
  void CancelLocked();

  mutable std::recursive_mutex m_mutex;
  std::atomic<IVexoInterface*> m_host{nullptr};
  std::atomic<IScheduleFlagWriter*> m_config{nullptr};
  ScheduleWindows m_windows;
  IHostTimer* m_timer = nullptr;
  std::atomic<uint32_t> m_refCount{1};
};

}  // namespace Vexo::Monitor
