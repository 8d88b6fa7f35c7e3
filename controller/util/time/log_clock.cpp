#include "controller/util/time/log_clock.h"

#include <atomic>

#include "controller/util/time/time_text.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr uint32_t kSequenceModulus = 100;

// Seconds whose ns count, plus a sub-second part, still fits in 64 bits.
constexpr int64_t kLargestSeconds = INT64_MAX / kNanosecondsPerSecond - 1;

// The base time in ns, loaded from the first successful read of its item and
// never read again. Two threads may load it at once; both store the same.
std::atomic<int64_t> g_baseNanoseconds{0};
std::atomic<bool> g_baseLoaded{false};

// Advanced on every clock read; wraps from 255 to 0.
std::atomic<uint8_t> g_sequence{0};

// The value plus the sequence number, wrapping like the system's 64-bit
// arithmetic does rather than overflowing.
int64_t PlusSequence(uint64_t value, uint32_t sequence) { return static_cast<int64_t>(value + sequence); }

}  // namespace

void GetLogTimestamp(int64_t& stamp, uint64_t& fileTime, IConfigurable* configuration, uint32_t& code) {
  const VexoPtr<IConfigurable> held(configuration);
  code = kTimeSourceLocalClock;
  if (!g_baseLoaded.load(std::memory_order_acquire)) {
    int64_t baseSeconds = 0;
    // A base that cannot be held in ns is no usable base: it stays unloaded.
    if (Succeeded(GetConfigInt64(held.get(), kLogClockBaseItem, &baseSeconds)) && baseSeconds <= kLargestSeconds &&
        baseSeconds >= -kLargestSeconds) {
      g_baseNanoseconds.store(baseSeconds * kNanosecondsPerSecond, std::memory_order_relaxed);
      g_baseLoaded.store(true, std::memory_order_release);
    }
  }
  const uint32_t sequence =
      static_cast<uint8_t>(g_sequence.fetch_add(1, std::memory_order_relaxed) + 1) % kSequenceModulus;
  if (g_baseLoaded.load(std::memory_order_acquire)) {
    int64_t hostClock = 0;
    if (Succeeded(GetConfigInt64(held.get(), kHostClockItem, &hostClock)) &&
        hostClock >= g_baseNanoseconds.load(std::memory_order_relaxed)) {
      stamp = PlusSequence(static_cast<uint64_t>(hostClock), sequence);
      code = kTimeSourceHostClock;
      fileTime = CurrentFileTimePrecise();
      return;
    }
  }
  uint64_t stampItem = 0;
  if (Succeeded(GetConfigUInt64(held.get(), kStampItem, &stampItem)) && stampItem != 0) {
    stamp = PlusSequence(stampItem, sequence);
    code = kTimeSourceStampItem;
  } else {
    stamp = PlusSequence(static_cast<uint64_t>(Os::SystemUnixTime()) * kNanosecondsPerSecond, sequence);
  }
  fileTime = CurrentFileTimePrecise();
}

uint32_t GetCurrentLogTimeFields(std::string& utcText, std::string& isoText, IConfigurable* configuration) {
  const VexoPtr<IConfigurable> held(configuration);
  uint32_t code = kTimeSourceLocalClock;
  int64_t stamp = 0;
  uint64_t fileTime = 0;
  GetLogTimestamp(stamp, fileTime, held.get(), code);
  isoText = FormatIsoTimeField(code, fileTime);
  utcText = FormatLogTimeField(code, stamp, held.get());
  return code;
}

std::string FormatLogTimestamp(const int64_t* seconds, IConfigurable* configuration, bool withFraction) {
  if (seconds == nullptr || *seconds > kLargestSeconds || *seconds < -kLargestSeconds) {
    return {};
  }
  const VexoPtr<IConfigurable> held(configuration);
  int64_t stamp = *seconds * kNanosecondsPerSecond;
  if (withFraction) {
    int64_t clockStamp = 0;
    uint64_t fileTime = 0;
    uint32_t clockCode = kTimeSourceLocalClock;
    GetLogTimestamp(clockStamp, fileTime, held.get(), clockCode);
    if (clockStamp > 0) {
      stamp += clockStamp % kNanosecondsPerSecond;
    }
  }
  uint32_t code = kTimeSourceLocalClock;  // dropped: the caller gets the text only
  return FormatUtcTimeWithFraction(withFraction, stamp, held.get(), code);
}

void ResetLogClockForTesting() {
  g_baseLoaded.store(false, std::memory_order_release);
  g_baseNanoseconds.store(0, std::memory_order_relaxed);
  g_sequence.store(0, std::memory_order_relaxed);
}

}  // namespace Vexo::Controller
