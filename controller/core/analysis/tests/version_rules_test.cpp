// The file-version rules: parsing a format-5 file, evaluating it, rejecting
// cut or inflated files without reading past them, and reading the
// enciphered data file of the install folder.
#include <gtest/gtest.h>

#include <openssl/blowfish.h>

#include <string>
#include <vector>

#include "controller/core/analysis/version_rules.h"
#include "controller/util/config/install_path.h"
#include "platform/maker/kvlcrypt/kvlcrypt.h"
#include "platform/os/files.h"
#include "platform/os/machine.h"

namespace {

using namespace Vexo::Controller;

class RuleFile {
 public:
  RuleFile(uint32_t rules, uint32_t format = 5) { Header(0xA5, rules, format); }
  RuleFile& Rule(uint32_t conditions, uint32_t value) {
    U32(conditions), U32(value), U32(0), U32(0);
    return *this;
  }
  RuleFile& Number(uint32_t selector, uint32_t kind, uint32_t comparison, uint32_t value) {
    U32(selector), U32(kind), U32(comparison), U32(1), U32(0), U32(value);
    return *this;
  }
  RuleFile& Texts(uint32_t selector, uint32_t comparison, std::vector<std::u16string> texts) {
    U32(selector), U32(1), U32(comparison), U32(static_cast<uint32_t>(texts.size())), U32(0);
    for (const auto& text : texts) {
      for (char16_t unit : text) Unit(unit);
      Unit(0);
    }
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

 private:
  void Header(uint32_t first, uint32_t rules, uint32_t format) { U32(first), U32(rules), U32(format), U32(0); }
  int U32(uint32_t value) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return 0;
  }
  void Unit(char16_t unit) {
    m_bytes.push_back(static_cast<uint8_t>(unit));
    m_bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  std::vector<uint8_t> m_bytes;
};

// Two rules: {version text in ["1.0", "1.1"], number 7 == 3} -> 0x11 and
// {number 9 == 1} -> 0x22.
RuleFile TwoRules() {
  RuleFile file(2);
  file.Rule(2, 0x11).Texts(4, 2, {u"1.0", u"1.1"}).Number(7, 2, 1, 3).Rule(1, 0x22).Number(9, 3, 1, 1);
  return file;
}

TEST(VersionRulesTest, ParsesRulesAndEvaluatesThemInOrder) {
  VersionRuleList list;
  ASSERT_TRUE(list.ParseVersionRules(TwoRules().Bytes()));
  EXPECT_EQ(list.HeaderWord(), 0xA5u);
  EXPECT_EQ(list.FormatVersion(), 5u);
  ASSERT_EQ(list.RuleCount(), 2u);
  const VersionRule& first = list.Rules()[0];
  ASSERT_EQ(first.conditions.size(), 2u);
  // Conditions come in the reverse of the file's order.
  EXPECT_EQ(first.conditions[0].selector, 7u);
  EXPECT_EQ(first.conditions[0].value, 3u);
  EXPECT_EQ(first.conditions[1].texts, (std::vector<std::u16string>{u"1.0", u"1.1"}));

  // A process whose selector 4 text is "1.1", selector 7 is 3, selector 9 is 1.
  auto process = [](uint32_t seven) {
    return [seven](const VersionRuleCondition& condition) {
      switch (condition.selector) {
        case 4:
          return std::find(condition.texts.begin(), condition.texts.end(), u"1.1") != condition.texts.end();
        case 7:
          return condition.value == seven;
        case 9:
          return condition.value == 1;
        default:
          return false;
      }
    };
  };
  EXPECT_EQ(list.FindMatchingRule(process(3)), 0x11u);
  EXPECT_EQ(list.FindMatchingRule(process(4)), 0x22u);
  EXPECT_EQ(list.FindMatchingRule([](const VersionRuleCondition&) { return false; }), 0u);
}

TEST(VersionRulesTest, OtherFormatsAndEmptyTextListsOfTheFile) {
  VersionRuleList list;
  RuleFile older(1, 4);
  older.Rule(1, 1).Number(1, 2, 1, 1);
  EXPECT_FALSE(list.ParseVersionRules(older.Bytes()));
  EXPECT_EQ(list.RuleCount(), 0u);
  EXPECT_EQ(list.FormatVersion(), 4u);

  // A text condition with count 0 takes its 20-byte header only.
  RuleFile empty(1);
  empty.Rule(2, 5).Texts(4, 1, {}).Number(7, 2, 1, 3);
  ASSERT_TRUE(list.ParseVersionRules(empty.Bytes()));
  ASSERT_EQ(list.RuleCount(), 1u);
  EXPECT_EQ(list.Rules()[0].conditions[0].value, 3u);
  EXPECT_TRUE(list.Rules()[0].conditions[1].texts.empty());
}

// Every cut of a good file, and counts that promise more than the file
// holds, give no rules; ASan watches that nothing past the bytes is read
// (each cut is parsed from a block of exactly its size).
TEST(VersionRulesTest, CutOrInflatedFilesGiveNoRules) {
  const std::vector<uint8_t> good = TwoRules().Bytes();
  VersionRuleList list;
  for (size_t size = 0; size < good.size(); ++size) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(list.ParseVersionRules(cut)) << size;
    EXPECT_EQ(list.RuleCount(), 0u) << size;
  }
  struct Case {
    const char* what;
    RuleFile file;
  };
  RuleFile manyRules(0xFFFFFFFF);
  manyRules.Rule(0, 1);
  RuleFile manyConditions(1);
  manyConditions.Rule(0x40000000, 1).Number(1, 2, 1, 1);
  RuleFile manyTexts(1);
  manyTexts.Rule(1, 1);
  manyTexts.Texts(4, 1, {u"a"});
  std::vector<uint8_t> inflated = manyTexts.Bytes();
  inflated[16 + 16 + 12] = 0xFF;  // the text count
  RuleFile unterminated(1);
  unterminated.Rule(1, 1).Texts(4, 1, {u"abc"});
  std::vector<uint8_t> noNul = unterminated.Bytes();
  noNul.resize(noNul.size() - 2);
  for (const auto& bytes : {manyRules.Bytes(), manyConditions.Bytes(), inflated, noNul}) {
    EXPECT_FALSE(list.ParseVersionRules(bytes));
    EXPECT_EQ(list.RuleCount(), 0u);
  }
  ASSERT_TRUE(list.ParseVersionRules(good));
  EXPECT_EQ(list.RuleCount(), 2u);
}

const std::string kTestKey = "version rules test key";
constexpr char16_t kSetupKey[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";
constexpr char16_t kFolder[] = u"C:\\Program Files\\Vexo\\";

std::string Encipher(const std::vector<uint8_t>& bytes) {
  std::string plain(bytes.begin(), bytes.end());
  const size_t count = 8 - plain.size() % 8;
  plain.append(count, static_cast<char>(count));
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(kTestKey.size()), reinterpret_cast<const unsigned char*>(kTestKey.data()));
  for (size_t offset = 0; offset + 8 <= plain.size(); offset += 8) {
    auto* block = reinterpret_cast<unsigned char*>(plain.data() + offset);
    BF_ecb_encrypt(block, block, &schedule, BF_ENCRYPT);
  }
  return plain;
}

// The container header of the data file: "MZPE", 142 bytes, the name and
// its NUL, then the file's 4 own bytes.
std::string Container() {
  std::string header = "MZPE";
  header.append(142, '\x11');
  header += kVersionRulesFileName;
  header += '\0';
  header.append(4, '\x22');
  return header;
}

TEST(VersionRulesTest, ReadsTheEncipheredDataFileOnce) {
  Vexo::Controller::ResetInstallPathCacheForTesting();
  ASSERT_TRUE(KvlCryptSetDataFileKey(kTestKey.data(), kTestKey.size()));
  const std::u16string path = std::u16string(kFolder) + u"KVXOLGwr.dat";
  Vexo::Os::SimMachineBuilder builder;
  builder.RegValue(Vexo::Os::HKLM, kSetupKey, u"Path", kFolder).File(path, Container() + Encipher(TwoRules().Bytes()));
  auto machine = builder.Install();

  VersionRuleList list;
  list.LoadFromDataFile();
  EXPECT_EQ(list.RuleCount(), 2u);
  EXPECT_EQ(Vexo::Os::GetFileAttributesW(path.c_str()), Vexo::Os::INVALID_FILE_ATTRIBUTES);  // deleted
  VersionRuleList again;
  again.LoadFromDataFile();
  EXPECT_EQ(again.RuleCount(), 0u);
  KvlCryptResetDataFileSettings();
  Vexo::Controller::ResetInstallPathCacheForTesting();
}

}  // namespace
