// The behaviour object over a staged configuration: effective actions from
// the settings file and the items, the lock-plus string, the two hook
// documents and their publication, the reactions to item changes, and a
// configuration change seen whole by concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/rules/behaviour_hooks.h"
#include "controller/rules/behavior_r15.h"
#include "controller/rules/behavior_r16.h"
#include "controller/rules/data_control_manager.h"
#include "controller/rules/tests/rules_test_support.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/text/text_encoding.h"

namespace {

using namespace Vexo::Controller;
using UtilTest::ConfigManagerScope;
using UtilTest::FakeConfigStore;

// Configuration item ids the behaviour object reads, under the names these tests use; the tests
// set their values in the FakeConfigStore.
constexpr uint32_t kGlobal = 0x01012035;
constexpr uint32_t kRules = 0x01012033;
constexpr uint32_t kBehaviours = 0x01012034;
constexpr uint32_t kFwkMem = 0x03017002;
constexpr uint32_t kHookSwitch = 0x01012027;
constexpr uint32_t kHookMode = 0x01012028;
constexpr uint32_t kAnalysis = 0x0400902B;
constexpr uint32_t kAgentVersion = 0x04009015;
constexpr uint32_t kAccount = 0x01012001;
constexpr uint32_t kHookList = 0x01012036;
constexpr uint32_t kAeExclusions = 0x01012047;
constexpr uint32_t kDataControl = 0x01012023;
constexpr uint32_t kProtection = 0x01012011;
constexpr uint32_t kMode = 0x04026010;

// Rule actions "1".."7" as the texts of a rules document.
std::u16string RulesDocument(const std::vector<const char*>& actions, const char* version = "1") {
  // Rule ids are numbered from 1, so actions[0] becomes rule "1". Example: {"Block", "1"} gives
  // rule 1 with action Block and rule 2 with action "1". The version argument lets a test stage a
  // version the parser rejects.
  std::string text = std::string("<RulesCfg><Version>") + version + "</Version><Rules>";
  for (size_t i = 0; i < actions.size(); ++i) {
    text += "<Rule><Id>" + std::to_string(i + 1) + "</Id><Action>" + actions[i] + "</Action></Rule>";
  }
  return Utf8ToUtf16(text + "</Rules></RulesCfg>");
}

// A behaviours document holding only a version-3 hooks configuration: detection 108 excluded with
// no action, and 109 with Dump and an empty process list. These drive the expectations {108, 0}
// and {109, 3} below.
const char kBehavioursText[] =
    "<BehaviorsCfg><Version>1</Version>"
    "<HooksConfiguration><Version>3</Version>"
    "<Exclusion><IDDetection>108</IDDetection></Exclusion>"
    "<Exclusion><IDDetection>109</IDDetection><Action>Dump</Action><ProcessList></ProcessList></Exclusion>"
    "</HooksConfiguration></BehaviorsCfg>";

// Tests set items in the shared FakeConfigStore. StartManager creates a ConfigManagerScope over
// that store, passed as both of its arguments, and the scope lasts until the fixture ends or is
// reset.
class BehaviourTest : public ::testing::Test {
 protected:
  BehaviourTest() : store(VexoPtr<FakeConfigStore>::Adopt(new FakeConfigStore())) {}

  // The configuration of the worked example.
  void StageExample() {
    // The worked example: global switch on, seven rules, behaviours document, hook switch on, hook
    // mode 1, the analysis item, an agent version and the excluded account "ACME".
    store->Set(kGlobal, true);
    store->Set(kRules, RulesDocument({"Block", "1", "Ignore", "0", "Block", "Block", "Block"}));
    store->Set(kBehaviours, Utf8ToUtf16(kBehavioursText));
    store->Set(kFwkMem, true);
    store->Set(kHookSwitch, true);
    store->Set(kHookMode, uint32_t{1});
    store->Set(kAnalysis, true);
    store->Set(kAgentVersion, std::u16string(u"03.19.99.9999"));
    store->Set(kAccount, std::u16string(u"ACME"));
  }

  void StartManager() { scope = std::make_unique<ConfigManagerScope>(store.get(), store.get()); }

  VexoPtr<FakeConfigStore> store;
  std::unique_ptr<ConfigManagerScope> scope;
};

TEST_F(BehaviourTest, EffectiveActionsOfTheExample) {
  StageExample();
  StartManager();
  // The account passed here is the same as the staged kAccount, which is what turns detection
  // 19553302 to 0 below.
  CBehaviorR15 behaviour(store.get(), "ACME");
  behaviour.LoadDetectionSettingsText(RulesTest::ReadFixture("detections_r15.xml"));
  behaviour.Reset();
  behaviour.RunLoadingSequence();
  // Before the service start the hook switch is clear: hook rules are off.
  EXPECT_EQ(behaviour.GetDetectionAction(100), 0);
  // Hook-rule detections such as 100 change from 0 to their file action only after this call, and
  // the table below depends on it.
  behaviour.OnServiceInitEnd();

  // 0 means off. 255 is the answer for an id with no stored entry: an Ignore entry (102) or an id
  // that is not known at all (999).
  const struct {
    uint32_t id;
    uint8_t action;
  } expected[] = {
      // clang-format off
      {100, 1},  // Block, hook rule with the hook switch on
      {101, 1},  // no action: the hook action mode (2), then rule "2" (Block)
      {102, 255},  // Ignore entries are not stored
      {103, 1},  // rule "5" replaces Notify
      {104, 0},  // behaviour "1000" off by default
      {105, 1},  // behaviour "1002" on
      {106, 0},  // agent version below MinVer
      {107, 0},  // needs data control, which is off
      {108, 0},  // hook exclusion without an action
      {109, 3},  // hook exclusion: the first group without names
      {110, 4},  // Send, hook rule
      {112, 0},  // rule "3" is Ignore
      {19553302, 0},  // the excluded account
      {999, 255},
      // clang-format on
  };
  for (const auto& e : expected) EXPECT_EQ(behaviour.GetDetectionAction(e.id), e.action) << e.id;
  // Rule indexes are zero-based, so detection 101's rule "2" has index 1. An id with no entry
  // gives -1.
  EXPECT_EQ(behaviour.GetDetectionRuleIndex(101), 1);
  EXPECT_EQ(behaviour.GetDetectionRuleIndex(999), -1);

  // Name|value pieces joined by commas. The rule pieces trace the staged actions: rule 1 is Block
  // and rule 2 is "1", both printed 1; rule 3 is Ignore and rule 4 is "0", both printed 0; rules 5
  // to 7 are Block, printed 1.
  EXPECT_EQ(std::u16string(behaviour.GetLockPlusCfgString()),
            u"GLB|1,1|1,2|1,3|0,4|0,5|1,6|1,7|1,FWK_MEM|1,1000|0,1001|0,1002|1,1003|1,1004|1,1005|1,1006|1,"
            u"1007|0,AE|1,AM|1,INJ|0,MITRE|0,IOAR|0,TTPR|0,AUDIT|0,GRP|1,PUP|1,INCR|0,DRVVUL|0,AV|1,TM|0,DLP|0");
}

TEST_F(BehaviourTest, HookSwitchAndModeReactions) {
  StageExample();
  // The hook switch is set off before the manager starts, so the object reads it off from the
  // start.
  store->Set(kHookSwitch, false);
  StartManager();
  CBehaviorR15 behaviour(store.get(), "ACME");
  behaviour.LoadDetectionSettingsText(RulesTest::ReadFixture("detections_r15.xml"));
  behaviour.RunLoadingSequence();
  behaviour.OnServiceInitEnd();
  // The hook switch off: every hook-rule detection is off, others are not.
  EXPECT_EQ(behaviour.GetDetectionAction(100), 0);
  EXPECT_EQ(behaviour.GetDetectionAction(103), 1);

  // The analysis profile re-reads the hook action mode and makes the
  // lock-plus string stale.
  store->Set(kHookSwitch, true);
  behaviour.OnItemChanged(0, kHookSwitch);
  // Building the string here makes LockPlusBuilt true, so the next check shows that the item
  // change made it stale again.
  behaviour.GetLockPlusCfgString();
  store->Set(kHookMode, uint32_t{2});
  behaviour.OnItemChanged(0, 0x0400905B);
  EXPECT_FALSE(behaviour.LockPlusBuilt());
  EXPECT_EQ(behaviour.GetDetectionAction(101), 1);  // mode 1, then rule "2"
  store->Set(kHookMode, uint32_t{7});
  behaviour.OnItemChanged(0, kHookMode);
  EXPECT_EQ(behaviour.GetDetectionAction(110), 4);  // Send from the file
  EXPECT_EQ(behaviour.GetDetectionAction(101), 0);  // mode 0 before rule "2"
}

// With an empty account staged and passed, detection 19553302 keeps action 1, where the worked
// example with "ACME" gives 0.
TEST_F(BehaviourTest, EmptyExcludedAccountDisablesItsRule) {
  StageExample();
  store->Set(kAccount, std::u16string());
  StartManager();
  CBehaviorR15 behaviour(store.get(), "");
  behaviour.LoadDetectionSettingsText(RulesTest::ReadFixture("detections_r15.xml"));
  behaviour.RunLoadingSequence();
  EXPECT_EQ(behaviour.GetDetectionAction(19553302), 1);
}

TEST_F(BehaviourTest, LockPlusStringIsRebuiltOnlyAfterAChange) {
  StartManager();
  CBehaviorR16 behaviour(store.get(), "", nullptr);
  // Everything unreadable and the global switch off: still 31 pieces.
  const std::u16string first = behaviour.GetLockPlusCfgString();
  EXPECT_EQ(first,
            u"GLB|0,1|0,2|0,3|0,4|0,5|0,6|0,7|0,FWK_MEM|0,1000|0,1001|0,1002|0,1003|0,1004|0,1005|0,1006|0,"
            u"1007|0,AE|0,AM|1,INJ|0,MITRE|0,IOAR|0,TTPR|0,AUDIT|0,GRP|1,PUP|1,INCR|0,DRVVUL|0,AV|0,TM|0,DLP|0");
  // Reads of kDataControl are counted to detect rebuilds: a cached string causes no reads, and
  // each rebuild reads the item once.
  const int reads = store->QueryCount(kDataControl);
  behaviour.GetLockPlusCfgString();
  EXPECT_EQ(store->QueryCount(kDataControl), reads);
  behaviour.OnItemChanged(0, 0x12345678);  // unknown: nothing changes
  behaviour.GetLockPlusCfgString();
  EXPECT_EQ(store->QueryCount(kDataControl), reads);
  // kMode is a watched item: the change marks the string stale, and the next call rebuilds it with
  // exactly one more read.
  behaviour.OnItemChanged(0, kMode);
  EXPECT_FALSE(behaviour.LockPlusBuilt());
  behaviour.GetLockPlusCfgString();
  EXPECT_EQ(store->QueryCount(kDataControl), reads + 1);
}

// The tamper mode is a u32 printed as a signed number, like the hook mode.
TEST_F(BehaviourTest, LockPlusTamperModePrintsAsASignedNumber) {
  store->Set(kMode, uint32_t{0xFFFFFFFF});
  store->Set(0x01014006, uint32_t{0xFFFFFFFE});  // the R16 hook mode
  StartManager();
  CBehaviorR16 behaviour(store.get(), "", nullptr);
  const std::u16string text = behaviour.GetLockPlusCfgString();
  // The stored 0xFFFFFFFE appears as -2 and 0xFFFFFFFF as -1 because the two's-complement bits are
  // printed as signed.
  EXPECT_NE(text.find(u",AM|-2,"), std::u16string::npos) << Utf16ToUtf8(text);
  EXPECT_NE(text.find(u",TM|-1,"), std::u16string::npos) << Utf16ToUtf8(text);
}

// A text handed out stays readable after later rebuilds; equal texts are
// kept once, so that flipping a setting back and forth keeps no more.
TEST_F(BehaviourTest, LockPlusTextsHandedOutOutliveRebuilds) {
  store->Set(kMode, uint32_t{0});
  StartManager();
  CBehaviorR16 behaviour(store.get(), "", nullptr);
  const char16_t* modeZero = behaviour.GetLockPlusCfgString();
  const std::u16string textZero = modeZero;
  ASSERT_NE(textZero.find(u",TM|0,"), std::u16string::npos);

  store->Set(kMode, uint32_t{1});
  behaviour.OnItemChanged(0, kMode);
  const char16_t* modeOne = behaviour.GetLockPlusCfgString();
  EXPECT_NE(std::u16string(modeOne).find(u",TM|1,"), std::u16string::npos);
  EXPECT_EQ(std::u16string(modeZero), textZero);  // still the text it was

  // Even rounds set 0 and odd rounds set 1. Comparing pointers, not texts, shows that each rebuild
  // hands back the text kept for that value rather than a new copy.
  for (uint32_t round = 0; round < 10; ++round) {
    store->Set(kMode, round % 2);
    behaviour.OnItemChanged(0, kMode);
    EXPECT_EQ(behaviour.GetLockPlusCfgString(), round % 2 == 0 ? modeZero : modeOne) << round;
  }
  EXPECT_EQ(std::u16string(modeZero), textZero);
}

// Readers on other threads read the texts they were handed while changes
// make the string stale and other calls build it again.
TEST_F(BehaviourTest, LockPlusTextsStayReadableWhileChangesRebuildThem) {
  StartManager();
  CBehaviorR16 behaviour(store.get(), "", nullptr);
  const std::u16string expected = behaviour.GetLockPlusCfgString();
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  // While the changer makes the string stale and rebuilds it 500 times with kMode unchanged, three
  // readers compare every text they are handed with the first one; any torn or freed text counts
  // as a mismatch.
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const char16_t* text = behaviour.GetLockPlusCfgString();
        if (std::u16string(text) != expected) ++mismatches;
      }
    });
  }
  std::thread changer([&] {
    for (int round = 0; round < 500; ++round) {
      behaviour.OnItemChanged(0, kMode);
      behaviour.GetLockPlusCfgString();
    }
  });
  changer.join();
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(BehaviourTest, LongTextPieceIsCutAt127Characters) {
  store->Set(0x01016009, std::u16string(300, u'9'));
  StartManager();
  CBehaviorR16 behaviour(store.get(), "", nullptr);
  const std::u16string text = behaviour.GetLockPlusCfgString();
  const size_t start = text.find(u",IOAR|");
  const size_t end = text.find(u",TTPR|");
  ASSERT_NE(start, std::u16string::npos);
  // The gap from the comma before "IOAR|" to the comma before "TTPR|" is 127 characters; without
  // the 6 characters of ",IOAR|", 121 of the 300 digits remain.
  EXPECT_EQ(end - start, 127u);
}

TEST_F(BehaviourTest, RulesAndBehavioursDocuments) {
  StartManager();
  CBehaviorR16 behaviour(store.get(), "", nullptr);
  // Wrong version: nothing stored.
  EXPECT_EQ(behaviour.ParseRulesXml(Utf16ToUtf8(RulesDocument({"Block"}, "2"))), 0x80000107u);
  EXPECT_EQ(behaviour.RuleAction(0), 0);
  // The second rule fails: the first keeps its value.
  EXPECT_EQ(behaviour.ParseRulesXml(Utf16ToUtf8(RulesDocument({"Dump", "Send"}))), 0x80000110u);
  // The first rule's Dump is kept as 3 even though the document as a whole fails; Dump is also the
  // 3 seen for detection 109 above.
  EXPECT_EQ(behaviour.RuleAction(0), 3);
  // A malformed document fails with the same code as a bad rule.
  EXPECT_EQ(behaviour.ParseRulesXml("<x"), 0x80000110u);

  // "True" is not "true"; a document without Behaviors puts the defaults back.
  EXPECT_EQ(behaviour.ApplyBehaviorsXml(u"<B><Version>1</Version><Behaviors>"
                                        u"<Behavior><Id>1000</Id><Enabled>true</Enabled></Behavior>"
                                        u"<Behavior><Id>1002</Id><Enabled>True</Enabled></Behavior>"
                                        u"</Behaviors></B>"),
            0u);
  EXPECT_TRUE(behaviour.BehaviourSwitch(2));
  EXPECT_FALSE(behaviour.BehaviourSwitch(4));
  EXPECT_EQ(behaviour.ApplyBehaviorsXml(u"<B><Version>1</Version></B>"), 0u);
  EXPECT_FALSE(behaviour.BehaviourSwitch(2));
  EXPECT_TRUE(behaviour.BehaviourSwitch(4));
  EXPECT_TRUE(behaviour.BehaviourSwitch(kSwitchNtvdmCheck));
  // A behaviours document without Version is rejected with the same code as a rules document of
  // the wrong version; an unknown behaviour id, 2000, fails with 0x80000110.
  EXPECT_EQ(behaviour.ApplyBehaviorsXml(u"<B><Behaviors><Behavior><Id>1000</Id></Behavior></Behaviors></B>"),
            0x80000107u);
  EXPECT_EQ(behaviour.ApplyBehaviorsXml(u"<B><Version>1</Version><Behaviors><Behavior><Id>2000</Id></Behavior>"
                                        u"</Behaviors></B>"),
            0x80000110u);

  // Hook exclusions: two names separated by two semicolons give two checksums.
  EXPECT_EQ(behaviour.ApplyBehaviorsXml(u"<B><HooksConfiguration><Version>3</Version><Exclusion>"
                                        u"<IDDetection>5</IDDetection><Action>Notify</Action>"
                                        u"<ProcessList>a.exe;;b.exe</ProcessList></Exclusion>"
                                        u"<Exclusion><IDDetection>5</IDDetection></Exclusion>"
                                        u"</HooksConfiguration></B>"),
            0u);
  const HookExclusionState hooks = behaviour.HooksConfiguration();
  ASSERT_EQ(hooks.records.size(), 1u);
  const ExclusionRecord& record = hooks.records.at(5);
  EXPECT_EQ(record.overrideAction, 255);
  EXPECT_EQ(record.groupCount, 1);
  EXPECT_EQ(record.groups.at(kActionNotify),
            (std::set<uint32_t>{ProcessNameChecksum(u"A.EXE"), ProcessNameChecksum(u"B.EXE")}));
}

TEST_F(BehaviourTest, AntiExploitDocumentOfR15) {
  StageExample();
  // The two texts of the hook list are joined into one procnames attribute, upper-cased:
  // "A.EXE|B.EXE|C.EXE".
  store->SetTextList(kHookList, {u"a.exe|b.exe", u"c.exe"});
  store->Set(kAeExclusions, std::u16string(u"<AeExclusions><Version>1</Version><Exclusions><Exclusion>"
                                           u"<Application>app.exe</Application><DetectionId>100</DetectionId>"
                                           u"</Exclusion></Exclusions></AeExclusions>"));
  StartManager();
  CBehaviorR15 behaviour(store.get(), "ACME");
  behaviour.LoadDetectionSettingsText(RulesTest::ReadFixture("detections_r15.xml"));
  behaviour.Reset();
  behaviour.RunLoadingSequence();
  behaviour.OnServiceInitEnd();

  // Nine bytes hold eight hex digits and the terminator. %08X zero-pads in upper case, so a
  // checksum of 0x1A2B prints as "00001A2B", which is the form of the crc attribute.
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", ProcessNameChecksum(u"APP.EXE"));
  EXPECT_EQ(Utf16ToUtf8(behaviour.AntiExploitDocument()),
            std::string("<AntiExploitConfig><Version>1</Version><InjectMode>2</InjectMode><Detections>"
                        "<Det ID=\"100\" Action=\"Block\"><Exception Action=\"Notify\"><Hash crc=\"") +
                crc +
                "\"/></Exception></Det>"
                "<Det ID=\"101\" Action=\"Block\"/><Det ID=\"106\" Action=\"Ignore\"/>"
                "<Det ID=\"107\" Action=\"Ignore\"/><Det ID=\"108\" Action=\"Ignore\"/>"
                "<Det ID=\"109\" Action=\"Dump\"><Exception Action=\"Dump\"></Exception></Det>"
                "<Det ID=\"110\" Action=\"Ignore\"/><Det ID=\"112\" Action=\"Ignore\"/></Detections>"
                "<Exclusions><Exclusion procnames=\"A.EXE|B.EXE|C.EXE\"/></Exclusions>"
                "<ConsoleExclusions><Det ID=\"100\" procnames=\"APP.EXE\"/></ConsoleExclusions>"
                "</AntiExploitConfig>");
  bool published = false;
  // The document counts as published when any write to the store targets kItemAntiExploitDocument.
  for (const auto& write : store->Writes()) published = published || write.item == kItemAntiExploitDocument;
  EXPECT_TRUE(published);
}

// The host's injector publisher, recording its calls.
class FakePublisher final : public Vexo::VexoObject<FakePublisher, InjectorConfigPublisher> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<InjectorConfigPublisher>>;
  uint32_t SetItem(uint32_t item, const char* document) override {
    calls.push_back("set " + std::to_string(item) + " " + document);
    return 0;
  }
  uint32_t WithdrawItem(uint32_t item) override {
    calls.push_back("withdraw " + std::to_string(item));
    return 0;
  }
  std::vector<std::string> calls;
};

class FakeHost final : public Vexo::VexoObject<FakeHost, IVexoInterface> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;
  explicit FakeHost(FakePublisher* publisher) : m_publisher(publisher) {}
  // The publisher interface is answered only when a publisher was given; every other id falls to
  // the base object.
  uint32_t QueryInterface(VexoIID id, void** out) override {
    if (id == InjectorConfigPublisher::kIid && m_publisher != nullptr) {
      return m_publisher->QueryInterface(id, out);
    }
    return VexoObject::QueryInterface(id, out);
  }

 private:
  VexoPtr<FakePublisher> m_publisher;
};

// The item id as decimal text, formatted the same way FakePublisher records it.
const std::string kInjectorItem = std::to_string(kItemInjectorDocument);

// Detection 5 is Notify with a Block exception for "y.exe|x.exe", 6 has no action, and 7 is Block
// with rule "1". The expected document lists the names as "X.EXE|Y.EXE" and gives 6 Block and 7
// Ignore.
const char kR16Settings[] =
    "<S><Detections>"
    "<Det ID=\"5\" Action=\"Notify\"><Exceptions><Exception Action=\"Block\" procnames=\"y.exe|x.exe\"/>"
    "</Exceptions></Det><Det ID=\"6\"/><Det ID=\"7\" Action=\"Block\" RuleId=\"1\"/></Detections></S>";

TEST_F(BehaviourTest, InjectorDocumentOfR16) {
  StartManager();
  auto publisher = VexoPtr<FakePublisher>::Adopt(new FakePublisher());
  auto host = VexoPtr<FakeHost>::Adopt(new FakeHost(publisher.get()));
  CBehaviorR16 behaviour(store.get(), "", host.get());
  behaviour.LoadDetectionSettingsText(kR16Settings);
  behaviour.RunLoadingSequence();
  const std::string document =
      "<InyectorConfig><Version>1</Version><Detections>"
      "<Det ID=\"5\" Action=\"Notify\"><Exclusions><Exclusion Action=\"Block\" procnames=\"X.EXE|Y.EXE\" >"
      "</Exclusion></Exclusions></Det><Det ID=\"6\" Action=\"Block\"></Det><Det ID=\"7\" Action=\"Ignore\"></Det>"
      "</Detections></InyectorConfig>";
  EXPECT_EQ(behaviour.InjectorDocument(), document);
  // Nothing reaches the host before the service start binds the publisher.
  EXPECT_TRUE(publisher->calls.empty());
  // After the service start, the kProtection change publishes the document once and Stop withdraws
  // it once; exactly these two calls are expected, in this order.
  behaviour.OnServiceInitEnd();
  behaviour.OnItemChanged(0, kProtection);
  behaviour.Stop();
  EXPECT_EQ(publisher->calls,
            (std::vector<std::string>{"set " + kInjectorItem + " " + document, "withdraw " + kInjectorItem}));
}

TEST_F(BehaviourTest, R16WithdrawsWhenEveryMonitoringSwitchIsOff) {
  store->Set(kAnalysis, false);
  store->Set(kProtection, false);
  store->Set(kDataControl, false);
  StartManager();
  auto publisher = VexoPtr<FakePublisher>::Adopt(new FakePublisher());
  auto host = VexoPtr<FakeHost>::Adopt(new FakeHost(publisher.get()));
  CBehaviorR16 behaviour(store.get(), "", host.get());
  behaviour.LoadDetectionSettingsText(kR16Settings);
  behaviour.OnServiceInitEnd();
  behaviour.Apply();
  behaviour.Push();
  // With the analysis, protection and data-control items all false, both Apply and Push withdraw
  // the injector item instead of setting it.
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{"withdraw " + kInjectorItem, "withdraw " + kInjectorItem}));
}

TEST_F(BehaviourTest, R16HandledCodes) {
  {
    StartManager();
    CBehaviorR16 empty(store.get(), "", nullptr);
    EXPECT_EQ(empty.GetHandledCodes(), (std::vector<uint32_t>{0x00200062}));
    // The first scope is destroyed before the item is set and a second scope is created; assigning
    // the new scope directly would construct it while the old one still existed.
    scope.reset();
  }
  store->Set(0x01018009, std::u16string(u"03.22.00.0000"));
  StartManager();
  CBehaviorR16 behaviour(store.get(), "", nullptr);
  behaviour.LoadDetectionSettingsText(RulesTest::ReadFixture("detections_r15.xml"));
  // With the settings loaded and the version item staged, four handled codes are expected in this
  // order and one secondary code, where an empty object handles only 0x00200062.
  EXPECT_EQ(behaviour.GetHandledCodes(), (std::vector<uint32_t>{0, 0x11020004, 0x11030028, 0x01018001}));
  EXPECT_EQ(behaviour.GetSecondaryCodes(), (std::vector<uint32_t>{0x11020003}));
}

TEST_F(BehaviourTest, FrameworkSeamAnswersFromThePublishedObject) {
  StartManager();
  std::vector<uint32_t> items;
  // With no object published, the seam leaves the vector empty.
  TheBehaviourLayerHooks().GetWatchedItems(&items);
  EXPECT_TRUE(items.empty());
  CBehaviorR15 behaviour(store.get(), "");
  SetBehaviourObject(&behaviour);
  TheBehaviourLayerHooks().GetWatchedItems(&items);
  std::vector<uint32_t> codes;
  TheBehaviourLayerHooks().GetHandledCodes(&codes);
  // Both calls append to the same vector, so codes holds the handled codes and then the secondary
  // ones.
  TheBehaviourLayerHooks().GetSecondaryCodes(&codes);
  // The pointer is cleared before behaviour goes out of scope at the end of the test.
  SetBehaviourObject(nullptr);
  EXPECT_EQ(items, (std::vector<uint32_t>{0x01012036, 0x01012027, 0x01012028, 0x01012047}));
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x00200060, 0x00200062, 0x00200061}));
}

// The configuration manager's service start derives the data-control
// switches through the seam: from the installed manager, nothing without one.
TEST_F(BehaviourTest, FrameworkSeamDerivesTheDataControlSwitchesOfTheInstalledManager) {
  constexpr uint32_t kDiscoverySwitch = 0x01012043;
  store->Set(kDiscoverySwitch, true);
  // With no manager installed, the derivation writes nothing to the store.
  TheBehaviourLayerHooks().DeriveDataControlSwitches();
  EXPECT_TRUE(store->Writes().empty());
  CDataControlMngr manager(store.get());
  InstallDataControlManager(&manager);
  TheBehaviourLayerHooks().DeriveDataControlSwitches();
  // The manager is uninstalled before the checks, so it is not left installed when it goes out of
  // scope.
  InstallDataControlManager(nullptr);
  EXPECT_TRUE(manager.IsDiscoveryOn());
  bool dataControlWritten = false;
  for (const FakeConfigStore::Write& write : store->Writes()) dataControlWritten |= write.item == kDataControl;
  EXPECT_TRUE(dataControlWritten);
}

// Readers on other threads see a configuration change whole: two detections
// of one rule always carry the same action.
TEST_F(BehaviourTest, ConfigurationChangeIsSeenWhole) {
  store->Set(kGlobal, true);
  store->Set(kRules, RulesDocument({"1", "1", "1", "1", "1", "1", "1"}));
  StartManager();
  CBehaviorR16 behaviour(store.get(), "", nullptr);
  // Detections 300 and 301 share rule 6, so any configuration seen whole gives them the same
  // action.
  behaviour.LoadDetectionSettingsText(
      "<S><Detections><Det ID=\"300\" Action=\"Block\" RuleId=\"6\"/><Det ID=\"301\" Action=\"Block\" RuleId=\"6\"/>"
      "</Detections></S>");
  behaviour.RunLoadingSequence();

  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto effective = behaviour.EffectiveDetections();
        if (effective.at(300).action != effective.at(301).action) ++mismatches;
        const uint8_t action = behaviour.GetDetectionAction(300);
        // Rule 6 alternates between Notify and Block, so the only values accepted from a whole
        // configuration are 1 and 2.
        if (action != 1 && action != 2) ++mismatches;
      }
    });
  }
  std::thread writer([&] {
    for (int round = 0; round < 200; ++round) {
      store->Set(kRules, RulesDocument({"1", "1", "1", "1", "1", round % 2 ? "Block" : "Notify", "1"}));
      behaviour.OnItemChanged(0, kRules);
    }
  });
  writer.join();
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The last round is 199 and 199 % 2 is 1, so rule 6 ends as Block and 301 reads 1.
  EXPECT_EQ(behaviour.GetDetectionAction(301), 1);
}

// A reloaded rules document or a changed global switch may change the
// autorun detection's action: the monitoring rules are told, so that they
// publish their autorun rules again. Other items do not tell them.
TEST_F(BehaviourTest, RulesAndGlobalSwitchChangesTellTheAutorunListener) {
  StageExample();
  StartManager();
  CBehaviorR16 behaviour(store.get(), "", nullptr);
  behaviour.RunLoadingSequence();
  int told = 0;
  behaviour.SetAutorunDetectionListener([&told] { ++told; });
  struct Case {
    const char* name;
    uint32_t item;
    bool globalSwitch;  // the stored global switch before the change
    int told;
  };
  const Case cases[] = {
      // clang-format off
      {"rules document reloaded", kRules, true, 1},
      {"behaviours document reloaded", kBehaviours, true, 0},
      {"global switch turned off", kGlobal, false, 1},
      {"global switch unchanged", kGlobal, false, 0},
      {"global switch turned on", kGlobal, true, 1},
      // clang-format on
  };
  // Cases run in order and carry state: the staged switch goes from true to false, stays false,
  // then goes back to true. A rules reload tells the listener whatever the switch is; a behaviours
  // reload never does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told = 0;
    store->Set(kGlobal, c.globalSwitch);
    behaviour.OnItemChanged(0, c.item);
    EXPECT_EQ(told, c.told);
  }
  told = 0;
  behaviour.SetAutorunDetectionListener(nullptr);
  // Once the listener is cleared, a rules reload calls nothing.
  behaviour.OnItemChanged(0, kRules);
  EXPECT_EQ(told, 0);
}

}  // namespace
