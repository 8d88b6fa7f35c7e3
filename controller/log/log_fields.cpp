#include "controller/log/log_fields.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_trace.h"
#include "controller/util/config/agent_version.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/text/value_text.h"
#include "controller/util/time/time_text.h"
#include "controller/util/time/version_flag_cache.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/host_time_service.h"
#include "managers/config_access.h"
#include "managers/config_manager.h"
#include "platform/os/clock.h"
#include "platform/os/time_zone.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kItemUserNamesEnabled = 0x01012022;
constexpr uint32_t kItemClockMode = 0x0400972C;
constexpr uint64_t kClockItemBit = 1ull << 37;
constexpr uint64_t kRecordFlagsOnLines = 0x0000014C3A78CFFBull;
constexpr uint64_t kOperationFlagsOnLines = 0x00000112C0003800ull;

struct ExtraCodeRow {
  int32_t index;
  uint32_t first;
  uint32_t second;
};

constexpr ExtraCodeRow kExtraCodes[] = {
    {-2, 0xFF03FFFF, 0xFFFF05FF},  {-3, 0xFF04FFFF, 0xFFFF07FF},  {-4, 0xFF06FFFF, 0xFFFF06FF},
    {-5, 0xFF08FFFF, 0xFFFF1AFF},  {-6, 0xFF09FFFF, 0xFFFF0BFF},  {-7, 0xFF0AFFFF, 0xFFFF09FF},
    {-8, 0xFF0CFFFF, 0xFFFF0DFF},  {-9, 0xFF0DFFFF, 0xFFFF04FF},  {-10, 0xFF0EFFFF, 0xFFFF03FF},
    {-11, 0xFF81FFFF, 0xFFFF01FF}, {-12, 0xFF82FFFF, 0xFFFF0AFF}, {-13, 0xFF83FFFF, 0xFFFF16FF},
    {-14, 0xFF84FFFF, 0xFFFF0FFF}, {-15, 0xFF85FFFF, 0xFFFF10FF}, {-16, 0xFF86FFFF, 0xFFFF12FF},
    {-17, 0xFF87FFFF, 0xFFFF15FF}, {-18, 0xFF88FFFF, 0xFFFF2FFF}, {-19, 0xFF89FFFF, 0xFFFFC2FF},
    {-20, 0xFFD0FFFF, 0xFFFFB3FF}, {-21, 0xFFD1FFFF, 0xFFFFB4FF}, {-22, 0xFFD2FFFF, 0xFFFFB5FF},
    {-23, 0xFFD3FFFF, 0xFFFFB6FF}, {-24, 0xFFD4FFFF, 0xFFFFB7FF}, {-25, 0xFFD5FFFF, 0xFFFFB2FF},
    {-26, 0xFFD6FFFF, 0xFFFFB1FF}, {-27, 0xFFD7FFFF, 0xFFFFB0FF},
};

}  // namespace

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kEpochDifference = static_cast<int64_t>(Os::kSecondsFrom1601To1970);
// The run-time library's calendar conversions cover 1970-01-01 00:00:00 to
// 3000-12-31 23:59:59 UTC and fail outside.
constexpr int64_t kLastCalendarSecond = 32'535'215'999;

// A calendar date of the proleptic Gregorian calendar.
struct CivilDate {
  uint32_t year;
  uint32_t month;  // 1 to 12
  uint32_t day;    // 1 to 31
};

// The date of a day counted from 1970-01-01 (valid from about 32,000 years
// before it to well past the year 3000), by multiplications and shifts
// alone: the days are shifted to a year that starts on March 1st of a
// 400-year cycle, the century and the year within it found by fixed-point
// reciprocals, and the month and day from the day of that year by one
// linear map (Neri and Schneider's Euclidean affine functions).
CivilDate DateOfDay(int64_t day) {
  constexpr uint32_t kCycles = 82;  // 400-year cycles moved forward, to stay unsigned
  constexpr uint32_t kShift = 719'468 + 146'097 * kCycles;
  const uint32_t shifted = static_cast<uint32_t>(day + kShift);
  const uint32_t quarterDays = 4 * shifted + 3;
  const uint32_t century = quarterDays / 146'097;
  const uint32_t dayOfCentury = quarterDays % 146'097 / 4;
  const uint64_t yearProduct = uint64_t{2'939'745} * (4 * dayOfCentury + 3);
  const uint32_t yearOfCentury = static_cast<uint32_t>(yearProduct >> 32);
  const uint32_t dayOfYear = static_cast<uint32_t>(yearProduct) / 2'939'745 / 4;  // from March 1st
  const uint32_t monthProduct = 2'141 * dayOfYear + 197'913;
  const uint32_t month = monthProduct >> 16;
  const uint32_t dayOfMonth = (monthProduct & 0xFFFF) / 2'141;
  const uint32_t inNextYear = dayOfYear >= 306 ? 1 : 0;  // January and February
  return {100 * century + yearOfCentury - 400 * kCycles + inNextYear, inNextYear != 0 ? month - 12 : month,
          dayOfMonth + 1};
}

// Four numbers below 100 in the 16-bit lanes of a word (the first lowest)
// as eight ASCII digits, two a number in their order: in each lane
// (x * 103) >> 10 is its tens digit (exact below 100 and within the lane).
static_assert(std::endian::native == std::endian::little, "the digit lanes are laid out little-endian");
inline uint64_t PairLanesToDigits(uint64_t lanes) {
  const uint64_t tens = (lanes * 103 >> 10) & 0x000F'000F'000F'000Full;
  const uint64_t ones = lanes - tens * 10;
  return tens | ones << 8 | 0x3030'3030'3030'3030ull;
}

inline uint64_t FourDigitPairs(uint32_t first, uint32_t second, uint32_t third, uint32_t fourth) {
  return PairLanesToDigits(uint64_t{first} | uint64_t{second} << 16 | uint64_t{third} << 32 | uint64_t{fourth} << 48);
}

// The eight decimal digits of a number below 10^8 (leading zeros) as eight
// ASCII bytes in a word, in text order when stored little-endian: one
// multiply-shift splits it into halves of four digits, one more splits both
// halves at once into pairs (in each 32-bit lane below 10^4, (x * 5243) >>
// 19 is x / 100: exact below 43,699, and the product stays within the lane),
// and the pairs become digits side by side.
inline uint64_t EightDigits(uint32_t value) {
  const uint32_t high = value / 10'000;
  const uint64_t halves = high | uint64_t{value - high * 10'000} << 32;
  const uint64_t hundreds = (halves * 5'243 >> 19) & 0x0000'007F'0000'007Full;
  return PairLanesToDigits(hundreds | (halves - hundreds * 100) << 16);
}

// Writes the pair `index` (0 to 3) of FourDigitPairs' answer.
inline char* PutPair(char* out, uint64_t pairs, int index) {
  const auto pair = static_cast<uint16_t>(pairs >> (16 * index));
  std::memcpy(out, &pair, 2);
  return out + 2;
}

// "MM/DD/YYYY" of a day counted from 1970-01-01.
char* WriteUsDate(char* out, int64_t day) {
  const CivilDate date = DateOfDay(day);
  const uint64_t pairs = FourDigitPairs(date.month, date.day, date.year / 100, date.year % 100);
  out = PutPair(out, pairs, 0);
  *out++ = '/';
  out = PutPair(out, pairs, 1);
  *out++ = '/';
  const auto year = static_cast<uint32_t>(pairs >> 32);
  std::memcpy(out, &year, 4);
  return out + 4;
}

// "YYYY-MM-DD" of a day counted from 1970-01-01.
char* WriteIsoDate(char* out, int64_t day) {
  const CivilDate date = DateOfDay(day);
  const uint64_t pairs = FourDigitPairs(date.year / 100, date.year % 100, date.month, date.day);
  const auto year = static_cast<uint32_t>(pairs);
  std::memcpy(out, &year, 4);
  out[4] = '-';
  out = PutPair(out + 5, pairs, 2);
  *out++ = '-';
  return PutPair(out, pairs, 3);
}

// Splits seconds since 1970 (negative before) into the day and the second
// of the day.
void SplitDay(int64_t seconds, int64_t& day, int64_t& secondOfDay) {
  day = seconds / kSecondsPerDay;
  secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --day;
  }
}

// "hh:mm:ss" of a second of the day (0 to 86,399) as eight bytes in a word,
// in text order when stored little-endian.
uint64_t ClockText(int64_t secondOfDay) {
  const auto second = static_cast<uint32_t>(secondOfDay);
  const uint64_t pairs = FourDigitPairs(second / 3600, second / 60 % 60, second % 60, 0);
  constexpr uint64_t kColons = uint64_t{':'} << 16 | uint64_t{':'} << 40;
  return (pairs & 0xFFFF) | (pairs & 0xFFFF'0000) << 8 | (pairs & 0xFFFF'0000'0000) << 16 | kColons;
}

// The text of one second since 1970 (negative before) up to its fraction,
// "MM/DD/YYYY hh:mm:ss." or "YYYY-MM-DDThh:mm:ss." (20 bytes), with the
// date of its day. Each thread keeps the last second it wrote in each form
// (exact, as the text depends on the second alone): lines come many to a
// second, and a new second mostly falls on the same day.
constexpr size_t kDateLength = 10;
constexpr size_t kSecondTextLength = 20;

struct SecondText {
  int64_t second = INT64_MIN;
  int64_t day = INT64_MIN;
  uint64_t date[2] = {};  // the day's date, its last 6 bytes 0
  uint64_t head[2] = {};  // the text's first 16 bytes
  uint64_t tail = 0;      // its last 4 bytes (":ss."), in the low half
};

// The machine's offset as the local texts end in it, "+hh:mm" or "-hh:mm"
// (local time minus UTC with its own sign, so "-00:30"; more hour digits
// from 100 hours on), kept per thread with the zone's change count it was
// made at: the zone is read again only when the count moved.
constexpr uint64_t kNoZoneRead = ~uint64_t{0};  // odd, never a count a zone was read at

struct ZoneText {
  uint64_t changeCount = kNoZoneRead;
  int32_t bias = 0;  // minutes, UTC = local + bias
  uint32_t length = 0;
  char offset[16] = {};  // at most "-35791394:07"; whole 16 bytes are copied
};

// All a thread keeps for its time texts, in one place.
struct TimeTextCache {
  SecondText utc;    // the log time's form
  SecondText local;  // the event time's form
  ZoneText zone;
};
thread_local TimeTextCache t_timeTexts;

// Out of line: once a second at most, and it keeps the callers' common
// path free of its registers.
template <bool kIsoForm>
[[gnu::noinline]] void MakeSecondText(SecondText& text, int64_t seconds) {
  int64_t day = 0;
  int64_t secondOfDay = 0;
  SplitDay(seconds, day, secondOfDay);
  if (text.day != day) {
    char date[sizeof(text.date)] = {};
    if constexpr (kIsoForm) {
      WriteIsoDate(date, day);
    } else {
      WriteUsDate(date, day);
    }
    std::memcpy(text.date, date, sizeof(date));
    text.day = day;
  }
  // Joined in registers: the date's last two bytes, the separator and the
  // clock's "hh:mm" in the second word, its ":ss" and the point after.
  constexpr uint64_t kSeparator = kIsoForm ? uint64_t{'T'} : uint64_t{' '};
  const uint64_t clock = ClockText(secondOfDay);
  text.head[0] = text.date[0];
  text.head[1] = text.date[1] | kSeparator << 16 | clock << 24;
  text.tail = clock >> 40 | uint64_t{'.'} << 24;
  text.second = seconds;
}

// Writes the second's first 16 bytes at `out` and answers its last four in
// the low half of a word, to be stored together with what follows them.
template <bool kIsoForm>
inline uint64_t PutSecondText(char* out, SecondText& text, int64_t seconds) {
  if (text.second != seconds) MakeSecondText<kIsoForm>(text, seconds);
  std::memcpy(out, text.head, sizeof(text.head));
  return text.tail;
}

// "MM/DD/YYYY hh:mm:ss." and the 7 or 9 fraction digits of a UTC second
// within the calendar's range (the fraction below 10^7 or 10^9): the
// digits made in one word, the text written in whole words.
inline char* WriteUtcWithFraction(char* out, int64_t seconds, uint32_t fraction, bool nineDigits) {
  const uint64_t tail = PutSecondText<false>(out, t_timeTexts.utc, seconds);
  uint64_t words[2];
  if (nineDigits) {
    const uint32_t lead = fraction / 100'000'000;
    const uint64_t digits = EightDigits(fraction - lead * 100'000'000);
    words[0] = tail | uint64_t{'0' + lead} << 32 | digits << 40;
    words[1] = digits >> 24;
  } else {
    const uint64_t digits = EightDigits(fraction) >> 8;  // the leading digit of a 7-digit fraction is 0
    words[0] = tail | digits << 32;
    words[1] = digits >> 32;
  }
  std::memcpy(out + 16, words, sizeof(words));
  return out + kSecondTextLength + (nineDigits ? 9 : 7);
}

// Reads the zone and makes its text.
[[gnu::noinline]] void ReadZoneText(ZoneText& text) {
  uint64_t changeCount = 0;
  const Os::TimeZone zone = Os::CurrentTimeZone(changeCount);
  const Os::TimeZoneInformation& information = zone.information;
  text.bias =
      information.bias + (zone.period == Os::kTimeZoneIdDaylight ? information.daylightBias : information.standardBias);
  const int64_t offset = -int64_t{text.bias};
  const uint64_t magnitude = static_cast<uint64_t>(offset < 0 ? -offset : offset);
  char* out = text.offset;
  *out++ = offset < 0 ? '-' : '+';
  out = magnitude / 60 > 99 ? WriteUnsignedDigits(out, magnitude / 60) : WriteFixedDigits(out, magnitude / 60, 2);
  *out++ = ':';
  out = WriteFixedDigits(out, magnitude % 60, 2);
  text.length = static_cast<uint32_t>(out - text.offset);
  text.changeCount = changeCount;
}

// The zone's text, read again when the zone changed since this thread last
// read it.
inline const ZoneText& CurrentZoneText(ZoneText& text) {
  static const std::atomic<uint64_t>& changes = Os::TimeZoneChangeCounter();
  if (changes.load(std::memory_order_acquire) != text.changeCount) ReadZoneText(text);
  return text;
}

// The log time of the stamp item's code: "%%" and the stamp as it stands.
[[gnu::noinline]] void MakeStampItemText(FieldText& text, int64_t logStamp) {
  char* out = text.Buffer();
  std::memcpy(out, kStampItemMarker, 2);
  out += 2;
  uint64_t magnitude = static_cast<uint64_t>(logStamp);
  if (logStamp < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  // Stamps of these centuries have 17 to 20 digits: past the leading ones,
  // two words of eight digits each.
  constexpr uint64_t kEightDigitsUnit = 100'000'000;
  constexpr uint64_t kSixteenDigitsUnit = kEightDigitsUnit * kEightDigitsUnit;
  if (magnitude < kSixteenDigitsUnit) {
    text.SetEnd(WriteUnsignedDigits(out, magnitude));
    return;
  }
  out = WriteUnsignedDigits(out, magnitude / kSixteenDigitsUnit);
  const uint64_t rest = magnitude % kSixteenDigitsUnit;
  const uint64_t high = EightDigits(static_cast<uint32_t>(rest / kEightDigitsUnit));
  const uint64_t low = EightDigits(static_cast<uint32_t>(rest % kEightDigitsUnit));
  std::memcpy(out, &high, 8);
  std::memcpy(out + 8, &low, 8);
  text.SetEnd(out + 16);
}

// The two texts' bodies, inlined where both are made.
inline void PutLogTimeText(FieldText& text, uint32_t& code, int64_t logStamp, IConfigurable* configuration) {
  if (code == kTimeSourceStampItem) {
    MakeStampItemText(text, logStamp);
    return;
  }
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  if (logStamp > 0) {  // divided unsigned: no rounding toward zero to mend
    const auto stamp = static_cast<uint64_t>(logStamp);
    const uint64_t wholeSeconds = stamp / kNanosecondsPerSecond;
    seconds = static_cast<int64_t>(wholeSeconds);
    nanoseconds = static_cast<uint32_t>(stamp - wholeSeconds * kNanosecondsPerSecond);
  }
  if (seconds == 0) {
    seconds = Os::SystemUnixTime();
    code = kTimeSourceLocalClock;
  }
  const bool longFraction = VersionFlagCache::Get(configuration);
  if (seconds < 0 || seconds > kLastCalendarSecond) {
    code = kTimeSourceLocalClock;
    text = longFraction ? kFallbackLogTimeLong : kFallbackLogTimeShort;
    return;
  }
  const uint32_t fraction = longFraction ? nanoseconds : nanoseconds / 100;
  text.SetEnd(WriteUtcWithFraction(text.Buffer(), seconds, fraction, longFraction));
}

inline void PutIsoTimeText(FieldText& text, uint32_t& code, uint64_t eventFileTime) {
  const uint64_t wholeSeconds = eventFileTime / Os::kFileTimeUnitsPerSecond;
  const int64_t seconds = static_cast<int64_t>(wholeSeconds) - kEpochDifference;
  if (seconds < 0 || seconds > kLastCalendarSecond) {
    code = kTimeSourceLocalClock;
    text = kFallbackIsoText;
    return;
  }
  TimeTextCache& cache = t_timeTexts;
  const ZoneText& zone = CurrentZoneText(cache.zone);
  char* out = text.Buffer();
  if (code == kTimeSourceStampItem) {
    std::memcpy(out, kStampItemMarker, 2);
    out += 2;
  }
  // "YYYY-MM-DDThh:mm:ss.", the milliseconds and the offset.
  const uint64_t tail = PutSecondText<true>(out, cache.local, seconds - int64_t{zone.bias} * 60);
  const auto millis = static_cast<uint32_t>(eventFileTime - wholeSeconds * Os::kFileTimeUnitsPerSecond) /
                      static_cast<uint32_t>(Os::kFileTimeUnitsPerMillisecond);
  const uint32_t hundreds = millis / 100;
  uint16_t pair;
  std::memcpy(&pair, kDigitPairs + 2 * (millis - hundreds * 100), 2);
  const uint64_t word = tail | uint64_t{'0' + hundreds} << 32 | uint64_t{pair} << 40;
  std::memcpy(out + 16, &word, sizeof(word));
  std::memcpy(out + 23, zone.offset, sizeof(zone.offset));
  text.SetEnd(out + 23 + zone.length);
}

}  // namespace

void MakeLogTimeText(FieldText& text, uint32_t& code, int64_t logStamp, IConfigurable* configuration) {
  PutLogTimeText(text, code, logStamp, configuration);
}

void MakeIsoTimeText(FieldText& text, uint32_t& code, uint64_t eventFileTime) {
  PutIsoTimeText(text, code, eventFileTime);
}

EventDateTime FormatEventDateTime(int64_t logStamp, uint64_t eventFileTime, uint32_t code,
                                  IConfigurable* configuration) {
  EventDateTime times;
  times.code = code;
  // The event time first: its fallback also turns the log time away from
  // the stamp-item form.
  PutIsoTimeText(times.isoTime, times.code, eventFileTime);
  PutLogTimeText(times.logTime, times.code, logStamp, configuration);
  return times;
}

EventDateTime GetOperationLogTimeFields(const COperationInfoBase* operation, uint64_t eventFileTime,
                                        IConfigurable* configuration) {
  uint64_t logStamp = 0;
  uint32_t code = kTimeSourceLocalClock;
  if (operation != nullptr) {
    logStamp = operation->GetEventUnixNanoseconds();
    code = operation->GetEventTimeSource();
  } else if (HostTimeService* service = TheOperationServices().TimeService(); service != nullptr) {
    uint64_t now = 0;
    service->GetCurrentEventTime(&now, &logStamp, &code);
  }
  return FormatEventDateTime(static_cast<int64_t>(logStamp), eventFileTime, code, configuration);
}

namespace {

// The texts of the time the host time service keeps for a stamp (code 3 and
// zero times without the service); the service's answer, or
// `withoutService` when there is none.
bool LookUpStampTimeFields(uint64_t stamp, EventDateTime& times, IConfigurable* configuration, bool withoutService) {
  uint64_t fileTime = 0;
  uint64_t logStamp = 0;
  uint32_t code = kTimeSourceLocalClock;
  bool answer = withoutService;
  if (HostTimeService* service = TheOperationServices().TimeService(); service != nullptr) {
    answer = service->LookUpEventStamp(stamp, &fileTime, &logStamp, &code);
  }
  times = FormatEventDateTime(static_cast<int64_t>(logStamp), fileTime, code, configuration);
  return answer;
}

}  // namespace

bool GetLogTimeFieldsForTime(uint64_t stamp, EventDateTime& times, IConfigurable* configuration) {
  return LookUpStampTimeFields(stamp, times, configuration, false);
}

bool GetEventIdTimeFields(uint64_t eventId, EventDateTime& times, IConfigurable* configuration) {
  return LookUpStampTimeFields(eventId, times, configuration, true);
}

FieldText FormatEventTimestampText(uint64_t eventFileTime, IConfigurable* configuration) {
  const bool longFraction = VersionFlagCache::Get(configuration);
  const uint64_t wholeSeconds = eventFileTime / Os::kFileTimeUnitsPerSecond;
  const int64_t seconds = static_cast<int64_t>(wholeSeconds) - kEpochDifference;
  if (eventFileTime == 0 || wholeSeconds < Os::kSecondsFrom1601To1970 || seconds > kLastCalendarSecond) {
    return longFraction ? kFallbackLogTimeLong : kFallbackLogTimeShort;
  }
  const uint64_t remainder = eventFileTime % Os::kFileTimeUnitsPerSecond;
  FieldText text;
  text.SetEnd(WriteUtcWithFraction(text.Buffer(), seconds,
                                   static_cast<uint32_t>(longFraction ? remainder * 100 : remainder), longFraction));
  return text;
}

FieldText FormatEventTimestamp(const COperationInfoBase& operation, IConfigurable* configuration) {
  const CEventBase* event = operation.GetEvent();
  return FormatEventTimestampText(event != nullptr ? event->GetWmiTimestamp() : 0, configuration);
}

EventDateTime GetEventDateTime(const COperationInfoBase& operation, IConfigurable* configuration) {
  return FormatEventDateTime(static_cast<int64_t>(operation.GetEventUnixNanoseconds()), operation.GetEventFileTime(),
                             operation.GetEventTimeSource(), configuration);
}

bool LogUserNamesEnabled(IConfigurable* /*configuration*/) {
  // The switch is the configuration manager's cached value, never the
  // store's; without a ready manager, or an item it does not keep, names
  // are written.
  bool enabled = true;
  if (const CConfigMgrPLG* manager = ConfigManagerInstance(); manager != nullptr && manager->IsReady()) {
    manager->GetCachedBool(kItemUserNamesEnabled, &enabled);
  }
  return enabled;
}

std::u16string_view LogUserNameView(std::u16string_view user, bool enabled) {
  constexpr std::u16string_view kUnknownUser = u"<unknown>\\<unknown>";
  if (!enabled) return u"DISABLED";
  if (user.empty() || user == kUnknownUser) return u"NT_AUTHORITY\\SYSTEM";
  return user;
}

std::u16string LogUserNameField(std::u16string_view user, bool enabled) {
  return std::u16string(LogUserNameView(user, enabled));
}

std::u16string GetLogUserName(std::u16string_view user, IConfigurable* configuration) {
  return LogUserNameField(user, LogUserNamesEnabled(configuration));
}

std::u16string GetOperationLogUserName(COperationInfoBase& operation, IConfigurable* configuration) {
  return GetLogUserName(operation.GetUserName(), configuration);
}

uint32_t GetLogDetectionCode(COperationInfoBase& operation) {
  constexpr uint32_t kPlaceholderCodes[] = {0x796ED8, 0x14E70A2};
  OperationServices& services = TheOperationServices();
  uint32_t code = operation.GetDetectionCode();
  if (code == 0) {
    // The record the verdict is kept in: the operation's own file-object
    // record when it is on a file object, else its object record.
    FileRecord* own = operation.GetOwnRecord();
    const bool fileObject = OwnRecordStandsForObject(operation);
    FileRecord* record = own != nullptr && fileObject ? own : operation.GetObjectRecord();
    code = record != nullptr ? services.FileRecordDetection(record) : 0;
  }
  const bool placeholder = code == kPlaceholderCodes[0] || code == kPlaceholderCodes[1];
  if (code != 0 && !placeholder) return code;
  if (operation.GetReasonCode() != 0) return operation.GetReasonCode();
  if (placeholder) return code;
  // Last the acting process's image record: the operation keeps no other
  // process-side record, and the skip filter reads the same one.
  FileRecord* image = operation.GetProcessRecord();
  return image != nullptr ? services.FileRecordDetection(image) : 0;
}

uint32_t GetEffectiveDetectionCode(COperationInfoBase& operation) { return GetLogDetectionCode(operation); }

int32_t MapExtraCodeToIndex(uint32_t code) {
  if (code == 0 || code == 0xFFFFFFFF) return 0;
  for (const ExtraCodeRow& row : kExtraCodes) {
    if (row.first == code || row.second == code) return row.index;
  }
  return -1;
}

std::string FormatIntField(int32_t extraCode, uint32_t extraValue) {
  const int32_t index = MapExtraCodeToIndex(static_cast<uint32_t>(extraCode));
  return index != 0 ? std::to_string(index) : std::to_string(extraValue);
}

uint64_t MergeLogFlags(uint64_t recordFlags, uint64_t operationFlags) {
  return (recordFlags & kRecordFlagsOnLines) | (operationFlags & kOperationFlagsOnLines);
}

uint32_t ReadClockItemMode(IConfigurable* configuration) {
  uint32_t mode = 0;
  if (configuration == nullptr || static_cast<int32_t>(GetConfigUIntValue(configuration, kItemClockMode, &mode)) < 0)
    mode = 0;
  return mode;
}

uint64_t ApplyClockItemMode(uint64_t flags, uint32_t mode) {
  if (mode == 1 || mode == 2) return flags | kClockItemBit;
  if (mode == 0) return flags & ~kClockItemBit;
  return flags;
}

uint64_t ApplyClockItemBit(uint64_t flags, IConfigurable* configuration) {
  return ApplyClockItemMode(flags, ReadClockItemMode(configuration));
}

FieldText HexFieldText(std::u16string_view text) {
  FieldText field;
  char* out = field.Buffer();
  const size_t count = text.size() < FieldText::kCapacity ? text.size() : FieldText::kCapacity;
  for (size_t index = 0; index < count; ++index) out[index] = static_cast<char>(text[index] & 0x7F);
  field.SetEnd(out + count);
  return field;
}

uint32_t RecordStatusField(FileRecord* record) {
  if (record == nullptr) return 0;
  const uint32_t status = TheOperationServices().FileRecordStatus(record);
  return status < 15 ? status : 0;
}

}  // namespace Vexo::Controller

namespace Vexo::Controller {

namespace {

constexpr uint32_t kRegistryString = 1;
constexpr uint32_t kRegistryExpandString = 2;
constexpr uint32_t kRegistryNumber = 4;
constexpr uint32_t kRegistryNumberBigEndian = 5;
constexpr uint32_t kRegistryLink = 6;
constexpr uint32_t kRegistryMultiString = 7;
constexpr uint32_t kRegistryNumber64 = 11;

// UTF-8 of every unit of the text, its NULs kept: the multi-string's Base64
// carries all of its strings, not only the first.
std::string Utf8KeepingNuls(std::u16string_view text) {
  std::string utf8;
  while (true) {
    const size_t nul = text.find(u'\0');
    utf8 += Utf16ToUtf8(text.substr(0, nul));
    if (nul == std::u16string_view::npos) break;
    utf8 += '\0';
    text.remove_prefix(nul + 1);
  }
  return utf8;
}

// A string value's ';'-separated pieces, each in its canonical form for the
// acting process, joined with '*'. The string ends at its first NUL.
std::u16string CanonicalPieces(COperationInfoBase& operation, CEventBase& event, std::u16string_view value) {
  value = value.substr(0, value.find(u'\0'));
  CCanonizer* canonizer = TheCanonizer();
  std::u16string joined;
  while (!value.empty()) {
    const size_t end = value.find(u';');
    const std::u16string_view piece = value.substr(0, end);
    if (!piece.empty()) {
      std::u16string canonical = canonizer != nullptr
                                     ? canonizer->CanonicalizeForProcess(piece, event.GetUserToken(),
                                                                         operation.GetUserName(), event.GetProcessKey())
                                     : std::u16string(piece);
      // The first piece's text becomes the joined text as it is.
      if (joined.empty()) {
        joined = std::move(canonical);
      } else {
        joined += u'*';
        joined += canonical;
      }
    }
    if (end == std::u16string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return joined;
}

}  // namespace

std::u16string FormatRegistryTargetValue(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return {};
  const uint32_t type = event->GetRegistryValueType();
  const uint8_t* data = event->GetRegistryValueData();
  const uint32_t size = event->GetRegistryValueSize();
  switch (type) {
    case kRegistryMultiString:
      return Utf8ToUtf16(Base64EncodeString(Utf8KeepingNuls(FormatRegistryValueText(type, data, size, 0))));
    case kRegistryString:
    case kRegistryExpandString:
    case kRegistryLink:
      return CanonicalPieces(operation, *event, FormatRegistryValueText(type, data, size, 0));
    case kRegistryNumber:
    case kRegistryNumberBigEndian:
    case kRegistryNumber64:
      return FormatRegistryValueText(type, data, size, kRegistryNumberHexPrefix);
    default:
      if (data == nullptr || size == 0) return {};
      return Utf8ToUtf16(Base64Encode(data, size));
  }
}

WideFieldText GetOperationTargetField(COperationInfoBase& operation, uint32_t operationType) {
  const CEventBase* event = operation.GetEvent();
  if (event == nullptr) return {};
  switch (operationType) {
    case 11:
    case 12:
    case 68:
    case 69: {
      // Made in one piece: key, "?", value name, "=", the value's text.
      const std::u16string value = FormatRegistryTargetValue(operation);
      const std::u16string& key = event->GetTargetPath();
      const std::u16string& name = event->GetRegistryValueName();
      std::u16string field;
      field.reserve(key.size() + name.size() + value.size() + 2);
      field.append(key).append(u"?").append(name).append(u"=").append(value);
      return field;
    }
    case 25:
      return event->GetTargetPath() + u"\\" + event->GetRegistryValueName();
    default:
      return WideFieldText(operation.GetCanonicalPath());
  }
}

std::u16string GetOperationTargetText(COperationInfoBase& operation, uint32_t operationType) {
  return std::u16string(GetOperationTargetField(operation, operationType).view());
}

namespace {

constexpr const char16_t* kSessionBlockVersion = u"03.21.00.0001";
enum SessionVersionDecision : uint8_t { kSessionUndecided = 0, kSessionBlockOff = 1, kSessionBlockOn = 2 };
std::atomic<uint8_t> g_sessionVersion{kSessionUndecided};

}  // namespace

// Whether the agent writes the session block; decided once per process.
bool SessionBlockWritten() {
  uint8_t decision = g_sessionVersion.load(std::memory_order_acquire);
  if (decision == kSessionUndecided) {
    const VexoPtr<IConfigurable> configuration = LogConfigService();
    decision = IsAgentVersionAtLeast(kSessionBlockVersion, configuration.get(), kAgentVersionItem) ? kSessionBlockOn
                                                                                                   : kSessionBlockOff;
    g_sessionVersion.store(decision, std::memory_order_release);
  }
  return decision == kSessionBlockOn;
}

namespace {

bool IsTargetFirstType(uint32_t type) {
  return type == kOperationTypeCreateProcess || type == kOperationTypeCreateRemoteThread ||
         type == kOperationTypeOnCreateProcess || type == kOperationTypeWmiCreateProcess;
}

}  // namespace

ProcessSessionValues GetProcessObjectSessionFields(std::unique_ptr<SessionProcess> process, uint32_t threadId) {
  ProcessSessionValues values;
  ProcessSessionSources& sources = TheProcessSessionSources();
  if (process == nullptr || !SessionBlockWritten() || !sources.HasUidCache() || !sources.HasSessionIdTable() ||
      !sources.HasProcessTree()) {
    return values;
  }
  values.threadValue = process->ThreadValue(threadId);
  const uint64_t start = process->StartTime();
  values.sessionShortId =
      sources.SessionShortId(process->SessionId(),
                             FileTimeToUnixTime(static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32)));
  values.treeId = process->TreeId();
  values.processUid = process->Uid();
  return values;
}

void ResetSessionBlockVersionForTesting() { g_sessionVersion.store(kSessionUndecided, std::memory_order_release); }

ProcessSessionValues GetProcessSessionValues(COperationInfoBase& operation) {
  ProcessSessionValues values;
  const CEventBase* event = operation.GetEvent();
  if (event == nullptr || !SessionBlockWritten()) return values;
  ProcessSessionSources& sources = TheProcessSessionSources();

  // The subject: the target side for the target-first types and when the
  // acting side has no id, else the acting side.
  const uint32_t type = event->GetOperationType();
  const uint64_t ownProcess = event->GetProcessKey();
  const uint64_t targetProcess = event->GetTargetProcessKey();
  const uint64_t ownThread = event->GetThreadKey();
  const uint64_t targetThread = event->GetTargetThreadKey();
  uint64_t candidate = ownProcess;
  if (type == kOperationTypeWmiMonitor) {
    candidate = event->GetWmiProcessId();
  } else if (type == kOperationTypeEndProcess && sources.HasHistory()) {
    candidate = sources.HistoryProcessValue(ownProcess);
    if (candidate == 0 || candidate == ~0ull || candidate == 0xFFFFFFFFull) candidate = ownProcess;
  }
  const bool subjectIsTarget = candidate == 0 || IsTargetFirstType(type);
  const uint64_t subjectProcess = subjectIsTarget ? targetProcess : candidate;
  // Resolved even when a source below is missing: a process met here for
  // the first time gets its creation rebuilt and logged.
  const uint64_t uid = sources.ResolveProcessUid(subjectProcess);

  if (!sources.HasUidCache() || !sources.HasSessionIdTable() || !sources.HasProcessTree() || !sources.HasHistory()) {
    values.threadValue = static_cast<uint32_t>(ownThread);
    values.sessionShortId = static_cast<uint16_t>(static_cast<uint32_t>(event->GetSessionId()));
    return values;
  }

  // The three lookups pair the sides differently, each as the agent does.
  std::unique_ptr<SessionProcess> process = sources.ProcessByUid(uid);
  if (process != nullptr) {
    const uint64_t thread = subjectIsTarget ? ownThread : targetThread;
    if (thread != 0) {
      values.threadValue = process->ThreadValue(static_cast<uint32_t>(thread));
    } else {
      const uint64_t subjectThread = subjectIsTarget ? targetThread : ownThread;
      if (subjectThread != 0) {
        if (auto other = sources.ProcessById(static_cast<uint32_t>(subjectProcess)); other != nullptr) {
          values.threadValue = other->ThreadValue(static_cast<uint32_t>(subjectThread));
        }
      }
    }
  } else {
    process = sources.ProcessById(static_cast<uint32_t>(subjectIsTarget ? ownProcess : targetProcess));
    if (process != nullptr) {
      values.threadValue = process->ThreadValue(static_cast<uint32_t>(subjectIsTarget ? ownThread : targetThread));
    }
  }
  if (process == nullptr) return values;

  uint32_t session = static_cast<uint32_t>(event->GetSessionId());
  if (session == 0xFFFFFFFFu) session = process->SessionId();
  const uint64_t eventTime = operation.GetEventFileTime();
  values.sessionShortId = sources.SessionShortId(session, FileTimeToUnixTime(static_cast<uint32_t>(eventTime),
                                                                             static_cast<uint32_t>(eventTime >> 32)));
  values.treeId = process->TreeId();
  if (values.treeId == 0 && sources.HasHistory()) {
    if (auto related = process->Related(); related != nullptr) values.treeId = related->TreeId();
  }
  return values;
}

}  // namespace Vexo::Controller
