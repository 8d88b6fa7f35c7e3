// The embedded canonizer's resolver on a staged machine: users and tokens,
// folders and variables, local host names and shares, short names and the
// long-path cache, and the temp folder of a process.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "canonizer_test_support.h"
#include "controller/util/paths/local_host_names.h"
#include "controller/util/paths/path_token_resolver.h"

namespace UtilTest {
namespace {

using Vexo::Controller::ParseHostsFileLoopbackNames;
using Vexo::Controller::PathTokenResolver;

class PathTokenResolverTest : public CanonizerTestBase {};

TEST_F(PathTokenResolverTest, HostsFileGivesTheFirstNameOfLoopbackLines) {
  struct Case {
    std::string text;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      {"127.0.0.1 first second\n", {u"first"}},
      {"::1\tsix # comment\n", {u"six"}},
      {"10.0.0.1 other\n", {}},
      {"127.0.0.1 last", {}},  // no line break after the name: dropped
      {"# 127.0.0.1 commented\n127.0.0.1   spaced\r\n", {u"spaced"}},
      {"127.0.0.1#glued\n", {}},
      {"  127.0.0.1 indented\n", {u"indented"}},
      {"127.0.0.10 near\n127.0.0.1 a\n::1 b\n", {u"a", u"b"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHostsFileLoopbackNames(c.text), c.names) << c.text;
  }
}

TEST_F(PathTokenResolverTest, LocalHostNamesInTheirOrder) {
  auto machine = CanonizerMachine()
                     .Computer(u"WS7")
                     .Address(u"192.168.1.20")
                     .File(u"C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 ws7.local alias\n10.1.1.1 x\n")
                     .Install();
  const std::vector<std::u16string> expected = {u"WS7",       u"127.0.0.1",    u"::1",
                                                u"localhost", u"192.168.1.20", u"ws7.local"};
  EXPECT_EQ(Vexo::Controller::LoadLocalHostNames(), expected);
}

TEST_F(PathTokenResolverTest, HostsFolderComesFromTheRegistry) {
  // The registry value holds %SystemRoot%\etc2, which expands to C:\Windows\etc2 on this machine,
  // so the hosts file is read from that folder.
  auto machine = CanonizerMachine()
                     .RegExpandSz(Vexo::Os::HKLM, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                  u"DataBasePath", u"%SystemRoot%\\etc2")
                     .File(u"C:\\Windows\\etc2\\hosts", "::1 from-registry\n")
                     .Install();
  const std::vector<std::u16string> names = Vexo::Controller::LoadLocalHostNames();
  // Hosts-file names follow the fixed names, so the name from the registry-chosen file is last.
  EXPECT_EQ(names.back(), u"from-registry");
}

TEST_F(PathTokenResolverTest, SharesAndUsersAreKeptFromConstruction) {
  auto machine = CanonizerMachine().Share(u"C$", u"C:\\").Share(u"Docs", u"D:\\x").Install();
  // Shares and the process user are read when the resolver is constructed, so the machine has to
  // be installed before this line.
  PathTokenResolver resolver(nullptr);
  ASSERT_EQ(resolver.Shares().size(), 2u);
  EXPECT_EQ(resolver.Shares()[1].name, u"Docs");
  EXPECT_EQ(resolver.ProcessUser(), u"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(resolver.ResolveLocalSharePath(u"\\\\?\\UNC\\localhost\\C$\\x.txt"), u"\\\\?\\C:\\x.txt");
  EXPECT_EQ(resolver.ResolveLocalSharePath(u"\\??\\UNC\\127.0.0.1\\docs\\y\\z.txt"), u"\\\\?\\D:\\x\\y\\z.txt");
  // A plain \\host path without a prefix is returned unchanged. So is a path naming a share the
  // machine does not have.
  EXPECT_EQ(resolver.ResolveLocalSharePath(u"\\\\localhost\\C$\\x.txt"), u"\\\\localhost\\C$\\x.txt");
  EXPECT_EQ(resolver.ResolveLocalSharePath(u"\\\\?\\UNC\\localhost\\Nope\\x.txt"),
            u"\\\\?\\UNC\\localhost\\Nope\\x.txt");
  // The prefixes are compared exactly, whole.
  for (const char16_t* kept : {u"\\\\?\\unc\\localhost\\C$\\x.txt", u"\\?\\?\\UNC\\localhost\\C$\\x.txt",
                               u"\\\\?\\UNCXlocalhost\\C$\\x.txt", u"\\\\?\\UNC"}) {
    EXPECT_EQ(resolver.ResolveLocalSharePath(kept), kept);
  }
}

TEST_F(PathTokenResolverTest, UsersGetTheirTokenOnceAndTheUnknownUserNever) {
  auto machine = CanonizerMachine().Install();
  PathTokenResolver resolver(nullptr);
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  // The placeholder unknown user never gets an entry, even when a token is offered, so no token is
  // stored for it.
  EXPECT_FALSE(resolver.EnsureUser(u"<unknown>\\<unknown>", token.Get()));
  EXPECT_EQ(resolver.GetUserToken(u"<unknown>\\<unknown>"), nullptr);
  // EnsureUser returns true only when it changes something: first when it creates the entry, then
  // when it attaches a token to an entry that had none. Repeating either step returns false.
  EXPECT_TRUE(resolver.EnsureUser(kAlice, nullptr));
  EXPECT_FALSE(resolver.EnsureUser(kAlice, nullptr));
  EXPECT_TRUE(resolver.EnsureUser(kAlice, token.Get()));  // the token is attached
  EXPECT_FALSE(resolver.EnsureUser(kAlice, token.Get()));
  // The resolver keeps its own duplicate of the handle, so the stored handle differs from the
  // caller's.
  EXPECT_NE(resolver.GetUserToken(kAlice), token.Get());  // a duplicate of its own
}

TEST_F(PathTokenResolverTest, FoldersKeepTheirFirstTokenAndReachTheUnknownUser) {
  auto machine = CanonizerMachine().Install();
  PathTokenResolver resolver(nullptr);
  resolver.EnsureUser(kAlice, nullptr);
  resolver.AddFolderToken(kAlice, u"C:\\Tools;D:\\x\\;", u"TOOLS");
  // The same folder in another case hits the existing upper-cased key, and the entry keeps its
  // first token.
  resolver.AddFolderToken(kAlice, u"c:\\tools", u"OTHER");
  EXPECT_EQ(resolver.LookupFolderToken(kAlice, u"C:\\TOOLS"), u"TOOLS");
  EXPECT_EQ(resolver.LookupFolderToken(kAlice, u"D:\\X\\"), u"TOOLS");
  // The unknown user reads the folders registered for known users. A named user without an entry
  // reads nothing.
  EXPECT_EQ(resolver.LookupFolderToken(u"<unknown>\\<unknown>", u"C:\\TOOLS"), u"TOOLS");
  EXPECT_EQ(resolver.LookupFolderToken(u"PC\\bob", u"C:\\TOOLS"), u"");
  // Lookups do not upper-case the folder, so callers must pass it already upper-cased.
  EXPECT_EQ(resolver.LookupFolderToken(kAlice, u"C:\\tools"), u"");  // keys are upper-cased
}

// The entry EnsureUser hands back reads the same folders as LookupFolderToken,
// including folders registered after it was handed out; no entry reads none.
TEST_F(PathTokenResolverTest, EntryHandedOutReadsTheUsersFolders) {
  auto machine = CanonizerMachine().Install();
  PathTokenResolver resolver(nullptr);
  const PathTokenResolver::UserPathEntry* alice = nullptr;
  // The optional third argument receives the user's entry both when it is created and on a repeat
  // call, and the same pointer comes back each time.
  EXPECT_TRUE(resolver.EnsureUser(kAlice, nullptr, &alice));
  ASSERT_NE(alice, nullptr);
  const PathTokenResolver::UserPathEntry* again = nullptr;
  EXPECT_FALSE(resolver.EnsureUser(kAlice, nullptr, &again));
  EXPECT_EQ(again, alice);
  // This folder is registered after the pointer was handed out; the readers below must still see
  // it.
  resolver.AddFolderToken(kAlice, u"C:\\Tools", u"TOOLS");
  const PathTokenResolver::UserPathEntry* unknown = nullptr;
  // For the unknown user EnsureUser returns false yet hands back a separate entry, whose reader
  // answers as LookupFolderToken does for the known users' folders.
  EXPECT_FALSE(resolver.EnsureUser(u"<unknown>\\<unknown>", nullptr, &unknown));
  ASSERT_NE(unknown, nullptr);
  EXPECT_NE(unknown, alice);
  for (const char16_t* folder : {u"C:\\TOOLS", u"C:\\tools", u"C:\\TOOLS\\", u"C:"}) {
    const std::u16string expected = resolver.LookupFolderToken(kAlice, folder);
    // Each folder form is checked against LookupFolderToken rather than a fixed value, so the
    // reader's case and trailing-backslash handling must match it exactly. A null entry reads
    // empty.
    EXPECT_EQ(PathTokenResolver::FolderMapReader(alice).Lookup(folder), expected);
    EXPECT_EQ(PathTokenResolver::FolderMapReader(unknown).Lookup(folder), expected);
    EXPECT_EQ(PathTokenResolver::FolderMapReader(nullptr).Lookup(folder), u"");
  }
  // This shows the comparisons above are not only empty matching empty.
  EXPECT_EQ(PathTokenResolver::FolderMapReader(alice).Lookup(u"C:\\TOOLS"), u"TOOLS");
}

// Users are found by their exact text whichever user was found before:
// texts that begin one another or differ only in case keep their entries,
// and an unknown user found after a known one has none.
TEST_F(PathTokenResolverTest, UsersAreFoundExactlyWhicheverWasFoundBefore) {
  auto machine = CanonizerMachine().Install();
  PathTokenResolver resolver(nullptr);
  // These names begin one another (PC\al begins PC\alice) or differ only in case. A match by
  // prefix, a match that ignored case, or reuse of the previously found user would read another
  // user's folder.
  const std::u16string users[] = {u"PC\\al", u"PC\\alice", u"PC\\ALICE", u"PC\\alicf"};
  const auto digit = [](size_t i) { return std::u16string(1, static_cast<char16_t>(u'0' + i)); };
  for (size_t i = 0; i < std::size(users); ++i) {
    EXPECT_TRUE(resolver.EnsureUser(users[i], nullptr));
    // User i owns only folder C:\Fi, with token Ti.
    resolver.AddFolderToken(users[i], u"C:\\F" + digit(i), u"T" + digit(i));
  }
  // The visiting order repeats users and jumps between them, so each lookup follows a different
  // previously found user.
  for (const size_t i : {0, 1, 2, 3, 3, 2, 1, 0, 2, 0, 3, 1}) {
    for (size_t j = 0; j < std::size(users); ++j) {
      EXPECT_EQ(resolver.LookupFolderToken(users[i], u"C:\\F" + digit(j)), i == j ? u"T" + digit(j) : u"")
          << i << " " << j;
    }
    // PC\alic begins some users' names but has no entry, so it must read nothing whichever user
    // was found just before.
    EXPECT_EQ(resolver.LookupFolderToken(u"PC\\alic", u"C:\\F" + digit(i)), u"");
    // Every user already exists, so EnsureUser reports no change.
    EXPECT_FALSE(resolver.EnsureUser(users[i], nullptr));
  }
}

// Threads that find different users at once, while more users are made,
// each find their own user's folders (the user found last is one for all).
TEST_F(PathTokenResolverTest, UsersAreFoundByManyThreadsAtOnce) {
  auto machine = CanonizerMachine().Install();
  PathTokenResolver resolver(nullptr);
  constexpr size_t kThreads = 4;
  constexpr int kRounds = 200;
  const auto digit = [](size_t i) { return std::u16string(1, static_cast<char16_t>(u'0' + i)); };
  for (size_t t = 0; t < kThreads; ++t) {
    // Four users, each owning one folder, are made before any thread starts.
    resolver.EnsureUser(u"PC\\u" + digit(t), nullptr);
    resolver.AddFolderToken(u"PC\\u" + digit(t), u"C:\\F" + digit(t), u"T" + digit(t));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::u16string own = u"PC\\u" + digit(t);
      const std::u16string next = u"PC\\u" + digit((t + 1) % kThreads);
      for (int round = 0; round < kRounds; ++round) {
        // Each round makes a new user named after the thread's own, with a two-letter suffix from
        // round%26 and round/26 (round 27 gives -BB). Entries are therefore being added while
        // other threads look up.
        resolver.EnsureUser(own + u"-" + std::u16string(1, static_cast<char16_t>(u'A' + round % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'A' + round / 26)),
                            nullptr);
        if (resolver.LookupFolderToken(own, u"C:\\F" + digit(t)) != u"T" + digit(t)) ++wrong;
        // The next thread's user owns a different folder, so finding this thread's folder through
        // that user also counts as wrong.
        if (!resolver.LookupFolderToken(next, u"C:\\F" + digit(t)).empty()) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Failures are counted in an atomic across threads and checked once, after all threads have
  // joined.
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(PathTokenResolverTest, VariablesOfTheProcessUserAndOfTokenUsers) {
  // Process 1000 is staged with its own environment block, which the resolver takes up at
  // construction.
  Vexo::Os::ProcessEntry self{.id = 1000,
                              .environment = std::vector<std::u16string>{u"TOOLS=C:\\Tools", u"SystemDrive=C:"},
                              .machine = Vexo::Os::IMAGE_FILE_MACHINE_I386};
  auto machine = CanonizerMachine().Process(self).Install();
  PathTokenResolver resolver(nullptr);
  // The process user's entry is new here, so EnsureUser returns true.
  EXPECT_TRUE(resolver.EnsureUser(resolver.ProcessUser(), nullptr));
  // The process user's entry was preloaded with the process's environment.
  EXPECT_EQ(resolver.ExpandVariable(resolver.ProcessUser(), u"%tools%"), u"C:\\Tools");
  // The unknown user expands through the process user's preloaded variables.
  EXPECT_EQ(resolver.ExpandVariable(u"<unknown>\\<unknown>", u"%TOOLS%"), u"C:\\Tools");
  // Without a token an unknown name expands to itself.
  EXPECT_EQ(resolver.ExpandVariable(u"<unknown>\\<unknown>", u"%NOPE%"), u"%NOPE%");

  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  // With a token, the user's variables come from that token; an unknown name then expands to empty
  // rather than to itself.
  resolver.EnsureUser(kAlice, token.Get());
  EXPECT_EQ(resolver.ExpandVariable(kAlice, u"%APPDATA%"), u"C:\\Users\\alice\\AppData\\Roaming");
  EXPECT_EQ(resolver.ExpandVariable(kAlice, u"%NOPE%"), u"");  // with a token it fails
  // A user without an entry expands nothing.
  EXPECT_EQ(resolver.ExpandVariable(u"PC\\nobody", u"%APPDATA%"), u"");
  // The first value stays.
  resolver.SetVariable(kAlice, u"%APPDATA%", u"X:\\elsewhere");
  EXPECT_EQ(resolver.ExpandVariable(kAlice, u"%APPDATA%"), u"C:\\Users\\alice\\AppData\\Roaming");
}

TEST_F(PathTokenResolverTest, ShortComponentsBecomeLongNames) {
  auto machine =
      CanonizerMachine().File(u"C:\\Data\\ABCDEFGHIJ.TXT", "x").File(u"C:\\Data\\LongDocumentName.text", "x").Install();
  PathTokenResolver resolver(nullptr);
  struct Case {
    const char16_t* path;
    const char16_t* resolved;
  };
  // Per these cases, a '~' at position 6 of a component is resolved, while one at 7 or at 0 is
  // left as written. A resolved head is followed by the rest of the path unchanged.
  const Case cases[] = {
      // clang-format off
      {u"C:\\PROGRA~1\\App\\app.exe", u"C:\\Program Files\\App\\app.exe"},  // through its head
      {u"C:\\Data\\LONGDO~1.TEX", u"C:\\Data\\LongDocumentName.text"},     // '~' at position 6
      {u"C:\\Data\\ABCDEFG~1.TXT", u"C:\\Data\\ABCDEFG~1.TXT"},             // '~' at position 7: left
      {u"C:\\Data\\~1.TXT", u"C:\\Data\\~1.TXT"},                           // '~' at position 0: left
      {u"C:\\NOSUCH~1\\x.txt", u"C:\\NOSUCH~1\\x.txt"},                     // no long form
      {u"C:\\Data\\GONE~1.TXT", u"C:\\Data\\GONE~1.TXT"},                   // no long form: kept
      {u"C:\\Windows\\explorer.exe", u"C:\\Windows\\explorer.exe"},
      // clang-format on
  };
  for (const Case& c : cases) {
    // A component with no long form is kept as written rather than failing the whole path.
    EXPECT_EQ(resolver.ResolveShortAndSharePath(c.path, nullptr), c.resolved)
        << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
  }
}

TEST_F(PathTokenResolverTest, LongPathCacheDropsItsFirstHalfPastTheLimit) {
  std::vector<std::u16string> names;
  Vexo::Os::SimMachineBuilder builder = CanonizerMachine();
  // Spread over folders of 64 files, so that each lookup lists a small folder.
  for (int index = 0; index <= static_cast<int>(Vexo::Controller::kMostLongPathCacheEntries); ++index) {
    std::u16string name = u"D:\\c";
    // Folder number 100 + index/64 and file number 10000 + index keep the names unique and of
    // fixed width: index 130 becomes D:\c102\f10130.
    for (char digit : std::to_string(100 + index / 64)) name += static_cast<char16_t>(digit);
    name += u"\\f";
    for (char digit : std::to_string(10000 + index)) name += static_cast<char16_t>(digit);
    builder.File(name, "");
    names.push_back(name);
  }
  auto machine = builder.Install();
  PathTokenResolver resolver(nullptr);
  for (size_t index = 0; index < Vexo::Controller::kMostLongPathCacheEntries; ++index) {
    // Each path is already long, so it comes back unchanged and fills one cache entry.
    ASSERT_EQ(resolver.ResolveLongPath(names[index], nullptr), names[index]);
  }
  // The limit is 4000 entries, and the cache is now full.
  EXPECT_EQ(resolver.LongPathCacheSize(), 4000u);
  resolver.ResolveLongPath(names.back(), nullptr);
  // One lookup past the limit drops the first half (2000 entries) and then stores the new path:
  // 4000 - 2000 + 1 = 2001.
  EXPECT_EQ(resolver.LongPathCacheSize(), 2001u);
}

TEST_F(PathTokenResolverTest, TempFolderOfAProcess) {
  auto machine = CanonizerMachine().Install();
  std::u16string folder;
  ScopedHandle remote(Vexo::Controller::OpenProcessImpersonationToken(kRemoteAliceProcess));
  // From the process's own environment block.
  ASSERT_TRUE(Vexo::Controller::GetProcessTempFolder(folder, remote.Get(), kRemoteAliceProcess));
  // The \2 ending tells this value from the user's own temp folder read below.
  EXPECT_EQ(folder, u"C:\\Users\\alice\\AppData\\Local\\Temp\\2");
  // Without a block: the user's environment.
  ScopedHandle token(Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess));
  ASSERT_TRUE(Vexo::Controller::GetProcessTempFolder(folder, token.Get(), kAliceProcess));
  // With no environment block read, the folder comes from the environment of the token's user.
  EXPECT_EQ(folder, u"C:\\Users\\alice\\AppData\\Local\\Temp");
  // Without a token: the service's own, without its trailing backslash.
  ASSERT_TRUE(Vexo::Controller::GetProcessTempFolder(folder, nullptr, kAliceProcess));
  EXPECT_EQ(folder, u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local\\Temp");
}

}  // namespace
}  // namespace UtilTest
