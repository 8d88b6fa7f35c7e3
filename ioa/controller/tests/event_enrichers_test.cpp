// Event enrichment: canonical paths through the host's canonizer, the image
// of a process the record names only by id, and the enrichers' own rules
// (logon types, analysis attributes, accounts, exclusions).
#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "host/canonizer_engine.h"
#include "host/call_log.h"
#include "host/process_history.h"
#include "host/url_check_service.h"
#include "ioa/controller/event_enrichers.h"
#include "ioa/controller/library_state.h"
#include "ioa/controller/process_history_access.h"
#include "ioa/controller/tests/bare_event.h"
#include "ioa/controller/tests/controller_test_support.h"
#include "ioa/engine/data_access.h"
#include "ioa/engine/tests/rule_set_testing.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;
using Ioa::Testing::StreamWriter;

// Canonizer answers set up here: the Windows path gets a canonical form, the empty answer stands
// for a canonizer that returns nothing usable, and the long-path form gets no answer at all
// (nullopt).
TEST(CanonicalizePathTest, TheCanonizersAnswerOrThePathItself) {
  auto engine = Host::CanonizerEngine::Create(std::make_shared<Host::CallLog>());
  engine->AnswerPath(u"C:\\Windows\\a.exe", u"2|\\WINDOWS\\a.exe");
  engine->AnswerPath(u"C:\\empty.exe", u"");
  engine->AnswerPath(u"\\\\?\\C:\\long.exe", std::nullopt);
  // Each case traces one path. An empty answer falls back to the path itself. The "\\?\" path
  // comes out as "3|\C:\long.exe" both with and without the engine, since that path gets no answer
  // from it. A UNC path with no canonizer comes back unchanged.
  const struct {
    std::u16string path;
    bool withCanonizer;
    std::u16string expected;
  } cases[] = {
      // clang-format off
      {u"C:\\Windows\\a.exe", true, u"2|\\WINDOWS\\a.exe"},
      {u"C:\\Windows\\a.exe", false, u"C:\\Windows\\a.exe"},
      {u"C:\\empty.exe", true, u"C:\\empty.exe"},
      {u"\\\\?\\C:\\long.exe", true, u"3|\\C:\\long.exe"},
      {u"\\\\?\\C:\\long.exe", false, u"3|\\C:\\long.exe"},
      {u"\\\\server\\share", false, u"\\\\server\\share"},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalizePath(c.path, c.withCanonizer ? engine.get() : nullptr, 0), c.expected);
  }
  // Every text the engine handed out must have been released by CanonicalizePath, so no answer is
  // leaked on any of the branches above.
  EXPECT_EQ(engine->LiveTexts(), 0);
}

// The canonizer's answer is taken whole whatever its length (every
// remainder of its units by four, and longer ones).
TEST(CanonicalizePathTest, AnswersOfEveryLengthAreTakenWhole) {
  auto engine = Host::CanonizerEngine::Create(std::make_shared<Host::CallLog>());
  for (size_t length = 1; length <= 13; ++length) {
    const std::u16string path = u"C:\\p" + std::u16string(length, u'q');
    const std::u16string answer = std::u16string(length, u'A');
    engine->AnswerPath(path, answer);
    EXPECT_EQ(CanonicalizePath(path, engine.get(), 0), answer) << length;
  }
  EXPECT_EQ(engine->LiveTexts(), 0);
}

// Both processes go into the history, including id 4, so the test can show that some ids are
// turned away before any lookup is made.
TEST(ProcessCommandLineTest, AskedOnlyForRealProcesses) {
  auto log = std::make_shared<Host::CallLog>();
  auto history = Host::ProcessHistory::Create(log);
  history->Add({.id = 4, .commandLine = u"system"});
  history->Add({.id = 2100, .commandLine = u"cmd.exe /c dir"});
  const VexoPtr<ProcessHistoryService> service(history.get());
  // The known id 2100 and the unknown id 2200 each cost one FindProcess call; a miss gives an
  // empty command line.
  EXPECT_EQ(GetProcessCommandLine(service, 2100), u"cmd.exe /c dir");
  EXPECT_EQ(GetProcessCommandLine(service, 2200), u"");
  EXPECT_EQ(log->Count("ProcessHistoryService::FindProcess"), 2u);
  // Ids 0, 4 and 0xFFFFFFFF return empty without reaching the service, even though id 4 is in the
  // history. The unchanged call count of 2 proves this, as it does for the null service below.
  for (uint64_t id : {0ull, 4ull, 0xFFFFFFFFull}) EXPECT_EQ(GetProcessCommandLine(service, id), u"") << id;
  EXPECT_EQ(GetProcessCommandLine(nullptr, 2100), u"");
  EXPECT_EQ(log->Count("ProcessHistoryService::FindProcess"), 2u);
}

// ---- through the library: the behaviour event's paths -----------------------------------

// One rule: a process created by a process whose canonical image path
// contains `parent`, of a file named `child`; it reports the command line.
StreamWriter PathRules(std::u16string_view parent, std::u16string_view child) {
  using namespace Ioa::Testing;
  // All three conditions must hold ("1&2&3"). Condition 1 picks create-process operations, 2 tests
  // the parent's path with contains, and 3 tests the file name for equality. A match reports the
  // command line.
  StreamWriter stream;
  stream.VersionRecord(3);
  stream.ConditionRecord(1, StreamWriter().Field(kRowOperation), kWordEquals, kParamNumber,
                         StreamWriter().Varint(kOperationTypeCreateProcess));
  stream.ConditionRecord(2, StreamWriter().SideField(kRowParentPath, 0), kWordContains, kParamText,
                         StreamWriter().WString(parent));
  stream.ConditionRecord(3, StreamWriter().SideField(kRowFileName, 1), kWordEquals, kParamText,
                         StreamWriter().WString(child));
  stream.RuleRecord("1&2&3", WriteReportAction(MakeRuleId(0xB), {StreamWriter().Field(kRowCommandLine)}));
  stream.EndRecord();
  return stream;
}

// Runs behaviour notifications through a started controller that has the PathRules rule loaded.
// The rule's parent text "|\WINDOWS\explorer.exe" can only match the canonizer's form of the path,
// never a raw "C:\..." path.
class EnrichedEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller.Start();
    // UpdateSignatures must return 0 for the rule to be in force; ASSERT stops the test here
    // otherwise.
    ASSERT_EQ(controller.UpdateSignatures(PathRules(u"|\\WINDOWS\\explorer.exe", u"cmd.exe")), 0u);
  }
  // Counts the reports one delivery produced by taking the report count before and after. Deliver
  // itself must return 0 whether or not a rule fired.
  size_t Deliver(uint64_t eventId, const std::vector<uint8_t>& record) {
    const size_t before = controller.Host().Reports().ReportCount();
    auto notification = controller.MakeNotification(kBehaviourNotification, eventId, record);
    EXPECT_EQ(controller.Deliver(notification.get()), 0u);
    return controller.Host().Reports().ReportCount() - before;
  }
  LoadedController controller;
};

TEST_F(EnrichedEventsTest, RulesOnCanonicalPathsMatch) {
  controller.Host().Canonizer().AnswerPath(u"C:\\Windows\\explorer.exe", u"2|\\WINDOWS\\explorer.exe");
  controller.Host().Canonizer().AnswerPath(u"C:\\Windows\\System32\\cmd.exe", u"2|\\WINDOWS\\System32\\cmd.exe");
  // With both paths answered in canonical form, the parent condition's "contains" text is found,
  // so exactly one report results.
  EXPECT_EQ(Deliver(1, ProcessCreationRecord(4000, 4100, u"cmd.exe")), 1u);
  // Without the canonizer's form the parent condition fails.
  controller.Host().Canonizer().AnswerPath(u"C:\\Windows\\explorer.exe", u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(Deliver(2, ProcessCreationRecord(4000, 4100, u"cmd.exe")), 0u);
  // Both deliveries must have released every canonizer answer.
  EXPECT_EQ(controller.Host().Canonizer().LiveTexts(), 0);
}

TEST_F(EnrichedEventsTest, AnImageNamedOnlyByProcessIdComesFromTheHistory) {
  controller.Host().Canonizer().AnswerPath(u"C:\\Windows\\explorer.exe", u"2|\\WINDOWS\\explorer.exe");
  // The record names the acting process only by id 4000 and carries no image path for it. The
  // rule's parent-path condition can only be satisfied through a lookup of that id in the process
  // history.
  const auto record = OlEventBuilder(kOperationTypeCreateProcess, kOperationIdProcessCreate, 4000, 1)
                          .Text(kItemTargetPath, u"C:\\Windows\\System32\\cmd.exe")
                          .Number64(kItemTargetProcessId, 4100)
                          .Text(kItemCommandLine, u"cmd.exe")
                          .Record();
  // With process 4000 not yet in the history there is no parent path to test, so the rule does not
  // fire.
  EXPECT_EQ(Deliver(1, record), 0u);
  controller.Host().History().Add({.id = 4000, .imagePath = u"C:\\Windows\\explorer.exe"});
  // The same record now matches. The history supplies 4000's image path, and the canonizer turns
  // it into the "|\WINDOWS\..." form the rule looks for.
  EXPECT_EQ(Deliver(2, record), 1u);
}

// ---- the enrichers' own rules, on a bare event ------------------------------------------

class EnricherRulesTest : public ::testing::Test {
 protected:
  // Builds a bare event, lets the caller fill its input fields, attaches the enricher made for the
  // event class, and runs Enrich with the given notification and code. The enriched event is
  // returned so the tests can read its fields.
  VexoPtr<BareEvent> Enriched(EventClass eventClass, uint32_t code, HostNotification* notification,
                              const std::function<void(BareEvent&)>& fill) {
    VexoPtr<BareEvent> event = BareEvent::Make(environment);
    fill(*event);
    VexoPtr<IEnrichEvent> enricher = MakeEnricher(eventClass);
    event->AttachEnricher(enricher);
    enricher->Enrich(notification, code, event.get(), nullptr);
    return event;
  }
  template <class T>
  static T Field(BareEvent& event, uint32_t code, T fallback = T{}) {
    return Ioa::ReadField<T>(event, code, fallback);
  }
  EventEnvironment environment;
};

TEST_F(EnricherRulesTest, SessionLogonTypes) {
  const struct {
    uint32_t type;
    bool interactive, local;
    uint32_t expected;
  } cases[] = {{3, true, true, 2}, {3, true, false, 10}, {0, true, true, 2}, {3, false, true, 3}, {5, true, true, 5}};
  for (const auto& c : cases) {
    auto event = Enriched(EventClass::SessionLogin, 0x20002E, nullptr, [&](BareEvent& e) {
      e.Put<uint32_t>(136, c.type);
      e.Put(140, c.interactive);
      e.Put(145, c.local);
      e.Put<std::u16string>(138, u"CORP");
      e.Put<std::u16string>(139, u"bob");
    });
    EXPECT_EQ(Field<uint32_t>(*event, 136), c.expected) << c.type << c.interactive << c.local;
    // The user field joins the two name fields with a backslash in every case.
    EXPECT_EQ(Field<std::u16string>(*event, kFieldUser), u"CORP\\bob");
  }
}

// Each case sets up a fresh notification, so the numbers one case writes cannot leak into the
// next.
TEST_F(EnricherRulesTest, AntivirusClassificationAndAnalysisFlags) {
  const struct {
    std::optional<uint32_t> finalTech, recommended;
    uint32_t mwClass, mwType;
    uint32_t classification;
    uint64_t flags;
  } cases[] = {
      // clang-format off
      {std::nullopt, std::nullopt, 20, 0, 0, 0},           // no final technology: no class
      {0x1, std::nullopt, 20, 0, 3, 0},
      {0x1, std::nullopt, 30, 36, 0, 0},
      {0x1, std::nullopt, 30, 33, 7, 0},
      {0x3078000, 9, 100, 0, 2, uint64_t{0x4} << 32},       // recommended 9 with a listed technology
      {0x3070000, 9, 100, 0, 2, 0},
      {0x3078000, 2, 200, 0, 6, 0x40},
      {0x1, 5, 0, 0, 0, 0x200},
      // clang-format on
  };
  for (const auto& c : cases) {
    auto notification = Host::NotificationObject::Make(0x200001);
    if (c.finalTech) notification->SetNumber(u"ANALYSIS_RESULT_FINALTECH", *c.finalTech);
    if (c.recommended) notification->SetNumber(u"ANALYSIS_RESULT_RECOMMENDED", *c.recommended);
    notification->SetNumber(u"MWClass", c.mwClass);
    notification->SetNumber(u"MWType", c.mwType);
    // The 16 bytes of 0xAB must come out in field 26 as 32 lowercase hex digits.
    notification->SetBytes(u"Md5", std::vector<uint8_t>(16, 0xAB));
    auto event = Enriched(EventClass::AV, 0x200001, notification.get(), [](BareEvent&) {});
    EXPECT_EQ(Field<uint32_t>(*event, 125), c.classification) << c.mwClass << "/" << c.mwType;
    EXPECT_EQ(Field<uint64_t>(*event, 132), c.flags) << c.mwClass << "/" << c.mwType;
    EXPECT_EQ(Field<std::u16string>(*event, 26), u"abababababababababababababababab");
    // The enricher must release every value it read from the notification, on every case.
    EXPECT_EQ(notification->OutstandingValues(), 0u);
  }
}

// Traced from the cases: an AV event of type 61 on svchost.exe is excluded, but the same event on
// LSASS.EXE is not, and neither is one of type 0. A Mitre event of type 201 is excluded only when
// its image lies under \servicing\, not under \WinSxS\, and type 203 is never excluded.
TEST_F(EnricherRulesTest, ExclusionsOfAntivirusAndMitreEvents) {
  const struct {
    EventClass eventClass;
    uint32_t type;
    std::u16string target, image;
    bool excluded;
  } cases[] = {
      {EventClass::AV, 61, u"C:\\Windows\\System32\\LSASS.EXE", u"C:\\a.exe", false},
      {EventClass::AV, 61, u"C:\\Windows\\System32\\svchost.exe", u"C:\\a.exe", true},
      {EventClass::AV, 0, u"C:\\Windows\\System32\\svchost.exe", u"C:\\a.exe", false},
      {EventClass::Mitre, 201, u"C:\\x", u"C:\\Windows\\servicing\\TiWorker.exe", true},
      {EventClass::Mitre, 201, u"C:\\x", u"C:\\Windows\\WinSxS\\amd64\\TiWorker.exe", false},
      {EventClass::Mitre, 203, u"C:\\x", u"C:\\Windows\\servicing\\TiWorker.exe", false},
  };
  for (const auto& c : cases) {
    auto event = Enriched(c.eventClass, 0, nullptr, [&](BareEvent& e) {
      e.Put<uint32_t>(kFieldOperationType, c.type);
      e.Put(kFieldTargetPath, c.target);
      e.Put(kFieldImagePath, c.image);
    });
    EXPECT_EQ(event->IsExcluded(), c.excluded) << static_cast<int>(c.eventClass) << " " << c.type;
  }
}

TEST_F(EnricherRulesTest, TheUrlVerdictComesFromTheHostsUrlCheck) {
  auto check = Host::UrlCheck::Create(std::make_shared<Host::CallLog>());
  check->AddMatching(u"http://bad.example/x");
  const auto withUrl = [&](std::u16string url) {
    return Enriched(EventClass::UrlMD5, 0x200018, nullptr, [&](BareEvent& e) { e.Put<std::u16string>(120, url); });
  };
  // A verdict is written only for a match: an unwritten field keeps the
  // reader's fallback.
  EXPECT_TRUE(Field<bool>(*withUrl(u"http://bad.example/x"), 122, true)) << "no service: no verdict";
  // Both fallbacks come back with no service installed, so no lookup and no write took place.
  EXPECT_FALSE(Field<bool>(*withUrl(u"http://bad.example/x"), 122, false));
  // Installs the local check as the library's URL service. Library() is state shared beyond this
  // test.
  Library().services.urlCheck = VexoPtr<IVexoInterface>(static_cast<UrlCheckService*>(check.get()));
  EXPECT_TRUE(Field<bool>(*withUrl(u"http://bad.example/x"), 122));
  auto other = withUrl(u"http://good.example/");
  EXPECT_FALSE(Field<bool>(*other, 122, false));
  EXPECT_TRUE(Field<bool>(*other, 122, true)) << "a miss writes nothing";
  // Uninstalls the check before it is destroyed at the end of this test, so no later enrichment
  // reaches it.
  Library().services.urlCheck = nullptr;
}

// The SID is one no lookup here resolves, and the time is a base value plus 25 × 10,000,000.
TEST_F(EnricherRulesTest, WmiGroupEventWithAnUnknownSidAndTheTimeInSeconds) {
  auto event = Enriched(EventClass::WMI, 0x200030, nullptr, [](BareEvent& e) {
    e.Put<uint32_t>(kFieldOperationType, 63);
    e.Put<std::u16string>(71, u"S-1-5-21-9-9-9-4242");
    e.Put<uint64_t>(56, 116444736000000000ull + 25 * 10000000ull);
  });
  EXPECT_EQ(Field<std::u16string>(*event, 74), u"<unknown>");
  EXPECT_EQ(Field<std::u16string>(*event, 75), u"<unknown>");
  // Field 76 joins fields 74 and 75 with a backslash, as the user field does in the logon test.
  EXPECT_EQ(Field<std::u16string>(*event, 76), u"<unknown>\\<unknown>");
  // Field 57 must hold 25: the enricher subtracts the base and divides by 10,000,000.
  EXPECT_EQ(Field<uint64_t>(*event, 57), 25u);
}

}  // namespace
}  // namespace Vexo::IoaController
