// Time texts and the log clock, byte for byte: the three time sources, both
// agent generations (7 or 9 fraction digits), the local ISO text with the
// machine's offset, and the fixed fallback texts. Time comes from a manual
// clock and a test time zone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "controller/util/time/log_clock.h"
#include "controller/util/time/time_text.h"
#include "controller/util/channels/utility_hooks.h"
#include "controller/util/time/version_flag_cache.h"
#include "controller/util/tests/fake_config_store.h"
#include "platform/os/manual_clock.h"
#include "platform/os/time_zone.h"

namespace {

using namespace Vexo::Controller;
using UtilTest::FakeConfigStore;

// File times count units of 100 ns, ten million to the second, so 1'234'567 units is 0.1234567 s.
constexpr uint64_t kUnitsPerSecond = 10'000'000;
// Seconds added to a count since 1970 so that it counts from the file-time epoch instead.
// FileTimeOf(0) is 116'444'736'000'000'000 units, and any smaller file time lies before 1970.
constexpr uint64_t kEpochDifference = 11'644'473'600;
// Configuration item that UseAgentVersion writes the version text to; the fraction length is
// decided from it.
constexpr uint32_t kAgentVersion = 0x01012019;

// 2013-11-21 10:20:30 UTC.
constexpr int64_t kSampleSeconds = 1'385'029'230;
// The nine-digit form shows .123456789. The seven-digit form shows .1234567, cutting the last two
// digits instead of rounding to .1234568.
constexpr int64_t kSampleStamp = kSampleSeconds * 1'000'000'000 + 123'456'789;

// Seconds since 1970 become file-time units, with subSecondUnits added on top; for example
// FileTimeOf(40) is (40 + 11'644'473'600) x 10^7.
constexpr uint64_t FileTimeOf(int64_t seconds, uint64_t subSecondUnits = 0) {
  return (static_cast<uint64_t>(seconds) + kEpochDifference) * kUnitsPerSecond + subSecondUnits;
}

class TimeTextTest : public ::testing::Test {
 protected:
  // The manual clock's system time reads 10:20:30.1234567 UTC on the sample day. The version cache
  // and the log clock keep state between calls, so both are reset on entry and on exit, and no
  // test sees a fraction length or sequence left by another.
  TimeTextTest() : m_clock(Vexo::Os::ManualClock::kDefaultMonotonic, FileTimeOf(kSampleSeconds, 1'234'567)) {
    VersionFlagCache::ResetForTesting();
    ResetLogClockForTesting();
  }
  ~TimeTextTest() override {
    VersionFlagCache::ResetForTesting();
    ResetLogClockForTesting();
  }

  // Decides the fraction length with the agent version given.
  void UseAgentVersion(const char16_t* version) {
    m_store->Set(kAgentVersion, std::u16string(version));
    // A decided cache ignores later version changes, so it is cleared first and then Get decides
    // it from the new text.
    VersionFlagCache::ResetForTesting();
    VersionFlagCache::Get(m_store.get());
  }

  IConfigurable* Store() { return m_store.get(); }

  Vexo::Os::ScopedManualClock m_clock;
  VexoPtr<FakeConfigStore> m_store = VexoPtr<FakeConfigStore>::Adopt(new FakeConfigStore());
};

TEST(TimeConversion, FileTimesAndUnixTimes) {
  EXPECT_EQ(FileTimeToUnixTime(0, 0), 0);  // before 1970
  const uint64_t sample = FileTimeOf(kSampleSeconds, 9'999'999);
  // The 64-bit value is passed as its low and high 32-bit halves, low first. The 9'999'999
  // sub-second units are truncated, not rounded up to the next second.
  EXPECT_EQ(FileTimeToUnixTime(static_cast<uint32_t>(sample), static_cast<uint32_t>(sample >> 32)), kSampleSeconds);
  EXPECT_EQ(FileTimeToUnixTimeByValue(static_cast<uint32_t>(sample), static_cast<uint32_t>(sample >> 32)),
            kSampleSeconds);
  const uint64_t justBefore1970 = kEpochDifference * kUnitsPerSecond - 1;
  // One unit short of 1970 also gives 0, not -1, so the clamp covers the whole range before 1970.
  EXPECT_EQ(FileTimeToUnixTime(static_cast<uint32_t>(justBefore1970), static_cast<uint32_t>(justBefore1970 >> 32)), 0);
  EXPECT_EQ(UnixTimeToFileTime(kSampleSeconds), FileTimeOf(kSampleSeconds));
  EXPECT_EQ(UnixTimeToFileTime(0), kEpochDifference * kUnitsPerSecond);
  // 100 s plus 5 units, minus 40 s, is 600'000'005 units; dividing by 10^7 gives 60 whole seconds
  // and drops the 5 units.
  EXPECT_EQ(FileTimeDiffSeconds(FileTimeOf(100, 5), FileTimeOf(40)), 60u);
  // A later b is no negative count but a very large one.
  EXPECT_EQ(FileTimeDiffSeconds(FileTimeOf(40), FileTimeOf(41)), (UINT64_MAX - kUnitsPerSecond + 1) / kUnitsPerSecond);
}

TEST_F(TimeTextTest, ClockReadingsComeFromTheInstalledClock) {
  EXPECT_EQ(CurrentFileTimePrecise(), FileTimeOf(kSampleSeconds, 1'234'567));
  EXPECT_EQ(SecondsSinceFileTime(FileTimeOf(kSampleSeconds - 90)), 90u);
  // Advance counts milliseconds here: 30'000 moves the clock 30 s, so the same past moment is now
  // 120 s old.
  m_clock.Advance(30'000);
  EXPECT_EQ(SecondsSinceFileTime(FileTimeOf(kSampleSeconds - 90)), 120u);
}

TEST(TimeText, FileTimeInUtcOrItsFallback) {
  // Seconds are cut, not rounded: 9'999'999 units short of the next second still print as :30.
  EXPECT_EQ(FormatFileTimeUtc(FileTimeOf(kSampleSeconds, 9'999'999)), "11/21/2013 10:20:30");
  EXPECT_EQ(FormatFileTimeUtc(FileTimeOf(951'782'400)), "02/29/2000 00:00:00");
  EXPECT_EQ(FormatFileTimeUtc(0), "01/01/1970 00:00:00");  // before 1970 reads as 1970
  // The last second of the year 3000 is the highest value formatted from its input. One more
  // second lies outside that range and gets the fixed fallback text, not a date derived from the
  // value.
  EXPECT_EQ(FormatFileTimeUtc(FileTimeOf(32'535'215'999)), "12/31/3000 23:59:59");
  EXPECT_EQ(FormatFileTimeUtc(FileTimeOf(32'535'216'000)), "11/21/2013 10:20:30");  // beyond the calendar
}

// "MM/DD/YYYY hh:mm:ss" of a count of seconds by the C run-time's gmtime_r.
std::string RuntimeUtcText(int64_t seconds) {
  // gmtime_r gives the month as 0 to 11 and the year as years since 1900, hence the +1 and +1900
  // to reach the formatter's MM/DD/YYYY form.
  const time_t value = static_cast<time_t>(seconds);
  std::tm parts{};
  gmtime_r(&value, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", parts.tm_mon + 1, parts.tm_mday,
                parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Seconds spread over the whole calendar range (an odd step crosses month
// ends, leap days and century years), each formatted twice in turn with its
// neighbour, so that a text kept from the second before never answers for
// another.
TEST_F(TimeTextTest, UtcTextsAgreeWithTheRuntimeOverTheCalendar) {
  constexpr int64_t kLast = 32'535'215'999;
  // INT64_MAX / 10^9 is 9'223'372'036. One less keeps seconds x 10^9, plus the extra second and 5
  // ns added below, inside int64_t.
  constexpr int64_t kLastStampSecond = INT64_MAX / 1'000'000'000 - 1;
  // The step is 3'214'567 x 7 + 13 = 22'501'982 s, about 260 days, so roughly 1'446 rounds cover
  // 1970 to 3000. Each round also shifts the time of day by 37'982 s.
  for (int64_t seconds = 1; seconds <= kLast; seconds += 3'214'567 * 7 + 13) {
    SCOPED_TRACE(seconds);
    const std::string expected = RuntimeUtcText(seconds);
    ASSERT_EQ(FormatFileTimeUtc(FileTimeOf(seconds)), expected);
    // Nanosecond stamps end in 2262.
    if (seconds >= kLastStampSecond) continue;
    // The seconds start at 1, so every stamp here is at least one second and the host-clock code
    // is kept. A stamp under one second would switch the code to the local clock and read the
    // manual clock instead.
    uint32_t code = kTimeSourceHostClock;
    const int64_t stamp = seconds * 1'000'000'000 + 5;
    ASSERT_EQ(FormatUtcTimeWithFraction(false, stamp, nullptr, code), expected);
    ASSERT_EQ(FormatUtcTimeWithFraction(false, stamp + 1'000'000'000, nullptr, code), RuntimeUtcText(seconds + 1));
    ASSERT_EQ(FormatUtcTimeWithFraction(false, stamp, nullptr, code), expected);
  }
  // Exact boundaries: the last second of 28 February 2000, the first second of 1 March 2000, the
  // first second of 1 March 2100 (a century year with no leap day), and the last second the loop's
  // stamps allow.
  for (const int64_t seconds : {int64_t{951'782'399}, int64_t{951'868'800}, int64_t{4'107'542'400}, kLastStampSecond}) {
    uint32_t code = kTimeSourceHostClock;
    EXPECT_EQ(FormatUtcTimeWithFraction(false, seconds * 1'000'000'000, nullptr, code), RuntimeUtcText(seconds));
  }
}

TEST_F(TimeTextTest, FractionLengthFollowsTheAgentGeneration) {
  const struct {
    const char16_t* version;
    const char* text;
  } cases[] = {
      {u"03.19.09.9999", "11/21/2013 10:20:30.1234567"},
      {u"03.2", "11/21/2013 10:20:30.1234567"},  // a proper prefix is below
      {u"", "11/21/2013 10:20:30.1234567"},
      {u"03.20.00.0000", "11/21/2013 10:20:30.123456789"},
      {u"03.21.00.0001", "11/21/2013 10:20:30.123456789"},
  };
  // Each round rewrites the version and decides the cache again, so each case is judged on its own
  // text. Texts ordering below "03.20" give seven digits, including the prefix "03.2" and the
  // empty text; texts at or above it give nine.
  for (const auto& c : cases) {
    UseAgentVersion(c.version);
    uint32_t code = kTimeSourceHostClock;
    EXPECT_EQ(FormatUtcTimeWithFraction(true, kSampleStamp, Store(), code), c.text);
    // A stamp of a full second or more leaves the code at host clock.
    EXPECT_EQ(code, kTimeSourceHostClock);
  }
}

TEST_F(TimeTextTest, TheGenerationIsDecidedOnceByItsFirstUser) {
  uint32_t code = kTimeSourceHostClock;
  // No fraction is asked for, so the version is never read and the cache stays undecided. The
  // "03.20" text written next is what decides it.
  EXPECT_EQ(FormatUtcTimeWithFraction(false, kSampleStamp, Store(), code), "11/21/2013 10:20:30");
  EXPECT_FALSE(VersionFlagCache::IsDecided());  // no fraction asked, nothing decided
  m_store->Set(kAgentVersion, std::u16string(u"03.20.00.0000"));
  EXPECT_EQ(FormatUtcTimeWithFraction(true, kSampleStamp, Store(), code), "11/21/2013 10:20:30.123456789");
  // Once decided, the cache ignores a lower version written afterwards, and the nine-digit form
  // stays.
  m_store->Set(kAgentVersion, std::u16string(u"03.10.00.0000"));
  EXPECT_EQ(FormatUtcTimeWithFraction(true, kSampleStamp, Store(), code), "11/21/2013 10:20:30.123456789");
  // Without a configuration object the version cannot be read: short form.
  VersionFlagCache::ResetForTesting();
  EXPECT_EQ(FormatUtcTimeWithFraction(true, kSampleStamp, nullptr, code), "11/21/2013 10:20:30.1234567");
}

TEST_F(TimeTextTest, AStampBelowOneSecondTakesTheLocalClocksSecond) {
  const struct {
    int64_t stamp;
    const char* shortText;
    const char* longText;
  } cases[] = {
      {0, "11/21/2013 10:20:30.0000000", "11/21/2013 10:20:30.000000000"},
      {-5, "11/21/2013 10:20:30.0000000", "11/21/2013 10:20:30.000000000"},
      {5, "11/21/2013 10:20:30.0000000", "11/21/2013 10:20:30.000000005"},
      {999'999'999, "11/21/2013 10:20:30.9999999", "11/21/2013 10:20:30.999999999"},
  };
  // Under one second, the seconds come from the manual clock (10:20:30), but the fraction digits
  // still come from the stamp, not from the clock's .1234567. 5 ns shows as .000000005 in nine
  // digits and vanishes in seven, and -5 shows as zeros.
  for (const bool longForm : {false, true}) {
    UseAgentVersion(longForm ? u"03.20.00.0000" : u"03.00.00.0000");
    for (const auto& c : cases) {
      uint32_t code = kTimeSourceHostClock;
      EXPECT_EQ(FormatUtcTimeWithFraction(true, c.stamp, Store(), code), longForm ? c.longText : c.shortText);
      EXPECT_EQ(code, kTimeSourceLocalClock);
    }
  }
  uint32_t code = kTimeSourceHostClock;
  // Exactly 10^9 ns is not below one second. It is formatted as the stamp itself, one second into
  // 1970, and the code stays host clock.
  EXPECT_EQ(FormatUtcTimeWithFraction(true, 1'000'000'000, Store(), code), "01/01/1970 00:00:01.000000000");
  EXPECT_EQ(code, kTimeSourceHostClock);
}

TEST_F(TimeTextTest, LogTimeFieldOfEachSource) {
  UseAgentVersion(u"03.20.00.0000");
  uint32_t code = kTimeSourceStampItem;
  // The stamp item's moment: two '%' and the stamp in decimal.
  EXPECT_EQ(FormatLogTimeField(code, kSampleStamp, Store()), "%%1385029230123456789");
  EXPECT_EQ(code, kTimeSourceStampItem);
  // The stamp is printed as signed decimal, and the code is left as it was.
  EXPECT_EQ(FormatLogTimeField(code, -42, Store()), "%%-42");
  code = kTimeSourceHostClock;
  EXPECT_EQ(FormatLogTimeField(code, kSampleStamp, Store()), "11/21/2013 10:20:30.123456789");
  EXPECT_EQ(code, kTimeSourceHostClock);
  code = kTimeSourceLocalClock;
  // A local-clock code with a full-second stamp still formats the stamp: 123'456'789 + 1 prints as
  // .123456790, not as the manual clock's .1234567.
  EXPECT_EQ(FormatLogTimeField(code, kSampleStamp + 1, Store()), "11/21/2013 10:20:30.123456790");
}

TEST_F(TimeTextTest, LogTimeFieldFallsBackToItsFixedTexts) {
  // A local clock before 1970 has no calendar time.
  m_clock.SetSystemFileTime(FileTimeOf(0) - kUnitsPerSecond);
  for (const bool longForm : {false, true}) {
    UseAgentVersion(longForm ? u"03.20.00.0000" : u"03.00.00.0000");
    uint32_t code = kTimeSourceHostClock;
    // Stamp 0 is under one second, so the local clock is asked. It has no calendar time, so the
    // fixed text comes back in the decided length, and the code still becomes local clock.
    EXPECT_EQ(FormatLogTimeField(code, 0, Store()),
              longForm ? "11/21/2013 10:20:30.123456789" : "11/21/2013 10:20:30.1234567");
    EXPECT_EQ(code, kTimeSourceLocalClock);
  }
  // The fallback decides the generation too when nobody has yet.
  VersionFlagCache::ResetForTesting();
  uint32_t code = kTimeSourceHostClock;
  // The store still holds "03.20.00.0000" from the loop's last round, so the fallback path reads
  // it and decides the nine-digit form.
  EXPECT_EQ(FormatLogTimeField(code, 0, Store()), "11/21/2013 10:20:30.123456789");
  EXPECT_TRUE(VersionFlagCache::IsDecided());
}

TEST(TimeText, IsoLocalTimeCarriesTheMachinesOffsetNow) {
  const uint64_t sample = FileTimeOf(kSampleSeconds, 1'239'999);  // .1239999 s: 123 ms
  const struct {
    Vexo::Os::TimeZone zone;
    const char* withMillis;
    const char* withoutMillis;
  } cases[] = {
      {{{0, 0, 0}, Vexo::Os::kTimeZoneIdUnknown}, "2013-11-21T10:20:30.123+00:00", "2013-11-21T10:20:30+00:00"},
      {{{-240, 0, 0}, Vexo::Os::kTimeZoneIdUnknown}, "2013-11-21T14:20:30.123+04:00", "2013-11-21T14:20:30+04:00"},
      {{{-330, 0, 0}, Vexo::Os::kTimeZoneIdUnknown}, "2013-11-21T15:50:30.123+05:30", "2013-11-21T15:50:30+05:30"},
      {{{180, 0, 0}, Vexo::Os::kTimeZoneIdUnknown}, "2013-11-21T07:20:30.123-03:00", "2013-11-21T07:20:30-03:00"},
      {{{-60, 0, -60}, Vexo::Os::kTimeZoneIdDaylight}, "2013-11-21T12:20:30.123+02:00", "2013-11-21T12:20:30+02:00"},
      {{{-60, 0, -60}, Vexo::Os::kTimeZoneIdStandard}, "2013-11-21T11:20:30.123+01:00", "2013-11-21T11:20:30+01:00"},
      {{{300, 0, -60}, Vexo::Os::kTimeZoneIdDaylight}, "2013-11-21T06:20:30.123-04:00", "2013-11-21T06:20:30-04:00"},
      {{{-765, 0, 0}, Vexo::Os::kTimeZoneIdUnknown}, "2013-11-21T23:05:30.123+12:45", "2013-11-21T23:05:30+12:45"},
      // A zone half an hour behind UTC keeps its sign.
      {{{30, 0, 0}, Vexo::Os::kTimeZoneIdUnknown}, "2013-11-21T09:50:30.123-00:30", "2013-11-21T09:50:30-00:30"},
  };
  // Each zone is installed for one round. The first field is a bias in minutes subtracted from
  // UTC: -240 gives 14:20 and +04:00. With the daylight identifier the third field is added to the
  // bias (-60 plus -60 gives +02:00); with the standard identifier it is not.
  for (const auto& c : cases) {
    const Vexo::Os::ScopedTimeZone zone(c.zone);
    // .1239999 s is cut to 123 milliseconds. Without milliseconds, the offset follows the seconds
    // directly.
    EXPECT_EQ(FormatIsoLocalTime(true, sample), c.withMillis);
    EXPECT_EQ(FormatIsoLocalTime(false, sample), c.withoutMillis);
  }
  // The local date rolls over with the offset.
  const Vexo::Os::ScopedTimeZone zone({{-60, 0, 0}, Vexo::Os::kTimeZoneIdUnknown});
  // 1'704'065'400 is 23:30 UTC on the last day of 2023; one hour ahead, the day, month and year
  // all change at once.
  EXPECT_EQ(FormatIsoLocalTime(true, FileTimeOf(1'704'065'400)), "2024-01-01T00:30:00.000+01:00");
  EXPECT_EQ(FormatIsoLocalTime(true, FileTimeOf(0) - 1), "");  // before 1970
  // A zone west of UTC puts the first moments of 1970 in 1969.
  const Vexo::Os::ScopedTimeZone west({{300, 0, 0}, Vexo::Os::kTimeZoneIdUnknown});
  // The cut-off for an empty text is on UTC: the first instant of 1970 is still formatted, even
  // though it reads as 1969 here.
  EXPECT_EQ(FormatIsoLocalTime(false, FileTimeOf(0)), "1969-12-31T19:00:00-05:00");
}

TEST(TimeText, IsoTimeFieldMarksTheStampItemAndFallsBack) {
  const Vexo::Os::ScopedTimeZone zone({{-240, 0, 0}, Vexo::Os::kTimeZoneIdUnknown});
  // 1'230'000 units is .123 s. The -240 minute bias gives 14:20 and +04:00.
  const uint64_t sample = FileTimeOf(kSampleSeconds, 1'230'000);
  uint32_t code = kTimeSourceStampItem;
  EXPECT_EQ(FormatIsoTimeField(code, sample), "%%2013-11-21T14:20:30.123+04:00");
  EXPECT_EQ(code, kTimeSourceStampItem);
  code = kTimeSourceHostClock;
  EXPECT_EQ(FormatIsoTimeField(code, sample), "2013-11-21T14:20:30.123+04:00");
  EXPECT_EQ(code, kTimeSourceHostClock);
  for (const uint32_t before : {kTimeSourceStampItem, kTimeSourceHostClock}) {
    code = before;
    // A zero file time is replaced by the manual clock's reading, so 10:20:30.123 UTC shows as
    // 14:20 here, with no "%%" mark. The code becomes local clock whatever it was before.
    EXPECT_EQ(FormatIsoTimeField(code, 0), "2013-11-21T10:20:30.123+04:00");
    EXPECT_EQ(code, kTimeSourceLocalClock);
  }
}

// The log clock: which source answers, and the sequence added to its stamp.
class LogClockTest : public TimeTextTest {
 protected:
  // As the tests below use them, kBaseItem holds a base in seconds, kHostClock a signed nanosecond
  // stamp, and kStampItem an unsigned stamp that counts as unset when it is 0.
  static constexpr uint32_t kBaseItem = 0x0400971A;
  static constexpr uint32_t kHostClock = 0x0400972A;
  static constexpr uint32_t kStampItem = 0x0400972B;

  // Holds GetLogTimestamp's three out parameters, zeroed first so that a field the call leaves
  // alone reads as 0.
  struct Reading {
    int64_t stamp;
    uint64_t fileTime;
    uint32_t code;
  };

  Reading Read(IConfigurable* configuration) {
    Reading reading{0, 0, 0};
    GetLogTimestamp(reading.stamp, reading.fileTime, configuration, reading.code);
    return reading;
  }
  Reading Read() { return Read(Store()); }

  // Only the local clock's whole second enters its stamp. The 1'234'567 sub-second units are
  // dropped, and the sequence is added in their place.
  static constexpr int64_t kLocalStamp = kSampleSeconds * 1'000'000'000;
};

TEST_F(LogClockTest, LocalClockWithTheSequenceAdded) {
  const Reading first = Read();
  const Reading second = Read();
  EXPECT_EQ(first.code, kTimeSourceLocalClock);
  // After the reset the first read adds sequence 1 and the next adds 2, so two reads in the same
  // second still give distinct stamps.
  EXPECT_EQ(first.stamp, kLocalStamp + 1);
  EXPECT_EQ(second.stamp, kLocalStamp + 2);  // same second, apart by the sequence
  // The file time keeps the clock's full reading, sub-second units included, unlike the stamp.
  EXPECT_EQ(first.fileTime, FileTimeOf(kSampleSeconds, 1'234'567));
  // With no configuration object, no item can be read, so the local clock answers.
  EXPECT_EQ(Read(nullptr).code, kTimeSourceLocalClock);
}

TEST_F(LogClockTest, SequenceCountsModulo100AndWrapsAfter255) {
  // 253 reads use up sequence values 1 to 253. The next four carry 254, 255, then 0 and 1 after
  // the wrap, and each adds its value modulo 100: 54, 55, 0, 1.
  for (int i = 0; i < 253; ++i) {
    Read();
  }
  std::vector<int64_t> sequence;
  for (int i = 0; i < 4; ++i) {
    sequence.push_back(Read().stamp - kLocalStamp);
  }
  EXPECT_EQ(sequence, (std::vector<int64_t>{54, 55, 0, 1}));
  EXPECT_EQ(Read().stamp - kLocalStamp, 2);
}

TEST_F(LogClockTest, StampItemAnswersWhileTheBaseIsUnknown) {
  // Both items are set but no base exists, so the host clock is skipped and the stamp item
  // answers: 777'000'000'000 plus sequence 1.
  m_store->Set(kHostClock, int64_t{kSampleStamp});
  m_store->Set(kStampItem, uint64_t{777'000'000'000});
  const Reading reading = Read();
  EXPECT_EQ(reading.code, kTimeSourceStampItem);
  EXPECT_EQ(reading.stamp, 777'000'000'001);
  EXPECT_EQ(m_store->QueryCount(kHostClock), 0);  // not consulted without a base
  EXPECT_EQ(m_store->QueryCount(kBaseItem), 1);
  // Having found no base, the clock asks for it again on each read instead of remembering that it
  // was missing.
  Read();
  EXPECT_EQ(m_store->QueryCount(kBaseItem), 2);  // tried again on every read
  m_store->Set(kStampItem, uint64_t{0});
  EXPECT_EQ(Read().code, kTimeSourceLocalClock);  // a stamp item of 0 is not set
}

TEST_F(LogClockTest, HostClockAnswersWhenNotBelowTheBase) {
  // Base and host stamp are equal (kSampleSeconds and kSampleSeconds x 10^9). Equal is not below,
  // so the host clock answers, with sequence 1 added.
  m_store->Set(kBaseItem, int64_t{kSampleSeconds});
  m_store->Set(kHostClock, int64_t{kSampleSeconds * 1'000'000'000});
  m_store->Set(kStampItem, uint64_t{777});
  Reading reading = Read();
  EXPECT_EQ(reading.code, kTimeSourceHostClock);
  EXPECT_EQ(reading.stamp, kSampleSeconds * 1'000'000'000 + 1);
  // The base is read once and kept.
  m_store->Remove(kBaseItem);
  reading = Read();
  EXPECT_EQ(reading.code, kTimeSourceHostClock);
  EXPECT_EQ(m_store->QueryCount(kBaseItem), 1);
  // Below the base: the stamp item, then the local clock.
  m_store->Set(kHostClock, int64_t{kSampleSeconds * 1'000'000'000 - 1});
  reading = Read();
  EXPECT_EQ(reading.code, kTimeSourceStampItem);
  // The host stamp is one nanosecond short of the base, so the stamp item answers with 777 plus
  // sequence 3.
  EXPECT_EQ(reading.stamp, 777 + 3);
  // Reads of the stamp item now return an error, which leaves only the local clock, with sequence
  // 4.
  m_store->Fail(kStampItem, 0x80000406);
  reading = Read();
  EXPECT_EQ(reading.code, kTimeSourceLocalClock);
  EXPECT_EQ(reading.stamp, kLocalStamp + 4);
}

TEST_F(LogClockTest, CurrentLogTimeFieldsOfEachSource) {
  const Vexo::Os::ScopedTimeZone zone({{-240, 0, 0}, Vexo::Os::kTimeZoneIdUnknown});
  UseAgentVersion(u"03.20.00.0000");
  std::string utc;
  std::string iso;
  // With no items set, the local clock answers. The UTC field is its whole second plus sequence 1
  // (.000000001), while the ISO field comes from the clock's file time and keeps .123.
  EXPECT_EQ(GetCurrentLogTimeFields(utc, iso, Store()), kTimeSourceLocalClock);
  EXPECT_EQ(utc, "11/21/2013 10:20:30.000000001");
  EXPECT_EQ(iso, "2013-11-21T14:20:30.123+04:00");

  // The UTC field is "%%" and the stamp item plus sequence 2. The ISO field carries the same mark
  // over the local clock's time.
  m_store->Set(kStampItem, uint64_t{1'700'000'000'000'000'000});
  EXPECT_EQ(GetCurrentLogTimeFields(utc, iso, Store()), kTimeSourceStampItem);
  EXPECT_EQ(utc, "%%1700000000000000002");
  EXPECT_EQ(iso, "%%2013-11-21T14:20:30.123+04:00");

  // The 1'300'000'000 s base is below the host stamp's 1'385'029'230 s, so the host clock answers:
  // 123'456'789 plus sequence 3 gives .123456792. The ISO field still shows the local clock.
  m_store->Set(kBaseItem, int64_t{1'300'000'000});
  m_store->Set(kHostClock, int64_t{kSampleStamp});
  EXPECT_EQ(GetCurrentLogTimeFields(utc, iso, Store()), kTimeSourceHostClock);
  EXPECT_EQ(utc, "11/21/2013 10:20:30.123456792");
  EXPECT_EQ(iso, "2013-11-21T14:20:30.123+04:00");

  // After deciding again for an older agent, the next host stamp (sequence 4, .123456793) is cut
  // to seven digits, .1234567.
  UseAgentVersion(u"03.19.00.0000");
  EXPECT_EQ(GetCurrentLogTimeFields(utc, iso, Store()), kTimeSourceHostClock);
  EXPECT_EQ(utc, "11/21/2013 10:20:30.1234567");
}

TEST_F(LogClockTest, TheFrameworksSeamReadsTheClock) {
  m_store->Set(kStampItem, uint64_t{5'000'000'000});
  // The hook returns the stamp item's value plus sequence 1 as an unsigned count.
  EXPECT_EQ(TheUtilityLayerHooks().GetLogTimestamp(Store()), 5'000'000'001u);
}

TEST_F(LogClockTest, GivenTimeWithTheClocksSubSecondDigits) {
  UseAgentVersion(u"03.20.00.0000");
  const int64_t seconds = 1'000'000'000;  // 2001-09-09 01:46:40 UTC
  // Without a fraction, only the given seconds are formatted and the sequence is not advanced: the
  // next call still adds 1.
  EXPECT_EQ(FormatLogTimestamp(&seconds, Store(), false), "09/09/2001 01:46:40");
  m_store->Set(kBaseItem, int64_t{1});
  m_store->Set(kHostClock, int64_t{kSampleStamp});
  // The fraction comes from a log clock read. The host stamp answers because a base of 1 s is
  // below it, and 123'456'789 plus sequence 1 is printed on the given second.
  EXPECT_EQ(FormatLogTimestamp(&seconds, Store(), true), "09/09/2001 01:46:40.123456790");
  // The read advanced the sequence like any other.
  EXPECT_EQ(Read().stamp, kSampleStamp + 2);
  // A null pointer gives an empty text. So does INT64_MAX / 10^9 = 9'223'372'036 seconds.
  EXPECT_EQ(FormatLogTimestamp(nullptr, Store(), true), "");
  const int64_t tooLarge = INT64_MAX / 1'000'000'000;
  EXPECT_EQ(FormatLogTimestamp(&tooLarge, Store(), false), "");
  const int64_t zero = 0;  // the current second
  EXPECT_EQ(FormatLogTimestamp(&zero, Store(), false), "11/21/2013 10:20:30");
}

}  // namespace
