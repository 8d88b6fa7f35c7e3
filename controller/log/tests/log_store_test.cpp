// The log store's decisions on the injected clock: per-key and total counts,
// the Overquota report with its kind-101 line for the one banned key, the
// filterable keys, expiry after a day, kind 22, and the seen images.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_store.h"
#include "controller/operations/operation_services.h"
#include "controller/util/text/text_encoding.h"
#include "log_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/machine.h"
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

// The file records as the kind-101 line reads them: one record with a
// known MD5 for any identity.
class QuotaRecordServices final : public OperationServices {
 public:
  QuotaRecordServices() { m_previous = InstallOperationServices(this); }
  ~QuotaRecordServices() override { InstallOperationServices(m_previous); }
  QuotaRecordServices(const QuotaRecordServices&) = delete;
  QuotaRecordServices& operator=(const QuotaRecordServices&) = delete;
  int32_t FindOrCreateFileRecord(const std::array<uint8_t, 16>&, FileRecord** out, uint8_t, uint8_t* found) override {
    *out = reinterpret_cast<FileRecord*>(&md5);
    *found = 1;
    ++held;
    return 0;
  }
  std::array<uint8_t, 16> FileRecordMd5(FileRecord*) override { return md5; }
  void ReleaseFileRecord(FileRecord*, uint32_t) override { --held; }
  std::array<uint8_t, 16> md5 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  int held = 0;

 private:
  OperationServices* m_previous = nullptr;
};

TEST_F(LogStoreTest, QuotaLineCarriesTheMd5OfTheFileItNames) {
  struct Case {
    const char16_t* lineText;
    std::string md5;
  };
  const Case cases[] = {
      {u"C:\\Tools\\noisy.exe*C:\\x*cmd*0", "00112233445566778899aabbccddeeff"},
      {u"C:\\Tools\\missing.exe", ""},  // no identity: empty
      {u"3|SYSTEM|\\noisy.exe", ""},
  };
  Vexo::Os::SimMachineScope machine(Vexo::Os::SimMachineBuilder().File(u"C:\\Tools\\noisy.exe", "MZ").Install());
  QuotaRecordServices records;
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.lineText));
    Vexo::Agent::ResetAgentForTesting();
    CLogStore fresh(log.get());
    for (uint32_t index = 0; index <= GetPerKeyLimit(); ++index) fresh.ShouldDropLine(c.lineText, 1, 9, nullptr);
    for (uint32_t index = GetPerKeyLimit() + 1; index <= GetLineQuota(); ++index) {
      fresh.ShouldDropLine(u"", 22, 0, nullptr);
    }
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines[0].text.starts_with("101;")) << lines[0].text;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = lines[0].text.find(';', start)) != std::string::npos; start = end + 1) {
      fields.push_back(lines[0].text.substr(start, end - start));
    }
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[3], c.md5);
    EXPECT_EQ(records.held, 0);
  }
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
      {u"C:\\k0.exe", 8, 100}, {u"C:\\k1.exe", 8, 100}, {u"C:\\k2.exe", 8, 100}, {u"C:\\k3.exe", 8, 100},
      {u"C:\\k0.exe", 2, 100}, {u"C:\\k4.exe", 8, 100}, {u"C:\\k5.exe", 6, 101},
  };
  uint32_t total = 0;
  for (const Counted& c : counted) {
    Count(c.path, 1, c.subKind, c.lines);
    total += c.lines;
  }
  Count(u"", 22, 0, GetLineQuota() - total);
  EXPECT_TRUE(Lines().empty());
  EXPECT_FALSE(store.ShouldDropLine(u"C:\\last.exe", 1, 2, nullptr));  // passes the quota

  std::stable_sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) {
    const auto key = [](const Counted& c) { return std::make_pair(HashPathKey(c.path), c.subKind); };
    return a.lines != b.lines ? a.lines > b.lines : key(a) < key(b);
  });
  std::string expected = "Overquota;";
  for (size_t index = 0; index < counted.size(); ++index) {
    expected += Utf16ToUtf8(counted[index].path) + "|||1:" + std::to_string(counted[index].subKind) + "|||" +
                std::to_string(counted[index].lines) + ";";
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
      {u"3|TEMP|\\setup_x64.exe", true}, {u"3|SYSTEM|\\cmd.exe", false}, {u"3|TEMP|\\wlua.exe", false},
      {u"3|TEMP|\\luajit.exe", false},   {u"3|TEMP|\\xluax.exe", true},  {u"3|TEMP|\\ab.exe", true},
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

// Each key's first text is kept as it came (a later one of another case has
// the same key), every text whole and apart from the ones around it, long
// ones among short ones, until the day's window closes; then none is.
TEST_F(LogStoreTest, EachKeyKeepsItsFirstTextUntilTheWindowCloses) {
  std::vector<std::u16string> texts;
  for (size_t index = 0; index < 300; ++index) {
    std::u16string text = u"C:\\Tools\\Tool" + Utf8ToUtf16(std::to_string(index)) + u".exe";
    if (index % 7 == 0) text.append(70'000, u'x');  // past the room kept between windows
    texts.push_back(text);
    EXPECT_FALSE(store.ShouldDropLine(text, 1, 8, nullptr));
    for (char16_t& unit : text) unit = unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
    EXPECT_FALSE(store.ShouldDropLine(text, 1, 8, nullptr));
  }
  for (const std::u16string& text : texts) {
    ASSERT_EQ(store.GetLineText(HashPathKey(text)), text) << Utf16ToUtf8(text.substr(0, 40));
  }
  EXPECT_EQ(store.GetLineText(HashPathKey(u"C:\\never.exe")), u"");

  clock.Manual().SetSystemFileTime(Vexo::Os::SystemFileTime() +
                                   (kFilterEntryLifeSeconds + 1) * Vexo::Os::kFileTimeUnitsPerSecond);
  EXPECT_FALSE(store.ShouldDropLine(u"C:\\Later.exe", 1, 8, nullptr));
  EXPECT_EQ(store.GetLineText(HashPathKey(texts.front())), u"");
  EXPECT_EQ(store.GetLineText(HashPathKey(texts.back())), u"");
  EXPECT_EQ(store.GetLineText(HashPathKey(u"C:\\Later.exe")), u"");  // the window closed after it was kept
  EXPECT_FALSE(store.ShouldDropLine(u"C:\\LATER.exe", 1, 8, nullptr));
  EXPECT_EQ(store.GetLineText(HashPathKey(u"C:\\later.exe")), u"C:\\LATER.exe");
}

// The log object's stop ends the store's flushers and lets the store go: no
// writer finds it any more, one that holds it still uses it whole, and the
// last holder frees it. A second stop finds no store and does nothing.
class LogObjectStopTest : public LogTestBase {};

TEST_F(LogObjectStopTest, TheStopLetsTheStoreGoOnceNoWriterHoldsIt) {
  log->Init();
  std::shared_ptr<CLogStore> held = log->Store();  // a writer in the middle of a line
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->Merges().ThreadsRunning());
  const std::weak_ptr<CLogStore> watched = held;
  log->Shutdown();
  EXPECT_EQ(log->Store(), nullptr);
  EXPECT_FALSE(held->Merges().ThreadsRunning());
  EXPECT_FALSE(held->ShouldDropLine(u"C:\\a.exe", 1, 8, nullptr));
  EXPECT_EQ(held->TotalLines(), 1u);
  EXPECT_FALSE(watched.expired());
  held.reset();
  EXPECT_TRUE(watched.expired());
  log->Shutdown();
  EXPECT_EQ(log->Store(), nullptr);
}

TEST(LogStoreKeys, KeyTexts) {
  EXPECT_EQ(FormatLineKey({1, 1008}), "1:8");
  EXPECT_EQ(FormatLineKey({1, 300002}), "300:2");
  EXPECT_EQ(FormatLineKey({1, 25004}), "25");
}

}  // namespace
}  // namespace LogTest
