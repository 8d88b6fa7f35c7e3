// The machine's time zone, as GetTimeZoneInformation reports it: biases in
// minutes (UTC = local time + bias) and the period in effect now. Transition
// dates are not kept: whoever sets the zone (a test, the machine's set-up)
// says which period is in effect. The default is UTC without daylight time.
// Every call may be made from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace Vexo::Os {

// GetTimeZoneInformation's answers: the zone has no daylight time, standard
// time is in effect, daylight time is in effect.
inline constexpr uint32_t kTimeZoneIdUnknown = 0;
inline constexpr uint32_t kTimeZoneIdStandard = 1;
inline constexpr uint32_t kTimeZoneIdDaylight = 2;

// The fields of TIME_ZONE_INFORMATION that the components read.
struct TimeZoneInformation {
  int32_t bias = 0;          // minutes; UTC = local time + bias
  int32_t standardBias = 0;  // added to bias in standard time
  int32_t daylightBias = 0;  // added to bias in daylight time
};

struct TimeZone {
  TimeZoneInformation information;
  uint32_t period = kTimeZoneIdUnknown;  // the period in effect now
};

// Fills `out` (when not null) and answers the period in effect now.
uint32_t GetTimeZoneInformation(TimeZoneInformation* out);

// The machine's zone, and its replacement.
TimeZone CurrentTimeZone();
void SetTimeZone(const TimeZone& zone);

// The zone's change count: even while no change is in progress, and grown
// by every change. CurrentTimeZone also answers the count its copy was
// taken at; what a reader derives from that copy still holds while the
// counter shows the same count (one load, for readers on every line).
TimeZone CurrentTimeZone(uint64_t& changeCount);
const std::atomic<uint64_t>& TimeZoneChangeCounter();

// Sets a zone for the life of the object and then puts back the one before.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const TimeZone& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  TimeZone m_previous;
};

}  // namespace Vexo::Os
