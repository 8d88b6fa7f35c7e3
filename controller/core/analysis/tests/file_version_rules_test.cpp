// File-version rules: version strings of staged files, conditions on every
// field and operator, the group walk and the tag.
#include "controller/core/analysis/file_version_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "controller/core/analysis/version_rules.h"
#include "platform/os/machine.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

// Rule data bytes as the data file holds them.
class RuleBytes {
 public:
  // U32 returns int only so that calls can be chained with the comma operator, which runs them
  // left to right. The header holds the first value, the group count, then the words 5 and 0.
  RuleBytes(uint32_t first, uint32_t groups) { U32(first), U32(groups), U32(5), U32(0); }
  RuleBytes& Group(uint32_t conditions, uint32_t value) {
    // A group is its condition count, its value and two zero words; its conditions follow it
    // directly.
    U32(conditions), U32(value), U32(0), U32(0);
    return *this;
  }
  RuleBytes& Number(uint32_t field, uint32_t comparison, uint32_t value) {
    // A number condition: field, kind 4, comparison, count 1, a zero word, then the value.
    U32(field), U32(4), U32(comparison), U32(1), U32(0), U32(value);
    return *this;
  }
  RuleBytes& Texts(uint32_t field, uint32_t comparison, std::vector<std::u16string> texts) {
    // A text condition: field, kind 1, comparison, the number of texts, a zero word, then each
    // text as UTF-16 code units ending in a 0 unit.
    U32(field), U32(1), U32(comparison), U32(static_cast<uint32_t>(texts.size())), U32(0);
    for (const auto& text : texts) {
      for (char16_t unit : text) U16(unit);
      U16(0);
    }
    return *this;
  }
  VersionRuleList List() const {
    VersionRuleList list;
    // A parse failure fails the test, but the list is still returned so the test goes on.
    EXPECT_TRUE(list.ParseVersionRules(m_bytes));
    return list;
  }

 private:
  int U32(uint32_t value) {
    // Little-endian: for example 0x30 becomes the bytes 30 00 00 00.
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return 0;
  }
  void U16(char16_t unit) {
    m_bytes.push_back(static_cast<uint8_t>(unit));
    m_bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  std::vector<uint8_t> m_bytes;
};

VersionRuleCondition TextCondition(uint32_t field, uint32_t comparison, std::vector<std::u16string> texts) {
  VersionRuleCondition condition;
  condition.selector = field;
  condition.valueKind = kVersionRuleTextKind;
  condition.comparison = comparison;
  condition.count = static_cast<uint32_t>(texts.size());
  condition.texts = std::move(texts);
  return condition;
}

VersionRuleCondition NumberCondition(uint32_t field, uint32_t kind, uint32_t comparison, uint32_t value) {
  VersionRuleCondition condition;
  condition.selector = field;
  condition.valueKind = kind;
  condition.comparison = comparison;
  condition.count = 1;
  condition.value = value;
  return condition;
}

FileVersionRecord ShellRecord() {
  FileVersionRecord record;
  // The field-1 text holds bars; the cases show that a rule text with a bar is compared from its
  // third character.
  record.canonicalPath = u"3|SYSTEM|\\CMD.EXE";
  record.imagePath = u"3|WINDOWS|\\explorer.exe";
  record.commandLine = u"cmd.exe /c whoami";
  record.operationType = 4;
  record.companyName = u"Example Corporation";
  return record;
}

TEST(FileVersionRulesTest, ReadsTheStringsOfTheFirstTranslation) {
  Os::FileEntry tool;
  tool.path = u"C:\\Tools\\tool.exe";
  tool.content = "MZ";
  // The first translation carries a language and code page; the second table's strings are never
  // read, so ProductName stays unset.
  tool.version = {{.language = 0x0407,
                   .codePage = 0x04E4,
                   .strings = {{u"CompanyName", u"Maker"}, {u"OriginalFilename", u"tool.exe"}}},
                  {.strings = {{u"CompanyName", u"Second table"}, {u"ProductName", u"Not read"}}}};
  auto machine = Os::SimMachineBuilder().File(tool).File(u"C:\\Tools\\plain.exe", "MZ").Install();

  FileVersionRecord record;
  ReadFileVersionStrings(nullptr, u"C:\\Tools\\tool.exe", record);
  EXPECT_EQ(record.companyName, u"Maker");
  EXPECT_EQ(record.originalFilename, u"tool.exe");
  EXPECT_FALSE(record.productName.has_value());
  EXPECT_FALSE(record.internalName.has_value());

  FileVersionRecord none;
  ReadFileVersionStrings(nullptr, u"C:\\Tools\\plain.exe", none);
  ReadFileVersionStrings(nullptr, u"C:\\Tools\\missing.exe", none);
  EXPECT_FALSE(none.companyName.has_value());
  // A missing string never matches, not even by "does not end with".
  EXPECT_FALSE(TestVersionRuleCondition(TextCondition(kVersionFieldCompanyName, 5, {u"x"}), none));
}

TEST(FileVersionRulesTest, ConditionsByFieldAndOperator) {
  const FileVersionRecord record = ShellRecord();
  struct Case {
    const char* name;
    VersionRuleCondition condition;
    bool matches;
  };
  // Kind 2 compares one byte: 0x104 keeps its low byte 4, which equals the record's operationType
  // 4. Comparison 6 is at least, 1 equal and 5 not equal.
  const Case cases[] = {
      {"token text from the third character", TextCondition(1, 1, {u"SYSTEM|\\cmd.exe"}), true},
      {"token text starts", TextCondition(1, 3, {u"system|"}), true},
      {"whole text without a bar", TextCondition(1, 1, {u"SYSTEM\\cmd.exe"}), false},
      {"second text with a bar still offset", TextCondition(1, 1, {u"nothing", u"SYSTEM|\\CMD.exe"}), true},
      {"wildcard without offset", TextCondition(1, 7, {u"*\\cmd.exe"}), true},
      {"wildcard prefix allowance", TextCondition(1, 7, {u"3|SYS"}), true},
      {"ends with", TextCondition(3, 2, {u"EXPLORER.EXE"}), true},
      {"does not end with", TextCondition(3, 5, {u"explorer.exe"}), false},
      {"does not end with, other text", TextCondition(3, 5, {u"cmd.exe"}), true},
      {"contains ignoring case", TextCondition(10, 4, {u"WHOAMI"}), true},
      {"contains nothing", TextCondition(10, 4, {u"net "}), false},
      {"company equals ignoring case", TextCondition(5, 1, {u"example corporation"}), true},
      {"no history path", TextCondition(4, 4, {u""}), false},
      {"unknown operator", TextCondition(10, 6, {u"cmd"}), false},
      {"unknown field", TextCondition(9, 4, {u""}), false},
      {"type at least 3", NumberCondition(11, 4, 6, 3), true},
      {"type at least 5", NumberCondition(11, 5, 6, 5), false},
      {"type equal", NumberCondition(11, 2, 1, 0x104), true},  // one byte wide
      {"type not equal", NumberCondition(11, 3, 5, 4), false},
      {"number on a text field", NumberCondition(10, 4, 1, 4), false},
      {"texts on the number field", TextCondition(11, 1, {u"4"}), false},
      {"unknown number operator", NumberCondition(11, 4, 2, 4), false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(TestVersionRuleCondition(test.condition, record), test.matches) << test.name;
  }
}

TEST(FileVersionRulesTest, GroupWalkAndTag) {
  // Empty group, a group whose value is 0, a failing group, then the match.
  const VersionRuleList list = RuleBytes(0xA5, 5)
                                   .Group(0, 0x10)
                                   .Group(1, 0)
                                   .Texts(10, 4, {u"cmd"})
                                   .Group(2, 0x20)
                                   .Texts(10, 4, {u"cmd"})
                                   .Number(11, 1, 9)
                                   .Group(2, 0x30)
                                   .Number(11, 6, 3)
                                   .Texts(1, 1, {u"SYSTEM|\\cmd.exe"})
                                   .Group(1, 0x40)
                                   .Number(11, 6, 0)
                                   .List();
  EXPECT_EQ(MatchFileVersionRules(list, ShellRecord()), 0x30u);
  FileVersionRecord other = ShellRecord();
  other.canonicalPath = u"3|SYSTEM|\\notepad.exe";
  // With notepad the fourth group's path text fails, and the fifth group's "type at least 0" gives
  // 0x40.
  EXPECT_EQ(MatchFileVersionRules(list, other), 0x40u);
  EXPECT_EQ(MatchFileVersionRules(VersionRuleList(), other), 0u);

  // A tag is given only inside a range of identifiers; these four calls probe one below its start,
  // its start, its end and one past its end.
  EXPECT_EQ(GetVersionRuleTag(list, 23128152), u"");
  EXPECT_EQ(GetVersionRuleTag(list, 23128153), u"G5");
  EXPECT_EQ(GetVersionRuleTag(list, 23128262), u"G5");
  EXPECT_EQ(GetVersionRuleTag(list, 23128263), u"");
  // A list with zero groups still gives a tag, G1, for identifier 1.
  EXPECT_EQ(GetVersionRuleTag(RuleBytes(0, 0).List(), 1), u"G1");
  // A null list gives an empty text, and a list gives the same tag as GetVersionRuleTag.
  EXPECT_EQ(GetFileVersionFieldsText(nullptr, 23128153), u"");
  EXPECT_EQ(GetFileVersionFieldsText(&list, 23128153), u"G5");
}

}  // namespace
