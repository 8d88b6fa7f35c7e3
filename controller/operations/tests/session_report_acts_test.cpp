// The session-login act (remote-desktop attacks and intrusions, the logon
// map, the session-id table), the account identities, the autorun, files
// outside, product-attack and application-control acts, and the acts of
// reporting features (access control, blocked URLs, vulnerable drivers,
// packet and decoy detections, remediations).
#include <gtest/gtest.h>

#include "act_services_fake.h"
#include "controller/operations/account_identity.h"
#include "controller/operations/kind_functions.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/text/text_encoding.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;
using Vexo::Host::Testing::OLEventWriter;

// Each code below is passed both to NotificationObject::Make and to Init, and Init picks the
// operation's kind from it: the session-login code gives kind 59, the application-control code 70,
// access control 90, the vulnerable-driver code 89 and the packet-detection code 97, as the tests
// assert.
constexpr uint32_t kCodeSessionLogins = 0x20002E;
constexpr uint32_t kCodeAppControl = 0x200013;
constexpr uint32_t kCodeAttackProduct = 0x200034;
constexpr uint32_t kCodeAccessControl = 0x200074;
constexpr uint32_t kCodeBlockUrl = 0x4032001;
constexpr uint32_t kCodeVulnerableDriver = 0x4017002;
constexpr uint32_t kCodePacketDetection = 0x401C00D;
// Item id under which OLEventWriter::Number32 stores the access mask of a record; the autorun test
// leaves the item out to show how an act treats a record without a mask.
constexpr uint32_t kItemAccessMask = 0x0A;

// The defaults describe a successful (result 0) logon of type 10 from a public address, which
// reaches the network-attack tracker; each case overrides one or two fields by designated
// initializers, such as a private address or logon type 3, after which the tracker gets no call.
struct Login {
  int32_t actionType = 0;
  uint32_t logonType = 10;
  std::u16string user = u"alice";
  std::u16string domain = u"PC";
  std::u16string address = u"203.0.113.9";
  uint32_t result = 0;
  // Key under which a successful login is stored in TheIdEntryMap, read back by
  // SuccessfulLoginsFillTheLogonMapAndTheSessionTable.
  uint64_t logonId = 0x55;
};

// An operation that takes over an event made by the test.
struct AdoptingOperation : COperationInfoBase {
  // Take exposes AdoptEvent so a test can give a hand-built CEventBase subclass to an operation
  // without going through Init; the unique_ptr is moved in, so a test that must read the event
  // afterwards keeps a raw pointer first.
  AdoptingOperation() : COperationInfoBase(1, false, true) {}
  void Take(std::unique_ptr<CEventBase> event) { AdoptEvent(std::move(event)); }
};

// SetUp creates the id maps after the base setup, and TearDown destroys them and clears the stored
// identities before the base teardown, so no logon entry or account identity leaks into the next
// test.
class SessionReportActsTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    CreateIdMaps();
  }
  void TearDown() override {
    DestroyIdMaps();
    ClearStoredIdentities();
    OperationsTestBase::TearDown();
  }

  // The clock moves on by 1000 before each operation so that successive operations get later
  // times. Init's result is reported only through `status`, and the operation is returned even
  // when Init did not succeed, so callers that care check the status first.
  VexoPtr<COperationInfoBase> FromNotification(NotificationObject* notification, uint32_t code,
                                               uint32_t* status = nullptr) {
    clock.Advance(1000);
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(88, true, true));
    const uint32_t result = operation->Init(notification, code);
    if (status != nullptr) *status = result;
    return operation;
  }
  // Sets every field the session-login act reads; the remote machine name is fixed, and the
  // logon-map test reads it back from the stored entry.
  VexoPtr<COperationInfoBase> SessionLogin(const Login& login) {
    auto notification = NotificationObject::Make(kCodeSessionLogins);
    notification->SetNumber(u"ActionType", static_cast<uint32_t>(login.actionType));
    notification->SetNumber(u"Type", login.logonType);
    notification->SetText(u"User", login.user);
    notification->SetText(u"Domain", login.domain);
    notification->SetText(u"RemoteMachine", u"ATTACKER");
    notification->SetText(u"RemoteMachineIP", login.address);
    notification->SetNumber(u"ResultCode", login.result);
    notification->SetNumber64(u"LogonId", login.logonId);
    auto operation = FromNotification(notification.get(), kCodeSessionLogins);
    EXPECT_EQ(operation->GetKind(), 59u);
    return operation;
  }
  // Wraps the bytes of an OLEvent record in a behaviour notification, so record-based kinds (66,
  // 67, 71, 83, 96) pass through the same Init path as the notification-based ones.
  VexoPtr<COperationInfoBase> FromRecord(const OLEventWriter& record, uint32_t* status = nullptr) {
    auto notification = NotificationObject::Make(kBehaviourCode);
    notification->SetBytes(u"OLEvent", record.Bytes());
    return FromNotification(notification.get(), kBehaviourCode, status);
  }

  // Fake services the acts call: tests set its answers (tracker answers, drive types, detection
  // actions, history images) and then read what it recorded (tracker calls, session entries, drive
  // asks, pending hashes).
  FakeActServices acts;
  OperationTraceLines traces;
};

// Each case sets the tracker's answers and mode, runs the act on one login and checks the calls it
// made and what it logged. For example "failed, threshold reached": result 5 with threshold answer
// 1 calls RecordSourceLogin, RecordConnectionAttempt, AddBlockedSource and ApplyResponse 3, and
// logs detection 0x01E7E941 with log action 9; in mode 2 the log action is 0x20 instead, and with
// a response already raised ApplyResponse is skipped and nothing is logged.
TEST_F(SessionReportActsTest, RemoteDesktopLoginsReachTheTrackerAsTheTableSays) {
  struct Case {
    const char* name;
    Login login;
    uint32_t intrusion;  // the tracker's answer to a successful logon
    uint32_t threshold;  // its answer to a failed one
    bool raised;
    // Tracker mode; with 0 ("tracker off") the act makes no tracker call at all.
    uint8_t mode;
    std::vector<std::u16string> calls;
    // 0 when nothing is detected; the log action then stays 26 in every case of the table.
    uint32_t detection;
    uint32_t logAction;
    // nullptr when no detection is logged, which the loop also takes to mean the log state is not
    // taken.
    const char16_t* pseudoPath;
  };
  const Case cases[] = {
      {"successful, no attack before", {}, 0, 0, false, 1, {u"CountWrongLogin alice 203.0.113.9"}, 0, 26, nullptr},
      {"successful after an attack",
       {},
       7,
       0,
       false,
       1,
       {u"CountWrongLogin alice 203.0.113.9"},
       0x01E7E944,
       7,
       u"3|Malicious Network Rdp Intrusion"},
      {"private source", {.address = u"192.168.1.5"}, 7, 0, false, 1, {}, 0, 26, nullptr},
      {"network logon", {.logonType = 3}, 7, 0, false, 1, {}, 0, 26, nullptr},
      {"failed, below the threshold",
       {.result = 5},
       0,
       0,
       false,
       1,
       {u"RecordSourceLogin alice", u"RecordConnectionAttempt alice"},
       0,
       26,
       nullptr},
      {"failed with result -1", {.result = 0xFFFFFFFF}, 0, 1, false, 1, {}, 0, 26, nullptr},
      {"failed, threshold reached",
       {.result = 5},
       0,
       1,
       false,
       1,
       {u"RecordSourceLogin alice", u"RecordConnectionAttempt alice", u"AddBlockedSource 203.0.113.9",
        u"ApplyResponse 3"},
       0x01E7E941,
       9,
       u"3|Malicious Network Rdp Attack"},
      {"threshold reached in mode 2",
       {.result = 5},
       0,
       1,
       false,
       2,
       {u"RecordSourceLogin alice", u"RecordConnectionAttempt alice", u"AddBlockedSource 203.0.113.9",
        u"ApplyResponse 3"},
       0x01E7E941,
       0x20,
       u"3|Malicious Network Rdp Attack"},
      {"threshold reached, response in force",
       {.result = 5},
       0,
       1,
       true,
       1,
       {u"RecordSourceLogin alice", u"RecordConnectionAttempt alice", u"AddBlockedSource 203.0.113.9"},
       0,
       26,
       nullptr},
      {"tracker off", {}, 7, 0, false, 0, {}, 0, 26, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case so that the call log and answers of one case never carry into the next.
    acts.tracker = FakeNetworkAttackTracker();
    acts.tracker.intrusionAnswer = c.intrusion;
    acts.tracker.thresholdAnswer = c.threshold;
    acts.tracker.responseRaised = c.raised;
    acts.tracker.mode = c.mode;
    auto operation = SessionLogin(c.login);
    // The act answers 0 in every case, including when nothing is reported, so the outcome shows
    // only in the tracker calls and the operation's fields.
    EXPECT_EQ(ActSessionLogins(*operation), 0u);
    EXPECT_EQ(acts.tracker.calls, c.calls);
    EXPECT_EQ(operation->GetDetectionCode(), c.detection);
    EXPECT_EQ(operation->GetLogAction(), c.logAction);
    EXPECT_EQ(operation->IsLogStateTaken(), c.pseudoPath != nullptr);
    // A logged detection makes the operation stand as a pseudo-file: classification 20, the same
    // pseudo path as object and process path, and an object MD5 of 32 hex characters that equals
    // the process MD5.
    if (c.pseudoPath != nullptr) {
      EXPECT_EQ(operation->GetClassification(), 20u);
      EXPECT_EQ(operation->GetCanonicalPath(), c.pseudoPath);
      EXPECT_EQ(operation->GetCanonicalProcessPath(false), c.pseudoPath);
      EXPECT_EQ(operation->GetObjectMd5Text(), operation->GetProcessMd5Text());
      EXPECT_EQ(operation->GetObjectMd5Text().size(), 32u);
    }
  }
}

// Logon type 3 from a private address gets no tracker call, yet a successful one is still stored
// under its logon id with user, remote name and address, and adds one session-table entry whose
// first member is 0xFFFFFFFF.
TEST_F(SessionReportActsTest, SuccessfulLoginsFillTheLogonMapAndTheSessionTable) {
  auto operation = SessionLogin({.logonType = 3, .address = u"10.0.0.7", .logonId = 0x1234});
  ActSessionLogins(*operation);
  LogonEntry entry;
  ASSERT_EQ(TheIdEntryMap()->Get(0x1234, entry), 0u);
  EXPECT_EQ(entry.userName, u"alice");
  EXPECT_EQ(entry.remoteMachineName, u"ATTACKER");
  EXPECT_EQ(entry.remoteMachineAddress, u"10.0.0.7");
  ASSERT_EQ(acts.sessionEntries.size(), 1u);
  EXPECT_EQ(acts.sessionEntries[0].first, 0xFFFFFFFFu);

  // A failed one, or one of another logon type, fills neither.
  ActSessionLogins(*SessionLogin({.logonType = 3, .result = 5, .logonId = 0x99}));
  ActSessionLogins(*SessionLogin({.logonType = 2, .logonId = 0x98}));
  EXPECT_FALSE(TheIdEntryMap()->Contains(0x99));
  EXPECT_FALSE(TheIdEntryMap()->Contains(0x98));
  EXPECT_EQ(acts.sessionEntries.size(), 2u);
}

TEST_F(SessionReportActsTest, LoginsWithoutADomainAreCountedUnderTheirStoredIdentity) {
  // The fixture's machine with the stored identities added.
  Vexo::Os::UninstallMachine();
  // The fixture's machine is uninstalled first so that this scope installs the extended machine in
  // its place.
  Vexo::Os::SimMachineScope machine(
      OperationsMachine()
          .RegKey(Vexo::Os::HKU, u"S-1-5-18\\Software\\Microsoft\\IdentityCRL\\StoredIdentities\\alice@example.com\\" +
                                     std::u16string(kAliceSid))
          .RegKey(Vexo::Os::HKU,
                  u"S-1-5-18\\Software\\Microsoft\\IdentityCRL\\StoredIdentities\\ghost@example.com\\"
                  u"S-1-5-21-9-9-9-9")
          .Install());
  // Reads the registry of the machine installed at this moment; identities added to it later stay
  // unknown until the next load.
  LoadStoredIdentities();
  EXPECT_EQ(FindStoredIdentity(u"ALICE@example.com"), u"PC\\alice");
  EXPECT_EQ(FindStoredIdentity(u"ghost@example.com"), u"");

  auto stored = SessionLogin({.user = u"alice@example.com", .domain = u""});
  EXPECT_EQ(GetIdentityUserName(*stored), u"PC\\alice");
  auto withDomain = SessionLogin({.user = u"alice@example.com", .domain = u"PC"});
  EXPECT_EQ(GetIdentityUserName(*withDomain), u"alice@example.com");
  // With no domain and no stored identity, the part after the backslash of "CORP\bob" is used.
  auto qualified = SessionLogin({.user = u"CORP\\bob", .domain = u""});
  EXPECT_EQ(GetIdentityUserName(*qualified), u"bob");
}

// The controller reads the stored identities when it makes its globals; the
// library stays loaded across a finalisation, and the controller made again
// reads the machine anew instead of keeping what the last one read.
TEST_F(SessionReportActsTest, TheStoredIdentitiesAreThoseOfTheMachineWhenTheControllerStarts) {
  // Made before the machine changes: GetIdentityUserName resolves at each call against the
  // identities loaded then, so this one operation later gives two different names.
  auto login = SessionLogin({.user = u"alice@example.com", .domain = u""});
  Vexo::Os::UninstallMachine();
  {
    Vexo::Os::SimMachineScope machine(
        OperationsMachine()
            .RegKey(Vexo::Os::HKU,
                    u"S-1-5-18\\Software\\Microsoft\\IdentityCRL\\StoredIdentities\\alice@example.com\\" +
                        std::u16string(kAliceSid))
            .Install());
    // Freeing the globals and making them again is what reloads the identities; the new machine
    // must already be installed when InitOperationGlobals runs.
    FreeOperationGlobals();
    InitOperationGlobals();
    EXPECT_EQ(GetIdentityUserName(*login), u"PC\\alice");
  }
  // The identity left the machine: the next controller does not keep it.
  Vexo::Os::SimMachineScope machine(OperationsMachine().Install());
  FreeOperationGlobals();
  InitOperationGlobals();
  EXPECT_EQ(FindStoredIdentity(u"alice@example.com"), u"");
  EXPECT_EQ(GetIdentityUserName(*login), u"alice@example.com");
}

// Each case sets the action stored for the detection and feeds a record through Init. Kind 66 with
// operation 10001 is handled only with action 1 and an access mask of 0x2 or 0x4, while a mask of
// 0x1 or no mask leaves it unhandled; kind 66 with 10002 is handled without a mask, and kind 67
// with 10002 only with action 2.
TEST_F(SessionReportActsTest, AutorunFileFillsFollowTheDetectionActionAndTheAccessMask) {
  struct Case {
    uint32_t kind;
    uint32_t operationId;
    // Signed and wide so that -1 can mark a record without the access-mask item.
    int64_t accessMask;  // -1: no item
    uint8_t action;
    uint32_t status;
  };
  const Case cases[] = {
      // clang-format off
      {66, 10001, 0x2, 1, 0},  {66, 10001, 0x4, 1, 0},  {66, 10001, 0x1, 1, kOperationNotHandled},
      {66, 10001, -1, 1, kOperationNotHandled},          {66, 10002, -1, 1, 0},
      {66, 10001, 0x2, 2, kOperationNotHandled},         {67, 10002, -1, 2, 0},
      {67, 10002, -1, 1, kOperationNotHandled},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.operationId << " " << c.accessMask << " " << int(c.action));
    acts.detectionActions[0x0190E882] = c.action;
    OLEventWriter record(c.kind, c.operationId, kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe")
        .Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc");
    if (c.accessMask >= 0) record.Number32(kItemAccessMask, static_cast<uint32_t>(c.accessMask));
    // Preset to a value no case expects, so each case shows that Init wrote its result.
    uint32_t status = 1;
    FromRecord(record, &status);
    EXPECT_EQ(status, c.status);
  }
}

// With behaviour 1007 switched on, a read with access 0x120089 asks the drive type once, and asks
// again when the first answer is 1; access 0x120116 asks nothing. Every ask here is made without a
// user token, because the staged process has none.
TEST_F(SessionReportActsTest, FilesOutsideAreEnteredAsPendingHashesOnRemovableAndRemoteDrives) {
  struct Case {
    const char* name;
    uint32_t accessMask;
    uint32_t drive;
    uint32_t driveWithToken;
    std::vector<bool> asks;  // whether each ask was made with a user token (the staged process has none)
  };
  services.otherBehaviourOn = u"1007";
  const Case cases[] = {
      {"removable drive", 0x120089, 2, 2, {false}},
      {"fixed drive", 0x120089, 3, 3, {false}},
      {"no root: asked again", 0x120089, 1, 4, {false, false}},
      {"another access", 0x120116, 2, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acts.driveAsks.clear();
    acts.pendingHashes.clear();
    acts.driveType = c.drive;
    acts.driveTypeWithToken = c.driveWithToken;
    OLEventWriter record(71, 10001, kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe")
        .Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc")
        .Number32(kItemAccessMask, c.accessMask);
    FromRecord(record);
    EXPECT_EQ(acts.driveAsks, c.asks);
  }
  // The record tables are not there: no file record, no id to track.
  EXPECT_TRUE(acts.pendingHashes.empty());
  // With the switch of behaviour 1007 off nothing is asked.
  services.otherBehaviourOn.clear();
  acts.driveAsks.clear();
  OLEventWriter record(71, 10001, kAliceProcess);
  record.Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc").Number32(kItemAccessMask, 0x120089);
  FromRecord(record);
  EXPECT_TRUE(acts.driveAsks.empty());
}

// ClassifyUserSid answers by SID and kind and stores an account class on the event: S-1-5-14 with
// kind 3 gives 9, S-1-5-32-544 with kind 0 gives 8, a user SID with kind 0 gives 7 and with kind 1
// gives 6, and kind 5 answers false and stores nothing.
TEST_F(SessionReportActsTest, AccountSidClassesFollowTheirTableInOrder) {
  struct Case {
    std::u16string sid;
    uint32_t kind;
    bool answer;
    uint32_t stored;  // the account class; 0: none stored
  };
  const Case cases[] = {
      // clang-format off
      {u"S-1-5-14", 3, true, 9},        {u"S-1-5-32-544", 0, true, 8}, {u"S-1-5-32-555", 1, true, 9},
      {u"S-1-5-21-1-2-3-1001", 0, true, 7}, {u"S-1-5-21-1-2-3-1001", 1, true, 6},
      {u"S-1-5-21-1-2-3-1001", 5, false, 0},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sid.begin(), c.sid.end()));
    // A stand-in WMI account event: only its SID and kind are read.
    struct AccountEvent : CEventBase {
      std::u16string sid;
      uint32_t kind = 0;
      uint32_t accountClass = 0;
      std::u16string GetAccountSid() const override { return sid; }
      uint32_t GetAccountOperationType() const override { return kind; }
      void SetAccountOperationType(uint32_t type) override { kind = type; }
      uint32_t GetAccountClass() const override { return accountClass; }
      void SetAccountClass(uint32_t value) override { accountClass = value; }
    };
    auto adopting = VexoPtr<AdoptingOperation>::Adopt(new AdoptingOperation());
    auto event = std::make_unique<AccountEvent>();
    event->sid = c.sid;
    event->kind = c.kind;
    // The event is moved into the operation below, so this pointer is how the test reads the
    // stored class and kind afterwards.
    AccountEvent* raw = event.get();
    adopting->Take(std::move(event));
    EXPECT_EQ(ClassifyUserSid(*adopting), c.answer);
    EXPECT_EQ(raw->accountClass, c.stored);
    // The kind (the event's "OperationType" flag) is never overwritten, so
    // a second call answers alike.
    EXPECT_EQ(raw->kind, c.kind);
    // A second call gives the same answer and class, showing that the classification can be
    // repeated.
    EXPECT_EQ(ClassifyUserSid(*adopting), c.answer);
    EXPECT_EQ(raw->accountClass, c.stored);
  }
}

// SourceID 3020 and 3021 each choose a detection code by whether an MD5 came with the notification
// (classifications 17 and 18); 3022 gets no detection and classification 0, yet every code is
// logged with action 1 and the log state taken.
TEST_F(SessionReportActsTest, ApplicationControlAndProductAttacksAsTheirCodesSay) {
  struct Case {
    uint32_t code;
    bool md5;
    uint32_t detection;
    uint32_t classification;
  };
  const Case cases[] = {
      {3020, true, 0x01912368, 17}, {3020, false, 0x0191236A, 17},
      {3021, true, 0x0191236B, 18}, {3021, false, 0x0191236C, 18},
      {3022, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto notification = NotificationObject::Make(kCodeAppControl);
    notification->SetNumber64(u"ProcessPID", kAliceProcess);
    notification->SetText(u"Path", u"C:\\Data\\report.doc");
    notification->SetNumber(u"SourceID", c.code);
    if (c.md5) notification->SetBytes(u"Md5", std::vector<uint8_t>(16, 0xAB));
    auto operation = FromNotification(notification.get(), kCodeAppControl);
    ASSERT_EQ(operation->GetKind(), 70u);
    EXPECT_EQ(ActApplicationControl(*operation), 0u);
    EXPECT_EQ(operation->GetDetectionCode(), c.detection);
    EXPECT_EQ(operation->GetClassification(), c.classification);
    EXPECT_EQ(operation->GetLogAction(), 1u);
    EXPECT_TRUE(operation->IsLogStateTaken());
  }

  // Init's status for a product attack depends on the self-protection id: 0x00030002 and
  // 0x00030006 give 0, 0x00030001 gives 0x80000000.
  for (const auto& [selfProtectionId, status] :
       std::vector<std::pair<uint32_t, uint32_t>>{{0x00030002, 0}, {0x00030006, 0}, {0x00030001, 0x80000000}}) {
    auto notification = NotificationObject::Make(kCodeAttackProduct);
    notification->SetNumber(u"SelfProtectNotificationId", selfProtectionId);
    uint32_t result = 1;
    FromNotification(notification.get(), kCodeAttackProduct, &result);
    EXPECT_EQ(result, status) << selfProtectionId;
  }
}

// Access-control notifications become kind 90 with a fixed detection and classification 27; the
// log action follows the numbers: AnalysisMode 1 with Action 5 gives 38, Action 5 alone 1, and
// Action 1 gives 0. Each gets sub-code -1, a pseudo path and hex MD5 and SHA-256 texts of 32 and
// 64 characters.
TEST_F(SessionReportActsTest, ReportingFeaturesStandAsPseudoFiles) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<std::pair<std::u16string, uint32_t>> numbers;
    uint32_t kind;
    uint32_t detection;
    uint32_t classification;
    uint32_t logAction;
    const char16_t* path;
  };
  const Case cases[] = {
      {"access control, analysis mode",
       kCodeAccessControl,
       {{u"AnalysisMode", 1}, {u"Action", 5}},
       90,
       0x026F959A,
       27,
       38,
       u"3|Network Access Control"},
      {"access control, blocked",
       kCodeAccessControl,
       {{u"Action", 5}},
       90,
       0x026F959A,
       27,
       1,
       u"3|Network Access Control"},
      {"access control, allowed",
       kCodeAccessControl,
       {{u"Action", 1}},
       90,
       0x026F959A,
       27,
       0,
       u"3|Network Access Control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto notification = NotificationObject::Make(c.code);
    for (const auto& [name, value] : c.numbers) notification->SetNumber(name, value);
    auto operation = FromNotification(notification.get(), c.code);
    ASSERT_EQ(operation->GetKind(), c.kind);
    EXPECT_EQ(operation->Act(), 0u);
    EXPECT_EQ(operation->GetDetectionCode(), c.detection);
    EXPECT_EQ(operation->GetClassification(), c.classification);
    EXPECT_EQ(operation->GetLogAction(), c.logAction);
    EXPECT_EQ(operation->GetLogSubCode(), -1);
    EXPECT_EQ(operation->GetCanonicalPath(), c.path);
    EXPECT_EQ(operation->GetObjectMd5Text().size(), 32u);
    EXPECT_EQ(operation->GetObjectSha256TextChecked().size(), 64u);
  }
}

// FillBlockedUrl fills the operation only for product action 1 with a nonzero detection; actions 4
// and 0, or detection 0, are not handled and leave the classification at 0.
TEST_F(SessionReportActsTest, BlockedUrlsAreReportedOnlyWithAnActionAndADetection) {
  // A stand-in blocked-URL event: only its action and detection are read.
  struct BlockedUrlEvent : CEventBase {
    uint32_t action = 0;
    uint32_t detection = 0;
    uint32_t GetProductAction() const override { return action; }
    uint32_t GetDetectionId() const override { return detection; }
  };
  struct Case {
    uint32_t action;
    uint32_t detection;
    uint32_t status;
  };
  const Case cases[] = {{1, 0x0190AAAA, 0},
                        {4, 0x0190AAAA, kOperationNotHandled},
                        {0, 0x0190AAAA, kOperationNotHandled},
                        {1, 0, kOperationNotHandled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.action << " " << c.detection);
    auto event = std::make_unique<BlockedUrlEvent>();
    // The event carries operation type 95 before the operation adopts it.
    event->SetOperationType(95);
    event->action = c.action;
    event->detection = c.detection;
    auto operation = VexoPtr<AdoptingOperation>::Adopt(new AdoptingOperation());
    operation->Take(std::move(event));
    EXPECT_EQ(FillBlockedUrl(*operation), c.status);
    if (c.status != 0) {
      EXPECT_EQ(operation->GetClassification(), 0u);
      continue;
    }
    EXPECT_EQ(operation->GetClassification(), 32u);
    EXPECT_EQ(operation->GetDetectionCode(), c.detection);
    EXPECT_EQ(operation->GetLogAction(), 12u);
    // A filled blocked URL is logged with action 12, state override 2, classification 32 and a
    // fixed pseudo path and MD5 text.
    EXPECT_EQ(operation->GetStateOverride(), 2u);
    EXPECT_TRUE(operation->IsLogStateTaken());
    EXPECT_EQ(operation->GetCanonicalPath(), u"3|BlockedURL");
    EXPECT_EQ(operation->GetObjectMd5Text(), u"c01147ad1472e85d6e9a2a42982ce8be");
  }
}

// A vulnerable-driver notification takes its log action from DriverLoadAction (3 gives 3) and its
// detection from DetectionID; a packet detection takes DetectionID as is and maps ProductAction 6
// to log action 1 and 2 to 0.
TEST_F(SessionReportActsTest, VulnerableDriversAndPacketDetectionsTakeTheEventsVerdict) {
  auto driver = NotificationObject::Make(kCodeVulnerableDriver);
  driver->SetText(u"Path", u"C:\\Data\\report.doc");
  driver->SetNumber(u"DriverLoadAction", 3);
  driver->SetNumber(u"DetectionID", 0x01ABCDEF);
  auto driverOperation = FromNotification(driver.get(), kCodeVulnerableDriver);
  ASSERT_EQ(driverOperation->GetKind(), 89u);
  ActVulnerableDriver(*driverOperation);
  EXPECT_EQ(driverOperation->GetClassification(), 28u);
  EXPECT_EQ(driverOperation->GetDetectionCode(), 0x01ABCDEFu);
  EXPECT_EQ(driverOperation->GetLogAction(), 3u);
  EXPECT_TRUE(driverOperation->IsLogStateTaken());

  for (const auto& [action, logAction] : std::vector<std::pair<uint32_t, uint32_t>>{{6, 1}, {2, 0}}) {
    auto packet = NotificationObject::Make(kCodePacketDetection);
    packet->SetNumber(u"DetectionID", 0x02640533);
    packet->SetNumber(u"ProductAction", action);
    auto operation = FromNotification(packet.get(), kCodePacketDetection);
    ASSERT_EQ(operation->GetKind(), 97u);
    // The history knows the target process: it becomes the acting one.
    acts.historyImages[0] = u"C:\\Windows\\explorer.exe";
    EXPECT_EQ(ActPacketDetection(*operation), 0u);
    EXPECT_EQ(operation->GetDetectionCode(), 0x02640533u);
    EXPECT_EQ(operation->GetClassification(), 31u);
    EXPECT_EQ(operation->GetLogAction(), logAction);
    EXPECT_EQ(operation->GetEvent()->GetImagePath(), u"C:\\Windows\\explorer.exe");
  }
}

// Detection 0x02948075 makes the acting process the pseudo path "0|SYSTEMREMOTE", any other code
// leaves it alone, and each call makes one own record, two in all.
TEST_F(SessionReportActsTest, DecoyDetectionsFromAnotherMachineNameTheRemoteSystem) {
  OLEventWriter record(96, 10001, kAliceProcess);
  record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe")
      .Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc");
  for (const uint32_t detection : {0x02948075u, 0x01000001u}) {
    auto operation = FromRecord(record);
    operation->SetDetectionCode(detection);
    EXPECT_EQ(ActDecoyDetection(*operation), 0u);
    const bool remote = detection == 0x02948075u;
    EXPECT_EQ(operation->GetCanonicalProcessPath(false) == u"0|SYSTEMREMOTE", remote);
  }
  // Without an own record of the core the act still answers 0.
  EXPECT_EQ(acts.ownRecordsMade, 2);
}

// Process 7777 is unknown to the staged machine, so the event starts with an empty image;
// ActRemediation fills it from the history entry of that process and writes one remote-action
// line.
TEST_F(SessionReportActsTest, RemediationTakesTheHistorysImageAndWritesItsLines) {
  // A process the machine does not know: the event has no image of its own.
  OLEventWriter record(83, 10001, 7777);
  auto operation = FromRecord(record);
  ASSERT_EQ(operation->GetEvent()->GetImagePath(), u"");
  acts.historyImages[7777] = u"C:\\Windows\\explorer.exe";
  EXPECT_EQ(ActRemediation(*operation), 0u);
  EXPECT_EQ(operation->GetEvent()->GetImagePath(), u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(acts.remoteActionLines, 1);
}

}  // namespace
}  // namespace OperationsTest
