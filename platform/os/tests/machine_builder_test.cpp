/*
 * Tests the life of a simulated machine. Install puts a staged model in place and returns an
 * object whose end of scope uninstalls it. Uninstalling deletes the host folder behind its drives,
 * invalidates its file and registry handles, resets the current process id to 0 and leaves no
 * impersonation for the next machine. Only one machine can be installed at a time: a second
 * Install throws std::logic_error. Staging a path on a drive the machine lacks throws
 * std::invalid_argument and installs nothing. Build returns the completed model without installing
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/os/files.h"
#include "platform/os/machine.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"
#include "platform/os/tests/machine_test_support.h"

namespace Vexo::Os {
namespace {

namespace fs = std::filesystem;

TEST(MachineBuilderTest, ScopeEndLeavesAnEmptyMachine) {
  fs::path root;
  HANDLE file = nullptr;
  HKEY key = nullptr;
  {
    auto machine = Testing::WithTwoUsers()
                       .File(u"C:\\Windows\\notepad.exe", "MZ")
                       .RegValue(HKLM, u"SOFTWARE\\X", u"Path", u"C:\\X")
                       .Install();
    // Each drive is backed by a subfolder of the host root, here "C", so the staged notepad.exe
    // exists as a real host file.
    root = MachineRoot();
    ASSERT_FALSE(root.empty());
    EXPECT_TRUE(fs::exists(root / "C" / "Windows" / "notepad.exe"));
    EXPECT_EQ(GetCurrentProcessId(), 1000u);
    // Both this file handle and the registry key below must stop working once the machine is gone.
    ASSERT_EQ(Testing::OpenNt(u"\\??\\C:\\Windows\\notepad.exe", 0x80100081, 0x160, file), STATUS_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    // An impersonation left in place when the machine goes.
    ASSERT_NE(SetThreadToken(nullptr, Testing::ImpersonationTokenOf(Testing::kAliceProcess)), 0);
    // While one machine is installed, installing another throws and leaves the first in place.
    EXPECT_THROW((void)SimMachineBuilder().Install(), std::logic_error);
  }
  EXPECT_TRUE(MachineRoot().empty());
  EXPECT_FALSE(fs::exists(root));
  // Handles from the uninstalled machine are refused: CloseHandle returns 0 and RegCloseKey
  // reports ERROR_INVALID_HANDLE.
  EXPECT_EQ(CloseHandle(file), 0);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Windows\\notepad.exe"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetCurrentProcessId(), 0u);
  HKEY none = nullptr;
  // The registry went with the machine, so the staged key is no longer found.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);

  // The next machine starts with the thread on its own identity.
  auto machine = Testing::WithTwoUsers().Install();
  char16_t path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  // APPDATA resolves to the system profile, the process's own identity. The impersonation left on
  // the thread before uninstall therefore does not carry over to this machine.
  EXPECT_EQ(std::u16string(path), u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
}

// The current process id is read without the machine lock: it follows each
// install and uninstall, and an install that fails leaves the installed one.
TEST(MachineBuilderTest, CurrentProcessIdFollowsInstallAndUninstall) {
  EXPECT_EQ(GetCurrentProcessId(), 0u);
  {
    // CurrentProcess sets the id the machine reports; without it the default is 1000, as the end
    // of this test shows.
    auto machine = SimMachineBuilder().CurrentProcess(4242).Install();
    EXPECT_EQ(GetCurrentProcessId(), 4242u);
    // A refused second install leaves the installed machine's id, 4242.
    EXPECT_THROW((void)SimMachineBuilder().CurrentProcess(77).Install(), std::logic_error);
    EXPECT_EQ(GetCurrentProcessId(), 4242u);
  }
  EXPECT_EQ(GetCurrentProcessId(), 0u);
  // An install that fails while staging must not change the id, even though the builder set a
  // different one.
  EXPECT_THROW((void)SimMachineBuilder().CurrentProcess(77).File(u"Q:\\nowhere.txt", "x").Install(),
               std::invalid_argument);
  EXPECT_EQ(GetCurrentProcessId(), 0u);
  auto machine = SimMachineBuilder().Install();
  EXPECT_EQ(GetCurrentProcessId(), 1000u);
}

TEST(MachineBuilderTest, StagingAPathOffTheMachineFailsAndLeavesNothing) {
  EXPECT_THROW((void)SimMachineBuilder().File(u"Q:\\nowhere.txt", "x").Install(), std::invalid_argument);
  EXPECT_TRUE(MachineRoot().empty());
  // This succeeds only because the failed install above left no machine behind; otherwise it would
  // throw std::logic_error.
  auto machine = SimMachineBuilder().Install();  // nothing was left installed
}

TEST(MachineBuilderTest, StagedNamesDifferingInCaseShareTheirFolders) {
  auto machine = SimMachineBuilder()
                     .File(u"C:\\Data\\one.txt", "1")
                     .File(u"c:\\DATA\\two.txt", "2")
                     .File(u"\\\\Server\\Share\\a.txt", "a")
                     .File(u"\\\\SERVER\\share\\b.txt", "b")
                     .Install();
  const fs::path root = MachineRoot();
  EXPECT_TRUE(fs::exists(root / "C" / "Data" / "two.txt"));
  // Staged names match without case, and the host folder keeps the first spelling staged:
  // "c:\DATA" reuses the "Data" created for one.txt, so no "DATA" folder exists.
  EXPECT_FALSE(fs::exists(root / "C" / "DATA"));
  // UNC paths live under the host folder "UNC", and server and share also keep their first
  // spelling.
  EXPECT_TRUE(fs::exists(root / "UNC" / "Server" / "Share" / "b.txt"));
}

TEST(MachineBuilderTest, BuildCompletesAPlainWindowsInstallation) {
  const SimMachineModel model = SimMachineBuilder().Build();
  EXPECT_EQ(model.computerName, u"PC");
  EXPECT_EQ(model.nativeMachine, IMAGE_FILE_MACHINE_AMD64);
  ASSERT_EQ(model.drives.size(), 1u);
  EXPECT_EQ(model.drives[0].deviceName, u"\\Device\\HarddiskVolume1");
  // The default process list starts with ids 0 and 4 and ends with the current process 1000, an
  // I386 process on an AMD64 machine whose only guest architecture is I386.
  ASSERT_GE(model.processes.size(), 3u);
  EXPECT_EQ(model.processes[0].id, 0u);
  EXPECT_EQ(model.processes[1].id, 4u);
  EXPECT_EQ(model.processes.back().id, 1000u);
  EXPECT_EQ(model.processes.back().machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(model.guestMachines, std::vector<WORD>{IMAGE_FILE_MACHINE_I386});
  // What the test stages wins over the defaults.
  const SimMachineModel staged =
      SimMachineBuilder().Folder(CSIDL_COMMON_APPDATA, u"D:\\Shared").Variable(u"TEMP", u"D:\\Tmp").Build();
  int appData = 0;
  for (const auto& folder : staged.folders) {
    if (folder.csidl == CSIDL_COMMON_APPDATA) {
      ++appData;
      EXPECT_EQ(folder.path, u"D:\\Shared");
    }
  }
  // The staged COMMON_APPDATA folder replaces the default entry rather than being added beside it,
  // so exactly one entry for that CSIDL remains.
  EXPECT_EQ(appData, 1);
}

}  // namespace
}  // namespace Vexo::Os
