#include "platform/os/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/security.h"

namespace Vexo::Os {
namespace {

std::vector<std::u16string> Split(const char16_t* line) {
  int count = -1;
  LPWSTR* arguments = CommandLineToArgvW(line, &count);
  EXPECT_NE(arguments, nullptr);
  std::vector<std::u16string> result;
  if (arguments == nullptr) {
    return result;
  }
  for (int index = 0; index < count; ++index) {
    result.emplace_back(arguments[index]);
  }
  EXPECT_EQ(arguments[count], nullptr);
  LocalFree(arguments);
  return result;
}

struct SplitCase {
  const char16_t* line;
  std::vector<std::u16string> arguments;
};

// The documented examples (after a program name), and the program-name and
// blank rules.
TEST(CommandLineToArgvWTest, SplitsAsDocumented) {
  const SplitCase cases[] = {
      {u"p \"a b c\" d e", {u"p", u"a b c", u"d", u"e"}},
      {u"p \"ab\\\"c\" \"\\\\\" d", {u"p", u"ab\"c", u"\\", u"d"}},
      {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
      {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
      {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
      {u"p a\"b\"\" c d", {u"p", u"ab\" c d"}},
      // Backslashes without a quote stay; a trailing one too.
      {u"p C:\\dir\\ x\\", {u"p", u"C:\\dir\\", u"x\\"}},
      // The well-known trailing-backslash trap: \" escapes the quote.
      {u"p \"c:\\temp\\\" o3", {u"p", u"c:\\temp\" o3"}},
      // An unterminated quote runs to the end.
      {u"p \"open to the end", {u"p", u"open to the end"}},
      // Tabs separate; blanks at the end are ignored; "" alone is an empty argument.
      {u"p\ta\t\tb   ", {u"p", u"a", u"b"}},
      {u"p \"\" x", {u"p", u"", u"x"}},
      // Program name: quotes only, backslashes as they are, ends at its closing quote.
      {u"\"C:\\Program Files\\a.exe\" -x", {u"C:\\Program Files\\a.exe", u"-x"}},
      {u"\"C:\\dir\\\\\" y", {u"C:\\dir\\\\", u"y"}},
      {u"\"C:\\Windows\\cmd.exe\"/c dir", {u"C:\\Windows\\cmd.exe", u"/c", u"dir"}},
      {u"C:\\a\\b.exe\"x y\" z", {u"C:\\a\\b.exe\"x", u"y z"}},
      {u"\"unterminated program", {u"unterminated program"}},
      // A leading blank gives an empty program name.
      {u"  a b", {u"", u"a", u"b"}},
      {u" ", {u""}},
  };
  for (const SplitCase& test : cases) {
    SCOPED_TRACE(std::string(test.line, test.line + std::char_traits<char16_t>::length(test.line)));
    EXPECT_EQ(Split(test.line), test.arguments);
  }
}

TEST(CommandLineToArgvWTest, EmptyLineGivesTheCurrentImagePath) {
  auto machine = SimMachineBuilder().Install();
  const std::vector<std::u16string> fromEmpty = Split(u"");
  ASSERT_EQ(fromEmpty.size(), 1u);
  EXPECT_FALSE(fromEmpty[0].empty());
  EXPECT_EQ(Split(nullptr), fromEmpty);
}

TEST(CommandLineToArgvWTest, RefusesAMissingCountPointer) {
  SetLastError(0);
  EXPECT_EQ(CommandLineToArgvW(u"a b", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct UnicodeCase {
  std::vector<unsigned char> bytes;
  bool unicode;
};

TEST(IsTextUnicodeTest, JudgesByTheDocumentedTests) {
  const UnicodeCase cases[] = {
      // clang-format off
      {{'W', 0, 'r', 0, 'i', 0, 't', 0, 'e', 0}, true},           // ASCII16
      {{0xFF, 0xFE, 0x41, 0x04}, true},                           // signature (FEFF little-endian)
      {{0xFE, 0xFF, 'a', 0}, false},                              // reversed signature
      {{'a', 0, 'b'}, false},                                     // odd length
      {{'a'}, false},                                             // too short
      {{'a', 0, 0, 0, 'b', 0}, false},                            // zero unit inside
      {{'a', 0, 0xFF, 0xFF}, false},                              // illegal unit
      {{0x10, 0x04, 0x11, 0x04, 0x20, 0x00, 0x12, 0x04}, true},   // Cyrillic with a blank
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, false},          // narrow text read as units
      // clang-format on
  };
  for (const UnicodeCase& test : cases) {
    EXPECT_EQ(IsTextUnicode(test.bytes.data(), static_cast<int>(test.bytes.size()), nullptr) != 0, test.unicode)
        << "case of " << test.bytes.size() << " bytes starting " << int{test.bytes[0]};
  }
  int tests = IS_TEXT_UNICODE_ASCII16;
  const unsigned char ascii16[] = {'o', 0, 'k', 0};
  EXPECT_NE(IsTextUnicode(ascii16, 4, &tests), 0);
  EXPECT_EQ(tests, IS_TEXT_UNICODE_ASCII16);
}

}  // namespace
}  // namespace Vexo::Os
