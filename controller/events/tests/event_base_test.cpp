// The event base: neutral defaults, the setters' operation-type filters, the
// token and user of the acting process, the identity key, the remote-writer
// walk and the notification text helper.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "controller/events/event_base.h"
#include "controller/events/event_registries.h"
#include "controller/util/files/account_names.h"
#include "events_test_support.h"
#include "host/notification_object.h"
#include "platform/os/handles.h"

namespace EventsTest {
namespace {

using Vexo::Controller::CEventBase;

class EventBaseTest : public EventsTestBase {};

TEST_F(EventBaseTest, AFreshEventAnswersTheNeutralDefaults) {
  CEventBase event;
  struct Case {
    const char* getter;
    std::function<int64_t(const CEventBase&)> read;
    int64_t expected;
  };
  // The getters with non-zero or negative defaults: several at -1, both response actions at 26,
  // and operation type 556. The others in the table start at 0.
  const Case cases[] = {
      {"GetLoginActionType", [](const CEventBase& e) { return e.GetLoginActionType(); }, -1},
      {"GetRecordItem0A", [](const CEventBase& e) { return e.GetRecordItem0A(); }, -1},
      {"GetRemediationActionId", [](const CEventBase& e) { return e.GetRemediationActionId(); }, -1},
      {"GetAntiExploitResponseAction", [](const CEventBase& e) { return e.GetAntiExploitResponseAction(); }, 26},
      {"GetInjectionResponseAction", [](const CEventBase& e) { return e.GetInjectionResponseAction(); }, 26},
      {"GetSourcePort", [](const CEventBase& e) { return e.GetSourcePort(); }, 0},
      {"GetBytesSent", [](const CEventBase& e) { return static_cast<int64_t>(e.GetBytesSent()); }, 0},
      {"GetOperationTime", [](const CEventBase& e) { return static_cast<int64_t>(e.GetOperationTime()); }, 0},
      {"GetFingerprintCount", [](const CEventBase& e) { return e.GetFingerprintCount(); }, 0},
      {"IsRedirected", [](const CEventBase& e) { return e.IsRedirected(); }, 0},
      {"GetRecordItem31", [](const CEventBase& e) { return e.GetRecordItem31(); }, 0},
      {"GetOperationType", [](const CEventBase& e) { return e.GetOperationType(); }, 556},
      {"GetSessionId", [](const CEventBase& e) { return e.GetSessionId(); }, -1},
      {"GetSampleNotificationFormat", [](const CEventBase& e) { return e.GetSampleNotificationFormat(); }, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(event), c.expected) << c.getter;
  }
  // Text views share one empty text; copies are new empty texts.
  EXPECT_EQ(&event.GetUrl(), &Vexo::Controller::EmptyEventText());
  // Two different getters return the same address, which shows they hand out one shared empty
  // text.
  EXPECT_EQ(&event.GetJa4Fingerprint(), &event.GetDeviceManufacturer());
  EXPECT_TRUE(event.GetRuleId().empty());
  EXPECT_TRUE(event.GetWmiObjectName().empty());
  // Pointers: null, but the 16-byte blocks and the closed connection are
  // shared zero values.
  EXPECT_EQ(event.GetClipboardText(), nullptr);
  EXPECT_EQ(event.GetRegistryValueData(), nullptr);
  EXPECT_EQ(event.GetDnsStatistics(), nullptr);
  EXPECT_EQ(event.GetRemediationActionParams(), nullptr);
  // The MD5 and the file key are one shared block of 16 zero bytes.
  EXPECT_EQ(event.GetMd5(), event.GetFileKey());
  EXPECT_EQ(std::count(event.GetMd5(), event.GetMd5() + 16, 0), 16);
  ASSERT_NE(event.GetClosedConnection(), nullptr);
  EXPECT_EQ(event.GetClosedConnection()->bytesSent, 0u);
  // The default operation type 556 is the one named OPERATION_LAST.
  EXPECT_EQ(Vexo::Controller::GetOperationTypeName(static_cast<int32_t>(event.GetOperationType())), u"OPERATION_LAST");
}

TEST_F(EventBaseTest, SettersKeepOnlyTheFieldsTheOperationTypeCarries) {
  Stage(EventsMachine());
  struct Case {
    uint32_t type;
    bool commandLine, targetProcess, targetThread, registryTarget;
  };
  // Only types 0 and 46 keep the command line, only 17 keeps the target thread, and only 12 and
  // 205 count as registry targets.
  const Case cases[] = {
      // clang-format off
      {0, true, true, false, false},    {1, false, false, false, false}, {12, false, false, false, true},
      {17, false, true, true, false},   {46, true, true, false, false},  {85, false, true, false, false},
      {205, false, false, false, true}, {556, false, false, false, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    CEventBase event;
    event.SetOperationType(c.type);
    // The two trailing spaces are trimmed, and only types that keep a command line report "cmd.exe
    // /c dir".
    event.SetCommandLine(u"cmd.exe /c dir  ");
    event.SetTargetProcessKey(0x100000002);
    event.SetTargetThreadKey(77);
    event.SetTargetPath(u"\\\\?\\UNC\\PC\\c$\\Data\\report.doc");
    SCOPED_TRACE(c.type);
    EXPECT_EQ(event.GetCommandLine(), c.commandLine ? u"cmd.exe /c dir" : u"");
    EXPECT_EQ(event.GetTargetProcessKey(), c.targetProcess ? 0x100000002u : 0u);
    EXPECT_EQ(event.GetTargetThreadKey(), c.targetThread ? 77u : 0u);
    EXPECT_EQ(event.HasRegistryTarget(), c.registryTarget);
    // The plain target path is kept as given for every type; only its canonical form depends on
    // the type.
    EXPECT_EQ(event.GetTargetPath(), u"\\\\?\\UNC\\PC\\c$\\Data\\report.doc");
    // A registry target stays as given; any other target is canonized (the
    // machine's own share becomes its folder).
    EXPECT_EQ(event.GetCanonicalTargetPath(),
              c.registryTarget ? u"\\\\?\\UNC\\PC\\c$\\Data\\report.doc" : u"\\\\?\\C:\\Data\\report.doc");
  }
}

TEST_F(EventBaseTest, PathsAreKeptWithTheirCanonicalForm) {
  Stage(EventsMachine());
  CEventBase event;
  // A local image path is already canonical, so both forms are the same. A UNC path to the
  // machine's own c$ share canonizes to \\?\C:.
  event.SetOperationType(1);
  event.SetPath(u"C:\\Windows\\explorer.exe");
  event.SetTargetPath(u"\\\\?\\UNC\\PC\\c$\\Data\\report.doc");
  EXPECT_EQ(event.GetImagePath(), u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(event.GetCanonicalImagePath(), u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(event.GetTargetPath(), u"\\\\?\\UNC\\PC\\c$\\Data\\report.doc");
  EXPECT_EQ(event.GetCanonicalTargetPath(), u"\\\\?\\C:\\Data\\report.doc");
}

TEST_F(EventBaseTest, AuthorizationIdIsWrittenOnlyOnce) {
  CEventBase event;
  // Only the first call takes effect; the second value, 6, is ignored.
  event.SetAuthorizationId(5);
  event.SetAuthorizationId(6);
  EXPECT_EQ(event.GetAuthorizationId(), 5u);
}

TEST_F(EventBaseTest, UserNameSources) {
  Stage(EventsMachine());
  services.AddEntry(3000, u"PC\\carol");

  CEventBase system;
  // Process key 4 answers NT AUTHORITY\SYSTEM even though a user name text was set.
  system.SetProcessKey(4);
  system.SetUserNameText(u"PC\\mallory");
  EXPECT_EQ(system.GetUserName(), u"NT AUTHORITY\\SYSTEM");

  CEventBase none;
  EXPECT_EQ(none.GetUserName(), u"");

  // For any other known process, a given user name text is returned as it stands.
  CEventBase given;
  given.SetProcessKey(kAliceProcess);
  given.SetUserNameText(u"DOM\\bob");
  EXPECT_EQ(given.GetUserName(), u"DOM\\bob");

  // The machine knows the running process's user.
  CEventBase running;
  running.SetProcessKey(kAliceProcess);
  EXPECT_EQ(running.GetUserName(), u"PC\\alice");

  // A process the machine does not know: the controller's entry answers.
  CEventBase cached;
  cached.SetProcessKey(3000);
  EXPECT_EQ(cached.GetUserName(), u"PC\\carol");

  // A key that is neither running on the machine nor held in an entry answers
  // "<unknown>\<unknown>" for both parts.
  CEventBase unknown;
  unknown.SetProcessKey(3001);
  EXPECT_EQ(unknown.GetUserName(), u"<unknown>\\<unknown>");
}

TEST_F(EventBaseTest, TokensComeFromTheEventOrOnceFromTheProcessEntry) {
  Stage(EventsMachine());
  services.AddEntry(3000, u"PC\\carol");
  // A real impersonation token of a running process is put into entry 3000 so that the event can
  // take it from there.
  Vexo::Os::HANDLE processToken = Vexo::Controller::OpenProcessImpersonationToken(kAliceProcess);
  ASSERT_NE(processToken, nullptr);
  services.entries[3000]->token = processToken;
  {
    CEventBase event;
    EXPECT_EQ(event.GetUserToken(), nullptr);  // process key 0
    event.SetProcessKey(3000);
    EXPECT_EQ(event.GetUserToken(), processToken);
    // Asking twice still counts a single acquire of the entry, so the token comes from the entry
    // only once.
    EXPECT_EQ(event.GetUserToken(), processToken);
    EXPECT_EQ(services.acquired, 1);

    // An explicit token is kept as a duplicate of its own and wins.
    event.SetUserToken(processToken);
    Vexo::Os::HANDLE kept = event.GetUserToken();
    EXPECT_NE(kept, nullptr);
    EXPECT_NE(kept, processToken);
    // Setting the same token again keeps the first duplicate rather than making a new one.
    event.SetUserToken(processToken);
    EXPECT_EQ(event.GetUserToken(), kept);

    // The entry is held, so the event does not register another token.
    EXPECT_FALSE(event.UpdateUserToken(3000, processToken));
  }
  // Leaving the scope destroys the event, which releases the held entry exactly once.
  EXPECT_EQ(services.released, 1);

  CEventBase fresh;
  // An event holding no entry registers a token for key 3002, but refuses key 0. Only 3002 reaches
  // the update list.
  EXPECT_TRUE(fresh.UpdateUserToken(3002, nullptr));
  EXPECT_FALSE(fresh.UpdateUserToken(0, nullptr));
  EXPECT_EQ(services.updatedKeys, std::vector<uint64_t>{3002});
  Vexo::Os::CloseHandle(processToken);
}

TEST_F(EventBaseTest, IdentityKeyCountsAModificationAsACreation) {
  Stage(EventsMachine());
  std::u16string keys[2];
  // Types 1 and 2 give the same key. The key is "1.000000" followed by the upper-cased canonical
  // image path and canonical target path, with the own-machine share already turned into \\?\C:.
  for (uint32_t type : {1u, 2u}) {
    CEventBase event;
    event.SetOperationType(type);
    event.SetPath(u"C:\\Windows\\explorer.exe");
    event.SetTargetPath(u"\\\\?\\UNC\\PC\\c$\\Data\\new.exe");
    event.GetIdentityKey(keys[type - 1]);
  }
  EXPECT_EQ(keys[0], u"1.000000C:\\WINDOWS\\EXPLORER.EXE\\\\?\\C:\\DATA\\NEW.EXE");
  EXPECT_EQ(keys[0], keys[1]);
}

constexpr std::array<uint8_t, 16> kMd5 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Vexo::Controller::AgentProcessEntry Related(uint8_t remote, uint8_t first, std::u16string third) {
  Vexo::Controller::AgentProcessEntry entry;
  entry.remoteFlag = remote;
  entry.firstFlag = first;
  entry.address = {10, 0, 0, 7};
  entry.addressLength = 4;
  entry.peerHost = u"WS-9";
  entry.peerUser = u"CORP\\eve";
  entry.thirdText = std::move(third);
  return entry;
}

TEST_F(EventBaseTest, RemoteWriterIsCopiedIntoTheEventAndMarkedOnTheRecords) {
  auto* record = reinterpret_cast<Vexo::Controller::FileRecord*>(0x10);
  CEventBase event;
  EXPECT_FALSE(event.ResolveRemoteWriter(std::array<uint8_t, 16>{}, record, false));
  EXPECT_FALSE(event.IsRemoteWriterResolved());
  EXPECT_EQ(services.historyAsked, 0);

  // The walk passes over the first entry, which has neither flag, and stops at the second, which
  // is remote. The dotted address, host, user and "b" are copied from it, and "c" is never
  // reached.
  services.related = {Related(0, 0, u"a"), Related(1, 0, u"b"), Related(0, 1, u"c")};
  EXPECT_TRUE(event.ResolveRemoteWriter(kMd5, record, false));
  EXPECT_EQ(event.GetRemoteAddress(), u"10.0.0.7");
  EXPECT_EQ(event.GetRemoteHostName(), u"WS-9");
  EXPECT_EQ(event.GetRemoteUser(), u"CORP\\eve");
  EXPECT_EQ(event.GetRelatedText(), u"b");  // the walk stopped at the writer
  EXPECT_EQ(services.fileRecordFlags, 0x410u);
  EXPECT_EQ(services.processRecordFlags, 0x10u);

  // Answered from the record's flag, without asking again.
  services.fileRecordFlags = 0;
  EXPECT_FALSE(event.ResolveRemoteWriter(kMd5, record, false));
  EXPECT_EQ(services.historyAsked, 1);
  // With the last argument true, the history is asked again even though the record's flag would
  // answer. The count rises to 2 and the result is true.
  EXPECT_TRUE(event.ResolveRemoteWriter(kMd5, record, true));
  EXPECT_EQ(services.historyAsked, 2);
}

TEST_F(EventBaseTest, RemoteWriterForAPathRecordMarksOnlyTheRecord) {
  auto* record = reinterpret_cast<Vexo::Controller::PathRecord*>(0x20);
  // The only entry has the first flag but is not remote. The path record is marked 0x10, nothing
  // is copied into the event, and a repeat call is answered false from the record.
  services.related = {Related(0, 1, u"local")};
  CEventBase event;
  EXPECT_TRUE(event.ResolveRemoteWriterForRecord(kMd5, u"C:\\a.exe", record, false));
  EXPECT_EQ(services.pathRecordFlags, 0x10u);
  EXPECT_TRUE(event.GetRemoteAddress().empty());
  EXPECT_TRUE(event.GetRelatedText().empty());
  EXPECT_FALSE(event.ResolveRemoteWriterForRecord(kMd5, u"C:\\a.exe", record, false));

  services.related = {Related(1, 0, u"remote")};
  // Forced, with a remote entry, the lookup adds 0x400 to the record's flags, giving 0x410.
  EXPECT_TRUE(event.ResolveRemoteWriterForRecord(kMd5, u"C:\\a.exe", record, true));
  EXPECT_EQ(services.pathRecordFlags, 0x410u);
}

TEST_F(EventBaseTest, NotificationTextsAreReadWithinTheirValue) {
  auto notification = Vexo::Host::NotificationObject::Make(0x200014);
  notification->SetText(u"Path", u"C:\\a.exe");
  notification->SetNumber(u"Count", 3);
  // A text value whose units carry no NUL ends at the value's end.
  const HostValueField raw{kHostValueText, 3, const_cast<char16_t*>(u"abcdef")};
  ASSERT_EQ(notification->AddValue(u"Raw", &raw), 0x80000101u);  // the stand-in refuses it

  std::u16string text = u"kept";
  // A number value gives 0x80000000 and a missing name gives a negative result, and both leave the
  // text unchanged. Only the text value fills it and returns 0.
  EXPECT_EQ(Vexo::Controller::ReadNotificationText(notification.get(), u"Count", text), 0x80000000u);
  EXPECT_EQ(text, u"kept");
  EXPECT_LT(static_cast<int32_t>(Vexo::Controller::ReadNotificationText(notification.get(), u"Missing", text)), 0);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(Vexo::Controller::ReadNotificationText(notification.get(), u"Path", text), 0u);
  EXPECT_EQ(text, u"C:\\a.exe");
  EXPECT_EQ(notification->OutstandingValues(), 0u);
}

}  // namespace
}  // namespace EventsTest
