/*
 * Tests how a value reference read from a rule stream becomes a typed value. ParseValue parses it
 * against fake tables, and the value is then read through a context built on a test event. The
 * tests cover side selectors, event-field types and defaults, reported cost and width, values
 * computed over an inner text, tag values and the key readers they register, and references that
 * build nothing or fail when cut short. The fixture keeps the event, tables and context that every
 * test shares, and stores the parse's side effects so each test can check them after the call.
 */
#include "ioa/engine/rule_value.h"

#include <gtest/gtest.h>

#include "ioa/engine/tests/stream_writer.h"
#include "ioa/engine/tests/test_eval_context.h"
#include "ioa/engine/tests/test_fakes.h"
#include "ioa/engine/value_parser.h"

namespace Vexo::Ioa {
namespace {

using Testing::FakeRuleSetTables;
using Testing::StreamWriter;
using Testing::TestEvalContext;
using Testing::TestEvent;

// Condition id handed to every parse; tag values register it with their key in tables.keyReaders.
constexpr uint32_t kRuleValueCondition = 41;

class RuleValueTest : public ::testing::Test {
 protected:
  std::unique_ptr<CIValue> Parse(const StreamWriter& reference) {
    StreamReader reader = reference.Reader();
    // A sentinel so a test can tell whether the parser wrote cost and width;
    // ReferencesThatBuildNoValue relies on seeing 2 and 16 here even when no value is built.
    cost = width = 0xDEAD;
    std::unique_ptr<CIValue> value = ParseValue(reader, tables, kRuleValueCondition, &cost, &width);
    // Kept apart because an unknown id ends the parse without failing the reader, while a cut
    // reference fails it.
    readerFailed = reader.Failed();
    readerAtEnd = reader.AtEnd();
    return value;
  }

  template <class T>
  ValueResult<T> Read(CIValue& value, bool upper = false) {
    // `upper` asks for upper-cased text, as the ParentPath read with true shows.
    CValue<T>* typed = AsValue<T>(value);
    EXPECT_NE(typed, nullptr);
    return typed->GetValue(context, upper);
  }

  TestEvent event;
  FakeRuleSetTables tables;
  TestEvalContext context{event};
  uint32_t cost = 0;
  uint32_t width = 0;
  bool readerFailed = false;
  bool readerAtEnd = false;
};

TEST_F(RuleValueTest, SideSelectorPicksTheOtherSideRow) {
  // Row 3 with side 0 reads field 7 and with side 1 reads field 9; row 26 with side 0 reads field
  // 0 (100), and with side 7 reads field 2 (200).
  event.Set(7, u"C:\\Parent.exe").Set(9, u"C:\\Child.exe").Set(0, uint64_t{100}).Set(2, uint64_t{200});

  std::unique_ptr<CIValue> parent = Parse(StreamWriter().SideField(3, 0));
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->Name(), u"ParentPath");
  EXPECT_EQ(parent->Origin(), ValueOrigin::EventField);
  EXPECT_EQ(Read<std::u16string>(*parent), u"C:\\Parent.exe");
  EXPECT_EQ(Read<std::u16string>(*parent, true), u"C:\\PARENT.EXE");

  std::unique_ptr<CIValue> child = Parse(StreamWriter().SideField(3, 1));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Name(), u"ChildPath");
  EXPECT_EQ(Read<std::u16string>(*child), u"C:\\Child.exe");
  // A text row reports cost 20 and width 0; the 64-bit pid row below reports width 64.
  EXPECT_EQ(cost, 20u);
  EXPECT_EQ(width, 0u);

  std::unique_ptr<CIValue> childPid = Parse(StreamWriter().SideField(26, 7));
  ASSERT_TRUE(childPid);
  EXPECT_EQ(childPid->Name(), u"ChildPid");
  EXPECT_EQ(Read<uint64_t>(*childPid), 200u);
  EXPECT_EQ(width, 64u);
  EXPECT_EQ(Read<uint64_t>(*Parse(StreamWriter().SideField(26, 0))), 100u);
}

TEST_F(RuleValueTest, SideWithoutOtherSideRowKeepsTheRowAndHandsTheSelectorOn) {
  event.Set(7, u"C:\\dir\\parent.exe").Set(9, u"C:\\dir\\child.dll");
  // FileExt has no other-side row, so the name stays FileExt and the selector passes on to pick
  // which path the extension is cut from.
  std::unique_ptr<CIValue> extension = Parse(StreamWriter().SideField(5, 1));
  ASSERT_TRUE(extension);
  EXPECT_EQ(extension->Name(), u"FileExt");
  EXPECT_EQ(cost, 21u);
  EXPECT_EQ(Read<std::u16string>(*extension), u".dll");
  EXPECT_EQ(Read<std::u16string>(*Parse(StreamWriter().SideField(5, 0)), true), u".EXE");
  EXPECT_EQ(Read<std::u16string>(*Parse(StreamWriter().SideField(5, 3))), u"");  // no path for side 3
}

// Width follows the row's stored type: u64 64, u32 and i32 32, u16 16, u8 and bool 8, text 0. The
// first stream byte is printed to name a failing case.
TEST_F(RuleValueTest, WidthsReportedToTheParameterReader) {
  const std::pair<StreamWriter, uint32_t> cases[] = {
      // clang-format off
      {StreamWriter().Field(29), 64}, {StreamWriter().Field(11), 32}, {StreamWriter().Field(13), 32},
      {StreamWriter().Field(9), 16},  {StreamWriter().Field(67), 8},  {StreamWriter().Field(25), 8},
      {StreamWriter().Field(1), 0},   {StreamWriter().SideField(7, 0), 0},
      // clang-format on
  };
  for (const auto& [reference, expected] : cases) {
    ASSERT_TRUE(Parse(reference));
    EXPECT_EQ(width, expected) << reference.Bytes()[0];
  }
}

TEST_F(RuleValueTest, EventFieldsReadTheirTypeAndDefaultsWhenAbsent) {
  event.Set(130, true)
      .Set(174, uint8_t{3})
      .Set(158, uint16_t{65535})
      .Set(137, int32_t{-5})
      .Set(156, uint32_t{7})
      .Set(160, uint64_t{UINT64_MAX})
      .Set(10, u"cmd /c");
  struct Case {
    uint32_t id;
    std::u16string_view text;
    uint64_t number;
  };
  // Row ids map to other event fields: 25 to 130, 67 to 174, 9 to 158, 13 to 137, 11 to 156, 29 to
  // 160. The i32 -5 comes back as 0xFFFFFFFB, its 32-bit pattern widened without sign.
  const Case present[] = {{25, u"1", 1},           {67, u"3", 3}, {9, u"65535", 65535},
                          {13, u"-5", 0xFFFFFFFB}, {11, u"7", 7}, {29, u"18446744073709551615", UINT64_MAX}};
  for (const Case& c : present) {
    std::unique_ptr<CIValue> value = Parse(StreamWriter().Field(c.id));
    ASSERT_TRUE(value) << c.id;
    EXPECT_EQ(value->ToText(context), c.text) << c.id;
    EXPECT_EQ(value->GetNumber(context), c.number) << c.id;
  }
  EXPECT_EQ(Parse(StreamWriter().Field(1))->ToText(context), u"cmd /c");
  // A text row gives no number.
  EXPECT_FALSE(Parse(StreamWriter().Field(1))->GetNumber(context));

  // Absent fields, and a field held as another type (a text under a number's code).
  TestEvent empty;
  // Field 136 holds text; row 12, read as a number, still gives 0, like the rows whose fields are
  // absent.
  empty.Set(136, u"not a number");
  TestEvalContext emptyContext(empty);
  for (uint32_t id : {25u, 67u, 9u, 13u, 11u, 29u, 12u}) {
    EXPECT_EQ(Parse(StreamWriter().Field(id))->GetNumber(emptyContext), 0u) << id;
  }
  EXPECT_EQ(Parse(StreamWriter().Field(1))->ToText(emptyContext), u"");
}

TEST_F(RuleValueTest, CountsACharacterOfTheInnerText) {
  // Two backslashes, one U+00E9 and two U+FFE9, so each count below expecting 2 pins down which
  // character was matched.
  event.Set(10, u"C:\\A\\B \u00e9\uffe9\uffe9");
  std::unique_ptr<CIValue> backslashes = Parse(StreamWriter().Field(79).Varint('\\').Field(1));
  ASSERT_TRUE(backslashes);
  EXPECT_EQ(Read<uint32_t>(*backslashes), 2u);
  // The byte is taken as signed: 0xE9 counts U+FFE9, not U+00E9.
  EXPECT_EQ(Read<uint32_t>(*Parse(StreamWriter().Field(79).Varint(0xE9).Field(1))), 2u);
  // Only the low byte of the varint counts.
  EXPECT_EQ(Read<uint32_t>(*Parse(StreamWriter().Field(79).Varint(0x15C).Field(1))), 2u);
}

TEST_F(RuleValueTest, CountAndIsLikeNeedAnInnerText) {
  // Row 11 is a number, so no value is built, yet the reader is not failed.
  EXPECT_FALSE(Parse(StreamWriter().Field(79).Varint('a').Field(11)));  // a number
  EXPECT_FALSE(readerFailed);
  EXPECT_FALSE(Parse(StreamWriter().Field(79).Varint('a').Field(96)));  // no such row
  EXPECT_FALSE(Parse(StreamWriter().Field(95).Varint(50).WStringList({u"a"}).Field(29)));
}

TEST_F(RuleValueTest, IsLikeAnswersOnTheBestScore) {
  event.Set(7, u"C:\\Windows\\svch0st.exe");
  // Builds row 95 over side 0's file name, which is "svch0st.exe" from field 7, and reads the
  // boolean answer.
  auto isLike = [&](uint32_t threshold, std::initializer_list<std::u16string_view> references) {
    std::unique_ptr<CIValue> value =
        Parse(StreamWriter().Field(95).Varint(threshold).WStringList(references).SideField(4, 0));
    EXPECT_TRUE(value);
    return value ? Read<bool>(*value) : false;
  };
  // With no references the best score stays 0, so threshold 0 passes and threshold 1 fails.
  EXPECT_TRUE(isLike(0, {}));
  EXPECT_FALSE(isLike(1, {}));
  // "svch0st.exe" strips to "svchstexe": against "svchostexe" edit 90, subsequence 94.
  EXPECT_TRUE(isLike(94, {u"lsass", u"svchostexe"}));
  EXPECT_FALSE(isLike(95, {u"lsass", u"svchostexe"}));
  // An exact match of the stripped name scores 100.
  EXPECT_TRUE(isLike(100, {u"explorer", u"svchstexe"}));
}

TEST_F(RuleValueTest, TagValuesRegisterTheirKeyAndReadTheEntity) {
  // Context tables are keyed by side and key; side 1 key 33 holds 12, side 0 key 44 is held,
  // entity 4 has flags 0x90.
  context.countedTags[{1, 33}] = 12;
  context.heldTags[{0, 44}] = true;
  context.entityFlags[4] = 0x90;

  std::unique_ptr<CIValue> counted = Parse(StreamWriter().SideField(8, 1).Varint(33));
  ASSERT_TRUE(counted);
  EXPECT_EQ(Read<uint32_t>(*counted), 12u);
  // Counted-tag rows report cost 100.
  EXPECT_EQ(cost, 100u);
  std::unique_ptr<CIValue> held = Parse(StreamWriter().SideField(63, 0).Varint(44));
  ASSERT_TRUE(held);
  EXPECT_EQ(Read<uint32_t>(*held), 1u);
  // The same key on side 1 finds nothing and reads 0.
  EXPECT_EQ(Read<uint32_t>(*Parse(StreamWriter().SideField(63, 1).Varint(44))), 0u);
  EXPECT_EQ(Read<uint32_t>(*Parse(StreamWriter().SideField(6, 4))), 0x90u);

  // One entry per parsed keyed value, duplicates kept: key 44 was parsed twice. The flags row
  // carries no key and registers nothing.
  const std::vector<std::pair<uint32_t, uint32_t>> registered = {
      {kRuleValueCondition, 33}, {kRuleValueCondition, 44}, {kRuleValueCondition, 44}};
  EXPECT_EQ(tables.keyReaders, registered);

  std::unique_ptr<CIValue> tags = Parse(StreamWriter().SideField(7, 0));
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->Type(), ValueType::TagSet);
  // An entity without tags reads as a null tag set.
  EXPECT_EQ(Read<TagSet>(*tags), nullptr);
  context.entityTags[0] = context.MakeTagSet({1});
  EXPECT_NE(Read<TagSet>(*tags), nullptr);
}

TEST_F(RuleValueTest, ReferencesThatBuildNoValue) {
  // An unknown id: nothing after it is read.
  EXPECT_FALSE(Parse(StreamWriter().Field(96).Varint(1)));
  EXPECT_FALSE(readerFailed);
  EXPECT_FALSE(readerAtEnd);
  // SessionID is a computed u16: never built, yet its cost and width are reported.
  EXPECT_FALSE(Parse(StreamWriter().Field(90)));
  EXPECT_EQ(cost, 2u);
  EXPECT_EQ(width, 16u);
}

// A reference cut anywhere fails the reader and builds nothing.
TEST_F(RuleValueTest, TruncatedReferencesFailTheReader) {
  // Each whole reference parses and ends the reader; every shorter prefix must fail it.
  const StreamWriter references[] = {
      StreamWriter().Field(95).Varint(80).WStringList({u"one", u"two"}).SideField(3, 1),
      StreamWriter().Field(79).Varint(0xE9).SideField(4, 1),
      StreamWriter().SideField(8, 1).Varint(300),
  };
  for (const StreamWriter& whole : references) {
    ASSERT_TRUE(Parse(whole));
    EXPECT_TRUE(readerAtEnd);
    for (size_t length = 0; length < whole.Bytes().size(); ++length) {
      const StreamWriter cut = StreamWriter().Raw(std::span(whole.Bytes().data(), length));
      EXPECT_FALSE(Parse(cut)) << length;
      EXPECT_TRUE(readerFailed) << length;
    }
  }
}

TEST_F(RuleValueTest, ConstantsKeepTheirName) {
  // A constant prints its number as decimal text.
  CValueConst version(u"FileVersion", 1234);
  EXPECT_EQ(version.Name(), u"FileVersion");
  EXPECT_EQ(version.Origin(), ValueOrigin::Constant);
  EXPECT_EQ(version.ToText(context), u"1234");
}

}  // namespace
}  // namespace Vexo::Ioa
