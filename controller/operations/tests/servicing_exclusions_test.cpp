// Update and servicing exclusions: the children of a trusted servicing
// worker are registered at their creation (at most 14 kept), their writes in
// the servicing folders are analysed up to the 14th and excluded from the
// 15th on; the drive-encryption tool's image-servicing children are
// excluded; installer and update processes are recognised with their
// descendants up to the first service or session root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "antivirus_road_fake.h"
#include "controller/operations/servicing_exclusions.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using Vexo::Controller::ClearServicingMaps;
using Vexo::Controller::IsServicingProcess;
using Vexo::Controller::IsUpdateProcessInvolved;
using Vexo::Controller::RegisterServicingChildren;
using Vexo::Controller::ServicingChildCount;

constexpr char16_t kWorker[] = u"C:\\Windows\\WinSxS\\amd64_tiworker_31bf\\TiWorker.exe";
constexpr char16_t kServicingChildImage[] = u"C:\\Windows\\System32\\poqexec.exe";
constexpr uint64_t kWorkerProcess = 2000;  // alice's process of the staged machine
constexpr uint64_t kServicingChild = 3100;

class ServicingExclusionsTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    ClearServicingMaps();
    // The folders exist, so that their paths canonicalize on the fixed drive.
    const std::filesystem::path root = Vexo::Os::MachineRoot();
    for (const char* folder : {"C/Windows/WinSxS/amd64_tiworker_31bf", "C/Windows/System32", "C/Windows/servicing",
                               "C/Program Files/Vexo/Disk Encryption", "C/Temp"}) {
      std::filesystem::create_directories(root / folder);
    }
    Vexo::Controller::ResetPathDriveTypeCacheForTesting();
  }
  void TearDown() override {
    ClearServicingMaps();
    OperationsTestBase::TearDown();
  }

  // The creation of `child` by the servicing worker, whose image record has
  // `workerState`.
  void CreateChild(uint64_t child, std::u16string_view childImage, uint8_t workerState,
                   std::u16string_view creator = kWorker) {
    FakeRecord worker{.state = workerState};  // outlives the creation, which reads it when released
    auto creation = Operation({.operationType = 0,
                               .target = std::u16string(childImage),
                               .image = std::u16string(creator),
                               .processId = kWorkerProcess});
    ASSERT_NE(creation->GetEvent(), nullptr);
    creation->GetEvent()->SetTargetProcessKey(child);
    creation->SetProcessRecord(worker.AsFile(), true);
    RegisterServicingChildren(*creation);
  }

  // Init of a write by the child; whether it was excluded.
  bool ChildWriteExcluded(uint32_t kind, std::u16string target, std::u16string image = kServicingChildImage,
                          uint64_t process = kServicingChild) {
    // A second between writes: the same write repeated at once is a repeat.
    clock.Manual().Advance(1000);
    uint32_t status = 0;
    traces.Clear();
    auto write =
        Operation({.operationType = kind, .target = std::move(target), .image = std::move(image), .processId = process},
                  &status);
    return traces.Count("excluded: kind") == 1;
  }

  // The end (kind 38) of `process`, whose image is `image`; whether its
  // fill forgot a servicing child.
  bool End(uint64_t process, std::u16string image) {
    clock.Manual().Advance(1000);
    traces.Clear();
    uint32_t status = 1;
    auto end =
        Operation({.operationType = 38, .target = u"", .image = std::move(image), .processId = process}, &status);
    EXPECT_EQ(status, 0u);
    return traces.Count(") ended: ") == 1;
  }

  OperationTraceLines traces;
  FakeAntivirusRoad road;
};

TEST_F(ServicingExclusionsTest, TheFifteenthCountedWriteOfAServicingChildIsTheFirstExcluded) {
  CreateChild(kServicingChild, kServicingChildImage, 1);
  ASSERT_EQ(ServicingChildCount(), 1u);
  for (int write = 1; write <= 14; ++write) {
    SCOPED_TRACE(write);
    EXPECT_FALSE(ChildWriteExcluded(8, u"C:\\Windows\\System32\\dir" + std::u16string(1, u'A' + write)));
  }
  EXPECT_TRUE(ChildWriteExcluded(8, u"C:\\Windows\\System32\\dirZ"));
  // Excluded from now on, wherever it writes.
  EXPECT_TRUE(ChildWriteExcluded(8, u"C:\\Data\\elsewhere"));
}

TEST_F(ServicingExclusionsTest, OnlyWritesInTheServicingFoldersOrOfTheAlwaysCountedKindsCount) {
  CreateChild(kServicingChild, kServicingChildImage, 1);
  // Writes elsewhere never count.
  for (int write = 1; write <= 20; ++write)
    EXPECT_FALSE(ChildWriteExcluded(8, u"C:\\Data\\d" + std::u16string(1, u'A' + write)));
  // Another image under the child's key is not the registered child.
  for (int write = 1; write <= 20; ++write) {
    EXPECT_FALSE(ChildWriteExcluded(8, u"C:\\Windows\\System32\\e" + std::u16string(1, u'A' + write),
                                    u"C:\\Windows\\System32\\other.exe"));
  }
  // A kind that is not a write is never excluded.
  for (int write = 1; write <= 20; ++write) {
    EXPECT_FALSE(ChildWriteExcluded(3, u"C:\\Windows\\System32\\f" + std::u16string(1, u'A' + write) + u".dll"));
  }
}

TEST_F(ServicingExclusionsTest, RegistrationNeedsATrustedWorkerAndKeepsAtMostFourteenChildren) {
  CreateChild(kServicingChild, kServicingChildImage, 0);                                 // an unknown worker
  CreateChild(kServicingChild + 1, kServicingChildImage, 1, u"C:\\Temp\\TiWorker.exe");  // outside WinSxS
  CreateChild(0, kServicingChildImage, 1);                                               // no child key
  EXPECT_EQ(ServicingChildCount(), 0u);
  for (uint64_t child = 1; child <= 14; ++child) CreateChild(4000 + child, kServicingChildImage, 1);
  EXPECT_EQ(ServicingChildCount(), 14u);
  CreateChild(4015, kServicingChildImage, 1);
  EXPECT_EQ(ServicingChildCount(), 8u);
}

TEST_F(ServicingExclusionsTest, TheDriveEncryptionToolsImageServicingChildrenAreExcluded) {
  const std::u16string tool = std::u16string(u"C:\\Program Files") + Vexo::Controller::kDriveEncryptionToolPath;
  CreateChild(kServicingChild, u"C:\\Windows\\System32\\Dism.exe", 1, tool);
  CreateChild(kServicingChild + 1, u"C:\\Windows\\System32\\notepad.exe", 1, tool);
  EXPECT_TRUE(ChildWriteExcluded(8, u"C:\\Data\\a", u"C:\\Windows\\System32\\Dism.exe"));
  // The image is compared without regard to case, and only as a whole.
  EXPECT_TRUE(ChildWriteExcluded(8, u"C:\\Data\\a2", u"c:\\WINDOWS\\system32\\DISM.EXE"));
  EXPECT_FALSE(ChildWriteExcluded(8, u"C:\\Data\\a3", u"C:\\Windows\\System32\\Dism.exe2"));
  // Kinds 38, 42, 59 and 82 are never excluded this way.
  EXPECT_FALSE(ChildWriteExcluded(42, u"C:\\Data\\b", u"C:\\Windows\\System32\\Dism.exe"));
  EXPECT_FALSE(ChildWriteExcluded(8, u"C:\\Data\\c", u"C:\\Windows\\System32\\dismhost.exe"));
  // Once the maps are cleared, the children are no longer known.
  ClearServicingMaps();
  EXPECT_FALSE(ChildWriteExcluded(8, u"C:\\Data\\d", u"C:\\Windows\\System32\\Dism.exe"));
}

// A child that ends leaves its map: a new process that reuses its id with
// the same image is analysed again. Another image ending under the id
// leaves the child in place.
TEST_F(ServicingExclusionsTest, AnEndedChildIsForgottenAndItsIdFreeForANewProcess) {
  const std::u16string tool = std::u16string(u"C:\\Program Files") + Vexo::Controller::kDriveEncryptionToolPath;
  constexpr uint64_t kDismChild = kServicingChild + 1;
  const std::u16string dism = u"C:\\Windows\\System32\\Dism.exe";
  CreateChild(kServicingChild, kServicingChildImage, 1);
  CreateChild(kDismChild, dism, 1, tool);
  for (int write = 1; write <= 15; ++write) {
    ChildWriteExcluded(8, u"C:\\Windows\\System32\\d" + std::u16string(1, u'A' + write));
  }
  ASSERT_TRUE(ChildWriteExcluded(8, u"C:\\Windows\\System32\\dirZ"));
  ASSERT_TRUE(ChildWriteExcluded(8, u"C:\\Data\\a", dism, kDismChild));

  EXPECT_FALSE(End(kServicingChild, u"C:\\Windows\\System32\\other.exe"));
  EXPECT_EQ(ServicingChildCount(), 1u);
  EXPECT_TRUE(ChildWriteExcluded(8, u"C:\\Windows\\System32\\dirY"));

  // The image is compared without regard to case.
  EXPECT_TRUE(End(kServicingChild, u"c:\\windows\\system32\\POQEXEC.EXE"));
  EXPECT_EQ(ServicingChildCount(), 0u);
  EXPECT_FALSE(ChildWriteExcluded(8, u"C:\\Windows\\System32\\dirX"));
  EXPECT_TRUE(End(kDismChild, dism));
  EXPECT_FALSE(ChildWriteExcluded(8, u"C:\\Data\\b", dism, kDismChild));
}

TEST_F(ServicingExclusionsTest, TheTrustedInstallerAndTrustedWorkersAreServicingProcesses) {
  struct Case {
    const char* name;
    std::u16string image;
    uint8_t state;
    uint64_t flags;
    bool switches;
    bool servicing;
  };
  const Case cases[] = {
      {"trusted installer", u"C:\\Windows\\servicing\\TrustedInstaller.exe", 0, 0, true, true},
      {"trusted worker", kWorker, 1, 0, true, true},
      {"known-good worker", kWorker, 8, 0, true, true},
      {"known-good worker, tracked while watched", kWorker, 8, 0x10, true, false},
      {"known-good worker, tracked, switches off", kWorker, 8, 0x10, false, true},
      {"unknown worker", kWorker, 0, 0, true, false},
      {"worker outside WinSxS", u"C:\\Windows\\TiWorker.exe", 1, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.globalSwitch = c.switches;
    FakeRecord image{.state = c.state, .flags = c.flags};  // outlives the operation
    auto operation = Operation({.operationType = 3, .target = u"C:\\Windows\\System32\\x.dll", .image = c.image});
    operation->SetProcessRecord(image.AsFile(), true);
    EXPECT_EQ(IsServicingProcess(*operation), c.servicing);
    clock.Manual().Advance(1000);
  }
}

TEST_F(ServicingExclusionsTest, InstallerProcessesAreFoundUpToTheFirstServiceOrSessionRoot) {
  // 10 -> 20 -> 30 -> 40 (acting); a process creation's target is 50.
  road.processes = {{40, {40, 30, u""}}, {30, {30, 20, u""}}, {20, {20, 10, u""}}, {10, {10, 0, u""}}};
  struct Case {
    const char* name;
    std::set<uint64_t> flagged;
    std::map<uint64_t, uint32_t> types;
    uint32_t kind;
    bool involved;
  };
  const Case cases[] = {
      {"nobody", {}, {}, 8, false},
      {"the acting process", {40}, {}, 8, true},
      {"a grandparent", {20}, {}, 8, true},
      {"the root", {10}, {}, 8, true},
      {"behind a service host", {10}, {{20, 2}}, 8, false},
      {"behind a session root", {10}, {{30, 3}}, 8, false},
      {"the created process", {50}, {}, 0, true},
      {"the target of another kind", {50}, {}, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    road.flagged = c.flagged;
    road.processTypes = c.types;
    clock.Manual().Advance(1000);
    auto operation = Operation({.operationType = c.kind, .target = u"C:\\Data\\x.exe", .processId = 40});
    ASSERT_NE(operation->GetEvent(), nullptr);
    operation->GetEvent()->SetTargetProcessKey(50);
    EXPECT_EQ(IsUpdateProcessInvolved(*operation), c.involved);
  }
}

}  // namespace
}  // namespace OperationsTest
