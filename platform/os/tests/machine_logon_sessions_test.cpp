// Token statistics and the logon sessions they name, reached as code binds
// them: Secur32 loaded by name and its two functions looked up.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/handles.h"
#include "platform/os/logon_sessions.h"
#include "platform/os/machine.h"
#include "platform/os/modules.h"
#include "platform/os/processes.h"
#include "platform/os/security.h"

namespace Vexo::Os {
namespace {

// Process ids that join the processes staged in LogonMachine to the rows of the first test; each
// names one logon id.
constexpr DWORD kConsoleProcess = 3100;
constexpr DWORD kRemoteProcess = 3200;
constexpr DWORD kServiceProcess = 3300;
constexpr DWORD kUnlistedProcess = 3400;

// Stages logon types 2, 10 and 5, which the test expects back as LogonTypeInteractive,
// LogonTypeRemoteInteractive and LogonTypeService. The service session has an empty SID, and the
// last process names logon 0x7000, which no session lists.
SimMachineBuilder LogonMachine() {
  SimMachineBuilder builder;
  builder.User(u"S-1-5-21-7-7-7-1001", u"alice", u"PC")
      .User(u"S-1-5-21-7-7-7-1002", u"bob", u"PC")
      .LogonSession({.id = 0x1A2B3C4D5Eull,
                     .logonType = 2,
                     .userSid = u"S-1-5-21-7-7-7-1001",
                     .userName = u"alice",
                     .domain = u"PC",
                     .sessionId = 1})
      .LogonSession({.id = 0x5000,
                     .logonType = 10,
                     .userSid = u"S-1-5-21-7-7-7-1002",
                     .userName = u"bob",
                     .domain = u"PC",
                     .sessionId = 2})
      .LogonSession({.id = 0x6000, .logonType = 5, .userSid = u"", .userName = u"svc", .domain = u"PC"})
      .Process({.id = kConsoleProcess,
                .imagePath = u"C:\\Windows\\explorer.exe",
                .sessionId = 1,
                .userSid = u"S-1-5-21-7-7-7-1001",
                .logonId = 0x1A2B3C4D5Eull})
      .Process({.id = kRemoteProcess,
                .imagePath = u"C:\\Windows\\explorer.exe",
                .sessionId = 2,
                .userSid = u"S-1-5-21-7-7-7-1002",
                .logonId = 0x5000})
      .Process({.id = kServiceProcess, .imagePath = u"C:\\Windows\\svc.exe", .logonId = 0x6000})
      .Process({.id = kUnlistedProcess, .imagePath = u"C:\\Windows\\other.exe", .logonId = 0x7000});
  // Returned before Install so a test can add more, as the second test adds MissingFunction.
  return builder;
}

using GetSessionData = NTSTATUS (*)(LUID*, PSECURITY_LOGON_SESSION_DATA*);
using FreeBuffer = NTSTATUS (*)(PVOID);

// Secur32 is loaded explicitly, and the two functions are reached through GetProcAddress with the
// pointer types above, as code binding at run time would; after the loop the direct calls are
// used.
TEST(MachineLogonSessionsTest, ATokensStatisticsNameItsLogonSessionWhoseDataSecur32Answers) {
  auto machine = LogonMachine().Install();
  EXPECT_EQ(GetModuleHandleA("Secur32.dll"), nullptr);  // not loaded until asked
  HMODULE secur32 = LoadLibraryExA("Secur32.dll", nullptr, 0);
  ASSERT_NE(secur32, nullptr);
  auto getData = reinterpret_cast<GetSessionData>(GetProcAddress(secur32, "LsaGetLogonSessionData"));
  auto freeBuffer = reinterpret_cast<FreeBuffer>(GetProcAddress(secur32, "LsaFreeReturnBuffer"));
  ASSERT_NE(getData, nullptr);
  ASSERT_NE(freeBuffer, nullptr);

  // One row per staged process: the logon id its token must carry and the status of the session
  // lookup; on success also the type, whether a SID is present and the user name.
  struct Case {
    DWORD process;
    uint64_t logonId;
    NTSTATUS status;
    ULONG logonType;
    bool hasSid;
    const char16_t* user;
  };
  const Case cases[] = {
      {kConsoleProcess, 0x1A2B3C4D5Eull, STATUS_SUCCESS, LogonTypeInteractive, true, u"alice"},
      {kRemoteProcess, 0x5000, STATUS_SUCCESS, LogonTypeRemoteInteractive, true, u"bob"},
      {kServiceProcess, 0x6000, STATUS_SUCCESS, LogonTypeService, false, u"svc"},
      {kUnlistedProcess, 0x7000, STATUS_NO_SUCH_LOGON_SESSION, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, c.process);
    HANDLE token = nullptr;
    ASSERT_NE(OpenProcessToken(process, TOKEN_QUERY, &token), 0);
    TOKEN_STATISTICS statistics{};
    DWORD needed = 0;
    // Four bytes is too small for TOKEN_STATISTICS, so the first query must fail and report the
    // full size in needed; the second, with the right size, must succeed.
    EXPECT_EQ(GetTokenInformation(token, TokenStatistics, &statistics, 4, &needed), 0);
    EXPECT_EQ(needed, sizeof(TOKEN_STATISTICS));
    ASSERT_NE(GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &needed), 0);
    // AuthenticationId is split into LowPart and a signed HighPart; for 0x1A2B3C4D5E they are
    // 0x2B3C4D5E and 0x1A. The high part is cast to uint32_t so the comparison with the shifted id
    // is unsigned.
    EXPECT_EQ(statistics.AuthenticationId.LowPart, static_cast<DWORD>(c.logonId));
    EXPECT_EQ(static_cast<uint32_t>(statistics.AuthenticationId.HighPart), static_cast<uint32_t>(c.logonId >> 32));
    PSECURITY_LOGON_SESSION_DATA data = nullptr;
    // The LUID passed is the one read from the token, so a success shows the token and the session
    // list agree.
    EXPECT_EQ(getData(&statistics.AuthenticationId, &data), c.status);
    if (c.status == STATUS_SUCCESS) {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data->LogonType, c.logonType);
      // The service session was staged with an empty SID, which must come back as a null Sid.
      EXPECT_EQ(data->Sid != nullptr, c.hasSid);
      // UserName.Length counts bytes, so halving it gives char16_t units; the buffer is not read
      // as NUL-terminated.
      EXPECT_EQ(std::u16string(data->UserName.Buffer, data->UserName.Length / 2), c.user);
      EXPECT_EQ(freeBuffer(data), STATUS_SUCCESS);
    } else {
      // On failure the out pointer stays null, so nothing is freed.
      EXPECT_EQ(data, nullptr);
    }
    CloseHandle(token);
    CloseHandle(process);
  }
  // The system's logon always exists.
  LUID system{static_cast<DWORD>(SYSTEM_LOGON_ID), 0};
  PSECURITY_LOGON_SESSION_DATA data = nullptr;
  // The system logon was never staged, yet it answers with type 0 and a SID.
  ASSERT_EQ(LsaGetLogonSessionData(&system, &data), STATUS_SUCCESS);
  EXPECT_EQ(data->LogonType, 0u);
  EXPECT_NE(data->Sid, nullptr);
  LsaFreeReturnBuffer(data);
  // A null LUID is refused with the LSA invalid-parameter status.
  EXPECT_EQ(LsaGetLogonSessionData(nullptr, &data), STATUS_INVALID_PARAMETER_LSA);
  FreeLibrary(secur32);
}

// MissingFunction drops one export while the module still loads and its other export stays
// reachable.
TEST(MachineLogonSessionsTest, Secur32CanBeListedAsMissing) {
  auto machine = LogonMachine().MissingFunction("secur32", "LsaGetLogonSessionData").Install();
  // The lower-case name without an extension is the one given to MissingFunction.
  HMODULE secur32 = LoadLibraryExA("secur32", nullptr, 0);
  ASSERT_NE(secur32, nullptr);
  EXPECT_EQ(GetProcAddress(secur32, "LsaGetLogonSessionData"), nullptr);
  EXPECT_NE(GetProcAddress(secur32, "LsaFreeReturnBuffer"), nullptr);
  FreeLibrary(secur32);
}

}  // namespace
}  // namespace Vexo::Os
