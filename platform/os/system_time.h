// Calendar times of the Windows base services: SYSTEMTIME and its
// conversions to and from file times, and the current UTC time read from the
// installed clock (clock.h).
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 is Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// The installed clock's wall-clock time in UTC.
void GetSystemTime(SYSTEMTIME* systemTime);

// FALSE with ERROR_INVALID_PARAMETER for a field out of range (the day of
// the week is ignored) or a date before 1601.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// FALSE with ERROR_INVALID_PARAMETER for a time past year 30827.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

}  // namespace Vexo::Os
