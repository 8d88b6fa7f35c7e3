// Machine and OS facts on staged machines of each architecture: sessions,
// process and native machines, kept facts, running processes, and paths of
// the other architecture's view.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controller/util/files/account_names.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/tests/machine_utils_test_support.h"
#include "platform/os/processes.h"
#include "platform/os/profiles.h"
#include "platform/os/security.h"
#include "platform/os/system_info.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;
using UtilTest::ScopedHandle;

// Id of the controller process that Host stages; RemoteSessions uses it as its session-0 case.
constexpr DWORD kService = 1000;

// Kept facts are forgotten before and after every test, so a fact worked out on one staged machine
// never answers for the next one.
class MachineFactsTest : public testing::Test {
 protected:
  void SetUp() override { UtilTest::ForgetKeptFacts(); }
  void TearDown() override { UtilTest::ForgetKeptFacts(); }
};

// A machine whose controller process (1000) runs as `own` on `native`.
SimMachineBuilder Host(WORD native, WORD own) {
  // The builder is returned uninstalled, so a caller can still remove functions from it before
  // Install.
  SimMachineBuilder builder;
  builder.NativeMachine(native).Process({.id = kService, .imagePath = u"C:\\agent.exe", .machine = own});
  return builder;
}

TEST_F(MachineFactsTest, RemoteSessions) {
  // Session 3 is staged as Remote Desktop; process 3001 runs in session 9, which is never staged,
  // so the server cannot describe it.
  auto machine = UtilTest::WithTwoUsers()
                     .Session(3, WTS_PROTOCOL_TYPE_RDP)
                     .Process({.id = 3000, .imagePath = u"C:\\a.exe", .sessionId = 3, .userSid = UtilTest::kBobSid})
                     .Process({.id = 3001, .imagePath = u"C:\\b.exe", .sessionId = 9, .userSid = UtilTest::kBobSid})
                     .Install();
  struct Case {
    DWORD process;
    bool remote;
  };
  // A session that is unknown to the server counts as remote, just like the RDP session; only
  // session 0 and the console session answer false.
  const Case cases[] = {
      // clang-format off
      {kService, false},                // session 0
      {UtilTest::kAliceProcess, false},  // the console session
      {3000, true},                     // Remote Desktop
      {3001, true},                     // a session the server does not know
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "process " << c.process);
    // Each case checks the impersonation token of its own process, and ScopedHandle closes that
    // token when the loop iteration ends.
    ScopedHandle token(OpenProcessImpersonationToken(c.process));
    ASSERT_NE(token.Get(), nullptr);
    EXPECT_EQ(IsRemoteSessionToken(token.Get()), c.remote);
  }
  // A token whose session cannot be read.
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, UtilTest::kAliceProcess));
  // The token is opened with TOKEN_DUPLICATE access only, so its session id cannot be queried from
  // it.
  HANDLE unqueryable = nullptr;
  ASSERT_NE(OpenProcessToken(process.Get(), TOKEN_DUPLICATE, &unqueryable), 0);
  ScopedHandle closer(unqueryable);
  // When the session cannot be read, the answer is true: the code leans towards remote rather than
  // local.
  EXPECT_TRUE(IsRemoteSessionToken(unqueryable));
}

TEST_F(MachineFactsTest, ProcessAndNativeMachines) {
  struct Case {
    const char* what;
    WORD native;
    WORD own;
    bool withoutIsWow64Process2;
    uint16_t processMachine;
    uint16_t nativeMachine;
  };
  // The process machine is 0 whenever the process runs natively, and a guest's own machine
  // otherwise. The "without IsWow64Process2" cases give the same two answers as the cases with it,
  // so losing that function must not change either result.
  const Case cases[] = {
      {"x86 service on x64", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, false, IMAGE_FILE_MACHINE_I386,
       IMAGE_FILE_MACHINE_AMD64},
      {"x86 on x86", IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, false, 0, IMAGE_FILE_MACHINE_I386},
      {"x64 on x64", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_AMD64, false, 0, IMAGE_FILE_MACHINE_AMD64},
      {"x64 emulated on Arm64", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_AMD64, false, IMAGE_FILE_MACHINE_AMD64,
       IMAGE_FILE_MACHINE_ARM64},
      {"ARM32 on Arm64", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_ARMNT, false, IMAGE_FILE_MACHINE_ARMNT,
       IMAGE_FILE_MACHINE_ARM64},
      {"x86 on x64 without IsWow64Process2", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, true,
       IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64},
      {"x86 on x86 without IsWow64Process2", IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, true, 0,
       IMAGE_FILE_MACHINE_I386},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both answers are kept facts, so they are forgotten before each staged machine; otherwise
    // every case would see the answers of the first one.
    UtilTest::ForgetKeptFacts();
    SimMachineBuilder builder = Host(c.native, c.own);
    if (c.withoutIsWow64Process2) {
      builder.MissingFunction("kernel32", "IsWow64Process2");
    }
    auto machine = builder.Install();
    EXPECT_EQ(GetProcessMachine(GetCurrentProcess()), c.processMachine);
    EXPECT_EQ(GetNativeMachine(), c.nativeMachine);
  }
}

TEST_F(MachineFactsTest, ProcessMachineOfAnotherProcessAndFailures) {
  // Process 3000 is x86, but with both WOW64 queries missing nothing can be learned about it.
  auto machine = SimMachineBuilder()
                     .Process({.id = 3000, .imagePath = u"C:\\a.exe", .machine = IMAGE_FILE_MACHINE_I386})
                     .MissingFunction("kernel32", "IsWow64Process2")
                     .MissingFunction("kernel32", "IsWow64Process")
                     .Install();
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, 3000));
  // 0 here means "unknown", which looks the same as the 0 that means "native" in
  // ProcessAndNativeMachines.
  EXPECT_EQ(GetProcessMachine(process.Get()), 0u);  // nothing can be learned
  // With nothing to ask, the native machine is reported as x86.
  EXPECT_EQ(GetNativeMachine(), IMAGE_FILE_MACHINE_I386);
  // The kept facts are forgotten while the staged machine is still installed; ownership of the
  // machine then passes to `other` until the test ends.
  UtilTest::ForgetKeptFacts();
  auto other = std::move(machine);
}

// The computer name and the server flag are each read once; a later machine does not change them
// until ResetMachineFactsForTesting runs.
TEST_F(MachineFactsTest, KeptFactsAreComputedOnce) {
  {
    auto machine = SimMachineBuilder().Computer(u"First").Install();
    EXPECT_EQ(GetComputerNameText(), u"First");
    EXPECT_FALSE(IsServerEdition());
  }
  {
    // Build 20348 with VER_NT_SERVER is staged, yet the first read of the server flag (false) is
    // still the answer.
    auto machine = SimMachineBuilder().Computer(u"Second").Os(10, 0, 20348, VER_NT_SERVER).Install();
    EXPECT_EQ(GetComputerNameText(), u"First");  // kept for the life of the library
    EXPECT_FALSE(IsServerEdition());
    ResetMachineFactsForTesting();
    EXPECT_EQ(GetComputerNameText(), u"Second");
    EXPECT_TRUE(IsServerEdition());
  }
}

TEST_F(MachineFactsTest, ComputerNameIsTheDnsHostName) {
  // The whole dotted name, well over 15 characters, comes back unchanged.
  auto machine = SimMachineBuilder().Computer(u"build-agent-with-a-long-name.example").Install();
  EXPECT_EQ(GetComputerNameText(), u"build-agent-with-a-long-name.example");
}

// Only the image's file name is matched, whole and ignoring case. A bare stem like "lsass" or a
// partial path like "System32\\lsass.exe" finds nothing, a null name answers false, and the id
// out-pointer may be null.
TEST_F(MachineFactsTest, RunningProcessesByImageName) {
  auto machine = SimMachineBuilder()
                     .Process({.id = 600, .imagePath = u"C:\\Windows\\System32\\lsass.exe"})
                     .Process({.id = 700, .imagePath = u"C:\\Windows\\System32\\guarded.exe", .allowedAccess = 0})
                     .Process({.id = 701, .imagePath = u"C:\\Tools\\guarded.exe"})
                     .Install();
  uint32_t id = 0;
  EXPECT_TRUE(IsProcessRunning(u"lsass.exe", &id));
  EXPECT_EQ(id, 600u);
  EXPECT_TRUE(IsProcessRunning(u"LSASS.EXE", nullptr));
  EXPECT_FALSE(IsProcessRunning(u"lsass", nullptr));
  EXPECT_FALSE(IsProcessRunning(u"System32\\lsass.exe", nullptr));
  EXPECT_FALSE(IsProcessRunning(nullptr, nullptr));
  // A process that cannot be opened is skipped; the next of that name counts.
  EXPECT_TRUE(IsProcessRunning(u"guarded.exe", &id));
  EXPECT_EQ(id, 701u);
}

TEST_F(MachineFactsTest, RunningProcessesWithoutThePsapiCalls) {
  // If either psapi call is missing, no process can be found, even one that is running.
  for (const char* missing : {"EnumProcesses", "GetProcessImageFileNameW"}) {
    SCOPED_TRACE(missing);
    UtilTest::ForgetKeptFacts();
    auto machine = SimMachineBuilder()
                       .Process({.id = 600, .imagePath = u"C:\\Windows\\System32\\lsass.exe"})
                       .MissingFunction("psapi", missing)
                       .Install();
    EXPECT_FALSE(IsProcessRunning(u"lsass.exe", nullptr));
  }
}

TEST_F(MachineFactsTest, EveryProcessIsLookedAtHoweverManyThereAre) {
  SimMachineBuilder builder;
  // 1100 svchost processes come before lsass, so the lookup has to see beyond all of them to find
  // it.
  for (DWORD id = 5000; id < 5000 + 1100; ++id) {
    builder.Process({.id = id, .imagePath = u"C:\\Windows\\System32\\svchost.exe"});
  }
  builder.Process({.id = 9000, .imagePath = u"C:\\Windows\\System32\\lsass.exe"});
  auto machine = builder.Install();
  uint32_t id = 0;
  EXPECT_TRUE(IsProcessRunning(u"lsass.exe", &id));
  EXPECT_EQ(id, 9000u);
}

// A suffix is removed only when the process is a guest and the suffix belongs to its view. An x86
// or emulated-x64 guest drops " (x86)", and an ARM32 guest drops " (Arm)". Only the text at the
// first '(' is tried, and it must come right after a space.
TEST_F(MachineFactsTest, ArchitectureSuffixes) {
  struct Case {
    const char* what;
    WORD native;
    WORD own;
    const char16_t* path;
    bool removed;
    const char16_t* result;
  };
  // Tracing "x86 guest": the first '(' follows "Program Files ", so " (x86)" is cut there, and the
  // later "App (x86)" is left alone.
  const Case cases[] = {
      {"x86 guest", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, u"C:\\Program Files (x86)\\App (x86)", true,
       u"C:\\Program Files\\App (x86)"},
      {"any case", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, u"C:\\PROGRAM FILES (X86)\\Common Files", true,
       u"C:\\PROGRAM FILES\\Common Files"},
      {"only the first '('", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, u"C:\\App(1)\\Files (x86)", false,
       u"C:\\App(1)\\Files (x86)"},
      {"'(' first", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, u"(x86)\\Program Files", false,
       u"(x86)\\Program Files"},
      {"no suffix", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, u"C:\\Program Files\\App", false,
       u"C:\\Program Files\\App"},
      {"cut short", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, u"C:\\Program Files (x8", false,
       u"C:\\Program Files (x8"},
      {"native process", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_AMD64, u"C:\\Program Files (x86)\\App", false,
       u"C:\\Program Files (x86)\\App"},
      {"32-bit host", IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, u"C:\\Program Files (x86)\\App", false,
       u"C:\\Program Files (x86)\\App"},
      {"ARM32 guest", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_ARMNT, u"C:\\Program Files (Arm)\\App", true,
       u"C:\\Program Files\\App"},
      {"ARM32 guest, x86 suffix", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_ARMNT, u"C:\\Program Files (x86)\\App",
       false, u"C:\\Program Files (x86)\\App"},
      {"x64 emulated on Arm64", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_AMD64, u"C:\\Program Files (x86)\\App",
       true, u"C:\\Program Files\\App"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UtilTest::ForgetKeptFacts();
    auto machine = Host(c.native, c.own).Install();
    // The path is changed in place, and the result reports whether anything was cut; when it is
    // false, the path is unchanged.
    std::u16string path = c.path;
    EXPECT_EQ(RemoveArchSuffix(path), c.removed);
    EXPECT_EQ(path, c.result);
  }
}

TEST_F(MachineFactsTest, ExpandingPathsForAUser) {
  // The service is an x86 process, but %ProgramFiles% still expands to the host folder, not the
  // (x86) one.
  auto machine = UtilTest::WithTwoUsers().Install();  // the service is an x86 process on x64
  ScopedHandle alice(OpenProcessImpersonationToken(UtilTest::kAliceProcess));
  struct Case {
    const char16_t* text;
    bool expanded;
    const char16_t* result;
  };
  // 13 units of prefix plus 260 'a' units, so the expanded text cannot fit in 260 units.
  const std::u16string tooLong = u"%SystemRoot%\\" + std::u16string(260, u'a');
  // Failure sets the output to empty. A result that still starts with '%' counts as not expanded,
  // and text with fewer than two '%' is never passed to the system.
  const Case cases[] = {
      // clang-format off
      {u"%ProgramFiles%\\App\\app.exe", true, u"C:\\Program Files\\App\\app.exe"},
      {u"%CommonProgramFiles%\\Shared", true, u"C:\\Program Files\\Common Files\\Shared"},
      {u"%ProgramFiles(x86)%\\App", true, u"C:\\Program Files (x86)\\App"},  // asked for by name: kept
      {u"%USERPROFILE%\\Desktop", true, u"C:\\Users\\alice\\Desktop"},
      {u"%UNKNOWN%\\x", false, u""},   // still begins with '%'
      {u"C:\\100%", false, u""},       // a single '%': the system is not asked
      {u"C:\\plain", false, u""},
      {tooLong.c_str(), false, u""},   // does not fit
      // clang-format on
  };
  for (const Case& c : cases) {
    // The case index is worked out from the element's place in the array, because the texts alone
    // may repeat or run long.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // Output starts out non-empty, to show that every failing case clears it.
    std::u16string output = u"stale";
    EXPECT_EQ(ExpandPathForUser(alice.Get(), c.text, output), c.expanded);
    EXPECT_EQ(output, c.result);
  }
}

TEST_F(MachineFactsTest, FolderPathsForEachArchitecture) {
  struct Case {
    const char* what;
    WORD native;
    WORD own;
    uint16_t machine;
    int hostFolder;
    int otherFolder;
    const char16_t* path;
  };
  // IMAGE_FILE_MACHINE_TARGET_HOST gives hostFolder's path. A guest machine gives otherFolder's
  // path only where that guest can run: x86 on x64, and x86 or ARM32 on Arm64. x64 on x64, ARM32
  // on x64, x86 on a 32-bit host and an unknown folder id all give empty.
  const Case cases[] = {
      {"host view from an x86 guest", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_TARGET_HOST,
       CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, u"C:\\Program Files"},
      {"x86 view on x64", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386,
       CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, u"C:\\Program Files (x86)"},
      {"x86 common files on x64", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386,
       CSIDL_PROGRAM_FILES_COMMON, CSIDL_PROGRAM_FILES_COMMONX86, u"C:\\Program Files (x86)\\Common Files"},
      {"x64 view", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64, CSIDL_PROGRAM_FILES,
       CSIDL_PROGRAM_FILESX86, u""},
      {"ARM32 view on x64", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_ARMNT,
       CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, u""},
      {"x86 view on a 32-bit host", IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386,
       CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, u""},
      {"host view on a 32-bit host", IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_TARGET_HOST,
       CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, u"C:\\Program Files"},
      {"ARM32 view from an x86 guest on Arm64", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_I386,
       IMAGE_FILE_MACHINE_ARMNT, CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, u"C:\\Program Files (Arm)"},
      {"x86 view from an ARM32 guest on Arm64", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_ARMNT,
       IMAGE_FILE_MACHINE_I386, CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, u"C:\\Program Files (x86)"},
      {"ARM32 view from an ARM32 guest on Arm64", IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_ARMNT,
       IMAGE_FILE_MACHINE_ARMNT, CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, u"C:\\Program Files (Arm)"},
      {"unknown folder", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_TARGET_HOST, 0x7F, 0x7F,
       u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UtilTest::ForgetKeptFacts();
    auto machine = Host(c.native, c.own).Install();
    // A null token is passed, and the staged answers are the machine-wide folders.
    EXPECT_EQ(GetFolderPathForMachine(nullptr, c.machine, c.hostFolder, c.otherFolder), c.path);
  }
}

TEST_F(MachineFactsTest, SystemDirectoriesForEachArchitecture) {
  struct Case {
    const char* what;
    WORD native;
    WORD own;
    std::vector<std::string> missing;  // kernel32 / kernelbase functions
    uint16_t machine;
    const char16_t* path;
  };
  // The host gives system32, an x86 guest gives SysWOW64, and an ARM32 guest on Arm64 gives
  // SysArm32. Without IsWow64GuestMachineSupported, only the ARM32 view is lost; without
  // GetSystemWow64Directory2W, the x86 view is empty as well.
  const Case cases[] = {
      {"host",
       IMAGE_FILE_MACHINE_AMD64,
       IMAGE_FILE_MACHINE_I386,
       {},
       IMAGE_FILE_MACHINE_TARGET_HOST,
       u"C:\\Windows\\system32"},
      {"x86 on x64",
       IMAGE_FILE_MACHINE_AMD64,
       IMAGE_FILE_MACHINE_I386,
       {},
       IMAGE_FILE_MACHINE_I386,
       u"C:\\Windows\\SysWOW64"},
      {"x64 on x64", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, {}, IMAGE_FILE_MACHINE_AMD64, u""},
      {"ARM32 on x64", IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, {}, IMAGE_FILE_MACHINE_ARMNT, u""},
      {"x86 on x86", IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, {}, IMAGE_FILE_MACHINE_I386, u""},
      {"x86 on Arm64",
       IMAGE_FILE_MACHINE_ARM64,
       IMAGE_FILE_MACHINE_I386,
       {},
       IMAGE_FILE_MACHINE_I386,
       u"C:\\Windows\\SysWOW64"},
      {"ARM32 on Arm64",
       IMAGE_FILE_MACHINE_ARM64,
       IMAGE_FILE_MACHINE_I386,
       {},
       IMAGE_FILE_MACHINE_ARMNT,
       u"C:\\Windows\\SysArm32"},
      {"ARM32 on Arm64 without the guest test",
       IMAGE_FILE_MACHINE_ARM64,
       IMAGE_FILE_MACHINE_I386,
       {"IsWow64GuestMachineSupported"},
       IMAGE_FILE_MACHINE_ARMNT,
       u""},
      {"x86 on Arm64 without the guest test",
       IMAGE_FILE_MACHINE_ARM64,
       IMAGE_FILE_MACHINE_I386,
       {"IsWow64GuestMachineSupported"},
       IMAGE_FILE_MACHINE_I386,
       u"C:\\Windows\\SysWOW64"},
      {"x86 on Arm64 without the directory call",
       IMAGE_FILE_MACHINE_ARM64,
       IMAGE_FILE_MACHINE_I386,
       {"GetSystemWow64Directory2W"},
       IMAGE_FILE_MACHINE_I386,
       u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UtilTest::ForgetKeptFacts();
    SimMachineBuilder builder = Host(c.native, c.own);
    for (const std::string& name : c.missing) {
      // GetSystemWow64Directory2W is removed from kernelbase; every other listed function is
      // removed from kernel32.
      builder.MissingFunction(name == "GetSystemWow64Directory2W" ? "kernelbase" : "kernel32", name);
    }
    auto machine = builder.Install();
    // An empty path means there is no directory for that machine on this host.
    EXPECT_EQ(GetSystemDirectoryForMachine(c.machine), c.path);
  }
}

}  // namespace
