// The dispatch map row by row, the class of an operation record by code and
// record kind, and the generic handler's road through the controller: built,
// initialised, routed to its queue, acted on and logged at the stop; acted on
// at once after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "controller/core/dispatch/controller_object.h"
#include "controller/core/dispatch/notification_dispatch.h"
#include "controller/operations/tests/operations_test_support.h"
#include "host/call_log.h"

namespace Vexo::Controller {
namespace {

using OperationsTest::Notified;

// The dispatch table of the system, in its order.
struct ExpectedRow {
  uint32_t code;
  const char* handler;
};
constexpr ExpectedRow kExpectedRows[] = {
    {0x200021, "OnDataControlNotification"},
    {0x200014, "HandleGenericNotification"},
    {0x200015, "HandleGenericNotification"},
    {0x200018, "HandleGenericNotification"},
    {0x3001004, "OnActionResult"},
    {0x100003, "OnActionResult"},
    {0x100004, "OnActionResult"},
    {0x4017003, "OnScriptRuleAction"},
    {0x100005, "OnActionResult"},
    {0x200002, "OnAvOneTimeResult"},
    {0x10001C, "OnInterceptionQuery"},
    {0x200001, "OnAvNotification"},
    {0x200019, "OnAvTimedNotification"},
    {0x20001E, "HandleGenericNotification"},
    {0x200011, "none"},
    {0x100024, "OnIocMatch"},
    {0x20001F, "HandleGenericNotification"},
    {0x300100C, "OnNotification300100c"},
    {0x3001006, "OnNotifyError"},
    {0x10001F, "OnAntiExploitResult"},
    {0x200027, "OnNotification200027"},
    {0x20002C, "HandleGenericNotification"},
    {0x20002A, "OnPlainEventNotification"},
    {0x20002B, "HandleGenericNotification"},
    {0x20002E, "HandleGenericNotification"},
    {0x20002F, "OnPlainEventNotification"},
    {0x200030, "OnPlainEventNotification"},
    {0x200013, "HandleGenericNotification"},
    {0x201A001, "HandleGenericNotification"},
    {0x200040, "OnPlainEventNotification"},
    {0x200050, "HandleGenericNotification"},
    {0x200033, "OnMailNotification"},
    {0x200034, "HandleGenericNotification"},
    {0x20003C, "OnPlainEventNotification"},
    {0x20003D, "OnPlainEventNotification"},
    {0x20003E, "OnPlainEventNotification"},
    {0x100029, "OnNetworkAttackNotification"},
    {0x200051, "OnPlainEventNotification"},
    {0x100030, "OnNotification100030"},
    {0x200053, "OnPlainEventNotification"},
    {0x200056, "OnPlainEventNotification"},
    {0x200057, "OnPlainEventNotification"},
    {0x200054, "HandleGenericNotification"},
    {0x4017002, "OnHashNotification"},
    {0x200074, "HandleGenericNotification"},
    {0x200076, "HandleGenericNotification"},
    {0x4026001, "OnSystemEvent"},
    {0x201A001, "HandleGenericNotification"},
    {0x20000B, "HandleGenericNotification"},
    {0x4032001, "HandleGenericNotification"},
    {0x4033001, "OnNotification4033001"},
    {0x401C00D, "HandleGenericNotification"},
};

TEST(DispatchMapTest, FixedRowsFollowTheSystemsTableInOrder) {
  const auto rows = FixedDispatchRows();
  ASSERT_EQ(rows.size(), std::size(kExpectedRows));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].code, kExpectedRows[i].code) << "row " << i;
    EXPECT_STREQ(HandlerName(rows[i].handler), kExpectedRows[i].handler) << "row " << i;
  }
}

TEST(DispatchMapTest, BehaviourCodesReplaceFixedRowsByGeneration) {
  struct Case {
    bool r16;
    std::vector<uint32_t> behaviourCodes;
    uint32_t code;
    const char* handler;  // null: no entry
  } cases[] = {
      {false, {0x200060, 0x200062}, 0x200060, "OnAntiExploitNotification"},
      {false, {0x200060, 0x200062}, 0x200061, nullptr},
      {true, {0x200014}, 0x200014, "OnInjectionNotification"},
      {false, {}, 0x200014, "HandleGenericNotification"},
      {false, {}, 0x200011, "none"},
      {false, {}, 0x100025, nullptr},
  };
  for (const Case& c : cases) {
    const DispatchMap map = BuildDispatchMap(c.r16, c.behaviourCodes);
    const NotificationHandlerId* found = map.Find(c.code);
    if (c.handler == nullptr) {
      EXPECT_EQ(found, nullptr) << std::hex << c.code;
    } else {
      ASSERT_NE(found, nullptr) << std::hex << c.code;
      EXPECT_STREQ(HandlerName(*found), c.handler) << std::hex << c.code;
    }
  }
  EXPECT_EQ(BuildDispatchMap(false, {}).Size(), std::size(kExpectedRows) - 1);  // one code twice
}

TEST(OperationClassTest, ChosenByCodeThenRecordKind) {
  struct Case {
    uint32_t code;
    int32_t kind;
    OperationClass chosen;
  } cases[] = {
      // clang-format off
      {0x200033, 52, OperationClass::Mapi},       {0x200014, 10, OperationClass::DataControl},
      {0x200014, 47, OperationClass::DataControl}, {0x200014, 52, OperationClass::DataControl},
      {0x200014, 53, OperationClass::Base},        {0x200014, 44, OperationClass::Clipboard},
      {0x200014, 45, OperationClass::Clipboard},   {0x200014, -1, OperationClass::Base},
      {0x200014, 46, OperationClass::Base},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseOperationClass(c.code, c.kind), c.chosen) << c.kind;
}

TEST(OperationClassTest, RecordKindNeedsAWholeRecordHeader) {
  auto missing = Host::NotificationObject::Make(0x200014);
  EXPECT_EQ(ReadRecordKind(missing.get()), -1);
  auto shortValue = Host::NotificationObject::Make(0x200014);
  shortValue->SetBytes(u"OLEvent", std::vector<uint8_t>{52});
  EXPECT_EQ(ReadRecordKind(shortValue.get()), -1);
  auto whole = Host::NotificationObject::Make(0x200014);
  whole->SetBytes(u"OLEvent", Host::Testing::OLEventWriter(52, 1, 1).Bytes());
  EXPECT_EQ(ReadRecordKind(whole.get()), 52);
  // The type and process id alone map to a kind, but make no record kind.
  std::vector<uint8_t> sixteen = Host::Testing::OLEventWriter(52, 1, 1).Bytes();
  sixteen.resize(16);
  auto typeAndProcess = Host::NotificationObject::Make(0x200014);
  typeAndProcess->SetBytes(u"OLEvent", sixteen);
  EXPECT_EQ(ReadRecordKind(typeAndProcess.get()), -1);
}

class GenericHandlerTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    SetLogHandOverObserverForTesting([this](COperationInfoBase* operation) {
      logged.fetch_add(1);
      lastKind.store(operation->GetKind());
    });
    controller = std::make_unique<COrlendaControllerR15>();
    // Each of the four queue workers has made its first pass: the next one
    // comes only when the clock moves, which these tests never do, so what
    // they queue stays queued. (A count of waiters on the clock would also
    // count a worker still waiting for its start.)
    for (int q = 0; q < 4; ++q) {
      const CQueue& queue = *controller->Queue(static_cast<ControllerQueue>(q));
      ASSERT_TRUE(PollForFirstPass(queue)) << q;
    }
  }
  static bool PollForFirstPass(const CQueue& queue) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.Passes() == 0) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void TearDown() override {
    controller.reset();
    SetLogHandOverObserverForTesting(nullptr);
    OperationsTestBase::TearDown();
  }
  int32_t Handle(const Notified& what) {
    auto notification = Notification(what);
    return HandleGenericNotification(*controller, notification.get(), OperationsTest::kBehaviourCode);
  }
  uint32_t Queued(ControllerQueue which) { return controller->Queue(which)->Count(); }

  std::unique_ptr<COrlendaController> controller;
  std::atomic<uint32_t> logged{0};
  std::atomic<uint32_t> lastKind{0};
};

// The queue of each kind (the event's kind is there even where the record
// class of a data-control kind has no fill of its own).
TEST_F(GenericHandlerTest, RoutingByKind) {
  struct Case {
    uint32_t kind;
    std::u16string image;
    int queue;  // -1: not queued
  } cases[] = {
      {0, u"C:\\Windows\\explorer.exe", static_cast<int>(ControllerQueue::SyncOp)},
      {3, u"C:\\Windows\\explorer.exe", static_cast<int>(ControllerQueue::SyncOp)},
      {58, u"C:\\Windows\\explorer.exe", static_cast<int>(ControllerQueue::AsyncOp)},
      {47, u"C:\\Windows\\explorer.exe", static_cast<int>(ControllerQueue::AsyncIcUncached)},
      {50, u"C:\\Windows\\explorer.exe", -1},
      {50, u"C:\\Windows\\notepad.exe", static_cast<int>(ControllerQueue::AsyncIcUncached)},
      {75, u"C:\\Windows\\explorer.exe", static_cast<int>(ControllerQueue::AsyncIcCached)},
  };
  for (const Case& c : cases) {
    auto operation = Operation(Notified{.operationType = c.kind, .image = c.image});
    ASSERT_EQ(operation->GetKind(), c.kind);
    uint32_t before[4];
    for (int q = 0; q < 4; ++q) before[q] = Queued(static_cast<ControllerQueue>(q));
    EXPECT_EQ(RouteOperationToQueue(*controller, operation.get()), c.queue >= 0) << c.kind;
    for (int q = 0; q < 4; ++q) {
      EXPECT_EQ(Queued(static_cast<ControllerQueue>(q)), before[q] + (q == c.queue ? 1 : 0)) << c.kind << " " << q;
    }
  }
}

// The class and the tracked kind come from one read of "OLEvent".
TEST_F(GenericHandlerTest, BuildOperationReadsTheRecordOnce) {
  struct Case {
    uint32_t kind;
    bool tracked;
  } cases[] = {{17, true}, {52, false}, {58, true}, {13, false}};
  for (const Case& c : cases) {
    auto log = std::make_shared<Host::CallLog>();
    auto notification = Host::NotificationObject::Make(OperationsTest::kBehaviourCode, log);
    notification->SetEventId(7);
    notification->SetBytes(u"OLEvent", Host::Testing::OLEventWriter(c.kind, 1, 1).Bytes());
    COperationInfoBase* operation = BuildOperation(notification.get(), OperationsTest::kBehaviourCode);
    EXPECT_EQ(operation->GetEventLogScope().IsActive(), c.tracked) << c.kind;
    EXPECT_EQ(log->Count("HostNotification::GetValue"), 1u) << c.kind;
    EXPECT_EQ(log->Count("HostNotification::FreeValue"), 1u) << c.kind;
    operation->Release();
  }
}

// A generic notification reads "OLEvent" once for its operation and its
// event when the value holds a whole record header; a shorter value is read
// again by the event, as is a missing one; every value is given back.
TEST_F(GenericHandlerTest, TheRecordIsReadOnceForTheOperationAndItsEvent) {
  const std::vector<uint8_t> whole = Host::Testing::OLEventWriter(58, 1, OperationsTest::kAliceProcess).Bytes();
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    bool present;
    size_t reads;
    size_t frees;
    int queued;  // AsyncOp entries added
  } cases[] = {
      {"whole", whole, true, 1, 1, 1},
      {"shorter than a header", std::vector<uint8_t>(whole.begin(), whole.begin() + 20), true, 2, 2, 0},
      {"none", {}, false, 2, 0, 0},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<Host::CallLog>();
    auto notification = Host::NotificationObject::Make(OperationsTest::kBehaviourCode, log);
    notification->SetEventId(9);
    if (c.present) notification->SetBytes(u"OLEvent", c.record);
    const uint32_t before = Queued(ControllerQueue::AsyncOp);
    HandleGenericNotification(*controller, notification.get(), OperationsTest::kBehaviourCode);
    EXPECT_EQ(log->Count("HostNotification::GetValue"), c.reads) << c.what;
    EXPECT_EQ(log->Count("HostNotification::FreeValue"), c.frees) << c.what;
    EXPECT_EQ(notification->OutstandingValues(), 0u) << c.what;
    EXPECT_EQ(Queued(ControllerQueue::AsyncOp), before + c.queued) << c.what;
  }
}

TEST_F(GenericHandlerTest, QueuedUntilTheStopThenActedOnAtOnce) {
  // Two operations on different files (the same one again at this instant
  // would be dropped as a repeat).
  EXPECT_EQ(Handle(Notified{.operationType = 58, .target = u"C:\\Data\\first.doc"}), 0);
  EXPECT_EQ(Handle(Notified{.operationType = 58, .target = u"C:\\Data\\second.doc"}), 0);
  EXPECT_EQ(Queued(ControllerQueue::AsyncOp), 2u);
  EXPECT_EQ(logged.load(), 0u);
  controller->Stop();
  EXPECT_EQ(logged.load(), 2u);
  EXPECT_TRUE(controller->QueuesStopped());
  EXPECT_EQ(controller->Queue(ControllerQueue::AsyncOp), nullptr);
  EXPECT_EQ(Handle(Notified{.operationType = 58}), 0);
  EXPECT_EQ(logged.load(), 3u);
  EXPECT_EQ(lastKind.load(), 58u);
}

TEST_F(GenericHandlerTest, FailedInitAndOnCreateProcessWithoutActAreNotLogged) {
  auto empty = Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
  EXPECT_EQ(HandleGenericNotification(*controller, empty.get(), OperationsTest::kBehaviourCode),
            static_cast<int32_t>(kOperationNoEvent));
  EXPECT_EQ(Handle(Notified{.operationType = 46}), 0);
  for (ControllerQueue which : {ControllerQueue::AsyncOp, ControllerQueue::SyncOp}) EXPECT_EQ(Queued(which), 0u);
  controller->Stop();
  EXPECT_EQ(logged.load(), 0u);
}

// A reply function runs only while the host's calls are taken, and the stop
// comes after they were closed: what is left is released at once.
TEST_F(GenericHandlerTest, StopReleasesUnansweredAlertsAtOnce) {
  auto operation = Operation(Notified{});
  controller->AddPendingAlert(1, operation.get());
  EXPECT_EQ(operation->ReferenceCount(), 2);
  controller->Stop();
  EXPECT_EQ(controller->PendingAlertCount(), 0u);
  EXPECT_EQ(operation->ReferenceCount(), 1);
}

}  // namespace
}  // namespace Vexo::Controller
