// Path prefixes and last path components.
#include <gtest/gtest.h>

#include <string>

#include "controller/util/paths/path_text.h"
#include "controller/util/paths/path_unit_search.h"
#include "platform/text/text.h"

namespace {

using namespace Vexo::Controller;

TEST(PathText, PrefixForms) {
  const struct {
    std::u16string path;
    std::u16string plain;
    std::u16string extended;
    std::u16string ntObject;
  } cases[] = {
      {u"\\\\srv\\share\\f", u"\\\\srv\\share\\f", u"\\\\?\\UNC\\srv\\share\\f", u"\\??\\UNC\\srv\\share\\f"},
      {u"C:\\x", u"C:\\x", u"\\\\?\\C:\\x", u"\\??\\C:\\x"},
      {u"\\\\?\\UNC\\srv\\s", u"\\\\srv\\s", u"\\\\?\\UNC\\srv\\s", u"\\??\\UNC\\srv\\s"},
      {u"\\??\\UNC\\srv\\s", u"\\\\srv\\s", u"\\\\?\\UNC\\srv\\s", u"\\??\\UNC\\srv\\s"},
      {u"\\??\\C:\\x", u"C:\\x", u"\\\\?\\C:\\x", u"\\??\\C:\\x"},
      {u"\\\\?\\C:\\x", u"C:\\x", u"\\\\?\\C:\\x", u"\\??\\C:\\x"},
      {u"C:", u"C:", u"C:", u"C:"},
      {u"dir\\f", u"dir\\f", u"dir\\f", u"dir\\f"},
      {u"\\\\", u"\\\\", u"\\\\", u"\\\\"},
      {u"", u"", u"", u""},
      // Compared exactly: a lower-case "unc\" is not a UNC marker.
      {u"\\??\\unc\\srv\\s", u"unc\\srv\\s", u"unc\\srv\\s", u"unc\\srv\\s"},
      // Only one prefix is removed.
      {u"\\\\?\\\\??\\C:\\x", u"\\??\\C:\\x", u"\\??\\C:\\x", u"\\??\\C:\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Vexo::Text::Utf16ToUtf8(c.path));
    EXPECT_EQ(ToPlainPath(c.path), c.plain);
    EXPECT_EQ(ToExtendedLengthPath(c.path), c.extended);
    EXPECT_EQ(ToNtObjectPath(c.path), c.ntObject);
  }
  EXPECT_EQ(StripNtPathPrefix(u"\\\\?\\UNC\\srv"), u"UNC\\srv");
}

TEST(PathText, LastComponent) {
  const struct {
    std::u16string path;
    std::u16string fileName;
    std::u16string afterLastBackslash;
  } cases[] = {
      // clang-format off
      {u"abc", u"abc", u""},
      {u"C:\\d\\f", u"f", u"f"},
      {u"C:\\d\\", u"", u""},
      {u"\\", u"", u""},
      {u"", u"", u""},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Vexo::Text::Utf16ToUtf8(c.path));
    EXPECT_EQ(GetFileNameW(c.path), c.fileName);
    EXPECT_EQ(GetNameAfterLastBackslashW(c.path), c.afterLastBackslash);
  }
}

// The word-at-a-time searches answer as the unit-at-a-time ones of
// std::u16string_view: for the sought unit and a NUL at every place of
// texts around the word size, among units that differ from them in one
// byte or in their neighbouring lanes' bits (a lane error would find them
// or miss the sought one).
TEST(PathText, UnitSearchesAnswerAsTheViewsSearches) {
  const char16_t fillers[] = {u'a',   0x015C, 0x5C00, 0x5C5C, 0xFFFF, 0x8000,
                              0x7FFF, 0x0001, 0x005D, 0x005B, 0x0100, u'\0'};
  for (const char16_t sought : {u'\\', u'~', u'\0'}) {
    for (size_t length = 0; length <= 13; ++length) {
      for (const char16_t filler : fillers) {
        for (const char16_t second : {sought, u'\0'}) {
          // A place of `length` puts the unit nowhere.
          for (size_t at = 0; at <= length; ++at) {
            for (size_t other = 0; other <= length; ++other) {
              std::u16string text(length, filler);
              if (other < length) text[other] = second;
              if (at < length) text[at] = sought;
              const std::u16string_view view(text);
              const auto where = [&] {
                return testing::Message() << "length " << length << " filler " << int(filler) << " sought "
                                          << int(sought) << " at " << at << " other " << other;
              };
              EXPECT_EQ(FindUnit(view, sought), view.find(sought)) << where();
              EXPECT_EQ(FindLastUnit(view, sought), view.rfind(sought)) << where();
              EXPECT_EQ(UnitsBeforeNul(view), view.substr(0, view.find(u'\0')).size()) << where();
            }
          }
        }
      }
    }
  }
}

}  // namespace
