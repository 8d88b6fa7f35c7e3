// The action-result, anti-exploit-result, interception-query and
// analysis-error handlers: their answers to values that are missing, short
// or of another type; the pending-reboot paths; the verdict threads, which
// the stop waits for while results arrive on other threads; and the
// classification of the behaviour-code detections.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/dispatch/action_result_handlers.h"
#include "controller/core/dispatch/behaviour_code_handlers.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/operations/tests/operations_test_support.h"

namespace Vexo::Controller {
namespace {

// Handler statuses as signed values, to compare with the handlers' int32_t returns.
constexpr int32_t kWrongSize = static_cast<int32_t>(kHandlerWrongSize);
constexpr int32_t kNotHandled = static_cast<int32_t>(kOperationNotHandled);
constexpr int32_t kNoPath = static_cast<int32_t>(kHandlerNoPath);

// Missing sets nothing, Byte stores one byte, and Text always stores "12", whatever the number.
enum class Form { Missing, Number, Byte, Text };

struct Value {
  const char16_t* name;
  Form form;
  uint32_t number = 0;
};

VexoPtr<Host::NotificationObject> Make(uint32_t code, const std::vector<Value>& values) {
  auto notification = Host::NotificationObject::Make(code);
  for (const Value& value : values) {
    switch (value.form) {
      case Form::Missing:
        break;
      case Form::Number:
        notification->SetNumber(value.name, value.number);
        break;
      case Form::Byte:
        notification->SetByte(value.name, static_cast<uint8_t>(value.number));
        break;
      case Form::Text:
        notification->SetText(value.name, u"12");
        break;
    }
  }
  return notification;
}

// Each test gets a fresh R15 controller and an open verdict-thread set.
class ActionResultHandlersTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    controller = std::make_unique<COrlendaControllerR15>();
    TheActionResultThreads().Reopen();
  }
  // Order: join the verdict threads, drop the controller, then reopen the thread set so the next
  // test can start threads again.
  void TearDown() override {
    TheActionResultThreads().StopAll();
    controller.reset();
    TheActionResultThreads().Reopen();
    OperationsTestBase::TearDown();
  }

  std::unique_ptr<COrlendaController> controller;
};

// Each handler answers a short, missing or mistyped value with its error and
// never reads beyond it.
TEST_F(ActionResultHandlersTest, BadValuesAreAnsweredWithTheirErrors) {
  using Handler = int32_t (*)(COrlendaController&, HostNotification*, uint32_t);
  // A status of -1 means any negative status other than the wrong-size error.
  struct Case {
    const char* what;
    Handler handler;
    uint32_t code;
    std::vector<Value> values;
    int32_t status;
  } cases[] = {
      {"result missing", OnActionResult, 0x100003, {}, -1},
      {"result one byte", OnActionResult, 0x100003, {{u"Result", Form::Byte, 9}}, kWrongSize},
      {"result as text", OnActionResult, 0x100004, {{u"Result", Form::Text}}, -1},
      {"result not 9", OnActionResult, 0x100005, {{u"Result", Form::Number, 8}}, kNotHandled},
      {"result 9", OnActionResult, 0x100005, {{u"Result", Form::Number, 9}}, 0},
      {"done missing", OnActionResult, 0x3001004, {}, -1},
      {"done one byte", OnActionResult, 0x3001004, {{u"ACTION_RESULT_DONE", Form::Byte, 2}}, kWrongSize},
      {"done", OnActionResult, 0x3001004, {{u"ACTION_RESULT_DONE", Form::Number, 3}}, 0},
      {"done with a short reboot status",
       OnActionResult,
       0x3001004,
       {{u"ACTION_RESULT_DONE", Form::Number, 3}, {u"Path", Form::Text}, {u"RebootStatus", Form::Byte, 1}},
       0},
      {"anti-exploit result missing", OnAntiExploitResult, 0x10001F, {}, -1},
      {"anti-exploit id short",
       OnAntiExploitResult,
       0x10001F,
       {{u"Result", Form::Number, 0}, {u"AntiExploitOperationId", Form::Byte, 1}},
       kWrongSize},
      {"anti-exploit reboot missing",
       OnAntiExploitResult,
       0x10001F,
       {{u"Result", Form::Number, 0}, {u"AntiExploitOperationId", Form::Number, 1}},
       -1},
      {"anti-exploit reboot text",
       OnAntiExploitResult,
       0x10001F,
       {{u"Result", Form::Number, 0}, {u"AntiExploitOperationId", Form::Number, 1}, {u"RebootStatus", Form::Text}},
       -1},
      {"anti-exploit unknown id",
       OnAntiExploitResult,
       0x10001F,
       {{u"Result", Form::Number, 0}, {u"AntiExploitOperationId", Form::Number, 7}, {u"RebootStatus", Form::Number, 0}},
       0},
      // clang-format off
      {"error without path", OnNotifyError, 0x3001006, {{u"NOTIFY_ERROR_CODE", Form::Number, 5}}, kNoPath},
      {"error code missing", OnNotifyError, 0x3001006, {{u"Path", Form::Text}}, -1},
      {"error code short", OnNotifyError, 0x3001006, {{u"Path", Form::Text}, {u"NOTIFY_ERROR_CODE", Form::Byte, 5}},
       // clang-format on
       kWrongSize},
      {"error code", OnNotifyError, 0x3001006, {{u"Path", Form::Text}, {u"NOTIFY_ERROR_CODE", Form::Number, 5}}, 0},
      {"interception query without values", OnInterceptionQuery, 0x10001C, {}, 0},
      {"interception event short", OnInterceptionQuery, 0x10001C, {{u"InterceptionEvent", Form::Byte, 0x1B}}, 0},
  };
  // Every case gets its own notification, so values never carry over between cases.
  for (const Case& c : cases) {
    auto notification = Make(c.code, c.values);
    const int32_t status = c.handler(*controller, notification.get(), c.code);
    if (c.status == -1) {
      EXPECT_LT(status, 0) << c.what;  // the failed read's own status
      EXPECT_NE(status, kWrongSize) << c.what;
    } else {
      EXPECT_EQ(status, c.status) << c.what;
    }
    // Checked whatever the status, including the failing cases.
    EXPECT_EQ(notification->OutstandingValues(), 0u) << c.what;
  }
}

// An interception query is answered ask (1) when nothing allows it, and
// marks the interception.
TEST_F(ActionResultHandlersTest, InterceptionQueryAnswersAsk) {
  // Event 10011 with no rule allowing it gives the ask answer.
  auto notification = Make(0x10001C, {{u"InterceptionEvent", Form::Number, 10011}});
  EXPECT_FALSE(controller->InterceptionFlag());
  EXPECT_EQ(OnInterceptionQuery(*controller, notification.get(), 0x10001C), 0);
  EXPECT_TRUE(controller->InterceptionFlag());
  uint32_t response = 0;
  uint32_t size = sizeof(response);
  // The answer is written back into the notification as a four-byte "Response" value.
  ASSERT_EQ(notification->GetFixedValue(u"Response", &response, &size), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(response, 1u);
}

TEST_F(ActionResultHandlersTest, RebootStatusIsKeptUnderTheLowerCasedPath) {
  struct Case {
    uint32_t reboot;
    bool kept;
  } cases[] = {{1, true}, {2, true}, {0, false}, {3, false}};
  for (const Case& c : cases) {
    // For example, reboot 2 gives "C:\Data\Case2.EXE", looked up below as "c:\data\case2.exe".
    const std::u16string path = u"C:\\Data\\Case" + std::u16string(1, static_cast<char16_t>(u'0' + c.reboot)) + u".EXE";
    auto notification = Host::NotificationObject::Make(0x100003);
    notification->SetNumber(u"Result", 9);
    notification->SetText(u"Path", path);
    notification->SetNumber(u"RebootStatus", c.reboot);
    notification->SetNumber(u"InterceptionEvent", 11002);
    EXPECT_EQ(OnActionResult(*controller, notification.get(), 0x100003), 0);
    uint32_t status = 0;
    EXPECT_EQ(controller->FindPendingReboot(
                  u"c:\\data\\case" + std::u16string(1, static_cast<char16_t>(u'0' + c.reboot)) + u".exe", &status),
              c.kept)
        << c.reboot;
    if (c.kept) {
      EXPECT_EQ(status, c.reboot);
    }
  }
}

// Results that start verdict threads arrive on several threads while the
// stop joins them: the stop returns (no host analysis service answers, so
// each thread ends at once) and no thread starts after it.
TEST_F(ActionResultHandlersTest, StopWaitsForVerdictThreadsStartedMeanwhile) {
  // The senders spin until `go`, so their results arrive while StopAll is already running.
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        auto notification = Host::NotificationObject::Make(0x3001004);
        notification->SetNumber(u"ACTION_RESULT_DONE", 2);
        // Each thread sends 20 done-2 results on its own path; for example, thread 1 uses
        // "C:\Data\fb.exe".
        notification->SetText(u"Path", u"C:\\Data\\f" + std::u16string(1, static_cast<char16_t>(u'a' + t)) + u".exe");
        OnActionResult(*controller, notification.get(), 0x3001004);
      }
    });
  }
  go.store(true);
  // The first stop runs while the senders are still sending.
  TheActionResultThreads().StopAll();
  for (std::thread& sender : senders) sender.join();
  // The second stop, after every sender has returned, joins any thread started during the first.
  TheActionResultThreads().StopAll();
  EXPECT_EQ(TheActionResultThreads().RunningForTesting(), 0u);
  // After StopAll the set refuses new threads until Reopen.
  EXPECT_FALSE(TheActionResultThreads().Start(u"C:\\x.exe", nullptr));
}

// Each case gives a behaviour kind and a detection id with the classification they must map to.
TEST(BehaviourCodeHandlersTest, ClassificationAndCompletedCodes) {
  struct Case {
    uint32_t kind;
    uint32_t detection;
    uint32_t classification;
  } cases[] = {
      {31, 5, 12}, {43, 5, 14}, {17, 0, 14}, {31, 0x190E87F, 16}, {43, 0x190E87E, 16}, {204, 0x190E87D, 14},
  };
  for (const Case& c : cases) EXPECT_EQ(BehaviourDetectionClassification(c.kind, c.detection), c.classification);
  // Three codes count as completed injections and three nearby codes do not.
  for (uint32_t code : {0x200062u, 0x1018001u, 0x11020001u}) EXPECT_TRUE(IsCompletedInjectionCode(code));
  for (uint32_t code : {0x200060u, 0x200061u, 0x200014u}) EXPECT_FALSE(IsCompletedInjectionCode(code));
}

}  // namespace
}  // namespace Vexo::Controller
