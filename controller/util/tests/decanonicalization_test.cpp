// The real path behind a canonical text that a log line carried, from the
// log object's remembered paths: codes, buffer handling and lookups.
#include <gtest/gtest.h>

#include <string>

#include "controller/util/paths/decanonicalization.h"
#include "controller/util/paths/remembered_path_list.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "framework/vexo_result.h"

namespace UtilTest {
namespace {

using Vexo::Controller::DecanonicalizePathForExport;
using Vexo::Controller::RememberedPathList;

// Runs the lookup into a buffer of `capacity` units filled with 'x'.
struct Lookup {
  uint32_t code = 0;
  uint32_t size = 0;
  std::u16string buffer;
};
Lookup Ask(RememberedPathList& list, const char16_t* text, const char16_t* suffix, uint32_t capacity = 64) {
  Lookup lookup;
  lookup.buffer.assign(capacity + 1, u'x');
  lookup.size = capacity;
  lookup.code = DecanonicalizePathForExport(list, text, suffix, lookup.buffer.data(), &lookup.size);
  return lookup;
}

TEST(DecanonicalizationTest, ArgumentsAndEmptyList) {
  RememberedPathList list;
  char16_t buffer[8] = {};
  uint32_t size = 8;
  EXPECT_EQ(DecanonicalizePathForExport(list, nullptr, u"", buffer, &size), VEXO_E_INVALIDARG);
  EXPECT_EQ(DecanonicalizePathForExport(list, u"3|\\a", nullptr, buffer, &size), VEXO_E_INVALIDARG);
  EXPECT_EQ(DecanonicalizePathForExport(list, u"3|\\a", u"", nullptr, &size), VEXO_E_INVALIDARG);
  EXPECT_EQ(DecanonicalizePathForExport(list, u"3|\\a", u"", buffer, nullptr), VEXO_E_INVALIDARG);
  EXPECT_EQ(Ask(list, u"3|\\a", u"").code, VEXO_E_NO_ENTRY);
}

TEST(DecanonicalizationTest, KeyAndPlainLookups) {
  RememberedPathList list;
  list.RememberCanonicalPath(u"3|WINDOWS|\\a.exe", u"C:\\Windows\\a.exe", u"");
  list.RememberCanonicalPath(u"3|WINDOWS|\\a.exe", u"C:\\Windows\\a.exe (ads)", u":Zone");
  list.RememberCanonicalPath(u"3|\\Data\\B.txt", u"D:\\Data\\B.txt", u"");

  // With a suffix: by key, case-insensitively.
  Lookup byKey = Ask(list, u"3|windows|\\A.EXE", u":ZONE");
  EXPECT_EQ(byKey.code, VEXO_OK);
  EXPECT_EQ(byKey.buffer.substr(0, byKey.size + 1), std::u16string(u"C:\\Windows\\a.exe (ads)") + u'\0');
  // An empty suffix: plain comparison of the canonical texts; the newer of
  // the two matching entries answers.
  Lookup plain = Ask(list, u"3|WINDOWS|\\A.exe", u"");
  EXPECT_EQ(plain.code, VEXO_OK);
  EXPECT_EQ(plain.buffer.substr(0, plain.size), u"C:\\Windows\\a.exe (ads)");
  // Without the digit form: compared after the entry's digit and bar.
  Lookup bare = Ask(list, u"\\data\\b.TXT", u"");
  EXPECT_EQ(bare.code, VEXO_OK);
  EXPECT_EQ(bare.buffer.substr(0, bare.size), u"D:\\Data\\B.txt");
  // A suffix with a text not in digit form: plain comparison too.
  EXPECT_EQ(Ask(list, u"\\Data\\B.txt", u":x").code, VEXO_OK);
  EXPECT_EQ(Ask(list, u"3|WINDOWS|\\a.exe", u":other").code, VEXO_E_NO_ENTRY);
  EXPECT_EQ(Ask(list, u"4|WINDOWS|\\a.exe", u"").code, VEXO_E_NO_ENTRY);
}

TEST(DecanonicalizationTest, SmallBufferIsLeftUntouched) {
  RememberedPathList list;
  list.RememberCanonicalPath(u"3|\\abc", u"C:\\abc", u"");  // 6 units
  Lookup exact = Ask(list, u"3|\\abc", u"", 6);
  EXPECT_EQ(exact.code, VEXO_E_MORE_DATA);
  EXPECT_EQ(exact.size, 6u);
  EXPECT_EQ(exact.buffer, std::u16string(7, u'x'));
  Lookup fits = Ask(list, u"3|\\abc", u"", 7);
  EXPECT_EQ(fits.code, VEXO_OK);
  EXPECT_EQ(fits.size, 6u);
  EXPECT_EQ(fits.buffer, std::u16string(u"C:\\abc") + u'\0' + u'x');
}

TEST(DecanonicalizationTest, ListKeepsTheNewestHundredOnce) {
  RememberedPathList list;
  EXPECT_TRUE(list.RememberCanonicalPath(u"3|\\dup", u"C:\\first", u""));
  EXPECT_FALSE(list.RememberCanonicalPath(u"3|\\DUP", u"C:\\second", u""));  // already stored
  EXPECT_EQ(Ask(list, u"3|\\dup", u"").buffer.substr(0, 8), u"C:\\first");
  for (int index = 0; index < 100; ++index) {
    std::u16string text = u"3|\\f";
    for (char digit : std::to_string(index)) text += static_cast<char16_t>(digit);
    list.RememberCanonicalPath(text, u"C:" + text.substr(2), u"");
  }
  EXPECT_EQ(list.Entries().size(), RememberedPathList::kMostEntries);
  EXPECT_EQ(Ask(list, u"3|\\dup", u"").code, VEXO_E_NO_ENTRY);  // dropped as the oldest
  EXPECT_EQ(Ask(list, u"3|\\f0", u"").code, VEXO_OK);
  EXPECT_EQ(list.Entries().front().canonicalLower, u"3|\\f99");
  // A dropped entry's key is gone with it: the text is remembered again,
  // and then the oldest left goes.
  EXPECT_TRUE(list.RememberCanonicalPath(u"3|\\dup", u"C:\\third", u""));
  EXPECT_FALSE(list.RememberCanonicalPath(u"3|\\Dup", u"C:\\fourth", u""));
  EXPECT_EQ(Ask(list, u"3|\\dup", u"").buffer.substr(0, 8), u"C:\\third");
  EXPECT_EQ(Ask(list, u"3|\\f0", u"").code, VEXO_E_NO_ENTRY);
  EXPECT_EQ(list.Entries().size(), RememberedPathList::kMostEntries);
}

// The key is the hash of canonical text and suffix lower-cased and then
// upper-cased, whatever their units and length.
TEST(DecanonicalizationTest, KeyOfLowerCasedThenUpperCasedText) {
  const std::u16string longText = u"3|\\" + std::u16string(600, u'\u0130');
  const struct Case {
    const char* name;
    std::u16string canonical;
    std::u16string suffix;
  } cases[] = {
      {"ASCII", u"3|WINDOWS|\\Explorer.exe", u":Zone.Identifier"},
      {"empty suffix", u"3|\\a", u""},
      // Dotted capital I lower-cases to i, which upper-cases to I; sigma and
      // a surrogate pair beside it.
      {"beyond ASCII", u"3|\\\u0130stanbul\\\u03a3\u03c3\u03c2\xe9", u":\u0130\xc9\U0001F600"},
      {"longer than the stack's room", longText, u":\u0130"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Vexo::Controller::ProcessLocale;
    EXPECT_EQ(RememberedPathList::KeyOf(c.canonical, c.suffix),
              Vexo::Controller::HashPathKey(ProcessLocale::ToLower(c.canonical + c.suffix)));
  }
  EXPECT_EQ(RememberedPathList::KeyOf(u"3|\\\u0130", u""), RememberedPathList::KeyOf(u"3|\\i", u""));
  EXPECT_NE(RememberedPathList::KeyOf(u"3|\\\u0130", u""), Vexo::Controller::HashPathKey(u"3|\\\u0130"));
}

}  // namespace
}  // namespace UtilTest
