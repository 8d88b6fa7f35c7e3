// The installer-process registry: installations recognised through the
// patch tool, the Windows Installer service inside its 2 s window and the
// browser updater; installer-written files; process ends; the shared block
// of several registries.
#include "controller/util/system/installer_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace Vexo::Controller {
namespace {

constexpr char16_t kPatcher[] = u"3|PROGRAM_FILES|\\Tools\\Quellbriskern.exe";
constexpr char16_t kMsiexec[] = u"3|SYSTEM|\\msiexec.exe";
constexpr char16_t kServices[] = u"3|SYSTEM|\\services.exe";
constexpr char16_t kUpdater[] = u"3|PROGRAM_FILES|\\Google\\Update\\GoogleUpdate.exe";
constexpr int64_t kT = 1'700'000'000;

// Process ids stand for their uids (uid = id + 1000); the patch tool is
// process 10 and whatever descends from the ids in `patcherTree`.
struct Fixture {
  std::set<uint64_t> patcherTree{10};
  InstallerRegistry::PatcherAncestryTest Ancestry() {
    return [this](uint64_t id) { return patcherTree.count(id) != 0; };
  }
  // The facts view their texts: the fixture keeps them.
  std::deque<std::u16string> texts;
  std::u16string_view Keep(std::u16string text) { return texts.emplace_back(std::move(text)); }
  InstallerOperationFacts Start(uint64_t parent, std::u16string parentPath, uint64_t child, std::u16string childPath,
                                int64_t time, std::u16string commandLine = {}) {
    InstallerOperationFacts facts;
    facts.type = 0;
    facts.processId = parent;
    facts.processUid = parent + 1000;
    facts.targetProcessId = child;
    facts.targetUid = child + 1000;
    facts.canonicalProcessPath = Keep(std::move(parentPath));
    facts.canonicalObjectPath = Keep(std::move(childPath));
    facts.commandLine = Keep(std::move(commandLine));
    facts.unixTime = time;
    return facts;
  }
  InstallerOperationFacts Of(uint32_t type, uint64_t process, std::u16string image = {}, std::u16string object = {},
                             int64_t time = kT, uint64_t target = 0) {
    InstallerOperationFacts facts;
    facts.type = type;
    facts.processId = process;
    facts.processUid = process + 1000;
    facts.targetProcessId = target;
    facts.canonicalProcessPath = Keep(std::move(image));
    facts.canonicalObjectPath = Keep(std::move(object));
    facts.unixTime = time;
    return facts;
  }
};

TEST(InstallerRegistryTest, ThePatchToolAndWhatItStartsAreListed) {
  Fixture f;
  InstallerRegistry registry;
  ASSERT_TRUE(registry.Ready());
  registry.RecordInstallerProcess(f.Start(10, kPatcher, 20, u"3|TEMP|\\a.exe", kT), f.Ancestry());
  EXPECT_TRUE(registry.IsListed(1020));
  // A process started by that child is listed through the list.
  registry.RecordInstallerProcess(f.Start(20, u"3|TEMP|\\a.exe", 30, u"3|TEMP|\\b.exe", kT), f.Ancestry());
  EXPECT_TRUE(registry.IsListed(1030));
  registry.RecordInstallerProcess(f.Start(40, u"3|WINDOWS|\\explorer.exe", 50, u"3|TEMP|\\c.exe", kT), f.Ancestry());
  EXPECT_FALSE(registry.IsListed(1050));
}

TEST(InstallerRegistryTest, TheInstallerServiceCountsWithinTwoSecondsOfAPackageStart) {
  struct Case {
    int64_t after;
    std::u16string creator;
    bool childListed, creatorListed;
  } cases[] = {
      {1, kServices, true, false},
      {3, kServices, false, false},
      {1, kMsiexec, true, true},
      {1, u"3|WINDOWS|\\explorer.exe", false, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    InstallerRegistry registry;
    registry.RecordInstallerProcess(f.Start(10, kPatcher, 60, kMsiexec, kT, u"msiexec.exe /i C:\\pkg\\tool.msi /qn"),
                                    f.Ancestry());
    registry.RecordInstallerProcess(f.Start(70, c.creator, 80, kMsiexec, kT + c.after), f.Ancestry());
    EXPECT_EQ(registry.IsListed(1080), c.childListed) << c.after;
    EXPECT_EQ(registry.IsListed(1070), c.creatorListed) << c.after;
  }
}

TEST(InstallerRegistryTest, AListedInstallersWritesAreInstallerWrittenUntilItEnds) {
  Fixture f;
  InstallerRegistry registry;
  registry.RecordInstallerProcess(f.Start(10, kPatcher, 20, u"3|TEMP|\\a.exe", kT), f.Ancestry());
  EXPECT_TRUE(registry.RecordInstallerProcess(f.Of(1, 20), f.Ancestry()));
  EXPECT_FALSE(registry.RecordInstallerProcess(f.Of(1, 21), f.Ancestry()));
  // The image the installer wrote is installer work when it is loaded.
  InstallerOperationFacts load = f.Of(3, 99);
  load.recordFlags = kRecordFlagInstallerWritten;
  EXPECT_TRUE(registry.IsInstallerOperation(load, 0));
  load.recordFlags = 0;
  EXPECT_FALSE(registry.IsInstallerOperation(load, 0));
  // The deep-hardening question of an open by the listed process.
  EXPECT_TRUE(registry.IsInstallerOperation(f.Of(64, 20), kInstallerDeepHardeningDetection));
  EXPECT_FALSE(registry.IsInstallerOperation(f.Of(64, 20), 0x01234567));
  registry.RecordInstallerProcess(f.Of(38, 20), f.Ancestry());
  EXPECT_FALSE(registry.IsInstallerOperation(f.Of(64, 20), kInstallerDeepHardeningDetection));
}

TEST(InstallerRegistryTest, AnUpdatersInstallerIsListedWhenItWritesAnExecutable) {
  Fixture f;
  InstallerRegistry registry;
  // An installer starts the updater from its program-files folder.
  registry.RecordInstallerProcess(f.Start(10, kPatcher, 20, kUpdater, kT), f.Ancestry());
  // Within 10 s the updater is about to start its installer.
  registry.RecordInstallerProcess(f.Of(46, 20, kUpdater, u"3|TEMP|\\chrome_installer.exe", kT + 9, 90), f.Ancestry());
  EXPECT_TRUE(registry.IsPendingChild(90));
  registry.RecordInstallerProcess(f.Of(46, 20, kUpdater, u"3|TEMP|\\chrome_installer.exe", kT + 10, 91), f.Ancestry());
  EXPECT_FALSE(registry.IsPendingChild(91));
  EXPECT_FALSE(registry.RecordInstallerProcess(f.Of(1, 90), f.Ancestry()));
  EXPECT_TRUE(registry.IsListed(1090));
  EXPECT_FALSE(registry.IsPendingChild(90));
}

TEST(InstallerRegistryTest, RegistriesShareTheBlockUntilTheLastCloses) {
  Fixture f;
  const uint32_t before = InstallerRegistry::SharedUsers();
  {
    InstallerRegistry first;
    first.RecordInstallerProcess(f.Start(10, kPatcher, 20, u"3|TEMP|\\a.exe", kT), f.Ancestry());
    {
      InstallerRegistry second;
      EXPECT_EQ(InstallerRegistry::SharedUsers(), before + 2);
      EXPECT_TRUE(second.IsListed(1020));
    }
    EXPECT_TRUE(first.IsListed(1020));
  }
  EXPECT_EQ(InstallerRegistry::SharedUsers(), before);
  InstallerRegistry fresh;
  EXPECT_FALSE(fresh.IsListed(1020));
}

// A registry held by an object of static duration made before the first
// registry (as the library's state is when the host unloads it without
// finalising it) is let go at exit after every later static is gone.
struct InstallerRegExitHolder {
  std::unique_ptr<InstallerRegistry> registry;
};

TEST(InstallerRegistryTest, ARegistryLetGoAtProcessExitFindsTheSharedBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static InstallerRegExitHolder holder;
        holder.registry = std::make_unique<InstallerRegistry>();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Vexo::Controller
