// The exclusions the analysis asks before its rules (an old program opened by
// a special process, a user-data file written through dllhost.exe, an office
// suite's libraries, the Windows Installer's temporary files, an Arm image
// of an Arm process), and the process rule a parent's mark passes on to its
// children.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/core/analysis/operation_analysis.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/files/account_names.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"

namespace {

using namespace Vexo::Controller;
using OperationsTest::FakeRecord;
using OperationsTest::Notified;

constexpr uint64_t kFileTimeUnitsPerSecond = 10'000'000;

// An analysis with nothing configured and nothing known.
struct StagedAnalysis {
  AnalysisEnvironment environment;
  AnalysisControllerState state;
  AnalysisContext context{environment, state};
};

class OperationExclusionsTest : public OperationsTest::OperationsTestBase {
 protected:
  // The file time `seconds` before now.
  static uint64_t SecondsAgo(uint64_t seconds) {
    return Vexo::Os::SystemFileTime() - seconds * kFileTimeUnitsPerSecond;
  }

  void TearDown() override {
    CloseUserToken();
    OperationsTestBase::TearDown();
  }

  // Installs the operations' machine with `extra` added.
  void Restage(const std::function<void(Vexo::Os::SimMachineBuilder&)>& extra) {
    CloseUserToken();
    Vexo::Os::UninstallMachine();
    Forget();
    Vexo::Os::SimMachineBuilder builder = OperationsTest::OperationsMachine();
    extra(builder);
    Vexo::Os::InstallMachine(builder.Build());
  }

  // An operation of alice's, its paths canonized in her folders.
  VexoPtr<COperationInfoBase> AlicesOperation(const Notified& what) {
    if (m_token == nullptr) m_token = OpenProcessImpersonationToken(OperationsTest::kAliceProcess);
    auto operation = Operation(what);
    if (operation->GetEvent() != nullptr) operation->GetEvent()->SetUserToken(m_token);
    return operation;
  }

 private:
  void CloseUserToken() {
    if (m_token != nullptr) Vexo::Os::CloseHandle(m_token);
    m_token = nullptr;
  }

  Vexo::Os::HANDLE m_token = nullptr;
};

// Analysis mode 2 leaves a special process's opening (kind 39) of a program
// unjudged when the program's record is more than 1800 s old (a record
// without a time stamp counts as old); other modes, kinds and states go on.
TEST_F(OperationExclusionsTest, AnOldProgramOpenedByASpecialProcessIsExcludedInMode2) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint32_t kind;
    int state;  // -1: no object record
    uint64_t ageSeconds;
    bool excluded;
  };
  const Case cases[] = {
      // clang-format off
      {"a record 1801 s old", 2, 39, 0, 1801, true},
      {"a record 1800 s old", 2, 39, 0, 1800, false},
      {"a record just written", 2, 39, 0, 5, false},
      {"no record", 2, 39, -1, 0, true},
      {"a known file", 2, 39, 1, 1801, false},
      {"a process start", 2, 0, 0, 1801, false},
      {"analysis mode 1", 1, 39, 0, 1801, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = Operation(Notified{.operationType = c.kind, .target = u"C:\\Windows\\explorer.exe"});
    FakeRecord record;
    if (c.state >= 0) {
      record.state = static_cast<uint8_t>(c.state);
      record.fileTime = SecondsAgo(c.ageSeconds);
      operation->SetObjectRecord(record.AsFile(), true);
    }
    EXPECT_EQ(IsUserDataPathOperation(*operation, c.mode), c.excluded);
    operation = nullptr;
  }
}

// In analysis mode 1 a new or changed file (kinds 1 and 2) in the user's
// data folders, or deeper than the Windows folder itself, that the history
// says dllhost.exe wrote is classified 10 with reason 0x0139D8F8; it is
// never excluded.
TEST_F(OperationExclusionsTest, AUserDataFileWrittenThroughDllhostIsClassified) {
  Restage([](Vexo::Os::SimMachineBuilder& builder) {
    builder.File(u"C:\\Users\\alice\\AppData\\Roaming\\Vendor\\cache.db", "db")
        .File(u"C:\\Users\\alice\\AppData\\Local\\Temp\\x.dat", "x")
        .File(u"C:\\Windows\\Tasks\\job.dat", "job")
        .File(u"C:\\Windows\\win.dat", "win");
  });
  services.historyAvailable = true;
  struct Case {
    const char* name;
    uint32_t kind;
    std::u16string target;
    std::u16string writer;
    uint32_t detection;
    uint32_t classification;
    uint32_t reason;
  };
  const std::u16string dllhost = u"C:\\Windows\\System32\\DllHost.exe";
  const Case cases[] = {
      {"roaming application data", 1, u"C:\\Users\\alice\\AppData\\Roaming\\Vendor\\cache.db", dllhost, 0, 10,
       0x0139D8F8},
      {"the Temp folder, changed", 2, u"C:\\Users\\alice\\AppData\\Local\\Temp\\x.dat", dllhost, 0, 10, 0x0139D8F8},
      {"a folder of the Windows folder", 1, u"C:\\Windows\\Tasks\\job.dat", dllhost, 0, 10, 0x0139D8F8},
      {"the Windows folder itself", 1, u"C:\\Windows\\win.dat", dllhost, 0, 0, 0},
      {"another folder", 1, u"C:\\Data\\report.doc", dllhost, 0, 0, 0},
      {"another writer", 1, u"C:\\Users\\alice\\AppData\\Roaming\\Vendor\\cache.db",
       u"C:\\Windows\\System32\\notepad.exe", 0, 0, 0},
      {"a file with a detection", 1, u"C:\\Users\\alice\\AppData\\Roaming\\Vendor\\cache.db", dllhost, 0x01243A72, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = AlicesOperation(Notified{.operationType = c.kind, .target = c.target});
    ASSERT_NE(operation->GetEvent(), nullptr);
    services.pathWriters = {{operation->GetEvent()->GetTargetPath(), c.writer}};
    if (c.detection != 0) operation->SetDetectionCode(c.detection);
    EXPECT_FALSE(IsUserDataPathOperation(*operation, 1));
    EXPECT_EQ(operation->GetClassification(), c.classification);
    EXPECT_EQ(operation->GetReasonCode(), c.reason);
  }
}

// In analysis mode 2 a library of an office suite's folder is not judged
// when its version resource names the suite's maker (and, for LibreOffice,
// the product).
TEST_F(OperationExclusionsTest, AnOfficeSuitesOwnLibraryIsExcludedInMode2) {
  const auto version = [](std::u16string company, std::u16string product) {
    return std::vector<Vexo::Os::VersionStringTable>{
        {.strings = {{u"CompanyName", std::move(company)}, {u"ProductName", std::move(product)}}}};
  };
  Restage([&](Vexo::Os::SimMachineBuilder& builder) {
    builder
        .File({.path = u"C:\\Program Files\\LibreOffice 7\\program\\mergedlo.dll",
               .content = "MZ",
               .version = version(u"The Document Foundation", u"LibreOffice")})
        .File({.path = u"C:\\Program Files\\LibreOffice 7\\program\\other.dll",
               .content = "MZ",
               .version = version(u"The Document Foundation", u"Collabora Office")})
        .File({.path = u"C:\\Program Files\\OpenOffice.org 3\\program\\soffice.dll",
               .content = "MZ",
               .version = version(u"apache software foundation", u"OpenOffice")})
        .File({.path = u"C:\\Program Files\\OpenOffice 4\\program\\forged.dll",
               .content = "MZ",
               .version = version(u"Forged Ltd.", u"OpenOffice")})
        .File({.path = u"C:\\Program Files\\OpenOffice 4\\program\\bare.dll", .content = "MZ"})
        .File({.path = u"C:\\Program Files\\Office Tools\\tool.dll",
               .content = "MZ",
               .version = version(u"Apache Software Foundation", u"OpenOffice")});
  });
  struct Case {
    const char* name;
    std::u16string target;
    uint32_t kind;
    uint8_t mode;
    bool excluded;
  };
  const Case cases[] = {
      {"LibreOffice's library", u"C:\\Program Files\\LibreOffice 7\\program\\mergedlo.dll", 3, 2, true},
      {"another product of LibreOffice's maker", u"C:\\Program Files\\LibreOffice 7\\program\\other.dll", 3, 2, false},
      {"OpenOffice.org's library, its maker in other case",
       u"C:\\Program Files\\OpenOffice.org 3\\program\\soffice.dll", 3, 2, true},
      {"another maker in OpenOffice's folder", u"C:\\Program Files\\OpenOffice 4\\program\\forged.dll", 3, 2, false},
      {"no version resource", u"C:\\Program Files\\OpenOffice 4\\program\\bare.dll", 3, 2, false},
      {"the maker outside the suite's folders", u"C:\\Program Files\\Office Tools\\tool.dll", 3, 2, false},
      {"analysis mode 1", u"C:\\Program Files\\LibreOffice 7\\program\\mergedlo.dll", 3, 1, false},
      {"a process start", u"C:\\Program Files\\LibreOffice 7\\program\\mergedlo.dll", 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = Operation(Notified{.operationType = c.kind, .target = c.target});
    ASSERT_NE(operation->GetEvent(), nullptr);
    EXPECT_EQ(IsOpenOfficeOperation(*operation, c.mode), c.excluded);
  }
}

// The Windows Installer service's own process (msiexec.exe -Embedding, a
// child of the installer service msiexec.exe /V that services.exe started)
// writing a fresh MSI*.tmp file into the Temp folder is not judged.
TEST_F(OperationExclusionsTest, TheInstallerServicesTemporaryFileIsExcluded) {
  constexpr uint32_t kInstallerChild = 3000;
  constexpr uint32_t kInstallerService = 2900;
  constexpr uint32_t kServices = 600;
  struct Staged {
    uint32_t kind = 36;
    uint8_t mode = 1;
    std::u16string target = u"C:\\Users\\alice\\AppData\\Local\\Temp\\MSI4F2A.tmp";
    std::u16string image = u"C:\\Windows\\System32\\msiexec.exe";
    uint64_t ageSeconds = 60;
    std::u16string childCommand = u"C:\\Windows\\System32\\MsiExec.exe -Embedding 3C1F0A";
    std::u16string serviceImage = u"C:\\Windows\\System32\\msiexec.exe";
    std::u16string serviceCommand = u"C:\\Windows\\system32\\msiexec.exe /V";
    std::u16string grandparentImage = u"C:\\Windows\\System32\\services.exe";
  };
  struct Case {
    const char* name;
    std::function<void(Staged&)> change;
    bool excluded;
  };
  const Case cases[] = {
      {"the service's temporary file", [](Staged&) {}, true},
      {"analysis mode 2, kind 8", [](Staged& s) { s.mode = 2, s.kind = 8; }, true},
      {"analysis mode 0", [](Staged& s) { s.mode = 0; }, false},
      {"another kind", [](Staged& s) { s.kind = 1; }, false},
      {"another extension", [](Staged& s) { s.target = u"C:\\Users\\alice\\AppData\\Local\\Temp\\MSI4F2A.dat"; },
       false},
      // clang-format off
      {"another name", [](Staged& s) { s.target = u"C:\\Users\\alice\\AppData\\Local\\Temp\\MS4F2A.tmp"; }, false},
      {"another writer", [](Staged& s) { s.image = u"C:\\Windows\\System32\\rundll32.exe"; }, false},
      {"a file 1800 s old", [](Staged& s) { s.ageSeconds = 1800; }, false},
      {"not started for the service", [](Staged& s) { s.childCommand = u"msiexec.exe /i package.msi"; }, false},
      {"a parent without /V", [](Staged& s) { s.serviceCommand = u"msiexec.exe /i package.msi"; }, false},
      {"a parent of another image", [](Staged& s) { s.serviceImage = u"C:\\Windows\\System32\\cmd.exe"; }, false},
      {"a grandparent of another image", [](Staged& s) { s.grandparentImage = u"C:\\Windows\\explorer.exe"; },
       // clang-format on
       false},
  };
  Restage([](Vexo::Os::SimMachineBuilder& builder) {
    builder.File(u"C:\\Users\\alice\\AppData\\Local\\Temp\\MSI4F2A.tmp", "msi")
        .File(u"C:\\Users\\alice\\AppData\\Local\\Temp\\MSI4F2A.dat", "msi")
        .File(u"C:\\Users\\alice\\AppData\\Local\\Temp\\MS4F2A.tmp", "msi");
  });
  services.historyAvailable = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Staged s;
    c.change(s);
    services.historyImages = {
        {kInstallerChild, s.image}, {kInstallerService, s.serviceImage}, {kServices, s.grandparentImage}};
    services.historyCommandLines = {{kInstallerChild, s.childCommand},
                                    {kInstallerService, s.serviceCommand},
                                    {kServices, u"C:\\Windows\\system32\\services.exe"}};
    services.historyParents = {{kInstallerChild, kInstallerService}, {kInstallerService, kServices}};
    auto operation = AlicesOperation(Notified{
        .operationType = s.kind, .target = s.target, .image = s.image, .processId = kInstallerChild});
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord record;
    record.fileTime = SecondsAgo(s.ageSeconds);
    operation->SetObjectRecord(record.AsFile(), true);
    EXPECT_EQ(IsMsiInstallerOperation(*operation, s.mode), c.excluded);
    operation = nullptr;
  }
  // Without the history nothing is known of the processes.
  services.historyImages.clear();
  auto operation = AlicesOperation(Notified{.operationType = 36,
                                            .target = u"C:\\Users\\alice\\AppData\\Local\\Temp\\MSI4F2A.tmp",
                                            .image = u"C:\\Windows\\System32\\msiexec.exe",
                                            .processId = kInstallerChild});
  EXPECT_FALSE(IsMsiInstallerOperation(*operation, 1));
}

// An unknown Arm image (record flag 0x08000000) started or loaded by a
// process that runs as Arm code is left unjudged; on another machine, by an
// emulated x64 process, or once the file has a state, the analysis goes on.
TEST_F(OperationExclusionsTest, AnArmImageOfAnArmProcessIsNotJudged) {
  constexpr uint32_t kArmProcess = 2200;
  constexpr uint64_t kFlagArmImage = 0x08000000;
  struct Case {
    const char* name;
    uint16_t nativeMachine;
    uint16_t processMachine;  // 0: native
    uint64_t recordFlags;
    uint8_t state;
    bool goesOn;
  };
  const Case cases[] = {
      {"an Arm64 process on an Arm64 machine", 0xAA64, 0, kFlagArmImage, 0, false},
      {"an ARM32 process on an Arm64 machine", 0xAA64, 0x01C4, kFlagArmImage, 0, false},
      {"an emulated x64 process on an Arm64 machine", 0xAA64, 0x8664, kFlagArmImage, 0, true},
      {"an x64 machine", 0x8664, 0, kFlagArmImage, 0, true},
      {"an image that is no Arm image", 0xAA64, 0, 0, 0, true},
      {"a file with a state", 0xAA64, 0, kFlagArmImage, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restage([&](Vexo::Os::SimMachineBuilder& builder) {
      builder.NativeMachine(c.nativeMachine)
          .Process({.id = kArmProcess,
                    .imagePath = u"C:\\Windows\\explorer.exe",
                    .sessionId = 1,
                    .userSid = OperationsTest::kAliceSid,
                    .machine = c.processMachine});
    });
    auto operation = Operation(Notified{.operationType = 0, .target = u"C:\\Data\\tool.exe", .processId = kArmProcess});
    FakeRecord record;
    record.state = c.state;
    record.flags = c.recordFlags;
    operation->SetObjectRecord(record.AsFile(), true);
    StagedAnalysis analysis;
    EXPECT_EQ(AnalyzeExclusionsStage(analysis.context, nullptr, *operation, 1), c.goesOn);
    operation = nullptr;
  }
}

// A process start (or a load, a remote thread, a child's creation) of a
// process whose parent carries the process rule's mark 2 matches the rule
// as the parent's own operations do; the history relates the two.
TEST_F(OperationExclusionsTest, TheProcessRuleMatchesAChildOfAMarkedProcess) {
  constexpr uint32_t kChild = 2000;
  constexpr uint32_t kParent = 1500;
  struct Case {
    const char* name;
    uint32_t ownFlags;     // 0: no entry
    uint32_t parentFlags;  // 0: no entry
    bool related;
    uint8_t mode;
    uint32_t kind;
    bool matches;
  };
  const Case cases[] = {
      {"the process itself is marked", kProcessFlagRegistered, 0, false, 1, 0, true},
      {"its parent is marked", 0, kProcessFlagRegistered, true, 1, 0, true},
      {"its parent is marked, a library load", 0, kProcessFlagRegistered, true, 2, 3, true},
      {"the history knows no parent", 0, kProcessFlagRegistered, false, 1, 0, false},
      {"the parent has another mark", 0, kProcessFlagRemoteThreadFromL1, true, 1, 0, false},
      {"analysis mode 0", 0, kProcessFlagRegistered, true, 0, 0, false},
      {"a file write", 0, kProcessFlagRegistered, true, 1, 1, false},
  };
  OperationGlobals* globals = TheOperationGlobals();
  ASSERT_NE(globals, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    globals->processFlags.Clear();
    if (c.ownFlags != 0) globals->processFlags.Set(kChild, c.ownFlags);
    if (c.parentFlags != 0) globals->processFlags.Set(kParent, c.parentFlags);
    services.historyParents.clear();
    if (c.related) services.historyParents[kChild] = kParent;
    auto operation = Operation(Notified{.operationType = c.kind, .processId = kChild});
    EXPECT_EQ(IsProcessRuleMatch(*operation, c.mode), c.matches);
  }
}

}  // namespace
