// Time texts of the behaviour log: conversions between Windows file times
// (100-ns units since 1601-01-01 UTC) and Unix times (seconds since
// 1970-01-01 UTC), and the fixed text forms of log stamps (ns since
// 1970-01-01 UTC) with their fallbacks. The log clock that makes the stamps
// is in log_clock.h.
#pragma once

#include <cstdint>
#include <string>

class IConfigurable;

namespace Vexo::Controller {

// Time-source codes: where the moment of a log line came from.
inline constexpr uint32_t kTimeSourceStampItem = 1;   // item 0x0400972B
inline constexpr uint32_t kTimeSourceHostClock = 2;   // item 0x0400972A, not below the base time
inline constexpr uint32_t kTimeSourceLocalClock = 3;  // the local clock, or a fixed fallback text

// The marker in front of both stamp texts of a line whose moment is the
// stamp item's: two '%' characters.
inline constexpr const char* kStampItemMarker = "%%";

// Fixed texts used when a stamp cannot be turned into calendar time.
inline constexpr const char* kFallbackUtcText = "11/21/2013 10:20:30";
inline constexpr const char* kFallbackLogTimeShort = "11/21/2013 10:20:30.1234567";
inline constexpr const char* kFallbackLogTimeLong = "11/21/2013 10:20:30.123456789";
inline constexpr const char* kFallbackIsoText = "2013-11-21T10:20:30.123+04:00";

// The file time given as two halves, in whole seconds since 1970; 0 for a
// time before 1970.
int64_t FileTimeToUnixTime(uint32_t low, uint32_t high);
int64_t FileTimeToUnixTimeByValue(uint32_t low, uint32_t high);

// (seconds + 11,644,473,600) * 10^7, in unsigned 64-bit arithmetic.
uint64_t UnixTimeToFileTime(uint64_t seconds);

// (a - b) / 10^7 in unsigned 64-bit arithmetic: a later b gives a very
// large count, not a negative one.
uint64_t FileTimeDiffSeconds(uint64_t a, uint64_t b);

// FileTimeDiffSeconds (now, t).
uint64_t SecondsSinceFileTime(uint64_t t);

// The current time as a file time with its sub-second part.
uint64_t CurrentFileTimePrecise();

// "MM/DD/YYYY hh:mm:ss" of the file time in UTC; kFallbackUtcText when it
// has no calendar time.
std::string FormatFileTimeUtc(uint64_t fileTime);

// "YYYY-MM-DDThh:mm:ss[.mmm]+hh:mm": the file time in local time, with the
// milliseconds when asked and the machine's offset from UTC at the moment of
// formatting. Empty when the time has no local calendar time.
std::string FormatIsoLocalTime(bool withMillis, uint64_t fileTime);

// "MM/DD/YYYY hh:mm:ss" of the stamp in UTC, with "." and the fraction when
// asked: 9 digits (ns) for agents at or above version 03.20.00.0000, else 7
// (100-ns units). A stamp of less than one second after 1970 is taken as the
// local clock's current second with the stamp's sub-second part, and the code
// becomes kTimeSourceLocalClock. Empty when there is no calendar time.
std::string FormatUtcTimeWithFraction(bool withFraction, int64_t stamp, IConfigurable* configuration, uint32_t& code);

// The UTC stamp text of a log line: the marker and the stamp in decimal for
// code kTimeSourceStampItem, else the UTC time with its fraction; a fixed
// fallback text (and code kTimeSourceLocalClock) when that is empty.
std::string FormatLogTimeField(uint32_t& code, int64_t stamp, IConfigurable* configuration);

// The local ISO stamp text of a log line, with the marker in front for code
// kTimeSourceStampItem; kFallbackIsoText (and code kTimeSourceLocalClock)
// when it is empty.
std::string FormatIsoTimeField(uint32_t& code, uint64_t fileTime);

}  // namespace Vexo::Controller
