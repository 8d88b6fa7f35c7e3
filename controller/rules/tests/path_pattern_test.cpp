// The path-pattern matcher over canonical paths: one table of paths and
// patterns with the expected answer, and the list form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/rules/path_pattern.h"

namespace {

using namespace Vexo::Controller;

struct Case {
  const char16_t* path;
  const char16_t* pattern;
  bool matches;
};

const Case kCases[] = {
    // One component after the head.
    {u"3|APPDATA|\\setup.exe", u"3|APPDATA|/*", true},
    {u"3|APPDATA|\\Vendor\\setup.exe", u"3|APPDATA|/*", false},
    {u"3|APPDATA|\\", u"3|APPDATA|/*", false},
    {u"3|APPDATA|\\\\x.exe", u"3|APPDATA|/*", true},  // doubled separator: no empty component
    {u"3|APPDATA|\\Vendor\\setup.exe", u"3|APPDATA|/*/*", true},
    {u"3|APPDATA|\\setup.exe", u"3|APPDATA|/*/*", false},
    // "**" at the end of a pattern needs a folder path.
    {u"3|TEMP|\\Sub\\", u"3|TEMP|/**", true},
    {u"3|TEMP|\\Sub\\a.exe", u"3|TEMP|/**", false},
    {u"3|TEMP|\\Sub\\", u"3|TEMP|/*", true},  // a folder text meets a pattern ending in "\*"
    {u"3|TEMP|\\Sub\\", u"3|TEMP|/Sub/", true},
    {u"3|TEMP|\\Sub", u"3|TEMP|/Sub/", false},
    // "**" in the middle: any depth, also none.
    {u"3|APPDATA|\\a.exe", u"3|APPDATA|/**/*", true},
    {u"3|APPDATA|\\x\\y\\z\\a.exe", u"3|APPDATA|/**/*", true},
    {u"3|APPDATA|", u"3|APPDATA|/**/*", false},
    {u"3|TEMP|\\Sub\\a.exe", u"3|TEMP|/**/?*", true},
    {u"3|SYSTEM|\\cmd.exe", u"3|*/**/cmd.exe", true},
    {u"3|\\Tools\\Sub\\CMD.EXE", u"3|*/**/cmd.exe", true},
    {u"4|\\\\Server\\Share\\cmd.exe", u"3|*/**/cmd.exe", false},
    {u"3|SYSTEM|\\CMD.EXE", u"3|*/**/cmd.exe", true},  // case
    {u"3|a\\b\\c\\x\\b\\c\\d", u"3|a/**/b/c/**/d", true},
    {u"3|a\\b\\c\\d", u"3|a/**/b/c/**/b/c/**/d", false},
    {u"3|a\\b\\c\\b\\c\\d", u"3|a/**/b/c/**/b/c/**/d", true},
    {u"3|a\\b\\c", u"3|a/**/**/c", true},
    // "**" at the start.
    {u"3|SYSTEM|\\x\\cmd.exe", u"**/cmd.exe", true},
    {u"cmd.exe", u"**/cmd.exe", true},
    {u"3|SYSTEM|\\x\\cmd.exe", u"**/x", false},
    // The head is a component like any other.
    {u"3|\\x.exe", u"3|/*", true},
    {u"3|WINDOWS|\\x.exe", u"3|/*", false},
    {u"4|\\\\Server\\sysvol\\domain\\scripts\\a.bat", u"4|/*/SysVol/**/*", true},
    {u"4|\\\\Server\\NETLOGON\\a.bat", u"4|/*/SysVol/**/*", false},
    {u"4|", u"4|*", true},
    {u"4|x", u"4|*", true},
    {u"4|\\\\Server\\a.exe", u"4|*", false},
    // "**" only as a whole component.
    {u"3|TEMP|\\a.exe", u"3|TEMP|/**.exe", true},
    {u"3|TEMP|\\x\\a.exe", u"3|TEMP|/**.exe", false},
    // Empty texts.
    {u"", u"", true},
    {u"", u"**", true},
    {u"", u"*", false},
    {u"3|x", u"", false},
    {u"\\\\", u"", false},  // a folder text against a file pattern
    // '?' takes exactly one character.
    {u"3|TEMP|\\ab.exe", u"3|TEMP|/a?.exe", true},
    {u"3|TEMP|\\a.exe", u"3|TEMP|/a?.exe", false},
    // The pattern's separators may be either kind.
    {u"3|APPDATA|\\Vendor\\setup.exe", u"3|APPDATA|\\*\\*", true},
};

TEST(PathPatternTest, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(MatchPathPattern(c.path, c.pattern), c.matches)
        << std::string(std::u16string_view(c.path).begin(), std::u16string_view(c.path).end()) << " ~ "
        << std::string(std::u16string_view(c.pattern).begin(), std::u16string_view(c.pattern).end());
  }
}

TEST(PathPatternTest, ListIsTriedInOrderAndEmptyListMatchesNothing) {
  const std::vector<std::u16string> list = {u"3|TEMP|/*", u"3|APPDATA|/*"};
  EXPECT_TRUE(MatchAnyPathPattern(list, u"3|APPDATA|\\a.exe"));
  EXPECT_FALSE(MatchAnyPathPattern(list, u"3|WINDOWS|\\a.exe"));
  EXPECT_FALSE(MatchAnyPathPattern({}, u"3|APPDATA|\\a.exe"));
}

// Every way "**" can split the path, tried the slow way, agrees with the
// matcher on many generated cases.
bool Reference(const std::vector<std::u16string_view>& path, size_t i, const std::vector<std::u16string_view>& pattern,
               size_t k) {
  if (k == pattern.size()) return i == path.size();
  if (pattern[k] == u"**") {
    for (size_t j = i; j <= path.size(); ++j) {
      if (Reference(path, j, pattern, k + 1)) return true;
    }
    return false;
  }
  return i < path.size() && MatchPathComponent(path[i], pattern[k]) && Reference(path, i + 1, pattern, k + 1);
}

TEST(PathPatternTest, AgreesWithTryingEverySplit) {
  const std::u16string_view pieces[] = {u"a", u"b", u"**", u"*", u"?"};
  const std::u16string_view names[] = {u"a", u"b", u"ab"};
  uint32_t seed = 7;
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % range;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::u16string_view> path;
    std::vector<std::u16string_view> pattern;
    for (uint32_t n = next(6); n > 0; --n) path.push_back(names[next(3)]);
    for (uint32_t n = next(6); n > 0; --n) pattern.push_back(pieces[next(5)]);
    EXPECT_EQ(MatchPathComponents(path, pattern), Reference(path, 0, pattern, 0)) << round;
  }
}

}  // namespace
