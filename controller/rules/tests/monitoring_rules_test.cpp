// The monitoring rules: the document read from its enciphered file, malformed
// elements and documents, machine-row expansion, publication as filter
// variables, folder tokens, and the file and registry matchers as tables.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/rules/monitoring_rules.h"
#include "controller/rules/tests/policy_file_support.h"
#include "controller/util/paths/canonizer_hooks.h"
#include "platform/maker/kvlcrypt/blowfish.h"
#include "platform/os/files.h"

namespace {

using namespace Vexo::Controller;
using namespace RulesTest;

// Records the filter-variable messages; the settings are plain fields.
struct FakeEnvironment {
  // Returned by autorunAction. The publication test treats 2 as publishing the autorun entries, 0
  // as dropping them and 255 as withdrawing their variables.
  uint8_t action = 2;
  bool protection = true;
  bool anyHit = false;
  // The machine rows reported in force; with these two, the redirected autorun key is expected to
  // expand to two keys.
  std::set<uint16_t> machines{0x0001, 0x014C};
  std::set<std::u16string> folders;
  std::u16string office;
  std::set<std::u16string> lnkHosts;
  // Every set and clear call lands here as one string, in call order, so tests count or look up
  // plain text.
  std::vector<std::u16string> messages;  // "set NAME=TEXT" / "clear NAME"

  // Each callback captures this, so the fake must outlive any rules built from the returned
  // environment.
  MonitoringEnvironment Make() {
    MonitoringEnvironment environment;
    environment.autorunAction = [this] { return action; };
    environment.protectionOn = [this] { return protection; };
    environment.anyHitCounts = [this] { return anyHit; };
    // No account is ever configured in these tests.
    environment.customerAccountId = [] { return std::u16string(); };
    environment.machineInForce = [this](uint16_t machine) { return machines.count(machine) != 0; };
    environment.folderExists = [this](const std::u16string& path, Vexo::Os::HANDLE) {
      return folders.count(path) != 0;
    };
    environment.officeRecentFiles = [this](Vexo::Os::HANDLE) { return office; };
    environment.setVariable = [this](std::u16string_view name, std::u16string_view text) {
      messages.push_back(u"set " + std::u16string(name) + u"=" + std::u16string(text));
    };
    // Only the name is recorded; the numeric argument is dropped.
    environment.clearVariable = [this](std::u16string_view name, uint32_t) {
      messages.push_back(u"clear " + std::u16string(name));
    };
    // Looks up only the file name after the last backslash; when there is none, npos + 1 wraps to
    // 0 and the whole image is used.
    environment.lnkHostListed = [this](std::u16string_view image) {
      const size_t slash = image.rfind(u'\\');
      return lnkHosts.count(std::u16string(image.substr(slash + 1))) != 0;
    };
    environment.installPath = [] { return std::u16string(u"C:\\Program Files\\Vexo\\"); };
    return environment;
  }
  // Counts messages that begin with "set NAME="; rfind at position 0 tests only the prefix. Clears
  // of the same name are not counted.
  size_t CountSet(std::u16string_view name) const {
    size_t count = 0;
    for (const auto& message : messages) count += message.rfind(u"set " + std::u16string(name) + u"=", 0) == 0;
    return count;
  }
  // Whole-message match, so a test must give the full "set NAME=TEXT" string.
  bool Has(std::u16string_view message) const {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
};

// Builds the rules from the given text and applies them once, the setup most tests start from.
std::unique_ptr<MonitoringRules> Applied(FakeEnvironment& fake, const std::string& document) {
  auto rules = std::make_unique<MonitoringRules>(document, fake.Make());
  rules->ApplyMonitoringRules();
  return rules;
}

// The first Rule holds the monitored file, key and exclusion entries; the second holds the autorun
// entries. The second Action 3 key ends in an empty value pattern after '|'.
const std::string kDocument =
    "<MonitoringRules><Version>7</Version>"
    "<Rule>"
    "<MonitoredFile Send=\"1\">C:\\Watched\\*</MonitoredFile>"
    "<MonitoredFile Send=\"0\">*.lnk</MonitoredFile>"
    "<MonitoredFile Send=\"0\">|APPDATA|\\Microsoft\\Word\\STARTUP\\*</MonitoredFile>"
    "<MonitoredKey Action=\"0\">HKLM\\SOFTWARE\\Watched</MonitoredKey>"
    "<MonitoredKey Action=\"2\">HKLM\\SOFTWARE\\Vendor\\*|App*=on*</MonitoredKey>"
    "<MonitoredKey Action=\"3\">HKLM\\SOFTWARE\\Vendor\\*|</MonitoredKey>"
    "<ExcludedProcess>trusted.exe</ExcludedProcess>"
    "<ExcludedDir>|TEMP|\\</ExcludedDir>"
    "</Rule>"
    "<Rule>"
    // A filter as the last child would make the Rule a monitored one.
    "<AutoRunFilter Action=\"1\">HKLM\\SOFTWARE\\Run2|Quiet</AutoRunFilter>"
    "<AutoRunFile Send=\"0\">C:\\Autorun\\*.exe</AutoRunFile>"
    "<AutoRunKey Action=\"0\">HKLM\\SOFTWARE\\WOW6432Node\\Run</AutoRunKey>"
    "<AutoRunKey Action=\"1\">HKLM\\SOFTWARE\\Run2|*</AutoRunKey>"
    "</Rule>"
    "</MonitoringRules>";

// Stages the document, enciphered under the test key, in the policy folder and builds the rules
// from that file. The key settings and the install-path cache are reset at the end so later tests
// do not inherit them.
TEST(MonitoringRulesFile, IsReadFromItsEncipheredFileAndDeleted) {
  ASSERT_TRUE(KvlCryptSetDataFileKey(kPolicyTestKey.data(), kPolicyTestKey.size()));
  auto machine = StagePolicyFile(u"KVXOLMF.dat", &kDocument);
  FakeEnvironment fake;
  auto rules = MonitoringRules::CreateFromDataFile(fake.Make());
  ASSERT_TRUE(rules->HasRulesText());
  // Creating the rules does not parse the document: the version is still the default M0 until the
  // first apply.
  EXPECT_EQ(rules->GetMonitoringRulesVersion(), u"M0");
  rules->ApplyMonitoringRules();
  EXPECT_EQ(rules->GetMonitoringRulesVersion(), u"7");
  const std::u16string file = std::u16string(kPolicyFolder) + u"KVXOLMF.dat";
  // After the apply the file is expected to be gone.
  EXPECT_EQ(Vexo::Os::GetFileAttributesW(file.c_str()), Vexo::Os::INVALID_FILE_ATTRIBUTES);
  KvlCryptResetDataFileSettings();
  ResetInstallPathCacheForTesting();
}

// Without a document, every apply still publishes the two extension lists. The counts are totals
// over the two applies, while no monitored path is ever published and nothing counts as applied.
TEST(MonitoringRulesFile, WithoutFileOnlyTheExtensionListsArePublishedAtEveryApply) {
  FakeEnvironment fake;
  MonitoringRules rules(std::nullopt, fake.Make());
  rules.ApplyMonitoringRules();
  rules.ApplyMonitoringRules();
  EXPECT_FALSE(rules.Applied());
  EXPECT_EQ(fake.CountSet(u"DATAHARDENING_EXTENSIONS"), 42u);
  EXPECT_EQ(fake.CountSet(u"CMP_EXTENSIONS"), 52u);
  EXPECT_EQ(fake.CountSet(u"MONITORED_PATHS"), 0u);
  EXPECT_EQ(rules.GetMonitoringRulesVersion(), u"M0");
}

// With protection off, nothing is loaded and not a single message is sent, not even the extension
// lists.
TEST(MonitoringRulesFile, ProtectionOffLoadsNothing) {
  FakeEnvironment fake;
  fake.protection = false;
  auto rules = Applied(fake, kDocument);
  EXPECT_FALSE(rules->Applied());
  EXPECT_TRUE(fake.messages.empty());
}

TEST(MonitoringRulesFile, TheDocumentBecomesRules) {
  FakeEnvironment fake;
  auto rules = Applied(fake, kDocument);
  ASSERT_TRUE(rules->Applied());
  const auto published = rules->PublishedMonitoredFileRules();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].pattern, u"\\\\?\\C:\\Watched\\*");
  EXPECT_EQ(published[0].publishedPath, u"\\\\?\\C:\\Watched\\*");
  EXPECT_TRUE(published[0].send);
  EXPECT_EQ(published[1].pattern, u"*.lnk");
  // The Rule's excluded folder is attached to its file rule as the raw token text, not resolved.
  EXPECT_EQ(published[0].excludedFolders, std::vector<std::u16string>{u"|TEMP|\\"});
  const auto pending = rules->PendingMonitoredFileRules();
  ASSERT_EQ(pending.size(), 1u);
  // A folder token cannot be published yet: the rule waits with a leading '?' and no published
  // path until a user's folder resolves it.
  EXPECT_EQ(pending[0].pattern, u"?|APPDATA|\\Microsoft\\Word\\STARTUP\\*");
  EXPECT_TRUE(pending[0].publishedPath.empty());
  EXPECT_EQ(rules->ExcludedProcessNames(), std::vector<std::u16string>{u"trusted.exe"});

  // The three MonitoredKey entries of the first Rule become three key rules.
  const auto keys = rules->MonitoredKeyRules();
  ASSERT_EQ(keys.size(), 3u);
  // Sorted by key; the "Action" 2 became class 1, value and data split.
  bool sawValueRule = false;
  // Only the Action 2 entry becomes class 1; its text is split at '|' into key and rest, and the
  // rest at '=' into value and data.
  for (const auto& rule : keys) {
    if (rule.action == 1) {
      sawValueRule = true;
      EXPECT_EQ(rule.key, u"HKLM\\SOFTWARE\\Vendor\\*");
      EXPECT_EQ(rule.value, u"App*");
      EXPECT_EQ(rule.data, u"on*");
    }
  }
  EXPECT_TRUE(sawValueRule);
  // Two key entries with the same key and another class publish it twice; the
  // same key and class once.
  EXPECT_EQ(fake.CountSet(u"MONITORED_REG_VALUES"), 2u);
  EXPECT_TRUE(fake.Has(u"set MONITORED_REG_KEYS=HKLM\\SOFTWARE\\Watched"));
  EXPECT_TRUE(fake.Has(u"set MONITORED_PATHS=\\\\?\\C:\\Watched\\*"));
  EXPECT_TRUE(fake.Has(u"set AUTORUN_PATHS_NOTIFY=\\\\?\\C:\\Autorun\\*.exe"));
  // The redirected key expands over the rows in force (any and x86).
  std::set<std::u16string> autorunKeys;
  for (const auto& rule : rules->AutorunKeyRules()) autorunKeys.insert(rule.key);
  // The redirected key written as WOW6432Node expands into the plain Run key and the Wow6432Node
  // spelling, one per row in force; Run2 passes through as written.
  EXPECT_EQ(autorunKeys, (std::set<std::u16string>{u"HKLM\\SOFTWARE\\Run", u"HKLM\\SOFTWARE\\Wow6432Node\\Run",
                                                   u"HKLM\\SOFTWARE\\Run2"}));
  // The AutoRunFilter becomes a filter, not a key rule.
  EXPECT_EQ(rules->AutorunFilters().size(), 1u);
}

// The first Rule ends with ExcludedProcess, so its AutoRunKey K1 becomes a monitored key. The
// second ends with MonitoredFile, which is passed over, so its AutoRunKey K2 becomes an autorun
// key.
TEST(MonitoringRulesFile, TheAutorunFlagFollowsTheLastChildOtherThanMonitoredFile) {
  FakeEnvironment fake;
  auto rules =
      Applied(fake,
              "<R><Rule><AutoRunKey Action=\"0\">K1</AutoRunKey><ExcludedProcess>p.exe</ExcludedProcess></Rule>"
              "<Rule><ExcludedProcess>p.exe</ExcludedProcess><AutoRunKey Action=\"0\">K2</AutoRunKey>"
              "<MonitoredFile Send=\"1\">C:\\x</MonitoredFile></Rule></R>");
  ASSERT_EQ(rules->MonitoredKeyRules().size(), 1u);
  EXPECT_EQ(rules->MonitoredKeyRules()[0].key, u"K1");
  ASSERT_EQ(rules->AutorunKeyRules().size(), 1u);
  EXPECT_EQ(rules->AutorunKeyRules()[0].key, u"K2");
  // The MonitoredFile in the autorun Rule is expected as an autorun file rule.
  ASSERT_EQ(rules->PublishedAutorunFileRules().size(), 1u);
  // The same process name in both Rules is stored once.
  EXPECT_EQ(rules->ExcludedProcessNames().size(), 1u);
}

// A |SYSTEMX86| token is expected to expand to a |SYSTEM| row and a |SYSTEMX86| row. %windir% is
// upper-cased, and every pattern waits as pending with a leading '?'.
TEST(MonitoringRulesFile, MachineRowsExpandSystemFolderTexts) {
  FakeEnvironment fake;
  auto rules = Applied(fake,
                       "<R><Rule><MonitoredFile Send=\"0\">|SYSTEMX86|\\drivers\\x.sys</MonitoredFile>"
                       "<MonitoredFile Send=\"0\">%windir%\\x.exe</MonitoredFile>"
                       "<MonitoredKey Action=\"0\">SOFTWARE\\Wow6432Node\\Run</MonitoredKey></Rule></R>");
  std::vector<std::u16string> patterns;
  for (const auto& rule : rules->PendingMonitoredFileRules()) patterns.push_back(rule.pattern);
  EXPECT_EQ(patterns, (std::vector<std::u16string>{u"?|SYSTEM|\\drivers\\x.sys", u"?|SYSTEMX86|\\drivers\\x.sys",
                                                   u"?%WINDIR%\\x.exe"}));
  // The node written in another case is not expanded.
  ASSERT_EQ(rules->MonitoredKeyRules().size(), 1u);
}

// A document of 21,000 entries, each key and process name written twice:
// a key of the same class differing in case is published once and both
// rules are kept; a filter whose key is equal in case is dropped (the first
// one's value stays), one in another case is kept; a process name differing
// in case shares the first one's index. A reset and a second parse publish
// the keys again, number the names from 0 again and add no filter.
TEST(MonitoringRulesFile, ALargeDocumentKeepsFirstEntriesAndDocumentOrder) {
  // 3000 Rules of seven entries each give the 21,000 entries.
  constexpr int kRules = 3000;
  const auto number = [](int i) { return std::to_string(i); };
  // Widens char by char, which is correct only for the ASCII texts built here.
  const auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  std::string document = "<R>";
  for (int i = 0; i < kRules; ++i) {
    const std::string n = number(i);
    document +=
        "<Rule>"
        "<MonitoredKey Action=\"0\">HKLM\\Soft\\K" +
        n +
        "</MonitoredKey>"
        "<MonitoredKey Action=\"0\">hklm\\soft\\k" +
        n +
        "</MonitoredKey>"
        "<AutoRunFilter Action=\"1\">HKLM\\Run\\F" +
        n +
        "|V1</AutoRunFilter>"
        "<AutoRunFilter Action=\"1\">HKLM\\Run\\F" +
        n +
        "|V2</AutoRunFilter>"
        "<AutoRunFilter Action=\"1\">hklm\\run\\f" +
        n +
        "|V3</AutoRunFilter>"
        "<ExcludedProcess>P" +
        n +
        ".exe</ExcludedProcess>"
        "<ExcludedProcess>p" +
        n +
        ".EXE</ExcludedProcess>"
        "</Rule>";
  }
  document += "</R>";

  FakeEnvironment fake;
  auto rules = Applied(fake, document);
  ASSERT_TRUE(rules->Applied());
  // Run twice: after the first parse, and again after a reset and a new apply with the message log
  // cleared. The expectations therefore depend only on the current pass.
  const auto expectParsed = [&] {
    std::vector<std::u16string> published;
    for (const auto& message : fake.messages) {
      if (message.rfind(u"set MONITORED_REG_KEYS=", 0) == 0) published.push_back(message);
    }
    std::vector<std::u16string> expectedPublished;
    std::vector<std::u16string> expectedNames;
    for (int i = 0; i < kRules; ++i) {
      // Only the upper-case spelling of each key is expected to be published, in document order.
      expectedPublished.push_back(u"set MONITORED_REG_KEYS=HKLM\\Soft\\K" + wide(number(i)));
      expectedNames.push_back(u"P" + wide(number(i)) + u".exe");
    }
    EXPECT_EQ(published, expectedPublished);
    EXPECT_EQ(rules->ExcludedProcessNames(), expectedNames);

    std::map<std::u16string, std::vector<uint32_t>> keys;
    // std::map compares case-sensitively, so both spellings are separate entries. The test expects
    // 6000 key rules and 6000 distinct keys.
    for (const auto& rule : rules->MonitoredKeyRules()) keys[rule.key] = rule.excludedProcesses;
    EXPECT_EQ(rules->MonitoredKeyRules().size(), 2u * kRules);
    ASSERT_EQ(keys.size(), 2u * kRules);
    // Each key rule holds both of its Rule's process names as indexes. The lower-case duplicate
    // shares the first name's index, so Rule 2999 gives {2999, 2999}.
    EXPECT_EQ(keys[u"HKLM\\Soft\\K0"], (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(keys[u"hklm\\soft\\k2999"], (std::vector<uint32_t>{2999, 2999}));

    std::map<std::u16string, std::u16string> filters;
    // Concatenating the values of one key exposes a kept duplicate: "V1V2" instead of "V1".
    for (const auto& rule : rules->AutorunFilters()) filters[rule.key] += rule.value;
    // 3000 V1 filters plus 3000 V3 filters; every V2 filter is dropped.
    EXPECT_EQ(rules->AutorunFilters().size(), 2u * kRules);
    for (int i = 0; i < kRules; ++i) {
      ASSERT_EQ(filters[u"HKLM\\Run\\F" + wide(number(i))], u"V1") << i;
      ASSERT_EQ(filters[u"hklm\\run\\f" + wide(number(i))], u"V3") << i;
    }
  };
  expectParsed();

  // The reset is followed by a full reapply of the same document, which the second check then
  // compares as if it were the first parse.
  rules->ResetMonitoringRules();
  fake.messages.clear();
  rules->ApplyMonitoringRules();
  expectParsed();
}

// Each element kind malformed in turn: the element is left out, the rest of
// the document loads.
TEST(MonitoringRulesFile, MalformedElementsAreLeftOut) {
  // Each malformed element is followed by one valid MonitoredFile and one valid MonitoredKey. A
  // count of 1, 1, 0, 0 means only those two survived.
  struct Case {
    const char* element;
    size_t monitoredFiles, monitoredKeys, autorunKeys, filters;
  };
  const Case cases[] = {
      {"<MonitoredFile>C:\\no-send</MonitoredFile>", 1, 1, 0, 0},
      {"<MonitoredFile Send=\"1\"></MonitoredFile>", 1, 1, 0, 0},
      {"<AutoRunFile>C:\\no-send</AutoRunFile>", 1, 1, 0, 0},
      {"<MonitoredKey>K</MonitoredKey>", 1, 1, 0, 0},
      {"<MonitoredKey Action=\"1\">value-class-without-bar</MonitoredKey>", 1, 1, 0, 0},
      {"<MonitoredKey Action=\"0\"/>", 1, 1, 0, 0},
      {"<AutoRunKey Action=\"3\">no-bar</AutoRunKey>", 1, 1, 0, 0},
      {"<AutoRunFilter>no-action</AutoRunFilter>", 1, 1, 0, 0},
      {"<AutoRunFilter Action=\"1\">no-bar</AutoRunFilter>", 1, 1, 0, 0},
      {"<ExcludedProcess></ExcludedProcess>", 1, 1, 0, 0},
      {"<Unknown Action=\"1\">x|y</Unknown>", 1, 1, 0, 0},
  };
  // A fresh fake and fresh rules per case, so no case sees another's messages or rules.
  for (const Case& c : cases) {
    FakeEnvironment fake;
    auto rules = Applied(fake, std::string("<R><Rule>") + c.element +
                                   "<MonitoredFile Send=\"1\">C:\\ok</MonitoredFile>"
                                   "<MonitoredKey Action=\"0\">OK</MonitoredKey></Rule></R>");
    SCOPED_TRACE(c.element);
    EXPECT_EQ(rules->PublishedMonitoredFileRules().size() + rules->PendingMonitoredFileRules().size(),
              c.monitoredFiles);
    EXPECT_EQ(rules->MonitoredKeyRules().size(), c.monitoredKeys);
    EXPECT_EQ(rules->AutorunKeyRules().size(), c.autorunKeys);
    EXPECT_EQ(rules->AutorunFilters().size(), c.filters);
    // No case has a valid ExcludedProcess, so the list stays empty; the empty one is dropped too.
    EXPECT_TRUE(rules->ExcludedProcessNames().empty());
  }
}

// A document cut inside each element is not well-formed: it is refused whole
// and what an earlier parse left (version, filters) stays.
TEST(MonitoringRulesFile, DocumentsCutInsideEachElementAreRefusedWhole) {
  // Each text is ill-formed at a different point, among them an unclosed end tag, an unterminated
  // attribute quote and a mismatched closing tag.
  const std::string cuts[] = {
      "<R><Version>9",
      "<R><Rule><MonitoredFile Send=\"1\">C:\\x",
      "<R><Rule><AutoRunFile Send=\"1\">C:\\x</AutoRunFile>",
      "<R><Rule><MonitoredKey Action=\"0\">K</MonitoredKey",
      "<R><Rule><AutoRunKey Action=\"0\">K</AutoRunKey></Rule>",
      "<R><Rule><AutoRunFilter Action=\"0>K</AutoRunFilter></Rule></R>",
      "<R><Rule><ExcludedProcess>p.exe</ExcludedProcess></Rul></R>",
      "<R><Rule><ExcludedDir>|TEMP|</ExcludedDir></Rule>",
      "not a document",
      "",
  };
  for (const std::string& cut : cuts) {
    SCOPED_TRACE(cut);
    FakeEnvironment fake;
    auto rules = Applied(fake, kDocument);
    ASSERT_EQ(rules->GetMonitoringRulesVersion(), u"7");
    rules->ResetMonitoringRules();
    // The load is expected to return true even for refused text; the refusal shows only in the
    // state checked below.
    EXPECT_TRUE(rules->LoadMonitoringRules(cut));
    // The version and the single filter from the earlier parse outlive both the reset and the
    // refused load, while the reset has emptied the file and key rules.
    EXPECT_EQ(rules->GetMonitoringRulesVersion(), u"7");
    EXPECT_EQ(rules->AutorunFilters().size(), 1u);
    EXPECT_TRUE(rules->PublishedMonitoredFileRules().empty());
    EXPECT_TRUE(rules->MonitoredKeyRules().empty());
  }
}

// Starts with the action off, then follows the changes 0 to 2, 2 to 2 and 2 to 255.
TEST(MonitoringRulesPublication, AutorunActionChanges) {
  FakeEnvironment fake;
  fake.action = 0;
  auto rules = Applied(fake, kDocument);
  // Off: the autorun Rule's entries are dropped, its filter kept.
  EXPECT_TRUE(rules->PublishedAutorunFileRules().empty());
  // With the action off, the redirected autorun keys are dropped along with the autorun files.
  EXPECT_TRUE(rules->AutorunKeyRules().empty());
  EXPECT_EQ(rules->AutorunFilters().size(), 1u);
  rules->OnAutorunDetectionChanged();  // 255 -> 0: only withdraws
  fake.messages.clear();
  // After the clear, only messages caused by the switch to 2 are left, which then include the
  // autorun file path.
  fake.action = 2;
  rules->OnAutorunDetectionChanged();
  EXPECT_EQ(rules->PublishedAutorunFileRules().size(), 1u);
  EXPECT_TRUE(fake.Has(u"set AUTORUN_PATHS_NOTIFY=\\\\?\\C:\\Autorun\\*.exe"));
  // The same action again does nothing.
  fake.messages.clear();
  // Called with the action unchanged, so an empty log means no work was redone.
  rules->OnAutorunDetectionChanged();
  EXPECT_TRUE(fake.messages.empty());
  // 2 -> 255 withdraws the four autorun variables and keeps the rules.
  fake.action = 255;
  rules->OnAutorunDetectionChanged();
  // Four clears, one per autorun variable; the autorun file rule itself stays.
  EXPECT_EQ(fake.messages.size(), 4u);
  EXPECT_EQ(rules->PublishedAutorunFileRules().size(), 1u);
}

// Only user u's Word STARTUP folder exists. Refreshing for v leaves the APPDATA rule pending;
// refreshing for u publishes it as a third rule.
TEST(MonitoringRulesPublication, FolderTokensResolvePerUser) {
  FakeEnvironment fake;
  fake.folders = {u"C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Word\\STARTUP"};
  auto rules = Applied(fake, kDocument);
  rules->RefreshStartupFolderRules(u"C:\\Users\\v\\AppData\\Roaming", u"APPDATA", nullptr);
  EXPECT_EQ(rules->PublishedMonitoredFileRules().size(), 2u);  // folder missing: still pending
  rules->RefreshStartupFolderRules(u"C:\\Users\\u\\AppData\\Roaming", u"APPDATA", nullptr);
  const auto published = rules->PublishedMonitoredFileRules();
  ASSERT_EQ(published.size(), 3u);
  // Published with its fixed prefix replaced by '*' and marked as coming from a token.
  EXPECT_EQ(published[2].publishedPath, u"*\\Microsoft\\Word\\STARTUP\\*");
  EXPECT_TRUE(published[2].fromToken);
  EXPECT_TRUE(fake.Has(u"set MONITORED_PATHS=*\\Microsoft\\Word\\STARTUP\\*"));
  // The expected prefix stops before the first component holding a wildcard: "\a\b*\c" gives "\a".
  EXPECT_EQ(GetFixedPathPrefix(u"\\a\\b*\\c", nullptr), u"\\a");
}

// A folder the canonizer registers for a user reaches the installed rules
// through its hooks; once the rules are withdrawn the hooks are the default
// ones again.
TEST(MonitoringRulesPublication, TheCanonizersFolderRegistrationReachesTheInstalledRules) {
  FakeEnvironment fake;
  fake.folders = {u"C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Word\\STARTUP"};
  auto rules = Applied(fake, kDocument);
  // Kept to check that installing swaps the hooks and that uninstalling restores this same object.
  CanonizerHooks& defaultHooks = TheCanonizerHooks();
  // While installed, the hooks forward the refresh to these rules.
  InstallMonitoringRules(rules.get());
  EXPECT_NE(&TheCanonizerHooks(), &defaultHooks);
  TheCanonizerHooks().RefreshStartupFolderRules(u"C:\\Users\\u\\AppData\\Roaming", u"APPDATA", nullptr);
  InstallMonitoringRules(nullptr);
  EXPECT_EQ(&TheCanonizerHooks(), &defaultHooks);
  // The rule published through the hooks stays after the rules are withdrawn.
  EXPECT_EQ(rules->PublishedMonitoredFileRules().size(), 3u);
  EXPECT_TRUE(fake.Has(u"set MONITORED_PATHS=*\\Microsoft\\Word\\STARTUP\\*"));
}

// Twenty-three users each have an existing folder and are refreshed in turn. The test expects 21
// published autorun rules and one still pending.
TEST(MonitoringRulesPublication, At21StartupFoldersNoMoreArePublished) {
  FakeEnvironment fake;
  std::string document = "<R><Rule><AutoRunFile Send=\"0\">|STARTUP|\\*</AutoRunFile></Rule></R>";
  // The folders are C:\Ua\S through C:\Uw\S, one letter per user.
  for (int user = 0; user < 23; ++user) fake.folders.insert(u"C:\\U" + std::u16string(1, u'a' + user) + u"\\S");
  auto rules = Applied(fake, document);
  for (int user = 0; user < 23; ++user) {
    rules->RefreshStartupFolderRules(u"C:\\U" + std::u16string(1, u'a' + user) + u"\\S", u"STARTUP", nullptr);
  }
  EXPECT_EQ(rules->PublishedAutorunFileRules().size(), 21u);
  EXPECT_EQ(rules->PendingAutorunFileRules().size(), 1u);
}

TEST(MonitoringRulesMatch, FileRulesAsATable) {
  FakeEnvironment fake;
  fake.lnkHosts = {u"explorer.exe"};
  fake.office = u"Recent\\";
  fake.folders = {u"C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Word\\STARTUP"};
  auto rules = Applied(fake, kDocument);
  rules->RefreshStartupFolderRules(u"C:\\Users\\u\\AppData\\Roaming", u"APPDATA", nullptr);
  // Each row gives the target path, its canonical form starting with a drive-type digit and '|',
  // the acting image, the image state and the expected answer.
  struct Case {
    const char16_t* target;
    const char16_t* canonical;
    const char16_t* image;
    uint8_t state;
    bool expected;
  };
  // Rows in order: a watched path, a path outside it, and an .SDB file inside it that is expected
  // not to match. Then the excluded process, which is dropped only in state 1, and the excluded
  // folder. Then the .lnk rule, which counts only for a listed host outside the Office recent
  // folder, and last the token rule.
  const Case cases[] = {
      {u"\\\\?\\C:\\Watched\\a.txt", u"3|C:\\Watched\\a.txt", u"3|X|\\w.exe", 0, true},
      {u"\\\\?\\C:\\Other\\a.txt", u"3|C:\\Other\\a.txt", u"3|X|\\w.exe", 0, false},
      {u"\\\\?\\C:\\Watched\\a.SDB", u"3|C:\\Watched\\a.SDB", u"3|X|\\w.exe", 0, false},
      // Excluded process only with image state 1 or 8.
      {u"\\\\?\\C:\\Watched\\a.txt", u"3|C:\\Watched\\a.txt", u"3|X|\\Trusted.exe", 1, false},
      {u"\\\\?\\C:\\Watched\\a.txt", u"3|C:\\Watched\\a.txt", u"3|X|\\Trusted.exe", 2, true},
      // Excluded folder (after the drive-type digit).
      {u"\\\\?\\C:\\Watched\\a.txt", u"3|TEMP|\\a.txt", u"3|X|\\w.exe", 0, false},
      // *.lnk counts only for listed hosts, and not in the Office folder.
      {u"\\\\?\\C:\\d\\a.lnk", u"3|C:\\d\\a.lnk", u"3|X|\\w.exe", 0, false},
      {u"\\\\?\\C:\\d\\a.lnk", u"3|C:\\d\\a.lnk", u"3|X|\\explorer.exe", 0, true},
      {u"\\\\?\\C:\\d\\a.lnk", u"3|APPDATA|\\Microsoft\\Office\\Recent\\a.lnk", u"3|X|\\explorer.exe", 0, false},
      // A rule from a token matches the canonical path.
      {u"\\\\?\\C:\\Users\\u\\x.dotm", u"3|APPDATA|\\Microsoft\\Word\\STARTUP\\x.dotm", u"3|X|\\w.exe", 0, true},
  };
  // Each call gets a null token; only the string fields and the state vary between rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target, c.target + std::char_traits<char16_t>::length(c.target)));
    EXPECT_EQ(rules->MatchMonitoredFileRule({c.target, c.canonical, c.image, c.state, nullptr}), c.expected);
  }
  // With anyHit on, the .lnk row that failed for an unlisted host now matches.
  fake.anyHit = true;
  EXPECT_TRUE(rules->MatchMonitoredFileRule({u"\\\\?\\C:\\d\\a.lnk", u"3|C:\\d\\a.lnk", u"3|X|\\w.exe", 0, nullptr}));
  // The autorun pattern ends in *.exe, so a.exe matches and a.dll does not.
  EXPECT_TRUE(rules->MatchAutorunFileRule(u"\\\\?\\C:\\Autorun\\a.exe", u"", u"x", 0));
  EXPECT_FALSE(rules->MatchAutorunFileRule(u"\\\\?\\C:\\Autorun\\a.dll", u"", u"x", 0));
}

TEST(MonitoringRulesMatch, RegistryRulesAsATable) {
  FakeEnvironment fake;
  auto rules = Applied(fake, kDocument);
  // Each row gives the key, value, data, acting image, action class, image state, whether the
  // autorun set is asked, and the expected answer.
  struct Case {
    const char16_t* key;
    const char16_t* value;
    const char16_t* data;
    const char16_t* image;
    uint32_t action;
    uint8_t state;
    bool autorun;
    bool expected;
  };
  // The rows show that a literal rule matches its key case-insensitively but not a deeper key,
  // that the action class must agree, and how the value and data wildcards work. The last rows
  // show that the launcher is exempt only when it runs from the install folder.
  const Case cases[] = {
      {u"hklm\\software\\watched", u"", u"", u"3|x.exe", 0, 0, false, true},
      {u"HKLM\\SOFTWARE\\Watched\\Sub", u"", u"", u"3|x.exe", 0, 0, false, false},
      {u"HKLM\\SOFTWARE\\Watched", u"", u"", u"3|x.exe", 1, 0, false, false},
      // The '*' rule key is found for a deeper key and decided by the whole match.
      {u"HKLM\\SOFTWARE\\Vendor\\Run\\x", u"AppName", u"online", u"3|x.exe", 1, 0, false, true},
      {u"HKLM\\SOFTWARE\\Vendor\\Run\\x", u"", u"online", u"3|x.exe", 1, 0, false, false},
      {u"HKLM\\SOFTWARE\\Vendor\\Run\\x", u"AppName", u"off", u"3|x.exe", 1, 0, false, false},
      // Class 3 rule with an empty value pattern: any value, also none.
      {u"HKLM\\SOFTWARE\\Vendor\\Run\\x", u"", u"", u"3|x.exe", 3, 0, false, true},
      {u"HKLM\\SOFTWARE\\Vendor\\a", u"", u"", u"3|X|\\Trusted.exe", 3, 8, false, false},
      {u"HKLM\\SOFTWARE\\Vendor\\a", u"", u"", u"3|X|\\Trusted.exe", 3, 2, false, true},
      // Autorun keys, the filter, and the launcher from the install folder.
      {u"HKLM\\SOFTWARE\\Run", u"", u"", u"3|x.exe", 0, 0, true, true},
      {u"HKLM\\SOFTWARE\\Wow6432Node\\Run", u"", u"", u"3|x.exe", 0, 0, true, true},
      {u"HKLM\\SOFTWARE\\Run2", u"Loud", u"", u"3|x.exe", 1, 0, true, true},
      {u"HKLM\\SOFTWARE\\Run2", u"Quiet", u"", u"3|x.exe", 1, 0, true, false},
      {u"HKLM\\SOFTWARE\\Run", u"", u"", u"\\\\?\\C:\\Program Files\\Vexo\\KVIVexoRun64.exe", 0, 1, true, false},
      {u"HKLM\\SOFTWARE\\Run", u"", u"", u"\\\\?\\C:\\Elsewhere\\KVIVexoRun64.exe", 0, 1, true, true},
  };
  // Every row uses the same rules built from kDocument, with the default autorun action 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key, c.key + std::char_traits<char16_t>::length(c.key)));
    EXPECT_EQ(rules->MatchMonitoredRegistryRule(c.key, c.value, c.data, c.image, c.action, c.state, c.autorun),
              c.expected);
  }
}

// Wildcard keys sorted among literal ones are all found: the answer equals
// trying every rule.
TEST(MonitoringRulesMatch, WildcardKeysAmongLiteralKeysAreFound) {
  // Literal, '?' and '*' keys are mixed so that sorted search and trying every rule must agree.
  // The test expects five of the six to be searchable, and the rule starting with '*' matches
  // nothing, not even x\never.
  FakeEnvironment fake;
  auto rules = Applied(fake,
                       "<R><Rule><MonitoredKey Action=\"0\">A\\B</MonitoredKey>"
                       "<MonitoredKey Action=\"0\">A\\?x</MonitoredKey>"
                       "<MonitoredKey Action=\"0\">A\\C</MonitoredKey>"
                       "<MonitoredKey Action=\"0\">A\\*\\z</MonitoredKey>"
                       "<MonitoredKey Action=\"0\">A\\D</MonitoredKey>"
                       "<MonitoredKey Action=\"0\">*\\never</MonitoredKey></Rule></R>");
  EXPECT_EQ(rules->SearchableMonitoredKeyCount(), 5u);
  // Expected hits: literal keys in any case, '?' taking one character (A\cx), '*' spanning several
  // levels (A\Q\R\z), and a key that holds a literal '?'.
  for (const char16_t* key : {u"a\\b", u"A\\C", u"a\\d", u"A\\cx", u"A\\Q\\R\\z", u"A\\?x"}) {
    EXPECT_TRUE(rules->MatchMonitoredRegistryRule(key, u"", u"", u"", 0, 0, false));
  }
  // Expected misses: an unlisted key, a wrong character after the '?', the leading-'*' rule, and
  // "A", which is shorter than every rule.
  for (const char16_t* key : {u"A\\E", u"x\\never", u"A\\cy", u"A"}) {
    EXPECT_FALSE(rules->MatchMonitoredRegistryRule(key, u"", u"", u"", 0, 0, false));
  }
}

// One thread keeps matching while the main thread resets and reapplies twenty times. The test
// expects no crash and a match after the last apply.
TEST(MonitoringRulesMatch, ResetDuringMatchesFromOtherThreads) {
  FakeEnvironment fake;
  auto rules = Applied(fake, kDocument);
  // Atomic, so the reader thread sees the store made after the loop.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      rules->MatchMonitoredRegistryRule(u"HKLM\\SOFTWARE\\Watched", u"", u"", u"", 0, 0, false);
      rules->MatchAutorunFileRule(u"\\\\?\\C:\\Autorun\\a.exe", u"", u"x", 0);
    }
  });
  for (int round = 0; round < 20; ++round) {
    rules->ResetMonitoringRules();
    rules->ApplyMonitoringRules();
  }
  stop.store(true);
  reader.join();
  // Checked only after join, so the answer comes from the last completed apply.
  EXPECT_TRUE(rules->MatchMonitoredRegistryRule(u"HKLM\\SOFTWARE\\Watched", u"", u"", u"", 0, 0, false));
}

TEST(MonitoringRulesMatch, KeyComparisons) {
  // The expected values show '*' taking the rest of the key, so a deeper key compares equal to its
  // rule.
  EXPECT_EQ(CompareKeyToRule(u"SOFTWARE\\Vendor\\Run\\x", u"SOFTWARE\\Vendor\\*"), 0);
  EXPECT_EQ(CompareKeyToRule(u"a", u"b"), -1);
  // A rule of '?' is expected to equal a one-character key.
  EXPECT_EQ(CompareKeyToRule(u"b", u"?"), 0);
  // Between rule keys, a '?' is expected to sort before a letter in the same place.
  EXPECT_EQ(CompareRuleKeys(u"a?", u"ab"), -1);
  // A rule starting with '*' is expected to sort before literal keys.
  EXPECT_TRUE(RuleKeyBefore(u"*x", u"a"));
  EXPECT_TRUE(RuleKeyBefore(u"A", u"ab"));
  // The same letters in another case are not ordered either way.
  EXPECT_FALSE(RuleKeyBefore(u"ab", u"AB"));
}

}  // namespace
