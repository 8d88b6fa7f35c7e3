// The event-writing and system-event handlers: the system event's values
// and their sizes, the vulnerable driver's hashes, the decoy detection's log
// action, the remediation and mail operations acted on at once, and the
// identities reloaded by a WMI user creation.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "controller/core/dispatch/controller_object.h"
#include "controller/core/dispatch/event_writing_handlers.h"
#include "controller/core/queues/work_queue.h"
#include "controller/log/log_object.h"
#include "controller/operations/account_identity.h"
#include "controller/operations/tests/operations_test_support.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kCodeSystemEvent = 0x4026001;
constexpr uint32_t kCodeVulnerableDriver = 0x4017002;
constexpr uint32_t kCodeDecoy = 0x4033001;
constexpr uint32_t kCodeRemediation = 0x100030;
constexpr uint32_t kCodeMail = 0x200033;
constexpr uint32_t kCodeUserCreations = 0x20002F;
// The status the system-event handler gives when "BootMode" is a single byte instead of a number.
constexpr int32_t kWrongSize = static_cast<int32_t>(0x80000101);

class EventWritingHandlersTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Agent::ResetAgentForTesting();
    controller = std::make_unique<COrlendaControllerR15>();
    // Records the kind and log action of each operation handed to the log, so tests can check
    // hand-overs even when no log object is installed.
    SetLogHandOverObserverForTesting([this](COperationInfoBase* operation) {
      handedOver.push_back(operation->GetKind());
      logActions.push_back(operation->GetLogAction());
    });
  }
  void TearDown() override {
    // The observer is cleared before anything else is torn down, so no later hand-over writes into
    // this fixture's vectors.
    SetLogHandOverObserverForTesting(nullptr);
    InstallLogObject(nullptr);
    log.reset();
    controller.reset();
    // Clears what the user-creation test loads, so it does not carry into later tests.
    ClearStoredIdentities();
    Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }
  // Only the system-event test installs a log object. Without one, the vulnerable-driver handler
  // answers 0x80000000.
  void UseLogObject() {
    log = CreateLogObject(false, Agent::LogInterface());
    InstallLogObject(log.get());
  }

  std::unique_ptr<COrlendaController> controller;
  std::unique_ptr<COrlendaLog> log;
  std::vector<uint32_t> handedOver;
  std::vector<uint32_t> logActions;
};

// A line goes out only when "SystemEventType" and "Timestamp" read and, for type 2, "BootMode"
// reads as a number. A one-byte mode gives kWrongSize; a missing value gives some other negative
// status.
TEST_F(EventWritingHandlersTest, SystemEventsWriteOneRunningLineWhenEveryValueReads) {
  struct Case {
    const char* name;
    bool withType;
    uint32_t type;
    int bootModeBytes;  // 0: absent, 1: one byte, 4: a number
    bool withTimestamp;
    bool line;
    int32_t status;  // 1: a failed read's own (negative) status
  };
  const Case cases[] = {
      {"type 1 without a boot mode", true, 1, 0, true, true, 0},
      {"boot with its mode", true, 2, 4, true, true, 0},
      {"boot mode of one byte", true, 2, 1, true, false, kWrongSize},
      {"boot without a mode", true, 2, 0, true, false, 1},
      {"no timestamp", true, 1, 0, false, false, 1},
      {"no type", false, 0, 0, true, false, 1},
  };
  UseLogObject();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case so that earlier cases' lines are not counted.
    Agent::ResetAgentForTesting();
    auto notification = Host::NotificationObject::Make(kCodeSystemEvent);
    notification->SetEventId(5);
    if (c.withType) notification->SetNumber(u"SystemEventType", c.type);
    if (c.bootModeBytes == 4) notification->SetNumber(u"BootMode", 3);
    if (c.bootModeBytes == 1) notification->SetByte(u"BootMode", 3);
    if (c.withTimestamp) notification->SetNumber64(u"Timestamp", 1'700'000'000);
    const int32_t status = OnSystemEvent(*controller, notification.get(), kCodeSystemEvent);
    if (c.status == 1) {
      EXPECT_LT(status, 0);
      EXPECT_NE(status, kWrongSize);
    } else {
      EXPECT_EQ(status, c.status);
    }
    const std::vector<Agent::ReceivedLine> lines = Agent::ReceivedLines();
    ASSERT_EQ(lines.size(), c.line ? 1u : 0u);
    if (c.line) {
      // The one line written is a "Running" line for both type 1 and type 2.
      EXPECT_NE(lines[0].text.find("Running"), std::string::npos);
    }
  }
}

// Action 6 maps to log action 13, action 3 to 0, and actions 1 and 0 both to 1.
TEST_F(EventWritingHandlersTest, DecoyDetectionsTakeTheDetectionAndTheLogActionOfTheirAction) {
  struct Case {
    uint32_t action;
    uint32_t logAction;
  };
  const Case cases[] = {{6, 13}, {3, 0}, {1, 1}, {0, 1}};
  // Once the controller has stopped, the handler acts before it returns, so the observer has run
  // when the checks below look.
  controller->Stop();  // acted on at once on this thread
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    handedOver.clear();
    logActions.clear();
    // Each case happens at a new instant.
    clock.Advance(1000);
    auto notification = Host::NotificationObject::Make(kCodeDecoy);
    // A detection of a remote peer's access: the System process acts (its
    // fill looks no record up; the record tables are not there).
    Host::Testing::OLEventWriter record(96, 10001, 4);
    record.Text(Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe")
        .Text(Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc");
    notification->SetBytes(u"OLEvent", record.Bytes());
    notification->SetNumber(u"DetectionID", 0x02948075);
    notification->SetNumber(u"ProductAction", c.action);
    const int32_t status = OnNotification4033001(*controller, notification.get(), kCodeDecoy);
    EXPECT_EQ(status, 0);
    // Exactly one operation is handed over per case, with the record's type 96 as its kind.
    ASSERT_EQ(handedOver, std::vector<uint32_t>{96});
    EXPECT_EQ(logActions[0], c.logAction);
  }
}

TEST_F(EventWritingHandlersTest, VulnerableDriversAreLoggedAtOnceAndShortHashesIgnored) {
  // A 16-byte and an 8-byte "Md5" both still hand over the kind-89 operation, the fixed kind of
  // 0x4017002 in the mapping test.
  for (const size_t md5Size : {size_t{16}, size_t{8}}) {
    SCOPED_TRACE(md5Size);
    handedOver.clear();
    clock.Advance(1000);
    auto notification = Host::NotificationObject::Make(kCodeVulnerableDriver);
    notification->SetText(u"Path", u"C:\\Data\\report.doc");
    notification->SetBytes(u"Md5", std::vector<uint8_t>(md5Size, 0x11));
    notification->SetBytes(u"SHA256", std::vector<uint8_t>(5, 0x22));
    notification->SetNumber(u"DetectionID", 0x01ABCDEF);
    // Without a log object no line goes out: the handler answers so.
    EXPECT_EQ(OnHashNotification(*controller, notification.get(), kCodeVulnerableDriver),
              static_cast<int32_t>(0x80000000));
    EXPECT_EQ(handedOver, std::vector<uint32_t>{89});
    // Every value the handler read has been given back, whatever the hash size.
    EXPECT_EQ(notification->OutstandingValues(), 0u);
  }
}

TEST_F(EventWritingHandlersTest, RemediationAndMailActedOnAtOnceWriteNoOperationLine) {
  // Stopping first makes both handlers act at once, so an empty handedOver afterwards means no
  // operation reached the log.
  controller->Stop();  // the queues have stopped: every handler acts at once
  auto remediation = Host::NotificationObject::Make(kCodeRemediation);
  remediation->SetNumber(u"ActionID", 1);
  EXPECT_GE(OnNotification100030(*controller, remediation.get(), kCodeRemediation), 0);
  auto mail = Host::NotificationObject::Make(kCodeMail);
  OnMailNotification(*controller, mail.get(), kCodeMail);
  EXPECT_TRUE(handedOver.empty());
}

TEST_F(EventWritingHandlersTest, UserCreationsReloadTheStoredIdentities) {
  // The simulated machine is replaced by one holding a StoredIdentities key for the address, with
  // the SID as a subkey.
  Os::UninstallMachine();
  Os::SimMachineScope machine(
      OperationsTest::OperationsMachine()
          .RegKey(Os::HKU, u"S-1-5-18\\Software\\Microsoft\\IdentityCRL\\StoredIdentities\\alice@example.com\\" +
                               std::u16string(OperationsTest::kAliceSid))
          .Install());
  auto notification = Host::NotificationObject::Make(kCodeUserCreations);
  OnPlainEventNotification(*controller, notification.get(), kCodeUserCreations);
  // The user-creation code 0x20002F reloads the stored identities, so the address now resolves to
  // the account of that SID.
  EXPECT_EQ(FindStoredIdentity(u"alice@example.com"), u"PC\\alice");
}

}  // namespace
}  // namespace Vexo::Controller
