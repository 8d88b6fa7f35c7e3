#include "controller/util/time/time_text.h"

#include <cstdlib>
#include <cstring>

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

// The calendar time of a count of seconds since 1970: the civil date of a
// day count by the era arithmetic of the proleptic Gregorian calendar (eras
// of 400 years of equal length, years counted from March).
void CalendarTimeOfCount(uint64_t count, CalendarTime& time) {
  const uint64_t shifted = count / kSecondsPerDay + 719'468;  // days since 0000-03-01
  const uint64_t era = shifted / 146'097;
  const auto dayOfEra = static_cast<uint32_t>(shifted - era * 146'097);
  const uint32_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const uint32_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const auto second = static_cast<uint32_t>(count % kSecondsPerDay);
  time.day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  time.month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  time.year = static_cast<int64_t>(yearOfEra + era * 400) + (time.month <= 2 ? 1 : 0);
  time.hour = second / 3600;
  time.minute = second / 60 % 60;
  time.second = second % 60;
}

// The same of a count that may be negative (before 1970): moved by whole
// eras into the range counted and the eras taken off its year.
void CalendarTimeOf(int64_t seconds, CalendarTime& time) {
  constexpr int64_t kSecondsPerEra = 146'097 * kSecondsPerDay;
  int64_t erasBefore = 0;
  if (seconds < 0) {
    erasBefore = -(seconds + 1) / kSecondsPerEra + 1;
    seconds += erasBefore * kSecondsPerEra;
  }
  CalendarTimeOfCount(static_cast<uint64_t>(seconds), time);
  time.year -= erasBefore * 400;
}

// _gmtime64_s: false outside the run-time's range.
bool UtcCalendarTime(int64_t seconds, CalendarTime& time) {
  if (seconds < 0 || seconds > kLastCalendarSecond) {
    return false;
  }
  CalendarTimeOfCount(static_cast<uint64_t>(seconds), time);
  return true;
}

// The machine's offset in minutes (UTC = local + bias) in effect now.
int32_t CurrentBiasMinutes() {
  Os::TimeZoneInformation zone;
  const uint32_t period = Os::GetTimeZoneInformation(&zone);
  return zone.bias + (period == Os::kTimeZoneIdDaylight ? zone.daylightBias : zone.standardBias);
}

// _localtime64_s: false when the UTC time is outside the run-time's range.
bool LocalCalendarTime(int64_t seconds, int32_t biasMinutes, CalendarTime& time) {
  if (seconds < 0 || seconds > kLastCalendarSecond) {
    return false;
  }
  CalendarTimeOf(seconds - int64_t{biasMinutes} * 60, time);
  return true;
}

// A time text written into room on the stack (every form is below 40
// units) and made a string once.
class TimeTextBuffer {
 public:
  // The value in decimal with at least minDigits digits (leading zeros).
  void Digits(uint64_t value, size_t minDigits) {
    char digits[20];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (size_t i = count; i < minDigits; ++i) {
      m_text[m_size++] = '0';
    }
    while (count != 0) {
      m_text[m_size++] = digits[--count];
    }
  }

  // Exactly `width` digits of a value below 10^width.
  // (Made two at a time: half as many dependent divisions.)
  void FixedDigits(uint64_t value, size_t width) {
    size_t at = m_size + width;
    for (; at - m_size >= 2; value /= 100) {
      const auto pair = static_cast<uint32_t>(value % 100);
      m_text[--at] = static_cast<char>('0' + pair % 10);
      m_text[--at] = static_cast<char>('0' + pair / 10);
    }
    if (at != m_size) {
      m_text[--at] = static_cast<char>('0' + value % 10);
    }
    m_size += width;
  }

  // Two digits of a value below 100.
  void TwoDigits(uint32_t value) {
    m_text[m_size++] = static_cast<char>('0' + value / 10);
    m_text[m_size++] = static_cast<char>('0' + value % 10);
  }

  void Put(char c) { m_text[m_size++] = c; }

  // Room for `count` units written by the caller.
  char* Room(size_t count) {
    char* const room = m_text + m_size;
    m_size += count;
    return room;
  }

  std::string Text() const { return std::string(m_text, m_size); }
  const char* Data() const { return m_text; }

 private:
  char m_text[48];
  size_t m_size = 0;
};

// The years of calendar times (1969 to 3000) in four digits.
void PutYear(TimeTextBuffer& out, int64_t year) {
  if (year >= 1000 && year <= 9999) {
    out.FixedDigits(static_cast<uint64_t>(year), 4);
  } else {
    out.Digits(static_cast<uint64_t>(year), 4);
  }
}

// "MM/DD/YYYY hh:mm:ss" of a UTC calendar time (its year has four digits)
// at fixed places.
void PutUsDateTime(TimeTextBuffer& out, const CalendarTime& time) {
  char* const text = out.Room(19);
  const auto two = [text](size_t at, uint32_t value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  const auto year = static_cast<uint32_t>(time.year);
  two(0, time.month);
  text[2] = '/';
  two(3, time.day);
  text[5] = '/';
  two(6, year / 100);
  two(8, year % 100);
  text[10] = ' ';
  two(11, time.hour);
  text[13] = ':';
  two(14, time.minute);
  text[16] = ':';
  two(17, time.second);
}

// "YYYY-MM-DDThh:mm:ss"
void PutIsoDateTime(TimeTextBuffer& out, const CalendarTime& time) {
  PutYear(out, time.year);
  out.Put('-');
  out.TwoDigits(time.month);
  out.Put('-');
  out.TwoDigits(time.day);
  out.Put('T');
  out.TwoDigits(time.hour);
  out.Put(':');
  out.TwoDigits(time.minute);
  out.Put(':');
  out.TwoDigits(time.second);
}

// "+hh:mm" or "-hh:mm": local time minus UTC. The sign is that of the
// offset itself, so a zone less than an hour behind UTC reads "-00:30".
void PutUtcOffset(TimeTextBuffer& out, int32_t biasMinutes) {
  const int64_t offset = -int64_t{biasMinutes};
  const uint64_t magnitude = static_cast<uint64_t>(std::llabs(offset));
  out.Put(offset < 0 ? '-' : '+');
  out.Digits(magnitude / 60, 2);
  out.Put(':');
  out.Digits(magnitude % 60, 2);
}

// The UTC text of a stamp with its fraction when asked (see
// FormatUtcTimeWithFraction); false when it has no calendar time.
bool PutUtcTimeWithFraction(TimeTextBuffer& out, bool withFraction, int64_t stamp, IConfigurable* configuration,
                            uint32_t& code) {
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
  if (seconds < 0 || seconds > kLastCalendarSecond) {
    return false;
  }
  // Log lines come many to a second: each thread keeps the text of the last
  // second it wrote (the text depends on the second alone).
  struct LastUtcSecond {
    int64_t seconds = -1;
    char text[19];
  };
  thread_local LastUtcSecond t_lastUtcSecond;
  char* const room = out.Room(sizeof t_lastUtcSecond.text);
  if (t_lastUtcSecond.seconds != seconds) {
    CalendarTime time;
    CalendarTimeOfCount(static_cast<uint64_t>(seconds), time);
    TimeTextBuffer made;
    PutUsDateTime(made, time);
    std::memcpy(t_lastUtcSecond.text, made.Data(), sizeof t_lastUtcSecond.text);
    t_lastUtcSecond.seconds = seconds;
  }
  std::memcpy(room, t_lastUtcSecond.text, sizeof t_lastUtcSecond.text);
  if (withFraction) {
    out.Put('.');
    if (VersionFlagCache::Get(configuration)) {
      out.FixedDigits(static_cast<uint64_t>(nanoseconds), 9);
    } else {
      out.FixedDigits(static_cast<uint64_t>(nanoseconds) / 100, 7);
    }
  }
  return true;
}

}  // namespace

int64_t FileTimeToUnixTime(uint32_t low, uint32_t high) {
  const uint64_t fileTime = (uint64_t{high} << 32) | low;
  const int64_t seconds = static_cast<int64_t>(fileTime / kUnitsPerSecond) - kEpochDifference;
  return seconds < 0 ? 0 : seconds;
}

int64_t FileTimeToUnixTimeByValue(uint32_t low, uint32_t high) { return FileTimeToUnixTime(low, high); }

uint64_t UnixTimeToFileTime(uint64_t seconds) {
  return (seconds + static_cast<uint64_t>(kEpochDifference)) * kUnitsPerSecond;
}

uint64_t FileTimeDiffSeconds(uint64_t a, uint64_t b) { return (a - b) / kUnitsPerSecond; }

uint64_t SecondsSinceFileTime(uint64_t t) { return FileTimeDiffSeconds(Os::SystemFileTime(), t); }

uint64_t CurrentFileTimePrecise() {
  // The installed clock gives the file time with its 100-ns part already.
  return Os::SystemFileTime();
}

std::string FormatFileTimeUtc(uint64_t fileTime) {
  CalendarTime time;
  if (!UtcCalendarTime(FileTimeToUnixTime(static_cast<uint32_t>(fileTime), static_cast<uint32_t>(fileTime >> 32)),
                       time)) {
    return kFallbackUtcText;
  }
  TimeTextBuffer text;
  PutUsDateTime(text, time);
  return text.Text();
}

std::string FormatIsoLocalTime(bool withMillis, uint64_t fileTime) {
  const int64_t seconds = static_cast<int64_t>(fileTime / kUnitsPerSecond) - kEpochDifference;
  const int32_t bias = CurrentBiasMinutes();
  CalendarTime time;
  if (!LocalCalendarTime(seconds, bias, time)) {
    return {};
  }
  TimeTextBuffer text;
  PutIsoDateTime(text, time);
  if (withMillis) {
    text.Put('.');
    text.FixedDigits(fileTime % kUnitsPerSecond / kUnitsPerMillisecond, 3);
  }
  PutUtcOffset(text, bias);
  return text.Text();
}

std::string FormatUtcTimeWithFraction(bool withFraction, int64_t stamp, IConfigurable* configuration, uint32_t& code) {
  const VexoPtr<IConfigurable> held(configuration);
  TimeTextBuffer text;
  if (!PutUtcTimeWithFraction(text, withFraction, stamp, held.get(), code)) {
    return {};
  }
  return text.Text();
}

std::string FormatLogTimeField(uint32_t& code, int64_t stamp, IConfigurable* configuration) {
  const VexoPtr<IConfigurable> held(configuration);
  TimeTextBuffer text;
  if (code == kTimeSourceStampItem) {
    text.Put(kStampItemMarker[0]);
    text.Put(kStampItemMarker[1]);
    if (stamp < 0) {
      text.Put('-');
    }
    // The magnitude in unsigned arithmetic: the lowest stamp has no positive
    // counterpart.
    text.Digits(stamp < 0 ? 0 - static_cast<uint64_t>(stamp) : static_cast<uint64_t>(stamp), 1);
    return text.Text();
  }
  if (PutUtcTimeWithFraction(text, true, stamp, held.get(), code)) {
    return text.Text();
  }
  code = kTimeSourceLocalClock;
  return VersionFlagCache::Get(held.get()) ? kFallbackLogTimeLong : kFallbackLogTimeShort;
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
