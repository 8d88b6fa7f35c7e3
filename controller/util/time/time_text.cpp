#include "controller/util/time/time_text.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "controller/util/time/version_flag_cache.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "platform/os/clock.h"
#include "platform/os/time_zone.h"

namespace Vexo::Controller {
namespace {

constexpr uint64_t kUnitsPerSecond = Os::kFileTimeUnitsPerSecond;
constexpr uint64_t kUnitsPerMillisecond = Os::kFileTimeUnitsPerMillisecond;
constexpr int64_t kEpochDifference = static_cast<int64_t>(Os::kSecondsFrom1601To1970);
constexpr int64_t kTimeTextNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// The run-time library's calendar conversions cover 1970-01-01 00:00:00 to
// 3000-12-31 23:59:59 UTC and fail outside.
constexpr int64_t kLastCalendarSecond = 32'535'215'999;

struct CalendarTime {
  int64_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
};

// The calendar time of a count of seconds since 1970 (negative before).
CalendarTime CalendarTimeOf(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  return CalendarTime{static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()),
                      static_cast<uint32_t>(secondOfDay / 3600),
                      static_cast<uint32_t>(secondOfDay / 60 % 60),
                      static_cast<uint32_t>(secondOfDay % 60)};
}

// _gmtime64_s: none outside the run-time's range.
std::optional<CalendarTime> UtcCalendarTime(int64_t seconds) {
  if (seconds < 0 || seconds > kLastCalendarSecond) {
    return std::nullopt;
  }
  return CalendarTimeOf(seconds);
}

// The machine's offset in minutes (UTC = local + bias) in effect now.
int32_t CurrentBiasMinutes() {
  Os::TimeZoneInformation zone;
  const uint32_t period = Os::GetTimeZoneInformation(&zone);
  return zone.bias + (period == Os::kTimeZoneIdDaylight ? zone.daylightBias : zone.standardBias);
}

// _localtime64_s: none when the UTC time is outside the run-time's range.
std::optional<CalendarTime> LocalCalendarTime(int64_t seconds, int32_t biasMinutes) {
  if (seconds < 0 || seconds > kLastCalendarSecond) {
    return std::nullopt;
  }
  return CalendarTimeOf(seconds - int64_t{biasMinutes} * 60);
}

// Appends the value in decimal with at least minDigits digits (leading
// zeros).
void AppendDigits(std::string& out, uint64_t value, size_t minDigits) {
  char digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = count; i < minDigits; ++i) {
    out += '0';
  }
  while (count != 0) {
    out += digits[--count];
  }
}

// "MM/DD/YYYY hh:mm:ss"
void AppendUsDateTime(std::string& out, const CalendarTime& time) {
  AppendDigits(out, time.month, 2);
  out += '/';
  AppendDigits(out, time.day, 2);
  out += '/';
  AppendDigits(out, static_cast<uint64_t>(time.year), 4);
  out += ' ';
  AppendDigits(out, time.hour, 2);
  out += ':';
  AppendDigits(out, time.minute, 2);
  out += ':';
  AppendDigits(out, time.second, 2);
}

// "YYYY-MM-DDThh:mm:ss"
void AppendIsoDateTime(std::string& out, const CalendarTime& time) {
  AppendDigits(out, static_cast<uint64_t>(time.year), 4);
  out += '-';
  AppendDigits(out, time.month, 2);
  out += '-';
  AppendDigits(out, time.day, 2);
  out += 'T';
  AppendDigits(out, time.hour, 2);
  out += ':';
  AppendDigits(out, time.minute, 2);
  out += ':';
  AppendDigits(out, time.second, 2);
}

// "+hh:mm" or "-hh:mm": local time minus UTC. The sign is that of the
// offset itself, so a zone less than an hour behind UTC reads "-00:30".
void AppendUtcOffset(std::string& out, int32_t biasMinutes) {
  const int64_t offset = -int64_t{biasMinutes};
  const uint64_t magnitude = static_cast<uint64_t>(std::llabs(offset));
  out += offset < 0 ? '-' : '+';
  AppendDigits(out, magnitude / 60, 2);
  out += ':';
  AppendDigits(out, magnitude % 60, 2);
}

}  // namespace

int64_t FileTimeToUnixTime(uint32_t low, uint32_t high) {
  const uint64_t fileTime = (uint64_t{high} << 32) | low;
  const int64_t seconds = static_cast<int64_t>(fileTime / kUnitsPerSecond) - kEpochDifference;
  return seconds < 0 ? 0 : seconds;
}

int64_t FileTimeToUnixTimeByValue(uint32_t low, uint32_t high) {
  return FileTimeToUnixTime(low, high);
}

uint64_t UnixTimeToFileTime(uint64_t seconds) {
  return (seconds + static_cast<uint64_t>(kEpochDifference)) * kUnitsPerSecond;
}

uint64_t FileTimeDiffSeconds(uint64_t a, uint64_t b) {
  return (a - b) / kUnitsPerSecond;
}

uint64_t SecondsSinceFileTime(uint64_t t) {
  return FileTimeDiffSeconds(Os::SystemFileTime(), t);
}

uint64_t CurrentFileTimePrecise() {
  // The installed clock gives the file time with its 100-ns part already.
  return Os::SystemFileTime();
}

std::string FormatFileTimeUtc(uint64_t fileTime) {
  const std::optional<CalendarTime> time =
      UtcCalendarTime(FileTimeToUnixTime(static_cast<uint32_t>(fileTime), static_cast<uint32_t>(fileTime >> 32)));
  if (!time) {
    return kFallbackUtcText;
  }
  std::string text;
  AppendUsDateTime(text, *time);
  return text;
}

std::string FormatIsoLocalTime(bool withMillis, uint64_t fileTime) {
  const int64_t seconds = static_cast<int64_t>(fileTime / kUnitsPerSecond) - kEpochDifference;
  const int32_t bias = CurrentBiasMinutes();
  const std::optional<CalendarTime> time = LocalCalendarTime(seconds, bias);
  if (!time) {
    return {};
  }
  std::string text;
  text.reserve(29);
  AppendIsoDateTime(text, *time);
  if (withMillis) {
    text += '.';
    AppendDigits(text, fileTime % kUnitsPerSecond / kUnitsPerMillisecond, 3);
  }
  AppendUtcOffset(text, bias);
  return text;
}

std::string FormatUtcTimeWithFraction(bool withFraction, int64_t stamp, IConfigurable* configuration,
                                      uint32_t& code) {
  const VexoPtr<IConfigurable> held(configuration);
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  if (stamp > 0) {
    seconds = stamp / kTimeTextNanosecondsPerSecond;
    nanoseconds = stamp - seconds * kTimeTextNanosecondsPerSecond;
  }
  if (seconds == 0) {
    seconds = Os::SystemUnixTime();
    code = kTimeSourceLocalClock;
  }
  const std::optional<CalendarTime> time = UtcCalendarTime(seconds);
  if (!time) {
    return {};
  }
  std::string text;
  text.reserve(29);
  AppendUsDateTime(text, *time);
  if (withFraction) {
    text += '.';
    if (VersionFlagCache::Get(held.get())) {
      AppendDigits(text, static_cast<uint64_t>(nanoseconds), 9);
    } else {
      AppendDigits(text, static_cast<uint64_t>(nanoseconds) / 100, 7);
    }
  }
  return text;
}

std::string FormatLogTimeField(uint32_t& code, int64_t stamp, IConfigurable* configuration) {
  const VexoPtr<IConfigurable> held(configuration);
  std::string text;
  if (code == kTimeSourceStampItem) {
    text = kStampItemMarker + std::to_string(stamp);
  } else {
    text = FormatUtcTimeWithFraction(true, stamp, held.get(), code);
  }
  if (text.empty()) {
    code = kTimeSourceLocalClock;
    text = VersionFlagCache::Get(held.get()) ? kFallbackLogTimeLong : kFallbackLogTimeShort;
  }
  return text;
}

std::string FormatIsoTimeField(uint32_t& code, uint64_t fileTime) {
  std::string text = FormatIsoLocalTime(true, fileTime);
  if (code == kTimeSourceStampItem && !text.empty()) {
    text.insert(0, kStampItemMarker);
  }
  if (text.empty()) {
    code = kTimeSourceLocalClock;
    text = kFallbackIsoText;
  }
  return text;
}

}  // namespace Vexo::Controller
