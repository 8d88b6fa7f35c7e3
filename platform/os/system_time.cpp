/*
 * Converts between 64-bit file times and SYSTEMTIME calendar fields, and reads the current UTC
 * time from the installed clock's file time. Both directions work through days counted from
 * 1970-01-01 on the proleptic Gregorian calendar, shifted by the fixed day count between 1601 and
 * 1970. Input is range-checked field by field before conversion, and file times past the last
 * supported value are refused.
 */
#include "platform/os/system_time.h"

#include "platform/os/clock.h"
#include "platform/os/machine_state.h"

namespace Vexo::Os {
namespace {

using Detail::FailWith;

constexpr uint64_t kSecondsPerDay = 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysFrom1601To1970 = 134'774;
// Largest file time FileTimeToSystemTime accepts.
constexpr uint64_t kLastFileTime = 0x7FFF'35F4'F06C'58F0ULL;  // 30827-12-31 23:59:59.999

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Counting years from March puts the leap day at the end of the year. January and February
  // therefore belong to the previous year.
  year -= month <= 2 ? 1 : 0;
  // Floor division into 400-year eras of 146097 days; subtracting 399 rounds negative years down.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // Day within the March-based year. For January, month + 9 = 10 gives (1530 + 2) / 5 = 306, so
  // January 1 is day 306.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// Inverse of DaysFromCivil: splits a day count into era, year of era and March-based day, then
// maps the day back to a January-based month and year.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Years divisible by 100 are leap years only when also divisible by 400, so 1900 is not a leap
// year and 2000 is.
bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, because it indexes the table directly.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

void Split(uint64_t fileTime, SYSTEMTIME& out) {
  const uint64_t totalMilliseconds = fileTime / kFileTimeUnitsPerMillisecond;
  const uint64_t totalSeconds = totalMilliseconds / 1000;
  // For example, 116'444'736'000'000'000 gives 11'644'473'600 seconds, which is 134'774 days, so
  // days is 0 (1970-01-01).
  const int64_t days = static_cast<int64_t>(totalSeconds / kSecondsPerDay) - kDaysFrom1601To1970;
  const uint64_t secondOfDay = totalSeconds % kSecondsPerDay;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, year, month, day);
  out.wYear = static_cast<WORD>(year);
  out.wMonth = static_cast<WORD>(month);
  out.wDay = static_cast<WORD>(day);
  // 1970-01-01 was a Thursday.
  out.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);
  out.wHour = static_cast<WORD>(secondOfDay / 3600);
  out.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  out.wSecond = static_cast<WORD>(secondOfDay % 60);
  out.wMilliseconds = static_cast<WORD>(totalMilliseconds % 1000);
}

}  // namespace

void GetSystemTime(SYSTEMTIME* systemTime) {
  if (systemTime != nullptr) {
    Split(SystemFileTime(), *systemTime);
  }
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (systemTime == nullptr || fileTime == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  const SYSTEMTIME& time = *systemTime;
  // The month is checked before DaysInMonth runs, and the short-circuit order keeps an
  // out-of-range month from indexing its table.
  if (time.wYear < 1601 || time.wYear > 30827 || time.wMonth < 1 || time.wMonth > 12 || time.wDay < 1 ||
      time.wDay > DaysInMonth(time.wYear, time.wMonth) || time.wHour > 23 || time.wMinute > 59 || time.wSecond > 59 ||
      time.wMilliseconds > 999) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  const int64_t days = DaysFromCivil(time.wYear, time.wMonth, time.wDay) + kDaysFrom1601To1970;
  const uint64_t seconds =
      static_cast<uint64_t>(days) * kSecondsPerDay + time.wHour * 3600u + time.wMinute * 60u + time.wSecond;
  const uint64_t value = seconds * kFileTimeUnitsPerSecond + time.wMilliseconds * kFileTimeUnitsPerMillisecond;
  fileTime->dwLowDateTime = static_cast<DWORD>(value);
  fileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
  return 1;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // Reassembles the two 32-bit halves into one value, high half first.
  const uint64_t value = (uint64_t{fileTime->dwHighDateTime} << 32) | fileTime->dwLowDateTime;
  if (value > kLastFileTime) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // Values above kLastFileTime are refused before this call, so every value that reaches Split is
  // at most that limit.
  Split(value, *systemTime);
  return 1;
}

}  // namespace Vexo::Os
