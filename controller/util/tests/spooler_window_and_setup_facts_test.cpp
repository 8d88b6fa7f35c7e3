// The recent-path list's two windows, the character replacement, Citrix
// detection from the registry, the pending-operations file's path and the
// address text parser.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "controller/util/config/pending_operations_file.h"
#include "controller/util/paths/recent_path_list.h"
#include "controller/util/system/citrix_detection.h"
#include "controller/util/text/ip_address_text.h"
#include "controller/util/text/replace_char.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"
#include "platform/os/profiles.h"

namespace Vexo::Controller {
namespace {

// Fixture for the recent-path list, which lives outside any object, so it is cleared before and
// after each test to keep one test's entries out of the next.
class RecentPathListTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetRecentPaths(); }
  void TearDown() override { ForgetRecentPaths(); }
  // Time in these tests moves only through this clock's Advance, so every age checked below is an
  // exact number of milliseconds.
  Os::ScopedManualClock clock;
};

// A lone remembered path is not enough to answer a query, and the entry is gone by the time the
// count is read after the query.
TEST_F(RecentPathListTest, OneEntryIsNeverAnswered) {
  RememberRecentPath(u"3|SYSTEM|\\spool\\drivers\\x64\\3\\New\\a.dll");
  EXPECT_EQ(GetRecentPath(), u"");
  EXPECT_EQ(RecentPathCountForTesting(), 0u);
}

// Two writes 4,000 ms apart form a pair, and the newest of them is answered until the oldest
// passes 60,000 ms.
TEST_F(RecentPathListTest, TwoWithinTenSecondsAnswerTheNewestForSixtySeconds) {
  RememberRecentPath(u"A");
  clock.Advance(4'000);
  RememberRecentPath(u"B");
  clock.Advance(56'000);  // the oldest is exactly 60,000 ms old
  EXPECT_EQ(GetRecentPath(), u"B");
  EXPECT_EQ(RecentPathCountForTesting(), 2u);
  // One millisecond past the limit empties the whole list, even though B is then only 56,001 ms
  // old: the oldest entry's age decides for all of them.
  clock.Advance(1);
  EXPECT_EQ(GetRecentPath(), u"");
  EXPECT_EQ(RecentPathCountForTesting(), 0u);
}

// Each case: the list after a sequence of (delay, path) writes.
TEST_F(RecentPathListTest, WindowRules) {
  struct Write {
    uint64_t afterMs;
    const char16_t* path;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
    // The count is read before any GetRecentPath call, because a query can itself drop entries.
    size_t count;
    const char16_t* newest;  // GetRecentPath right after (null: not asked)
  } cases[] = {
      {"second after 12 s: emptied, not kept", {{0, u"A"}, {12'000, u"B"}}, 0, nullptr},
      {"third starts a new list", {{0, u"A"}, {12'000, u"B"}, {1, u"C"}}, 1, nullptr},
      {"same path within 10 s: unchanged", {{0, u"A"}, {2'000, u"B"}, {3'000, u"a"}}, 2, u"B"},
      {"same path after 10 s: the only entry", {{0, u"A"}, {2'000, u"B"}, {9'000, u"A"}}, 1, nullptr},
      {"three within 10 s", {{0, u"A"}, {2'000, u"B"}, {2'000, u"C"}}, 3, u"C"},
      {"a fourth empties and keeps itself", {{0, u"A"}, {1, u"B"}, {1, u"C"}, {1, u"D"}}, 1, nullptr},
      {"two, oldest gone, next within", {{0, u"A"}, {6'000, u"B"}, {5'000, u"C"}}, 2, u"C"},
      {"two, both too old", {{0, u"A"}, {1'000, u"B"}, {10'500, u"C"}}, 0, nullptr},
  };
  // Trace of "two, oldest gone, next within": the writes land at 0, 6,000 and 11,000 ms, so A is
  // 11,000 ms old and leaves, B at 5,000 ms stays, and C joins it for a count of 2. In "same path
  // within 10 s", "a" counts as A, so paths match ignoring case.
  for (const Case& c : cases) {
    // The clock is not reset between cases; only the delays between writes matter, so clearing the
    // list is enough.
    ForgetRecentPaths();
    for (const Write& write : c.writes) {
      clock.Advance(write.afterMs);
      RememberRecentPath(write.path);
    }
    EXPECT_EQ(RecentPathCountForTesting(), c.count) << c.what;
    if (c.newest != nullptr) {
      EXPECT_EQ(GetRecentPath(), c.newest) << c.what;
    }
  }
}

// No time passes here, so all 800 writes fall within one instant and the list must stay at its cap
// of three entries while four threads write and query at once.
TEST_F(RecentPathListTest, WritersOnManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // The letter index (t * 7 + i) % 26 starts each thread at a different letter, for example
        // t = 1, i = 0 gives "Ph", so threads write both fresh and repeated paths.
        RememberRecentPath(u"P" + std::u16string(1, static_cast<char16_t>(u'a' + (t * 7 + i) % 26)));
        (void)GetRecentPath();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(RecentPathCountForTesting(), 3u);
}

// Every occurrence is replaced, and an empty text or one without the character comes back
// unchanged.
TEST(ReplaceCharTest, EveryOccurrenceKeepingTheLength) {
  EXPECT_EQ(ReplaceCharW(u"3|SYSTEM|/spool/drivers/**/*", u'/', u'\\'), u"3|SYSTEM|\\spool\\drivers\\**\\*");
  EXPECT_EQ(ReplaceCharW(u"", u'/', u'\\'), u"");
  EXPECT_EQ(ReplaceCharW(u"abc", u'/', u'\\'), u"abc");
}

// IsCitrixInstalled keeps its first answer, so each probe resets that kept answer after installing
// its machine, and TearDown resets it so no answer leaks into later tests.
class CitrixDetectionTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetCitrixInstalledForTesting(); }
  bool Installed(const Os::SimMachineBuilder& builder) {
    // The scope holds the staged machine until the function returns, so the query runs against
    // this registry.
    Os::SimMachineScope machine = builder.Install();
    ResetCitrixInstalledForTesting();
    return IsCitrixInstalled();
  }
};

// The key Software\Citrix alone, or with an unknown subkey such as Other, is not enough; the
// subkeys ICA or VirtualDesktopAgent, or the system key on its own, are.
TEST_F(CitrixDetectionTest, RegistryProbes) {
  EXPECT_FALSE(Installed(Os::SimMachineBuilder()));
  EXPECT_FALSE(Installed(Os::SimMachineBuilder().RegKey(Os::HKLM, u"Software\\Citrix")));
  EXPECT_FALSE(Installed(Os::SimMachineBuilder().RegKey(Os::HKLM, u"Software\\Citrix\\Other")));
  EXPECT_TRUE(Installed(Os::SimMachineBuilder().RegKey(Os::HKLM, u"Software\\Citrix\\ICA")));
  EXPECT_TRUE(Installed(Os::SimMachineBuilder().RegKey(Os::HKLM, u"Software\\Citrix\\VirtualDesktopAgent")));
  EXPECT_TRUE(Installed(Os::SimMachineBuilder().RegKey(Os::HKLM, u"System\\CurrentControlSet\\Citrix")));
  // A software key without subkeys decides: the system key is not tried.
  EXPECT_FALSE(Installed(Os::SimMachineBuilder()
                             .RegKey(Os::HKLM, u"Software\\Citrix")
                             .RegKey(Os::HKLM, u"System\\CurrentControlSet\\Citrix")));
}

TEST_F(CitrixDetectionTest, DecidedOnceAndKept) {
  {
    Os::SimMachineScope machine = Os::SimMachineBuilder().RegKey(Os::HKLM, u"Software\\Citrix\\IMA").Install();
    ResetCitrixInstalledForTesting();
    EXPECT_TRUE(IsCitrixInstalled());
  }
  // No reset happens here, so the bare machine still gets the answer kept from the IMA machine
  // above.
  Os::SimMachineScope bare = Os::SimMachineBuilder().Install();
  EXPECT_TRUE(IsCitrixInstalled());
}

// Names must match whole, ignoring case, and a null name is no match.
TEST(CitrixProcessNameTest, WholeNamesIgnoringCase) {
  EXPECT_TRUE(IsCitrixProcessName(u"wfshell.exe"));
  EXPECT_TRUE(IsCitrixProcessName(u"WFSHELL.EXE"));
  EXPECT_TRUE(IsCitrixProcessName(u"citrix.deliveryservices.subscriptionsstore.servicehost.exe"));
  EXPECT_TRUE(IsCitrixProcessName(u"xte.exe"));
  EXPECT_FALSE(IsCitrixProcessName(u"wfshell.ex"));
  EXPECT_FALSE(IsCitrixProcessName(u"xwfshell.exe"));
  EXPECT_FALSE(IsCitrixProcessName(static_cast<const char16_t*>(nullptr)));
}

class PendingOperationsFileTest : public ::testing::Test {
 protected:
  // An empty company or product leaves its registry value out altogether rather than staging an
  // empty value.
  static Os::SimMachineBuilder WithIdentity(std::u16string company, std::u16string product) {
    Os::SimMachineBuilder builder;
    builder.Folder(Os::CSIDL_COMMON_APPDATA, u"C:\\ProgramData");
    if (!company.empty()) {
      builder.RegValue(Os::HKLM, u"SOFTWARE\\WOW6432Node\\Tarsk Software\\Setup", u"InitialCompanyName", company);
    }
    if (!product.empty()) {
      builder.RegValue(Os::HKLM, u"SOFTWARE\\WOW6432Node\\Tarsk Software\\Setup", u"InitialProductName", product);
    }
    return builder;
  }
};

// The path is the common application data folder, then the company, then the product, then
// "\OL\pending.ci.tmp", and it is empty when either name is missing. In "just fits", 14 + 1 + 202
// + 1 + 20 + 18 = 256 units plus the NUL stays within 260.
TEST_F(PendingOperationsFileTest, PathFromFolderAndSetupIdentity) {
  struct Case {
    const char* what;
    std::u16string company;
    std::u16string product;
    std::u16string path;
  } cases[] = {
      {"both", u"Tarsk", u"Vexo", u"C:\\ProgramData\\Tarsk\\Vexo\\OL\\pending.ci.tmp"},
      {"no company", u"", u"Vexo", u""},
      {"no product", u"Tarsk", u"", u""},
      // 14 + 1 + 230 + 1 + 20 + 18 units and the NUL do not fit in 260.
      {"too long for the buffer", std::u16string(230, u'c'), std::u16string(20, u'p'), u""},
      {"just fits", std::u16string(202, u'c'), std::u16string(20, u'p'),
       u"C:\\ProgramData\\" + std::u16string(202, u'c') + u"\\" + std::u16string(20, u'p') + u"\\OL\\pending.ci.tmp"},
  };
  for (const Case& c : cases) {
    // Each case's machine scope ends with its loop pass, so only one staged machine is installed
    // at a time.
    Os::SimMachineScope machine = WithIdentity(c.company, c.product).Install();
    EXPECT_EQ(BuildPendingOperationsFilePath(), c.path) << c.what;
  }
}

// The parser returns 1 in every case, failures included; the length tells the result: 4 for IPv4,
// 16 for IPv6 and 0 for anything else, including blanks around IPv4 parts being accepted.
TEST(IpAddressTextTest, Forms) {
  struct Case {
    const char16_t* text;
    uint32_t length;
    std::array<uint8_t, 4> head;  // the first bytes written
  } cases[] = {
      {u" 192. 168.1 .20 ", 4, {192, 168, 1, 20}},
      {u"10.0.0.1", 4, {10, 0, 0, 1}},
      {u"fe80::1", 16, {0xfe, 0x80, 0, 0}},
      {u"2001:db8::ff00:42:8329", 16, {0x20, 0x01, 0x0d, 0xb8}},
      {u"server.example", 0, {}},
      {u"", 0, {}},
      {nullptr, 0, {}},
      {u"1.2.3.4.5", 0, {}},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 16> bytes{};
    // The length starts at 99 so the test shows the parser writes it even when it finds no
    // address.
    uint32_t length = 99;
    EXPECT_EQ(ParseIpAddressText(c.text, bytes.data(), &length), 1);
    EXPECT_EQ(length, c.length);
    // The bytes are compared only when an address is expected, and only the first four, for
    // example fe 80 00 00 for fe80::1.
    for (size_t i = 0; i < c.head.size() && c.length != 0; ++i) {
      EXPECT_EQ(bytes[i], c.head[i]) << i;
    }
  }
  // A text far longer than any address is no address.
  const std::u16string longText = u"1111:2222:3333:4444:5555:6666:7777:8888" + std::u16string(40, u'0');
  uint32_t length = 99;
  EXPECT_EQ(ParseIpAddressText(longText.c_str(), nullptr, &length), 1);
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace Vexo::Controller
