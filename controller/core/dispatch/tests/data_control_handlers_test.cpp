// The handlers that build their operation or record straight from the
// notification: the clipboard copy taken only for its own code, the IOC
// match logged at once, and the script rule's action written whatever values
// it lacks, after which the agent is asked to deliver it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/core/dispatch/controller_object.h"
#include "controller/core/dispatch/data_control_handlers.h"
#include "controller/log/log_object.h"
#include "controller/operations/tests/operations_test_support.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kCodeClipboard = 0x200021;
constexpr uint32_t kCodeIoc = 0x100024;
constexpr uint32_t kCodeScriptRule = 0x4017003;
constexpr uint32_t kCodeUpload = 0x300100C;

class DataControlHandlersTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Agent::ResetAgentForTesting();
    controller = std::make_unique<COrlendaControllerR15>();
    log = CreateLogObject(false, Agent::LogInterface());
    InstallLogObject(log.get());
  }
  void TearDown() override {
    InstallLogObject(nullptr);
    log.reset();
    controller.reset();
    Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  std::unique_ptr<COrlendaController> controller;
  std::unique_ptr<COrlendaLog> log;
};

TEST_F(DataControlHandlersTest, TheClipboardHandlerTakesOnlyItsOwnCode) {
  auto notification = OperationsTest::OperationsTestBase::Notification({.operationType = 44});
  EXPECT_EQ(OnDataControlNotification(*controller, notification.get(), 0x200014), static_cast<int32_t>(0x80000000));
  EXPECT_TRUE(Agent::ReceivedLines().empty());
}

TEST_F(DataControlHandlersTest, AnIocMatchIsLoggedAtOnce) {
  // The event made for the IOC code is an IOC match whatever record it read.
  auto notification = OperationsTest::OperationsTestBase::Notification({.operationType = 40});
  EXPECT_EQ(OnIocMatch(*controller, notification.get(), kCodeIoc), 0);
  EXPECT_FALSE(Agent::ReceivedLines().empty());
}

TEST_F(DataControlHandlersTest, AScriptRuleActionIsWrittenWhateverValuesItLacks) {
  auto notification = Host::NotificationObject::Make(kCodeScriptRule);
  notification->SetEventId(77);
  notification->SetByte(u"GlobalAudit", 1);
  notification->SetText(u"ProcessPath", u"C:\\Windows\\explorer.exe");
  notification->SetText(u"Path", u"C:\\Scripts\\run.ps1");
  notification->SetText(u"ScriptRuleID", u"RULE-7");
  EXPECT_EQ(OnScriptRuleAction(*controller, notification.get(), kCodeScriptRule), 0);
  EXPECT_FALSE(Agent::ReceivedLines().empty());
  // Without any value the handler still answers 0.
  auto empty = Host::NotificationObject::Make(kCodeScriptRule);
  EXPECT_EQ(OnScriptRuleAction(*controller, empty.get(), kCodeScriptRule), 0);
}

// The script rule's line is handed to the agent's sink, which is then told
// that a behaviour line (record type 0x666) waits for delivery.
TEST_F(DataControlHandlersTest, TheAgentIsToldOfAScriptRulesLine) {
  auto notification = Host::NotificationObject::Make(kCodeScriptRule);
  notification->SetEventId(77);
  notification->SetText(u"ProcessPath", u"C:\\Windows\\explorer.exe");
  notification->SetText(u"Path", u"C:\\Scripts\\run.ps1");
  EXPECT_TRUE(Agent::DeliveryRequests().empty());
  EXPECT_EQ(OnScriptRuleAction(*controller, notification.get(), kCodeScriptRule), 0);
  EXPECT_EQ(Agent::ReceivedLines().size(), 1u);
  EXPECT_EQ(Agent::DeliveryRequests(), std::vector<uint32_t>{0x666});
}

TEST_F(DataControlHandlersTest, OnlyARealRemoteUploadIsReported) {
  struct Case {
    const char* name;
    uint32_t origin;
    uint32_t result;
    std::u16string innerMd5;
  };
  const Case cases[] = {
      {"the test upload, any case", 4, 0, u"7e1c0de5a9b24f6083d5c2e1f0a9b8c7"},
      {"refused", 4, 0xB01, u"00112233445566778899AABBCCDDEEFF"},
      {"another origin", 3, 0, u"00112233445566778899AABBCCDDEEFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent::ResetAgentForTesting();
    auto notification = Host::NotificationObject::Make(kCodeUpload);
    notification->SetNumber(u"Origin", c.origin);
    notification->SetNumber(u"Result", c.result);
    notification->SetText(u"INNER_MD5", c.innerMd5);
    OnNotification300100c(*controller, notification.get(), kCodeUpload);
    EXPECT_TRUE(Agent::ReceivedLines().empty());
  }
}

}  // namespace
}  // namespace Vexo::Controller
