// The analysis statistics line: a kind-61 text line (the text in Base64)
// with the record's MD5, the machine and customer ids, the three ratios to
// the fourth value, the fifth value and item 0x03018015; the dispatcher
// writes it after an operation's own line only when the fifth value is set.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "controller/log/log_line.h"
#include "controller/log/operation_log.h"
#include "controller/log/stats_line.h"
#include "controller/util/tests/config_manager_scope.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// The decoded bytes of a Base64 text (no validation: the writer made it).
std::string StatsBase64Decoded(std::string_view text) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (const char digit : text) {
    const size_t value = kDigits.find(digit);
    if (value == std::string_view::npos) break;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

std::vector<std::string> StatsFieldsOf(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end = line.find(';'); end != std::string_view::npos; end = line.find(';', start)) {
    fields.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  fields.emplace_back(line.substr(start));
  return fields;
}

class StatsLineTest : public StagedLineTestBase {
 protected:
  void SetUp() override {
    StagedLineTestBase::SetUp();
    store->Set<std::u16string>(0x04009701, u"MACHINE-7");
    store->Set<std::u16string>(0x01012001, u"CUSTOMER-1");
    store->Set<std::u16string>(0x03018015, u"SRC;2");
  }
  // The text of the kind-61 lines written, after their time field.
  std::vector<std::string> StatsTextsAfterTime() const {
    std::vector<std::string> texts;
    for (const auto& line : Lines()) {
      if (!line.text.starts_with("61;")) continue;
      const std::vector<std::string> fields = StatsFieldsOf(line.text);
      EXPECT_EQ(fields.size(), 5u) << line.text;
      EXPECT_EQ(line.recordType & ~0x100u, kRecordTypeEvent);
      if (fields.size() < 3) continue;
      const std::string text = StatsBase64Decoded(fields[2]);
      texts.push_back(text.substr(text.find(';') + 1));
    }
    return texts;
  }
};

TEST_F(StatsLineTest, TextOfTheStatistics) {
  struct Case {
    const char* name;
    std::array<uint32_t, 5> values;
    bool withRecord;
    std::string expected;
  };
  const Case cases[] = {
      {"ratios to the fourth value",
       {1, 2, 3, 4, 5},
       true,
       "000102030405060708090a0b0c0d0e0f;MACHINE-7;CUSTOMER-1;[0.25000000,0.50000000,0.75000000];5;SRC;2;1"},
      {"fourth value 0",
       {1, 2, 3, 0, 7},
       false,
       "00000000000000000000000000000000;MACHINE-7;CUSTOMER-1;[0.00000000,0.00000000,0.00000000];7;SRC;2;1"},
      {"values past 2^31",
       {0xFFFFFFFF, 0, 0, 0x80000000, 4000000000u},
       false,
       "00000000000000000000000000000000;MACHINE-7;CUSTOMER-1;[2.00000000,0.00000000,0.00000000];4000000000;SRC;2;1"},
  };
  UtilTest::ConfigManagerScope manager(store.get());
  // The manager's scope replaces the hooks: the log road's configuration
  // service again.
  ConfigHooks hooks(store.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    OperationsTest::FakeRecord record;
    for (uint8_t index = 0; index < 16; ++index) record.md5[index] = index;
    auto operation = Staged(1, StagedValues{});
    if (c.withRecord) operation->SetObjectRecord(record.AsFile(), true);
    operation->SetDataControlValues(c.values);
    EXPECT_TRUE(WriteStatsLine(*log, *operation));
    EXPECT_EQ(StatsTextsAfterTime(), std::vector<std::string>{c.expected});
  }
}

TEST_F(StatsLineTest, DispatcherWritesItOnlyWithTheFifthValue) {
  UtilTest::ConfigManagerScope manager(store.get());
  // The manager's scope replaces the hooks: the log road's configuration
  // service again.
  ConfigHooks hooks(store.get());
  for (const uint32_t fifth : {0u, 9u}) {
    SCOPED_TRACE(fifth);
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Staged(1, StagedValues{});
    operation->SetDataControlValues({2, 0, 0, 4, fifth});
    DispatchOperationLog(*log, *operation, 0);
    const std::vector<std::string> texts = StatsTextsAfterTime();
    ASSERT_EQ(texts.size(), fifth != 0 ? 1u : 0u);
    if (fifth != 0) {
      EXPECT_EQ(texts[0],
                "00000000000000000000000000000000;MACHINE-7;CUSTOMER-1;[0.50000000,0.00000000,0.00000000];9;SRC;2;1");
    }
  }
}

}  // namespace
}  // namespace LogTest
