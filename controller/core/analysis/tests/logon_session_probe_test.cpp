// The logon probe of the analysis: a token's logon session asked of Secur32.
#include <gtest/gtest.h>

#include "controller/core/analysis/logon_session_probe.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/processes.h"
#include "platform/os/security.h"

namespace {

using namespace Vexo;
using Vexo::Controller::IsInteractiveLogonToken;

// Process ids are handed out in kLogons order from here, so 5100 is the console logon and 5105 is
// the unlisted session; the test walks the same order to pair ids with cases.
constexpr Os::DWORD kFirstProcess = 5100;

// One case: the session's logon type and user SID, whether the machine lists the session at all,
// and the answer the probe should give.
struct Logon {
  const char* name;
  Os::DWORD logonType;
  const char16_t* sid;
  bool listed;
  bool interactive;
};

// Only types 2 and 10, with a non-empty SID and a listed session, are expected interactive.
constexpr Logon kLogons[] = {
    {"console logon", 2, u"S-1-5-21-9-9-9-1001", true, true},
    {"remote desktop logon", 10, u"S-1-5-21-9-9-9-1001", true, true},
    {"network logon", 3, u"S-1-5-21-9-9-9-1001", true, false},
    {"service logon", 5, u"S-1-5-21-9-9-9-1001", true, false},
    {"interactive logon without a SID", 2, u"", true, false},
    {"a session the machine does not list", 2, u"S-1-5-21-9-9-9-1001", false, false},
};

Os::SimMachineBuilder LogonMachine() {
  Os::SimMachineBuilder builder;
  builder.User(u"S-1-5-21-9-9-9-1001", u"carol", u"PC");
  Os::DWORD id = kFirstProcess;
  for (const Logon& logon : kLogons) {
    // Each process gets its own logon id, for example 0x9000 + 5101 for the remote desktop case,
    // so no two cases share a session.
    const uint64_t logonId = 0x9000 + id;
    // An unlisted case still gives its process that logon id, but no session with it exists.
    if (logon.listed) {
      builder.LogonSession({.id = logonId, .logonType = logon.logonType, .userSid = logon.sid, .userName = u"carol"});
    }
    builder.Process(
        {.id = id, .imagePath = u"C:\\Tools\\tool.exe", .userSid = u"S-1-5-21-9-9-9-1001", .logonId = logonId});
    ++id;
  }
  return builder;
}

class LogonSessionProbeTest : public ::testing::Test {
 protected:
  // The probe's binding lasts for the whole process, as the second test shows, so it is reset on
  // both sides of each test.
  void SetUp() override { Controller::ResetLogonSessionProbeForTesting(); }
  void TearDown() override { Controller::ResetLogonSessionProbeForTesting(); }

  static bool ProbeProcess(Os::DWORD id) {
    Os::HANDLE process = Os::OpenProcess(Os::PROCESS_QUERY_LIMITED_INFORMATION, 0, id);
    Os::HANDLE token = nullptr;
    EXPECT_NE(Os::OpenProcessToken(process, Os::TOKEN_QUERY, &token), 0);
    const bool interactive = IsInteractiveLogonToken(token);
    Os::CloseHandle(token);
    Os::CloseHandle(process);
    return interactive;
  }
};

TEST_F(LogonSessionProbeTest, OnlyAnInteractiveOrRemoteInteractiveSessionWithASidCounts) {
  auto machine = LogonMachine().Install();
  Os::DWORD id = kFirstProcess;
  for (const Logon& logon : kLogons) {
    SCOPED_TRACE(logon.name);
    EXPECT_EQ(ProbeProcess(id++), logon.interactive);
  }
  EXPECT_FALSE(IsInteractiveLogonToken(nullptr));
}

TEST_F(LogonSessionProbeTest, AMissingSecur32FunctionTurnsTheProbeOffForGood) {
  {
    auto machine = LogonMachine().MissingFunction("secur32", "LsaFreeReturnBuffer").Install();
    // The console logon is interactive in the first test, yet the probe answers false here.
    EXPECT_FALSE(ProbeProcess(kFirstProcess));
  }
  // Bound once per process: the function is back, the probe stays off.
  auto machine = LogonMachine().Install();
  EXPECT_FALSE(ProbeProcess(kFirstProcess));
}

}  // namespace
