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
      {u"abc", u"abc", u""},
      {u"C:\\d\\f", u"f", u"f"},
      {u"C:\\d\\", u"", u""},
      {u"\\", u"", u""},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Vexo::Text::Utf16ToUtf8(c.path));
    EXPECT_EQ(GetFileNameW(c.path), c.fileName);
    EXPECT_EQ(GetNameAfterLastBackslashW(c.path), c.afterLastBackslash);
  }
}

// The word-at-a-time searches answer as the unit-at-a-time ones of
// std::u16string_view: for the sought unit at every place of texts around
// the word size, among units that differ from it in one byte or in its
// neighbouring lanes' bits (a lane error would find them or miss it).
TEST(PathText, UnitSearchesAnswerAsTheViewsSearches) {
  const char16_t others[] = {u'a', 0x015C, 0x5C00, 0x5C5C, 0xFFFF, 0x8000, 0x7FFF, 0x0001, 0x005D, 0x005B};
  for (const char16_t sought : {u'\\', u'~', u'\0'}) {
    for (size_t length = 0; length <= 13; ++length) {
      for (const char16_t filler : others) {
        std::u16string text(length, filler);
        const auto check = [&](const char* what) {
          const std::u16string_view view(text);
          SCOPED_TRACE(testing::Message() << what << " length " << length << " filler " << int(filler) << " sought "
                                          << int(sought));
          EXPECT_EQ(FindUnit(view, sought), view.find(sought));
          EXPECT_EQ(FindLastUnit(view, sought), view.rfind(sought));
          if (sought == u'\0') {
            const size_t nul = view.find(u'\0');
            EXPECT_EQ(UnitsBeforeNul(view), nul == std::u16string_view::npos ? length : nul);
          }
        };
        check("none");
        for (size_t at = 0; at < length; ++at) {
          text[at] = sought;
          check("one");
          for (size_t second = at + 1; second < length; ++second) {
            text[second] = sought;
            check("two");
            text[second] = filler;
          }
          text[at] = filler;
        }
      }
    }
  }
}

}  // namespace

