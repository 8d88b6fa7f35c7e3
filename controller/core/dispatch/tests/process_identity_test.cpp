// Process identity: process ids resolved to the history's uids through the
// controller's cache, and the creation of a process first met rebuilt from
// the history and logged once.
#include "controller/core/dispatch/process_identity.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/services/operation_services_adapter.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/services/controller_services.h"
#include "controller/core/analysis/operation_analysis.h"
#include "controller/core/records/record_tables.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/config/agent_version.h"
#include "controller/util/tests/config_manager_scope.h"
#include "host/process_history.h"
#include "host/analysis_objects_service.h"
#include "host/scripted_answers.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kIdentityParent = 1200;
constexpr uint32_t kIdentityChild = 2400;
constexpr uint32_t kIdentityOrphan = 3300;
constexpr uint64_t kIdentityChildStart = 133000000000000000ull;

// The received behaviour lines of process creations, as their texts.
std::vector<std::string> IdentityCreationLines() {
  std::vector<std::string> lines;
  for (const Agent::ReceivedLine& line : Agent::ReceivedLines()) {
    if (line.text.rfind("1;", 0) == 0) lines.push_back(line.text);
  }
  return lines;
}

class ProcessIdentityTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Agent::ResetAgentForTesting();
    store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    store->Set<bool>(0x01012011, true);
    scope = std::make_unique<UtilTest::ConfigManagerScope>(store.get());
    ControllerLibrary().store = store.get();
    BindAgentInterfaces(agent);
    ControllerLibrary().recordTables = RecordTableSet::Create(&agent);
    // The host knows nothing of the files: every analysis ends without a
    // verdict.
    std::map<std::u16string, std::vector<uint8_t>> values;
    values.emplace(u"ANALYSIS_RESULT_FINALTECH", std::vector<uint8_t>(4, 0));
    values.emplace(u"MWType", std::vector<uint8_t>(4, 0));
    Host::AnalysisObjectsScript script;
    script.results = {Host::ScriptedAnalysisResult{.values = values}};
    analysis->Script(2, u"", script);
    analysis->Script(4, u"", script);
    ControllerLibrary().analysisService.Open(static_cast<Analysis::IHostAnalysisService*>(analysis.get()));
    previousServices = InstallOperationServices(nullptr);
    InstallOperationServices(&TheOperationServicesAdapter());
    // Running: the manual clock does not move here, so a rebuild that
    // waited on it (for the history's writer of the file) would never end.
    ControllerLibrary().controller = std::make_unique<COrlendaControllerR15>();
    log = CreateLogObject(false, Agent::LogInterface());
    InstallLogObject(log.get());
    history = Host::ProcessHistory::Create(std::make_shared<Host::CallLog>());
    history->Add({.id = kIdentityParent, .parentId = 4, .imagePath = u"C:\\Windows\\explorer.exe"});
    history->Add({.id = kIdentityChild,
                  .parentId = kIdentityParent,
                  .imagePath = u"C:\\Windows\\SysWOW64\\ntvdm.exe",
                  .commandLine = u"ntvdm.exe -f child-marker",
                  .startTime = kIdentityChildStart});
    history->Add({.id = kIdentityOrphan, .parentId = 0, .imagePath = u"C:\\Windows\\SysWOW64\\ntvdm.exe"});
    ControllerLibrary().processHistory.service =
        VexoPtr<IVexoInterface>(static_cast<ProcessHistoryService*>(history.get()));
    ControllerLibrary().processHistory.unavailable.store(false);
  }
  void TearDown() override {
    ControllerLibrary().processHistory.service = nullptr;
    ControllerLibrary().processHistory.unavailable.store(true);
    InstallLogObject(nullptr);
    log.reset();
    ControllerLibrary().controller.reset();
    ControllerLibrary().analysisService.MarkUnavailable();
    ControllerLibrary().analysisService.Free();
    analysis->Shutdown();
    InstallOperationServices(previousServices);
    ControllerLibrary().recordTables.reset();
    ControllerLibrary().store = nullptr;
    scope.reset();
    Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  static uint64_t HistoryUid(uint32_t processId) { return 0x100000000ull + processId; }

  std::shared_ptr<Host::CallLog> analysisCalls = std::make_shared<Host::CallLog>();
  VexoPtr<Host::AnalysisObjectsService> analysis = Host::AnalysisObjectsService::Create(analysisCalls);
  VexoPtr<UtilTest::ItemStore> store;
  std::unique_ptr<UtilTest::ConfigManagerScope> scope;
  AgentInterfaceTable agent;
  OperationServices* previousServices = nullptr;
  std::unique_ptr<COrlendaLog> log;
  VexoPtr<Host::ProcessHistory> history;
};

TEST_F(ProcessIdentityTest, AProcessFirstMetHasItsCreationRebuiltOnce) {
  struct Step {
    const char* name;
    bool refresh;
    uint64_t processId;
    uint64_t uid;
    size_t creationLines;  // in all, after the step
  };
  const Step steps[] = {
      {"process id 0", false, 0, 0, 0},
      {"a process the history does not know", false, 9999, 0, 0},
      // Its parent is new too: its creation comes first.
      {"the child first met", false, kIdentityChild, HistoryUid(kIdentityChild), 2},
      {"the child again", false, kIdentityChild, HistoryUid(kIdentityChild), 2},
      {"the child refreshed", true, kIdentityChild, HistoryUid(kIdentityChild), 2},
      {"the parent met again through a refresh", true, kIdentityParent, HistoryUid(kIdentityParent), 2},
      {"a process without a parent first met through a refresh", true, kIdentityOrphan, HistoryUid(kIdentityOrphan), 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(ResolveProcessUid(step.refresh, nullptr, step.processId), step.uid);
    EXPECT_EQ(IdentityCreationLines().size(), step.creationLines);
  }
  // The rebuilt line: the parent's image, the child's and its command line.
  const std::string line = IdentityCreationLines().at(1);
  EXPECT_NE(line.find("\\explorer.exe"), std::string::npos) << line;
  EXPECT_NE(line.find("\\ntvdm.exe"), std::string::npos) << line;
  EXPECT_NE(line.find("child-marker"), std::string::npos) << line;
}

TEST_F(ProcessIdentityTest, WithProtectionOffTheRebuildWritesNoLine) {
  store->Set<bool>(0x01012011, false);
  EXPECT_EQ(ResolveProcessUid(false, nullptr, kIdentityChild), HistoryUid(kIdentityChild));
  EXPECT_TRUE(IdentityCreationLines().empty());
}

TEST_F(ProcessIdentityTest, AnUnseenParentIsRebuiltBeforeItsChildOnce) {
  // The log lines resolve the processes they name, as the writers do: the
  // parent named by the child's line is not rebuilt inside the child's
  // rebuild, and its creation line comes first, once.
  InstallLogSeams();
  EXPECT_EQ(ResolveProcessUid(false, nullptr, kIdentityChild), HistoryUid(kIdentityChild));
  EXPECT_EQ(ResolveProcessUid(false, nullptr, kIdentityParent), HistoryUid(kIdentityParent));
  RemoveLogSeams();
  const std::vector<std::string> lines = IdentityCreationLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("ntvdm.exe"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\\explorer.exe"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("child-marker"), std::string::npos) << lines[1];
}

// The log's line flags ask the running controller's logon-session lookup
// once the core's sources are installed: an operation of the Windows
// explorer marks the user's session as seen and takes logon byte 1.
TEST_F(ProcessIdentityTest, TheLogsLogonSessionLookupIsTheControllersWhileItsSourcesAreInstalled) {
  auto operation = Operation({});
  LookupLogonSession(*operation);
  EXPECT_FALSE(operation->IsUserLogonTaken());
  InstallLogSeams();
  LookupLogonSession(*operation);
  RemoveLogSeams();
  EXPECT_TRUE(operation->IsUserLogonTaken());
  EXPECT_EQ(operation->GetUserLogonByte(), 1);
  EXPECT_TRUE(UserLogonSeenFlag());
}

TEST_F(ProcessIdentityTest, WithProtectionOffNoAncestorIsResolvedForALine) {
  store->Set<bool>(0x01012011, false);
  EXPECT_EQ(ResolveProcessUid(false, nullptr, kIdentityChild), HistoryUid(kIdentityChild));
  uint64_t uid = 0;
  EXPECT_FALSE(ControllerLibrary().controller->PidToUidCache()->FindCached(kIdentityParent, uid));
}

TEST_F(ProcessIdentityTest, ARebuildOnARunningControllerDoesNotWaitForTheClock) {
  // The manual clock does not move here: a rebuild that waited on it for
  // the history's writer of the file would never end.
  ASSERT_FALSE(ControllerLibrary().controller->QueuesStopped());
  EXPECT_EQ(ResolveProcessUid(false, nullptr, kIdentityChild), HistoryUid(kIdentityChild));
}

TEST_F(ProcessIdentityTest, AStopWithRebuildsInFlightEndsThemAllOnce) {
  // Operations on several threads meet new processes while the controller
  // stops: every rebuild ends and each creation is logged once. The host
  // knows the children's files as good, so their rebuilt creations are
  // logged without an analysis; each child has its own file.
  std::map<std::u16string, std::vector<uint8_t>> values;
  values.emplace(u"MWClass", std::vector<uint8_t>{30, 0, 0, 0});
  values.emplace(u"ANALYSIS_RESULT_FINALTECH", std::vector<uint8_t>(4, 0));
  values.emplace(u"MWType", std::vector<uint8_t>(4, 0));
  Host::AnalysisObjectsScript known;
  known.results = {Host::ScriptedAnalysisResult{.values = values}};
  ASSERT_EQ(ResolveProcessUid(false, nullptr, kIdentityParent), HistoryUid(kIdentityParent));
  constexpr uint32_t kFirstChild = 5000;
  const std::u16string images[] = {u"C:\\Windows\\SysWOW64\\ntvdm.exe", u"C:\\Shared\\bobs.exe",
                                   u"C:\\Shared\\alices.exe"};
  constexpr uint32_t kChildren = std::size(images);
  for (uint32_t index = 0; index < kChildren; ++index) {
    analysis->Script(2, images[index], known);
    history->Add({.id = kFirstChild + index,
                  .parentId = kIdentityParent,
                  .imagePath = images[index],
                  .commandLine = u"tool.exe in-flight " + std::u16string(1, static_cast<char16_t>(u'a' + index))});
  }
  std::vector<uint64_t> uids(kChildren, 0);
  std::vector<std::thread> threads;
  // Two threads meet each child.
  for (uint32_t index = 0; index < 2 * kChildren; ++index) {
    threads.emplace_back([&uids, index] {
      const uint64_t uid = ResolveProcessUid(false, nullptr, kFirstChild + index % kChildren);
      if (index < kChildren) uids[index] = uid;
    });
  }
  ControllerLibrary().controller->Stop();
  for (std::thread& thread : threads) thread.join();
  std::vector<size_t> lines(kChildren, 0);
  for (const std::string& line : IdentityCreationLines()) {
    for (uint32_t index = 0; index < kChildren; ++index) {
      if (line.find(std::string("in-flight ") + static_cast<char>('a' + index)) != std::string::npos) ++lines[index];
    }
  }
  for (uint32_t index = 0; index < kChildren; ++index) {
    EXPECT_EQ(uids[index], HistoryUid(kFirstChild + index)) << index;
    EXPECT_EQ(lines[index], 1u) << index;
  }
}

TEST_F(ProcessIdentityTest, TheRebuiltOperationComesFromTheHistory) {
  struct Case {
    const char* name;
    uint32_t processId;
    uint64_t parentId;
    std::u16string parentImage;
    std::u16string commandLine;
  };
  const Case cases[] = {
      {"a child of explorer", kIdentityChild, kIdentityParent, u"C:\\Windows\\explorer.exe",
       u"ntvdm.exe -f child-marker"},
      {"a process without a parent", kIdentityOrphan, 4, u"SYSTEM", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto process = VexoPtr<HostProcessObject>::Adopt(history->FindProcess(c.processId));
    ASSERT_NE(process, nullptr);
    const RebuiltParentIdentity parent = GetParentIdentity(process.get());
    EXPECT_EQ(parent.processId, c.parentId);
    EXPECT_EQ(parent.imagePath, c.parentImage);
    EXPECT_EQ(parent.uid, 0u) << "an agent before 03.21.00.0001 keeps no parent uid";
    const VexoPtr<COperationInfoBase> operation =
        BuildProcessCreationFromHistory(process.get(), nullptr, c.processId, false);
    ASSERT_NE(operation, nullptr);
    const CEventBase* event = operation->GetEvent();
    EXPECT_EQ(event->GetOperationType(), 0u);
    EXPECT_EQ(event->GetOperationId(), 0x2AF9u);
    EXPECT_EQ(event->GetProcessKey(), c.parentId);
    EXPECT_EQ(event->GetTargetProcessKey(), c.processId);
    EXPECT_EQ(event->GetImagePath(), c.parentImage);
    EXPECT_EQ(event->GetTargetPath(), u"C:\\Windows\\SysWOW64\\ntvdm.exe");
    EXPECT_EQ(event->GetCommandLine(), c.commandLine);
    EXPECT_NE(operation->GetOperationFlags() & kOperationFlagRebuiltFromHistory, 0u);
    EXPECT_TRUE(operation->IsRebuilt());
    EXPECT_NE(operation->GetObjectRecord(), nullptr);
  }
}

// From agent 03.21.00.0001 on, the rebuilt creation keeps its parent's uid
// as the event's second key; before, that key is 0.
TEST_F(ProcessIdentityTest, TheRebuiltCreationKeepsItsParentsUidFromAgent0321) {
  struct Case {
    const char* name;
    const char16_t* version;
    uint64_t parentUid;
  };
  const Case cases[] = {
      {"before 03.21", u"03.20.00.0000", 0},
      {"03.21", u"03.21.00.0001", HistoryUid(kIdentityParent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->Set<std::u16string>(kAgentVersionItem, c.version);
    const auto process = VexoPtr<HostProcessObject>::Adopt(history->FindProcess(kIdentityChild));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(GetParentIdentity(process.get()).uid, c.parentUid);
    const VexoPtr<COperationInfoBase> operation =
        BuildProcessCreationFromHistory(process.get(), nullptr, kIdentityChild, false);
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(operation->GetEvent()->GetProcessKey(), kIdentityParent);
    EXPECT_EQ(operation->GetEvent()->GetTargetThreadKey(), c.parentUid);
  }
}

TEST_F(ProcessIdentityTest, AReusedIdDropsTheOldProcesssDataControlState) {
  ASSERT_EQ(ResolveProcessUid(false, nullptr, kIdentityChild), HistoryUid(kIdentityChild));
  TheOperationGlobals()->dataControlProcesses.Update(HistoryUid(kIdentityChild), u"C:\\Data\\report.doc");
  // The id now stands for another process.
  history->Add(
      {.id = kIdentityChild, .parentId = kIdentityParent, .imagePath = u"C:\\Windows\\explorer.exe", .uid = 0x777});
  EXPECT_EQ(ResolveProcessUid(false, nullptr, kIdentityChild), HistoryUid(kIdentityChild)) << "cached";
  EXPECT_EQ(ResolveProcessUid(true, nullptr, kIdentityChild), 0x777u);
  EXPECT_TRUE(TheOperationGlobals()->dataControlProcesses.Get(HistoryUid(kIdentityChild)).empty());
}

TEST_F(ProcessIdentityTest, AKnownStateSkipsTheRebuiltProcesssAnalysis) {
  const auto process = VexoPtr<HostProcessObject>::Adopt(history->FindProcess(kIdentityChild));
  const VexoPtr<COperationInfoBase> operation =
      BuildProcessCreationFromHistory(process.get(), nullptr, kIdentityChild, false);
  ASSERT_NE(operation, nullptr);
  struct Case {
    uint8_t state;
    bool known;
  };
  // Any state but 0 decides without asking the host.
  const Case cases[] = {{1, true}, {8, true}, {2, false}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(IsRebuiltProcessKnown(*operation, u"C:\\Windows\\SysWOW64\\ntvdm.exe", c.state), c.known);
  }
}

// The goodware request of a rebuilt process with a cached verdict asks the
// host to analyse the file (the request's first send flag) unless the
// agent's analysis item 0x0400902B is off and the initialisation's analysis
// mode 0x01012009 is 0.
TEST_F(ProcessIdentityTest, TheAnalysisSwitchSettlesTheRebuiltProcesssGoodwareRequest) {
  const std::u16string sendFlag = Host::IdHexText(Vexo::MakeIid("{E1B41D3A-F141-14E2-325C-461B273F2A51}"));
  struct Case {
    const char* name;
    bool analysisItem;
    uint32_t initMode;
    bool sent;
  };
  const Case cases[] = {
      {"analysis item on", true, 0, true},
      {"analysis item off, mode 1", false, 1, true},
      {"analysis item off, mode 0", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Protection off: the rebuilt operation is not analysed, its cached
    // verdict (state 2) alone asks for the goodware request.
    auto managerStore = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    managerStore->Set<bool>(0x01012011, false);
    managerStore->Set<bool>(0x0400902B, c.analysisItem);
    auto initStore = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    initStore->Set<uint32_t>(0x01012009, c.initMode);
    UtilTest::ConfigManagerScope caseScope(managerStore.get(), initStore.get());
    ControllerLibrary().store = managerStore.get();

    const auto process = VexoPtr<HostProcessObject>::Adopt(history->FindProcess(kIdentityChild));
    const VexoPtr<COperationInfoBase> operation =
        BuildProcessCreationFromHistory(process.get(), nullptr, kIdentityChild, false);
    ASSERT_NE(operation, nullptr);
    ASSERT_NE(operation->GetObjectRecord(), nullptr);
    TheOperationServices().SetFileRecordState(operation->GetObjectRecord(), 2);
    analysisCalls->Clear();
    AnalyzeRebuiltProcess(*operation);
    ASSERT_TRUE(analysis->AwaitDelivered());

    EXPECT_EQ(analysisCalls->CallsOf("IHostAnalysisService::CreateAnalysis").size(), 1u);
    bool sent = false;
    for (const Host::HostCall& call : analysisCalls->CallsOf("IHostAnalysis::SetIdNumber")) {
      if (call.name == sendFlag) sent = true;
    }
    EXPECT_EQ(sent, c.sent);
  }
  ControllerLibrary().store = store.get();
}

}  // namespace
}  // namespace Vexo::Controller
