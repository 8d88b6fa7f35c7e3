// The notification manager against the host stand-in: the codes it
// registers by the configuration switches, the subscription sets as the
// switches change, delivery, and creating and sending notifications with
// their reply callbacks.
#include "managers/notification_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <atomic>

#include "manager_test_support.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// Set A's three codes, in the order they are registered and subscribed.
const std::vector<uint32_t> kSetA = {0x03001004, 0x04032001, 0x04033001};
// Set B has 40 codes. The tests check only its first code, its last code and its length.
constexpr uint32_t kSetBFirst = 0x00200002;
constexpr uint32_t kSetBLast = 0x0401C00D;
constexpr size_t kSetBSize = 40;

// Each test starts with a ready configuration manager. The notifier reads its switches through the
// log object's GetConfigService, which hands out that manager's store.
class NotificationManagerTest : public ManagerTest::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    MakeReadyManager();  // the configuration the consumer reads through GetConfigService
  }
  void TearDown() override {
    // The notifier is released before the base TearDown drops the configuration manager and
    // restores the hooks.
    notifier = nullptr;
    ManagerFixture::TearDown();
  }

  // The switch items as the store holds them; nullopt: unreadable.
  void SetSwitches(std::optional<bool> setA, std::optional<bool> protection, std::optional<bool> dataControl) {
    // Each switch is read at scope 0: 0x01012055 for set A, 0x01012011 for protection and
    // 0x01012023 for data control.
    const std::pair<uint32_t, std::optional<bool>> items[] = {
        {0x01012055, setA}, {0x01012011, protection}, {0x01012023, dataControl}};
    for (const auto& [item, value] : items) {
      if (value.has_value()) {
        host.Config().SetBool(0, item, *value);
      } else {
        host.Config().SetUnreadable(0, item, VEXO_E_NOT_OWNED);
      }
    }
  }

  CNotifMgrPLG& MakeNotifier() {
    // The notifier is made but not started. Nothing is registered until OnServiceInitEnd.
    notifier = VexoPtr<CNotifMgrPLG>::Adopt(new CNotifMgrPLG(host.Interface()));
    return *notifier;
  }

  // Started: the consumer registered with the service, which asked it for
  // its codes.
  CNotifMgrPLG& StartNotifier() {
    // The log is cleared after the start, so later checks see only the calls the test itself
    // triggers.
    MakeNotifier().OnServiceInitEnd();
    host.Log().Clear();
    return *notifier;
  }

  INotificationConsumer* Consumer() { return notifier.get(); }
  std::set<uint32_t> Active() { return host.Notifications().ActiveCodes(Consumer()); }

  std::vector<uint32_t> CodesOf(const char* operation) {
    std::vector<uint32_t> codes;
    // The first argument of each logged call of the operation, in call order.
    for (const auto& call : host.Log().CallsOf(operation)) codes.push_back(static_cast<uint32_t>(call.arguments[0]));
    return codes;
  }

  // Code 0x00200014 followed by the behaviour object's handled codes. With the fake that makes
  // three codes.
  std::vector<uint32_t> CoreCodes() const {
    std::vector<uint32_t> codes{0x00200014};
    codes.insert(codes.end(), behaviourObject.handledCodes.begin(), behaviourObject.handledCodes.end());
    return codes;
  }

  VexoPtr<CNotifMgrPLG> notifier;
};

struct RegistrationCase {
  const char* title;
  std::optional<bool> setA, protection, dataControl;
  bool expectSetA, expectSetB, expectCore;
};

TEST_F(NotificationManagerTest, RegistrationFollowsTheThreeSwitches) {
  // Registration order is set A, then set B's 40 codes, then the core codes. For example,
  // protection alone gives 40 set-B codes followed by the three core codes. An unreadable set-A
  // switch still registers set A.
  const RegistrationCase cases[] = {
      {"set A unreadable, rest off: only set A", std::nullopt, false, false, true, false, false},
      {"data control alone: core codes without set B", false, false, true, false, false, true},
      {"protection: set B and core codes", false, true, false, false, true, true},
      {"all on", true, true, true, true, true, true},
      {"protection and data control unreadable count as off", false, std::nullopt, std::nullopt, false, false, false},
  };
  for (const RegistrationCase& c : cases) {
    SCOPED_TRACE(c.title);
    SetSwitches(c.setA, c.protection, c.dataControl);
    StartNotifier();
    std::vector<uint32_t> expected;
    if (c.expectSetA) expected.insert(expected.end(), kSetA.begin(), kSetA.end());
    const std::vector<uint32_t> registered = host.Notifications().RegisteredCodes(Consumer());
    // The checks walk an offset through the list: set A's prefix, then set B's span. The rest must
    // be exactly the core codes, or nothing.
    ASSERT_GE(registered.size(), expected.size());
    size_t next = expected.size();
    EXPECT_EQ(std::vector<uint32_t>(registered.begin(), registered.begin() + next), expected);
    if (c.expectSetB) {
      ASSERT_GE(registered.size(), next + kSetBSize);
      EXPECT_EQ(registered[next], kSetBFirst);
      EXPECT_EQ(registered[next + kSetBSize - 1], kSetBLast);
      next += kSetBSize;
    }
    if (c.expectCore) {
      EXPECT_EQ(std::vector<uint32_t>(registered.begin() + next, registered.end()), CoreCodes());
    } else {
      EXPECT_EQ(registered.size(), next);
    }
    EXPECT_EQ(notifier->IsSetAOn(), c.expectSetA);
    EXPECT_EQ(notifier->IsSetBOn(), c.expectSetB);
    // Follows the data-control switch, with an unreadable switch read as off.
    EXPECT_EQ(notifier->IsDataControlOn(), c.dataControl.value_or(false));
    // Stopping unregisters the consumer, so the next row starts clean.
    notifier->OnServicePreStop();
  }
}

TEST_F(NotificationManagerTest, StartAndStopRegisterAndUnregisterTheConsumer) {
  SetSwitches(true, false, false);
  MakeNotifier();
  host.Log().Clear();
  notifier->OnServiceInitEnd();
  EXPECT_TRUE(notifier->IsStarted());
  // Exactly one registration, made for this consumer object.
  ASSERT_EQ(host.Log().Count("HostNotificationService::RegisterConsumer"), 1u);
  EXPECT_EQ(host.Log().CallsOf("HostNotificationService::RegisterConsumer")[0].object, Consumer());
  // The switches were read through the log object's configuration service.
  EXPECT_EQ(logObject.configServiceCalls, 3);
  notifier->OnServicePreStop();
  EXPECT_EQ(host.Log().Count("HostNotificationService::UnregisterConsumer"), 1u);
  EXPECT_EQ(host.Notifications().ConsumerCount(), 0u);
}

TEST_F(NotificationManagerTest, NotificationBeforeServiceStartIsRefused) {
  MakeNotifier();
  auto notification = Vexo::Host::NotificationObject::Make(0x00200014);
  // Before OnServiceInitEnd the core is never reached.
  EXPECT_EQ(notifier->OnNotification(notification.get()), VEXO_E_NOT_READY);
  EXPECT_THAT(core.processed, IsEmpty());

  notifier->OnServiceInitEnd();
  // After the start, the core's return value passes straight out of OnNotification.
  core.processResult = 0x1234;
  EXPECT_EQ(notifier->OnNotification(notification.get()), 0x1234u);
  EXPECT_THAT(core.processed, ElementsAre(notification.get()));
}

TEST_F(NotificationManagerTest, DeliveredNotificationsReachTheCoreByActiveCode) {
  SetSwitches(true, false, false);
  StartNotifier();
  auto inSetA = Vexo::Host::NotificationObject::Make(0x04033001);
  auto inSetB = Vexo::Host::NotificationObject::Make(kSetBFirst);
  // Deliver returns the result of each consumer it reached. Set A's code reaches this consumer,
  // which answers 0. Set B's code is not active, so nothing is reached.
  EXPECT_THAT(host.Notifications().Deliver(inSetA.get()), ElementsAre(0u));
  EXPECT_THAT(host.Notifications().Deliver(inSetB.get()), IsEmpty());
  EXPECT_THAT(core.processed, ElementsAre(inSetA.get()));
}

TEST_F(NotificationManagerTest, TogglesDoNothingBeforeTheServiceStarted) {
  SetSwitches(false, false, false);
  MakeNotifier();
  // Toggles before the start neither subscribe nor change the reported state.
  notifier->ToggleSubscriptionSetA(true);
  notifier->ToggleSubscriptionSetB(true);
  EXPECT_EQ(host.Log().Count("HostNotificationService::Subscribe"), 0u);
  EXPECT_FALSE(notifier->IsSetAOn());
  EXPECT_FALSE(notifier->IsSetBOn());
}

TEST_F(NotificationManagerTest, SetAIsSubscribedOnceAndUnsubscribedOnce) {
  SetSwitches(false, false, false);
  StartNotifier();
  notifier->ToggleSubscriptionSetA(true);
  // A second toggle to the same state subscribes nothing more, so the log holds set A's codes
  // once.
  notifier->ToggleSubscriptionSetA(true);
  EXPECT_EQ(CodesOf("HostNotificationService::Subscribe"), kSetA);
  EXPECT_EQ(Active(), std::set<uint32_t>(kSetA.begin(), kSetA.end()));

  notifier->ToggleSubscriptionSetA(false);
  notifier->ToggleSubscriptionSetA(false);
  EXPECT_EQ(CodesOf("HostNotificationService::Unsubscribe"), kSetA);
  EXPECT_THAT(Active(), IsEmpty());
}

TEST_F(NotificationManagerTest, SetBCarriesTheCoreCodesOnlyWithoutDataControl) {
  SetSwitches(false, false, false);
  StartNotifier();
  // With data control off, set B's subscription carries the core codes after its own 40.
  notifier->ToggleSubscriptionSetB(true);
  std::vector<uint32_t> subscribed = CodesOf("HostNotificationService::Subscribe");
  ASSERT_EQ(subscribed.size(), kSetBSize + CoreCodes().size());
  EXPECT_EQ(std::vector<uint32_t>(subscribed.begin() + kSetBSize, subscribed.end()), CoreCodes());
  EXPECT_EQ(Active().size(), kSetBSize + CoreCodes().size());

  host.Log().Clear();
  notifier->ToggleSubscriptionSetB(true);  // the present state: nothing
  notifier->ToggleSubscriptionSetB(false);
  const std::vector<uint32_t> unsubscribed = CodesOf("HostNotificationService::Unsubscribe");
  // Unsubscribing removes the same codes, in the same order.
  EXPECT_EQ(unsubscribed, subscribed);
  EXPECT_THAT(Active(), IsEmpty());
}

TEST_F(NotificationManagerTest, SetBOffWithDataControlKeepsTheCoreCodes) {
  // Protection and data control on: the start subscribes set B and the core codes.
  SetSwitches(false, true, true);
  StartNotifier();
  const std::set<uint32_t> before = Active();
  notifier->ToggleSubscriptionSetB(false);
  // Only set B's 40 codes are unsubscribed. The core codes stay active while data control is on.
  EXPECT_EQ(CodesOf("HostNotificationService::Unsubscribe").size(), kSetBSize);
  const std::set<uint32_t> after = Active();
  const std::vector<uint32_t> core = CoreCodes();
  EXPECT_EQ(after, std::set<uint32_t>(core.begin(), core.end()));
  EXPECT_EQ(before.size(), kSetBSize + core.size());
  EXPECT_FALSE(notifier->IsSetBOn());
}

TEST_F(NotificationManagerTest, CreateMarksTheOriginAndNeedsTheHostsAcceptance) {
  MakeNotifier();
  // The object id and the fourth argument come back from the created notification.
  std::unique_ptr<NotificationHandle> handle = notifier->CreateNotification(0x200036, 0x0200D000, 1, 7);
  ASSERT_NE(handle, nullptr);
  // No callback exists until a send wants a reply.
  EXPECT_EQ(handle->callback, nullptr);
  auto created = host.Notifications().Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(handle->notification.get(), static_cast<HostNotification*>(created[0].get()));
  EXPECT_EQ(created[0]->Origin(), kNotificationOriginComponent);
  EXPECT_EQ(created[0]->ObjectId(), 0x0200D000u);
  EXPECT_EQ(created[0]->Fourth(), 7u);
  // Order of calls: create, mark the origin, then the host's acceptance.
  EXPECT_THAT(host.Log().Operations(), ElementsAre("HostNotificationService::Create", "HostNotification::MarkOrigin",
                                                   "HostNotificationService::AcceptNotification"));
  handle.reset();
  EXPECT_EQ(created[0]->RefCountForTesting(), 2u);  // the stand-in's record and this copy
  created.clear();

  // Three refusals follow: an acceptance answer of no, a failing acceptance, and a refused
  // creation. Each makes CreateNotification return null.
  host.Notifications().SetAcceptAnswer(VEXO_OK, false);
  EXPECT_EQ(notifier->CreateNotification(0x200037, 0x0200D000, 1, 0), nullptr);
  host.Notifications().SetAcceptAnswer(VEXO_E_FAIL, true);
  EXPECT_EQ(notifier->CreateNotification(0x200037, 0x0200D000, 1, 0), nullptr);
  host.Notifications().SetRefuseCreate(true);
  EXPECT_EQ(notifier->CreateNotification(0x200037, 0x0200D000, 1, 0), nullptr);
  // Refused notifications were released by the manager.
  for (const auto& made : host.Notifications().Created()) EXPECT_EQ(made->RefCountForTesting(), 2u);
}

TEST_F(NotificationManagerTest, SendAttachesACallbackOnlyWhenAReplyIsWanted) {
  MakeNotifier();
  // A null handle, or one without a notification, is rejected.
  EXPECT_EQ(notifier->SendNotification(nullptr, 0, nullptr, nullptr), VEXO_E_INVALIDARG);
  NotificationHandle empty;
  EXPECT_EQ(notifier->SendNotification(&empty, 0, nullptr, nullptr), VEXO_E_INVALIDARG);

  auto plain = notifier->CreateNotification(0x200036, 0x0200D000, 1, 0);
  ASSERT_NE(plain, nullptr);
  // With timeout 0 and no function, no callback is attached.
  EXPECT_EQ(notifier->SendNotification(plain.get(), 0, nullptr, nullptr), VEXO_OK);
  EXPECT_EQ(plain->callback, nullptr);

  auto timed = notifier->CreateNotification(0x01012001, 0x01012000, 0, 1);
  ASSERT_NE(timed, nullptr);
  host.Notifications().SetSendAnswer(VEXO_E_FAIL);  // the host's answer is not the sender's
  // A timeout of 22000 attaches a callback holding 22000 as its value, with kind 5.
  EXPECT_EQ(notifier->SendNotification(timed.get(), 22000, nullptr, nullptr), VEXO_OK);
  ASSERT_NE(timed->callback, nullptr);
  EXPECT_EQ(timed->callback->GetValue(), 22000u);
  EXPECT_EQ(timed->callback->GetKind(), 5u);

  const auto sent = host.Notifications().Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].callback, nullptr);
  EXPECT_EQ(sent[1].callback.get(), static_cast<INotificationCallback*>(timed->callback.get()));
}

TEST_F(NotificationManagerTest, WithoutTheServiceNothingIsCreatedOrSent) {
  host.Withhold(Vexo::Iid::kHostNotificationService);
  MakeNotifier();
  EXPECT_EQ(notifier->CreateNotification(0x200036, 0x0200D000, 1, 0), nullptr);
  NotificationHandle handle;
  handle.notification = VexoPtr<HostNotification>(Vexo::Host::NotificationObject::Make(0x200036).get());
  EXPECT_EQ(notifier->SendNotification(&handle, 5, nullptr, nullptr), VEXO_E_MISSING_INTERFACE);
  // The callback is attached even though the send fails for the missing service.
  EXPECT_NE(handle.callback, nullptr);
  notifier->OnServiceInitEnd();
  // Without the service the start does not happen, and set A's toggle then changes nothing.
  EXPECT_FALSE(notifier->IsStarted());
  notifier->ToggleSubscriptionSetA(true);
  EXPECT_FALSE(notifier->IsSetAOn());
}

// Counts calls of the sender's function and keeps the handle it was last given.
struct ReplyRecord {
  int calls = 0;
  NotificationHandle* handle = nullptr;
};

// Has the function shape SendNotification takes: the context first, then the handle.
void RecordReply(void* context, NotificationHandle* handle) {
  auto* record = static_cast<ReplyRecord*>(context);
  ++record->calls;
  record->handle = handle;
}

TEST_F(NotificationManagerTest, ReplyMarksDoneSignalsAndCallsTheSender) {
  MakeNotifier();
  ReplyRecord record;
  auto handle = notifier->CreateNotification(0x01012001, 0x01012000, 0, 1);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(notifier->SendNotification(handle.get(), 0, &RecordReply, &record), VEXO_OK);
  CNotificationCallback& callback = *handle->callback;
  // Not answered yet, so a wait of 0 returns false.
  EXPECT_FALSE(callback.WaitForReply(0));

  // Reply(0) answers the first sent notification. It marks the callback done, wakes waiters and
  // calls the function with the handle.
  ASSERT_TRUE(host.Notifications().Reply(0));
  EXPECT_TRUE(callback.IsDone());
  EXPECT_TRUE(callback.WaitForReply(0));
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.handle, handle.get());
}

TEST_F(NotificationManagerTest, CancelSignalsWithoutMarkingDone) {
  MakeNotifier();
  ReplyRecord record;
  auto handle = notifier->CreateNotification(0x01012001, 0x01012000, 0, 1);
  ASSERT_NE(handle, nullptr);
  notifier->SendNotification(handle.get(), 0, &RecordReply, &record);
  ASSERT_TRUE(host.Notifications().Cancel(0));
  // A cancel wakes the waiter and calls the function, but IsDone stays false.
  EXPECT_FALSE(handle->callback->IsDone());
  EXPECT_TRUE(handle->callback->WaitForReply(0));
  EXPECT_EQ(record.calls, 1);
}

TEST_F(NotificationManagerTest, LateRepliesSignalButCallNothing) {
  MakeNotifier();
  ReplyRecord record;
  // After the controller is gone.
  auto first = notifier->CreateNotification(0x01012001, 0x01012000, 0, 1);
  ASSERT_NE(first, nullptr);
  notifier->SendNotification(first.get(), 0, &RecordReply, &record);
  // The fake core now reports no controller. The reply still signals, but the function is skipped.
  core.exists = false;
  host.Notifications().Reply(0);
  EXPECT_TRUE(first->callback->WaitForReply(0));
  EXPECT_EQ(record.calls, 0);

  // After the sender freed the handle: the host still holds the callback.
  core.exists = true;
  auto second = notifier->CreateNotification(0x01012001, 0x01012000, 0, 1);
  ASSERT_NE(second, nullptr);
  notifier->SendNotification(second.get(), 0, &RecordReply, &record);
  VexoPtr<CNotificationCallback> kept = second->callback;
  second.reset();
  // Index 1 is the second send. The handle is gone, but kept holds the callback, so the reply
  // still marks it done.
  EXPECT_TRUE(host.Notifications().Reply(1));
  EXPECT_TRUE(kept->IsDone());
  EXPECT_EQ(record.calls, 0);
}

// Once the controller's teardown has closed its call gate, an answer still
// wakes the sender's waiters but no longer calls its function, which would
// reach objects the teardown frees.
TEST_F(NotificationManagerTest, AnswersAfterTheTeardownClosedTheGateCallNothing) {
  MakeNotifier();
  ReplyRecord record;
  auto handle = notifier->CreateNotification(0x01012001, 0x01012000, 0, 1);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(notifier->SendNotification(handle.get(), 0, &RecordReply, &record), VEXO_OK);
  // After Close, EnterHostCallback fails for every later answer.
  core.calls.Close();
  // A cancel and then a reply after the close. Each wakes the waiter without calling the function.
  for (bool reply : {false, true}) {
    EXPECT_TRUE(reply ? host.Notifications().Reply(0) : host.Notifications().Cancel(0));
    EXPECT_TRUE(handle->callback->WaitForReply(0));
  }
  EXPECT_TRUE(handle->callback->IsDone());
  EXPECT_EQ(record.calls, 0);
  // Close leaves the gate's count at -1.
  EXPECT_EQ(core.calls.Count(), -1);
}

// Answers from host threads while the teardown closes the gate and then frees
// what the sender's function uses: the close waits for an answer in progress,
// and none runs after it (TSan and the counter watch).
TEST_F(NotificationManagerTest, AnswersInFlightWhileTheTeardownClosesTheGate) {
  MakeNotifier();
  struct Shared {
    std::atomic<bool> freed{false};
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> afterFree{0};
  } shared;
  // Counts every call, and separately any call made after the test marks its state freed.
  auto count = [](void* context, NotificationHandle*) {
    auto* state = static_cast<Shared*>(context);
    if (state->freed.load()) state->afterFree.fetch_add(1);
    state->calls.fetch_add(1);
  };
  auto handle = notifier->CreateNotification(0x01012001, 0x01012000, 0, 1);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(notifier->SendNotification(handle.get(), 0, count, &shared), VEXO_OK);
  std::atomic<bool> done{false};
  std::vector<std::thread> answerers;
  for (int t = 0; t < 3; ++t) {
    // Even threads reply and odd threads cancel, repeatedly, until done is set.
    answerers.emplace_back([&, t] {
      while (!done.load()) (t % 2 == 0) ? host.Notifications().Reply(0) : host.Notifications().Cancel(0);
    });
  }
  while (shared.calls.load() < 50) std::this_thread::yield();
  // Close waits for answers already inside the gate. The freed flag is set only after that, so no
  // running call can see it.
  core.calls.Close();
  shared.freed.store(true);
  // The count must not rise after the close. The spin gives the answerers time to show it if it
  // did.
  const uint32_t callsAtClose = shared.calls.load();
  for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
  done.store(true);
  for (std::thread& answerer : answerers) answerer.join();
  EXPECT_EQ(shared.afterFree.load(), 0u);
  EXPECT_EQ(shared.calls.load(), callsAtClose);
}

// The sender's function may free the handle it is called with, as the reply
// handler of an alert that nobody waits for does.
TEST_F(NotificationManagerTest, ReplyFunctionMayFreeItsHandle) {
  MakeNotifier();
  std::unique_ptr<NotificationHandle> handle = notifier->CreateNotification(0x01012001, 0x01012000, 0, 1);
  ASSERT_NE(handle, nullptr);
  int calls = 0;
  // The function deletes the handle it is given, so ownership passes to it through the send.
  auto freeHandle = [](void* context, NotificationHandle* owner) {
    ++*static_cast<int*>(context);
    delete owner;
  };
  // release: the test gives up ownership, and the reply's function will delete the handle.
  ASSERT_EQ(notifier->SendNotification(handle.release(), 0, freeHandle, &calls), VEXO_OK);
  EXPECT_TRUE(host.Notifications().Reply(0));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(host.Notifications().Reply(0));  // a repeated reply finds no handle
  EXPECT_EQ(calls, 1);
}

TEST_F(NotificationManagerTest, SenderGivingUpMarksTheCallbackDone) {
  MakeNotifier();
  auto handle = notifier->CreateNotification(0x01012001, 0x01012000, 0, 1);
  ASSERT_NE(handle, nullptr);
  notifier->SendNotification(handle.get(), 22000, nullptr, nullptr);
  // The sender marks the callback done itself, and a wait then returns at once.
  handle->callback->MarkDone();
  EXPECT_TRUE(handle->callback->IsDone());
  EXPECT_TRUE(handle->callback->WaitForReply(0));
  EXPECT_EQ(handle->callback->QueryInterface(HostNotification::kIid, nullptr), VEXO_E_FAIL);
}

TEST_F(NotificationManagerTest, AnswersItsInterfacesAndConsumerOptions) {
  MakeNotifier();
  VexoPtr<IVexoServiceEvents> events;
  EXPECT_EQ(events.QueryFrom(Consumer()), VEXO_OK);
  // The consumer reports object id 0x01012000, the same id the reply tests pass when creating.
  EXPECT_EQ(Consumer()->GetObjectId(), 0x01012000u);
  uint32_t option = 0;
  // Option 0 reads as 1, setting it succeeds, and registering with a null argument is refused.
  EXPECT_EQ(Consumer()->QueryConsumerOption(0, &option), VEXO_OK);
  EXPECT_EQ(option, 1u);
  EXPECT_EQ(Consumer()->SetConsumerOption(0, 0), VEXO_OK);
  EXPECT_EQ(Consumer()->RegisterNotifications(nullptr), VEXO_E_INVALIDARG);
}

}  // namespace
