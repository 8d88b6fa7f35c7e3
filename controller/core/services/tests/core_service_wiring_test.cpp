// What the controller core installs for the operation records and the
// events reaches the objects it stands for: the hash knowledge cache's
// per-user path rules, the host's process history (remote session users and
// the records related to a content), the log object's anti-malware lines,
// the record tables' flag words and the data-control queues.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/records/hash_state_records.h"
#include "controller/core/services/data_control_manager_port_adapter.h"
#include "controller/core/services/event_services_adapter.h"
#include "controller/core/services/operation_services_adapter.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/record_tables.h"
#include "controller/core/queues/work_queue.h"
#include "controller/events/event_services.h"
#include "controller/log/log_object.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "controller/util/tests/config_manager_scope.h"
#include "host/process_history.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kWiringRemoteProcess = 4321;
constexpr uint32_t kWiringRemoteUserOnly = 4322;
constexpr char16_t kWiringRemoteImage[] = u"C:\\Tools\\remote.exe";

// The anti-malware lines (kind 1, sub-kind 1) the agent received.
size_t WiringAvLines() {
  size_t count = 0;
  for (const Agent::ReceivedLine& line : Agent::ReceivedLines()) count += line.text.rfind("1;1;1;", 0) == 0 ? 1 : 0;
  return count;
}

// A write of the content by the remote process from another machine
// (a detailed record that is not a first use), from WS-0999 as CORP\eve.
void AddRemoteWrite(Host::ProcessHistory& history, std::u16string path, const std::array<uint8_t, 16>& md5) {
  history.AddFileUse({.processId = kWiringRemoteProcess,
                      .path = std::move(path),
                      .time = 1000,
                      .firstUse = false,
                      .md5Known = true,
                      .md5 = md5,
                      .detail = true,
                      .textC = u"WS-0999",
                      .textD = u"CORP\\eve"});
}

class CoreServiceWiringTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Agent::ResetAgentForTesting();
    store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    // A name-prefix rule: files whose name starts with "report".
    store->Set(kItemUserNamePrefixGate, true);
    store->SetTextList(kItemUserNamePrefixList, {u"report"});
    scope = std::make_unique<UtilTest::ConfigManagerScope>(store.get());
    ControllerLibrary().store = store.get();
    previousOperationServices = InstallOperationServices(nullptr);
    InstallOperationServices(&TheOperationServicesAdapter());
    previousEventServices = InstallEventServices(nullptr);
    InstallEventServices(&TheEventServicesAdapter());
    history = Host::ProcessHistory::Create(std::make_shared<Host::CallLog>());
    history->Add({.id = kWiringRemoteProcess, .imagePath = kWiringRemoteImage, .userName = u"CORP\\eve"});
    history->Add({.id = kWiringRemoteUserOnly, .imagePath = kWiringRemoteImage, .userName = u"CORP\\mallory"});
    history->AddFileUse({.processId = kWiringRemoteProcess, .path = u"C:\\Data\\report.doc", .time = 1000});
    ControllerLibrary().processHistory.service =
        VexoPtr<IVexoInterface>(static_cast<ProcessHistoryService*>(history.get()));
    ControllerLibrary().processHistory.unavailable.store(false);
  }
  void TearDown() override {
    ControllerLibrary().recordTables.reset();
    DestroyHashKnowledgeCache();
    ControllerLibrary().processHistory.service = nullptr;
    ControllerLibrary().processHistory.unavailable.store(true);
    InstallLogObject(nullptr);
    log.reset();
    ControllerLibrary().controller.reset();
    InstallEventServices(previousEventServices);
    InstallOperationServices(previousOperationServices);
    ControllerLibrary().store = nullptr;
    scope.reset();
    Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  // A behaviour event of alice's explorer.exe on report.doc that came from
  // the session of a remote process.
  static VexoPtr<COperationInfoBase> RemoteOperation(uint32_t remoteProcess) {
    Host::Testing::OLEventWriter record(1, 10001, OperationsTest::kAliceProcess);
    record.Text(Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe");
    record.Text(Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc");
    const uint8_t remote = 1;
    record.Raw(0x31, std::span<const uint8_t>(&remote, 1)).Number32(0x30, remoteProcess);
    auto notification = Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(0, false, false));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    return operation;
  }

  VexoPtr<UtilTest::ItemStore> store;
  std::unique_ptr<UtilTest::ConfigManagerScope> scope;
  OperationServices* previousOperationServices = nullptr;
  EventServices* previousEventServices = nullptr;
  VexoPtr<Host::ProcessHistory> history;
  std::unique_ptr<COrlendaLog> log;
  AgentInterfaceTable agent;
};

TEST_F(CoreServiceWiringTest, AUserPathRuleOfTheKnowledgeCacheDropsTheOperation) {
  struct Case {
    const char* name;
    OperationsTest::Notified what;
    bool dropped;
  };
  const Case cases[] = {
      {"alice's target matches her rule", {}, true},
      {"a target no rule names", {.target = u"C:\\Data\\marked.doc"}, false},
      // Bob has no rules of his own: the cache never met him.
      {"bob's target", {.processId = OperationsTest::kBobProcess}, false},
  };
  // Without a cache no rule applies.
  EXPECT_FALSE(Operation({})->IsDiscarded());
  HashKnowledgeCache* cache = CreateHashKnowledgeCache();
  ASSERT_NE(cache, nullptr);
  cache->RegisterUser(u"PC\\alice", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t status = 0;
    auto operation = Operation(c.what, &status);
    EXPECT_EQ(operation->IsDiscarded(), c.dropped);
    EXPECT_EQ(operation->GetEvent()->IsExcluded(), c.dropped);
    if (c.dropped) {
      EXPECT_EQ(status, kOperationNotHandled);
    }
  }
}

TEST_F(CoreServiceWiringTest, ARemoteSessionUserComesFromTheProcessHistory) {
  struct Case {
    const char* name;
    uint32_t remoteProcess;
    std::u16string expected;
  };
  const Case cases[] = {
      // The remote process used the target: its item's domain, user and
      // third text (its image) without the first and last characters.
      {"process item of the target", kWiringRemoteProcess, u"[Remote] \\CORP\\eve\\:\\Tools\\remote.ex"},
      // It did not use the target: its DOMAIN\user.
      {"user of the process", kWiringRemoteUserOnly, u"[Remote] CORP\\mallory"},
      {"a process the history does not know", 9999, u"[Remote] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = RemoteOperation(c.remoteProcess);
    ASSERT_NE(operation->GetEvent(), nullptr);
    std::u16string text;
    operation->GetSessionUserText(text);
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(CoreServiceWiringTest, AnAntiMalwareLineReachesTheLogObject) {
  auto operation = Operation({});
  operation->SetWriter(u"C:\\Windows\\explorer.exe", OperationsTest::kAliceProcess);
  // No log object: nothing is written.
  TheOperationServices().WriteAvOperationLine(*operation, 0x666);
  EXPECT_EQ(WiringAvLines(), 0u);
  log = CreateLogObject(false, Agent::LogInterface());
  InstallLogObject(log.get());
  TheOperationServices().WriteAvOperationLine(*operation, 0x666);
  EXPECT_EQ(WiringAvLines(), 1u);
}

TEST_F(CoreServiceWiringTest, ARemoteWriterOfAContentIsFoundInTheProcessHistory) {
  std::array<uint8_t, 16> remoteMd5{};
  remoteMd5.fill(0x5A);
  std::array<uint8_t, 16> localMd5{};
  localMd5.fill(0x3C);
  std::array<uint8_t, 16> unknownMd5{};
  unknownMd5.fill(0x11);
  // Written from another machine (a detailed record that is not a first
  // use), and written here (a first use without detail).
  AddRemoteWrite(*history, u"C:\\Data\\remote.doc", remoteMd5);
  history->AddFileUse({.processId = kWiringRemoteProcess,
                       .path = u"C:\\Data\\local.doc",
                       .time = 1000,
                       .md5Known = true,
                       .md5 = localMd5});
  struct Case {
    const char* name;
    std::array<uint8_t, 16> md5;
    bool found;
    uint64_t recordFlags;
    std::u16string host;
    std::u16string user;
  };
  const Case cases[] = {
      {"remote writer", remoteMd5, true, kRecordFlagRemoteWriter | kRecordFlagWriterKnown, u"WS-0999", u"CORP\\eve"},
      {"local writer", localMd5, true, kRecordFlagWriterKnown, u"", u""},
      {"no writer", unknownMd5, false, 0, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = Operation({});
    CEventBase* event = operation->GetEvent();
    ASSERT_NE(event, nullptr);
    FileRecord record({}, 0);
    EXPECT_EQ(event->ResolveRemoteWriter(c.md5, &record, false), c.found);
    EXPECT_EQ(FileRecordFlags(record), c.recordFlags);
    EXPECT_EQ(event->GetRemoteHostName(), c.host);
    EXPECT_EQ(event->GetRemoteUser(), c.user);
    if (c.found) {
      EXPECT_EQ(event->GetRelatedText(), kWiringRemoteImage);
    }
    // Asked again, the record's flag answers.
    EXPECT_EQ(event->ResolveRemoteWriter(c.md5, &record, false),
              c.recordFlags & kRecordFlagRemoteWriter ? true : false);
  }
}

// The same walk for a path record: its flag word and the content's
// hash-state record take the writer's marks.
TEST_F(CoreServiceWiringTest, AWriterFoundForAPathRecordMarksItAndTheContent) {
  BindAgentInterfaces(agent);
  ControllerLibrary().recordTables = RecordTableSet::Create(&agent);
  ASSERT_NE(ControllerLibrary().recordTables, nullptr);
  std::array<uint8_t, 16> remoteMd5{};
  remoteMd5.fill(0x6B);
  AddRemoteWrite(*history, u"C:\\Data\\copied.doc", remoteMd5);
  const uint32_t writerMark[2] = {static_cast<uint32_t>(kRecordFlagWriterKnown), 0};
  EXPECT_NE(TestProcessRecordFlags(ControllerLibrary().recordTables.get(), remoteMd5.data(), writerMark), 0u);
  auto operation = Operation({});
  CEventBase* event = operation->GetEvent();
  ASSERT_NE(event, nullptr);
  PathRecord record({});
  EXPECT_TRUE(event->ResolveRemoteWriterForRecord(remoteMd5, u"C:\\Data\\copied.doc", &record, false));
  EXPECT_EQ(PathRecordFlags(record), kRecordFlagRemoteWriter | kRecordFlagWriterKnown);
  EXPECT_EQ(TestProcessRecordFlags(ControllerLibrary().recordTables.get(), remoteMd5.data(), writerMark), 0u);
  // Asked again, the record's flag answers.
  EXPECT_TRUE(event->ResolveRemoteWriterForRecord(remoteMd5, u"C:\\Data\\copied.doc", &record, false));
}

TEST_F(CoreServiceWiringTest, DataControlQueuesAreEmptiedByName) {
  ControllerLibrary().controller = std::make_unique<COrlendaControllerR15>();
  COrlendaController& controller = *ControllerLibrary().controller;
  struct Case {
    const char16_t* name;
    ControllerQueue queue;
    bool emptied;
  };
  const Case cases[] = {
      {u"AsyncICQCached", ControllerQueue::AsyncIcCached, true},
      {u"AsyncICQUncached", ControllerQueue::AsyncIcUncached, true},
      {u"SyncOpQ", ControllerQueue::SyncOp, false},
  };
  for (const Case& c : cases) {
    COpQueue* queue = controller.Queue(c.queue);
    ASSERT_NE(queue, nullptr);
    // Not a program file: it goes to the queue itself, not to the MD5 list.
    auto operation = Operation({.operationType = 9});
    ASSERT_TRUE(queue->Push(operation.get(), false));
    ASSERT_EQ(queue->Count(), 1u);
    FlushDataControlQueue(c.name);
    EXPECT_EQ(queue->Count(), c.emptied ? 0u : 1u);
    if (!c.emptied) queue->Flush();
  }
}

}  // namespace
}  // namespace Vexo::Controller
