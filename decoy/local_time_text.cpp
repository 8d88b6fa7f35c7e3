/*
 * Turns a Windows file time, counted in 100-nanosecond ticks since 1601 in UTC, into local-time
 * text for trace lines. The zone is read on every call. The bias of the period the machine is in
 * now is applied to every time, so a time from the other season is shifted by the current offset.
 * Days are turned into a civil date by a day-count calculation counted from 1970.
 */
#include "decoy/local_time_text.h"

#include <cstdint>
#include <cstdio>

#include "platform/os/time_zone.h"

namespace Vexo::Decoy {
namespace {

constexpr int64_t kTicksPerMs = 10'000;
constexpr int64_t kMsPerDay = 86'400'000;
// Days from 1 January 1601 to 1 January 1970.
constexpr int64_t kDaysTo1970 = 134'774;

// The civil date of a day count since 1970 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Moves the day count so that the year starts in March, which puts leap days at the end of a
  // year. An era is 400 years, or 146097 days.
  days += 719'468;
  // Rounds down for days before the epoch.
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146'097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March: index 0 is March, and indices 10 and 11 are January and February of
  // the next year.
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  // For example, day 0 gives 1970/01/01.
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string FormatLocalTime(uint64_t fileTime) {
  Os::TimeZoneInformation zone;
  const uint32_t period = Os::GetTimeZoneInformation(&zone);
  int64_t biasMinutes = zone.bias;
  if (period == Os::kTimeZoneIdStandard) {
    biasMinutes += zone.standardBias;
  } else if (period == Os::kTimeZoneIdDaylight) {
    biasMinutes += zone.daylightBias;
  }
  // local = UTC - bias
  const int64_t local = static_cast<int64_t>(fileTime) - biasMinutes * 60 * 10'000'000;
  // A time that lands before 1601 after the shift, or a file time beyond the signed range, gives
  // "?".
  if (local < 0 || fileTime > static_cast<uint64_t>(INT64_MAX)) {
    return "?";
  }
  const int64_t ms = local / kTicksPerMs;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  // For example, 134774 whole days since 1601 give 1970/01/01.
  CivilFromDays(ms / kMsPerDay - kDaysTo1970, year, month, day);
  const int64_t inDay = ms % kMsPerDay;
  char text[64];
  std::snprintf(text, sizeof text, "%lld/%02u/%02u %02lld:%02lld:%02lld.%03lld", static_cast<long long>(year), month,
                day, static_cast<long long>(inDay / 3'600'000), static_cast<long long>(inDay / 60'000 % 60),
                static_cast<long long>(inDay / 1000 % 60), static_cast<long long>(inDay % 1000));
  return text;
}

std::string FormatLocalTime(const Os::FILETIME* fileTime) {
  if (fileTime == nullptr) {
    return "?";
  }
  return FormatLocalTime((uint64_t{fileTime->dwHighDateTime} << 32) | fileTime->dwLowDateTime);
}

}  // namespace Vexo::Decoy
