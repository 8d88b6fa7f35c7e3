// Tokens of other processes and the names of the accounts behind tokens,
// SIDs and processes, on a staged machine and with a scripted process
// history.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "controller/util/files/account_names.h"
#include "controller/util/tests/machine_utils_test_support.h"
#include "platform/os/profiles.h"
#include "platform/os/security.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;
using UtilTest::FakeProcessHistory;
using UtilTest::kAliceProcess;
using UtilTest::kAliceSid;
using UtilTest::kBobProcess;
using UtilTest::ScopedHandle;

constexpr uint32_t kUnknownProcess = 7777;

class AccountNamesTest : public testing::Test {
 protected:
  void SetUp() override { UtilTest::ForgetKeptFacts(); }
};

TEST_F(AccountNamesTest, ImpersonationTokenOfAnotherProcess) {
  auto machine = UtilTest::WithTwoUsers().Install();
  ScopedHandle token(OpenProcessImpersonationToken(kAliceProcess));
  ASSERT_NE(token.Get(), nullptr);
  // It can be set on a thread, which only an impersonation token can.
  ASSERT_NE(SetThreadToken(nullptr, token.Get()), 0);
  RevertToSelf();
  EXPECT_EQ(GetTokenUserName(token.Get(), 0), u"PC\\alice");
  EXPECT_EQ(OpenProcessImpersonationToken(kUnknownProcess), nullptr);
}

TEST_F(AccountNamesTest, TokenUserNames) {
  auto machine = UtilTest::WithTwoUsers().Install();
  EXPECT_EQ(GetTokenUserName(nullptr, kAliceProcess), u"PC\\alice");
  EXPECT_EQ(GetTokenUserName(nullptr, kBobProcess), u"PC\\bob");
  EXPECT_EQ(GetTokenUserName(nullptr, kUnknownProcess), u"<unknown>\\<unknown>");
  // A token that may not be queried names nobody.
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, kAliceProcess));
  HANDLE unqueryable = nullptr;
  ASSERT_NE(OpenProcessToken(process.Get(), TOKEN_DUPLICATE, &unqueryable), 0);
  ScopedHandle closer(unqueryable);
  EXPECT_EQ(GetTokenUserName(unqueryable, kAliceProcess), u"<unknown>\\<unknown>");
}

// Names and domains of every length come back whole, also where they no
// longer fit the first call's room and must be sized; the SID with the most
// sub-authorities too.
TEST_F(AccountNamesTest, AccountsOfEveryLengthAreNamedWhole) {
  constexpr uint32_t kProcess = 2100;
  struct Case {
    size_t nameUnits;
    size_t domainUnits;
    const char16_t* sid;
  };
  const Case cases[] = {
      // clang-format off
      {1, 1, u"S-1-5-21-1-2-3-1001"},
      {127, 15, u"S-1-5-21-1-2-3-1001"},   // the name fills the room with its NUL
      {128, 15, u"S-1-5-21-1-2-3-1001"},   // one unit more than the room
      {20, 128, u"S-1-5-21-1-2-3-1001"},
      {300, 400, u"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14"},  // 15 sub-authorities
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "name " << c.nameUnits << ", domain " << c.domainUnits);
    UtilTest::ForgetKeptFacts();
    const std::u16string name(c.nameUnits, u'n');
    const std::u16string domain(c.domainUnits, u'D');
    auto machine =
        SimMachineBuilder()
            .User(c.sid, name, domain)
            .Process({.id = kProcess, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 1, .userSid = c.sid})
            .Install();
    EXPECT_EQ(GetTokenUserName(nullptr, kProcess), domain + u"\\" + name);
    ScopedHandle token(OpenProcessImpersonationToken(kProcess));
    EXPECT_EQ(GetTokenUserName(token.Get(), 0), domain + u"\\" + name);
  }
}

TEST_F(AccountNamesTest, SystemProcessIsNamedWithoutAskingAnybody) {
  FakeProcessHistory history;
  UtilTest::StandInServiceProvider provider;
  EXPECT_EQ(GetProcessUserName(nullptr, &provider, 4), u"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(history.questions, 0);
}

TEST_F(AccountNamesTest, ProcessUserNamePrefersTheHistory) {
  auto machine = UtilTest::WithTwoUsers().Install();
  UtilTest::StandInServiceProvider provider;
  struct Case {
    bool known;
    bool available;
    const char16_t* historyUser;
    const char16_t* expected;
  };
  const Case cases[] = {
      // clang-format off
      {true, true, u"CORP\\carol", u"CORP\\carol"},
      {true, false, u"CORP\\carol", u"PC\\alice"},            // not available: the token decides
      {true, true, u"", u"PC\\alice"},                        // no user text
      {true, true, u"<unknown>\\<unknown>", u"PC\\alice"},
      {false, false, u"", u"PC\\alice"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    FakeProcessHistory history;
    history.known = c.known;
    history.answer.available = c.available;
    history.answer.userName = c.historyUser;
    EXPECT_EQ(GetProcessUserName(nullptr, &provider, kAliceProcess), c.expected);
    EXPECT_EQ(history.lastProvider, &provider);
    EXPECT_EQ(history.lastProcessId, kAliceProcess);
  }

  FakeProcessHistory history;
  history.known = true;
  history.answer = {true, u"CORP\\carol", u"", 0};
  EXPECT_EQ(GetProcessUserName(nullptr, nullptr, kAliceProcess), u"PC\\alice");  // no provider: no history
  EXPECT_EQ(history.questions, 0);
  // A given token wins over the process's own.
  history.known = false;
  ScopedHandle bob(OpenProcessImpersonationToken(kBobProcess));
  EXPECT_EQ(GetProcessUserName(bob.Get(), &provider, kAliceProcess), u"PC\\bob");
  // The history is asked for the low 32 bits of a wide process key.
  GetProcessUserName(nullptr, &provider, (uint64_t{1} << 32) | kAliceProcess);
  EXPECT_EQ(history.lastProcessId, kAliceProcess);
}

TEST_F(AccountNamesTest, ProcessKnownToHistory) {
  UtilTest::StandInServiceProvider provider;
  EXPECT_FALSE(IsProcessKnownToHistory(&provider, 10));  // the default knows no process
  FakeProcessHistory history;
  EXPECT_FALSE(IsProcessKnownToHistory(&provider, 10));
  history.known = true;
  EXPECT_FALSE(IsProcessKnownToHistory(&provider, 10));
  history.answer.available = true;
  EXPECT_TRUE(IsProcessKnownToHistory(&provider, 10));
}

TEST_F(AccountNamesTest, AccountOfASidText) {
  auto machine = UtilTest::WithTwoUsers().Install();
  struct Case {
    const char16_t* sid;
    const char16_t* account;
    const char16_t* name;
    const char16_t* domain;
  };
  const Case cases[] = {
      {kAliceSid, u"PC\\alice", u"alice", u"PC"},
      {u"S-1-5-18", u"NT AUTHORITY\\SYSTEM", u"SYSTEM", u"NT AUTHORITY"},
      {u"S-1-5-21-9-9-9-4242", u"<unknown>\\<unknown>", u"<unknown>", u"<unknown>"},  // no such account
      {u"not a sid", u"<unknown>\\<unknown>", u"<unknown>", u"<unknown>"},
      {u"", u"<unknown>\\<unknown>", u"<unknown>", u"<unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    std::u16string name = u"stale";
    std::u16string domain = u"stale";
    EXPECT_EQ(GetAccountNameFromSidText(c.sid, name, domain), c.account);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(domain, c.domain);
  }
}

TEST_F(AccountNamesTest, ProfileTypeOfTheTokensUser) {
  UserAccount roaming{.sid = kAliceSid,
                      .name = u"alice",
                      .domain = u"PC",
                      .profilePath = u"C:\\Users\\alice",
                      .profileType = PT_ROAMING};
  auto machine =
      SimMachineBuilder()
          .User(roaming)
          .Process(
              {.id = kAliceProcess, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 1, .userSid = kAliceSid})
          .Install();
  ScopedHandle alice(OpenProcessImpersonationToken(kAliceProcess));
  uint32_t flags = 0;
  ASSERT_TRUE(GetUserProfileType(alice.Get(), flags));
  EXPECT_EQ(flags, PT_ROAMING);
  // The impersonation ended: the service's own profile is asked again.
  uint32_t own = 0xFFFF;
  DWORD expected = 0;
  const bool serviceHasProfile = GetProfileType(&expected) != 0;
  EXPECT_EQ(GetUserProfileType(nullptr, own), serviceHasProfile);
  if (serviceHasProfile) {
    EXPECT_EQ(own, expected);
  }
  EXPECT_NE(own, static_cast<uint32_t>(PT_ROAMING));
}

}  // namespace
