// The install folder: the setup key's view, the kept path, the agent's own
// helper programs of each generation, and the agent version gate.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "controller/util/config/agent_version.h"
#include "controller/util/config/install_directory.h"
#include "controller/util/config/install_path.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/time/version_flag_cache.h"
#include "platform/os/machine.h"

namespace {

using namespace Vexo::Controller;
using UtilTest::ConfigManagerScope;
using UtilTest::ItemStore;
using Vexo::Os::HKLM;
using Vexo::Os::SimMachineBuilder;

// The setup key in the 32-bit (WOW6432Node) view, whose Path value GetInstallPath reads; kSetup64
// is the same key in the 64-bit view, staged only to show that it is not read.
constexpr char16_t kSetup32[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";
constexpr char16_t kSetup64[] = u"SOFTWARE\\Tarsk Direzoze\\Vexo Av\\Setup";
// The trailing backslash is part of the expected path: the tests below build helper paths by
// appending a file name straight after it.
constexpr char16_t kInstallFolder[] = u"C:\\Program Files\\Vexo\\";

// Each test starts and ends with the install path cache, the install directory prefix and the
// version flag cache cleared, since these keep the first value found and would otherwise carry one
// test's path or version into the next.
class InstallFolderTest : public testing::Test {
 protected:
  void SetUp() override { ResetCaches(); }
  void TearDown() override { ResetCaches(); }
  static void ResetCaches() {
    ResetInstallPathCacheForTesting();
    ResetInstallDirectoryPrefixForTesting();
    VersionFlagCache::ResetForTesting();
  }
};

TEST_F(InstallFolderTest, InstallPathComesFromTheSetupKeysThirtyTwoBitView) {
  {
    // Both views hold a Path, with different folders, and only the 32-bit view's folder comes
    // back.
    auto machine = SimMachineBuilder()
                       .RegValue(HKLM, kSetup32, u"Path", kInstallFolder)
                       .RegValue(HKLM, kSetup64, u"Path", u"D:\\Wrong view\\")
                       .Install();
    EXPECT_EQ(GetInstallPath(), kInstallFolder);
  }
  {
    // Only the 64-bit view holds it: the product's key is not there.
    auto machine = SimMachineBuilder().RegValue(HKLM, kSetup64, u"Path", kInstallFolder).Install();
    EXPECT_EQ(GetInstallPath(), u"");
  }
  {
    // A DWORD Path is not text, so no path is returned.
    auto machine = SimMachineBuilder().RegDword(HKLM, kSetup32, u"Path", 7).Install();
    EXPECT_EQ(GetInstallPath(), u"");
  }
  {
    // Longer than 260 characters: not read.
    auto machine = SimMachineBuilder().RegValue(HKLM, kSetup32, u"Path", std::u16string(300, u'x')).Install();
    EXPECT_EQ(GetInstallPath(), u"");
  }
}

TEST_F(InstallFolderTest, KeptPathIsTheFirstOneFound) {
  // Passed to CachedInstallPathView on each call; the third block clears it to check that a kept
  // path needs no fresh read into it.
  std::u16string read;
  {
    auto machine = SimMachineBuilder().Install();
    // A lookup that finds nothing keeps nothing: the next block, with the key present, still finds
    // and keeps the folder.
    EXPECT_EQ(GetCachedInstallPath(), u"");  // nothing kept yet
    EXPECT_EQ(CachedInstallPathView(read), u"");
  }
  {
    auto machine = SimMachineBuilder().RegValue(HKLM, kSetup32, u"Path", kInstallFolder).Install();
    EXPECT_EQ(CachedInstallPathView(read), kInstallFolder);  // read, then kept
    EXPECT_EQ(GetCachedInstallPath(), kInstallFolder);
  }
  {
    // The registry now names another folder, but the cached calls keep answering with the first
    // one kept.
    auto machine = SimMachineBuilder().RegValue(HKLM, kSetup32, u"Path", u"D:\\Moved\\").Install();
    read.clear();
    EXPECT_EQ(CachedInstallPathView(read), kInstallFolder);
    EXPECT_TRUE(read.empty());  // the kept path is viewed, not read again
    EXPECT_EQ(GetCachedInstallPath(), kInstallFolder);
    EXPECT_EQ(GetInstallPath(), u"D:\\Moved\\");  // read again at every call
  }
}

// Notification threads ask for the path and the agent's own files at once,
// all racing to find and keep it: without the key every answer is empty, with
// it every answer is the whole path, from the first call on.
TEST_F(InstallFolderTest, ThreadsAskingAtOnceAllGetTheOnePathKept) {
  // 8 threads of 200 rounds each, so up to 1600 wrong answers could be counted per call of
  // askAtOnce.
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // The helper is asked for in the extended "\\?\" form, the only form IsInInstallDirectory
  // accepts.
  const std::u16string helper = std::u16string(u"\\\\?\\") + kInstallFolder + u"helper_64.exe";
  const char16_t* const names[] = {u"helper_64.exe"};
  // Counts the rounds with a wrong answer: a kept path other than the expected one, or the helper
  // counted as the agent's own when no path is expected, or not counted when one is.
  const auto askAtOnce = [&](const std::u16string& expected) {
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&] {
        // A start barrier: every thread spins until all 8 have started, so their first calls
        // overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
          const bool own = IsInInstallDirectory(helper.c_str(), names, 1);
          if (GetCachedInstallPath() != expected || own == expected.empty()) wrong.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return wrong.load();
  };
  {
    auto machine = SimMachineBuilder().Install();
    // Nothing resets the caches between these two machines, so this empty answer must not be kept
    // for the second machine to yield the folder on every call.
    EXPECT_EQ(askAtOnce(u""), 0);
  }
  auto machine = SimMachineBuilder().RegValue(HKLM, kSetup32, u"Path", kInstallFolder).Install();
  EXPECT_EQ(askAtOnce(kInstallFolder), 0);
}

TEST_F(InstallFolderTest, OnlyTheExtendedFormOfAFileRightInTheFolderCounts) {
  auto machine = SimMachineBuilder().RegValue(HKLM, kSetup32, u"Path", kInstallFolder).Install();
  const char16_t* const names[] = {u"tool.exe", u"other.dll"};
  struct Case {
    const char16_t* path;
    bool expected;
  };
  // Names match ignoring case, the folder part exactly; only a file directly in the folder, with
  // the extended prefix and a name exactly as listed, counts, and the folder itself does not.
  const Case cases[] = {
      {u"\\\\?\\C:\\Program Files\\Vexo\\tool.exe", true},
      {u"\\\\?\\C:\\Program Files\\Vexo\\TOOL.EXE", true},        // names ignore case
      {u"\\\\?\\C:\\PROGRAM FILES\\Vexo\\tool.exe", false},       // the folder does not
      {u"C:\\Program Files\\Vexo\\tool.exe", false},              // no "\\?\"
      {u"\\\\?\\C:\\Program Files\\Vexo\\sub\\tool.exe", false},  // one folder deeper
      {u"\\\\?\\C:\\Program Files\\Vexo\\tool.exe.bak", false},
      {u"\\\\?\\C:\\Program Files\\Vexo\\", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInInstallDirectory(c.path, names, 2), c.expected) << testing::PrintToString(std::u16string(c.path));
  }
  // A name count of 0 matches nothing even for a listed name, and a null path gives false.
  EXPECT_FALSE(IsInInstallDirectory(u"\\\\?\\C:\\Program Files\\Vexo\\tool.exe", names, 0));
  EXPECT_FALSE(IsInInstallDirectory(nullptr, names, 2));
}

TEST_F(InstallFolderTest, WithoutAnInstallPathNothingIsTheAgentsOwn) {
  auto machine = SimMachineBuilder().Install();
  const char16_t* const names[] = {u"tool.exe"};
  // An empty install path does not make the bare extended prefix plus a listed name count.
  EXPECT_FALSE(IsInInstallDirectory(u"\\\\?\\tool.exe", names, 1));
}

TEST_F(InstallFolderTest, HelperProgramsFollowTheAgentGeneration) {
  auto machine = SimMachineBuilder().RegValue(HKLM, kSetup32, u"Path", kInstallFolder).Install();
  const std::u16string folder = u"\\\\?\\C:\\Program Files\\Vexo\\";
  struct Case {
    const char16_t* agentVersion;
    const char16_t* helper;
    bool expected;
  };
  // From 03.20.00.0000 on, helper_64.exe, helper_32.exe and KVXInjDump64.exe count and
  // KVXAEInj64.dll does not; below it the KVXAE DLLs count (ignoring case, as kvxaedump64.DLL
  // shows) and helper_64.exe does not.
  const Case cases[] = {
      // clang-format off
      {u"03.20.00.0000", u"helper_64.exe", true},
      {u"03.20.00.0000", u"helper_32.exe", true},
      {u"03.21.00.0001", u"KVXInjDump64.exe", true},
      {u"03.20.00.0000", u"KVXAEInj64.dll", false},
      {u"03.19.09.0999", u"KVXAEInj64.dll", true},
      {u"03.19.09.0999", u"KVXAEInj32.dll", true},
      {u"03.19.09.0999", u"kvxaedump64.DLL", true},
      {u"03.19.09.0999", u"helper_64.exe", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    // Reset per case so each case's version is read from its own store, not the flag kept from an
    // earlier case.
    VersionFlagCache::ResetForTesting();
    auto store = VexoPtr<ItemStore>::Adopt(new ItemStore());
    store->Set(kAgentVersionItem, std::u16string(c.agentVersion));
    // The store holding this case's agent version serves as the configuration manager until the
    // end of the iteration.
    ConfigManagerScope manager(store.get());
    EXPECT_EQ(IsOwnHelperModule((folder + c.helper).c_str()), c.expected)
        << testing::PrintToString(std::u16string(c.agentVersion)) << " "
        << testing::PrintToString(std::u16string(c.helper));
  }

  // Without a configuration manager the older generation is assumed.
  VersionFlagCache::ResetForTesting();
  // No scope is alive here, so with the cache reset the older generation's DLL counts as the
  // agent's own.
  EXPECT_TRUE(IsOwnHelperModule((folder + u"KVXAEInj64.dll").c_str()));
}

TEST(AgentVersionTest, ComparesTheItemTextUnitByUnit) {
  struct Case {
    const char16_t* item;  // null: the item is not there
    bool expected;
  };
  // Text is compared against 03.20.00.0000 one unit at a time: "3.20" passes because '3' exceeds
  // '0' in the first unit, a longer text with an equal prefix passes, while the shorter "03.2",
  // the empty text and a missing item fail.
  const Case cases[] = {
      {u"03.20.00.0000", true},  {u"03.21.00.0000", true}, {u"03.2", false},          {u"", false},
      {u"03.19.99.9999", false}, {u"3.20", true},          {u"03.20.00.00000", true}, {nullptr, false},
  };
  for (const Case& c : cases) {
    auto store = VexoPtr<ItemStore>::Adopt(new ItemStore());
    if (c.item != nullptr) {
      store->Set(kAgentVersionItem, std::u16string(c.item));
    }
    EXPECT_EQ(IsAgentVersionAtLeast(u"03.20.00.0000", store.get(), kAgentVersionItem), c.expected)
        << testing::PrintToString(c.item != nullptr ? std::u16string(c.item) : u"(none)");
  }
  auto store = VexoPtr<ItemStore>::Adopt(new ItemStore());
  store->Set(kAgentVersionItem, std::u16string(u"03.20.00.0000"));
  // A null minimum or a null store gives false even when the item is there.
  EXPECT_FALSE(IsAgentVersionAtLeast(nullptr, store.get(), kAgentVersionItem));
  EXPECT_FALSE(IsAgentVersionAtLeast(u"03.20.00.0000", nullptr, kAgentVersionItem));
}

}  // namespace
