#include "ioa/engine/engine_text.h"

#include <gtest/gtest.h>

namespace Vexo::Ioa {
namespace {

TEST(EngineTextTest, Utf8ToWideRefusesIllFormedTextAndEndsAtTheFirstNul) {
  EXPECT_EQ(Utf8ToWide("plain"), u"plain");
  EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC \xF0\x9F\x98\x80"), u"\u20AC \U0001F600");
  EXPECT_EQ(Utf8ToWide(std::string_view("ab\0cd", 5)), u"ab");
  EXPECT_EQ(Utf8ToWide(""), u"");
  // Ill-formed: a lone continuation byte, a truncated sequence, an encoded
  // surrogate, an overlong form; also when the bad byte follows a NUL.
  for (std::string_view bad :
       {std::string_view("a\x80"), std::string_view("\xE2\x82"), std::string_view("\xED\xA0\x80"),
        std::string_view("\xC0\xAF"), std::string_view("ok\0\xFF", 4)}) {
    EXPECT_EQ(Utf8ToWide(bad), u"") << bad.size();
  }
}

TEST(EngineTextTest, PathParts) {
  EXPECT_EQ(GetFileExtensionText(u"C:\\dir\\file.tar.gz"), u"gz");
  EXPECT_EQ(GetFileExtensionText(u"C:\\dir\\readme"), u"C:\\dir\\readme");
  EXPECT_EQ(GetFileExtensionText(u"name."), u"");
  EXPECT_EQ(GetDirectoryPart(u"C:\\dir\\file.txt"), std::u16string_view(u"C:\\dir\\"));
  EXPECT_EQ(GetDirectoryPart(u"\\\\server\\"), std::u16string_view(u"\\\\server\\"));
  EXPECT_FALSE(GetDirectoryPart(u"file.txt"));
}

TEST(EngineTextTest, UpperCopyKeepsTheLength) {
  EXPECT_EQ(ToUpperCopy(u"cmd.exe \u00e9\u0436"), u"CMD.EXE \u00c9\u0416");
  EXPECT_EQ(ToUpperCopy(u"stra\u00dfe").size(), 6u);  // no expansion of sharp s
}

}  // namespace
}  // namespace Vexo::Ioa
