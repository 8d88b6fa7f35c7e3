/*
 * Turns the schedule text into sorted week-slot windows, decides where the local time stands among
 * them, and keeps one host timer armed for the next change. The parsing and the decision are plain
 * functions. CModOlScheduler holds the windows and the timer under one recursive lock, which the
 * timer thread and configuration changes share. Link must come first: without the flag writer it
 * supplies, evaluation writes nothing.
 */
#include "monitor/scheduler.h"

#include <algorithm>
#include <limits>

#include "monitor/host_service_set.h"
#include "monitor/module_ids.h"
#include "monitor/module_trace.h"
#include "platform/os/clock.h"
#include "platform/os/time_zone.h"
#include "platform/text/text.h"

namespace Vexo::Monitor {

namespace {

constexpr uint32_t kSlotsPerWeek = 168;
// The longest interval a host timer takes.
constexpr int64_t kMaxTimerMilliseconds = std::numeric_limits<uint32_t>::max();

// Reads one part up to `separator` (or the end); fails when nothing at all is
// left to read.
class PartReader {
 public:
  explicit PartReader(std::u16string_view text) : m_text(text) {}

  // A trailing separator yields no empty last part, because the position then equals the size:
  // "a|" gives only "a", while "a||b" gives "a", "" and "b".
  bool Read(char16_t separator, std::u16string_view* part) {
    if (m_position >= m_text.size()) return false;
    const size_t end = m_text.find(separator, m_position);
    const size_t stop = end == std::u16string_view::npos ? m_text.size() : end;
    *part = m_text.substr(m_position, stop - m_position);
    m_position = end == std::u16string_view::npos ? m_text.size() : end + 1;
    return true;
  }

 private:
  std::u16string_view m_text;
  size_t m_position = 0;
};

// Turns "day,hour" into day * 24 + hour, so "2,8" gives 56. A part with no comma or nothing after
// it ("2" or "2,") fails, anything after a second comma is ignored, and neither number is
// range-checked.
bool ReadSlot(std::u16string_view part, uint32_t* slot) {
  PartReader reader(part);
  std::u16string_view day;
  std::u16string_view hour;
  if (!reader.Read(u',', &day) || !reader.Read(u',', &hour)) return false;
  *slot = static_cast<uint32_t>(Text::WideTextToInt(day)) * 24u + static_cast<uint32_t>(Text::WideTextToInt(hour));
  return true;
}

}  // namespace

// Each entry is split at '-' into start and end: "0,8-0,17|2,8-2,17" gives {8, 17} and {56, 65}.
// An empty text gives no windows.
ScheduleWindows ParseScheduleText(std::u16string_view text) {
  ScheduleWindows windows;
  PartReader entries(text);
  std::u16string_view entry;
  while (entries.Read(u'|', &entry)) {
    PartReader parts(entry);
    std::u16string_view start;
    std::u16string_view end;
    ScheduleEntry window;
    if (!parts.Read(u'-', &start) || !parts.Read(u'-', &end) || !ReadSlot(start, &window.start) ||
        !ReadSlot(end, &window.end)) {
      break;
    }
    windows.push_back(window);
  }
  std::stable_sort(windows.begin(), windows.end(), [](const ScheduleEntry& a, const ScheduleEntry& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return windows;
}

ScheduleState EvaluateWindows(const ScheduleWindows& windows, uint32_t slot, uint32_t minute) {
  const int64_t now = static_cast<int64_t>(slot);
  const int64_t minuteOfHour = minute;
  // The first window that decides wins. A slot below a window's start is
  // outside, even for a window that wraps past the end of the week: such a
  // window counts from its start to the end of the week only, so the early
  // week before its end is ahead of it. A window beyond the week's last slot
  // (days or hours out of range) is thus always ahead.
  for (const ScheduleEntry& window : windows) {
    const int64_t start = window.start;
    const int64_t end = window.end;
    // With the one window {8, 17}, slot 5 minute 20 is outside for (8 - 5) * 60 - 20 = 160
    // minutes, and slot 10 minute 30 is inside for (17 - 10) * 60 - 30 = 390 minutes.
    if (slot < window.start) return {false, (start - now) * 60 - minuteOfHour};
    if (slot < window.end) return {true, (end - now) * 60 - minuteOfHour};
    // A window whose end equals its start also lands here and counts as inside for a full week
    // from its start. Window {160, 5} at slot 162 minute 0 is inside for (5 + 168 - 162) * 60 =
    // 660 minutes.
    if (window.end <= window.start) return {true, (end + kSlotsPerWeek - now) * 60 - minuteOfHour};
  }
  // Past every window, the next change is the first start of the following week: {8, 17} at slot
  // 20 minute 0 gives (8 + 168 - 20) * 60 = 9360 minutes outside.
  if (windows.empty()) return {false, 0};
  return {false, (static_cast<int64_t>(windows.front().start) + kSlotsPerWeek - now) * 60 - minuteOfHour};
}

void LocalSlotNow(uint32_t* slot, uint32_t* minute) {
  Os::TimeZoneInformation zone;
  const uint32_t period = Os::GetTimeZoneInformation(&zone);
  int64_t bias = zone.bias;
  if (period == Os::kTimeZoneIdStandard) bias += zone.standardBias;
  if (period == Os::kTimeZoneIdDaylight) bias += zone.daylightBias;
  // Seconds since 1601-01-01, a Monday, in local time.
  const int64_t seconds = static_cast<int64_t>(Os::SystemFileTime() / Os::kFileTimeUnitsPerSecond) - bias * 60;
  // For 1,000,000 seconds: minute 16,666 % 60 = 46, hour 277 % 24 = 13 and day 11 % 7 = 4, so the
  // slot is 4 * 24 + 13 = 109.
  const int64_t minutes = seconds / 60;
  const int64_t hours = minutes / 60;
  const int64_t days = hours / 24;
  *minute = static_cast<uint32_t>(minutes % 60);
  *slot = static_cast<uint32_t>((days % 7) * 24 + hours % 24);
}

// Shutdown withdraws any armed timer before the object goes.
CModOlScheduler::~CModOlScheduler() { Shutdown(); }

uint32_t CModOlScheduler::QueryInterface(VexoIID id, void** out) {
  if (!(id == IVexoTimerEvent::kIid)) return VEXO_E_NOINTERFACE;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  AddRef();
  *out = static_cast<IVexoTimerEvent*>(this);
  return VEXO_OK;
}

void CModOlScheduler::Link(IVexoInterface* host, IScheduleFlagWriter* config) {
  m_host.store(host);
  m_config.store(config);
}

bool CModOlScheduler::ParseSchedule(std::u16string text) {
  std::lock_guard lock(m_mutex);
  m_windows = ParseScheduleText(text);
  return true;
}

ScheduleWindows CModOlScheduler::Windows() const {
  std::lock_guard lock(m_mutex);
  return m_windows;
}

// The clock is read before the lock is taken. EvaluateLocked calls this with the lock already
// held, which the recursive mutex allows.
bool CModOlScheduler::GetScheduleState(int64_t* minutes) {
  uint32_t slot = 0;
  uint32_t minute = 0;
  LocalSlotNow(&slot, &minute);
  std::lock_guard lock(m_mutex);
  const ScheduleState state = EvaluateWindows(m_windows, slot, minute);
  Trace().Message(kTraceScheduler, Os::kTraceLevelInformation, 50, "slot {} minute {}: inside {} for {} minutes", slot,
                  minute, state.inside ? 1 : 0, state.minutes);
  if (minutes != nullptr) *minutes = state.minutes;
  return state.inside;
}

void CModOlScheduler::EvaluateSchedule() {
  std::lock_guard lock(m_mutex);
  EvaluateLocked();
}

void CModOlScheduler::EvaluateLocked() {
  IScheduleFlagWriter* config = m_config.load();
  if (config == nullptr) return;
  // No schedule means outside every window, so the flag is true and no timer is armed.
  if (m_windows.empty()) {
    config->SetScheduleFlag(true);
    return;
  }
  int64_t minutes = 0;
  const bool inside = GetScheduleState(&minutes);
  config->SetScheduleFlag(!inside);
  if (minutes <= 0) return;
  HostServiceSet services(m_host.load());
  if (services.Timers() == nullptr) return;
  m_timer = services.Timers()->CreateTimer(kScheduleTimerKind);
  if (m_timer == nullptr) return;
  // The cap is about 71,582 minutes. A window at day 99 seen from slot 0 lies 142,560 minutes
  // ahead, so the timer fires early and the evaluation simply runs again. m_timer is overwritten
  // above, which is why Reschedule and OnTimer cancel first.
  const int64_t milliseconds = std::min(minutes * 60'000, kMaxTimerMilliseconds);
  m_timer->Arm(static_cast<uint32_t>(milliseconds), this);
}

void CModOlScheduler::CancelSchedule() {
  std::lock_guard lock(m_mutex);
  CancelLocked();
}

void CModOlScheduler::CancelLocked() {
  if (m_timer == nullptr) return;
  HostServiceSet services(m_host.load());
  if (services.Timers() == nullptr) return;
  m_timer->Withdraw(this);
  services.Timers()->DestroyTimer(m_timer);
  m_timer = nullptr;
}

// Holding the lock across all three steps keeps OnTimer on the timer thread from evaluating the
// old windows in between.
void CModOlScheduler::Reschedule(std::u16string text) {
  std::lock_guard lock(m_mutex);
  CancelLocked();
  m_windows = ParseScheduleText(text);
  EvaluateLocked();
}

void CModOlScheduler::OnTimer(uint32_t) {
  std::lock_guard lock(m_mutex);
  CancelLocked();
  EvaluateLocked();
}

void CModOlScheduler::Shutdown() {
  std::lock_guard lock(m_mutex);
  CancelLocked();
  // With the windows cleared, a later EvaluateSchedule writes true and arms nothing.
  m_windows.clear();
}

}  // namespace Vexo::Monitor
