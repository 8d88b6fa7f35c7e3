// The searches of the customer data file and the Doorline build file, the
// query encoding and the operating-system facts.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/machine.h"
#include "tracking/fact_sources.h"
#include "tracking/query_encoding.h"
#include "tracking/tracking_event.h"

namespace Vexo::Tracking::Testing {
namespace {

struct SearchCase {
  std::string content;
  std::optional<std::string> expected;
};

// What the expressions the files are described by find, for small inputs.
std::optional<std::string> ExpressionFinds(const std::string& content, const char* expression) {
  std::smatch match;
  if (!std::regex_search(content, match, std::regex(expression, std::regex::ECMAScript))) {
    return std::nullopt;
  }
  return match[1].str();
}

constexpr char kCustomerExpression[] = "<CustomerGUID>\\{([^\\}]+)\\}</CustomerGUID>";
constexpr char kVersionExpression[] = "\"VERSION\"\\s*:\\s*\"([^\"]+)\"";

TEST(FactSearchTest, CustomerIdIsTheFirstWholeElementsValue) {
  const std::vector<SearchCase> cases = {
      {"<CustomerGUID>{ABC}</CustomerGUID>", "ABC"},
      {"x<CustomerGUID>{A}</CustomerGUID><CustomerGUID>{B}</CustomerGUID>", "A"},
      {"<CustomerGUID>{}</CustomerGUID><CustomerGUID>{B}</CustomerGUID>", "B"},
      {"<CustomerGUID>{A}</Customer><CustomerGUID>{B}</CustomerGUID>", "B"},
      {"<CustomerGUID>{A<CustomerGUID>{B}</CustomerGUID>", "A<CustomerGUID>{B"},
      {"<CustomerGUID>{A}}</CustomerGUID><CustomerGUID>{C}</CustomerGUID>", "C"},
      {"<CustomerGUID>{line\nbreak \"q\"}</CustomerGUID>", "line\nbreak \"q\""},
      {std::string("<CustomerGUID>{a\0b}</CustomerGUID>", 34), std::string("a\0b", 3)},
      {"<customerguid>{A}</customerguid>", std::nullopt},
      {"<CustomerGUID>{A", std::nullopt},
      {"<CustomerGUID>{A}", std::nullopt},
      {"<CustomerGUID>{A}</CustomerGUID", std::nullopt},
      {"", std::nullopt},
  };
  for (const SearchCase& item : cases) {
    const std::optional<std::string_view> found = FindCustomerId(item.content);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, item.expected) << item.content;
    EXPECT_EQ(ExpressionFinds(item.content, kCustomerExpression), item.expected) << item.content;
  }
}

TEST(FactSearchTest, VersionIsTheFirstQuotedValueAfterTheName) {
  const std::vector<SearchCase> cases = {
      {"{\"VERSION\": \"2.10.3\"}", "2.10.3"},
      {"\"VERSION\"\t\r\n :\v\f\"1\"", "1"},
      {"\"VERSION\":\"a b\"", "a b"},
      {"\"VERSION\": \"\", \"VERSION\": \"2\"", "2"},
      {"\"VERSION\" = \"1\", \"VERSION\": \"2\"", "2"},
      {"\"VERSION\": 1, \"VERSION\": \"3\"", "3"},
      {"\"VERSION\": \"\"VERSION\": \"4\"", "4"},
      {"\"VERSION\": \"VERSION\"", "VERSION"},
      {"\"version\": \"1\"", std::nullopt},
      {"\"VERSION\": \"1", std::nullopt},
      {"\"VERSION\": ", std::nullopt},
      {"\"VERSION\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const SearchCase& item : cases) {
    const std::optional<std::string_view> found = FindBuildConfigVersion(item.content);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, item.expected) << item.content;
    EXPECT_EQ(ExpressionFinds(item.content, kVersionExpression), item.expected) << item.content;
  }
}

// Inputs far larger than any stack: the searches answer without recursion.
TEST(FactSearchTest, LargeAndUnclosedFilesAreSearchedWithoutRecursion) {
  const std::string filler(8 << 20, 'A');
  EXPECT_FALSE(FindCustomerId("<CustomerGUID>{" + filler));
  EXPECT_FALSE(FindCustomerId("<CustomerGUID>{" + filler + "}"));
  EXPECT_EQ(FindCustomerId("<CustomerGUID>{" + filler + "}</CustomerGUID>")->size(), filler.size());
  EXPECT_FALSE(FindBuildConfigVersion("\"VERSION\": \"" + filler));
  EXPECT_FALSE(FindBuildConfigVersion("\"VERSION\"" + std::string(8 << 20, ' ')));
  EXPECT_EQ(FindBuildConfigVersion("\"VERSION\": \"" + filler + "\"")->size(), filler.size());
  // Many openings that never close, and many names without a value.
  std::string openings;
  std::string names;
  for (int i = 0; i < 100000; ++i) {
    openings += "<CustomerGUID>{";
    names += "\"VERSION\" :x";
  }
  EXPECT_FALSE(FindCustomerId(openings));
  EXPECT_FALSE(FindBuildConfigVersion(names));
}

TEST(QueryEncodingTest, EncodesOnlyWhatBreaksTheRequestLineOrTheQuery) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"SPID:1;V:8.1.0;MUID:x", u"SPID:1;V:8.1.0;MUID:x"},
      {u"C:\\Tools/run(x86)?!*'$,@[]~_.-", u"C:\\Tools/run(x86)?!*'$,@[]~_.-"},
      {u"a b", u"a%20b"},
      {u"a&b=c#d", u"a%26b%3Dc%23d"},
      {u"50%+1", u"50%25%2B1"},
      {u"\t\r\n\x7F", u"%09%0D%0A%7F"},
      {std::u16string(1, u'\0'), u"%00"},
      {u"\u00E9\u20AC", u"%C3%A9%E2%82%AC"},
      {u"", u""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(PercentEncode(text), expected) << std::string(expected.begin(), expected.end());
  }
}

TEST(OsFactsTest, HomeEditionFromTheStarterMetric) {
  for (const bool starter : {false, true}) {
    auto machine = Os::SimMachineBuilder()
                       .RegValue(Os::HKLM, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName",
                                 u"Windows 7 Starter")
                       .StarterEdition(starter)
                       .Install();
    OsFacts facts;
    ASSERT_TRUE(CollectOsFacts(facts));
    EXPECT_EQ(facts.name, u"Windows_7_Starter");
    EXPECT_EQ(facts.homeEdition, starter);
  }
}

}  // namespace
}  // namespace Vexo::Tracking::Testing
