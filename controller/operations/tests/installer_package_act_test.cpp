// The installer-package act: a trusted package opened by the installer
// service registers and publishes the service's process once; an unknown
// package keeps the registration only when the installer created it; the
// host's package test marks the installer in the process history; files
// the registered installer creates are marked on their record and their
// hash state.
#include <gtest/gtest.h>

#include <filesystem>

#include "antivirus_road_fake.h"
#include "controller/operations/kind_functions.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using Vexo::Controller::ActInstallerPackage;

constexpr char16_t kMsiexec[] = u"C:\\Windows\\System32\\msiexec.exe";
constexpr char16_t kServices[] = u"C:\\Windows\\System32\\services.exe";
constexpr char16_t kPackage[] = u"C:\\Data\\tool.msi";
// The installer runs as the shared test process, and its parent is the arbitrary id 700.
constexpr uint64_t kInstaller = kAliceProcess;
constexpr uint64_t kServicesProcess = 700;

class InstallerPackageActTest : public OperationsTestBase {
 protected:
  // Creates System32 under the machine root and clears the drive-type cache, so the paths resolve
  // afresh in each test. Switch 0x01012011 is the one the "protection off" case turns off.
  void SetUp() override {
    OperationsTestBase::SetUp();
    const std::filesystem::path root = Vexo::Os::MachineRoot();
    std::filesystem::create_directories(root / "C/Windows/System32");
    Vexo::Controller::ResetPathDriveTypeCacheForTesting();
    store->Set<bool>(0x01012011, true);
    services.configuration = store.get();
    services.hashStates = true;
    // msiexec's parent is services.exe, which in turn has parent 4. This is the chain the
    // registration cases break one link of.
    road.processes = {{kInstaller, {static_cast<uint32_t>(kInstaller), kServicesProcess, kMsiexec}},
                      {kServicesProcess, {kServicesProcess, 4, kServices}}};
  }
  void TearDown() override {
    // Drops the pointer to the fixture-owned store before the base TearDown runs.
    services.configuration = nullptr;
    OperationsTestBase::TearDown();
  }

  uint32_t Act(uint64_t kind, std::u16string target = kPackage, std::u16string image = kMsiexec,
               FakeRecord* object = nullptr) {
    // Advancing the clock by 1000 keeps consecutive acts from being dropped as one repeated
    // operation.
    clock.Manual().Advance(1000);
    FakeRecord fallback{};  // outlives the operation, which reads it when released
    auto operation = Operation({.operationType = static_cast<uint32_t>(kind),
                                .target = std::move(target),
                                .image = std::move(image),
                                .processId = kInstaller});
    // 0xFFFFFFFF signals that the notification produced no event. It differs from the 0 that the
    // acts return in these tests.
    if (operation->GetEvent() == nullptr) return 0xFFFFFFFF;
    operation->SetObjectRecord(object != nullptr ? object->AsFile() : fallback.AsFile(), true);
    return ActInstallerPackage(*operation);
  }

  VexoPtr<UtilTest::ItemStore> store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
  FakeAntivirusRoad road;
};

TEST_F(InstallerPackageActTest, ATrustedPackageRegistersTheInstallerServiceOnce) {
  road.verdict = 1;
  EXPECT_EQ(Act(Vexo::kOperationTypeMsiOpen), 0u);
  EXPECT_EQ(road.registered, kInstaller);
  // The first trusted open registers the installer and makes one clear followed by one publish. A
  // second open by the same registered installer adds no filter calls.
  EXPECT_EQ(road.filterCalls, (std::vector<std::u16string>{u"clear", u"publish 0"}));
  // The same installer opening a trusted package again publishes nothing.
  EXPECT_EQ(Act(Vexo::kOperationTypeMsiOpen), 0u);
  EXPECT_EQ(road.filterCalls.size(), 2u);
}

TEST_F(InstallerPackageActTest, OnlyTheInstallerServiceWithPublishedVariablesAndProtectionRegisters) {
  struct Case {
    const char* name;
    std::u16string image;
    std::u16string parentImage;
    bool published;
    bool protection;
  };
  // Each case breaks exactly one condition: the parent image, the program, the published variables
  // or the protection switch. In each case nothing may register or publish.
  const Case cases[] = {
      {"msiexec not started by services.exe", kMsiexec, u"C:\\Windows\\explorer.exe", true, true},
      {"another program", u"C:\\Windows\\System32\\setup.exe", kServices, true, true},
      {"variables not published", kMsiexec, kServices, false, true},
      {"protection off", kMsiexec, kServices, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    road.verdict = 1;
    road.registered = 0;
    road.filterCalls.clear();
    road.processes[kServicesProcess].imagePath = c.parentImage;
    road.msiPublished = c.published;
    store->Set<bool>(0x01012011, c.protection);
    Act(Vexo::kOperationTypeMsiOpen, kPackage, c.image);
    EXPECT_EQ(road.registered, 0u);
    EXPECT_TRUE(road.filterCalls.empty());
  }
}

TEST_F(InstallerPackageActTest, AnUnknownPackageKeepsTheRegistrationOnlyWhenTheInstallerCreatedIt) {
  FakeRecord created{.md5 = {0x51}};
  FakeRecord foreign{.md5 = {0x52}};
  // The package created by the installer carries 0x400000 in its hash state, so registration 77
  // survives an unknown verdict. The foreign package has no such flag, so the same act resets
  // registration to 0.
  services.hashStateFlags[created.md5] = 0x400000;
  road.verdict = 0;
  road.registered = 77;
  Act(Vexo::kOperationTypeMsiOpen, kPackage, kMsiexec, &created);
  EXPECT_EQ(road.registered, 77u);
  Act(Vexo::kOperationTypeMsiOpen, kPackage, kMsiexec, &foreign);
  EXPECT_EQ(road.registered, 0u);
  // A detected package clears it too.
  road.registered = 77;
  road.verdict = 2;
  Act(Vexo::kOperationTypeMsiOpen);
  EXPECT_EQ(road.registered, 0u);
}

TEST_F(InstallerPackageActTest, TheHostsPackageTestMarksTheInstallerUnlessThePackageIsDetected) {
  struct Case {
    const char* name;
    bool answer;
    bool verdictGiven;
    uint8_t verdict;
    bool marked;
  };
  // The installer is marked whenever the host's test answers true and the verdict is not 2 or 3.
  // That includes when no verdict is given, even though its value is 5.
  const Case cases[] = {
      // clang-format off
      {"trusted, test true", true, true, 1, true},
      {"unknown, test true", true, true, 0, true},
      {"no verdict, test true", true, false, 5, true},
      {"detected class 2", true, true, 2, false},
      {"detected class 3", true, true, 3, false},
      {"test false", false, true, 1, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    road.flagged.clear();
    road.packageAnswer = c.answer;
    road.verdictGiven = c.verdictGiven;
    road.verdict = c.verdict;
    Act(Vexo::kOperationTypeMsiOpen);
    EXPECT_EQ(road.flagged.count(kInstaller), c.marked ? 1u : 0u);
  }
}

TEST_F(InstallerPackageActTest, FilesTheRegisteredInstallerCreatesAreMarked) {
  FakeRecord file{.md5 = {0x61}};
  // A registration held by process 99 marks nothing. Once the acting process 100 is the registered
  // one, the file gets flag 0x400000 both in its record and in the hash state of its md5.
  road.registered = 99;  // another process
  Act(Vexo::kOperationTypeMsiExecCreateFile, u"C:\\Data\\tool.exe", kMsiexec, &file);
  EXPECT_EQ(file.flags & 0x400000, 0u);
  EXPECT_TRUE(services.hashStateFlags.empty());
  road.registered = kInstaller;
  Act(Vexo::kOperationTypeMsiExecCreateFile, u"C:\\Data\\tool.exe", kMsiexec, &file);
  EXPECT_EQ(file.flags & 0x400000, 0x400000u);
  EXPECT_EQ(services.hashStateFlags[file.md5], 0x400000u);
}

}  // namespace
}  // namespace OperationsTest
