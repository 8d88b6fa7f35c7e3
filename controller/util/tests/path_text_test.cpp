// Path prefixes and last path components.
#include <gtest/gtest.h>

#include <string>

#include "controller/util/paths/path_text.h"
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

}  // namespace
