#include "platform/os/time_zone.h"

#include <mutex>

namespace Vexo::Os {
namespace {

struct MachineTimeZone {
  std::mutex lock;
  TimeZone zone;  // UTC until set
};

MachineTimeZone& TheTimeZone() {
  static MachineTimeZone timeZone;
  return timeZone;
}

}  // namespace

uint32_t GetTimeZoneInformation(TimeZoneInformation* out) {
  const TimeZone zone = CurrentTimeZone();
  if (out != nullptr) {
    *out = zone.information;
  }
  return zone.period;
}

TimeZone CurrentTimeZone() {
  MachineTimeZone& timeZone = TheTimeZone();
  std::lock_guard lock(timeZone.lock);
  return timeZone.zone;
}

void SetTimeZone(const TimeZone& zone) {
  MachineTimeZone& timeZone = TheTimeZone();
  std::lock_guard lock(timeZone.lock);
  timeZone.zone = zone;
}

ScopedTimeZone::ScopedTimeZone(const TimeZone& zone) : m_previous(CurrentTimeZone()) {
  SetTimeZone(zone);
}

ScopedTimeZone::~ScopedTimeZone() {
  SetTimeZone(m_previous);
}

}  // namespace Vexo::Os
