// The library through its exports, loaded by file name the way the host
// loads it: the export table, the life cycle, the enabled flag, signature
// updates, rule switches and the JSON reports of matched rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "framework/vexo_ids.h"
#include "hostapi/detection_report_sink.h"
#include "hostapi/host_time_service.h"
#include "hostapi/notification_object_service.h"
#include "hostapi/path_canonizer.h"
#include "hostapi/signature_update.h"
#include "ioa/controller/guid_text.h"
#include "ioa/controller/tests/controller_test_support.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;
using Host::DetectionReport;
using Ioa::Testing::StreamWriter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Config item codes; scope 0 is used for each of them except the enabled flag's mirror, read at
// scope -2.
constexpr uint32_t kItemIoaEnabled = 0x01016002;
constexpr uint32_t kItemAccountId = 0x01012001;
constexpr uint32_t kItemRulesSwitchedOff = 0x01016007;
constexpr uint32_t kItemRuleSwitchR16 = 0x0101600A;
constexpr uint32_t kItemForwardMode = 0x0101600B;
constexpr uint32_t kItemRuleSwitchR15 = 0x04009079;
constexpr uint32_t kItemAgentVersion = 0x01012019;
constexpr uint32_t kItemRuleStreamVersion = 0x01016009;
constexpr uint32_t kItemIoaEnabledMirror = 0x0308C001;
constexpr uint32_t kItemRuleSwitchMirror = 0x02002004;

// Parent and child process ids of each process creation record; reports are attributed to the
// child.
constexpr uint64_t kParent = 4000;
constexpr uint64_t kChild = 4100;

// The regex and the gtest messages work on UTF-8 text.
std::string Narrow(const std::u16string& text) { return Text::Utf16ToUtf8(text); }

bool IsIdText(const std::u16string& text) {
  // Exactly five groups of 8, 4, 4, 4 and 12 upper-case hex digits; regex_match needs the whole
  // text, so braces or lower-case digits fail.
  static const std::regex pattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_match(Narrow(text), pattern);
}

// Each test owns one loaded library with its own host, so no state passes between tests.
class ControllerExportsTest : public ::testing::Test {
 protected:
  // Started with one rule (0xA: "-enc") of stream version 7.
  void StartWithRules() {
    controller.Start();
    // Stream version 7 is what later checks expect to find stored as the text "7".
    ASSERT_EQ(controller.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}}, 7)), 0u);
  }

  // Delivers a process creation with the command line; answers the reports
  // it produced.
  std::vector<DetectionReport> CreateProcess(uint64_t eventId, std::u16string_view commandLine) {
    // Counting first lets the result hold only this delivery's reports, as long as the host's list
    // only grows.
    const size_t before = controller.Host().Reports().ReportCount();
    auto notification = controller.MakeNotification(kBehaviourNotification, eventId,
                                                    ProcessCreationRecord(kParent, kChild, commandLine));
    // Delivery answers zero whether or not a rule matched.
    EXPECT_EQ(controller.Deliver(notification.get()), 0u);
    std::vector<DetectionReport> reports = controller.Host().Reports().Reports();
    return std::vector<DetectionReport>(reports.begin() + static_cast<ptrdiff_t>(before), reports.end());
  }

  std::vector<uint8_t> ReportedRules(uint64_t eventId, std::u16string_view commandLine) {
    std::vector<uint8_t> rules;
    for (const DetectionReport& report : CreateProcess(eventId, commandLine)) {
      const std::optional<IdBytes> id = ParseHexBytes(report.ruleId);
      // The first byte of a parsed rule id is the rule's number, so RuleIdText(0xA) gives 0xA; an
      // unparsable id counts as 0.
      rules.push_back(id ? (*id)[0] : 0);
    }
    return rules;
  }

  Host::ConfigService& Config() { return controller.Host().Config(); }

  LoadedController controller;
};

// ---- the export table and the loader ----------------------------------------------------

TEST(ControllerLibraryTest, ExportsExactlyItsSevenEntryPoints) {
  // nm prints each defined dynamic symbol as address, type and name, so the name is the last word
  // of a line.
  const std::string command = std::string(VEXO_NM_PROGRAM) + " -D --defined-only " + KVXIOAPLG_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // With no space on the line rfind gives npos, and npos + 1 wraps to 0, keeping the whole line.
    names.insert(text.substr(text.rfind(' ') + 1));
  }
  // A nonzero status means nm failed and the set may be incomplete.
  ASSERT_EQ(pclose(pipe), 0);
  // Set equality: an extra export fails as surely as a missing one.
  EXPECT_EQ(names, (std::set<std::string>(std::begin(kIoaControllerExportNames), std::end(kIoaControllerExportNames))));
}

TEST(ControllerLibraryTest, LoaderNamesWhatIsMissing) {
  std::string error;
  // A library lacking the exports is refused, and the error names the export it looked for.
  EXPECT_EQ(Host::IoaControllerLibrary::Load(VEXO_OS_LIBRARY_PATH, &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("export CtrlConfigChanged is missing"));

  error.clear();
  // A path that does not exist is refused too, with some error text.
  EXPECT_EQ(Host::IoaControllerLibrary::Load("/nonexistent/KVXIOAPLG.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

// ---- reports ----------------------------------------------------------------------------------

TEST_F(ControllerExportsTest, AMatchingProcessCreationSendsOneCompactJsonReport) {
  StartWithRules();
  // Rule 0xA's text "-enc" occurs in the command line, so the rule matches.
  const std::vector<DetectionReport> reports = CreateProcess(501, u"powershell -enc AAA");
  ASSERT_EQ(reports.size(), 1u);
  const DetectionReport& report = reports[0];
  EXPECT_EQ(report.eventId, 501u);
  EXPECT_EQ(report.ruleId, RuleIdText(0xA));
  EXPECT_TRUE(IsIdText(report.ioaId)) << Narrow(report.ioaId);
  // The JSON is compact with its keys in alphabetical order; FileVersion is the stream version 7
  // as text and RuleType is 1.
  EXPECT_EQ(Narrow(report.json), "{\"CommandLine\":\"powershell -enc AAA\",\"FileVersion\":\"7\",\"IOAID\":\"" +
                                     Narrow(report.ioaId) + "\",\"RuleID\":\"" + Narrow(report.ruleId) +
                                     "\",\"RuleType\":\"1\"}");
  // A process creation is attributed to the created process.
  EXPECT_THAT(report.eventIds, ElementsAre(501u));
  // The created process, not its parent kParent.
  EXPECT_THAT(report.processIds, ElementsAre(kChild));
  // The event took its time from the host.
  EXPECT_EQ(controller.Host().Log().Count("HostTimeService::GetEventTimeBase"), 1u);
}

TEST_F(ControllerExportsTest, EventsThatMatchNoRuleSendNothing) {
  StartWithRules();
  // Each case is delivered once with a fresh event id from 901; only the unmatched process
  // creation is still marked with a one-time result.
  const struct {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> record;
    bool oneTimeResult;  // a process creation is marked even without a match
  } cases[] = {
      {"no rule matches", kBehaviourNotification, ProcessCreationRecord(kParent, kChild, u"notepad.exe"), true},
      {"no behaviour record", kBehaviourNotification, {}, false},
      {"header only: no operation", kBehaviourNotification, OlEventBuilder(556, 0, kParent).Record(), false},
      {"a code without an event class", 0x20005B, ProcessCreationRecord(kParent, kChild, u"-enc"), false},
      {"an event class not built yet", 0x20001F, ProcessCreationRecord(kParent, kChild, u"-enc"), false},
  };
  uint64_t eventId = 900;
  for (const auto& c : cases) {
    auto notification = controller.MakeNotification(c.code, ++eventId, c.record);
    EXPECT_EQ(controller.Deliver(notification.get()), 0u) << c.what;
    EXPECT_EQ(notification->HasValue(u"ANALYSIS_RESULT_ONE_TIME_RESULT"), c.oneTimeResult) << c.what;
  }
  // None of the five cases reached a report.
  EXPECT_EQ(controller.Host().Reports().ReportCount(), 0u);
}

// ---- the enabled flag ----------------------------------------------------------------------

TEST_F(ControllerExportsTest, NotificationsWhileDisabledTouchNothing) {
  // Enabled only when the switch reads true and the account id is not empty.
  const struct {
    const char* what;
    std::optional<bool> ioaEnabled;  // none: unreadable
    std::u16string account;
    bool enabled;
  } cases[] = {
      {"switched on with an account", true, u"account-1", true},
      {"switched off", false, u"account-1", false},
      {"switch unreadable", std::nullopt, u"account-1", false},
      {"no account id", true, u"", false},
  };
  for (const auto& c : cases) {
    // A fresh library per case, so no configuration or report carries over.
    LoadedController library;
    if (c.ioaEnabled) {
      library.Host().Config().SetBool(0, kItemIoaEnabled, *c.ioaEnabled);
    } else {
      // The item fails to read, which counts as switched off.
      library.Host().Config().SetUnreadable(0, kItemIoaEnabled, VEXO_E_FAIL);
    }
    library.Host().Config().SetText(0, kItemAccountId, c.account);
    library.Start();
    library.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}}, 7));
    // Clearing the log after start-up leaves only what delivery does, which for a disabled library
    // must be no host call at all.
    library.Host().Log().Clear();

    auto notification =
        library.MakeNotification(kBehaviourNotification, 1, ProcessCreationRecord(kParent, kChild, u"-enc"));
    EXPECT_EQ(library.Deliver(notification.get()), 0u) << c.what;
    EXPECT_EQ(library.Host().Reports().ReportCount(), c.enabled ? 1u : 0u) << c.what;
    if (!c.enabled) {
      EXPECT_THAT(library.Host().Log().Operations(), IsEmpty()) << c.what;
    }
  }
}

TEST_F(ControllerExportsTest, ItemChangesSwitchTheLibraryOnAndOff) {
  StartWithRules();
  // Enabled at start, the rule reports once.
  EXPECT_EQ(CreateProcess(1, u"-enc").size(), 1u);

  Config().SetBool(0, kItemIoaEnabled, false);
  EXPECT_EQ(Config().DeliverChange(0, kItemIoaEnabled), 1u);
  EXPECT_THAT(CreateProcess(2, u"-enc"), IsEmpty());
  // The library writes the switch's state to the mirror item at scope -2.
  EXPECT_EQ(Config().Stored<bool>(-2, kItemIoaEnabledMirror), false);

  Config().SetBool(0, kItemIoaEnabled, true);
  Config().DeliverChange(0, kItemIoaEnabled);
  EXPECT_EQ(CreateProcess(3, u"-enc").size(), 1u);
  EXPECT_EQ(Config().Stored<bool>(-2, kItemIoaEnabledMirror), true);

  // A change at a scope the library does not follow changes nothing.
  Config().SetText(0, kItemAccountId, u"");
  // A change delivered at scope 4 is ignored, so the empty account id is not read and the rule
  // still reports.
  Config().DeliverChange(4, kItemAccountId);
  EXPECT_EQ(CreateProcess(4, u"-enc").size(), 1u);
  // The same change at scope 0 is read, and the empty account id disables reporting.
  Config().DeliverChange(0, kItemAccountId);
  EXPECT_THAT(CreateProcess(5, u"-enc"), IsEmpty());
}

// ---- signature updates ---------------------------------------------------------------------

TEST_F(ControllerExportsTest, AnUpdateOfKind2020SwapsTheRuleSetAndStoresItsVersion) {
  StartWithRules();
  // Start-up already stored the first stream's version 7 as text.
  EXPECT_EQ(Config().Stored<std::u16string>(0, kItemRuleStreamVersion), u"7");
  EXPECT_EQ(controller.UpdateSignatures(CommandLineRules({{0xB, u"whoami"}}, 1234)), 0u);
  EXPECT_EQ(Config().Stored<std::u16string>(0, kItemRuleStreamVersion), u"1234");
  // Only 0xB reports now, though "-enc" still occurs in the command line.
  EXPECT_EQ(ReportedRules(1, u"-enc whoami"), std::vector<uint8_t>{0xB});
}

TEST_F(ControllerExportsTest, UpdatesThatAreNotAWellFormedStreamKeepTheRuleSetInForce) {
  StartWithRules();
  // The replacement stream, version 99, is wrapped in several malformed descriptions below.
  const StreamWriter replacement = CommandLineRules({{0xB, u"whoami"}}, 99);
  const std::vector<uint8_t>& bytes = replacement.Bytes();
  const HostValueField wellFormed = MakeSignatureData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // The same bytes less their last three, so the stream ends early.
  const HostValueField truncated = MakeSignatureData(bytes.data(), static_cast<uint32_t>(bytes.size() - 3));
  const HostValueField empty = MakeSignatureData(nullptr, 0);
  // A field of the text kind pointing at the stream's bytes.
  const HostValueField notABlock{kHostValueText, static_cast<uint32_t>(bytes.size()),
                                 const_cast<uint8_t*>(bytes.data())};
  // A byte field claiming 16 bytes with no pointer.
  const HostValueField noBytes{kHostValueBytes, 16, nullptr};
  const struct {
    const char* what;
    uint32_t kind;
    const void* data;
  } cases[] = {
      // clang-format off
      {"another kind", 2018, &wellFormed},
      {"a truncated stream", 2020, &truncated},
      {"an empty stream", 2020, &empty},
      {"no description", 2020, nullptr},
      {"not a byte block", 2020, &notABlock},
      {"a block without bytes", 2020, &noBytes},
      // clang-format on
  };
  uint64_t eventId = 100;
  for (const auto& c : cases) {
    // The export answers zero even when it rejects the update.
    EXPECT_EQ(controller.Exports().CtrlUpdateSigFile(c.kind, c.data), 0u) << c.what;
    // After each case rule 0xA still reports and the stored version stays 7.
    EXPECT_EQ(ReportedRules(++eventId, u"-enc whoami"), std::vector<uint8_t>{0xA}) << c.what;
    EXPECT_EQ(Config().Stored<std::u16string>(0, kItemRuleStreamVersion), u"7") << c.what;
  }
}

// ---- rule switches ---------------------------------------------------------------------------

TEST_F(ControllerExportsTest, SwitchedOffRulesStayOffAcrossUpdates) {
  controller.Start();
  controller.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}, {0xB, u"whoami"}}, 1));
  // Both rules report, 0xA first.
  EXPECT_EQ(ReportedRules(1, u"-enc whoami"), (std::vector<uint8_t>{0xA, 0xB}));

  // Lower-case digits name the same rule; a text shorter than an id is
  // ignored without harming the others.
  std::u16string lower = RuleIdText(0xA);
  for (char16_t& unit : lower) unit = Text::ToLower(unit);
  // The switched-off list holds 0xA's lower-cased id and a text too short to be an id.
  Config().SetTextList(0, kItemRulesSwitchedOff, {lower, u"0A-short"});
  Config().DeliverChange(0, kItemRulesSwitchedOff);
  EXPECT_EQ(ReportedRules(2, u"-enc whoami"), std::vector<uint8_t>{0xB});

  // A new rule set comes in with the switches in force.
  controller.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}, {0xB, u"whoami"}}, 2));
  // The list outlives the update, so 0xA stays silent in the new set.
  EXPECT_EQ(ReportedRules(3, u"-enc whoami"), std::vector<uint8_t>{0xB});

  // An unreadable list leaves the one in force.
  Config().SetUnreadable(0, kItemRulesSwitchedOff, VEXO_E_FAIL);
  // A failed read of the list keeps the previous list in force.
  Config().DeliverChange(0, kItemRulesSwitchedOff);
  EXPECT_EQ(ReportedRules(4, u"-enc whoami"), std::vector<uint8_t>{0xB});
}

TEST_F(ControllerExportsTest, TheRuleSwitchOfTheAgentsGenerationSwitchesReportRules) {
  // Report rules of rule type 1 report only while the switch is on: item
  // 0x04009079 below agent version 03.20.00.0000, item 0x0101600A from it on.
  const struct {
    const char* what;
    std::u16string version;
    std::optional<bool> r15Switch;
    std::optional<bool> r16Switch;
    bool reports;
    std::optional<uint32_t> mirror;  // item 0x02002004 written from 03.20.00.0000 on
  } cases[] = {
      {"R15 switch on", u"03.19.99.9999", true, std::nullopt, true, std::nullopt},
      {"R15 switch off", u"03.19.99.9999", false, true, false, std::nullopt},
      {"R15 switch missing", u"", std::nullopt, true, false, std::nullopt},
      {"R16 switch on", u"03.20.00.0000", false, true, true, 0u},
      {"R16 switch off", u"03.20.00.0001", true, false, false, 1u},
      {"R16 switch unreadable", u"3.20", true, std::nullopt, true, 1u},
  };
  // The version text picks which switch item is read; "3.20" counts as the later generation and
  // reports with item 0x0101600A left unset.
  for (const auto& c : cases) {
    LoadedController library;
    Host::ConfigService& config = library.Host().Config();
    config.SetText(0, kItemAgentVersion, c.version);
    if (c.r15Switch) {
      config.SetBool(0, kItemRuleSwitchR15, *c.r15Switch);
    } else {
      // Forget removes the item, so reading it finds nothing.
      config.Forget(0, kItemRuleSwitchR15);
    }
    if (c.r16Switch) config.SetBool(0, kItemRuleSwitchR16, *c.r16Switch);
    // From 03.20.00.0000 on events are evaluated (controller modes 1 and 3).
    config.SetBool(0, kItemForwardMode, true);
    library.Start();
    library.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}}, 1));
    auto notification =
        library.MakeNotification(kBehaviourNotification, 1, ProcessCreationRecord(kParent, kChild, u"-enc"));
    library.Deliver(notification.get());
    if (c.mirror) {
      // The queued generation evaluates on its worker: a process end queued
      // after the event is forwarded once the event was evaluated.
      auto end = library.MakeNotification(kBehaviourNotification, 2, OlEventBuilder(38, 0, kParent).Record());
      library.Deliver(end.get());
      // Waiting for the process end means the earlier event's evaluation, and any report from it,
      // is done before counting.
      ASSERT_TRUE(library.Host().Reports().AwaitForwarded(2)) << c.what;
    }
    EXPECT_EQ(library.Host().Reports().ReportCount(), c.reports ? 1u : 0u) << c.what;
    // The mirror is written only for the later generation: 0 with the switch on, 1 with it off or
    // unset.
    EXPECT_EQ(config.Stored<uint32_t>(0, kItemRuleSwitchMirror), c.mirror) << c.what;
  }
}

// ---- life cycle -----------------------------------------------------------------------------

TEST_F(ControllerExportsTest, NothingIsReportedFromPreStopAndNothingProcessedAfterFinalize) {
  StartWithRules();
  // From pre-stop on, matches send no report.
  controller.Exports().CtrlOnServicePreStop();
  EXPECT_THAT(CreateProcess(1, u"-enc"), IsEmpty());

  EXPECT_EQ(controller.Exports().CtrlFinalize(), 0u);
  controller.Finalized();
  // With the log cleared, any later host call would show in the counts below.
  controller.Host().Log().Clear();
  auto notification =
      controller.MakeNotification(kBehaviourNotification, 2, ProcessCreationRecord(kParent, kChild, u"-enc"));
  EXPECT_EQ(controller.Deliver(notification.get()), 0u);
  // The finalised library never asked the host for the notification's object.
  EXPECT_EQ(controller.Host().Log().Count("NotificationObjectService::ObjectOfNotification"), 0u);
  EXPECT_EQ(controller.UpdateSignatures(CommandLineRules({{0xB, u"x"}}, 5)), 0u);
  // The update still answers zero but does not store its version 5.
  EXPECT_FALSE(controller.Host().Config().Stored<std::u16string>(0, kItemRuleStreamVersion) == u"5");
}

TEST_F(ControllerExportsTest, TheLifeCycleTalksToTheHostInItsOrder) {
  controller.Start();
  // Start subscribes to configuration changes exactly once.
  const std::vector<Host::HostCall> subscriptions = controller.Host().Log().CallsOf("IConfigSubscription::Subscribe");
  ASSERT_EQ(subscriptions.size(), 1u);
  // The manager registered its seven items.
  EXPECT_THAT(controller.Host().Config().RegisteredItems(
                  static_cast<IItemConfigConcerned*>(const_cast<void*>(subscriptions[0].object))),
              ElementsAre(0x01016002u, 0x01012001u, 0x01016007u, 0x04009079u, 0x0101600Cu, 0x0101600Du, 0x0101600Au));
  controller.PreStopAndFinalize();
  // Pre-stop and finalise undo the subscription and leave no listener.
  EXPECT_EQ(controller.Host().Log().Count("IConfigSubscription::Unsubscribe"), 1u);
  EXPECT_EQ(controller.Host().Config().ListenerCount(), 0u);
}

TEST_F(ControllerExportsTest, AHostWithoutServicesLetsEveryExportComplete) {
  Host::StandInHost& host = controller.Host();
  for (const VexoIID& id :
       {Vexo::Iid::kConfigSubscription, Vexo::Iid::kConfigTransport, Vexo::Iid::kHostNotificationService,
        NotificationObjectService::kIid, DetectionReportSink::kIid, HostTimeService::kIid, PathCanonizer::kIid}) {
    // Each of the seven services is withheld, so the host answers none of them.
    host.Withhold(id);
  }
  // Initialisation still succeeds, and every later export returns without a report.
  EXPECT_EQ(controller.Initialize(), 0u);
  controller.Exports().CtrlOnServiceInitEnd();
  EXPECT_EQ(controller.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}}, 1)), 0u);
  auto notification =
      controller.MakeNotification(kBehaviourNotification, 1, ProcessCreationRecord(kParent, kChild, u"-enc"));
  EXPECT_EQ(controller.Deliver(notification.get()), 0u);
  controller.Exports().CtrlConfigChanged();
  controller.PreStopAndFinalize();
  EXPECT_EQ(host.Reports().ReportCount(), 0u);
}

TEST(ControllerLifeCycleTest, ExportsOutsideTheLifeCycleDoNothingHarmful) {
  {
    LoadedController first;
    first.Start();
  }  // finalised, and its host gone
  // A second library, loaded after the first was torn down, is never initialised.
  LoadedController library;
  library.Exports().CtrlOnServiceInitEnd();
  auto notification =
      library.MakeNotification(kBehaviourNotification, 1, ProcessCreationRecord(kParent, kChild, u"-enc"));
  EXPECT_EQ(library.Deliver(notification.get()), 0u);
  EXPECT_EQ(library.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}}, 1)), 0u);
  library.Exports().CtrlConfigChanged();
  library.Exports().CtrlOnServicePreStop();
  EXPECT_EQ(library.Exports().CtrlFinalize(), 0u);
  // None of the exports called the host.
  EXPECT_THAT(library.Host().Log().Operations(), IsEmpty());
}

TEST_F(ControllerExportsTest, AFinalisedLibraryCanBeInitialisedAgain) {
  StartWithRules();
  // After finalising, starting again gives a working library: the new rule 0xC matches "calc.exe".
  controller.PreStopAndFinalize();
  controller.Start();
  controller.UpdateSignatures(CommandLineRules({{0xC, u"calc"}}, 3));
  EXPECT_EQ(ReportedRules(1, u"calc.exe"), std::vector<uint8_t>{0xC});
}

}  // namespace
}  // namespace Vexo::IoaController
