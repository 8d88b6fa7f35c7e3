#include "platform/os/time_zone.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace Vexo::Os {
namespace {

// The zone is read on every local time text, so readers take no lock: a
// writer (one at a time, under the lock) makes the sequence odd, stores the
// fields and makes it even again; a reader copies the fields and keeps the
// copy only when the sequence was even and unchanged around it. The four
// 32-bit fields are kept in two 64-bit words, whole copies of the struct.
// The sequence has 64 bits so that it never comes back to a value a reader
// keeps. The words are read with acquire and written with release, which
// orders them against the sequence as fences would, in a form
// ThreadSanitizer understands (it does not model fences).
struct MachineTimeZone {
  std::mutex writeLock;
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> words[2] = {0, 0};  // UTC until set
};
static_assert(sizeof(TimeZone) == 2 * sizeof(uint64_t));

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
  uint64_t changeCount = 0;
  return CurrentTimeZone(changeCount);
}

TimeZone CurrentTimeZone(uint64_t& changeCount) {
  const MachineTimeZone& timeZone = TheTimeZone();
  while (true) {
    const uint64_t before = timeZone.sequence.load(std::memory_order_acquire);
    const uint64_t words[2] = {timeZone.words[0].load(std::memory_order_acquire),
                               timeZone.words[1].load(std::memory_order_acquire)};
    if ((before & 1) == 0 && timeZone.sequence.load(std::memory_order_relaxed) == before) {
      TimeZone zone;
      std::memcpy(&zone, words, sizeof(zone));
      changeCount = before;
      return zone;
    }
  }
}

void SetTimeZone(const TimeZone& zone) {
  uint64_t words[2];
  std::memcpy(words, &zone, sizeof(words));
  MachineTimeZone& timeZone = TheTimeZone();
  std::lock_guard lock(timeZone.writeLock);
  const uint64_t sequence = timeZone.sequence.load(std::memory_order_relaxed);
  timeZone.sequence.store(sequence + 1, std::memory_order_relaxed);
  timeZone.words[0].store(words[0], std::memory_order_release);
  timeZone.words[1].store(words[1], std::memory_order_release);
  timeZone.sequence.store(sequence + 2, std::memory_order_release);
}

const std::atomic<uint64_t>& TimeZoneChangeCounter() { return TheTimeZone().sequence; }

ScopedTimeZone::ScopedTimeZone(const TimeZone& zone) : m_previous(CurrentTimeZone()) { SetTimeZone(zone); }

ScopedTimeZone::~ScopedTimeZone() { SetTimeZone(m_previous); }

}  // namespace Vexo::Os
