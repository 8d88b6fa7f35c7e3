// The log store's decisions on the injected clock: per-key and total counts,
// the Overquota report with its kind-101 line for the one banned key, the
// filterable keys, expiry after a day, kind 22, and the seen images.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "controller/log/log_line.h"
#include "controller/log/log_store.h"
#include "controller/util/text/text_encoding.h"
#include "log_test_support.h"
#include "platform/os/manual_clock.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

class LogStoreTest : public LogTestBase {
 protected:
  Vexo::Os::ScopedManualClock clock;
  CLogStore store{log.get()};

  void Count(const std::u16string& path, int32_t kind, int32_t subKind, uint32_t lines) {
    for (uint32_t index = 0; index < lines; ++index) EXPECT_FALSE(store.ShouldDropLine(path, kind, subKind, nullptr));
  }
};

TEST_F(LogStoreTest, QuotaReportBansTheNoisiestEligibleKeyAndMarksOthersFilterable) {
  const uint32_t limit = GetPerKeyLimit();
  Count(u"C:\\a.exe", 1, 8, limit + 1);
  Count(u"C:\\b.exe", 1, 9, limit + 2);
  Count(u"C:\\c.exe", 25, 4, 100);
  Count(u"C:\\d.exe", 1, 8, 99);
  Count(u"", 22, 0, GetLineQuota() - 2 * limit - 202);  // counted in the total only
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(store.TotalLines(), GetLineQuota());
  // The line that passes the quota is still written.
  EXPECT_FALSE(store.ShouldDropLine(u"C:\\e.exe", 1, 2, nullptr));
  EXPECT_EQ(store.TotalLines(), 0u);

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The kind-101 line of the banned key comes first, then the report.
  EXPECT_TRUE(lines[0].text.starts_with("101;")) << lines[0].text;
  EXPECT_NE(lines[0].text.find(";C:\\b.exe;1:9;" + std::to_string(limit + 2) + ";"), std::string::npos)
      << lines[0].text;
  const std::string expected = "Overquota;C:\\b.exe|||1:9|||" + std::to_string(limit + 2) + ";C:\\a.exe|||1:8|||" +
                               std::to_string(limit + 1) + ";C:\\c.exe|||25|||100;";
  EXPECT_TRUE(lines[1].text.starts_with("61;")) << lines[1].text;
  EXPECT_NE(lines[1].text.find(Base64EncodeString(expected)), std::string::npos) << lines[1].text;

  bool filterable = true;
  EXPECT_TRUE(store.ShouldDropLine(u"C:\\b.exe", 1, 9, &filterable));
  EXPECT_FALSE(filterable);
  EXPECT_FALSE(store.ShouldDropLine(u"C:\\a.exe", 1, 8, &filterable));
  EXPECT_TRUE(filterable);
  EXPECT_EQ(store.CountOf({HashPathKey(u"C:\\b.exe"), 1009}), 0u);  // a banned line is not counted

  // A day later the entries have expired.
  clock.Advance((kFilterEntryLifeSeconds + 1) * 1000);
  EXPECT_FALSE(store.ShouldDropLine(u"C:\\b.exe", 1, 9, &filterable));
  EXPECT_FALSE(filterable);
  EXPECT_EQ(store.FilterEntryCount(), 0u);  // the new window removed the other expired entry
}

// Keys of equal counts are listed in key order: by path hash, then by kind
// code for one path; a higher count comes before them all.
TEST_F(LogStoreTest, QuotaReportListsEqualCountsInKeyOrder) {
  struct Counted {
    std::u16string path;
    int32_t subKind;
    uint32_t lines;
  };
  std::vector<Counted> counted = {
      {u"C:\k0.exe", 8, 100}, {u"C:\k1.exe", 8, 100}, {u"C:\k2.exe", 8, 100}, {u"C:\k3.exe", 8, 100},
      {u"C:\k0.exe", 2, 100}, {u"C:\k4.exe", 8, 100}, {u"C:\k5.exe", 6, 101},
  };
  uint32_t total = 0;
  for (const Counted& c : counted) {
    Count(c.path, 1, c.subKind, c.lines);
    total += c.lines;
  }
  Count(u"", 22, 0, GetLineQuota() - total);
  EXPECT_TRUE(Lines().empty());
  EXPECT_FALSE(store.ShouldDropLine(u"C:\last.exe", 1, 2, nullptr));  // passes the quota

  std::stable_sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) {
    const auto key = [](const Counted& c) { return std::make_pair(HashPathKey(c.path), c.subKind); };
    return a.lines != b.lines ? a.lines > b.lines : key(a) < key(b);
  });
  std::string expected = "Overquota;";
  for (size_t index = 0; index < counted.size(); ++index) {
    expected += Utf16ToUtf8(counted[index].path) + "|||1:" + std::to_string(counted[index].subKind) +
                "|||" + std::to_string(counted[index].lines) + ";";
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find(Base64EncodeString(expected)), std::string::npos) << expected;
}

TEST_F(LogStoreTest, ProcessCreationsAreFilterableFromTheSecondSightingOfTheirImage) {
  struct Case {
    const char16_t* image;
    bool secondFilterable;
  } cases[] = {
      {u"3|TEMP|\\setup_x64.exe", true}, {u"3|SYSTEM|\\cmd.exe", false},   {u"3|TEMP|\\wlua.exe", false},
      {u"3|TEMP|\\luajit.exe", false},   {u"3|TEMP|\\xluax.exe", true},    {u"3|TEMP|\\ab.exe", true},
  };
  for (const Case& c : cases) {
    const std::u16string key = u"3|WINDOWS|\\explorer.exe*" + std::u16string(c.image) + u"*cmd*0123";
    bool filterable = true;
    EXPECT_FALSE(store.ShouldDropLine(key, 1, 0, &filterable));
    EXPECT_FALSE(filterable) << Utf16ToUtf8(c.image);
    EXPECT_FALSE(store.ShouldDropLine(key, 1, 0, &filterable));
    EXPECT_EQ(filterable, c.secondFilterable) << Utf16ToUtf8(c.image);
  }
}

// The created image is the key's second '*' field whatever follows it: a
// key that ends after the image, or whose command line holds a '*', marks
// the image as the whole key does; the same image under another key is
// already seen.
TEST_F(LogStoreTest, SeenImageIsTheSecondFieldOfTheKey) {
  const struct {
    const char16_t* first;
    const char16_t* second;  // another key of the same image
  } cases[] = {
      {u"p.exe*3|TEMP|\\one.exe*cmd*0123", u"q.exe*3|TEMP|\\one.exe"},
      {u"p.exe*3|TEMP|\\two.exe*cmd /c a*b*0123", u"p.exe*3|TEMP|\\two.exe*other*4567"},
      {u"p.exe*3|TEMP|\\three.exe", u"r.exe*3|TEMP|\\three.exe*x*y*z"},
      {u"no fields at all", u"other text without fields"},  // both with an empty image
  };
  for (const auto& c : cases) {
    bool filterable = true;
    EXPECT_FALSE(store.ShouldDropLine(c.first, 1, 0, &filterable));
    EXPECT_FALSE(filterable) << Utf16ToUtf8(c.first);
    EXPECT_FALSE(store.ShouldDropLine(c.second, 1, 0, &filterable));
    EXPECT_TRUE(filterable) << Utf16ToUtf8(c.second);
  }
}

TEST(LogStoreKeys, KeyTexts) {
  EXPECT_EQ(FormatLineKey({1, 1008}), "1:8");
  EXPECT_EQ(FormatLineKey({1, 300002}), "300:2");
  EXPECT_EQ(FormatLineKey({1, 25004}), "25");
}

}  // namespace
}  // namespace LogTest
