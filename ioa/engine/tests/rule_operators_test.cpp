/*
 * Tests how one rule condition is compiled from a byte stream and evaluated against a fake event.
 * Compile writes a value reference, an operator word, a parameter kind and a parameter into one
 * stream. It then reads them back through ParseValue, ParseParam and SelectOperator in the
 * loader's order. The width ParseValue reports sizes numeric parameters, and the word's case bit
 * becomes the parameter's case flag. A case matrix drives the operators over texts, lists, regular
 * expressions, numbers and second values. Further tests cover named lists, tag queries, parameters
 * that cannot be built, partial regex patterns and truncated parameters.
 */
#include "ioa/engine/rule_operators.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "ioa/engine/rule_regex.h"
#include "ioa/engine/tests/stream_writer.h"
#include "ioa/engine/tests/test_eval_context.h"
#include "ioa/engine/tests/test_fakes.h"
#include "ioa/engine/value_parser.h"

namespace Vexo::Ioa {
namespace {

using Testing::FakeRuleSetTables;
using Testing::FieldValue;
using Testing::StreamWriter;
using Testing::TestEvalContext;
using Testing::TestEvent;

// Condition id given to both parsers. The tag test sees it again as the reader id in the key
// registrations of the fake tables.
constexpr uint32_t kCondition = 7;

// A condition as the loader compiles it: value, operator word, parameter
// kind and parameter, read from one stream.
struct Condition {
  std::unique_ptr<CIValue> value;
  std::unique_ptr<CParam> parameter;
  // Evaluate calls function and dereferences parameter directly, so it needs a condition whose
  // every part was built.
  OperatorFunction function = nullptr;

  bool Evaluate(IEvalContext& context) const { return function(context, *parameter, *value); }
};

// Returns a partly filled Condition at the first failure. Without a value, nothing else is read.
// If the word or kind read fails, ParseParam is never called and parameter stays empty.
Condition Compile(const StreamWriter& valueReference, uint32_t word, uint32_t kind, const StreamWriter& parameter,
                  IRuleSetTables& tables) {
  // The four parts go back to back into one stream, so a parser that reads too much or too little
  // shifts what the next one sees.
  const StreamWriter stream = StreamWriter().Append(valueReference).Varint(word).Varint(kind).Append(parameter);
  StreamReader reader = stream.Reader();
  Condition condition;
  // ParseValue fills width for the value it parsed. ParseParam uses it, for example to cut a
  // number to 16 bits for a u16 value or to make it a bool at width 8.
  uint32_t width = 0;
  condition.value = ParseValue(reader, tables, kCondition, nullptr, &width);
  uint32_t readWord = 0;
  uint32_t readKind = 0;
  if (!condition.value || !reader.ReadUInt32(readWord) || !reader.ReadUInt32(readKind)) return condition;
  // A clear case bit means any case. Word 0x03 gives caseFlag true and 0x83 gives false, and
  // ParseParam takes the flag when it builds the parameter.
  const bool caseFlag = (readWord & kCaseSensitiveBit) == 0;
  condition.parameter = ParseParam(reader, readKind, caseFlag, width, kCondition, tables);
  // The operator is picked from the word with its case bit removed and from the built parameter,
  // because case handling has already gone into the parameter.
  if (condition.parameter) condition.function = SelectOperator(readWord & ~kCaseSensitiveBit, *condition.parameter);
  // The condition must use up every byte written for it. A parser that stops early leaves bytes
  // and fails here.
  EXPECT_TRUE(reader.AtEnd());
  return condition;
}

// Each helper encodes one parameter or value reference as a StreamWriter piece. The two Ref
// overloads write a plain field reference or a side-qualified one.
StreamWriter Text(std::u16string_view text) { return StreamWriter().WString(text); }
StreamWriter Texts(std::initializer_list<std::u16string_view> texts) { return StreamWriter().WStringList(texts); }
StreamWriter Number(uint64_t number) { return StreamWriter().Varint(number); }
StreamWriter Numbers(std::initializer_list<uint64_t> numbers) { return StreamWriter().NumberList(numbers); }
StreamWriter Ref(uint32_t id) { return StreamWriter().Field(id); }
StreamWriter Ref(uint32_t id, uint32_t side) { return StreamWriter().SideField(id, side); }

// Rule fields the cases read, and the event fields behind them.
constexpr uint32_t kCommandLine = 1;   // text, field 10
constexpr uint32_t kParentPath = 3;    // text, field 7 (side 0)
constexpr uint32_t kLocalPort = 9;     // u16, field 158
constexpr uint32_t kDirection = 11;    // u32, field 156
constexpr uint32_t kSessionType = 12;  // u32, field 136
constexpr uint32_t kErrorCode = 13;    // i32, field 137
constexpr uint32_t kSignTrusted = 25;  // bool, field 130
constexpr uint32_t kBytesSend = 29;    // u64, field 160
constexpr uint32_t kHttpMethod = 67;   // u8, field 174

// One matrix row: the value reference, the event fields to set (event field code and value), the
// operator word with its case bit, the parameter kind and its encoding, and the expected result.
struct OperatorCase {
  const char* what;
  StreamWriter value;
  std::vector<std::pair<uint32_t, FieldValue>> fields;
  uint32_t word;
  uint32_t kind;
  StreamWriter parameter;
  bool expected;
};

// Event field 10 is what the CommandLine rule field reads.
std::vector<std::pair<uint32_t, FieldValue>> Command(std::u16string text) { return {{10, std::move(text)}}; }
// Sets one event field of any code, for the numeric and bool rows.
std::vector<std::pair<uint32_t, FieldValue>> Field(uint32_t code, FieldValue value) {
  return {{code, std::move(value)}};
}

// The rows are built once, on first call, in a function-local static. Worked cases: a u16 value
// 443 equals 443 + 65536 because the parameter is cut to 16 bits. An i32 of -1 is read as
// 0xFFFFFFFF unsigned, so it is greater than 0x7FFFFFFF. At width 8 a parameter of 3 becomes true,
// so it matches a stored byte 1 but not 3. Kind 1 on the u32 0x101 compares its low byte, 1. An
// absent numeric field reads as 0.
const std::vector<OperatorCase>& OperatorMatrix() {
  // Kinds used: 0 is a number at the value's width, 1 to 3 fix the width, 4 a text, 5 a text list,
  // 7 a regex, 10 a number list and 11 a second value. On texts, codes 0 to 4 and 9 are equals,
  // ends with, starts with, contains, contains every and in order. On numbers, 3 and 4 test some
  // or every bit, and 5 to 8 are greater, greater-or-equal, less and less-or-equal. A code that
  // does not fit the parameter still compiles and evaluates false.
  static const std::vector<OperatorCase> cases = {
      // Texts: bit 0x80 of the word asks for case-sensitive comparison.
      {"text equals, any case", Ref(kCommandLine), Command(u"ABC"), 0x00, 4, Text(u"abc"), true},
      {"text equals, lower", Ref(kCommandLine), Command(u"abc"), 0x00, 4, Text(u"abc"), true},
      {"text equals, exact case differs", Ref(kCommandLine), Command(u"ABC"), 0x80, 4, Text(u"abc"), false},
      {"text equals, exact", Ref(kCommandLine), Command(u"abc"), 0x80, 4, Text(u"abc"), true},
      {"text equals needs the same length", Ref(kCommandLine), Command(u"abcd"), 0x00, 4, Text(u"abc"), false},
      {"ends with", Ref(kCommandLine), Command(u"cmd.EXE"), 0x01, 4, Text(u".exe"), true},
      {"ends with, exact", Ref(kCommandLine), Command(u"cmd.EXE"), 0x81, 4, Text(u".exe"), false},
      {"ends with, found elsewhere", Ref(kCommandLine), Command(u"a.exe.txt"), 0x01, 4, Text(u".exe"), false},
      {"ends with, value too short", Ref(kCommandLine), Command(u"exe"), 0x01, 4, Text(u".exe"), false},
      {"starts with", Ref(kCommandLine), Command(u"C:\\Windows\\x"), 0x02, 4, Text(u"c:\\win"), true},
      {"starts with, found elsewhere", Ref(kCommandLine), Command(u"x c:\\win"), 0x02, 4, Text(u"c:\\win"), false},
      {"starts with, value too short", Ref(kCommandLine), Command(u"c:"), 0x02, 4, Text(u"c:\\"), false},
      {"contains", Ref(kCommandLine), Command(u"PowerShell -enc"), 0x03, 4, Text(u"shell"), true},
      {"contains not", Ref(kCommandLine), Command(u"cmd /c"), 0x03, 4, Text(u"shell"), false},
      {"contains the empty text", Ref(kCommandLine), Command(u""), 0x83, 4, Text(u""), true},
      {"code 4 on a text", Ref(kCommandLine), Command(u"abc"), 0x04, 4, Text(u"abc"), false},
      {"text on a number value", Ref(kDirection), Field(156, uint32_t{5}), 0x00, 4, Text(u"5"), false},
      // Text lists.
      // clang-format off
      {"list equals any", Ref(kCommandLine), Command(u"CMD.EXE"), 0x00, 5, Texts({u"a", u"cmd.exe"}), true},
      {"list ends with any", Ref(kCommandLine), Command(u"run.VBS"), 0x01, 5, Texts({u".ps1", u".vbs"}), true},
      {"list ends with, found elsewhere", Ref(kCommandLine), Command(u"run.vbs.txt"), 0x01, 5, Texts({u".vbs"}), false},
      {"list starts with any", Ref(kCommandLine), Command(u"wscript x"), 0x02, 5, Texts({u"cscript", u"wscript"}), true},
      {"list starts with, found elsewhere", Ref(kCommandLine), Command(u"x wscript"), 0x02, 5, Texts({u"wscript"}), false},
      {"list contains any", Ref(kCommandLine), Command(u"a -nop b"), 0x03, 5, Texts({u"-enc", u"-nop"}), true},
      {"list contains every", Ref(kCommandLine), Command(u"a -nop -enc"), 0x04, 5, Texts({u"-enc", u"-nop"}), true},
      {"list contains not every", Ref(kCommandLine), Command(u"a -nop"), 0x04, 5, Texts({u"-enc", u"-nop"}), false},
      {"list in order", Ref(kCommandLine), Command(u"xaxb"), 0x09, 5, Texts({u"a", u"b"}), true},
      {"list out of order", Ref(kCommandLine), Command(u"xbxa"), 0x09, 5, Texts({u"a", u"b"}), false},
      {"list in order, overlapping", Ref(kCommandLine), Command(u"ab"), 0x09, 5, Texts({u"ab", u"b"}), true},
      {"empty list, code 0", Ref(kCommandLine), Command(u"x"), 0x00, 5, Texts({}), false},
      {"empty list, code 3", Ref(kCommandLine), Command(u"x"), 0x03, 5, Texts({}), false},
      {"empty list, code 4", Ref(kCommandLine), Command(u"x"), 0x04, 5, Texts({}), true},
      {"empty list, code 9", Ref(kCommandLine), Command(u"x"), 0x09, 5, Texts({}), true},
      {"list, code 5", Ref(kCommandLine), Command(u"x"), 0x05, 5, Texts({u"x"}), false},
      // clang-format on
      // Regular expressions (never upper-cased; case flag compiles them case-insensitive).
      {"regex code 0 is the whole text", Ref(kCommandLine), Command(u"xabcx"), 0x80, 7, Text(u"abc"), false},
      {"regex code 3 finds a part", Ref(kCommandLine), Command(u"xabcx"), 0x83, 7, Text(u"abc"), true},
      {"regex case-insensitive", Ref(kCommandLine), Command(u"ABC"), 0x00, 7, Text(u"abc"), true},
      {"regex case-sensitive", Ref(kCommandLine), Command(u"ABC"), 0x80, 7, Text(u"abc"), false},
      {"regex class and repeat", Ref(kCommandLine), Command(u"powershell -e JAB"), 0x03, 7,
       Text(u"-e(nc(odedcommand)?)?\\s+[a-z0-9+/=]{3}"), true},
      {"regex $ is the end of the text", Ref(kCommandLine), Command(u"x\ny"), 0x83, 7, Text(u"x$"), false},
      {"regex . is no line end", Ref(kCommandLine), Command(u"a\nc"), 0x80, 7, Text(u"a.c"), false},
      {"regex over a lone surrogate", Ref(kCommandLine), Command(std::u16string(u"a") + char16_t(0xD800) + u"b"), 0x83,
       7, Text(u"a.b"), true},
      // clang-format off
      {"regex over a long text", Ref(kCommandLine), Command(std::u16string(100000, u'a') + u"x"), 0x83, 7, Text(u"a.*x"), true},
      {"regex too complex to decide", Ref(kCommandLine), Command(std::u16string(1000, u'a')), 0x83, 7, Text(u"(a*)*b"), false},
      {"regex, code 4", Ref(kCommandLine), Command(u"abc"), 0x84, 7, Text(u"abc"), false},
      {"regex on a number value", Ref(kDirection), Field(156, uint32_t{5}), 0x83, 7, Text(u"5"), false},
      // clang-format on
      // Numbers, compared unsigned at the parameter's width.
      // clang-format off
      {"u32 equals", Ref(kDirection), Field(156, uint32_t{5}), 0x00, 0, Number(5), true},
      {"u32 some bit", Ref(kDirection), Field(156, uint32_t{5}), 0x03, 0, Number(4), true},
      {"u32 no bit", Ref(kDirection), Field(156, uint32_t{5}), 0x03, 0, Number(2), false},
      {"u32 every bit", Ref(kDirection), Field(156, uint32_t{5}), 0x04, 0, Number(5), true},
      {"u32 not every bit", Ref(kDirection), Field(156, uint32_t{5}), 0x04, 0, Number(7), false},
      {"u32 greater", Ref(kDirection), Field(156, uint32_t{5}), 0x05, 0, Number(4), true},
      {"u32 greater or equal", Ref(kDirection), Field(156, uint32_t{5}), 0x06, 0, Number(5), true},
      {"u32 less", Ref(kDirection), Field(156, uint32_t{5}), 0x07, 0, Number(5), false},
      {"u32 less or equal", Ref(kDirection), Field(156, uint32_t{5}), 0x08, 0, Number(5), true},
      {"u32 ends with is unsupported", Ref(kDirection), Field(156, uint32_t{5}), 0x01, 0, Number(5), false},
      {"u32 starts with is unsupported", Ref(kDirection), Field(156, uint32_t{5}), 0x02, 0, Number(5), false},
      {"u32 code 9", Ref(kDirection), Field(156, uint32_t{5}), 0x09, 0, Number(5), false},
      {"u16 parameter is cut to 16 bits", Ref(kLocalPort), Field(158, uint16_t{443}), 0x00, 0, Number(443 + 65536), true},
      {"u16 less", Ref(kLocalPort), Field(158, uint16_t{443}), 0x07, 0, Number(1024), true},
      {"u64 greater", Ref(kBytesSend), Field(160, uint64_t{1} << 40), 0x05, 0, Number(uint64_t{1} << 39), true},
      {"u64 every bit", Ref(kBytesSend), Field(160, ~uint64_t{0}), 0x04, 0, Number(uint64_t{3} << 62), true},
      {"i32 compared unsigned", Ref(kErrorCode), Field(137, int32_t{-1}), 0x05, 0, Number(0x7FFFFFFF), true},
      {"i32 equals its bits", Ref(kErrorCode), Field(137, int32_t{-1}), 0x00, 0, Number(0xFFFFFFFF), true},
      {"absent number reads 0", Ref(kDirection), {}, 0x00, 0, Number(0), true},
      // clang-format on
      // Width 8: the parameter becomes a bool; the value is read as a byte.
      {"u8 against 3 compares with 1", Ref(kHttpMethod), Field(174, uint8_t{3}), 0x00, 0, Number(3), false},
      {"u8 of 1 against 3", Ref(kHttpMethod), Field(174, uint8_t{1}), 0x00, 0, Number(3), true},
      {"bool true", Ref(kSignTrusted), Field(130, true), 0x00, 0, Number(1), true},
      {"bool against 0", Ref(kSignTrusted), Field(130, true), 0x00, 0, Number(0), false},
      {"bool code 3", Ref(kSignTrusted), Field(130, true), 0x03, 0, Number(1), false},
      // Kinds 1, 2, 3 fix the parameter's width whatever the value's.
      {"kind 1 on a u32 reads a byte", Ref(kDirection), Field(156, uint32_t{0x101}), 0x00, 1, Number(1), true},
      {"kind 1 on a u32, low byte 0", Ref(kDirection), Field(156, uint32_t{0x100}), 0x00, 1, Number(1), false},
      {"kind 2 on a u16", Ref(kLocalPort), Field(158, uint16_t{443}), 0x00, 2, Number(443), true},
      {"kind 3 on a u32", Ref(kDirection), Field(156, uint32_t{7}), 0x06, 3, Number(7), true},
      {"kind 2 on a text value", Ref(kCommandLine), Command(u"5"), 0x00, 2, Number(5), false},
      // Number lists.
      {"u32 list", Ref(kDirection), Field(156, uint32_t{7}), 0x00, 10, Numbers({1, 7}), true},
      {"u32 list without", Ref(kDirection), Field(156, uint32_t{7}), 0x00, 10, Numbers({1, 2}), false},
      {"u32 list, code 3", Ref(kDirection), Field(156, uint32_t{7}), 0x03, 10, Numbers({7}), false},
      {"u16 list", Ref(kLocalPort), Field(158, uint16_t{443}), 0x00, 10, Numbers({80, 443}), true},
      {"u64 list", Ref(kBytesSend), Field(160, uint64_t{1} << 40), 0x00, 10, Numbers({uint64_t{1} << 40}), true},
      // A second value.
      // clang-format off
      {"second text equals, any case", Ref(kCommandLine), {{10, u"Run X"}, {7, u"run x"}}, 0x00, 11, Ref(kParentPath, 0), true},
      {"second text equals, exact", Ref(kCommandLine), {{10, u"Run X"}, {7, u"run x"}}, 0x80, 11, Ref(kParentPath, 0), false},
      {"second text contained", Ref(kCommandLine), {{10, u"start C:\\A.EXE now"}, {7, u"c:\\a.exe"}}, 0x03, 11, Ref(kParentPath, 0), true},
      {"second u32 equals", Ref(kDirection), {{156, uint32_t{3}}, {136, uint32_t{3}}}, 0x00, 11, Ref(kSessionType), true},
      {"second u32 differs", Ref(kDirection), {{156, uint32_t{3}}, {136, uint32_t{4}}}, 0x00, 11, Ref(kSessionType), false},
      {"second bool is unsupported", Ref(kSignTrusted), {{130, true}}, 0x00, 11, Ref(kSignTrusted), false},
      {"second text against a number", Ref(kDirection), {{156, uint32_t{3}}, {7, u"3"}}, 0x00, 11, Ref(kParentPath, 0), false},
      // clang-format on
  };
  return cases;
}

// Every case gets a fresh event, context and fake tables, so no state passes from one row to the
// next.
TEST(RuleOperatorsTest, OperatorMatrix) {
  for (const OperatorCase& c : OperatorMatrix()) {
    TestEvent event;
    for (const auto& [code, value] : c.fields) event.Set(code, value);
    TestEvalContext context(event);
    FakeRuleSetTables tables;
    const Condition condition = Compile(c.value, c.word, c.kind, c.parameter, tables);
    // Even rows expected false must compile fully, so a false result comes from the operator and
    // not from a failed build. The assert stops the loop at the first row that does not build.
    ASSERT_TRUE(condition.value && condition.parameter) << c.what;
    EXPECT_EQ(condition.Evaluate(context), c.expected) << c.what;
  }
}

TEST(RuleOperatorsTest, NamedListsAreCopiedAndUpperCased) {
  TestEvent event;
  event.Set(10, u"run MIMIKATZ.exe");
  TestEvalContext context(event);
  FakeRuleSetTables tables;
  // Kind 6 takes a list id as its parameter, and the fake tables answer for id 5 with these two
  // texts.
  tables.namedLists[5] = {u"Mimikatz", u"rubeus"};
  // Contains-any with the case bit clear. The copied texts are upper-cased at compile time, so
  // "Mimikatz" is found in "run MIMIKATZ.exe".
  const Condition listed = Compile(Ref(kCommandLine), 0x03, 6, Number(5), tables);
  tables.namedLists[5].clear();  // a later change of the list does not reach the condition
  EXPECT_TRUE(listed.Evaluate(context));
  // This condition is compiled after the clear, so it copies an empty list and contains-any finds
  // nothing.
  EXPECT_FALSE(Compile(Ref(kCommandLine), 0x83, 6, Number(5), tables).Evaluate(context));
  // An id that no list defined compares against an empty list.
  EXPECT_FALSE(Compile(Ref(kCommandLine), 0x03, 6, Number(99), tables).Evaluate(context));
  // Contains-every over an empty list is true because nothing is required, as in the empty-list
  // rows of the matrix.
  EXPECT_TRUE(Compile(Ref(kCommandLine), 0x04, 6, Number(99), tables).Evaluate(context));
}

TEST(RuleOperatorsTest, TagOperatorsAskTheTagSetAndRegisterTheirKeys) {
  TestEvent event;
  TestEvalContext context(event);
  // Side 0 holds tags 10 and 11. Side 1 has no tag set, so every question about it gives false.
  context.entityTags[0] = context.MakeTagSet({10, 11});
  FakeRuleSetTables tables;
  const StreamWriter actingTags = Ref(kFieldIdTagSet, 0);
  const StreamWriter otherTags = Ref(kFieldIdTagSet, 1);  // that entity has no tag store

  // Kind 8 takes one tag id. Codes 3 and 4 both ask whether that tag is held, and code 0 gives
  // false even for a held tag.
  EXPECT_TRUE(Compile(actingTags, 0x03, 8, Number(10), tables).Evaluate(context));
  EXPECT_TRUE(Compile(actingTags, 0x04, 8, Number(11), tables).Evaluate(context));
  EXPECT_FALSE(Compile(actingTags, 0x03, 8, Number(12), tables).Evaluate(context));
  EXPECT_FALSE(Compile(actingTags, 0x00, 8, Number(10), tables).Evaluate(context));
  EXPECT_FALSE(Compile(otherTags, 0x03, 8, Number(10), tables).Evaluate(context));

  // tagQueries logs each tag the context is asked about, in order, which shows where the list
  // operators stop.
  context.tagQueries.clear();
  // Any over 12, 10, 11 asks 12 (missing), then 10 (held), and stops, so 11 is never asked.
  EXPECT_TRUE(Compile(actingTags, 0x03, 9, Numbers({12, 10, 11}), tables).Evaluate(context));
  EXPECT_EQ(context.tagQueries, (std::vector<uint32_t>{12, 10}));  // any: stops at the first held
  context.tagQueries.clear();
  EXPECT_FALSE(Compile(actingTags, 0x04, 9, Numbers({10, 12, 11}), tables).Evaluate(context));
  EXPECT_EQ(context.tagQueries, (std::vector<uint32_t>{10, 12}));  // all: stops at the first missing
  EXPECT_TRUE(Compile(actingTags, 0x04, 9, Numbers({10, 11}), tables).Evaluate(context));
  // An empty tag list gives false for both any and all, unlike the empty text list, where
  // contains-every is true.
  EXPECT_FALSE(Compile(actingTags, 0x03, 9, Numbers({}), tables).Evaluate(context));
  EXPECT_FALSE(Compile(actingTags, 0x04, 9, Numbers({}), tables).Evaluate(context));
  EXPECT_FALSE(Compile(otherTags, 0x04, 9, Numbers({10}), tables).Evaluate(context));

  // keyReaders logs each (condition id, tag) pair that parsing registers. Clearing it first leaves
  // only the two compilations below.
  tables.keyReaders.clear();
  Compile(actingTags, 0x03, 9, Numbers({5, 6}), tables);
  Compile(actingTags, 0x03, 8, Number(7), tables);
  // Keys are registered when the condition is compiled, with no evaluation: one pair per listed
  // tag, then one for the single tag.
  const std::vector<std::pair<uint32_t, uint32_t>> readers = {{kCondition, 5}, {kCondition, 6}, {kCondition, 7}};
  EXPECT_EQ(tables.keyReaders, readers);
}

TEST(RuleOperatorsTest, ParametersThatCannotBeBuilt) {
  FakeRuleSetTables tables;
  struct Case {
    const char* what;
    StreamWriter value;
    uint32_t kind;
    StreamWriter parameter;
  };
  const Case cases[] = {
      {"kind 0 on a text", Ref(kCommandLine), 0, Number(1)},
      {"kind 10 on a bool", Ref(kSignTrusted), 10, Numbers({1})},
      {"kind 10 on a text", Ref(kCommandLine), 10, Numbers({1})},
      {"unknown kind", Ref(kCommandLine), 12, Text(u"x")},
      {"second value of an unknown field", Ref(kCommandLine), 11, Ref(96)},
  };
  for (const Case& c : cases) {
    const StreamWriter stream = StreamWriter().Append(c.parameter);
    StreamReader reader = stream.Reader();
    // ParseParam is called directly: width 8 when the case's value is the bool field, 0 otherwise.
    // Each case therefore tests only the parameter kind against that width.
    const uint32_t width = c.value.Bytes()[0] == kSignTrusted ? 8 : 0;
    EXPECT_FALSE(ParseParam(reader, c.kind, true, width, kCondition, tables)) << c.what;
  }
}

TEST(RuleOperatorsTest, InvalidPatternRaisesTheRegexError) {
  FakeRuleSetTables tables;
  const StreamWriter pattern = Text(u"(abc");
  StreamReader reader = pattern.Reader();
  // An unclosed group in a regex parameter does not give a null result. The std::regex_error from
  // compiling it escapes ParseParam to the caller.
  EXPECT_THROW(ParseParam(reader, 7, true, 0, kCondition, tables), std::regex_error);
}

// Patterns come from outside: one that stops inside a construct is refused,
// or taken literally where the grammar allows it, without the compiler
// reading past its end (a memory checker sees every read: the end-to-end
// test runs such patterns through vexo-host under one).
TEST(RuleOperatorsTest, PatternsThatEndInsideAConstructAreReadOnlyToTheirEnd) {
  // Each entry is a pattern cut inside a construct, and whether MyRegEx must throw for it. Both
  // case settings are tried for each.
  const struct {
    std::u16string_view pattern;
    bool refused;
  } unfinished[] = {
      // inside a set
      {u"[", true},
      {u"[\\", true},
      {u"[a", true},
      {u"[a-", true},
      {u"[a-b", true},
      {u"[^", true},
      {u"[\\d", true},
      {u"[[:alpha:", true},
      {u"[[:", true},
      {u"[[=a", true},
      {u"[[.a", true},
      // inside an escape (a hexadecimal escape may be short)
      {u"\\", true},
      {u"a\\", true},
      {u"\\c", true},
      {u"\\x", true},
      {u"\\x4", false},
      // inside a group
      {u"(", true},
      {u"(unclosed", true},
      {u"(?", true},
      {u"(?:", true},
      {u"(?=a", true},
      {u"((a)", true},
      // inside a repetition (an unfinished brace is a literal)
      {u"a{", false},
      {u"a{1", false},
      {u"a{1,", false},
      {u"a{1,2", false},
      {u"*", true},
  };
  for (const auto& c : unfinished) {
    for (bool caseInsensitive : {false, true}) {
      // Narrows each UTF-16 unit to a char only for the failure message. Every pattern listed is
      // ASCII.
      const std::string shown(c.pattern.begin(), c.pattern.end());
      if (c.refused) {
        EXPECT_THROW(MyRegEx(std::u16string(c.pattern), caseInsensitive), std::regex_error) << shown;
      } else {
        EXPECT_NO_THROW(MyRegEx(std::u16string(c.pattern), caseInsensitive)) << shown;
      }
    }
  }
  // Every prefix of patterns that use each construct compiles or is refused.
  const std::u16string_view whole[] = {
      uR"((?:[a-z\d[:alpha:][=e=]-]{2,3}|\x41\u0042\cJ)+?(?!x)$)",
      uR"([^\]\\]*\b(a|b){1,}\\)",
  };
  // Lengths run from 0 to the full size, so the empty pattern and the complete one are both
  // compiled. A regex_error is swallowed because either outcome is accepted for a prefix.
  for (std::u16string_view pattern : whole) {
    for (size_t length = 0; length <= pattern.size(); ++length) {
      try {
        MyRegEx(std::u16string(pattern.substr(0, length)), true);
      } catch (const std::regex_error&) {
      }
    }
  }
}

TEST(RuleOperatorsTest, TruncatedParametersFailTheReader) {
  FakeRuleSetTables tables;
  // Pairs of a parameter kind and a complete encoding of a parameter for it. Multi-byte numbers
  // such as 300 and UINT64_MAX let cuts fall inside a single number as well as between parts.
  const std::pair<uint32_t, StreamWriter> cases[] = {
      // clang-format off
      {0, Number(UINT64_MAX)}, {4, Text(u"text")}, {5, Texts({u"a", u"b"})}, {6, Number(300)},
      {7, Text(u"a+")},        {8, Number(300)},   {9, Numbers({1, 300})}, {10, Numbers({1, 300})},
      {11, Ref(kParentPath, 1)},
      // clang-format on
  };
  for (const auto& [kind, parameter] : cases) {
    // Length stops one short of the whole encoding, so every reader gets a truncated parameter,
    // down to the empty one at length 0.
    for (size_t length = 0; length < parameter.Bytes().size(); ++length) {
      const StreamWriter cut = StreamWriter().Raw(std::span(parameter.Bytes().data(), length));
      StreamReader reader = cut.Reader();
      // Every kind is given width 32. A cut must give null and also leave the reader marked
      // failed, so truncation shows in the reader and not only in the missing result.
      EXPECT_FALSE(ParseParam(reader, kind, true, 32, kCondition, tables)) << kind << " cut to " << length;
      EXPECT_TRUE(reader.Failed()) << kind;
    }
  }
}

}  // namespace
}  // namespace Vexo::Ioa
