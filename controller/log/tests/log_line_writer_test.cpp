// The in-place line writer and the table-made time texts give exactly what
// the utility library's converter, escaping and time formatters give.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controller/log/log_fields.h"
#include "controller/log/log_line_writer.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/time_text.h"
#include "controller/util/time/version_flag_cache.h"
#include "log_test_support.h"
#include "platform/os/manual_clock.h"
#include "platform/os/time_zone.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

TEST(LogLineWriter, WideTextsAsTheConverterAndTheEscapingGiveThem) {
  const std::u16string cases[] = {
      // clang-format off
      u"",
      u"3|SYSTEM|\\cmd.exe",
      u"a;b=c%d",
      u"%%;;==",
      u"C:\\Users\\J\u00f6rg\\r\u00e9sum\u00e9;1.exe",  // beyond ASCII, with a ';'
      u"\u4e2d\u6587=\U0001F600",                        // three- and four-byte forms
      std::u16string(u"cut\0here;", 9),                  // the converter ends at a NUL
      // clang-format on
      std::u16string(1, u'\xD800') + u"x",  // a lone surrogate
      std::u16string(300, u';'),
  };
  for (const std::u16string& text : cases) {
    SCOPED_TRACE(Utf16ToUtf8(text));
    const std::string converted = Utf16ToUtf8(text);
    std::string line = "head;";
    LogLineWriter writer(line);
    char* out = writer.Reserve(3 * LogLineWriter::Bound(text) + LogLineWriter::Bound(converted) + 2);
    out = PutText(out, text);
    out = PutChar(out, '|');
    out = PutEscaped(out, text);
    out = PutChar(out, '|');
    out = PutEscaped(out, std::string_view(converted));
    writer.Commit(out);
    const std::string escaped = EscapeLogField(converted);
    EXPECT_EQ(line, "head;" + converted + "|" + escaped + "|" + escaped);
  }
}

// Every length around the eight-unit steps with a replaced character (and
// a second one) at every position: each is counted once, wherever the steps
// overlap.
TEST(LogLineWriter, ReplacedCharactersAtEveryPositionOfEveryLength) {
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t position = 0; position < length; ++position) {
      std::u16string text(length, u'x');
      text[position] = u';';
      text[length - 1 - position / 2] = u'=';
      const std::string expected = EscapeLogField(Utf16ToUtf8(text));
      std::string line;
      LogLineWriter writer(line);
      writer.Commit(PutEscaped(writer.Reserve(LogLineWriter::Bound(text)), text));
      ASSERT_EQ(line, expected) << "length " << length << " position " << position;
    }
  }
}

// Escaped into a room of exactly Bound(text) bytes (so that a store past
// it is caught), against the converter and the escaping: replaced
// characters at every spacing over lengths that span several sixteen-unit
// steps, texts of nothing but replaced characters (the room's worst case),
// and a unit the converter must take at every position.
TEST(LogLineWriter, EscapedTextsStayWithinTheirRoom) {
  const auto check = [](const std::u16string& text) {
    const std::string converted = Utf16ToUtf8(text);
    const std::string expected = EscapeLogField(converted);
    std::vector<char> room(LogLineWriter::Bound(text));
    const char* end = PutEscaped(room.data(), text);
    ASSERT_EQ(std::string_view(room.data(), static_cast<size_t>(end - room.data())), expected);
    std::vector<char> narrowRoom(LogLineWriter::Bound(std::string_view(converted)));
    end = PutEscaped(narrowRoom.data(), std::string_view(converted));
    ASSERT_EQ(std::string_view(narrowRoom.data(), static_cast<size_t>(end - narrowRoom.data())), expected);
  };
  for (size_t length = 1; length <= 72; ++length) {
    SCOPED_TRACE(length);
    for (size_t gap = 1; gap <= 20; ++gap) {
      std::u16string text(length, u'a');
      for (size_t at = gap - 1; at < length; at += gap) text[at] = u";=%"[at % 3];
      check(text);
    }
    check(std::u16string(length, u'%'));
    for (const char16_t unit : {u'\0', u'\x80', u'\xFF', u'\x100', u'\x7FF', u'\x8000', u'\xFFFF'}) {
      for (size_t at = 0; at < length; ++at) {
        std::u16string text(length, u'=');
        text[at] = unit;
        check(text);
      }
    }
  }
}

// The paths this processor can run: the portable one on every build, the
// AVX-512 one where the processor has it.
std::vector<TextPath> AvailablePaths() {
  std::vector<TextPath> paths;
  for (const TextPath path : {TextPath::kScalar, TextPath::kAvx512}) {
    if (IsTextPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

// A text written on every available path into a room of exactly its bound
// (so that a store past it is caught): plain, escaped, and its UTF-8
// escaped as a narrow text, each against the converter and the escaping.
void ExpectSameOnEveryPath(const std::u16string& text) {
  const std::string converted = Utf16ToUtf8(text);
  const std::string escaped = EscapeLogField(converted);
  for (const TextPath path : AvailablePaths()) {
    SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " length " << text.size());
    std::vector<char> room(LogLineWriter::Bound(text));
    const char* end = PutTextOn(path, room.data(), text);
    ASSERT_EQ(std::string_view(room.data(), static_cast<size_t>(end - room.data())), converted);
    end = PutEscapedOn(path, room.data(), text);
    ASSERT_EQ(std::string_view(room.data(), static_cast<size_t>(end - room.data())), escaped);
    std::vector<char> narrowRoom(LogLineWriter::Bound(std::string_view(converted)));
    end = PutEscapedOn(path, narrowRoom.data(), std::string_view(converted));
    ASSERT_EQ(std::string_view(narrowRoom.data(), static_cast<size_t>(end - narrowRoom.data())), escaped);
  }
}

// Lengths around the vector widths (64 units a step, the escaping's
// 21-unit chunks, and shorter widths) with replaced characters at the block edges, units that
// need the converter inside, and a long text.
TEST(LogLineWriterPaths, EveryPathGivesTheSameBytes) {
  EXPECT_TRUE(IsTextPathAvailable(TextPath::kScalar));
  EXPECT_TRUE(IsTextPathAvailable(BestTextPath()));
  const size_t edges[] = {0,  1,  14, 15, 16, 17, 20, 21, 22,  31,  32,  35,
                          42, 47, 48, 62, 63, 64, 65, 84, 105, 126, 127, 128};
  for (size_t length = 0; length <= 130; length += length < 70 ? 1 : 3) {
    ExpectSameOnEveryPath(std::u16string(length, u'a'));
    ExpectSameOnEveryPath(std::u16string(length, u';'));
    for (const size_t edge : edges) {
      if (edge >= length) continue;
      std::u16string text(length, u'x');
      text[edge] = u"%;="[edge % 3];
      ExpectSameOnEveryPath(text);  // the only replaced character, at an edge
      text[length - 1] = u'=';
      ExpectSameOnEveryPath(text);  // and one at the end
      for (const char16_t unit : {u'\0', u'\x7F', u'\x80', u'\x100', u'\x8000'}) {
        std::u16string other = text;
        other[length - 1 - edge] = unit;
        ExpectSameOnEveryPath(other);
      }
    }
  }
  ExpectSameOnEveryPath(u"C:\\Users\\J\u00f6rg\\r\u00e9sum\u00e9;1.exe");
  ExpectSameOnEveryPath(u"\U0001F600;\U0001F600=\u4e2d%" + std::u16string(70, u'a'));  // surrogate pairs
  ExpectSameOnEveryPath(std::u16string(u"a;b\0c=d", 7) + std::u16string(80, u'%'));    // a NUL inside
  ExpectSameOnEveryPath(std::u16string(1, u'\xDC00') + u";x");                         // a lone low surrogate
  std::u16string longText;
  while (longText.size() < 5000) longText += u"\\Data\\report;v2 -level=5 %TEMP% -x ";
  longText.resize(5000);
  ExpectSameOnEveryPath(longText);
  longText[4321] = u'\xE9';
  ExpectSameOnEveryPath(longText);
  ExpectSameOnEveryPath(std::u16string(5000, u'='));  // the room's worst case
  // Narrow texts pass NUL bytes and bytes beyond ASCII as they stand.
  for (const size_t replacedAt : {size_t{5}, size_t{100}, size_t{199}, size_t{200}}) {
    std::string narrow(200, 'n');
    narrow[3] = '\0';
    narrow[70] = '\0';
    narrow[150] = '\xC3';
    if (replacedAt < narrow.size()) narrow[replacedAt] = ';';
    for (const TextPath path : AvailablePaths()) {
      std::vector<char> room(LogLineWriter::Bound(std::string_view(narrow)));
      const char* end = PutEscapedOn(path, room.data(), std::string_view(narrow));
      EXPECT_EQ(std::string_view(room.data(), static_cast<size_t>(end - room.data())), EscapeLogField(narrow))
          << "path " << static_cast<int>(path) << " replaced at " << replacedAt;
    }
  }
}

// The field writers take the path chosen for them (each choice answers the
// one before it), refuse a path the processor does not offer, and write the
// same field on each.
TEST(LogLineWriterPaths, ChosenPathIsTheWritersPath) {
  const std::u16string text = u"C:\\Tools\\run.exe /a=1;b%";
  const std::string escaped = EscapeLogField(Utf16ToUtf8(text));
  const TextPath best = BestTextPath();
  TextPath current = UseTextPath(best);
  EXPECT_EQ(current, best);
  for (const TextPath path : AvailablePaths()) {
    SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path));
    EXPECT_EQ(UseTextPath(path), current);
    current = path;
    std::vector<char> room(LogLineWriter::Bound(text));
    const char* end = PutEscaped(room.data(), text);
    EXPECT_EQ(std::string_view(room.data(), static_cast<size_t>(end - room.data())), escaped);
  }
  EXPECT_EQ(UseTextPath(static_cast<TextPath>(7)), current);
  EXPECT_EQ(UseTextPath(best), current);
}

// Generated texts: mostly ASCII with replaced characters at random
// spacings, now and then a unit beyond ASCII or a NUL, on every path.
TEST(LogLineWriterPaths, GeneratedTextsAgreeOnEveryPath) {
  std::mt19937 random(19);
  const std::u16string_view common = u"abcXYZ019 \\:.-_%;=";
  const char16_t rare[] = {u'\0', u'\x85', u'\xFF', u'\x394', u'\xD83D', u'\xDE00', u'\x8000'};
  for (int round = 0; round < 1500; ++round) {
    const size_t length = random() % 300;
    const unsigned rarity = 1 + random() % 2000;                              // about one unit in `rarity` is rare
    const size_t kinds = round % 2 == 0 ? common.size() : common.size() - 3;  // with or without replaced ones
    std::u16string text(length, u'a');
    for (char16_t& unit : text) {
      unit = random() % rarity == 0 ? rare[random() % std::size(rare)] : common[random() % kinds];
    }
    if (round % 2 != 0 && length != 0) text[random() % length] = u';';  // a single one somewhere
    ExpectSameOnEveryPath(text);
  }
}

TEST(LogLineWriter, NumbersAndKeptTextsAfterWhatTheLineHolds) {
  std::string line = "7;";
  LogLineWriter writer(line);
  const FieldText md5 = std::string_view("0123456789abcdef0123456789abcdef");
  char* out = writer.Reserve(6 * LogLineWriter::kNumberBound + 2 * LogLineWriter::kFieldTextBound + 8);
  out = PutUnsigned(out, 0);
  out = PutChar(out, ';');
  out = PutUnsigned(out, std::numeric_limits<uint64_t>::max());
  out = PutChar(out, ';');
  out = PutSigned(out, std::numeric_limits<int64_t>::min());
  out = PutChar(out, ';');
  out = PutSigned(out, -7);
  out = PutChar(out, ';');
  out = PutUnsigned(out, 10);
  out = PutChar(out, ';');
  out = PutField(out, md5);
  out = PutChar(out, ';');
  out = PutField(out, FieldText());
  out = PutUnsigned(out, 100);
  writer.Commit(out);
  EXPECT_EQ(line, "7;0;18446744073709551615;-9223372036854775808;-7;10;0123456789abcdef0123456789abcdef;100");
  // Every digit count, at its bounds.
  uint64_t bound = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    for (const uint64_t value : {bound - 1, bound, bound + 1, bound * 9 + (bound - 1)}) {
      char text[LogLineWriter::kNumberBound];
      EXPECT_EQ(std::string(text, PutUnsigned(text, value)), std::to_string(value));
    }
    if (digits < 20) bound *= 10;
  }
  // And at every bit length's bounds, where the digit count is guessed from.
  for (int bits = 0; bits < 64; ++bits) {
    const uint64_t power = uint64_t{1} << bits;
    for (const uint64_t value : {power - 1, power, power + 1, power | (power - 1)}) {
      char text[LogLineWriter::kNumberBound];
      EXPECT_EQ(std::string(text, PutUnsigned(text, value)), std::to_string(value));
    }
  }
  // A text longer than a kept text's room is cut, never overrun.
  EXPECT_EQ(FieldText(std::string(60, 'x')).size(), FieldText::kCapacity);
}

class TimeTextTest : public LogTestBase {
 protected:
  Vexo::Os::ScopedManualClock clock;
};

// Whether the line's two time texts and its code are what the utility
// library's formatters make of the same stamps.
testing::AssertionResult MatchesTheUtilityFormatters(int64_t stamp, uint64_t fileTime, uint32_t code,
                                                     IConfigurable* configuration) {
  uint32_t expectedCode = code;
  const std::string iso = FormatIsoTimeField(expectedCode, fileTime);
  const std::string logTime = FormatLogTimeField(expectedCode, stamp, configuration);
  const EventDateTime times = FormatEventDateTime(stamp, fileTime, code, configuration);
  if (times.isoTime.view() == iso && times.logTime.view() == logTime && times.code == expectedCode) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "made \"" << times.logTime.view() << "\" \"" << times.isoTime.view()
                                     << "\" code " << times.code << ", the formatters \"" << logTime << "\" \"" << iso
                                     << "\" code " << expectedCode;
}

// Both texts and the code left, against the utility library's formatters,
// for stamps inside and outside the calendar, each code, both fraction
// lengths and zones on both sides of UTC.
TEST_F(TimeTextTest, TextsMatchTheUtilityFormatters) {
  constexpr uint64_t kUnits = 10'000'000;
  constexpr uint64_t k1970 = 11'644'473'600ull * kUnits;
  // Below one second after 1970 the local clock's second is taken.
  const int64_t stamps[] = {1700000000123456789, 1700000000000000001, 999999999, 0, -5, INT64_MAX};
  const uint64_t fileTimes[] = {k1970 + 1700000000ull * kUnits + 1230000,
                                k1970 + 86399 * kUnits + 9999999,
                                k1970,
                                k1970 - 1,
                                0,
                                (11'644'473'600ull + 32535215999ull) * kUnits,
                                (11'644'473'600ull + 32535216000ull) * kUnits};
  const int32_t biases[] = {0, -330, 480, 30};
  for (const char16_t* version : {u"03.10.00.0000", u"03.20.00.0000"}) {
    SetAgentVersion(version);
    for (const int32_t bias : biases) {
      Vexo::Os::TimeZone zone;
      zone.information.bias = bias;
      zone.period = Vexo::Os::kTimeZoneIdStandard;
      Vexo::Os::ScopedTimeZone scopedZone(zone);
      for (const int64_t stamp : stamps) {
        for (const uint64_t fileTime : fileTimes) {
          for (const uint32_t code : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message()
                         << "stamp " << stamp << " file time " << fileTime << " code " << code << " bias " << bias);
            EXPECT_TRUE(MatchesTheUtilityFormatters(stamp, fileTime, code, store.get()));
          }
        }
      }
    }
  }
}

// Days at the calendar's edges (leap days, the century rules, month and
// year ends), each a second before and after midnight, in both fraction
// lengths, with the stamp item's code and the others, the event time in
// zones on both sides of UTC (and one 100 hours away); then every eleventh
// day of the calendar's range at a changing second. Successive calls change
// the day, so that a date kept from one day is never given for another.
TEST_F(TimeTextTest, CalendarEdgesMatchTheUtilityFormatters) {
  using namespace std::chrono;
  constexpr int64_t kUnits = 10'000'000;
  constexpr int64_t k1970 = 11'644'473'600ll * kUnits;
  const year_month_day days[] = {
      1970y / January / 1,   1972y / February / 29, 1999y / December / 31, 2000y / February / 29, 2000y / March / 1,
      2000y / December / 31, 2023y / November / 14, 2024y / February / 29, 2100y / February / 28, 2100y / March / 1,
      2400y / February / 29, 2999y / December / 31, 3000y / December / 31,
  };
  const auto check = [&](int64_t second, uint32_t code) {
    // Stamps in ns end in 2262: later seconds give the log time a second
    // of their own, and the event's own timestamp (from the file time) is
    // checked beside the utility's UTC text.
    const int64_t stamp = second % 9'000'000'000 * 1'000'000'000 + 123'456'789;
    const auto fileTime = static_cast<uint64_t>(k1970 + second * kUnits + 9'876'543);
    const std::string wmiTime(FormatEventTimestampText(fileTime, store.get()).view());
    const bool longFraction = VersionFlagCache::Get(store.get());
    if (second <= 32'535'215'999) {  // else both give their fixed fallback texts
      ASSERT_EQ(wmiTime, FormatFileTimeUtc(fileTime) + (longFraction ? ".987654300" : ".9876543"));
    }
    SCOPED_TRACE(testing::Message() << "second " << second << " code " << code);
    ASSERT_TRUE(MatchesTheUtilityFormatters(stamp, fileTime, code, store.get()));
  };
  for (const char16_t* version : {u"03.10.00.0000", u"03.20.00.0000"}) {
    SetAgentVersion(version);
    for (const int32_t bias : {0, -330, 480, -6030}) {  // the last 100 hours and more
      Vexo::Os::TimeZone zone;
      zone.information.bias = bias;
      zone.period = Vexo::Os::kTimeZoneIdStandard;
      Vexo::Os::ScopedTimeZone scopedZone(zone);
      for (const year_month_day& day : days) {
        const int64_t midnight = sys_seconds{sys_days{day}}.time_since_epoch().count();
        for (const int64_t second : {midnight - 1, midnight, midnight + 86'399, midnight + 86'400}) {
          if (second < 0) continue;
          for (const uint32_t code : {1u, 3u}) check(second, code);
        }
      }
    }
  }
  const int64_t lastDay = sys_days{3000y / December / 31}.time_since_epoch().count();
  for (int64_t day = 0; day <= lastDay; day += 11) check(day * 86'400 + day * 7'919 % 86'400, 2);
}

// The fraction and millisecond digits are made side by side in one word:
// every digit place with every digit, and each place's carries (9...9 and
// the power of ten after it), within one second so that only the digits
// change, in both fraction lengths and the stamp item's form of the event
// time.
TEST_F(TimeTextTest, EveryFractionDigitInItsPlace) {
  constexpr int64_t kSecond = 1'700'000'000;
  constexpr uint64_t kUnits = 10'000'000;
  const uint64_t fileSecond = (11'644'473'600ull + kSecond) * kUnits;
  std::vector<int64_t> fractions = {0, 999'999'999, 999'999'900, 100};
  for (int64_t place = 1; place <= 100'000'000; place *= 10) {
    for (int64_t digit = 1; digit <= 9; ++digit) fractions.push_back(digit * place);
    fractions.push_back(place - 1);
    fractions.push_back(987'654'321 % place + place);
  }
  for (const char16_t* version : {u"03.10.00.0000", u"03.20.00.0000"}) {
    SetAgentVersion(version);
    for (const int64_t fraction : fractions) {
      for (const uint32_t code : {1u, 3u}) {
        const int64_t stamp = kSecond * 1'000'000'000 + fraction;
        const uint64_t fileTime = fileSecond + static_cast<uint64_t>(fraction) / 100;
        SCOPED_TRACE(testing::Message() << "fraction " << fraction << " code " << code);
        EXPECT_TRUE(MatchesTheUtilityFormatters(stamp, fileTime, code, store.get()));
      }
    }
  }
}

// Each thread keeps the zone's offset text until the zone changes: lines of
// one second follow every change at once, also when only the period in
// effect or the bias of the other period changes, and when another thread
// made the change.
TEST_F(TimeTextTest, OffsetFollowsEveryZoneChangeWithinASecond) {
  constexpr uint64_t kUnits = 10'000'000;
  const uint64_t fileTime = (11'644'473'600ull + 1'700'000'000ull) * kUnits + 4'560'000;
  struct Case {
    Vexo::Os::TimeZone zone;
    const char* text;
  } const cases[] = {
      {{{0, 0, 0}, Vexo::Os::kTimeZoneIdUnknown}, "2023-11-14T22:13:20.456+00:00"},
      {{{-60, 0, -60}, Vexo::Os::kTimeZoneIdStandard}, "2023-11-14T23:13:20.456+01:00"},
      {{{-60, 0, -60}, Vexo::Os::kTimeZoneIdDaylight}, "2023-11-15T00:13:20.456+02:00"},
      {{{-60, 0, -30}, Vexo::Os::kTimeZoneIdDaylight}, "2023-11-14T23:43:20.456+01:30"},
      {{{300, 0, -60}, Vexo::Os::kTimeZoneIdStandard}, "2023-11-14T17:13:20.456-05:00"},
      {{{30, 0, 0}, Vexo::Os::kTimeZoneIdStandard}, "2023-11-14T21:43:20.456-00:30"},
      {{{-6030, 0, 0}, Vexo::Os::kTimeZoneIdStandard}, "2023-11-19T02:43:20.456+100:30"},
      {{{0, 0, 0}, Vexo::Os::kTimeZoneIdUnknown}, "2023-11-14T22:13:20.456+00:00"},
  };
  const Vexo::Os::ScopedTimeZone restore(cases[0].zone);
  for (const bool fromAnotherThread : {false, true}) {
    for (const Case& c : cases) {
      if (fromAnotherThread) {
        std::thread([&] { Vexo::Os::SetTimeZone(c.zone); }).join();
      } else {
        Vexo::Os::SetTimeZone(c.zone);
      }
      uint32_t code = 3;
      FieldText text;
      MakeIsoTimeText(text, code, fileTime);
      EXPECT_EQ(text.view(), c.text) << "bias " << c.zone.information.bias << " period " << c.zone.period;
    }
  }
}

TEST_F(TimeTextTest, EventTimestampOfWmiLines) {
  constexpr uint64_t kUnits = 10'000'000;
  constexpr uint64_t k1970 = 11'644'473'600ull * kUnits;
  struct Case {
    uint64_t fileTime;
    const char* seven;
    const char* nine;
  } cases[] = {
      {k1970 + 1700000000ull * kUnits + 1234567, "11/14/2023 22:13:20.1234567", "11/14/2023 22:13:20.123456700"},
      {k1970, "01/01/1970 00:00:00.0000000", "01/01/1970 00:00:00.000000000"},
      {0, "11/21/2013 10:20:30.1234567", "11/21/2013 10:20:30.123456789"},
      {k1970 - 1, "11/21/2013 10:20:30.1234567", "11/21/2013 10:20:30.123456789"},
      {(11'644'473'600ull + 32535215999ull) * kUnits + 1, "12/31/3000 23:59:59.0000001",
       "12/31/3000 23:59:59.000000100"},
      {(11'644'473'600ull + 32535216000ull) * kUnits, "11/21/2013 10:20:30.1234567", "11/21/2013 10:20:30.123456789"},
  };
  SetAgentVersion(u"03.10.00.0000");
  for (const Case& c : cases)
    EXPECT_EQ(FormatEventTimestampText(c.fileTime, store.get()).view(), c.seven) << c.fileTime;
  SetAgentVersion(u"03.20.00.0000");
  for (const Case& c : cases) EXPECT_EQ(FormatEventTimestampText(c.fileTime, store.get()).view(), c.nine) << c.fileTime;
}

}  // namespace
}  // namespace LogTest
