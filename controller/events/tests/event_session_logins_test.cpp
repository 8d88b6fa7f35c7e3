// The session-login, upload-result and URL-MD5 events: one row per value
// and field, values of the wrong size and texts without their NUL.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "controller/events/event_registries.h"
#include "controller/events/event_session_logins.h"
#include "controller/events/event_srf.h"
#include "controller/events/event_url_md5.h"
#include "controller/util/system/rdp_port.h"
#include "events_test_support.h"
#include "raw_value_notification.h"

namespace EventsTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;

// Notification codes passed to CreateEventForCode. The session-login and user-login codes run the
// same rows, so both must build events with identical fields.
constexpr uint32_t kSessionLogins = 0x20002E;
constexpr uint32_t kUserLogins = 0x20002D;
constexpr uint32_t kUploadResult = 0x300100C;
constexpr uint32_t kUrlMd5 = 0x200018;

// One table row. name labels the failure trace, given fills the notification before the event is
// built, and expect checks the built event.
struct Row {
  const char* name;
  std::function<void(RawValueNotification&)> given;
  std::function<void(const CEventBase&)> expect;
};

class LoginEventsTest : public EventsTestBase {
 protected:
  // The staged RDP-Tcp PortNumber of 3390 is what rows expect from GetDestinationPort, even when
  // no value gives a port. The port is reset only after this staging, and the registries are
  // initialised last.
  void SetUp() override {
    EventsTestBase::SetUp();
    Stage(EventsMachine().RegDword(Vexo::Os::HKLM,
                                   u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
                                   u"PortNumber", 3390));
    ResetRdpPortForTesting();
    InitEventRegistries();
  }
  // Teardown runs in the reverse order of SetUp and resets the port again, so no later test starts
  // with this fixture's 3390.
  void TearDown() override {
    FreeEventRegistries();
    ResetRdpPortForTesting();
    EventsTestBase::TearDown();
  }

  // Each row on a fresh notification of `code`, through the creator map.
  void RunRows(uint32_t code, const std::vector<Row>& rows) {
    // Each row gets a fresh notification, so no value from one row reaches the next. Event id 77
    // is set on every row, including those whose other values are all refused, and must come
    // through on the event.
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      RawValueNotification notification(NotificationObject::Make(code));
      notification.Inner().SetEventId(77);
      row.given(notification);
      auto event = CreateEventForCode(&notification, code);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->GetEventId(), 77u);
      row.expect(*event);
      // Every row, wrong sizes included, must leave the notification reporting zero outstanding
      // values once the event is built.
      EXPECT_EQ(notification.OutstandingValues(), 0u);
    }
  }
};

TEST_F(LoginEventsTest, SessionLoginValues) {
  const std::vector<Row> rows = {
      {"nothing given: initial values", [](RawValueNotification&) {},
       [](const CEventBase& e) {
         // With no values the fields keep their initial values: action type -1, and result code
         // and logon id all ones. The remote user is a lone backslash, an empty domain and an
         // empty user joined by a backslash. Destination address and port are filled anyway, the
         // port from the staged registry value.
         EXPECT_EQ(e.GetOperationType(), 59u);
         EXPECT_EQ(e.GetLoginActionType(), -1);
         EXPECT_EQ(e.GetLoginType(), 0u);
         EXPECT_EQ(e.GetLoginResultCode(), 0xFFFFFFFFu);
         EXPECT_EQ(e.GetLogonId(), 0xFFFFFFFFFFFFFFFFull);
         EXPECT_EQ(e.GetLoginRemotePort(), 0u);
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_EQ(e.GetRemoteUser(), u"\\");
         EXPECT_EQ(e.GetDestinationAddress(), kSessionLoginLocalAddress);
         EXPECT_EQ(e.GetDestinationPort(), 3390u);
       }},
      {"every value",
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"ActionType", 2);
         n.Inner().SetNumber(u"Type", 5);
         n.Inner().SetText(u"User", u"u");
         n.Inner().SetText(u"Domain", u"D");
         n.Inner().SetByte(u"IsInteractive", 1);
         n.Inner().SetByte(u"IsLocal", 1);
         n.Inner().SetText(u"RemoteMachine", u"PC9");
         n.Inner().SetText(u"RemoteMachineIP", u"10.2.3.4");
         n.Inner().SetText(u"RemotePort", u"4455");
         n.Inner().SetNumber(u"ResultCode", 0xC000006D);
         n.Inner().SetNumber64(u"LogonId", 0x1122334455667788);
         n.Inner().SetNumber64(u"ProcessId", 4321);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetLoginActionType(), 2);
         EXPECT_EQ(e.GetLoginType(), 5u);  // not adjusted
         EXPECT_EQ(e.GetLoginUser(), u"u");
         EXPECT_EQ(e.GetLoginDomain(), u"D");
         EXPECT_TRUE(e.IsLoginInteractive());
         EXPECT_EQ(e.GetLoginRemoteMachine(), u"PC9");
         EXPECT_EQ(e.GetRemoteHost(), u"PC9");
         EXPECT_EQ(e.GetRemoteHostName(), u"PC9");
         EXPECT_EQ(e.GetLoginRemoteMachineIp(), u"10.2.3.4");
         EXPECT_EQ(e.GetSourceAddress(), u"10.2.3.4");
         EXPECT_EQ(e.GetRemoteAddress(), u"10.2.3.4");
         EXPECT_EQ(e.GetLoginRemotePort(), 4455u);
         EXPECT_EQ(e.GetSourcePort(), 4455u);
         EXPECT_EQ(e.GetLoginResultCode(), 0xC000006Du);
         EXPECT_EQ(e.GetLogonId(), 0x1122334455667788ull);
         EXPECT_EQ(e.GetProcessKey(), 4321u);
         EXPECT_EQ(e.GetRemoteUser(), u"D\\u");
       }},
      {"client machine and address when the remote ones are empty or missing",
       [](RawValueNotification& n) {
         // RemoteMachine is present but empty and RemoteMachineIP is absent, so both fall back to
         // the LogonClientMachine values.
         n.Inner().SetText(u"RemoteMachine", u"");
         n.Inner().SetText(u"LogonClientMachine", u"PC7");
         n.Inner().SetText(u"LogonClientMachineIP", u"192.168.1.7");
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetLoginRemoteMachine(), u"PC7");
         EXPECT_EQ(e.GetRemoteHost(), u"PC7");
         EXPECT_EQ(e.GetRemoteHostName(), u"PC7");
         EXPECT_EQ(e.GetLoginRemoteMachineIp(), u"192.168.1.7");
         EXPECT_EQ(e.GetRemoteAddress(), u"192.168.1.7");
       }},
      {"port as a number is not taken", [](RawValueNotification& n) { n.Inner().SetNumber(u"RemotePort", 4455); },
       [](const CEventBase& e) { EXPECT_EQ(e.GetLoginRemotePort(), 0u); }},
      {"port text past 16 bits is cut", [](RawValueNotification& n) { n.Inner().SetText(u"RemotePort", u" 70000x"); },
       [](const CEventBase& e) { EXPECT_EQ(e.GetLoginRemotePort(), 70000u & 0xFFFF); }},
      {"texts without their NUL end at the value's end",
       [](RawValueNotification& n) {
         // Texts stored without a closing NUL are read to the value's end: port text 44 gives 44,
         // and CORP with bob gives CORP\bob. The two port rows before this one show that
         // RemotePort is parsed only from text: a 4-byte number leaves the port 0, and " 70000x"
         // yields 70000 cut to 16 bits, 70000 - 65536 = 4464.
         n.SetUnterminatedText(u"RemotePort", u"44");
         n.SetUnterminatedText(u"User", u"bob");
         n.SetUnterminatedText(u"Domain", u"CORP");
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetLoginRemotePort(), 44u);
         EXPECT_EQ(e.GetRemoteUser(), u"CORP\\bob");
       }},
      {"values of the wrong size leave their fields",
       [](RawValueNotification& n) {
         // Each value here has a size its field refuses, except ResultCode: its 4-byte 0 is
         // accepted and replaces the initial 0xFFFFFFFF. ActionType and Type are taken as 4 bytes,
         // IsInteractive as 1, LogonId and ProcessId as 8, and User only as text.
         n.Inner().SetByte(u"ActionType", 1);
         n.Inner().SetNumber16(u"Type", 3);
         n.Inner().SetNumber(u"IsInteractive", 1);
         n.Inner().SetNumber(u"ResultCode", 0);
         n.Inner().SetNumber(u"LogonId", 5);
         n.Inner().SetNumber(u"ProcessId", 99);
         n.Inner().SetNumber(u"User", 1);  // not a text
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetLoginActionType(), -1);
         EXPECT_EQ(e.GetLoginType(), 0u);
         EXPECT_FALSE(e.IsLoginInteractive());
         EXPECT_EQ(e.GetLoginResultCode(), 0u);
         EXPECT_EQ(e.GetLogonId(), 0xFFFFFFFFFFFFFFFFull);
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_TRUE(e.GetLoginUser().empty());
       }},
  };
  // The same table must also pass for the user-login code.
  RunRows(kSessionLogins, rows);
  RunRows(kUserLogins, rows);
}

// For interactive events, types 3 and 0 become 10 when not local and 2 when local. A
// non-interactive type 3 stays 3, and type 5 stays 5 whether local or not.
TEST_F(LoginEventsTest, InteractiveLogonTypes) {
  struct Case {
    uint32_t type;
    uint8_t interactive;
    uint8_t local;
    uint32_t expected;
  };
  const Case cases[] = {
      {3, 1, 0, 10}, {3, 1, 1, 2}, {0, 1, 0, 10}, {0, 1, 1, 2}, {3, 0, 0, 3}, {5, 1, 0, 5}, {5, 1, 1, 5},
  };
  for (const Case& c : cases) {
    auto notification = NotificationObject::Make(kSessionLogins);
    notification->SetNumber(u"Type", c.type);
    notification->SetByte(u"IsInteractive", c.interactive);
    notification->SetByte(u"IsLocal", c.local);
    auto event = CreateEventForCode(notification.get(), kSessionLogins);
    // The failure message prints the type, a space, then the interactive and local flags as
    // digits, e.g. 3 10 for the first case.
    EXPECT_EQ(event->GetLoginType(), c.expected) << c.type << " " << int{c.interactive} << int{c.local};
  }
}

// The upload result takes operation type 42 whatever values arrive. A 4-byte Origin and Result are
// read, and PACKET_MD5 without its NUL is read whole, while a byte Origin or an 8-byte Result
// leaves 0.
TEST_F(LoginEventsTest, UploadResultValues) {
  RunRows(kUploadResult, {
                             {"every value",
                              [](RawValueNotification& n) {
                                n.Inner().SetNumber(u"Origin", 3);
                                n.Inner().SetText(u"INNER_MD5", u"0123456789abcdef0123456789abcdef");
                                n.SetUnterminatedText(u"PACKET_MD5", u"fedcba");
                                n.Inner().SetNumber(u"Result", 0x80004005);
                              },
                              [](const CEventBase& e) {
                                EXPECT_EQ(e.GetOperationType(), 42u);
                                EXPECT_EQ(e.GetSrfOrigin(), 3u);
                                EXPECT_EQ(e.GetSrfInnerMd5(), u"0123456789abcdef0123456789abcdef");
                                EXPECT_EQ(e.GetSrfPacketMd5(), u"fedcba");
                                EXPECT_EQ(e.GetSrfResult(), 0x80004005u);
                              }},
                             {"values of the wrong size",
                              [](RawValueNotification& n) {
                                n.Inner().SetByte(u"Origin", 3);
                                n.Inner().SetNumber64(u"Result", 1);
                              },
                              [](const CEventBase& e) {
                                EXPECT_EQ(e.GetOperationType(), 42u);
                                EXPECT_EQ(e.GetSrfOrigin(), 0u);
                                EXPECT_EQ(e.GetSrfResult(), 0u);
                                EXPECT_TRUE(e.GetSrfInnerMd5().empty());
                              }},
                         });
}

// Builds size bytes counting up from 0xA0, so 20 bytes run from 0xA0 to 0xB3; past 96 bytes the
// cast would wrap back to 0.
std::vector<uint8_t> Md5Bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return bytes;
}

TEST_F(LoginEventsTest, UrlMd5Values) {
  // Checks the event's first 16 MD5 bytes. A first of 0 expects all of them zero; otherwise byte i
  // must be first + i, the pattern Md5Bytes writes.
  const auto md5Is = [](const CEventBase& e, uint8_t first) {
    const uint8_t* md5 = e.GetMd5();
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(md5[i], first == 0 ? 0 : first + i) << i;
  };
  RunRows(kUrlMd5, {
                       {"MD5, process and thread",
                        [](RawValueNotification& n) {
                          // A 20-byte MD5 value is taken, its first 16 bytes becoming the event's
                          // MD5. Along with it the PID, TID and container flag are read, and the
                          // type becomes 16.
                          n.Inner().SetBytes(u"InterceptedMD5", Md5Bytes(20));
                          n.Inner().SetText(u"InterceptionURL", u"https://a.example/x.exe");
                          n.Inner().SetByte(u"InterceptedMD5Container", 1);
                          n.Inner().SetNumber(u"ProcessPID", 2100);
                          n.Inner().SetNumber(u"ProcessTID", 2101);
                        },
                        [&](const CEventBase& e) {
                          md5Is(e, 0xA0);
                          EXPECT_EQ(e.GetUrl(), u"https://a.example/x.exe");
                          EXPECT_TRUE(e.IsMd5Container());
                          EXPECT_EQ(e.GetProcessKey(), 2100u);
                          EXPECT_EQ(e.GetThreadKey(), 2101u);
                          EXPECT_EQ(e.GetOperationType(), 16u);
                        }},
                       {"a short MD5 is not copied but counts as given",
                        [](RawValueNotification& n) {
                          // A 15-byte MD5 leaves the MD5 all zero, yet the type still becomes 16
                          // as when a full MD5 is given. The 8-byte ProcessPID is refused.
                          n.Inner().SetBytes(u"InterceptedMD5", Md5Bytes(15));
                          n.Inner().SetNumber64(u"ProcessPID", 2100);  // wrong size
                        },
                        [&](const CEventBase& e) {
                          md5Is(e, 0);
                          EXPECT_EQ(e.GetOperationType(), 16u);
                          EXPECT_EQ(e.GetProcessKey(), 0u);
                        }},
                       {"without an MD5 no process, thread or type",
                        [](RawValueNotification& n) {
                          // With no InterceptedMD5 at all, even 4-byte PID and TID are ignored and
                          // the type stays at the default 556. The path is still turned into a
                          // file URL by the rule tested below.
                          n.Inner().SetNumber(u"ProcessPID", 2100);
                          n.Inner().SetNumber(u"ProcessTID", 2101);
                          n.SetUnterminatedText(u"InterceptionURL", u"C:\\a\\b.exe");
                        },
                        [&](const CEventBase& e) {
                          EXPECT_EQ(e.GetOperationType(), 556u);
                          EXPECT_EQ(e.GetProcessKey(), 0u);
                          EXPECT_EQ(e.GetThreadKey(), 0u);
                          EXPECT_EQ(e.GetUrl(), u"file:///C:/a/b.exe");
                        }},
                   });
}

TEST(UrlOfInterceptedPath, LocalAndSharePathsBecomeFileUrls) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      // clang-format off
      {u"\\\\srv\\s\\a.exe", u"file://srv/s/a.exe"},
      {u"C:\\a\\b.exe", u"file:///C:/a/b.exe"},
      {u"\\\\a", u"\\\\a"},        // three characters stay
      {u"\\\\ab", u"file://ab"},   // four become a URL
      {u"C:\\a", u"C:\\a"},        // four characters stay
      {u"C:\\ab", u"file:///C:/ab"},
      {u"http://x\\y", u"http://x\\y"},
      {u"", u""},
      // clang-format on
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(UrlOfInterceptedPath(given), expected) << Narrow(given);
}

}  // namespace
}  // namespace EventsTest
