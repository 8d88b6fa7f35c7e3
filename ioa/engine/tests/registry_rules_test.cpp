// The registry monitoring rules: the rule document, the expansion of the
// 32-bit view placeholder, the keys published to the filter, the
// wildcard-aware order and search, and matching while another thread
// clears the rules (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "controller/util/text/wildcard_match.h"
#include "ioa/engine/registry_rules.h"
#include "ioa/engine/tests/monitoring_rules_fakes.h"

namespace Vexo::Ioa {
namespace {

using namespace Testing;
using Strings = std::vector<std::string>;

// An x64 machine without IsWow64GuestMachineSupported: the 64-bit view and
// the x86 view.
bool X64Views(uint16_t machine) { return machine == 1 || machine == 0x14C; }

std::string Document(std::string_view rules, std::string_view version = "R7") {
  return "<RegRules><Version>" + std::string(version) + "</Version><Rule>" + std::string(rules) + "</Rule></RegRules>";
}

std::string RegRule(std::string_view text, std::string_view action = "3") {
  return "<RegRule Action=\"" + std::string(action) + "\">" + std::string(text) + "</RegRule>";
}

class RegistryRulesTest : public ::testing::Test {
 protected:
  std::unique_ptr<RegistryRuleSet> Make(std::optional<std::string> document) {
    return std::make_unique<RegistryRuleSet>(std::move(document), configuration, variables, X64Views);
  }
  FakeRulesConfiguration configuration;
  RecordingVariables variables;
};

TEST(RegistryRuleExpansion, PlaceholderBecomesEachOfferedView) {
  struct Case {
    std::u16string_view text;
    bool (*views)(uint16_t);
    std::vector<std::u16string> expected;
  };
  const Case cases[] = {
      {u"HKLM\\SOFTWARE\\WOW6432Node\\X", X64Views, {u"HKLM\\SOFTWARE\\X", u"HKLM\\SOFTWARE\\Wow6432Node\\X"}},
      {u"HKLM\\SOFTWARE\\X", X64Views, {u"HKLM\\SOFTWARE\\X"}},
      // Matched with its exact case only.
      {u"HKLM\\SOFTWARE\\wow6432node\\X", X64Views, {u"HKLM\\SOFTWARE\\wow6432node\\X"}},
      // Every view an ARM machine offers, in the table's order.
      {u"A\\WOW6432Node\\B",
       [](uint16_t) { return true; },
       {u"A\\B", u"A\\Wow6432Node\\B", u"A\\WowAA32Node\\B", u"A\\Wow6432Node\\B"}},
      // Two placeholders: each view of the first, then each of the second.
      {u"A\\WOW6432Node\\B\\WOW6432Node\\C",
       X64Views,
       {u"A\\B\\C", u"A\\B\\Wow6432Node\\C", u"A\\Wow6432Node\\B\\C", u"A\\Wow6432Node\\B\\Wow6432Node\\C"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpandRegistryRuleText(c.text, c.views), c.expected) << Text::Utf16ToUtf8(c.text);
  }
}

TEST(RegistryRuleOrder, WildcardsOrderAndCompare) {
  EXPECT_TRUE(WildcardKeyLess(u"*x", u"a"));  // a '*' sorts first
  EXPECT_FALSE(WildcardKeyLess(u"a", u"*x"));
  EXPECT_TRUE(WildcardKeyLess(u"ab", u"abc"));    // a key that ended sorts first
  EXPECT_TRUE(WildcardKeyLess(u"ABc", u"abd"));   // lower-cased
  EXPECT_FALSE(WildcardKeyLess(u"a?c", u"abc"));  // '?' equals any character
  EXPECT_FALSE(WildcardKeyLess(u"abc", u"ABC"));

  EXPECT_EQ(WildcardKeyCompare(u"HKLM\\RUN", u"hklm\\run"), 0);
  EXPECT_EQ(WildcardKeyCompare(u"HKLM\\RunOnce", u"HKLM\\Run*"), 0);
  EXPECT_EQ(WildcardKeyCompare(u"HKLM\\R", u"HKLM\\Run"), 0);  // the key text ended
  EXPECT_EQ(WildcardKeyCompare(u"HKLM\\A", u"HKLM\\B"), -1);
  EXPECT_EQ(WildcardKeyCompare(u"HKLM\\RunX", u"HKLM\\Run"), 1);
  EXPECT_EQ(WildcardKeyDiffers(u"HKLM\\Run", u"hklm\\run"), 0);
  EXPECT_NE(WildcardKeyDiffers(u"HKLM\\Run", u"HKLM\\Rux"), 0);
}

TEST_F(RegistryRulesTest, PublicationClearsThenAddsEachKeyOncePerAction) {
  auto rules =
      Make(Document(RegRule("HKLM\\SOFTWARE\\WOW6432Node\\Run|Shell=*") + RegRule("hklm\\software\\run|Other") +
                    RegRule("HKLM\\Software\\Run", "1") + RegRule("HKCU\\Env", "") + RegRule("", "3") +
                    "<RegRule>HKCU\\NoAction</RegRule>" + "<Other>HKCU\\X</Other>"));
  rules->Publish();
  EXPECT_EQ(variables.Taken(),
            (Strings{"clear IOA_MONITORED_REG_KEYS", "add IOA_MONITORED_REG_KEYS HKLM\\SOFTWARE\\Run",
                     "add IOA_MONITORED_REG_KEYS HKLM\\SOFTWARE\\Wow6432Node\\Run",
                     "add IOA_MONITORED_REG_KEYS HKLM\\Software\\Run", "add IOA_MONITORED_REG_KEYS HKCU\\Env"}));
  EXPECT_TRUE(rules->IsPublished());
  EXPECT_TRUE(rules->IsLoaded());
  EXPECT_EQ(rules->Version(), u"R7");
  EXPECT_EQ(rules->Rules().size(), 5u);  // an empty action text is action 0
  rules->Publish();
  EXPECT_TRUE(variables.Taken().empty());  // once
}

// Many rules of keys of one length: each key is published once per action
// whatever its case, non-ASCII letters included, in the document's order.
TEST_F(RegistryRulesTest, ManyRulesPublishEachKeyOncePerActionIgnoringCase) {
  constexpr int kKeys = 3000;
  std::string rules;
  Strings expected{"clear IOA_MONITORED_REG_KEYS"};
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "HKLM\\\xC3\x84pp\\K" + std::to_string(100000 + i);
    rules += RegRule(key) + RegRule("hklm\\\xC3\xA4PP\\k" + std::to_string(100000 + i));
    expected.push_back("add IOA_MONITORED_REG_KEYS " + key);
  }
  rules += RegRule("HKLM\\\xC3\x84pp\\K100000", "1");
  expected.push_back("add IOA_MONITORED_REG_KEYS HKLM\\\xC3\x84pp\\K100000");
  auto ruleSet = Make(Document(rules));
  ruleSet->Publish();
  EXPECT_EQ(variables.Taken(), expected);
  EXPECT_EQ(ruleSet->Rules().size(), static_cast<size_t>(2 * kKeys + 1));
  EXPECT_TRUE(ruleSet->Match(u"HKLM\\\u00E4pp\\K100007", u"", u""));
}

TEST_F(RegistryRulesTest, MatchesRulesOfActionThree) {
  auto rules = Make(Document(RegRule("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run") +
                             RegRule("HKLM\\SYSTEM\\Services\\*|ImagePath") + RegRule("HKCU\\Environment|*") +
                             RegRule("HKCU\\Policies|Disable*=1") + RegRule("*\\Anywhere") +
                             RegRule("HKLM\\Audit", "2") + RegRule("HKLM\\SOFTWARE\\WOW6432Node\\Vendor\\Key")));
  struct Case {
    std::u16string_view key, value, data;
    bool expected;
  };
  const Case cases[] = {
      // No '|': any value name and any data.
      // clang-format off
      {u"hklm\\software\\microsoft\\windows\\currentversion\\run", u"Evil", u"c:\\x.exe", true},
      {u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"", u"", true},
      {u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", u"Evil", u"", false},
      {u"HKLM\\SYSTEM\\Services\\Svc", u"ImagePath", u"x", true},
      {u"HKLM\\SYSTEM\\Services\\Svc", u"Start", u"x", false},
      {u"HKLM\\SYSTEM\\Services\\Svc", u"", u"x", false},  // a named pattern needs a value name
      {u"HKCU\\Environment", u"", u"", true},             // "*" matches no value name too
      {u"HKCU\\Environment", u"Path", u"", true},
      {u"HKCU\\Policies", u"DisableTaskMgr", u"1", true},
      {u"HKCU\\Policies", u"DisableTaskMgr", u"0", false},
      {u"HKCU\\Policies", u"DisableTaskMgr", u"", false},
      {u"HKCU\\Anywhere", u"", u"", false},  // keys beginning with '*' never match
      {u"HKLM\\Audit", u"", u"", false},     // another action
      {u"HKLM\\SOFTWARE\\Vendor\\Key", u"", u"", true},
      {u"HKLM\\SOFTWARE\\Wow6432Node\\Vendor\\Key", u"", u"", true},
      {u"HKLM\\Nothing", u"", u"", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules->Match(c.key, c.value, c.data), c.expected)
        << Text::Utf16ToUtf8(c.key) << "|" << Text::Utf16ToUtf8(c.value) << "=" << Text::Utf16ToUtf8(c.data);
  }
  // The first match published the rules, '*' keys too.
  const Strings messages = variables.Taken();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "add IOA_MONITORED_REG_KEYS *\\Anywhere"), messages.end());
}

// A wildcard key among literal keys: the wildcard order is no ordering
// ('?' equals every character), so a binary search over it went past the
// wildcard rule whenever literal keys stood around it.
TEST_F(RegistryRulesTest, WildcardKeysMatchBesideLiteralKeys) {
  struct Case {
    std::vector<std::string> ruleKeys;
    std::u16string_view key;
    bool expected;
  };
  const Case cases[] = {
      {{"HKU\\*\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "HKU\\A\\X", "HKU\\Z\\X"},
       u"HKU\\S-1-5-21-1\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
       true},
      {{"HKU\\*\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
       u"HKU\\S-1-5-21-1\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
       true},
      {{"HKU\\*\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "HKU\\A\\X", "HKU\\Z\\X"}, u"hku\\z\\x", true},
      {{"HKU\\*\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "HKU\\A\\X", "HKU\\Z\\X"}, u"HKU\\M\\X", false},
      {{"HKLM\\A?C", "HKLM\\ABD", "HKLM\\ABE"}, u"HKLM\\AXC", true},
      {{"HKLM\\A?C", "HKLM\\ABD", "HKLM\\ABE"}, u"HKLM\\ABC", true},
      {{"HKLM\\A?C", "HKLM\\ABD", "HKLM\\ABE"}, u"HKLM\\abe", true},
      {{"HKLM\\A?C", "HKLM\\ABD", "HKLM\\ABE"}, u"HKLM\\ABF", false},
      {{"HKLM\\A?C", "HKLM\\ABD", "HKLM\\ABE"}, u"HKLM\\AB", false},
      // A '*' in the key itself is a plain character.
      {{"HKLM\\A*", "HKLM\\B"}, u"HKLM\\Anything", true},
      {{"HKLM\\A", "HKLM\\B"}, u"HKLM\\*", false},
  };
  for (const Case& c : cases) {
    std::string document;
    for (const std::string& ruleKey : c.ruleKeys) document += RegRule(ruleKey);
    auto rules = Make(Document(document));
    EXPECT_EQ(rules->Match(c.key, u"Value", u"Data"), c.expected) << Text::Utf16ToUtf8(c.key);
  }
}

// Matching agrees with trying every rule in turn, on random rule sets of
// literal and wildcard keys over a small alphabet.
TEST_F(RegistryRulesTest, MatchingAgreesWithTryingEveryRule) {
  std::mt19937 random(33);
  const char keyUnits[] = "abAB*?";
  const auto randomText = [&](size_t most, size_t units) {
    std::string text(random() % (most + 1), ' ');
    for (char& unit : text) unit = keyUnits[random() % units];
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<std::string, int>> ruleKeys;
    std::string document;
    for (int r = 0; r < 6; ++r) {
      const std::string ruleKey = "K" + randomText(4, 6);
      const int action = random() % 4 == 0 ? 1 : 3;
      ruleKeys.emplace_back(ruleKey, action);
      document += RegRule(ruleKey, std::to_string(action));
    }
    auto rules = Make(Document(document));
    for (int k = 0; k < 20; ++k) {
      const std::string key = "K" + randomText(5, 4);
      const std::u16string wideKey = Text::Utf8ToUtf16(key);
      bool expected = false;
      for (const auto& [ruleKey, action] : ruleKeys) {
        const std::u16string pattern = Text::Utf8ToUtf16(ruleKey);
        expected =
            expected || (action == 3 && Controller::WildcardMatchW(wideKey.c_str(), pattern.c_str(), false) != nullptr);
      }
      ASSERT_EQ(rules->Match(wideKey, u"", u""), expected) << key << " in " << document;
    }
  }
}

TEST_F(RegistryRulesTest, NothingIsPublishedOrMatchedWhileMonitoringIsOff) {
  configuration.enabled = false;
  auto rules = Make(Document(RegRule("HKLM\\Run")));
  rules->Publish();
  EXPECT_FALSE(rules->Match(u"HKLM\\Run", u"", u""));
  EXPECT_FALSE(rules->IsPublished());
  EXPECT_TRUE(variables.Taken().empty());
  configuration.enabled = true;
  EXPECT_TRUE(rules->Match(u"HKLM\\Run", u"", u""));  // publishes on demand
  EXPECT_EQ(variables.Taken().size(), 2u);
}

TEST_F(RegistryRulesTest, ClearEmptiesTheFilterAndTheRulesForGood) {
  auto rules = Make(Document(RegRule("HKLM\\Run")));
  rules->Publish();
  variables.Taken();
  rules->Clear();
  EXPECT_EQ(variables.Taken(), Strings{"clear IOA_MONITORED_REG_KEYS"});
  EXPECT_FALSE(rules->IsPublished());
  // The document is parsed once: a new publication finds no rule.
  EXPECT_FALSE(rules->Match(u"HKLM\\Run", u"", u""));
  EXPECT_EQ(variables.Taken(), Strings{"clear IOA_MONITORED_REG_KEYS"});
  rules->Clear();
  rules->Clear();
  EXPECT_EQ(variables.Taken(), Strings{"clear IOA_MONITORED_REG_KEYS"});
}

TEST_F(RegistryRulesTest, MissingOrMalformedDocumentGivesNoRules) {
  auto absent = Make(std::nullopt);
  absent->Publish();
  EXPECT_TRUE(absent->IsPublished());
  EXPECT_TRUE(variables.Taken().empty());
  EXPECT_FALSE(absent->Match(u"HKLM\\Run", u"", u""));
  EXPECT_FALSE(absent->IsLoaded());

  auto malformed = Make(std::string("<RegRules><Version>1</Version><Rule>"));
  malformed->Publish();
  EXPECT_EQ(variables.Taken(), Strings{"clear IOA_MONITORED_REG_KEYS"});
  EXPECT_EQ(malformed->Version(), u"");
  EXPECT_FALSE(malformed->IsLoaded());
  EXPECT_FALSE(malformed->Match(u"HKLM\\Run", u"", u""));
}

// Matches on several threads while the rules are cleared: matching holds
// the rule set's lock shared, so no rule is freed under a reader.
TEST_F(RegistryRulesTest, ClearingWhileOtherThreadsMatch) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += RegRule("HKLM\\Key" + std::to_string(i) + "|V*");
  for (int round = 0; round < 5; ++round) {
    auto rules = Make(Document(many));
    rules->Publish();
    std::atomic<bool> cleared{false};
    std::atomic<int> matchedAfterClear{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          const bool before = !cleared.load();
          const std::u16string key = u"HKLM\\Key" + Text::Utf8ToUtf16(std::to_string((i * 7 + t) % 200));
          const bool matched = rules->Match(key, u"Value", u"");
          if (!before && matched) matchedAfterClear.fetch_add(1);
        }
      });
    }
    std::this_thread::yield();
    rules->Clear();
    cleared.store(true);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(matchedAfterClear.load(), 0);
    EXPECT_TRUE(rules->Rules().empty());
  }
}

}  // namespace
}  // namespace Vexo::Ioa
