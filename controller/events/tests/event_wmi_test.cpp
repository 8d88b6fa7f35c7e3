// The WMI, account, logon, service, task and filtering-platform event: one
// row per code and value, values of the wrong size and texts without their
// NUL.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/events/event_registries.h"
#include "controller/events/event_wmi.h"
#include "events_test_support.h"
#include "platform/os/manual_clock.h"
#include "raw_value_notification.h"

namespace EventsTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;

// A nonzero stamp that rows expect back unchanged, unlike a zero Timestamp, which is replaced by
// kNow.
constexpr uint64_t kStamp = 0x01DA000000000000;
// The manual clock's time (2024-01-01 00:00:00 UTC) as a file time.
constexpr uint64_t kNow = Vexo::Os::ManualClock::kDefaultFileTime;

// The size check comes first, so text.size() - end.size() cannot wrap below zero. It serves where
// the staged machine fixes only the file name of a resolved image or target path.
bool EndsWith(const std::u16string& text, std::u16string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Unlike the login rows, each row carries its own code, and expect receives the event already cast
// to CEventWMI.
struct Row {
  const char* name;
  uint32_t code;
  std::function<void(RawValueNotification&)> given;
  std::function<void(const CEventWMI&)> expect;
};

class EventWmiTest : public EventsTestBase {
 protected:
  // The staged machine supplies what rows resolve against: kAliceProcess and kAliceEditor, with
  // image paths ending in explorer.exe and editor.exe, and kAliceSid naming PC\alice.
  void SetUp() override {
    EventsTestBase::SetUp();
    Stage(EventsMachine());
    InitEventRegistries();
  }
  void TearDown() override {
    FreeEventRegistries();
    EventsTestBase::TearDown();
  }

  // If a code builds anything but a CEventWMI, the dynamic_cast yields null and the row stops.
  // Event id 91 must survive every row, and afterwards the notification must report no outstanding
  // values.
  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      RawValueNotification notification(NotificationObject::Make(row.code));
      notification.Inner().SetEventId(91);
      row.given(notification);
      auto event = CreateEventForCode(&notification, row.code);
      const auto* wmi = dynamic_cast<const CEventWMI*>(event.get());
      ASSERT_NE(wmi, nullptr);
      EXPECT_EQ(wmi->GetEventId(), 91u);
      row.expect(*wmi);
      EXPECT_EQ(notification.OutstandingValues(), 0u);
    }
  }

  // The manual clock is constructed with the fixture before SetUp runs, so a zero Timestamp fills
  // in as the fixed kNow.
  Vexo::Os::ScopedManualClock clock;
};

// On code 0x20002A the 4-byte EventId chooses the type and which values are read. 4 gives type 57
// with consumer, query and filter names, 9 gives 55 with a command line, and 10 gives 56 with a
// file name. 7 keeps 556 but still reads the name, client machine and user.
TEST_F(EventWmiTest, EventsSensor) {
  RunRows({
      {"persistence subscription", 0x20002A,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"EventId", 4);
         n.Inner().SetText(u"ConsumerName", u"consumer");
         n.Inner().SetText(u"Query", u"SELECT * FROM x");
         // FilterName lacks its NUL and is still read whole.
         n.SetUnterminatedText(u"FilterName", u"filter");
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"Name", u"sub");
         n.Inner().SetText(u"ClientMachine", u"PC2");
         n.Inner().SetText(u"User", u"CORP\\bob");
         n.Inner().SetByte(u"IsLocal", 1);
         n.Inner().SetText(u"CommandLine", u"cmd /c x");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 57u);
         EXPECT_EQ(e.GetWmiConsumerName(), u"consumer");
         EXPECT_EQ(e.GetWmiQuery(), u"SELECT * FROM x");
         EXPECT_EQ(e.GetWmiFilterName(), u"filter");
         EXPECT_EQ(e.GetWmiTimestamp(), kStamp);
         EXPECT_EQ(e.GetWmiName(), u"sub");
         EXPECT_EQ(e.GetRemoteHostName(), u"PC2");
         EXPECT_EQ(e.GetRemoteUser(), u"CORP\\bob");
         EXPECT_TRUE(e.IsWmiLocal());
         EXPECT_TRUE(e.GetCommandLine().empty());  // the type carries none
       }},
      {"command-line event", 0x20002A,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"EventId", 9);
         n.Inner().SetText(u"CommandLine", u"cmd /c x");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 55u);
         EXPECT_EQ(e.GetCommandLine(), u"cmd /c x");
       }},
      {"active-script event", 0x20002A,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"EventId", 10);
         n.Inner().SetText(u"FileName", u"C:\\s.vbs");
         // ConsumerName is given but not read for event id 10, so it stays empty.
         n.Inner().SetText(u"ConsumerName", u"not read");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 56u);
         EXPECT_EQ(e.GetWmiFileName(), u"C:\\s.vbs");
         EXPECT_TRUE(e.GetWmiConsumerName().empty());
       }},
      {"another sensor event keeps the type and reads the rest", 0x20002A,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"EventId", 7);
         n.Inner().SetText(u"Name", u"n");
         n.Inner().SetText(u"ClientMachine", u"PC3");
         n.Inner().SetText(u"User", u"u");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 556u);
         EXPECT_EQ(e.GetWmiName(), u"n");
         EXPECT_EQ(e.GetRemoteHostName(), u"PC3");
         EXPECT_EQ(e.GetRemoteUser(), u"u");
       }},
      {"no 4-byte event id: nothing read", 0x20002A,
       [](RawValueNotification& n) {
         // A byte-sized EventId is refused, and then no other value is read either, Name included.
         n.Inner().SetByte(u"EventId", 4);
         n.Inner().SetText(u"Name", u"n");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 556u);
         EXPECT_TRUE(e.GetWmiName().empty());
       }},
      {"event id -1 stops", 0x20002A,
       [](RawValueNotification& n) {
         // An EventId of 0xFFFFFFFF also stops the read before Name.
         n.Inner().SetNumber(u"EventId", 0xFFFFFFFF);
         n.Inner().SetText(u"Name", u"n");
       },
       [](const CEventWMI& e) { EXPECT_TRUE(e.GetWmiName().empty()); }},
      {"a zero timestamp is the time of the fill", 0x20002A,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"EventId", 9);
         // A zero 8-byte timestamp is replaced by the clock's time, kNow.
         n.Inner().SetNumber64(u"Timestamp", 0);
       },
       [](const CEventWMI& e) { EXPECT_EQ(e.GetWmiTimestamp(), kNow); }},
      {"a timestamp of the wrong size is not read", 0x20002A,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"EventId", 9);
         // A 4-byte timestamp is refused and leaves 0, not kNow, so the zero replacement applies
         // only to a value that was read.
         n.Inner().SetNumber(u"Timestamp", 0);
       },
       [](const CEventWMI& e) { EXPECT_EQ(e.GetWmiTimestamp(), 0u); }},
  });
}

// Process creation, code 0x20002C, type 54: ProcessId and FullPath become the target, and TID
// becomes the thread key. IsLocal chooses the acting process, 0 taking ParentProcessId and 1
// taking ClientProcessId, and the image path is resolved from the chosen one.
TEST_F(EventWmiTest, ProcessCreationAndMonitor) {
  RunRows({
      {"process creation by a remote client: the parent acts", 0x20002C,
       [](RawValueNotification& n) {
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"CommandLine", u"notepad.exe a.txt");
         n.Inner().SetText(u"Namespace", u"root\\cimv2");
         n.Inner().SetNumber(u"ProcessId", 3000);
         n.Inner().SetText(u"FullPath", u"C:\\Windows\\notepad.exe");
         n.Inner().SetNumber(u"ParentProcessId", kAliceProcess);
         n.Inner().SetText(u"ClientMachine", u"PC4");
         n.Inner().SetText(u"User", u"CORP\\eve");
         n.Inner().SetByte(u"IsLocal", 0);
         n.Inner().SetNumber(u"ClientProcessId", kAliceEditor);
         n.Inner().SetNumber(u"TID", 17);
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 54u);
         EXPECT_EQ(e.GetWmiTimestamp(), kStamp);
         EXPECT_EQ(e.GetCommandLine(), u"notepad.exe a.txt");
         EXPECT_EQ(e.GetWmiNamespace(), u"root\\cimv2");
         EXPECT_EQ(e.GetTargetProcessKey(), 3000u);
         EXPECT_EQ(e.GetTargetPath(), u"C:\\Windows\\notepad.exe");
         EXPECT_EQ(e.GetProcessKey(), kAliceProcess);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"explorer.exe")) << Narrow(e.GetImagePath());
         EXPECT_EQ(e.GetRemoteHostName(), u"PC4");
         EXPECT_EQ(e.GetRemoteUser(), u"CORP\\eve");
         EXPECT_FALSE(e.IsWmiLocal());
         EXPECT_EQ(e.GetThreadKey(), 17u);
         // No value gives this format; the event sets 47 itself.
         EXPECT_EQ(e.GetSampleNotificationFormat(), 47);
       }},
      {"process creation by a local client: the client acts", 0x20002C,
       [](RawValueNotification& n) {
         // ParentProcessId is given here too, but with IsLocal 1 the client id becomes the acting
         // process.
         n.Inner().SetNumber(u"ParentProcessId", kAliceProcess);
         n.Inner().SetByte(u"IsLocal", 1);
         n.Inner().SetNumber(u"ClientProcessId", kAliceEditor);
       },
       [](const CEventWMI& e) {
         EXPECT_TRUE(e.IsWmiLocal());
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"editor.exe")) << Narrow(e.GetImagePath());
       }},
      {"process creation: ids of the wrong size", 0x20002C,
       [](RawValueNotification& n) {
         // ProcessId, ParentProcessId and TID are taken only at 4 bytes, so these 8- and 2-byte
         // values leave all three keys 0. An empty CommandLine leaves the command line empty.
         n.Inner().SetNumber64(u"ProcessId", 3000);
         n.Inner().SetNumber64(u"ParentProcessId", kAliceProcess);
         n.Inner().SetNumber16(u"TID", 17);
         n.Inner().SetText(u"CommandLine", u"");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetTargetProcessKey(), 0u);
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_EQ(e.GetThreadKey(), 0u);
         EXPECT_TRUE(e.GetCommandLine().empty());
       }},
      {"WMI monitor", 0x200051,
       [](RawValueNotification& n) {
         // Monitor event, code 0x200051, type 82: ClientProcessId is kept as its own field, and
         // for a local client its image path becomes the target path, while ParentProcessId is the
         // acting process. ClientMachineIP without a NUL is read whole.
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"Operation", u"ExecMethod");
         n.Inner().SetText(u"CommandLine", u"wmic process call create x");
         n.Inner().SetText(u"Namespace", u"root\\cimv2");
         n.Inner().SetNumber(u"ProcessId", 3000);
         n.Inner().SetNumber(u"ClientProcessId", kAliceEditor);
         n.Inner().SetByte(u"IsLocal", 1);
         n.Inner().SetNumber(u"ParentProcessId", kAliceProcess);
         n.Inner().SetNumber(u"TID", 18);
         n.Inner().SetText(u"ClientMachine", u"PC5");
         n.Inner().SetText(u"User", u"u");
         n.SetUnterminatedText(u"ClientMachineIP", u"10.9.8.7");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 82u);
         EXPECT_EQ(e.GetWmiTimestamp(), kStamp);
         EXPECT_EQ(e.GetWmiOperation(), u"ExecMethod");
         EXPECT_EQ(e.GetCommandLine(), u"wmic process call create x");
         EXPECT_EQ(e.GetWmiNamespace(), u"root\\cimv2");
         EXPECT_EQ(e.GetTargetProcessKey(), 3000u);
         EXPECT_EQ(e.GetWmiClientProcessId(), kAliceEditor);
         EXPECT_TRUE(e.IsWmiLocal());
         EXPECT_TRUE(EndsWith(e.GetTargetPath(), u"editor.exe")) << Narrow(e.GetTargetPath());
         EXPECT_EQ(e.GetProcessKey(), kAliceProcess);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"explorer.exe"));
         EXPECT_EQ(e.GetThreadKey(), 18u);
         EXPECT_EQ(e.GetRemoteHostName(), u"PC5");
         EXPECT_EQ(e.GetRemoteUser(), u"u");
         EXPECT_EQ(e.GetClientMachineIp(), u"10.9.8.7");
       }},
      {"WMI monitor of a remote client names no target path", 0x200051,
       [](RawValueNotification& n) {
         // With IsLocal 0 the client's path is not used, so the target path stays empty.
         n.Inner().SetNumber(u"ClientProcessId", kAliceEditor);
         n.Inner().SetByte(u"IsLocal", 0);
       },
       [](const CEventWMI& e) { EXPECT_TRUE(e.GetTargetPath().empty()); }},
  });
}

TEST_F(EventWmiTest, AccountsAndGroups) {
  RunRows({
      {"user creation", 0x20002F,
       [](RawValueNotification& n) {
         n.Inner().SetByte(u"OperationType", 5);
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"SID", u"S-1-5-21-9");
         n.Inner().SetText(u"Status", u"enabled");
         n.Inner().SetText(u"Domain", u"D");
         n.Inner().SetText(u"Name", u"u");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 62u);
         EXPECT_EQ(e.GetAccountOperationType(), 1u);
         EXPECT_EQ(e.GetAccountTimestamp(), kStamp);
         EXPECT_EQ(e.GetWmiTimestamp(), 0u);
         EXPECT_EQ(e.GetAccountSid(), u"S-1-5-21-9");
         EXPECT_EQ(e.GetAccountStatus(), u"enabled");
         EXPECT_EQ(e.GetAccountDomain(), u"D");
         EXPECT_EQ(e.GetLoginDomainName(), u"D");
         EXPECT_EQ(e.GetAccountName(), u"u");
         EXPECT_EQ(e.GetAccountFullName(), u"D\\u");
       }},
      {"user creation without values", 0x20002F, [](RawValueNotification&) {},
       [](const CEventWMI& e) {
         // With nothing given the operation is 0 and both halves of the full name read <unknown>.
         EXPECT_EQ(e.GetAccountOperationType(), 0u);
         EXPECT_EQ(e.GetAccountFullName(), u"<unknown>\\<unknown>");
       }},
      {"user creation: operation of the wrong size", 0x20002F,
       [](RawValueNotification& n) { n.Inner().SetNumber(u"OperationType", 5); },
       [](const CEventWMI& e) { EXPECT_EQ(e.GetAccountOperationType(), 0u); }},
      {"group modification", 0x200030,
       [](RawValueNotification& n) {
         // A 4-byte OperationType, as in the row before, is refused and leaves 0. Group
         // modification, code 0x200030, type 63: the byte OperationType 0 stays 0, and SID names
         // the member, resolved through the staged machine to PC\alice. IsLocal sets the account
         // flag, not the logon one.
         n.Inner().SetByte(u"OperationType", 0);
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"GroupSID", u"S-1-5-32-544");
         n.Inner().SetText(u"GroupName", u"Administrators");
         n.Inner().SetText(u"SID", kAliceSid);
         n.Inner().SetByte(u"IsLocal", 1);
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 63u);
         EXPECT_EQ(e.GetAccountOperationType(), 0u);
         EXPECT_EQ(e.GetAccountTimestamp(), kStamp);
         EXPECT_EQ(e.GetGroupSid(), u"S-1-5-32-544");
         EXPECT_EQ(e.GetGroupName(), u"Administrators");
         EXPECT_EQ(e.GetMemberSid(), kAliceSid);
         EXPECT_EQ(e.GetMemberName(), u"alice");
         EXPECT_EQ(e.GetMemberDomain(), u"PC");
         EXPECT_EQ(e.GetMemberFullName(), u"PC\\alice");
         EXPECT_TRUE(e.IsAccountLocal());
         EXPECT_FALSE(e.IsLogonLocal());
       }},
      {"group modification of an unknown member", 0x200030,
       [](RawValueNotification& n) { n.Inner().SetText(u"SID", u"S-1-5-21-7-7-7-7"); },
       [](const CEventWMI& e) {
         // A SID the staged machine does not know leaves the member name, domain and full name as
         // <unknown>.
         EXPECT_EQ(e.GetMemberName(), u"<unknown>");
         EXPECT_EQ(e.GetMemberDomain(), u"<unknown>");
         EXPECT_EQ(e.GetMemberFullName(), u"<unknown>\\<unknown>");
       }},
      {"password reset attempt", 0x20003C,
       [](RawValueNotification& n) {
         // Password reset, code 0x20003C, type 77: unlike user creation, the timestamp goes to the
         // WMI timestamp. LogonId is read at 4 bytes, and the target SID, name and domain fill
         // their own fields.
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"SID", u"S-1-5-21-1");
         n.Inner().SetText(u"Name", u"admin");
         n.Inner().SetText(u"Domain", u"CORP");
         n.Inner().SetNumber(u"LogonId", 0x3E7);
         n.Inner().SetText(u"TargetSID", u"S-1-5-21-2");
         n.Inner().SetText(u"TargetName", u"bob");
         n.Inner().SetText(u"TargetDomain", u"CORP");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 77u);
         EXPECT_EQ(e.GetWmiTimestamp(), kStamp);
         EXPECT_EQ(e.GetAccountSid(), u"S-1-5-21-1");
         EXPECT_EQ(e.GetAccountName(), u"admin");
         EXPECT_EQ(e.GetAccountDomain(), u"CORP");
         EXPECT_EQ(e.GetLogonId(), 0x3E7u);
         EXPECT_EQ(e.GetTargetSid(), u"S-1-5-21-2");
         EXPECT_EQ(e.GetTargetAccountName(), u"bob");
         EXPECT_EQ(e.GetTargetDomain(), u"CORP");
       }},
      {"password reset attempt without names", 0x20003C,
       [](RawValueNotification& n) { n.Inner().SetNumber64(u"LogonId", 0x3E7); },
       [](const CEventWMI& e) {
         // Missing names and domains read <unknown> on both the acting and the target side.
         EXPECT_EQ(e.GetAccountName(), u"<unknown>");
         EXPECT_EQ(e.GetAccountDomain(), u"<unknown>");
         EXPECT_EQ(e.GetTargetAccountName(), u"<unknown>");
         EXPECT_EQ(e.GetTargetDomain(), u"<unknown>");
         EXPECT_EQ(e.GetLogonId(), 0u);  // only a 4-byte logon id is read
       }},
      {"account changed", 0x20003E,
       [](RawValueNotification& n) {
         // Account changed, code 0x20003E, type 79: every text and number is copied as given, and
         // UserProfilePath is read whole without its NUL.
         n.Inner().SetText(u"TargetName", u"bob");
         n.Inner().SetText(u"SAMAccountName", u"bob");
         n.Inner().SetText(u"UserDisplayName", u"Bob B");
         n.Inner().SetText(u"UserPrincipalName", u"bob@corp");
         n.Inner().SetText(u"UserHomeDirectory", u"\\\\srv\\home\\bob");
         n.Inner().SetText(u"UserHomeDrive", u"H:");
         n.Inner().SetText(u"UserScriptPath", u"logon.cmd");
         n.SetUnterminatedText(u"UserProfilePath", u"\\\\srv\\p");
         n.Inner().SetNumber(u"PrimaryGroupId", 513);
         n.Inner().SetNumber(u"OldUACValue", 0x10);
         n.Inner().SetNumber(u"NewUACValue", 0x210);
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 79u);
         EXPECT_EQ(e.GetTargetAccountName(), u"bob");
         EXPECT_EQ(e.GetSamAccountName(), u"bob");
         EXPECT_EQ(e.GetUserDisplayName(), u"Bob B");
         EXPECT_EQ(e.GetUserPrincipalName(), u"bob@corp");
         EXPECT_EQ(e.GetUserHomeDirectory(), u"\\\\srv\\home\\bob");
         EXPECT_EQ(e.GetUserHomeDrive(), u"H:");
         EXPECT_EQ(e.GetUserScriptPath(), u"logon.cmd");
         EXPECT_EQ(e.GetUserProfilePath(), u"\\\\srv\\p");
         EXPECT_EQ(e.GetPrimaryGroupId(), 513u);
         EXPECT_EQ(e.GetOldUacValue(), 0x10u);
         EXPECT_EQ(e.GetNewUacValue(), 0x210u);
       }},
  });
}

TEST_F(EventWmiTest, ServicesLogonsTasksAndFilters) {
  RunRows({
      {"service installation", 0x20003D,
       [](RawValueNotification& n) {
         // Service installation, code 0x20003D, type 78: LogonClientMachine and its IP fill the
         // remote host name and the client IP, and IsLocal sets the account flag.
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"SID", u"S-1-5-18");
         n.Inner().SetText(u"Name", u"SYSTEM");
         n.Inner().SetText(u"Domain", u"NT AUTHORITY");
         n.Inner().SetNumber(u"LogonId", 0x3E7);
         n.Inner().SetText(u"ServiceName", u"svc");
         n.Inner().SetText(u"ServiceCommandLine", u"C:\\svc.exe -k");
         n.Inner().SetText(u"ServiceAccount", u"LocalSystem");
         n.Inner().SetNumber(u"ServiceType", 0x10);
         n.Inner().SetNumber(u"ServiceStart", 2);
         n.Inner().SetText(u"LogonClientMachine", u"PC6");
         n.Inner().SetText(u"LogonClientMachineIP", u"10.0.0.6");
         n.Inner().SetByte(u"IsLocal", 1);
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 78u);
         EXPECT_EQ(e.GetWmiTimestamp(), kStamp);
         EXPECT_EQ(e.GetAccountSid(), u"S-1-5-18");
         EXPECT_EQ(e.GetAccountName(), u"SYSTEM");
         EXPECT_EQ(e.GetAccountDomain(), u"NT AUTHORITY");
         EXPECT_EQ(e.GetLogonId(), 0x3E7u);
         EXPECT_EQ(e.GetServiceName(), u"svc");
         EXPECT_EQ(e.GetServiceCommandLine(), u"C:\\svc.exe -k");
         EXPECT_EQ(e.GetServiceAccount(), u"LocalSystem");
         EXPECT_EQ(e.GetServiceType(), 0x10u);
         EXPECT_EQ(e.GetServiceStart(), 2u);
         EXPECT_EQ(e.GetRemoteHostName(), u"PC6");
         EXPECT_EQ(e.GetClientMachineIp(), u"10.0.0.6");
         EXPECT_TRUE(e.IsAccountLocal());
       }},
      {"service installation without a logon id", 0x20003D,
       [](RawValueNotification& n) { n.Inner().SetByte(u"ServiceType", 1); },
       [](const CEventWMI& e) {
         // A byte ServiceType is refused. With no LogonId or names, the id stays 0 and the account
         // name is <unknown>.
         EXPECT_EQ(e.GetLogonId(), 0u);
         EXPECT_EQ(e.GetServiceType(), 0u);
         EXPECT_EQ(e.GetAccountName(), u"<unknown>");
       }},
      {"logon attempt", 0x200053,
       [](RawValueNotification& n) {
         // Logon attempt, code 0x200053, type 84: ProcessId is taken at 8 bytes and keeps its
         // upper half, 0x100000004, and GUID fills both GUID getters. RemotePort stays text rather
         // than being parsed as in the session-login event.
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"RemoteMachine", u"PC8");
         n.Inner().SetText(u"User", u"u");
         n.Inner().SetText(u"Domain", u"D");
         n.Inner().SetText(u"RemoteUser", u"ru");
         n.Inner().SetText(u"RemoteDomain", u"RD");
         n.Inner().SetText(u"Process", u"lsass.exe");
         n.Inner().SetNumber64(u"ProcessId", 0x100000004);
         n.Inner().SetNumber(u"LogonId", 9);
         n.Inner().SetText(u"GUID", u"{0-1}");
         n.Inner().SetText(u"RemotePort", u"445");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 84u);
         EXPECT_EQ(e.GetLoginAttemptRemoteMachine(), u"PC8");
         EXPECT_EQ(e.GetLoginAttemptUser(), u"u");
         EXPECT_EQ(e.GetLoginAttemptDomain(), u"D");
         EXPECT_EQ(e.GetLoginAttemptRemoteUser(), u"ru");
         EXPECT_EQ(e.GetLoginAttemptRemoteDomain(), u"RD");
         EXPECT_EQ(e.GetLoginAttemptProcess(), u"lsass.exe");
         EXPECT_EQ(e.GetLoginAttemptProcessId(), 0x100000004u);
         EXPECT_EQ(e.GetLogonId(), 9u);
         EXPECT_EQ(e.GetLoginAttemptGuid(), u"{0-1}");
         EXPECT_EQ(e.GetLoginAttemptSecondGuid(), u"{0-1}");
         EXPECT_EQ(e.GetLoginAttemptRemotePort(), u"445");
       }},
      {"logon attempt: process id of the wrong size", 0x200053,
       [](RawValueNotification& n) { n.Inner().SetNumber(u"ProcessId", 4); },
       [](const CEventWMI& e) { EXPECT_EQ(e.GetLoginAttemptProcessId(), 0u); }},
      {"scheduled task", 0x200056,
       [](RawValueNotification& n) {
         // A 4-byte ProcessId, as in the row before, leaves the id 0. Scheduled task, code
         // 0x200056, type 85: here IsLocal sets the logon flag, not the account flag.
         // ClientProcessId becomes the target key and path, and ClientParentProcessId becomes the
         // acting process and image path.
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"LogonClientMachine", u"PC9");
         n.Inner().SetText(u"LogonClientMachineIP", u"10.0.0.9");
         n.Inner().SetText(u"Name", u"u");
         n.Inner().SetText(u"Domain", u"D");
         n.Inner().SetText(u"SID", u"S-1-5-21-3");
         n.Inner().SetText(u"Process", u"svchost.exe");
         n.Inner().SetNumber(u"Type", 3);
         n.Inner().SetText(u"AuthType", u"NTLM");
         n.Inner().SetByte(u"IsLocal", 1);
         n.Inner().SetText(u"LogonPort", u"135");
         n.Inner().SetText(u"TaskName", u"\\Updater");
         n.Inner().SetText(u"TaskContent", u"<Task/>");
         n.Inner().SetNumber(u"TaskOperationType", 2);
         n.Inner().SetNumber(u"ClientProcessId", kAliceEditor);
         n.Inner().SetNumber(u"ClientParentProcessId", kAliceProcess);
         n.Inner().SetText(u"MachineName", u"HOST1");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 85u);
         EXPECT_EQ(e.GetRemoteHostName(), u"PC9");
         EXPECT_EQ(e.GetClientMachineIp(), u"10.0.0.9");
         EXPECT_EQ(e.GetAccountName(), u"u");
         EXPECT_EQ(e.GetAccountDomain(), u"D");
         EXPECT_EQ(e.GetAccountSid(), u"S-1-5-21-3");
         EXPECT_EQ(e.GetLoginAttemptProcess(), u"svchost.exe");
         EXPECT_EQ(e.GetLogonTypeValue(), 3u);
         EXPECT_EQ(e.GetAuthType(), u"NTLM");
         EXPECT_TRUE(e.IsLogonLocal());
         EXPECT_FALSE(e.IsAccountLocal());
         EXPECT_EQ(e.GetLogonPort(), u"135");
         EXPECT_EQ(e.GetTaskName(), u"\\Updater");
         EXPECT_EQ(e.GetTaskContent(), u"<Task/>");
         EXPECT_EQ(e.GetTaskOperationType(), 2u);
         EXPECT_EQ(e.GetTargetProcessKey(), kAliceEditor);
         EXPECT_TRUE(EndsWith(e.GetTargetPath(), u"editor.exe")) << Narrow(e.GetTargetPath());
         EXPECT_EQ(e.GetProcessKey(), kAliceProcess);
         EXPECT_TRUE(EndsWith(e.GetImagePath(), u"explorer.exe"));
         EXPECT_EQ(e.GetWmiMachineName(), u"HOST1");
       }},
      {"special privileges", 0x200057,
       [](RawValueNotification& n) {
         // Special privileges, code 0x200057, type 86: User and Domain fill only the login-attempt
         // fields, leaving the login domain name empty. PrivilegeList is read whole without its
         // NUL.
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetText(u"LogonClientMachine", u"PC1");
         n.Inner().SetText(u"LogonClientMachineIP", u"10.0.0.1");
         n.Inner().SetText(u"User", u"u");
         n.Inner().SetText(u"Domain", u"D");
         n.Inner().SetText(u"Process", u"p.exe");
         n.Inner().SetNumber(u"Type", 10);
         n.Inner().SetText(u"AuthType", u"Kerberos");
         n.Inner().SetByte(u"IsLocal", 0);
         n.Inner().SetText(u"LogonPort", u"0");
         n.Inner().SetText(u"GUID", u"{2}");
         n.SetUnterminatedText(u"PrivilegeList", u"SeDebugPrivilege");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 86u);
         EXPECT_EQ(e.GetRemoteHostName(), u"PC1");
         EXPECT_EQ(e.GetClientMachineIp(), u"10.0.0.1");
         EXPECT_EQ(e.GetLoginAttemptUser(), u"u");
         EXPECT_EQ(e.GetLoginAttemptDomain(), u"D");
         EXPECT_TRUE(e.GetLoginDomainName().empty());
         EXPECT_EQ(e.GetLoginAttemptProcess(), u"p.exe");
         EXPECT_EQ(e.GetLogonTypeValue(), 10u);
         EXPECT_EQ(e.GetAuthType(), u"Kerberos");
         EXPECT_FALSE(e.IsLogonLocal());
         EXPECT_EQ(e.GetLogonPort(), u"0");
         EXPECT_EQ(e.GetLoginAttemptGuid(), u"{2}");
         EXPECT_EQ(e.GetPrivilegeList(), u"SeDebugPrivilege");
       }},
      {"filtering-platform operation", 0x20005C,
       [](RawValueNotification& n) {
         // Filtering-platform operation, code 0x20005C, type 88: a 4-byte ProcessId and Operation,
         // plus the User and Name texts, fill their WMI fields.
         n.Inner().SetNumber64(u"Timestamp", kStamp);
         n.Inner().SetNumber(u"ProcessId", 1234);
         n.Inner().SetNumber(u"Operation", 3);
         n.Inner().SetText(u"User", u"u");
         n.Inner().SetText(u"Name", u"filter-1");
       },
       [](const CEventWMI& e) {
         EXPECT_EQ(e.GetOperationType(), 88u);
         EXPECT_EQ(e.GetWmiTimestamp(), kStamp);
         EXPECT_EQ(e.GetWmiProcessId(), 1234u);
         EXPECT_EQ(e.GetWmiOperationCode(), 3u);
         EXPECT_EQ(e.GetWmiUser(), u"u");
         EXPECT_EQ(e.GetWmiObjectName(), u"filter-1");
       }},
  });
}

// Called directly with code 0x200099, outside the codes above, CreateEventWMI sets only the event
// id; the type stays 556, and Name and Timestamp are ignored. A null notification, even with a
// known code, still yields an event of type 556.
TEST_F(EventWmiTest, AnotherCodeSetsOnlyTheEventId) {
  auto notification = NotificationObject::Make(0x200099);
  notification->SetEventId(5);
  notification->SetText(u"Name", u"n");
  notification->SetNumber64(u"Timestamp", kStamp);
  auto event = CreateEventWMI(notification.get(), 0x200099);
  const auto& wmi = dynamic_cast<const CEventWMI&>(*event);
  EXPECT_EQ(wmi.GetEventId(), 5u);
  EXPECT_EQ(wmi.GetOperationType(), 556u);
  EXPECT_TRUE(wmi.GetAccountName().empty());
  EXPECT_EQ(wmi.GetWmiTimestamp(), 0u);
  EXPECT_EQ(CreateEventWMI(nullptr, 0x20002F)->GetOperationType(), 556u);
}

}  // namespace
}  // namespace EventsTest
