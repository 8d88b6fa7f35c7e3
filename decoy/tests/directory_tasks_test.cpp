#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "decoy/decoy_files_tech.h"
#include "decoy/decoy_tasks.h"
#include "decoy/decoy_text.h"
#include "decoy/tests/decoy_test_support.h"
#include "framework/simple_serializable.h"
#include "host/stand_in_host.h"
#include "platform/maker/kvztlp/kvztlp.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Decoy {
namespace {

using Testing::NamesIn;

constexpr uint32_t kSettleMs = 10'000;

// The machine's file for a Win32 path (C:\x lives at <root>/C/x).
std::filesystem::path OnDisk(const std::u16string& path) {
  std::filesystem::path result = Os::MachineRoot() / std::string(1, static_cast<char>(path[0]));
  std::string rest = WideToUtf8(path.substr(3));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return result / rest;
}

void MakeDirectory(const std::u16string& path) { std::filesystem::create_directories(OnDisk(path)); }

// The decoy directories planted in a folder: both names with their files.
bool HoldsDecoys(const std::u16string& folder) {
  for (const std::u16string name : {u"!QVHS.Bin", u"\u03A9QVHS.Bin"}) {
    if (NamesIn(folder + u"\\" + name).size() != 66) return false;
  }
  return true;
}

class DirectoryTasksTest : public testing::Test {
 protected:
  DirectoryTasksTest() {
    m_tech = DecoyFilesTech::Create(m_host.PluginInterface());
    VexoInterfaceInPlace<CSimpleSerializable<bool>> on{true};
    m_tech->ApplyItem(0, 0, kItemProtectionOn, on.AsInterface());
    Settle();
  }
  ~DirectoryTasksTest() override {
    m_tech->OnServicePreStop();  // stops the queues; the decoys stay
    m_tech = nullptr;
  }

  void Settle() { ASSERT_TRUE(ZTLP_AwaitThreadsIdle(kSettleMs)); }

  // Moves the clock in steps of 5 s, letting the queue threads run at each.
  void Advance(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += 5000) {
      m_clock.Advance(std::min<uint64_t>(5000, ms - done));
      Settle();
    }
  }

  void Run(std::shared_ptr<AbstractTask> task) {
    m_tech->DirectoryQueue().Push(std::move(task));
    Settle();
  }

  bool Listed(const std::string& directory) { return m_tech->Directories().CopyDecoyEntryMap().count(directory) != 0; }

  Os::ScopedManualClock m_clock;
  Os::SimMachineScope m_machine = Testing::TwoProfileMachine().User(u"S-1-5-21-1-2-3-1003", u"carol", u"PC").Install();
  Host::StandInHost m_host;
  VexoPtr<DecoyFilesTech> m_tech;
};

TEST_F(DirectoryTasksTest, ANewDesktopGetsDecoysOnceItsDocumentsComeOrAfterSixChecks) {
  // Documents is there: planted at once, on both, and listed.
  MakeDirectory(u"C:\\Users\\carol");
  MakeDirectory(u"C:\\Users\\carol\\Desktop");
  MakeDirectory(u"C:\\Users\\carol\\Documents");
  Run(std::make_shared<UserDesktopDirectoryCreatedTask>(u"\\\\?\\C:\\Users\\carol\\Desktop"));
  EXPECT_TRUE(HoldsDecoys(u"C:\\Users\\carol\\Desktop"));
  EXPECT_TRUE(HoldsDecoys(u"C:\\Users\\carol\\Documents"));
  EXPECT_TRUE(Listed("C:\\Users\\carol\\Desktop\\!QVHS.Bin\\"));
  EXPECT_TRUE(Listed("C:\\Users\\carol\\Documents\\\xCE\xA9QVHS.Bin\\"));

  // bob's Documents never comes: five pauses of 5 s, then the Desktop alone.
  std::filesystem::remove_all(OnDisk(u"C:\\Users\\bob\\Documents"));
  Run(std::make_shared<UserDesktopDirectoryCreatedTask>(u"\\\\?\\C:\\Users\\bob\\Desktop"));
  Advance(20'000);
  EXPECT_TRUE(NamesIn(u"C:\\Users\\bob\\Desktop").empty());
  Advance(5'000);
  EXPECT_TRUE(HoldsDecoys(u"C:\\Users\\bob\\Desktop"));
  EXPECT_FALSE(std::filesystem::exists(OnDisk(u"C:\\Users\\bob\\Documents")));
  EXPECT_FALSE(Listed("C:\\Users\\bob\\Documents\\!QVHS.Bin\\"));
}

// The Desktop test takes a path with or without "\\?\": a path the host
// reports without it is planted the same, none of its characters cut off.
TEST_F(DirectoryTasksTest, ANewDesktopWithoutTheLongPathPrefixGetsDecoysToo) {
  MakeDirectory(u"C:\\Users\\carol");
  MakeDirectory(u"C:\\Users\\carol\\Desktop");
  MakeDirectory(u"C:\\Users\\carol\\Documents");
  Run(std::make_shared<UserDesktopDirectoryCreatedTask>(u"C:\\Users\\carol\\Desktop"));
  EXPECT_TRUE(HoldsDecoys(u"C:\\Users\\carol\\Desktop"));
  EXPECT_TRUE(HoldsDecoys(u"C:\\Users\\carol\\Documents"));
  EXPECT_TRUE(Listed("C:\\Users\\carol\\Desktop\\!QVHS.Bin\\"));
}

TEST_F(DirectoryTasksTest, ATemporaryProfilesDesktopGetsNothing) {
  for (const char16_t* folder : {u"C:\\Users\\TEMP", u"C:\\Users\\TEMP\\Desktop", u"C:\\Users\\TEMP\\Documents"}) {
    MakeDirectory(folder);
  }
  Run(std::make_shared<UserDesktopDirectoryCreatedTask>(u"\\\\?\\C:\\Users\\TEMP\\Desktop"));
  EXPECT_TRUE(NamesIn(u"C:\\Users\\TEMP\\Desktop").empty());
  EXPECT_TRUE(NamesIn(u"C:\\Users\\TEMP\\Documents").empty());
  EXPECT_FALSE(Listed("C:\\Users\\TEMP\\Desktop\\!QVHS.Bin\\"));
}

TEST_F(DirectoryTasksTest, DeletedAndRenamedDecoyDirectoriesArePlantedAgain) {
  // Outside the profiles: planted again at once, without the 30 s pause.
  std::filesystem::remove_all(OnDisk(u"C:\\!QVHS.Bin"));
  Run(std::make_shared<DecoyDirectoryDeletedTask>(u"\\\\?\\c:\\!qvhs.bin"));
  EXPECT_EQ(NamesIn(u"C:\\!QVHS.Bin").size(), 66u);

  // A rename: the old path is planted again, the renamed copy left alone.
  std::filesystem::rename(OnDisk(u"C:\\\u03A9QVHS.Bin"), OnDisk(u"C:\\moved"));
  Run(std::make_shared<DecoyDirectoryRenamedTask>(u"\\\\?\\c:\\\u03A9qvhs.bin"));
  EXPECT_EQ(NamesIn(u"C:\\\u03A9QVHS.Bin").size(), 66u);
  EXPECT_EQ(NamesIn(u"C:\\moved").size(), 66u);

  // Inside a profile whose folder is still there after 30 s: planted again.
  std::filesystem::remove_all(OnDisk(u"C:\\Users\\Public\\Documents\\!QVHS.Bin"));
  Run(std::make_shared<DecoyDirectoryDeletedTask>(u"\\\\?\\c:\\users\\public\\documents\\!qvhs.bin"));
  Advance(25'000);
  EXPECT_TRUE(NamesIn(u"C:\\Users\\Public\\Documents\\!QVHS.Bin").empty());
  Advance(5'000);
  EXPECT_EQ(NamesIn(u"C:\\Users\\Public\\Documents\\!QVHS.Bin").size(), 66u);
}

TEST_F(DirectoryTasksTest, ADeletedProfileLeavesTheListsAndNothingIsPlanted) {
  for (const char16_t* folder : {u"C:\\Users\\carol", u"C:\\Users\\carol\\Desktop", u"C:\\Users\\carol\\Documents"}) {
    MakeDirectory(folder);
  }
  Run(std::make_shared<UserDesktopDirectoryCreatedTask>(u"\\\\?\\C:\\Users\\carol\\Desktop"));
  ASSERT_TRUE(Listed("C:\\Users\\carol\\Desktop\\!QVHS.Bin\\"));
  const size_t filterPushes = m_host.Filter().Messages().size();

  std::filesystem::remove_all(OnDisk(u"C:\\Users\\carol"));
  Run(std::make_shared<DecoyDirectoryDeletedTask>(u"\\\\?\\c:\\users\\carol\\desktop\\!qvhs.bin"));
  Advance(25'000);
  EXPECT_TRUE(Listed("C:\\Users\\carol\\Desktop\\!QVHS.Bin\\"));  // still waiting
  Advance(5'000);
  EXPECT_FALSE(Listed("C:\\Users\\carol\\Desktop\\!QVHS.Bin\\"));
  EXPECT_FALSE(Listed("C:\\Users\\carol\\Documents\\!QVHS.Bin\\"));
  EXPECT_TRUE(Listed("C:\\!QVHS.Bin\\"));
  EXPECT_FALSE(std::filesystem::exists(OnDisk(u"C:\\Users\\carol")));
  EXPECT_GT(m_host.Filter().Messages().size(), filterPushes);  // the filter watches the new lists
}

TEST_F(DirectoryTasksTest, ADeletionPlantsTheNewDirectoriesOfTheRebuiltListInstead) {
  // The host names a new folder after the start.
  MakeDirectory(u"C:\\Data");
  m_host.PathLists().SetList(0, {u"\\??\\C:\\Data\\*"});
  std::filesystem::remove_all(OnDisk(u"C:\\!QVHS.Bin"));
  Run(std::make_shared<DecoyDirectoryDeletedTask>(u"\\\\?\\c:\\!qvhs.bin"));
  EXPECT_TRUE(HoldsDecoys(u"C:\\Data"));
  EXPECT_TRUE(Listed("C:\\Data\\!QVHS.Bin\\"));
  EXPECT_FALSE(std::filesystem::exists(OnDisk(u"C:\\!QVHS.Bin")));  // left to the verification worker
}

TEST_F(DirectoryTasksTest, AStopEndsTheDirectoryTasksPausesAtOnce) {
  // Each task pauses on a clock nobody moves (a deleted decoy folder of a
  // profile: 30 s; a new Desktop whose Documents never comes: 5 s checks);
  // a stop from another thread, with pushes from a third, ends the pause
  // and gives the task up.
  MakeDirectory(u"C:\\Users\\carol\\Desktop");
  const std::shared_ptr<AbstractTask> tasks[] = {
      std::make_shared<DecoyDirectoryDeletedTask>(u"\\\\?\\c:\\users\\public\\documents\\!qvhs.bin"),
      std::make_shared<UserDesktopDirectoryCreatedTask>(u"\\\\?\\C:\\Users\\carol\\Desktop"),
  };
  for (const auto& task : tasks) {
    if (!m_tech->ProtectionRunning()) {
      VexoInterfaceInPlace<CSimpleSerializable<bool>> on{true};
      m_tech->ApplyItem(0, 0, kItemProtectionOn, on.AsInterface());
      Settle();
    }
    const size_t filterPushes = m_host.Filter().Messages().size();
    Run(task);  // pausing now
    std::thread pusher([this] {
      for (int i = 0; i < 10; ++i) {
        m_tech->DirectoryQueue().Push(std::make_shared<DecoyDirectoryRenamedTask>(u"\\\\?\\c:\\elsewhere"));
      }
    });
    Testing::RunBounded("the stop", [this] { m_tech->OnServicePreStop(); });
    pusher.join();
    EXPECT_FALSE(m_tech->ProtectionRunning());
    EXPECT_EQ(m_host.Filter().Messages().size(), filterPushes);  // no refresh after a task given up
  }
  // The Desktop task planted nothing.
  EXPECT_TRUE(NamesIn(u"C:\\Users\\carol\\Desktop").empty());
  EXPECT_FALSE(Listed("C:\\Users\\carol\\Desktop\\!QVHS.Bin\\"));
}

}  // namespace
}  // namespace Vexo::Decoy
