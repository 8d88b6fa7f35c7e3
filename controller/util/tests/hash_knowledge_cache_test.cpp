// The hash knowledge cache: known hashes with one-shot MD5s, per-user rules
// and the trust decision, read from a fake store through a ready manager.
#include "controller/util/files/hash_knowledge_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller/util/channels/utility_hooks.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/canonizer_hooks.h"
#include "controller/util/tests/config_manager_scope.h"
#include "framework/info_discard_filter_list.h"

namespace {

using Vexo::Controller::CCanonizer;
using Vexo::Controller::HashKnowledgeCache;
using Vexo::Controller::TrustQuery;
using Vexo::Controller::UserRuleEntry;
namespace C = Vexo::Controller;

constexpr char16_t kAlice[] = u"PC\\alice";
constexpr char16_t kBob[] = u"PC\\bob";

// Sixteen bytes, every one equal to fill.
std::array<uint8_t, 16> Md5Of(uint8_t fill) {
  std::array<uint8_t, 16> bytes{};
  bytes.fill(fill);
  return bytes;
}

// "ab" repeated: the text of a hash whose every byte is 0xAB.
std::u16string HashText(size_t bytes, const char16_t* pair = u"ab") {
  // Each byte adds one two-letter pair, so HashText(16) is the 32 letters of an MD5 and
  // HashText(32) the 64 letters of a SHA-256.
  std::u16string text;
  for (size_t index = 0; index < bytes; ++index) text += pair;
  return text;
}

// Answers the texts it was given per user; anything else stays as it is.
class MapCanonizer final : public CCanonizer {
 public:
  MapCanonizer() : CCanonizer(nullptr) {}
  // Keyed by both the user and the text; an unmapped text comes back unchanged, so a test stages
  // only the texts it cares about.
  std::u16string Decanonicalize(std::u16string_view user, std::u16string_view text) override {
    const auto found = real.find({std::u16string(user), std::u16string(text)});
    return found != real.end() ? found->second : std::u16string(text);
  }
  std::u16string Canonicalize(std::u16string_view path, Vexo::Os::HANDLE) override {
    const auto found = canonical.find(std::u16string(path));
    return found != canonical.end() ? found->second : std::u16string(path);
  }
  std::map<std::pair<std::u16string, std::u16string>, std::u16string> real;
  std::map<std::u16string, std::u16string> canonical;
};

class HashKnowledgeCacheTest : public ::testing::Test {
 protected:
  HashKnowledgeCacheTest() : m_store(VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore())) {}

  // Publishes the manager over what the test staged so far.
  void StartManager() { m_scope = std::make_unique<UtilTest::ConfigManagerScope>(m_store.get()); }
  // The manager's cache takes the store's new values of the items.
  void ChangeItems(std::initializer_list<uint32_t> items) {
    // Each test calls this before the cache's Reload, so that Reload reads the store's new values
    // through the manager.
    for (uint32_t item : items) m_scope->Manager()->OnItemChanged(4, item, nullptr);
  }

  void StageExcludedHashes(uint32_t item, std::initializer_list<uint8_t> fills) {
    auto list = VexoPtr<CInfoDiscardFilterList>::Adopt(new CInfoDiscardFilterList());
    for (uint8_t fill : fills) {
      CInfoDiscardFilterList::Record record{};
      // Bytes 20 to 35 of each record hold the 16 bytes compared against a file's MD5; the test
      // fills only those bytes.
      std::fill(record.begin() + 20, record.begin() + 36, fill);
      list->Insert(record);
    }
    m_store->SetValue(item, VexoPtr<IVexoSerializable>(list.get()));
  }

  void StageUserRules(std::vector<std::u16string> folders, std::vector<std::u16string> patterns,
                      std::vector<std::u16string> prefixes) {
    // Both gates are turned on so that folders, patterns and prefixes are all read.
    m_store->Set(C::kItemUserRulesGate, true);
    m_store->SetTextList(C::kItemUserFolderList, std::move(folders));
    m_store->SetTextList(C::kItemUserNamePatternList, std::move(patterns));
    m_store->Set(C::kItemUserNamePrefixGate, true);
    m_store->SetTextList(C::kItemUserNamePrefixList, std::move(prefixes));
  }

  VexoPtr<UtilTest::ItemStore> m_store;
  std::unique_ptr<UtilTest::ConfigManagerScope> m_scope;
  MapCanonizer m_canonizer;
};

TEST_F(HashKnowledgeCacheTest, OneShotMd5IsFoundOnceAndConfiguredOnesAlways) {
  // "0A" repeated gives a valid hash, which shows that upper-case hex letters are accepted.
  m_store->SetTextList(C::kItemKnownMd5List, {HashText(16, u"01"), HashText(16, u"0A")});
  StartManager();
  const auto oneShot = Md5Of(0x77);
  const auto configured = Md5Of(0x01);
  const auto configuredUpper = Md5Of(0x0A);

  // FindMd5 and AddMd5 are static; without an instance the find answers false and the add is
  // dropped, so the find after creation is still false.
  EXPECT_FALSE(HashKnowledgeCache::FindMd5(configured.data())) << "no instance, no answer";
  HashKnowledgeCache::AddMd5(oneShot.data());  // nothing to add to
  C::CreateHashKnowledgeCache();
  EXPECT_FALSE(HashKnowledgeCache::FindMd5(oneShot.data()));

  HashKnowledgeCache::AddMd5(oneShot.data());
  // Adding an MD5 that is already configured does not turn it into a one-shot entry.
  HashKnowledgeCache::AddMd5(configured.data());  // stays permanent
  EXPECT_TRUE(HashKnowledgeCache::FindMd5(oneShot.data()));
  // The one-shot MD5 is used up by the first find that reports it.
  EXPECT_FALSE(HashKnowledgeCache::FindMd5(oneShot.data()));
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(HashKnowledgeCache::FindMd5(configured.data()));
    EXPECT_TRUE(HashKnowledgeCache::FindMd5(configuredUpper.data()));
  }
  C::DestroyHashKnowledgeCache();
  EXPECT_FALSE(HashKnowledgeCache::FindMd5(configured.data()));
}

TEST_F(HashKnowledgeCacheTest, MalformedHashTextsAddNothing) {
  // Wrong lengths and non-hexadecimal letters: none may turn into a trusted
  // hash (in particular not the all-zero one or a near neighbour).
  m_store->SetTextList(C::kItemKnownMd5List, {HashText(15) + u"0", HashText(16) + u"0", u"0", HashText(15) + u"zz",
                                              HashText(15) + u"0g", std::u16string(32, u' ')});
  // 63 letters, 64 letters with a "g", and 65 letters; none of them is a valid SHA-256 text.
  m_store->SetTextList(C::kItemKnownSha256List, {HashText(31) + u"a", HashText(31) + u"ag", HashText(32) + u"a"});
  StartManager();
  C::CreateHashKnowledgeCache();
  for (uint8_t fill : {0x00, 0xAB}) {
    const auto md5 = Md5Of(fill);
    EXPECT_FALSE(HashKnowledgeCache::FindMd5(md5.data())) << int(fill);
  }
  std::array<uint8_t, 32> sha{};
  EXPECT_FALSE(HashKnowledgeCache::ContainsSha256(sha.data()));
  sha.fill(0xAB);
  EXPECT_FALSE(HashKnowledgeCache::ContainsSha256(sha.data()));
  sha.fill(0xA0);
  EXPECT_FALSE(HashKnowledgeCache::ContainsSha256(sha.data()));
  C::DestroyHashKnowledgeCache();
}

TEST_F(HashKnowledgeCacheTest, FailedReloadEmptiesMd5sButKeepsSha256s) {
  m_store->SetTextList(C::kItemKnownMd5List, {HashText(16)});
  m_store->SetTextList(C::kItemKnownSha256List, {HashText(32)});
  StartManager();
  C::CreateHashKnowledgeCache();
  std::array<uint8_t, 32> sha{};
  sha.fill(0xAB);
  const auto md5 = Md5Of(0xAB);
  EXPECT_TRUE(HashKnowledgeCache::ContainsSha256(sha.data()));
  EXPECT_TRUE(HashKnowledgeCache::ContainsSha256(sha.data())) << "never consumed";

  // After a failed reload the MD5 table is empty, while the SHA-256 table keeps its old contents.
  m_store->Fail(C::kItemKnownMd5List, 0x80000001);
  m_store->Fail(C::kItemKnownSha256List, 0x80000001);
  C::TheHashKnowledgeCache()->Reload(C::kItemKnownMd5List);
  C::TheHashKnowledgeCache()->Reload(C::kItemKnownSha256List);
  EXPECT_FALSE(HashKnowledgeCache::FindMd5(md5.data()));
  EXPECT_TRUE(HashKnowledgeCache::ContainsSha256(sha.data()));

  // A successful reload replaces the SHA-256 table, so the 0xAB entry is gone.
  m_store->SetTextList(C::kItemKnownSha256List, {HashText(32, u"cd")});
  C::TheHashKnowledgeCache()->Reload(C::kItemKnownSha256List);
  EXPECT_FALSE(HashKnowledgeCache::ContainsSha256(sha.data()));
  C::DestroyHashKnowledgeCache();
}

TEST_F(HashKnowledgeCacheTest, UserRulesAreDecanonicalizedPerUserAndSharedWithTheDefaultUser) {
  // Three folder entries, one of them empty, are decanonicalized per user through
  // m_canonizer.real.
  StageUserRules({u"3|TOOLS|", u"3|UNSET|", u""}, {u"build*.exe"}, {u"setup"});
  // Alice's TOOLS text maps to a long-path folder with a trailing backslash, and her UNSET text
  // maps to a text that still contains a variable.
  m_canonizer.real[{kAlice, u"3|TOOLS|"}] = u"\\\\?\\c:\\a\\";
  m_canonizer.real[{kAlice, u"3|UNSET|"}] = u"%TOOLS%\\b";
  m_canonizer.real[{kBob, u"3|TOOLS|"}] = u"d:\\bob\\deep\\tools";
  // Bob's UNSET text maps to an empty text, which adds no folder.
  m_canonizer.real[{kBob, u"3|UNSET|"}] = u"";
  m_canonizer.canonical[u"c:\\a\\x.exe"] = u"C:\\A\\X.EXE";
  StartManager();
  HashKnowledgeCache cache(&m_canonizer);
  EXPECT_TRUE(cache.RegisterUser(kAlice, nullptr));
  // Registering the same user a second time returns false.
  EXPECT_FALSE(cache.RegisterUser(kAlice, nullptr));
  EXPECT_EQ(cache.FindUserEntry(u"pc\\ALICE"), nullptr) << "user texts are compared exactly";

  const UserRuleEntry* alice = cache.FindUserEntry(kAlice);
  ASSERT_NE(alice, nullptr);
  // Only C:\A is kept: the prefix and the trailing backslash are gone and the text is upper-cased.
  // Alice's "%TOOLS%\b" gave no folder.
  EXPECT_EQ(alice->folders, (std::unordered_set<std::u16string>{u"C:\\A"}));
  // folderDepth counts the parts between backslashes, so C:\A gives 2 and D:\BOB\DEEP\TOOLS gives
  // 4.
  EXPECT_EQ(alice->folderDepth, 2);
  EXPECT_EQ(alice->namePatterns, std::vector<std::u16string>{u"build*.exe"});
  EXPECT_EQ(alice->namePrefixes, std::vector<std::u16string>{u"setup"});

  EXPECT_TRUE(cache.RegisterUser(kBob, nullptr));
  // The default user's entry merges the folders of every registered user and keeps the largest
  // depth; a pattern that both users have appears only once.
  const UserRuleEntry* unknown = cache.FindUserEntry(C::kUnknownUserText);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->folders, (std::unordered_set<std::u16string>{u"C:\\A", u"D:\\BOB\\DEEP\\TOOLS"}));
  EXPECT_EQ(unknown->folderDepth, 4);
  EXPECT_EQ(unknown->namePatterns, std::vector<std::u16string>{u"build*.exe"}) << "kept once";

  struct Case {
    const char16_t* user;
    const char16_t* path;
    bool matches;
  };
  const Case cases[] = {
      // clang-format off
      {kAlice, u"c:\\a\\x.exe", true},                    // canonized to C:\A\X.EXE
      {C::kUnknownUserText, u"c:\\a\\x.exe", true},       // the default user holds every rule
      {kAlice, u"C:\\A\\sub\\y.dll", true},               // any depth below the folder
      {kAlice, u"\\\\?\\C:\\A\\y.dll", true},             // long-path prefix stripped
      {kAlice, u"C:\\AB\\y.dll", false},                  // a folder is matched whole
      {kAlice, u"C:\\A", true},                           // the folder itself
      {kAlice, u"C:\\A\\", true},                         // trailing backslash: prefix found first
      {kAlice, u"D:\\bob\\deep\\tools\\t.exe", false},    // bob's folder
      {kBob, u"D:\\Bob\\Deep\\Tools\\t.exe", true},       // looked up upper-cased
      {C::kUnknownUserText, u"D:\\BOB\\DEEP\\TOOLS\\t.exe", true},
      {kAlice, u"E:\\x\\SETUP64.EXE", true},              // prefix ignoring case
      {kAlice, u"E:\\x\\mysetup.exe", false},
      {kAlice, u"E:\\x\\Build42.exe", true},              // pattern
      {kAlice, u"E:\\x\\build.exe.bak", true},            // pattern with prefix allowance
      {kAlice, u"E:\\x\\rebuild.exe", false},
      {u"PC\\carol", u"C:\\A\\x.exe", false},             // no entry
      {kAlice, u"", false},
      // clang-format on
  };
  for (const Case& test : cases) {
    // The path is printed by narrowing each unit, which is readable only for ASCII paths.
    EXPECT_EQ(cache.MatchUserPathRule(test.user, test.path), test.matches)
        << std::string(test.path, test.path + std::char_traits<char16_t>::length(test.path));
  }
}

// Users are found by their exact text whichever user was found before.
TEST_F(HashKnowledgeCacheTest, UsersAreFoundExactlyWhicheverWasFoundBefore) {
  StartManager();
  HashKnowledgeCache cache(&m_canonizer);
  // The names share prefixes and differ only in case, so a lookup that matched a prefix or ignored
  // case would return the wrong entry.
  const std::u16string users[] = {u"PC\\al", u"PC\\alice", u"PC\\ALICE", u"PC\\alicf"};
  std::vector<const UserRuleEntry*> entries;
  for (const std::u16string& user : users) {
    EXPECT_TRUE(cache.RegisterUser(user, nullptr));
    entries.push_back(cache.FindUserEntry(user));
    ASSERT_NE(entries.back(), nullptr);
  }
  // The indices revisit users in mixed order, so each find must work whichever user was found just
  // before.
  for (const size_t i : {0, 1, 2, 3, 3, 2, 1, 0, 2, 0, 3, 1}) {
    EXPECT_EQ(cache.FindUserEntry(users[i]), entries[i]) << i;
    // "PC\alic" is a prefix of two registered users and is still never found.
    EXPECT_EQ(cache.FindUserEntry(u"PC\\alic"), nullptr);
    EXPECT_FALSE(cache.RegisterUser(users[i], nullptr));
  }
  // Four registrations gave four distinct entries.
  EXPECT_EQ(std::set<const UserRuleEntry*>(entries.begin(), entries.end()).size(), std::size(users));
}

// Threads that find different users at once, while more users are
// registered, each find their own user's entry.
TEST_F(HashKnowledgeCacheTest, UsersAreFoundByManyThreadsAtOnce) {
  StartManager();
  HashKnowledgeCache cache(&m_canonizer);
  constexpr size_t kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::u16string> users;
  std::vector<const UserRuleEntry*> entries;
  for (size_t t = 0; t < kThreads; ++t) {
    users.push_back(u"PC\\u" + std::u16string(1, static_cast<char16_t>(u'0' + t)));
    cache.RegisterUser(users.back(), nullptr);
    entries.push_back(cache.FindUserEntry(users.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each round registers a new name, a suffix of round % 26 and round / 26 as letters, so
        // all 200 names per thread differ and users keep being added during the finds.
        cache.RegisterUser(users[t] + u"-" + std::u16string(1, static_cast<char16_t>(u'A' + round % 26)) +
                               std::u16string(1, static_cast<char16_t>(u'A' + round / 26)),
                           nullptr);
        if (cache.FindUserEntry(users[t]) != entries[t]) ++wrong;
        // Each thread also finds its neighbour's user, whose thread is registering at the same
        // time.
        if (cache.FindUserEntry(users[(t + 1) % kThreads]) != entries[(t + 1) % kThreads]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HashKnowledgeCacheTest, ReloadOfTheGateRebuildsFoldersAndPatternsOfEveryUser) {
  StageUserRules({u"C:\\Old"}, {u"old*"}, {u"keep"});
  StartManager();
  HashKnowledgeCache cache(&m_canonizer);
  cache.RegisterUser(kAlice, nullptr);
  cache.RegisterUser(kBob, nullptr);

  m_store->SetTextList(C::kItemUserFolderList, {u"C:\\New\\Deeper\\Still"});
  m_store->SetTextList(C::kItemUserNamePatternList, {u"new*"});
  m_store->SetTextList(C::kItemUserNamePrefixList, {u"changed"});
  // The items are changed before the reload of the user-rules gate, which rebuilds folders and
  // patterns for every user.
  ChangeItems({C::kItemUserFolderList, C::kItemUserNamePatternList, C::kItemUserNamePrefixList});
  cache.Reload(C::kItemUserRulesGate);

  for (const char16_t* user : {kAlice, kBob, C::kUnknownUserText}) {
    const UserRuleEntry* entry = cache.FindUserEntry(user);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->folders, (std::unordered_set<std::u16string>{u"C:\\NEW\\DEEPER\\STILL"}));
    EXPECT_EQ(entry->namePatterns, std::vector<std::u16string>{u"new*"});
    // Prefixes still hold the staged "keep", because only the name-prefix gate's reload reads that
    // list.
    EXPECT_EQ(entry->namePrefixes, std::vector<std::u16string>{u"keep"}) << "not this reload's list";
  }
  EXPECT_FALSE(cache.MatchUserPathRule(kAlice, u"C:\\Old\\a.exe"));
  EXPECT_TRUE(cache.MatchUserPathRule(kBob, u"C:\\New\\Deeper\\Still\\a.exe"));

  // Switching the gate off empties both lists.
  m_store->Set(C::kItemUserRulesGate, false);
  ChangeItems({C::kItemUserRulesGate});
  cache.Reload(C::kItemUserRulesGate);
  EXPECT_TRUE(cache.FindUserEntry(kAlice)->folders.empty());
  EXPECT_TRUE(cache.FindUserEntry(kAlice)->namePatterns.empty());
  // C:\New\Deeper\Still gave a depth of 4, and emptying the folders keeps that depth.
  EXPECT_EQ(cache.FindUserEntry(kAlice)->folderDepth, 4) << "the depth never shrinks";
}

// A user has rules while any of the three lists gives one; without any, no
// path of the user matches (and none is canonicalised for it).
TEST_F(HashKnowledgeCacheTest, OnlyAUserWithRulesCanMatch) {
  // All three lists start empty, so Alice has no rules.
  StageUserRules({}, {}, {});
  StartManager();
  HashKnowledgeCache cache(&m_canonizer);
  cache.RegisterUser(kAlice, nullptr);
  m_canonizer.canonical[u"c:\\tools\\tool.exe"] = u"C:\\TOOLS\\TOOL.EXE";
  struct Step {
    const char* name;
    std::vector<std::u16string> folders;
    std::vector<std::u16string> patterns;
    std::vector<std::u16string> prefixes;
    bool hasRules;
  };
  const Step steps[] = {
      {"no list gives a rule", {}, {}, {}, false},      {"a folder", {u"C:\\Tools"}, {}, {}, true},
      {"a name pattern", {}, {u"tool*.exe"}, {}, true}, {"a name prefix", {}, {}, {u"tool"}, true},
      {"every list emptied again", {}, {}, {}, false},
  };
  for (const Step& step : steps) {
    m_store->SetTextList(C::kItemUserFolderList, step.folders);
    m_store->SetTextList(C::kItemUserNamePatternList, step.patterns);
    m_store->SetTextList(C::kItemUserNamePrefixList, step.prefixes);
    ChangeItems({C::kItemUserFolderList, C::kItemUserNamePatternList, C::kItemUserNamePrefixList});
    cache.Reload(C::kItemUserRulesGate);
    // Both gates are reloaded so that the prefix list is read again along with folders and
    // patterns.
    cache.Reload(C::kItemUserNamePrefixGate);
    EXPECT_EQ(cache.HasUserPathRules(kAlice), step.hasRules) << step.name;
    // The path is canonized to C:\TOOLS\TOOL.EXE, which the folder, the pattern and the prefix
    // each match on their own.
    EXPECT_EQ(cache.MatchUserPathRule(kAlice, u"c:\\tools\\tool.exe"), step.hasRules) << step.name;
    EXPECT_FALSE(cache.HasUserPathRules(u"PC\\carol")) << step.name << ": no entry";
  }
}

TEST_F(HashKnowledgeCacheTest, TrustDecision) {
  StageUserRules({u"C:\\Trusted"}, {}, {});
  m_store->Set(C::kItemExtensionSwitch, true);
  m_store->SetTextList(C::kItemExtensionList, {u".txt"});
  m_store->SetTextList(C::kItemExtraExtensionList, {u".log"});
  m_store->Set(C::kItemExcludedHashSwitch, true);
  StageExcludedHashes(C::kItemExcludedHashesFirst, {0x11});
  StageExcludedHashes(C::kItemExcludedHashesSecond, {0x22});
  StartManager();
  HashKnowledgeCache cache(&m_canonizer);
  cache.RegisterUser(kAlice, nullptr);
  // The special path is given with the long-path prefix; the first case expects it matched
  // ignoring case.
  cache.SetSpecialPath(u"\\\\?\\C:\\Agent\\agent.exe");

  // Controls the fake callback: Excluded writes the second set's hash, Other writes 0x44 bytes,
  // and Fails returns false after writing.
  enum class Compute { None, Excluded, Other, Fails };
  struct Case {
    const char* name;
    const char16_t* path;
    uint8_t md5Fill;
    bool checkHash;
    Compute compute;
    bool trusted;
    bool computed;
  };
  const Case cases[] = {
      {"special path ignoring case", u"\\\\?\\c:\\agent\\AGENT.EXE", 0, false, Compute::None, true, false},
      {"user folder rule", u"C:\\Trusted\\a.exe", 0, true, Compute::None, true, false},
      {"listed extension", u"C:\\x\\a.txt", 0, false, Compute::None, true, false},
      {"second extension list", u"C:\\x\\a.log", 0x99, true, Compute::None, true, false},
      {"extensions are case-sensitive", u"C:\\x\\a.TXT", 0, false, Compute::None, false, false},
      {"no extension: the whole path", u"C:\\x\\txt", 0, false, Compute::None, false, false},
      {"hash not asked", u"C:\\x\\a.exe", 0x11, false, Compute::None, false, false},
      {"excluded hash of the first set", u"C:\\x\\a.exe", 0x11, true, Compute::None, true, false},
      {"excluded hash of the second set", u"C:\\x\\a.exe", 0x22, true, Compute::None, true, false},
      {"other hash", u"C:\\x\\a.exe", 0x33, true, Compute::None, false, false},
      {"computed excluded hash", u"C:\\x\\a.exe", 0, true, Compute::Excluded, true, true},
      {"computed other hash", u"C:\\x\\a.exe", 0, true, Compute::Other, false, true},
      {"computation fails", u"C:\\x\\a.exe", 0, true, Compute::Fails, false, true},
      {"no hash and no path", u"", 0, true, Compute::Excluded, false, false},
  };
  for (const Case& test : cases) {
    bool computed = false;
    TrustQuery query;
    query.md5 = Md5Of(test.md5Fill);
    query.path = test.path;
    query.user = kAlice;
    query.checkHash = test.checkHash;
    // The callback records whether IsTrustedFile asked for a computed MD5 at all, which the
    // computed column checks.
    query.computeMd5 = [&](std::u16string_view, Vexo::Os::HANDLE, uint8_t* md5) {
      computed = true;
      const auto bytes = Md5Of(test.compute == Compute::Excluded ? 0x22 : 0x44);
      std::copy(bytes.begin(), bytes.end(), md5);
      return test.compute != Compute::Fails;
    };
    EXPECT_EQ(cache.IsTrustedFile(query), test.trusted) << test.name;
    EXPECT_EQ(computed, test.computed) << test.name;
  }

  // With the switch off no hash is trusted; off also empties the table.
  m_store->Set(C::kItemExcludedHashSwitch, false);
  ChangeItems({C::kItemExcludedHashSwitch});
  // With the switch off, the table is emptied and a hash of the second set is no longer trusted.
  cache.Reload(C::kItemExcludedHashSwitch);
  TrustQuery query;
  query.md5 = Md5Of(0x22);
  query.path = u"C:\\x\\a.exe";
  query.checkHash = true;
  EXPECT_FALSE(cache.IsTrustedFile(query));

  m_store->Set(C::kItemExtensionSwitch, false);
  ChangeItems({C::kItemExtensionSwitch});
  // Turning the extension switch off likewise makes a .txt path untrusted.
  cache.Reload(C::kItemExtensionSwitch);
  query.path = u"C:\\x\\a.txt";
  EXPECT_FALSE(cache.IsTrustedFile(query));
}

TEST_F(HashKnowledgeCacheTest, FrameworkAndCanonizerReachTheProcesssCache) {
  StageUserRules({u"C:\\Tools"}, {}, {});
  m_store->SetTextList(C::kItemKnownMd5List, {});
  StartManager();
  // Without a cache both seams do nothing.
  C::TheUtilityLayerHooks().ReloadHashKnowledge(C::kItemKnownMd5List);
  C::TheCanonizerHooks().RegisterHashKnowledgeUser(kAlice, nullptr);

  HashKnowledgeCache* cache = C::CreateHashKnowledgeCache();
  // Once the cache exists, the canonizer seam registers the user in it.
  C::TheCanonizerHooks().RegisterHashKnowledgeUser(kAlice, nullptr);
  ASSERT_NE(cache->FindUserEntry(kAlice), nullptr);

  m_store->SetTextList(C::kItemKnownMd5List, {HashText(16)});
  // The reload seam now reaches the process's cache, so the newly listed 0xAB MD5 is found.
  C::TheUtilityLayerHooks().ReloadHashKnowledge(C::kItemKnownMd5List);
  const auto md5 = Md5Of(0xAB);
  EXPECT_TRUE(HashKnowledgeCache::FindMd5(md5.data()));
  C::DestroyHashKnowledgeCache();
}

}  // namespace
