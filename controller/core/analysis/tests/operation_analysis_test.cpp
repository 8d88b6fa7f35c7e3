// The analysis of an operation through a staged environment: the answer each
// stage gives, the user's alerts (answered, timed out, answered late, never
// answered, woken by a stop), the decision cache on the manual clock and the
// late reply of a non-blocking alert.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "controller/core/analysis/operation_analysis.h"
#include "controller/core/analysis/protected_file_check.h"
#include "controller/util/channels/process_state_table.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/tests/operations_test_support.h"
#include "managers/notification_manager.h"
#include "host/notification_object.h"

namespace {

using namespace Vexo::Controller;
using OperationsTest::FakeRecord;
using OperationsTest::Notified;

constexpr uint32_t kItemAnalysisMode = 0x01012009;
constexpr uint32_t kItemSecondMode = 0x0101200A;
constexpr uint32_t kItemRulesStage = 0x0101201E;

// Everything outside the operation, staged per test.
class StagedEnvironment final : public AnalysisEnvironment {
 public:
  bool ReadU32(uint32_t item, uint32_t& value) override {
    const auto found = numbers.find(item);
    if (found == numbers.end()) return false;
    value = found->second;
    return true;
  }
  bool ReadBool(uint32_t item, bool& value) override {
    const auto found = bools.find(item);
    if (found == bools.end()) return false;
    value = found->second;
    return true;
  }
  // The configured actions; a detection without one answers 255.
  uint8_t DetectionAction(uint32_t detectionId) override {
    const auto found = actions.find(detectionId);
    return found != actions.end() ? found->second : 0xFF;
  }
  bool GlobalSwitch() override { return globalSwitch; }
  bool Behaviour1000Switch() override { return behaviour1000Switch; }
  bool NtvdmSwitch() override { return ntvdmSwitch; }
  bool ShowToUser(bool) override { return showToUser; }
  bool UseAnalysisProfile(HostNotification*, bool) override { return profile; }
  void AddMd5(const std::array<uint8_t, 16>&) override { ++md5Added; }
  bool ExplorerRuns() override { return explorerRuns; }
  uint32_t CheckBlockUnknownOperation(COperationInfoBase&, bool& notify) override {
    notify = blockUnknownNotify;
    return blockUnknown;
  }
  std::unique_ptr<NotificationHandle> CreateAlert(uint32_t code, bool) override {
    if (!alerts) return nullptr;
    auto handle = std::make_unique<NotificationHandle>();
    handle->notification = Vexo::Host::NotificationObject::Make(code);
    std::lock_guard hold(lock);
    codes.push_back(code);
    return handle;
  }
  // As the notification manager: a reply callback with the time-out and the
  // reply function, kept here so that the test can answer late.
  uint32_t SendAlert(NotificationHandle* alert, uint32_t timeoutMs, NotificationReplyFunction function,
                     void* context) override {
    if (timeoutMs == 0 && function == nullptr) return 0;
    alert->callback =
        VexoPtr<CNotificationCallback>::Adopt(new CNotificationCallback(timeoutMs, function, context, alert));
    std::lock_guard hold(lock);
    sent.push_back({alert->notification, alert->callback, context});
    return 0;
  }

  struct Sent {
    VexoPtr<HostNotification> notification;
    VexoPtr<CNotificationCallback> callback;
    void* context;
  };
  size_t SentCount() {
    std::lock_guard hold(lock);
    return sent.size();
  }
  Sent SentAt(size_t index) {
    std::lock_guard hold(lock);
    return sent.at(index);
  }

  std::map<uint32_t, uint32_t> numbers;
  std::map<uint32_t, bool> bools;
  std::map<uint32_t, uint8_t> actions;
  bool globalSwitch = false;
  bool behaviour1000Switch = false;
  bool ntvdmSwitch = false;
  bool showToUser = true;
  bool profile = false;
  bool explorerRuns = false;
  bool alerts = true;
  uint32_t blockUnknown = 0;
  bool blockUnknownNotify = false;
  int md5Added = 0;
  std::mutex lock;
  std::vector<uint32_t> codes;
  std::vector<Sent> sent;
};

// "Response" of a notification: 0 when none was written.
uint32_t ResponseOf(HostNotification* notification) {
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  return static_cast<int32_t>(notification->GetFixedValue(u"Response", &value, &size)) < 0 ? 0 : value;
}

void Answer(const StagedEnvironment::Sent& sent, uint32_t response) {
  HostValueField field{kHostValueNumber32, 4, &response};
  sent.notification->SetValue(u"Response", &field);
  sent.callback->OnReply(sent.notification.get());
}

class OperationAnalysisTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    ResetAnalysisProcessFlags();
    ReleasePendingAlertReplies();
  }
  void TearDown() override {
    ReleasePendingAlertReplies();
    ResetAnalysisProcessFlags();
    OperationsTestBase::TearDown();
  }

  StagedEnvironment environment;
  AnalysisControllerState state;
  AnalysisContext context{environment, state};
};

// One operation through AnalyzeOperation: its kind, its object record's
// state (-1: none), flags and detection, the staged switches, and the
// "Response" written (0: none).
struct AnalysisCase {
  const char* name;
  uint32_t kind;
  int state;
  uint64_t recordFlags;
  uint32_t detection;
  int mode;  // -1: not configured (1)
  uint32_t secondMode;
  bool sessionReady;
  bool profile;
  uint32_t blockUnknown;
  bool notifyOnly;
  uint32_t response;
};

TEST_F(OperationAnalysisTest, EachStageGivesItsAnswer) {
  const AnalysisCase cases[] = {
      {"a write of an unknown file is not analysed", 1, -1, 0, 0, -1, 0, false, false, 0, false, 0},
      {"an answer-only record is allowed at once", 1, 0, 0x20000000, 0, -1, 0, false, false, 0, false, 4},
      {"a process start without verdict in mode 1 is allowed", 0, -1, 0, 0, -1, 0, false, false, 0, false, 4},
      {"an unknown program in mode 2 before the session is ready is denied", 0, -1, 0, 0, 2, 0, false, false, 0, false,
       5},
      {"an unknown program in mode 2 with a user and no alert is denied", 0, -1, 0, 0, 2, 0, true, false, 0, false, 5},
      {"a clean file is allowed", 0, 1, 0, 0, -1, 0, false, false, 0, false, 4},
      {"a blocked file is denied", 0, 4, 0, 0, -1, 0, false, false, 0, false, 5},
      {"a suspicious file is denied without an answer of the user", 0, 7, 0, 0, -1, 0, false, false, 0, false, 5},
      {"an infected detection ends in a block after an allow", 0, 1, 0, 0x0194897F, -1, 0, false, false, 0, false, 5},
      {"mode 0 with the analysis profile answers at once", 1, 2, 0, 0, 0, 0, false, true, 0, false, 4},
      {"a block-unknown detection is denied", 0, -1, 0, 0, 1, 0, false, false, 0x01912EA4, false, 5},
      {"a block-unknown detection to notify only is allowed", 0, -1, 0, 0, 1, 0, false, false, 0x01912EA4, true, 4},
  };
  for (const AnalysisCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisProcessFlags();
    environment.numbers.clear();
    environment.bools.clear();
    if (c.mode >= 0) environment.numbers[kItemAnalysisMode] = static_cast<uint32_t>(c.mode);
    environment.numbers[kItemSecondMode] = c.secondMode;
    environment.bools[kItemRulesStage] = c.blockUnknown != 0;
    environment.explorerRuns = c.sessionReady;
    environment.profile = c.profile;
    environment.blockUnknown = c.blockUnknown;
    environment.blockUnknownNotify = c.notifyOnly;
    environment.alerts = false;

    auto notification = Notification(Notified{.operationType = c.kind});
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord record;
    if (c.state >= 0) {
      record.state = static_cast<uint8_t>(c.state);
      record.flags = c.recordFlags;
      operation->SetObjectRecord(record.AsFile(), true);
    }
    if (c.detection != 0) operation->SetDetectionCode(c.detection);
    EXPECT_EQ(AnalyzeOperation(context, notification.get(), *operation), 0u);
    EXPECT_EQ(ResponseOf(notification.get()), c.response);
    operation = nullptr;
  }
}

TEST_F(OperationAnalysisTest, ACachedBlockOfAProgramBlocksEveryLaterProcessStart) {
  // The records outlive the operations, which read them when released.
  FakeRecord record;
  FakeRecord cleanRecord;
  auto notification = Notification(Notified{.operationType = 0});
  auto operation = Operation(Notified{.operationType = 0});
  record.state = 3;
  operation->SetObjectRecord(record.AsFile(), true);
  operation->SetDetectionCode(0x0128036D);
  AnalyzeOperation(context, notification.get(), *operation);
  EXPECT_EQ(ResponseOf(notification.get()), 5u);
  EXPECT_TRUE(ProcessCreationBlockFlag());
  EXPECT_EQ(environment.md5Added, 1);

  auto later = Notification(Notified{.operationType = 0, .target = u"C:\\Windows\\notepad.exe"});
  auto clean = Operation(Notified{.operationType = 0, .target = u"C:\\Windows\\notepad.exe"});
  cleanRecord.state = 1;
  clean->SetObjectRecord(cleanRecord.AsFile(), true);
  AnalyzeOperation(context, later.get(), *clean);
  EXPECT_EQ(ResponseOf(later.get()), 5u);
}

// A file of a cached-verdict state (2, 3, 6 or 7) only time-stamps the last
// state update; the analysis keeps nothing in the process-state table (the
// answer adds there only what the zero-trust mode allows, and a written file
// without detection 0x018FDEF2 is not such an answer). A file of another
// state is not time-stamped either.
TEST_F(OperationAnalysisTest, ACachedVerdictIsTimeStampedAndNotKept) {
  const struct Case {
    uint8_t state;
    bool stamped;
  } cases[] = {{2, true}, {3, true}, {6, true}, {7, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    ResetAnalysisProcessFlags();
    state.lastStateUpdateTime.store(0);
    const Notified written{.operationType = 1,
                           .target = u"C:\\Data\\kept" + std::u16string(1, u'0' + c.state) + u".exe"};
    auto notification = Notification(written);
    auto operation = Operation(written);
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord record;
    record.state = c.state;
    operation->SetObjectRecord(record.AsFile(), true);
    const size_t before = TheProcessStateTable().Size();
    AnalyzeOperation(context, notification.get(), *operation);
    EXPECT_EQ(state.lastStateUpdateTime.load() != 0, c.stamped);
    EXPECT_FALSE(TheProcessStateTable().Find(operation->GetEvent()->GetCanonicalTargetPath(), nullptr));
    EXPECT_EQ(TheProcessStateTable().Size(), before);
    operation->SetObjectRecord(nullptr, false);
  }
}

// The one-time rule (a listed program opening a file, kind 64) and the
// process rule (a process start of a file with status 4) fire for a
// configured action other than 0, and for a detection without a configured
// action (255); only action 2 makes them notify.
TEST_F(OperationAnalysisTest, ADetectionWithoutAConfiguredActionFiresItsRule) {
  struct Case {
    const char* name;
    int action;  // -1: none configured
    bool fires;
    bool notify;
  };
  const Case cases[] = {
      {"no configured action", -1, true, false},
      {"block", 1, true, false},
      {"notify", 2, true, true},
      {"ignore", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment.actions.clear();
    if (c.action >= 0) {
      environment.actions[0x0190E881] = static_cast<uint8_t>(c.action);
      environment.actions[0x0190E880] = static_cast<uint8_t>(c.action);
    }

    const Notified opened{.operationType = 64,
                          .image = u"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE"};
    auto notification = Notification(opened);
    auto document = Operation(opened);
    FakeRecord documentRecord;
    documentRecord.flags = 0x02000000;
    document->SetObjectRecord(documentRecord.AsFile(), true);
    bool notify = !c.notify;
    EXPECT_EQ(CheckOneTimeResult(context, notification.get(), *document, notify), c.fires ? 0x0190E881u : 0u);
    if (c.fires) {
      EXPECT_EQ(notify, c.notify);
      uint8_t written = 0;
      uint32_t size = sizeof(written);
      EXPECT_GE(static_cast<int32_t>(notification->GetFixedValue(u"ANALYSIS_RESULT_ONE_TIME_RESULT", &written, &size)),
                0);
      EXPECT_EQ(written, 1u);
    }

    auto start = Operation(Notified{.operationType = 0, .target = u"C:\\Data\\tool.exe"});
    FakeRecord startRecord;
    startRecord.status = 4;
    start->SetObjectRecord(startRecord.AsFile(), true);
    notify = !c.notify;
    EXPECT_EQ(CheckProcessRuleFlag(context, *start, notify), c.fires ? 0x0190E880u : 0u);
    if (c.fires) {
      EXPECT_EQ(notify, c.notify);
    }
    document = nullptr;
    start = nullptr;
  }
}

// The process rule through the whole analysis: a process start of a file
// with status 4 is blocked when detection 0x0190E880 has no configured
// action, only reported with action 2, and not analysed with action 0.
TEST_F(OperationAnalysisTest, AProcessStartOfAFileWithStatus4FollowsTheProcessRulesAction) {
  struct Case {
    const char* name;
    int action;         // -1: none configured
    uint32_t response;  // 0: none written
    uint32_t classification;
    uint32_t detection;
    uint32_t reason;
  };
  const Case cases[] = {
      {"no configured action", -1, 5, 16, 0x0190E880, 0},
      {"notify", 2, 4, 16, 0, 0x0190E880},
      {"ignore", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisProcessFlags();
    environment.actions.clear();
    if (c.action >= 0) environment.actions[0x0190E880] = static_cast<uint8_t>(c.action);
    environment.bools[kItemRulesStage] = true;
    environment.alerts = false;
    const Notified started{.operationType = 0, .target = u"C:\\Data\\tool.exe"};
    auto notification = Notification(started);
    auto operation = Operation(started);
    FakeRecord record;
    record.status = 4;
    operation->SetObjectRecord(record.AsFile(), true);
    AnalyzeOperation(context, notification.get(), *operation);
    EXPECT_EQ(ResponseOf(notification.get()), c.response);
    EXPECT_EQ(operation->GetClassification(), c.classification);
    EXPECT_EQ(operation->GetDetectionCode(), c.detection);
    EXPECT_EQ(operation->GetReasonCode(), c.reason);
    operation = nullptr;
  }
}

// The rules stage's last rule: in analysis mode 2, a process start, library
// load or special open (kinds 0, 3, 39) whose event carries the result value
// 2007, of a file in states 0 or 5, with the global and ntvdm switches on,
// is detection 0x0134A251 (blocked, not only reported).
TEST_F(OperationAnalysisTest, ASixteenBitProgramIsAnUnknownProgramDetectionInMode2) {
  struct Case {
    const char* name;
    uint32_t kind;
    int32_t eventValue;  // -1: not written
    int state;           // -1: no record
    uint32_t mode;
    bool globalSwitch;
    bool ntvdmSwitch;
    bool fires;
    uint32_t response;  // 0: none written
  };
  // Before the session is ready the response lets each detection through:
  // a file in state 5 in any case, a file without a verdict because the host
  // gave no answer here, so its extra code was never set (-1), which is not 0.
  const Case cases[] = {
      {"a process start without a record", 0, 2007, -1, 2, true, true, true, 4},
      {"a library load of a file in state 5", 3, 2007, 5, 2, true, true, true, 4},
      {"a special open of a file in state 0", 39, 2007, 0, 2, true, true, true, 4},
      {"no result value", 0, -1, -1, 2, true, true, false, 0},
      {"result value 47", 0, 47, -1, 2, true, true, false, 0},
      {"analysis mode 1", 0, 2007, -1, 1, true, true, false, 0},
      {"global switch off", 0, 2007, -1, 2, false, true, false, 0},
      {"ntvdm switch off", 0, 2007, -1, 2, true, false, false, 0},
      {"a file write", 1, 2007, -1, 2, true, true, false, 0},
      {"a file with a cached verdict (state 2)", 0, 2007, 2, 2, true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisProcessFlags();
    environment.bools[kItemRulesStage] = true;
    environment.numbers[kItemSecondMode] = 0;
    environment.globalSwitch = c.globalSwitch;
    environment.ntvdmSwitch = c.ntvdmSwitch;
    environment.alerts = false;
    Vexo::Host::Testing::OLEventWriter record(c.kind, 10001, OperationsTest::kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe");
    record.Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\old.com");
    if (c.eventValue >= 0) record.Number32(0x0A, static_cast<uint32_t>(c.eventValue));
    auto notification = Vexo::Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetEventId(41);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    ASSERT_NE(operation->GetEvent(), nullptr);
    FakeRecord file;
    if (c.state >= 0) {
      file.state = static_cast<uint8_t>(c.state);
      operation->SetObjectRecord(file.AsFile(), true);
    }
    EXPECT_EQ(AnalyzeRulesStage(context, notification.get(), *operation, static_cast<uint8_t>(c.mode), 0), c.fires);
    EXPECT_EQ(operation->GetDetectionCode(), c.fires ? 0x0134A251u : 0u);
    EXPECT_EQ(operation->GetClassification(), c.fires ? 10u : 0u);
    EXPECT_EQ(ResponseOf(notification.get()), c.response);
    operation = nullptr;
  }
}

// A decision is reused 35 s after an allow and 4 s after anything else,
// updated in place for the same key and overwritten in ring order.
TEST_F(OperationAnalysisTest, DecisionCacheLifetime) {
  UserDecisionCache cache;
  const auto key = [](uint8_t n) {
    DecisionKey k{};
    k[0] = n;
    return k;
  };
  uint32_t code = 99, extra = 99;
  EXPECT_FALSE(cache.Find(key(1), 1000, &code, &extra));
  cache.Store(key(1), 1000, 0, 4);
  cache.Store(key(2), 1000, 1, 3);
  struct Case {
    uint8_t key;
    uint64_t now;
    bool hit;
  } cases[] = {{1, 1000 + 34999, true},
               {1, 1000 + 35000, false},
               {2, 1000 + 3999, true},
               {2, 1000 + 4000, false},
               {2, 500, true}};
  for (const Case& c : cases)
    EXPECT_EQ(cache.Find(key(c.key), c.now, nullptr, nullptr), c.hit) << +c.key << " " << c.now;
  ASSERT_TRUE(cache.Find(key(2), 2000, &code, &extra));
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(extra, 3u);
  cache.Store(key(2), 50000, 0, 2);
  EXPECT_EQ(cache.Count(), 2u);
  ASSERT_TRUE(cache.Find(key(2), 80000, &code, &extra));
  EXPECT_EQ(extra, 2u);
  for (uint8_t n = 100; n < 116; ++n) cache.Store(key(n), 90000, 0, 0);
  EXPECT_EQ(cache.Count(), UserDecisionCache::kEntries);
  EXPECT_FALSE(cache.Find(key(2), 90000, nullptr, nullptr));
  EXPECT_TRUE(cache.Find(key(115), 90000, nullptr, nullptr));
}

// The user's answer through a blocking alert, and what the cache keeps of it
// on the manual clock.
TEST_F(OperationAnalysisTest, TheUsersAllowIsTakenAndReusedFor35Seconds) {
  auto operation = Operation(Notified{.operationType = 0});
  uint32_t code = 1;
  int32_t subCode = -1;
  std::thread asker([&] { WaitForUserDecision(context, 1, *operation, code, subCode, 0); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  ASSERT_EQ(environment.SentCount(), 1u);
  EXPECT_EQ(environment.codes.at(0), 0x01012001u);
  Answer(environment.SentAt(0), 4);
  asker.join();
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(subCode, 4);
  EXPECT_EQ(state.openQuestions.Size(), 0u);

  // Asked again within 35 s: the cache answers, no alert.
  code = 1;
  clock.Advance(34'999);
  WaitForUserDecision(context, 1, *operation, code, subCode, 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(environment.SentCount(), 1u);

  // Later, the user is asked again; no answer within 22 s is a deny.
  clock.Advance(1);
  code = 0;
  std::thread again([&] { WaitForUserDecision(context, 1, *operation, code, subCode, 0); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(environment.SentCount(), 2u);
  clock.Advance(kAlertReplyTimeoutMs);
  again.join();
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(subCode, 1);
  // The answer that comes after the time-out reaches an alert given back:
  // nothing happens.
  Answer(environment.SentAt(1), 4);
  EXPECT_EQ(state.openQuestions.Size(), 0u);
}

// Two threads asking about the same path share one alert and its answer.
TEST_F(OperationAnalysisTest, TwoWaitersOfABlockingAlertGetTheSameAnswer) {
  auto first = Operation(Notified{.operationType = 0});
  auto second = Operation(Notified{.operationType = 0, .eventId = 42});
  uint32_t codes[2] = {1, 1};
  int32_t subCodes[2] = {-1, -1};
  std::thread a([&] { WaitForUserDecision(context, 1, *first, codes[0], subCodes[0], 0); });
  std::thread b([&] { WaitForUserDecision(context, 1, *second, codes[1], subCodes[1], 0); });
  ASSERT_TRUE(clock.AwaitWaiters(2));
  ASSERT_EQ(environment.SentCount(), 1u);
  EXPECT_EQ(state.openQuestions.Waiters(first->GetEvent()->GetTargetPath()), 2u);
  Answer(environment.SentAt(0), 4);
  a.join();
  b.join();
  EXPECT_EQ(codes[0], 0u);
  EXPECT_EQ(codes[1], 0u);
  EXPECT_EQ(state.openQuestions.Size(), 0u);
}

// A stop while the user is being asked: the waiter leaves at once with "no
// answer", without the clock moving, and a later question does not wait.
TEST_F(OperationAnalysisTest, AStopEndsTheWaitForTheUser) {
  auto operation = Operation(Notified{.operationType = 0});
  uint32_t code = 0;
  int32_t subCode = -1;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    WaitForUserDecision(context, 1, *operation, code, subCode, 0);
    done.store(true);
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(done.load());
  state.openQuestions.WakeAll();
  asker.join();
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(subCode, 1);

  auto later = Operation(Notified{.operationType = 0, .target = u"C:\\Data\\other.exe"});
  code = 0;
  WaitForUserDecision(context, 1, *later, code, subCode, 0);
  EXPECT_EQ(code, 1u);
}

// A non-blocking alert: no wait; the late reply reaches the operation
// through the id table; a reply after the table was released finds nothing.
TEST_F(OperationAnalysisTest, TheLateReplyOfANonBlockingAlert) {
  auto operation = Operation(Notified{.operationType = 0});
  uint32_t code = 0;
  int32_t subCode = -1;
  WaitForUserDecision(context, 9, *operation, code, subCode, 0);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(subCode, 3);
  EXPECT_EQ(environment.codes.size(), 2u) << "the alert and its follow-up";
  EXPECT_EQ(PendingAlertReplies(), 1u);
  EXPECT_EQ(operation->ReferenceCount(), 2);
  EXPECT_EQ(operation->GetAlertFlags() & 0x1, 0x1u);

  const StagedEnvironment::Sent sent = environment.SentAt(0);
  uint32_t allow = 4;
  HostValueField field{kHostValueNumber32, 4, &allow};
  sent.notification->SetValue(u"Response", &field);
  NotificationHandle reply;
  reply.notification = sent.notification;
  OnAlertReply(sent.context, &reply);
  EXPECT_EQ(operation->GetLogSubCode(), 4);
  EXPECT_EQ(PendingAlertReplies(), 0u);
  EXPECT_EQ(operation->ReferenceCount(), 1);

  // Another one (past the 4 s of the first decision), given up by a stop
  // before its reply.
  clock.Advance(UserDecisionCache::kOtherReuseMs);
  auto other = Operation(Notified{.operationType = 0, .target = u"C:\\Data\\other.exe"});
  WaitForUserDecision(context, 9, *other, code, subCode, 0);
  ASSERT_EQ(PendingAlertReplies(), 1u);
  ReleasePendingAlertReplies();
  EXPECT_EQ(other->ReferenceCount(), 1);
  const StagedEnvironment::Sent late = environment.SentAt(environment.SentCount() - 1);
  OnAlertReply(late.context, &reply);
  EXPECT_EQ(other->ReferenceCount(), 1);
}

// A deny of a write (action 1) yields to the system's protected-file test of
// the target; a script host, detection 0x018F58B1 or 0x01E7E944, or a file
// without a protection, is allowed and marked with item 0x04002025 off, even
// when the file is protected.
TEST_F(OperationAnalysisTest, ADenyYieldsToTheSystemsFileProtection) {
  constexpr uint64_t kFlagScriptHostAllowed = 0x0000000200000000;
  const struct {
    const char* name;
    const char16_t* target;
    bool functionMissing;
    int blockSwitch;  // item 0x04002025; -1: not configured (on)
    uint32_t response;
    bool marked;
    bool scriptHost = false;
    uint32_t detection = 0;
  } cases[] = {
      {"a protected file is allowed", u"C:\\Windows\\System32\\kernel32.dll", false, -1, 4, false},
      {"the test ignores case", u"c:\\windows\\system32\\KERNEL32.DLL", false, -1, 4, false},
      {"another file stays denied", u"C:\\Data\\report.doc", false, -1, 5, false},
      {"another file with the switch off is allowed and marked", u"C:\\Data\\report.doc", false, 0, 4, true},
      {"without the library's test a protected file stays denied", u"C:\\Windows\\System32\\kernel32.dll", true, -1, 5,
       false},
      {"without the library's test the switch off allows", u"C:\\Windows\\System32\\kernel32.dll", true, 0, 4, true},
      {"a protected file with the switch off is allowed unmarked", u"C:\\Windows\\System32\\kernel32.dll", false, 0, 4,
       false},
      {"a protected script host with the switch off is allowed and marked", u"C:\\Windows\\System32\\kernel32.dll",
       false, 0, 4, true, true},
      {"detection 0x018F58B1 on a protected file with the switch off is allowed and marked",
       u"C:\\Windows\\System32\\kernel32.dll", false, 0, 4, true, false, 0x018F58B1},
      {"detection 0x01E7E944 on a protected file with the switch off is allowed and marked",
       u"C:\\Windows\\System32\\kernel32.dll", false, 0, 4, true, false, 0x01E7E944},
      {"a protected script host with the switch on is allowed unmarked", u"C:\\Windows\\System32\\kernel32.dll", false,
       -1, 4, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Os::UninstallMachine();
    auto builder = OperationsTest::OperationsMachine().ProtectedFile(u"C:\\Windows\\System32\\kernel32.dll");
    if (c.functionMissing) builder.MissingFunction("kvlutil", "OSUtil_IsFileProtectedW");
    Vexo::Os::InstallMachine(builder.Build());
    ResetProtectedFileCheckForTesting();
    ClearRepeatKeys();
    environment.bools.clear();
    if (c.blockSwitch >= 0) environment.bools[0x04002025] = c.blockSwitch != 0;
    environment.alerts = false;

    auto notification = Notification(Notified{.operationType = 1, .target = c.target});
    auto operation = Operation(Notified{.operationType = 1, .target = c.target});
    services.scriptHostPath = c.scriptHost ? operation->GetCanonicalPath() : u"";
    if (c.detection != 0) operation->SetDetectionCode(c.detection);
    RespondToNotification(context, notification.get(), 1, 0, 5, *operation, 0);
    EXPECT_EQ(ResponseOf(notification.get()), c.response);
    EXPECT_EQ((operation->GetOperationFlags() & kFlagScriptHostAllowed) != 0, c.marked);
  }
  ResetProtectedFileCheckForTesting();
}

}  // namespace
