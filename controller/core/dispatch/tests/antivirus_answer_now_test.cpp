// The pre-analysis answered by the controller itself (the engine's answer-now
// request): allowed for a servicing process; allowed and logged with action
// 37 while item 0x04009079 is on; else denied after the user's alert; in the
// last two cases the operation takes detection 0x176204C and is completed at
// once; and the whole pre-analysis of such an operation, queued once. No
// notification value sets the request, so it is set on the operation's event
// and the answer (or the pre-analysis of the built operation) is asked of
// directly here.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "controller/core/dispatch/antivirus_handlers.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/analysis/operation_analysis.h"
#include "controller/core/queues/work_queue.h"
#include "controller/log/log_object.h"
#include "controller/operations/tests/operations_test_support.h"
#include "host/notification_object.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {
namespace {

using OperationsTest::FakeRecord;
using OperationsTest::Notified;

constexpr uint32_t kItemAllowAll = 0x04009079;

// Item 0x04009079 and the alerts the user would be shown.
class AnswerNowEnvironment final : public AnalysisEnvironment {
 public:
  bool ReadBool(uint32_t item, bool& value) override {
    if (item != kItemAllowAll || allowAll < 0) return false;
    value = allowAll != 0;
    return true;
  }
  std::unique_ptr<NotificationHandle> CreateAlert(uint32_t code, bool) override {
    auto handle = std::make_unique<NotificationHandle>();
    handle->notification = Host::NotificationObject::Make(code);
    alertCodes.push_back(code);
    return handle;
  }
  uint32_t SendAlert(NotificationHandle*, uint32_t, NotificationReplyFunction, void*) override { return 0; }

  int allowAll = -1;  // -1: the item cannot be read
  std::vector<uint32_t> alertCodes;
};

class AntivirusAnswerNowTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    ResetAnalysisProcessFlags();
    Agent::ResetAgentForTesting();
    // The servicing folder exists, so that its path canonicalizes.
    std::filesystem::create_directories(Os::MachineRoot() / "C/Windows/servicing");
    ResetPathDriveTypeCacheForTesting();
    controller = std::make_unique<COrlendaControllerR15>();
    // With its queues stopped the controller acts on an operation at once.
    controller->Stop();
    log = CreateLogObject(false, Agent::LogInterface());
    InstallLogObject(log.get());
  }
  void TearDown() override {
    InstallLogObject(nullptr);
    log.reset();
    controller.reset();
    Agent::ResetAgentForTesting();
    ResetAnalysisProcessFlags();
    OperationsTestBase::TearDown();
  }

  AnswerNowEnvironment environment;
  std::unique_ptr<COrlendaController> controller;
  std::unique_ptr<COrlendaLog> log;
};

TEST_F(AntivirusAnswerNowTest, TheControllersOwnAnswer) {
  const struct Case {
    const char* name;
    const char16_t* image;
    int allowAll;
    uint32_t answer;
    bool completed;
    uint32_t logAction;
    int32_t logSubCode;
    uint8_t dataControlByte;
    uint32_t detection;
    uint32_t classification;
    uint8_t stateOverride;
    std::vector<uint32_t> alerts;
  } cases[] = {
      {"a servicing process is allowed and nothing else",
       u"C:\\Windows\\servicing\\TrustedInstaller.exe",
       1,
       4,
       false,
       26,
       -1,
       0x7F,
       0,
       0,
       0,
       {}},  // the result stays undefined
      {"item 0x04009079 on allows with action 37",
       u"C:\\Windows\\explorer.exe",
       1,
       4,
       true,
       37,
       -1,
       0x7F,
       0x176204C,
       10,
       4,
       {}},
      {"item 0x04009079 off denies after the user's alert",
       u"C:\\Windows\\explorer.exe",
       0,
       5,
       true,
       14,
       0,
       5,
       0x176204C,
       10,
       4,
       {0x01012003}},
      {"an unreadable item counts as off",
       u"C:\\Windows\\explorer.exe",
       -1,
       5,
       true,
       14,
       0,
       5,
       0x176204C,
       10,
       4,
       {0x01012003}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisProcessFlags();
    Agent::ResetAgentForTesting();
    environment.allowAll = c.allowAll;
    environment.alertCodes.clear();
    // No decision of an earlier case is reused.
    AnalysisControllerState state;
    AnalysisContext context{environment, state};
    auto operation = Operation(Notified{.operationType = 0, .target = u"C:\\Shared\\bobs.exe", .image = c.image});
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord record;
    record.state = 6;
    operation->SetObjectRecord(record.AsFile(), true);

    bool completed = !c.completed;
    EXPECT_EQ(AnswerPreAnalysisAtOnce(*controller, context, *operation, completed), c.answer);
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(operation->GetLogAction(), c.logAction);
    EXPECT_EQ(operation->GetLogSubCode(), c.logSubCode);
    EXPECT_EQ(operation->GetDataControlAction(), c.dataControlByte);
    EXPECT_EQ(operation->GetDetectionCode(), c.detection);
    EXPECT_EQ(operation->GetClassification(), c.classification);
    EXPECT_EQ(operation->GetStateOverride(), c.stateOverride);
    // The log state is the effective record's state, taken.
    EXPECT_EQ(operation->IsLogStateTaken(), c.completed);
    if (c.completed) {
      EXPECT_EQ(operation->GetLogState(), 6);
    }
    EXPECT_EQ(environment.alertCodes, c.alerts);
    // With the queues stopped the completion acts on the operation at once
    // and logs it: its behaviour line (kind 1) comes first.
    EXPECT_EQ(operation->GetActCount(), c.completed ? 1u : 0u);
    const auto lines = Agent::ReceivedLines();
    EXPECT_EQ(!lines.empty() && lines[0].text.starts_with("1;"), c.completed);
    operation->SetObjectRecord(nullptr, false);
  }
}

// The whole pre-analysis of a written program (kind 1) that the engine asks
// to be answered at once, with the controller's queues running: a servicing
// process's operation is answered 4 and queued by the pre-analysis itself, so
// that it is acted on and logged; any other is queued once, by the completion
// of its answer, not a second time by the pre-analysis.
class AnswerNowQueueTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    ResetAnalysisProcessFlags();
    std::filesystem::create_directories(Os::MachineRoot() / "C/Windows/servicing");
    ResetPathDriveTypeCacheForTesting();
    SetLogHandOverObserverForTesting([this](COperationInfoBase*) { logged.fetch_add(1); });
    controller = std::make_unique<COrlendaControllerR15>();
  }
  void TearDown() override {
    controller.reset();
    SetLogHandOverObserverForTesting(nullptr);
    ResetAnalysisProcessFlags();
    OperationsTestBase::TearDown();
  }

  std::unique_ptr<COrlendaController> controller;
  std::atomic<uint32_t> logged{0};
};

TEST_F(AnswerNowQueueTest, TheOperationIsQueuedOnce) {
  const struct Case {
    const char* name;
    const char16_t* image;
    const char16_t* target;
    uint32_t response;
  } cases[] = {
      {"a servicing process", u"C:\\Windows\\servicing\\TrustedInstaller.exe", u"C:\\Shared\\update.exe", 4},
      {"another process", u"C:\\Windows\\explorer.exe", u"C:\\Shared\\setup.exe", 5},
  };
  std::vector<VexoPtr<COperationInfoBase>> operations;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisProcessFlags();
    const Notified written{.operationType = 1, .target = c.target, .image = c.image};
    auto notification = Notification(written);
    auto operation = Operation(written);
    ASSERT_NE(operation->GetEvent(), nullptr);
    operation->GetEvent()->SetAnswerNow(true);
    EXPECT_EQ(AnswerPreAnalysis(*controller, notification.get(), operation.get(), 0, 1), 0);
    EXPECT_EQ(notification->Number(u"Response"), c.response);
    operations.push_back(operation);
  }
  // The stop drains the queue: each operation has been acted on and logged
  // once.
  controller->Stop();
  for (size_t i = 0; i < operations.size(); ++i) EXPECT_EQ(operations[i]->GetActCount(), 1u) << cases[i].name;
  EXPECT_EQ(logged.load(), operations.size());
}

}  // namespace
}  // namespace Vexo::Controller
