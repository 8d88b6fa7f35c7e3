#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "decoy/decoy_files_tech.h"
#include "decoy/decoy_notification.h"
#include "decoy/evidence_analysis_behavior.h"
#include "decoy/evidence_reports.h"
#include "decoy/tests/decoy_test_support.h"
#include "framework/simple_serializable.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "hostapi/evidence_analysis.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Decoy {
namespace {

using Host::EvidenceAnalysisScript;

constexpr uint64_t kEvidenceAnalysisStart = 130'000'000'000'000'000;
constexpr uint64_t kEvidenceAnalysisSecond = 10'000'000;
const std::u16string kImage = u"C:\\Temp\\evil.exe";
// The target is kept with its long-path prefix and in lower case, and the report's Path value is
// expected to equal it unchanged.
const std::u16string kTarget = u"\\\\?\\c:\\!qvhs.bin\\qvhs_critical_file.docx";
const std::vector<uint8_t> kAddress = {10, 1, 2, 3};

// Builds a script with one result per action. Each result holds a single verdict pairing the
// action with 17 and is flagged as having an analysed item; that 17 later appears as the report's
// Result number. The timing and lateMs arguments choose when the results are delivered.
EvidenceAnalysisScript Answer(std::vector<uint32_t> actions,
                              EvidenceAnalysisScript::Timing timing = EvidenceAnalysisScript::Timing::AtOnce,
                              uint32_t lateMs = 0) {
  EvidenceAnalysisScript script;
  for (const uint32_t action : actions) {
    script.results.push_back({{{action, 17}}, true});
  }
  script.timing = timing;
  script.lateMs = lateMs;
  return script;
}

class EvidenceAnalysisTest : public testing::Test {
 protected:
  // Registers one process in the host history under kImage, with the same command line that Start
  // passes.
  EvidenceAnalysisTest() {
    Host::HistoryProcess evil;
    evil.id = 1300;
    evil.imagePath = kImage;
    evil.commandLine = u"evil.exe --all";
    evil.startTime = kEvidenceAnalysisStart;
    m_host.History().Add(evil);
  }
  ~EvidenceAnalysisTest() override {
    m_tech = nullptr;
    m_host.EvidenceAnalyses().Shutdown();
  }

  void Create() { m_tech = DecoyFilesTech::Create(m_host.PluginInterface()); }

  // Every start passes the same evidence bytes, target and address. The interception number
  // defaults to 41, and tests that start extra analyses pass their own numbers.
  void Start(const std::u16string& image = kImage, uint32_t interception = 41) {
    m_tech->StartEvidenceAnalysis(image, {1, 2, 3, 4}, u"evil.exe --all", kTarget, kAddress, interception);
  }

  // The codes of the sent notifications, in order, once the analyses have
  // nothing left to do at this moment of the clock.
  std::vector<uint32_t> SentCodes() {
    // AwaitIdle only covers work due at the current clock time. Late verdicts first need the clock
    // advanced, as the late-verdict test does.
    EXPECT_TRUE(m_host.EvidenceAnalyses().AwaitIdle());
    std::vector<uint32_t> codes;
    for (const auto& sent : m_host.Notifications().Sent()) {
      codes.push_back(sent.notification->GetCode());
    }
    return codes;
  }

  // Waits (bounded) until the running analyses number `count`.
  bool AwaitRunning(size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Spins with yield rather than sleeping, and gives up after ten seconds of real time so that a
    // count which never arrives fails the test instead of hanging it.
    while (m_tech->Analyses().Count() != count) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  Os::SimMachineScope m_machine =
      Testing::TwoProfileMachine().RemoteSession(2, u"mallory", u"CORP", u"LAPTOP-7", u"10.1.2.3").Install();
  Os::ScopedManualClock m_clock;
  Host::StandInHost m_host;
  VexoPtr<DecoyFilesTech> m_tech;
};

TEST_F(EvidenceAnalysisTest, TheRequestNamesTheProcessAndItsEvidenceAndTheVerdictReports) {
  // The script under kImage answers with a single block verdict, and SentCodes must then list the
  // block request before the incident report.
  m_host.EvidenceAnalyses().Script(kImage, Answer({kVerdictActionBlock}));
  Create();
  Start();
  ASSERT_EQ(SentCodes(), (std::vector<uint32_t>{kBlockRequestCode, kIncidentReportCode}));
  EXPECT_TRUE(AwaitRunning(0));  // the ended status took it off

  const std::vector<Host::EvidenceRequestRecord> started = m_host.EvidenceAnalyses().Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].subject, kImage);
  EXPECT_EQ(started[0].imagePath, kImage);
  EXPECT_EQ(started[0].commandLine, u"evil.exe --all");
  EXPECT_EQ(started[0].evidence, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(started[0].mode, 1u);
  std::vector<std::string> calls;
  for (const Host::HostCall& call : m_host.Log().Calls()) {
    if (call.operation.starts_with("IAnalysis")) calls.push_back(call.operation);
  }
  // The exact order of request calls is checked: the text, mode, evidence and both keyed texts are
  // all set before Start.
  EXPECT_EQ(calls, (std::vector<std::string>{"IAnalysisService::CreateAnalysis", "IAnalysisRequest::SetText",
                                             "IAnalysisRequest::SetRequestMode", "IAnalysisRequest::SetEvidence",
                                             "IAnalysisRequest::SetKeyedText", "IAnalysisRequest::SetKeyedText",
                                             "IAnalysisRequest::Start"}));
  EXPECT_EQ(m_host.Log().CallsOf("IAnalysisService::CreateAnalysis")[0].arguments,
            std::vector<int64_t>{Evidence::kEvidenceAnalysisType});

  // Sent index 1 is the incident report. Its value writes are compared in order, and Result 17 is
  // the second member of the scripted verdict.
  auto* report = static_cast<Host::NotificationObject*>(m_host.Notifications().Sent().at(1).notification.get());
  std::vector<std::u16string> names;
  for (const auto& write : report->Writes()) names.push_back(write.name);
  EXPECT_EQ(names,
            (std::vector<std::u16string>{u"Report", u"SourceID", u"Path", u"ProductAction", u"Result",
                                         u"InterceptionRemoteIpAddress", u"RemoteUser", u"InterceptionHostname"}));
  EXPECT_EQ(report->Text(u"Path"), kTarget);
  EXPECT_EQ(report->Number(u"ProductAction"), 6u);
  EXPECT_EQ(report->Number(u"Result"), 17u);
  EXPECT_EQ(report->Text(u"RemoteUser"), u"CORP\\mallory");
  EXPECT_EQ(report->Text(u"InterceptionHostname"), u"LAPTOP-7");
  // Interception 41, the default from Start, is now marked as reported.
  EXPECT_TRUE(m_tech->Reported().IsInterceptionReported(41));
}

TEST_F(EvidenceAnalysisTest, OnlyTheFirstVerdictOfTheFirstReportingResultCounts) {
  // Action 9 does nothing and leaves the analysis open; action 3 reports;
  // the later action 6 finds the analysis reported and blocks nothing.
  m_host.EvidenceAnalyses().Script(u"", Answer({9, kVerdictActionReport, kVerdictActionBlock}));
  Create();
  Start();
  EXPECT_EQ(SentCodes(), std::vector<uint32_t>{kIncidentReportCode});
  // A result without an analysed item or without verdicts does nothing.
  EvidenceAnalysisScript empty;
  // The first result carries verdict action 6 but is flagged as having no analysed item; the
  // second has an analysed item but no verdicts. Neither sends anything, so the count stays at the
  // one earlier report, and the analysis still ends.
  empty.results = {{{{6, 0}}, false}, {{}, true}};
  m_host.EvidenceAnalyses().Script(u"", empty);
  Start(kImage, 42);
  EXPECT_EQ(SentCodes().size(), 1u);
  EXPECT_TRUE(AwaitRunning(0));
}

TEST_F(EvidenceAnalysisTest, AProcessWithoutImageIsAnalysedAsTheService) {
  Create();
  // With an empty image, the subject falls back to the service's own executable path, while
  // imagePath stays empty and the command line is passed through unchanged.
  Start(u"");
  ASSERT_EQ(m_host.EvidenceAnalyses().Started().size(), 1u);
  const Host::EvidenceRequestRecord request = m_host.EvidenceAnalyses().Started()[0];
  EXPECT_EQ(request.subject, u"\\\\?\\C:\\Program Files (x86)\\Vexo\\KVHSService.exe");
  EXPECT_TRUE(request.imagePath.empty());
  EXPECT_EQ(request.commandLine, u"evil.exe --all");
}

TEST_F(EvidenceAnalysisTest, AnAnalysisThatCannotStartIsNotFiled) {
  struct Case {
    const char* name;
    void (*prepare)(Host::StandInHost&);
    size_t started;
  };
  // Each case breaks one step of starting: the service interface is withheld, creation is refused,
  // no request interface is given, or Start is refused. In every case no analysis may stay filed
  // and the host records no started request.
  const Case cases[] = {
      {"no analysis service", [](Host::StandInHost& host) { host.Withhold(Evidence::IAnalysisService::kIid); }, 0},
      {"no analysis made", [](Host::StandInHost& host) { host.EvidenceAnalyses().SetRefuse(true); }, 0},
      {"no request interface", [](Host::StandInHost& host) { host.EvidenceAnalyses().SetWithoutRequest(true); }, 0},
      {"start refused",
       [](Host::StandInHost& host) {
         EvidenceAnalysisScript refused;
         refused.refuseStart = true;
         host.EvidenceAnalyses().Script(u"", refused);
       },
       0},
  };
  for (const Case& c : cases) {
    // Each case gets its own host and tech, so no state from one case carries into the next.
    Host::StandInHost host;
    c.prepare(host);
    auto tech = DecoyFilesTech::Create(host.PluginInterface());
    tech->StartEvidenceAnalysis(kImage, {1}, u"", kTarget, kAddress, 7);
    EXPECT_EQ(tech->Analyses().Count(), 0u) << c.name;
    EXPECT_EQ(host.EvidenceAnalyses().Started().size(), c.started) << c.name;
    tech = nullptr;
  }
}

TEST_F(EvidenceAnalysisTest, LateVerdictsComeWithTheClockAndNeverOnesHoldTheStopOnlyToItsBound) {
  // One analysis answers 1500 ms late on the manual clock, and the other never answers at all.
  m_host.EvidenceAnalyses().Script(kImage, Answer({kVerdictActionReport}, EvidenceAnalysisScript::Timing::Late, 1500));
  m_host.EvidenceAnalyses().Script(u"C:\\Temp\\quiet.exe", Answer({}, EvidenceAnalysisScript::Timing::Never));
  Create();
  Start();
  Start(u"C:\\Temp\\quiet.exe", 43);
  EXPECT_EQ(m_tech->Analyses().Count(), 2u);
  EXPECT_TRUE(SentCodes().empty());
  // At 1499 ms nothing is due yet; one more millisecond brings exactly one report.
  m_clock.Advance(1499);
  EXPECT_TRUE(SentCodes().empty());
  m_clock.Advance(1);
  EXPECT_EQ(SentCodes(), std::vector<uint32_t>{kIncidentReportCode});
  EXPECT_TRUE(AwaitRunning(1));  // the silent one stays
  // The stop's wait gives up at its bound (none left here), and a verdict
  // that comes afterwards reaches a live object that drops it.
  m_host.EvidenceAnalyses().Script(u"C:\\Temp\\late.exe",
                                   Answer({kVerdictActionBlock}, EvidenceAnalysisScript::Timing::Late, 100));
  Start(u"C:\\Temp\\late.exe", 44);
  EXPECT_EQ(m_tech->Analyses().WaitForPendingAnalyses(0), 0u);
  // Advancing the clock delivers late.exe's block verdict, yet SentCodes must still hold only the
  // earlier report.
  m_clock.Advance(100);
  EXPECT_EQ(SentCodes(), std::vector<uint32_t>{kIncidentReportCode});
}

// An analysis event with a status view, with any status.
class Status final : public Vexo::VexoObject<Status, Analysis::IAnalysisStatusView> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<Analysis::IAnalysisStatusView>>;
  // Stores a fixed status that GetStatus hands back, always reporting success.
  explicit Status(uint32_t status) : m_status(status) {}
  bool GetStatus(uint32_t* status) override {
    *status = m_status;
    return true;
  }

 private:
  uint32_t m_status;
};

TEST(EvidenceAnalysisBehaviorTest, PropertiesAndStatusEvents) {
  Os::SimMachineScope machine = Testing::TwoProfileMachine().Install();
  Os::ScopedManualClock clock;
  Host::StandInHost host;
  auto tech = DecoyFilesTech::Create(host.PluginInterface());
  auto behaviour = VexoPtr<EvidenceAnalysisBehavior>::Adopt(new EvidenceAnalysisBehavior(tech.get(), kTarget, {}, 1));

  // Ids 0 to 6 are probed. Only 2, 3 and 4 are known and yield 1; the others return false and
  // leave the preset 9 untouched, so a failed read never writes the output.
  for (uint32_t id = 0; id < 7; ++id) {
    uint8_t value = 9;
    const bool known = id >= 2 && id <= 4;
    EXPECT_EQ(behaviour->GetBoolProperty(id, &value), known) << id;
    EXPECT_EQ(value, known ? 1 : 9) << id;
  }
  uint32_t number = 0;
  // UInt property 24 is known and gives 3023, 23 is not known, and setting a bool property is
  // refused.
  EXPECT_TRUE(behaviour->GetUIntProperty(24, &number));
  EXPECT_EQ(number, 3023u);
  EXPECT_FALSE(behaviour->GetUIntProperty(23, &number));
  EXPECT_FALSE(behaviour->SetBoolProperty(2, 1));
  VexoPtr<Analysis::IAnalysisBehaviour> asked;
  // QueryInterface is checked three ways: OK for a supported interface, an invalid-argument error
  // for a null output pointer, and no-interface for an unsupported one.
  EXPECT_EQ(behaviour->QueryInterface(Analysis::IAnalysisBehaviour::kIid, asked.ReceiveVoid()), VEXO_OK);
  EXPECT_EQ(behaviour->QueryInterface(Analysis::IAnalysisBehaviour::kIid, nullptr), VEXO_E_INVALIDARG);
  EXPECT_EQ(behaviour->QueryInterface(HostNotification::kIid, asked.ReceiveVoid()), VEXO_E_NOINTERFACE);

  // File reserves an id and a done event in RunningAnalyses, and SetFiled ties the behaviour to
  // that entry so that status events can complete it.
  auto [id, done] = tech->Analyses().File();
  behaviour->SetFiled(id, done);
  // Statuses 0, 1, 2 and 4 leave the analysis running. Only status 3 below removes it and signals
  // the done event, and a null event is still accepted afterwards.
  for (const uint32_t status : {0u, 1u, 2u, 4u}) {
    auto event = VexoPtr<Status>::Adopt(new Status(status));
    EXPECT_TRUE(behaviour->LoadAnalysisResult(event.get(), 0));
    EXPECT_EQ(tech->Analyses().Count(), 1u) << status;
  }
  auto ended = VexoPtr<Status>::Adopt(new Status(3));
  EXPECT_TRUE(behaviour->LoadAnalysisResult(ended.get(), 0));
  EXPECT_EQ(tech->Analyses().Count(), 0u);
  EXPECT_EQ(done->Wait(0), Os::WaitResult::Signaled);
  EXPECT_TRUE(behaviour->LoadAnalysisResult(nullptr, 0));
  behaviour = nullptr;
  tech = nullptr;
}

TEST(RunningAnalysesTest, IdsStartOverBeforeTheLargestNumber) {
  Os::ScopedManualClock clock;
  // Ids count up from 0. When the next id is INT32_MAX - 1, that id is issued and then the count
  // restarts at 0, so INT32_MAX itself is never handed out and reused keys replace their old
  // entries.
  RunningAnalyses analyses;
  EXPECT_EQ(analyses.File().first, 0);
  EXPECT_EQ(analyses.File().first, 1);
  analyses.SetNextIdForTesting(INT32_MAX - 1);
  EXPECT_EQ(analyses.File().first, INT32_MAX - 1);
  EXPECT_EQ(analyses.File().first, 0);  // replaces the first one's key
  EXPECT_EQ(analyses.File().first, 1);
  analyses.Complete(0);
  analyses.Complete(1);
  analyses.Complete(INT32_MAX - 1);
  EXPECT_EQ(analyses.Count(), 0u);
  // Once WaitForPendingAnalyses has run, File returns id -1 and files nothing.
  EXPECT_EQ(analyses.WaitForPendingAnalyses(0), 0u);
  EXPECT_EQ(analyses.File().first, -1);  // stopped: nothing is filed
}

TEST(RemoteSessionValuesTest, TheFirstSessionOfTheAddressNamesUserAndComputer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> address;
    std::u16string user, domain, clientName, clientAddress;
    std::optional<std::u16string> remoteUser, hostName;
  };
  const std::vector<uint8_t> v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  // Session 3 is the first remote session from the client address and supplies the values; session
  // 4 from the same address comes after it. A non-empty domain prefixes the user, and an empty
  // user gives no RemoteUser. A client name that is empty or equal to the address is replaced by a
  // host-name lookup when one exists; otherwise an address name is kept and an empty name is
  // omitted. A differing or empty interception address adds nothing.
  const Case cases[] = {
      {"named client", kAddress, u"mallory", u"CORP", u"LAPTOP-7", u"10.1.2.3", u"CORP\\mallory", u"LAPTOP-7"},
      {"no domain", kAddress, u"mallory", u"", u"LAPTOP-7", u"10.1.2.3", u"mallory", u"LAPTOP-7"},
      {"no user", kAddress, u"", u"CORP", u"LAPTOP-7", u"10.1.2.3", std::nullopt, u"LAPTOP-7"},
      {"address as name: looked up", kAddress, u"eve", u"", u"10.1.2.3", u"10.1.2.3", u"eve", u"laptop-7.corp.example"},
      {"empty name: looked up", kAddress, u"eve", u"", u"", u"10.1.2.3", u"eve", u"laptop-7.corp.example"},
      {"address as name, no lookup", {10, 9, 9, 9}, u"eve", u"", u"10.9.9.9", u"10.9.9.9", u"eve", u"10.9.9.9"},
      {"empty name, no lookup", {10, 9, 9, 9}, u"eve", u"", u"", u"10.9.9.9", u"eve", std::nullopt},
      {"ipv6 client", v6, u"eve", u"CORP", u"fe80::5", u"fe80::5", u"CORP\\eve", u"printer.corp.example"},
      {"another address", kAddress, u"eve", u"", u"PC9", u"10.1.2.4", std::nullopt, std::nullopt},
      {"no address", {}, u"eve", u"", u"PC9", u"10.1.2.3", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Os::SimMachineScope machine = Os::SimMachineBuilder()
                                      .Session(2, Os::WTS_PROTOCOL_TYPE_CONSOLE)
                                      .RemoteSession(3, c.user, c.domain, c.clientName, c.clientAddress)
                                      .RemoteSession(4, u"second", u"", u"SECOND", c.clientAddress)
                                      .HostName(u"10.1.2.3", u"laptop-7.corp.example")
                                      .HostName(u"fe80::5", u"printer.corp.example")
                                      .Install();
    Host::StandInHost host;
    auto report = Host::NotificationObject::Make(kIncidentReportCode);
    AddRemoteSessionValues(*report, &host.History(), c.address, 41);
    EXPECT_EQ(report->Text(u"RemoteUser"), c.remoteUser) << c.name;
    EXPECT_EQ(report->Text(u"InterceptionHostname"), c.hostName) << c.name;
  }
  // A history without sessions for the interception adds nothing.
  Os::SimMachineScope machine = Os::SimMachineBuilder().Install();
  Host::StandInHost host;
  auto report = Host::NotificationObject::Make(kIncidentReportCode);
  AddRemoteSessionValues(*report, &host.History(), kAddress, 41);
  EXPECT_TRUE(report->Writes().empty());
}

TEST(RemoteSessionValuesTest, AddressTexts) {
  Os::SimMachineScope machine = Os::SimMachineBuilder().Install();
  // Only complete IPv4 and IPv6 texts count. Three or five dotted parts fail, and so does a % zone
  // suffix after an IPv6 address.
  const struct {
    const char16_t* text;
    bool address;
  } cases[] = {{u"10.1.2.3", true},  {u"fe80::5", true}, {u"::1", true},         {u"", false},
               {u"LAPTOP-7", false}, {u"10.1.2", false}, {u"10.1.2.3.4", false}, {u"fe80::5%3", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsAddressText(c.text), c.address)
        << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
  }
}

}  // namespace
}  // namespace Vexo::Decoy
