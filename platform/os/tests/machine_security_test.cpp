/*
 * Checks the staged machine's token and SID calls: looking up an account from SID text, reading a
 * token's user and session, the access rights needed to open, duplicate and set tokens, and that
 * impersonation belongs to one thread. AccountOfSid converts SID text and looks up its account.
 * UserOfToken reads a token's user with a sizing call before each real call. AppDataOfThread
 * reveals which user the calling thread acts as through its roaming AppData folder. Each test
 * installs its machine first, and the process acts as SYSTEM unless a thread impersonates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/machine.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"
#include "platform/os/restricted_tokens.h"
#include "platform/os/security.h"
#include "platform/os/tests/machine_test_support.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using Testing::kAliceProcess;
using Testing::kAliceSid;
using Testing::kBobProcess;

// DOMAIN\name of the account the machine finds for a SID's text (which must
// be a valid SID); none when it finds none, with the reason in the last error.
std::optional<std::u16string> AccountOfSid(std::u16string_view sidText) {
  PSID sid = nullptr;
  // A failed conversion means the case itself is broken rather than the account being absent, so
  // it is recorded as a test failure instead of a lookup result.
  if (ConvertStringSidToSidW(std::u16string(sidText).c_str(), &sid) == 0) {
    ADD_FAILURE() << "not a SID: " << Vexo::Text::Utf16ToUtf8(sidText);
    return std::nullopt;
  }
  char16_t name[100];
  char16_t domain[100];
  DWORD nameLength = 100;
  DWORD domainLength = 100;
  SID_NAME_USE use;
  // A null system name asks the local machine. The fixed 100-unit buffers fit every staged name,
  // and the converted SID is freed with LocalFree on both outcomes.
  const BOOL found = LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use);
  LocalFree(sid);
  if (found == 0) {
    return std::nullopt;
  }
  return std::u16string(domain) + u"\\" + name;
}

// DOMAIN\name of a token's user, the way the controllers name it: the user
// information sized by a first call, then the account sized by a first call.
std::u16string UserOfToken(HANDLE token) {
  DWORD needed = 0;
  // The sizing call must fail with ERROR_INSUFFICIENT_BUFFER and report the byte count needed for
  // TOKEN_USER plus the SID it points to.
  EXPECT_EQ(GetTokenInformation(token, TokenUser, nullptr, 0, &needed), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(needed);
  EXPECT_NE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed), 0);
  // memcpy avoids reading TOKEN_USER in place from a byte vector that may not be aligned for it.
  // The copied SID pointer still points into buffer, which stays alive through both lookups.
  TOKEN_USER user;
  std::memcpy(&user, buffer.data(), sizeof(user));
  DWORD nameLength = 0;
  DWORD domainLength = 0;
  SID_NAME_USE use;
  EXPECT_EQ(LookupAccountSidW(nullptr, user.User.Sid, nullptr, &nameLength, nullptr, &domainLength, &use), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The sizing lookup reports lengths that include the NUL, so these strings are made large enough
  // to hold it.
  std::u16string name(nameLength, u'\0');
  std::u16string domain(domainLength, u'\0');
  EXPECT_NE(LookupAccountSidW(nullptr, user.User.Sid, name.data(), &nameLength, domain.data(), &domainLength, &use), 0);
  EXPECT_EQ(name.size(), nameLength + 1u);  // the lengths now leave out the NULs
  name.resize(nameLength);
  domain.resize(domainLength);
  return domain + u"\\" + name;
}

// Returns the roaming AppData folder for the thread's effective user. A null token asks for
// whichever user the calling thread acts as.
std::u16string AppDataOfThread() {
  char16_t path[MAX_PATH];
  return SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK ? path : u"(none)";
}

TEST(MachineSecurityTest, TokensNameTheirUsersAndSessions) {
  auto machine = Testing::WithTwoUsers().Install();
  HANDLE token = Testing::ImpersonationTokenOf(kAliceProcess);
  EXPECT_EQ(UserOfToken(token), u"PC\\alice");
  DWORD session = 0;
  DWORD needed = 0;
  // alice's process is staged in session 2. The session id is a DWORD, so a 2-byte buffer is
  // refused with ERROR_BAD_LENGTH.
  ASSERT_NE(GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &needed), 0);
  EXPECT_EQ(session, 2u);
  EXPECT_EQ(GetTokenInformation(token, TokenSessionId, &session, 2, &needed), 0);
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  CloseHandle(token);

  // The process's own token belongs to SYSTEM, the user the other tests expect whenever no thread
  // impersonates.
  HANDLE own = nullptr;
  ASSERT_NE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own), 0);
  EXPECT_EQ(UserOfToken(own), u"NT AUTHORITY\\SYSTEM");
  CloseHandle(own);

  struct Case {
    const char16_t* sid;
    const char16_t* expected;  // null: not found
    DWORD error;
  };
  // Well-known SIDs resolve to fixed accounts. A well-formed SID with no account fails with
  // ERROR_NONE_MAPPED.
  const Case cases[] = {
      {u"S-1-5-18", u"NT AUTHORITY\\SYSTEM", 0},
      {u"S-1-5-32-544", u"BUILTIN\\Administrators", 0},
      {u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", u"NT SERVICE\\TrustedInstaller", 0},
      {kAliceSid, u"PC\\alice", 0},
      {u"S-1-5-21-9-9-9-9", nullptr, ERROR_NONE_MAPPED},
  };
  for (const auto& c : cases) {
    const std::optional<std::u16string> account = AccountOfSid(c.sid);
    if (c.expected == nullptr) {
      EXPECT_FALSE(account.has_value());
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      ASSERT_TRUE(account.has_value());
      EXPECT_EQ(*account, c.expected);
    }
  }
  // Each text breaks the SID syntax in one way: a wrong prefix or revision, an empty or missing
  // part, the authority 281474976710656 (2^48, one past 48 bits), the sub-authority 4294967296
  // (2^32, one past 32 bits), or 16 sub-authorities, one more than a SID holds.
  for (const char16_t* malformed :
       {u"S-1", u"X-1-5-18", u"S-1-5-x", u"S-2-5-18", u"", u"S-1-5-", u"S-1--5", u"S-1-281474976710656-1",
        u"S-1-5-4294967296", u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    PSID sid = nullptr;
    EXPECT_EQ(ConvertStringSidToSidW(malformed, &sid), 0) << Vexo::Text::Utf16ToUtf8(malformed);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
  }
}

// An account is found when its staged text is the SID's text without regard
// to case; a text spelt otherwise (leading zeros) names no SID's account. A
// token's user comes out as the bytes of its text, up to the largest SID.
TEST(MachineSecurityTest, AccountsAndTokenUsersMatchTheirSidTexts) {
  // kLargest has the largest 48-bit authority and 15 sub-authorities, so its binary form is 8 + 15
  // * 4 = 68 bytes.
  constexpr std::u16string_view kLargest = u"S-1-281474976710655-4294967295-1-2-3-4-5-6-7-8-9-10-11-12-13-4294967295";
  auto machine = SimMachineBuilder()
                     .User(u"s-1-5-21-7-7-7-1001", u"lower", u"PC")
                     .User(u"S-1-5-21-7-07-7-1002", u"zero", u"PC")
                     .User(std::u16string(kLargest), u"largest", u"PC")
                     .Process({.id = kAliceProcess, .sessionId = 1, .userSid = std::u16string(kLargest)})
                     .Install();
  struct Case {
    std::u16string_view sid;
    const char16_t* expected;  // null: not found
  };
  const Case cases[] = {
      {u"S-1-5-21-7-7-7-1001", u"PC\\lower"},
      {u"S-1-5-21-7-7-7-1002", nullptr},
      {u"S-1-5-21-7-07-7-1002", nullptr},  // the same SID as the line above
      {kLargest, u"PC\\largest"},
  };
  for (const auto& c : cases) {
    const std::optional<std::u16string> account = AccountOfSid(c.sid);
    if (c.expected == nullptr) {
      EXPECT_FALSE(account.has_value()) << Vexo::Text::Utf16ToUtf8(c.sid);
      EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    } else {
      ASSERT_TRUE(account.has_value()) << Vexo::Text::Utf16ToUtf8(c.sid);
      EXPECT_EQ(*account, c.expected);
    }
  }

  // kAliceProcess is staged here in session 1, running as the largest SID.
  HANDLE token = Testing::ImpersonationTokenOf(kAliceProcess);
  EXPECT_EQ(UserOfToken(token), u"PC\\largest");
  DWORD needed = 0;
  std::vector<BYTE> buffer(200);
  ASSERT_NE(GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &needed), 0);
  // The SID bytes follow TOKEN_USER directly in the buffer. They are 68 bytes long, matching byte
  // for byte what ConvertStringSidToSidW makes of the same text.
  EXPECT_EQ(needed, sizeof(TOKEN_USER) + 68);
  PSID expected = nullptr;
  ASSERT_NE(ConvertStringSidToSidW(std::u16string(kLargest).c_str(), &expected), 0);
  EXPECT_EQ(GetLengthSid(expected), 68u);
  EXPECT_EQ(std::memcmp(buffer.data() + sizeof(TOKEN_USER), expected, 68), 0);
  LocalFree(expected);
  CloseHandle(token);
}

TEST(MachineSecurityTest, TokenAccessIsChecked) {
  auto machine = Testing::WithTwoUsers().Install();
  // PROCESS_VM_READ alone gives no query right, so opening the process's token is refused.
  HANDLE process = OpenProcess(PROCESS_VM_READ, 0, kAliceProcess);
  ASSERT_NE(process, nullptr);
  HANDLE token = nullptr;
  EXPECT_EQ(OpenProcessToken(process, TOKEN_QUERY, &token), 0);  // no query right on the process
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(process);

  // PROCESS_QUERY_LIMITED_INFORMATION is enough to open the token for TOKEN_QUERY.
  process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, kAliceProcess);
  ASSERT_NE(OpenProcessToken(process, TOKEN_QUERY, &token), 0);
  HANDLE duplicate = nullptr;
  // Access 0 asks for the source token's own access, and that access lacks TOKEN_DUPLICATE.
  EXPECT_EQ(DuplicateTokenEx(token, 0, nullptr, SecurityImpersonation, TokenImpersonation, &duplicate), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // no TOKEN_DUPLICATE
  CloseHandle(token);

  // The token is reopened with duplicate, query and impersonate rights. It is still the primary
  // token that OpenProcessToken returns.
  ASSERT_NE(OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, &token), 0);
  EXPECT_EQ(SetThreadToken(nullptr, token), 0);  // a primary token does not go on a thread
  EXPECT_EQ(GetLastError(), ERROR_BAD_TOKEN_TYPE);
  // An identification-level copy cannot be raised to delegation by duplicating it again.
  ASSERT_NE(DuplicateTokenEx(token, 0, nullptr, SecurityIdentification, TokenImpersonation, &duplicate), 0);
  HANDLE raised = nullptr;
  EXPECT_EQ(DuplicateTokenEx(duplicate, 0, nullptr, SecurityDelegation, TokenImpersonation, &raised), 0);
  EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
  HANDLE thread = GetCurrentThread();
  EXPECT_NE(SetThreadToken(&thread, duplicate), 0);  // access 0 copied the source's access
  // Even this identification-level copy changes the folder the thread sees to alice's.
  EXPECT_EQ(AppDataOfThread(), u"C:\\Users\\alice\\AppData\\Roaming");
  // Setting a null token removes the thread's impersonation, which brings back SYSTEM's profile.
  EXPECT_NE(SetThreadToken(nullptr, nullptr), 0);
  EXPECT_EQ(AppDataOfThread(), u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
  CloseHandle(duplicate);
  CloseHandle(token);
  CloseHandle(process);
  // token was already closed above, so closing it again fails with ERROR_INVALID_HANDLE.
  EXPECT_EQ(CloseHandle(token), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(MachineSecurityTest, ImpersonationBelongsToTheCallingThread) {
  auto machine = Testing::WithTwoUsers().Install();
  // SYSTEM's folder is captured before any impersonation. It is the baseline for other threads and
  // for the state after reverting.
  const std::u16string system = AppDataOfThread();

  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, kBobProcess);
  HANDLE primary = nullptr;
  ASSERT_NE(OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, &primary), 0);
  // ImpersonateLoggedOnUser accepts a primary token opened with only TOKEN_DUPLICATE and
  // TOKEN_QUERY, and it affects only this thread.
  ASSERT_NE(ImpersonateLoggedOnUser(primary), 0);
  EXPECT_EQ(AppDataOfThread(), u"C:\\Users\\bob\\AppData\\Roaming");
  // A new thread starts without the caller's impersonation and sees SYSTEM's folder.
  std::thread([&] { EXPECT_EQ(AppDataOfThread(), system); }).join();
  ASSERT_NE(RevertToSelf(), 0);
  EXPECT_EQ(AppDataOfThread(), system);
  CloseHandle(primary);
  CloseHandle(process);

  // Many threads, each with its own user, on the one machine at once.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // Eight threads alternate between alice and bob, and each checks its folder 50 times. Mismatches
  // go into an atomic because threads increment it concurrently, and the count is checked only
  // after every thread has joined.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const DWORD id = i % 2 == 0 ? kAliceProcess : kBobProcess;
      const std::u16string expected =
          i % 2 == 0 ? u"C:\\Users\\alice\\AppData\\Roaming" : u"C:\\Users\\bob\\AppData\\Roaming";
      Testing::ScopedImpersonation user(id);
      for (int round = 0; round < 50; ++round) {
        if (AppDataOfThread() != expected) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  // Each worker's ScopedImpersonation ended on its own thread, so the main thread still acts as
  // SYSTEM.
  EXPECT_EQ(AppDataOfThread(), system);
}

}  // namespace
}  // namespace Vexo::Os
