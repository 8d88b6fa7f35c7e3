// The controller's own analysis environment: the block-unknown and
// deep-hardening policies through its adapter of the operation record, and
// the object's trust through the hash knowledge cache.
#include "controller/core/dispatch/controller_analysis_environment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/core/analysis/operation_analysis.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/rules/block_unknown_decision.h"
#include "controller/rules/deep_hardening_evaluation.h"
#include "controller/util/files/account_names.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "host/notification_object.h"
#include "platform/os/handles.h"

namespace {

using namespace Vexo::Controller;

// The policies through the controller's own environment: an adapter of the
// operation record answers what the block-unknown and deep-hardening
// decisions read.
class LivePolicyTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    // The machine again, with programs in alice's folders.
    Vexo::Os::UninstallMachine();
    machine = std::make_unique<Vexo::Os::SimMachineScope>(OperationsTest::OperationsMachine()
                                                              .File(u"C:\\Users\\alice\\Downloads\\tool.exe", "MZ")
                                                              .File(u"C:\\Users\\alice\\tool.exe", "MZ")
                                                              .File(u"C:\\Users\\alice\\AppData\\Local\\tool.exe", "MZ")
                                                              .Install());
    // Each test sets this token as the event's user token; TearDown closes it only when it was
    // opened.
    token = OpenProcessImpersonationToken(OperationsTest::kAliceProcess);
    ASSERT_NE(token, nullptr);
    controller = std::make_unique<COrlendaControllerR15>();
    const std::string_view builtIn = BuiltInBlockUnknownDocument();
    // The built-in document must parse; the tests keep its lists and only overwrite the switches
    // in State or install the settings as a whole.
    ASSERT_TRUE(ParseBlockUnknownSettings(builtIn.data(), builtIn.size(), blockUnknown));
  }
  // The two policies were handed addresses of this fixture's members, so both are uninstalled
  // before the fixture and its controller go away.
  void TearDown() override {
    InstallBlockUnknownSettings(nullptr);
    InstallDeepHardeningConfig(nullptr);
    if (token != nullptr) Vexo::Os::CloseHandle(token);
    controller.reset();
    OperationsTestBase::TearDown();
  }

  // A process start of `target` by explorer with `commandLine`.
  static VexoPtr<COperationInfoBase> Start(const std::u16string& target, const std::u16string& commandLine,
                                           VexoPtr<Vexo::Host::NotificationObject>& notification) {
    using namespace Vexo::Host::Testing;
    // The record is a process creation by the test process with explorer as the image and the
    // given target; the command line item is written only when one is given.
    OLEventWriter record(Vexo::kOperationTypeCreateProcess, Vexo::kOperationIdProcessCreate,
                         OperationsTest::kAliceProcess);
    record.Text(kItemImagePath, u"C:\\Windows\\explorer.exe").Text(kItemTargetPath, target);
    if (!commandLine.empty()) record.Text(kItemCommandLine, commandLine);
    // The record's bytes travel in the notification under OLEvent with event id 41, the same id
    // the operation is built with; the notification is returned through the out parameter so the
    // caller holds it alongside the operation.
    notification = Vexo::Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetEventId(41);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    return operation;
  }

  std::unique_ptr<Vexo::Os::SimMachineScope> machine;
  Vexo::Os::HANDLE token = nullptr;
  std::unique_ptr<COrlendaController> controller;
  BlockUnknownSettings blockUnknown;
  DeepHardeningConfig deepHardening;
};

// The built-in lists: the profile folder itself is a medium-risk place, the
// local application data a high-risk one; the downloads folder and the
// system's folders are in no list.
TEST_F(LivePolicyTest, AnUnknownProgramOfTheUsersFoldersIsABlockUnknownDetection) {
  ControllerAnalysisEnvironment environment(*controller);
  // The user token is set only when Init produced an event; every case then asserts that the event
  // exists.
  const auto start = [&](const std::u16string& target, VexoPtr<Vexo::Host::NotificationObject>& notification) {
    auto operation = Start(target, u"", notification);
    if (operation->GetEvent() != nullptr) operation->GetEvent()->SetUserToken(token);
    return operation;
  };
  {
    VexoPtr<Vexo::Host::NotificationObject> notification;
    auto operation = start(u"C:\\Users\\alice\\tool.exe", notification);
    bool notify = true;
    // Without settings the policy decides nothing.
    InstallBlockUnknownSettings(nullptr);
    // With no settings installed the check is expected to give 0 even though notify was passed in
    // as true.
    EXPECT_EQ(environment.CheckBlockUnknownOperation(*operation, notify), 0u);
  }
  // From here the parsed built-in settings are installed, and each case rewrites only their five
  // switches: with the others at 1, a second switch of 1 gives the detection without notify, 2
  // gives it with notify, and 0 (with the fifth also 0) gives none.
  InstallBlockUnknownSettings(&blockUnknown);
  struct Case {
    const char* name;
    std::u16string target;
    std::vector<std::u16string> switches;
    uint32_t detection;
    bool notify;
  } cases[] = {
      {"profile folder",
       u"C:\\Users\\alice\\tool.exe",
       {u"1", u"1", u"1", u"1", u"1"},
       kDetectionMediumRiskFolder,
       false},
      {"profile folder, notify only",
       u"C:\\Users\\alice\\tool.exe",
       {u"1", u"2", u"1", u"1", u"1"},
       kDetectionMediumRiskFolder,
       true},
      {"profile folder, check off", u"C:\\Users\\alice\\tool.exe", {u"1", u"0", u"1", u"1", u"0"}, 0, false},
      {"local application data",
       u"C:\\Users\\alice\\AppData\\Local\\tool.exe",
       {u"1", u"1", u"1", u"1", u"1"},
       kDetectionHighRiskFolder,
       false},
      {"downloads", u"C:\\Users\\alice\\Downloads\\tool.exe", {u"1", u"1", u"1", u"1", u"1"}, 0, false},
      {"system folder", u"C:\\Windows\\explorer.exe", {u"1", u"1", u"1", u"1", u"1"}, 0, false},
  };
  // The downloads folder and the system folder are expected to give 0 even with every switch at 1.
  for (const Case& c : cases) {
    blockUnknown.State = c.switches;
    VexoPtr<Vexo::Host::NotificationObject> notification;
    auto operation = start(c.target, notification);
    ASSERT_NE(operation->GetEvent(), nullptr) << c.name;
    bool notify = false;
    EXPECT_EQ(environment.CheckBlockUnknownOperation(*operation, notify), c.detection) << c.name;
    EXPECT_EQ(notify, c.notify) << c.name;
  }
}

// After the trusted-path list, the object's trust asks the hash knowledge
// cache about the operation's file itself (here: the cache's special path).
TEST_F(LivePolicyTest, TheObjectIsTrustedWhenTheCacheKnowsTheOperationsFile) {
  ControllerAnalysisEnvironment environment(*controller);
  AnalysisControllerState analysisState;
  AnalysisContext context{environment, analysisState};
  VexoPtr<Vexo::Host::NotificationObject> notification;
  auto operation = Start(u"C:\\Users\\alice\\tool.exe", u"", notification);
  ASSERT_NE(operation->GetEvent(), nullptr);
  operation->GetEvent()->SetUserToken(token);
  // Before any hash knowledge cache exists the operation's object is expected to be untrusted.
  EXPECT_FALSE(EvaluateObjectTrust(context, *operation)) << "no cache";

  struct Case {
    const char* name;
    std::u16string specialPath;  // empty: the event's canonical target path
    bool trusted;
  };
  const Case cases[] = {
      {"the cache knows the file", u"", true},
      {"the cache knows another file", u"C:\\Users\\alice\\Downloads\\tool.exe", false},
  };
  // The cache is process-wide and is destroyed at the end of the test, so later tests start
  // without one.
  HashKnowledgeCache* cache = CreateHashKnowledgeCache();
  ASSERT_NE(cache, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty specialPath is replaced by the event's canonical target, so the first case makes
    // the cache know the operation's own file and the second a different file, which must not
    // count.
    cache->SetSpecialPath(c.specialPath.empty() ? operation->GetEvent()->GetCanonicalTargetPath() : c.specialPath);
    EXPECT_EQ(EvaluateObjectTrust(context, *operation), c.trusted);
  }
  DestroyHashKnowledgeCache();
}

TEST_F(LivePolicyTest, AnEncodedPowerShellCommandFiresTheDeepHardeningCommandRule) {
  const std::u16string powershell = u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  ControllerAnalysisEnvironment environment(*controller);
  // The rule list has two switches and the cases change only the second: on, the encoded command
  // gives kDetectionPowerShellCommand with extra 1 and notify set; off, or with a command line
  // lacking -EncodedCommand, the result is 0 and extra stays 0.
  struct Case {
    const char* name;
    std::u16string commandLine;
    std::vector<std::u16string> switches;
    uint32_t detection;
    uint8_t extra;
  } cases[] = {
      {"encoded command",
       u"powershell.exe -EncodedCommand VwByAGkAdABlAC0ASABvAHMAdAAgAGgAaQA=",
       {u"0", u"1"},
       kDetectionPowerShellCommand,
       1},
      {"command rule off", u"powershell.exe -EncodedCommand VwByAGkAdABlAC0ASABvAHMAdAAgAGgAaQA=", {u"0", u"0"}, 0, 0},
      {"no encoded command", u"powershell.exe -NoProfile", {u"0", u"1"}, 0, 0},
  };
  InstallDeepHardeningConfig(&deepHardening);
  for (const Case& c : cases) {
    deepHardening.DeepHardeningRules = c.switches;
    VexoPtr<Vexo::Host::NotificationObject> notification;
    auto operation = Start(powershell, c.commandLine, notification);
    ASSERT_NE(operation->GetEvent(), nullptr) << c.name;
    uint8_t extra = 0;
    bool notify = false;
    EXPECT_EQ(environment.EvaluateDeepHardening(*operation, extra, notify), c.detection) << c.name;
    EXPECT_EQ(extra, c.extra) << c.name;
    if (c.detection != 0) {
      EXPECT_TRUE(notify) << c.name;
    }
  }
  // With the config uninstalled the same encoded command is expected to give 0, so the rule fires
  // only while a config is installed.
  InstallDeepHardeningConfig(nullptr);
  VexoPtr<Vexo::Host::NotificationObject> notification;
  auto operation = Start(powershell, cases[0].commandLine, notification);
  uint8_t extra = 0;
  bool notify = false;
  EXPECT_EQ(environment.EvaluateDeepHardening(*operation, extra, notify), 0u);
}

}  // namespace
