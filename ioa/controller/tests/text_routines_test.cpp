// The library's small text routines, id texts and event-time conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ioa/controller/event_time.h"
#include "ioa/controller/guid_text.h"
#include "ioa/controller/ioa_text.h"
#include "platform/os/guid.h"

namespace Vexo::IoaController {
namespace {

using ::testing::ElementsAre;

TEST(TextRoutinesTest, EndsWith) {
  const struct {
    std::u16string_view text;
    std::u16string_view suffix;
    bool ends;
  } cases[] = {
      {u"report.txt", u"", true},
      {u"report.txt", u".txt", true},
      {u"txt", u"report.txt", false},
      {u"report.txt", u".TXT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EndsWith(c.text, c.suffix), c.ends);
}

TEST(TextRoutinesTest, IsNotWinSxSPath) {
  EXPECT_FALSE(IsNotWinSxSPath(u"c:\\windows\\winsxs\\x86_a\\a.dll"));
  EXPECT_FALSE(IsNotWinSxSPath(u"\\\\?\\C:\\WINDOWS\\WinSxS\\b.dll"));
  EXPECT_TRUE(IsNotWinSxSPath(u"C:\\Windows\\System32\\b.dll"));
  EXPECT_TRUE(IsNotWinSxSPath(u":\\WINDOWS\\WinSx"));  // shorter than the folder text
  EXPECT_TRUE(IsNotWinSxSPath(nullptr));
}

TEST(TextRoutinesTest, SplittingLeavesOutEmptyPieces) {
  EXPECT_THAT(SplitText(u";a;;b,c;", u";,"), ElementsAre(u"a", u"b", u"c"));
  EXPECT_THAT(SplitText(u"", u";"), ElementsAre());
  EXPECT_THAT(SplitAtBar("first.exe|second.exe"), ElementsAre("first.exe", "second.exe"));
}

TEST(TextRoutinesTest, GetFileExtensionText) {
  EXPECT_EQ(GetFileExtensionText(u"archive.tar.gz"), u".gz");
  EXPECT_EQ(GetFileExtensionText(u"README"), u"README");
  EXPECT_EQ(GetFileExtensionText(u".profile"), u".profile");
  EXPECT_EQ(GetFileExtensionText(u""), u"");
}

TEST(TextRoutinesTest, ConversionsAndUpperCase) {
  EXPECT_EQ(Utf8ToWide("Gr\xC3\xBC\xC3\x9F"), u"Grüß");
  EXPECT_EQ(WideToUtf8(u"Grüß"), "Gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(ToUpperCopy(u"c:\\grüße"), u"C:\\GRÜßE");  // one unit for one: the length never changes
}

TEST(IdTextTest, FormatsBytesInStoredOrder) {
  IdBytes id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(FormatGuidText(id), u"00010203-0405-0607-0809-0A0B0C0D0E0F");
  EXPECT_EQ(ParseHexBytes(FormatGuidText(id)), id);
}

TEST(IdTextTest, ParsesEitherCaseAndIgnoresShortTexts) {
  EXPECT_EQ(ParseHexBytes(u"a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f"),
            ParseHexBytes(u"A0B1C2D3-E4F5-0617-2839-4A5B6C7D8E9F"));
  // The separators are skipped whatever they are; characters that are no
  // digit count 0.
  const std::optional<IdBytes> odd = ParseHexBytes(u"A0B1C2D3xE4F5x0617x2839x4A5B6C7D8E??");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ((*odd)[14], 0x8E);
  EXPECT_EQ((*odd)[15], 0x00);
  EXPECT_EQ(ParseHexBytes(u"A0B1C2D3-E4F5-0617-2839-4A5B6C7D8E9"), std::nullopt);
  EXPECT_EQ(ParseHexBytes(u""), std::nullopt);
}

TEST(IdTextTest, NewIdsComeFromTheSystemsGenerator) {
  const IdBytes first = NewGuid();
  const IdBytes second = NewGuid();
  EXPECT_NE(first, second);
  EXPECT_EQ(first[7] >> 4, 4);  // version 4: the third field's high nibble, stored last of its two bytes

  // A seeded generator repeats its ids, so a replayed scenario reports the same ones.
  Os::SeedGuids(42);
  const IdBytes seeded = NewGuid();
  Os::SeedGuids(42);
  EXPECT_EQ(NewGuid(), seeded);
  Os::UnseedGuids();
}

TEST(EventTimeTest, FileTimesBecomeNanosecondsSince1970) {
  constexpr uint64_t k1970 = 116'444'736'000'000'000;  // 1970-01-01 as a file time
  EXPECT_EQ(FileTimeToUnixSeconds(k1970 + 12'345'678), 1);
  EXPECT_EQ(FileTimeToEventTime(k1970 + 12'345'678), 1'234'000'000u);
  // Before 1970: second 0 and the millisecond part of the file time.
  EXPECT_EQ(FileTimeToUnixSeconds(k1970 - 10'000'000), 0);
  EXPECT_EQ(FileTimeToEventTime(1'230'000), 123'000'000u);
}

}  // namespace
}  // namespace Vexo::IoaController
