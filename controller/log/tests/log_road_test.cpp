// The road of a composed line to the agent's log sink: validation by kind,
// the kind-60 wrapper of a rejected line, the event filter, the record type
// with the stamp-item bit and a missing sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "controller/log/log_line.h"
#include "controller/util/text/text_encoding.h"
#include "log_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

TEST(LogLineValidation, KindRules) {
  const std::string twenty = "99;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;;17;18;19";
  // A line of `count` fields, the one at `empty` (if any) left empty.
  const auto fields = [](const char* kind, size_t count, size_t empty) {
    std::string line = kind;
    for (size_t index = 1; index < count; ++index) line += ";" + (index == empty ? std::string() : "f");
    return line;
  };
  struct Case {
    std::string line;
    bool valid;
  } cases[] = {
      // clang-format off
      {twenty + ";20", true},   // 21 fields, field 16 may be empty
      {twenty, false},          // 20 fields
      {"1;a;b;c;d;;f;g", true},   // field 5 is not checked
      {"1;a;b;c;;e;f;g", false},  // field 4 is
      {"1;a;b;c;d;e;f", false},   // 7 fields
      {"1;a;b;c;d;e;f;", false},  // 8 fields, the last checked one empty
      {"1;a;b;c;d;e;f;g;;;", true},  // fields after the checked ones may be empty
      {"4;a;b;c;;e;f", true},     // only field 4 may be empty
      {"4;a;;c;d;e", false},
      {"40;a;b;", false},
      {"40;a;;b", false},
      {"40;a;b", true},
      {"abc;;", true},          // kind 0
      {"300;;;", true},
      {"-5;;", true},
      {"22;1;2;3;4;5;6;7;8", true},
      {"22;1;2;3;4;5;6;;8", false},
      {"7;;", true},            // a kind without a rule
      // clang-format on
      // Long whole-line kinds: every field is looked at, before and past
      // the ones whose emptiness is kept one by one.
      // clang-format off
      {fields("4", 40, 0), true},
      {fields("4", 40, 4), true},
      {fields("4", 40, 23), false},
      {fields("4", 40, 31), false},
      {fields("4", 40, 32), false},
      {fields("4", 40, 39), false},
      {fields("4", 33, 0) + ";", false},
      {fields("25", 40, 0), true},
      {fields("25", 40, 36), false},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateLogLine(c.line), c.valid) << c.line;
}

// The kind is read from the first field alone, as the C library reads a
// decimal number.
TEST(LogLineValidation, KindIsReadFromTheFirstFieldOnly) {
  const struct {
    const char* line;
    int32_t kind;
  } cases[] = {
      {"7;8", 7}, {";8", 0}, {" \t-3;4", -3}, {"+;5", 0}, {"12", 12}, {"", 0}, {"4a;5", 4}, {"1 ;2", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(LineKindOf(c.line), c.kind) << c.line;
}

// Lines whose fields have lengths from 0 to 18, so that separators and
// empty fields fall at every place around the scan's sixteen-byte steps,
// checked against the rules read off a plain split of the line.
TEST(LogLineValidation, FieldsAtEveryPlaceAgainstAPlainSplit) {
  const auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = line.find(';', start)) != std::string::npos; start = end + 1) {
      fields.push_back(line.substr(start, end - start));
    }
    fields.push_back(line.substr(start));
    return fields;
  };
  uint32_t seed = 12345;
  const auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (const char* kind : {"1", "22", "40"}) {
    for (int round = 0; round < 400; ++round) {
      std::string line = kind;
      const uint32_t extra = next(14);
      for (uint32_t index = 0; index < extra; ++index) {
        // One field in four is empty; the others are 1 to 18 bytes long.
        const uint32_t size = next(4) == 0 ? 0 : 1 + next(18);
        line += ";" + std::string(size, static_cast<char>('a' + index % 26));
      }
      const std::vector<std::string> fields = split(line);
      const auto filled = [&fields](size_t index) { return index < fields.size() && !fields[index].empty(); };
      bool expected = false;
      if (std::string_view(kind) == "1") {
        expected = fields.size() >= 8 && filled(1) && filled(4) && filled(6) && filled(7);
      } else if (std::string_view(kind) == "22") {
        expected = fields.size() >= 9;
        for (size_t index = 0; index <= 8; ++index) expected = expected && filled(index);
      } else {
        expected = std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return !f.empty(); });
      }
      EXPECT_EQ(ValidateLogLine(line), expected) << line;
    }
  }
}

class LogRoadTest : public LogTestBase {};

TEST_F(LogRoadTest, AcceptedLineReachesTheSinkWithItsLineEndAndRecordType) {
  std::string line = "40;a;b";
  EXPECT_TRUE(log->WriteLogLine(kRecordTypeEvent, line, false, kFilterNotAsked, 7));
  std::string stamped = "40;a;b";
  EXPECT_TRUE(log->WriteLogLine(kRecordTypeInventory, stamped, true, kFilterAllow, 7));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].recordType, 0x666u);
  EXPECT_EQ(lines[0].text, "40;a;b\n");
  EXPECT_EQ(lines[1].recordType, 0x767u);
}

TEST_F(LogRoadTest, RejectedLineGoesOutAsKindSixtyWrapper) {
  std::string line = "40;a;;b";
  EXPECT_FALSE(log->WriteLogLine(kRecordTypeDataControl, line, false, kFilterNotAsked, 9));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const Vexo::Agent::ReceivedLine& wrapped = lines[0];
  EXPECT_EQ(wrapped.recordType, 0x669u);
  ASSERT_TRUE(wrapped.text.ends_with("\n"));
  std::vector<std::string> fields;
  size_t start = 0;
  const std::string text = wrapped.text.substr(0, wrapped.text.size() - 1);
  for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  fields.push_back(text.substr(start));
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], "60");
  EXPECT_EQ(fields[2], Base64Encode("40;a;;b", 7));
  EXPECT_EQ(fields[4], "3");
}

TEST_F(LogRoadTest, EventFilterBanDropsAndOtherAnswersWrite) {
  log->SetEventFilter([](std::string_view line) {
    return line.find("banned") != line.npos ? kFilterBan : kFilterFilterable;
  });
  std::string banned = "40;banned";
  EXPECT_FALSE(log->WriteLogLine(kRecordTypeEvent, banned, false, kFilterNotAsked, 1));
  std::string kept = "40;kept";
  EXPECT_TRUE(log->WriteLogLine(kRecordTypeEvent, kept, false, kFilterNotAsked, 1));
  // A verdict given by the writer is not asked again; a ban never reaches
  // validation (no kind-60 line for an invalid banned line).
  std::string invalidBanned = "40;;";
  EXPECT_FALSE(log->WriteLogLine(kRecordTypeEvent, invalidBanned, false, kFilterBan, 1));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "40;kept\n");
}

TEST_F(LogRoadTest, WithoutSinkOrWhenTheSinkRefusesTheAnswerIsFalse) {
  Vexo::Agent::SetSinkStatus(Vexo::Agent::kStatusFailed);
  std::string refused = "40;a";
  EXPECT_FALSE(log->WriteLogLine(kRecordTypeEvent, refused, false, kFilterAllow, 1));
  auto noSink = CreateLogObject(false, nullptr);
  std::string line = "40;a";
  EXPECT_FALSE(noSink->WriteLogLine(kRecordTypeEvent, line, false, kFilterAllow, 1));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogRoadTest, RememberedPathsKeepAtMostOneHundred) {
  for (int index = 0; index < 101; ++index) {
    std::u16string canonical = u"3|TEMP|\\file";
    for (const char digit : std::to_string(index)) canonical.push_back(static_cast<char16_t>(digit));
    EXPECT_FALSE(log->RememberCanonicalPath(canonical, u"C:\\x", u""));
  }
  EXPECT_TRUE(log->RememberCanonicalPath(u"3|TEMP|\\FILE26", u"C:\\x", u""));  // still kept
  EXPECT_EQ(log->RememberedPaths().Entries().size(), 100u);
}

}  // namespace
}  // namespace LogTest
