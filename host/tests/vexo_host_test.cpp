// The main job end to end: the vexo-host program run on the bundled example
// and on scenarios written here, with the deliverables of the build, checked
// through its JSON-lines output and exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "examples/tools/rule_description.h"
#include "host/tests/ol_event_writer.h"
#include "ioa/engine/tests/stream_writer.h"

namespace Vexo::Host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::ProcessCreation;

const fs::path kProgram = VEXO_HOST_PROGRAM;
const fs::path kExamples = VEXO_EXAMPLES_DIR;

constexpr char kShellRule[] = "4F1C0001-0000-4000-8000-000000000001";
constexpr char kEncodedRule[] = "4F1C0002-0000-4000-8000-000000000002";
constexpr char kDiscoveryRule[] = "4F1C0003-0000-4000-8000-000000000003";
constexpr char kEditorShellRule[] = "4F1C0004-0000-4000-8000-000000000004";

std::string ReadFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::vector<json> lines;

  // The lines of one kind.
  std::vector<json> Of(const std::string& kind) const {
    std::vector<json> found;
    for (const json& line : lines) {
      if (line.value("kind", "") == kind) found.push_back(line);
    }
    return found;
  }
  // (step, rule id) of every report, in output order.
  std::vector<std::pair<int, std::string>> Reports() const {
    std::vector<std::pair<int, std::string>> reports;
    for (const json& line : Of("report")) reports.emplace_back(line.at("step").get<int>(), line.at("rule_id"));
    return reports;
  }
};

class VexoHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("vexo_host_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // Runs the program, under `launcher` (a program and its arguments) when
  // one is given.
  ProgramRun Execute(const std::vector<std::string>& arguments, const std::vector<std::string>& launcher = {}) {
    std::string command;
    // Appended piece by piece: GCC 12 at -O3 warns falsely about
    // `" " + text` (-Wrestrict).
    for (const std::string& word : launcher) {
      command += Quote(word);
      command += ' ';
    }
    command += Quote(kProgram.string());
    for (const std::string& argument : arguments) {
      command += ' ';
      command += Quote(argument);
    }
    const fs::path errFile = folder / "stderr.txt";
    command += " 2>";
    command += Quote(errFile.string());

    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return run;
    }
    char buffer[4096];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, count);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = ReadFile(errFile);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      try {
        run.lines.push_back(json::parse(line));
      } catch (const json::exception& error) {
        ADD_FAILURE() << "not a JSON line: " << line << " (" << error.what() << ")";
      }
    }
    return run;
  }

  // Writes the scenario beside the example's rule stream and runs it.
  ProgramRun RunScenario(const json& scenario, const std::vector<std::string>& launcher = {}) {
    const fs::path path = folder / "scenario.json";
    std::ofstream(path) << scenario.dump(2);
    return Execute({path.string()}, launcher);
  }

  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  static std::vector<uint8_t> ExampleRules() {
    return Examples::CompileRuleDescription(ReadFile(kExamples / "ioa_rules.json"));
  }
  // The example's rules with one more condition, unused, on a pattern.
  static std::vector<uint8_t> ExampleRulesWithPattern(const std::string& pattern) {
    json description = json::parse(ReadFile(kExamples / "ioa_rules.json"));
    description.at("conditions")
        .push_back({{"id", 99}, {"field", "CommandLine"}, {"operator", "equals"}, {"pattern", pattern}});
    return Examples::CompileRuleDescription(description.dump());
  }

  // The example's configuration: the controller switched on for an account,
  // with the rule switch that lets the example's report rules report.
  static json Scenario(json steps) {
    return json{{"config",
                 {{{"item", "0x01016002"}, {"type", "bool"}, {"value", true}},
                  {{"item", "0x01012001"}, {"type", "text"}, {"value", "CUSTOMER-0001"}},
                  {{"item", "0x01012019"}, {"type", "text"}, {"value", "03.19.00.0000"}},
                  {{"item", "0x04009079"}, {"type", "bool"}, {"value", true}}}},
                {"steps", std::move(steps)}};
  }
  static json Signatures(const std::string& file) { return {{"signatures", {{"kind", 2020}, {"file", file}}}}; }
  static json Notification(const Testing::OLEventWriter& record) {
    const json value = {{"type", "bytes"}, {"hex", record.Hex()}};
    return {{"notification", {{"code", "0x200014"}, {"values", {{"OLEvent", value}}}}}};
  }
  // The steps at which the version of a loaded stream was written.
  static std::vector<int> VersionWrites(const ProgramRun& run) {
    std::vector<int> steps;
    for (const json& call : run.Of("host_call")) {
      if (call.at("call") == "IConfigTransport::SetItem" && call.at("item") == "0x01016009") {
        steps.push_back(call.value("step", 0));
      }
    }
    return steps;
  }
  static json ConfigChange(bool on) {
    return {{"config_change", {{"item", "0x01016002"}, {"type", "bool"}, {"value", on}}}};
  }
  // A document editor starting a shell to run a command: the example's first
  // report rule, and its rule on the two processes' paths.
  static Testing::OLEventWriter EditorStartsShell() {
    return ProcessCreation(2000, u"C:\\Program Files\\DocWriter\\docwriter.exe", 2100,
                           u"C:\\Windows\\System32\\cmd.exe", u"cmd.exe /c dir");
  }

  fs::path folder;
};

// Scenarios replayed through the IOA controller of this build.
class VexoHostReplayTest : public VexoHostTest {
 protected:
  void SetUp() override {
    VexoHostTest::SetUp();
#ifndef VEXO_BUILDS_KVXIOAPLG
    GTEST_SKIP() << "this build has no KVXIOAPLG";
#endif
  }
};

TEST_F(VexoHostTest, TheExampleRuleStreamIsTheCompiledDescription) {
  const std::string committed = ReadFile(kExamples / "ioa_rules.bin");
  const std::vector<uint8_t> compiled = ExampleRules();
  EXPECT_EQ(std::vector<uint8_t>(committed.begin(), committed.end()), compiled)
      << "run: ioa_example_writer rules examples/ioa_rules.json examples/ioa_rules.bin";
}

TEST_F(VexoHostReplayTest, ReplaysTheBundledExample) {
  const ProgramRun run = Execute({(kExamples / "ioa_scenario.json").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  // Process creations of a shell told to run a command, of net.exe by the
  // shell that just ran whoami.exe, and of PowerShell with an encoded command
  // report; the others (notepad, whoami itself, net.exe once the tag of its
  // shell expired) do not. The shell started by the document editor also
  // matches the rule on the canonical paths of both processes.
  EXPECT_EQ(run.Reports(), (std::vector<std::pair<int, std::string>>{
                               {3, kShellRule}, {3, kEditorShellRule}, {6, kDiscoveryRule}, {7, kEncodedRule}}));

  for (const json& report : run.Of("report")) {
    EXPECT_EQ(report.at("deliverable"), "KVXIOAPLG");
    EXPECT_EQ(report.at("event_id"), report.at("step")) << "event ids default to the step number";
    const json text = json::parse(report.at("text").get<std::string>());
    EXPECT_EQ(text.at("RuleID"), report.at("rule_id"));
    EXPECT_EQ(text.at("IOAID"), report.at("ioa_id"));
    EXPECT_EQ(text.at("FileVersion"), "7");
    // Compact, with members in byte order of their names: parsed into the
    // library's sorted object and written again, it is the same text.
    EXPECT_EQ(text.dump(), report.at("text").get<std::string>());
    for (const auto& [name, value] : text.items()) EXPECT_TRUE(value.is_string()) << name;
  }
  const std::vector<json> reports = run.Of("report");
  ASSERT_EQ(reports.size(), 4u);
  const json shell = json::parse(reports[0].at("text").get<std::string>());
  EXPECT_EQ(shell.at("CommandLine"), "cmd.exe /c whoami /all");
  EXPECT_EQ(shell.at("ParentPid"), "2000");
  EXPECT_EQ(shell.at("ChildPid"), "2100");
  EXPECT_EQ(reports[0].at("process_ids"), json::array({2100})) << "a process creation is the new process's";
  const json editorShell = json::parse(reports[1].at("text").get<std::string>());
  EXPECT_EQ(editorShell.at("ParentPath"), "C:\\Program Files\\DocWriter\\docwriter.exe");
  EXPECT_EQ(editorShell.at("ChildPath"), "C:\\Windows\\System32\\cmd.exe");
  // The discovery report carries the whoami event that tagged the shell.
  EXPECT_EQ(reports[2].at("event_ids"), json::array({4, 6}));

  // The notification manager registers its field lists at the service start
  // and removes them at the pre-stop.
  std::vector<std::string> registered;
  std::vector<std::string> removed;
  for (const json& call : run.Of("host_call")) {
    if (call.at("call") == "NotificationObjectService::RegisterFieldList") {
      EXPECT_EQ(call.at("phase"), "CtrlOnServiceInitEnd");
      registered.push_back(call.at("code"));
    }
    if (call.at("call") == "NotificationObjectService::RemoveFieldList") {
      EXPECT_EQ(call.at("phase"), "CtrlOnServicePreStop");
      removed.push_back(call.at("code"));
    }
  }
  EXPECT_EQ(registered.size(), 24u);
  EXPECT_EQ(registered, removed);

  // The version of the loaded stream is written into the configuration.
  bool versionWritten = false;
  for (const json& call : run.Of("host_call")) {
    if (call.at("call") == "IConfigTransport::SetItem" && call.at("item") == "0x01016009") {
      versionWritten = call.at("step") == 1 && call.at("value") == "7";
    }
  }
  EXPECT_TRUE(versionWritten) << run.out;

  // The life cycle in the host's order.
  std::vector<std::string> lifecycle;
  for (const json& line : run.Of("export")) {
    if (line.contains("phase")) lifecycle.push_back(line.at("export"));
  }
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"CtrlInitialize", "CtrlOnServiceInitEnd", "CtrlOnServicePreStop",
                                                 "CtrlFinalize"}));
}

TEST_F(VexoHostReplayTest, TheSameScenarioGivesTheSameOutputAttackIdsIncluded) {
  const std::string scenario = (kExamples / "ioa_scenario.json").string();
  const ProgramRun first = Execute({scenario});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_FALSE(first.Of("report").empty());
  EXPECT_EQ(Execute({scenario}).out, first.out);
}

TEST_F(VexoHostReplayTest, AMalformedSignatureStreamLeavesTheRuleSetInForce) {
  const std::vector<uint8_t> rules = ExampleRules();
  WriteFile("rules.bin", rules);
  const struct {
    const char* name;
    std::vector<uint8_t> stream;
    bool stillReports;
  } updates[] = {
      {"a stream cut short", std::vector<uint8_t>(rules.begin(), rules.begin() + rules.size() / 2), true},
      {"bytes that are no stream", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x13}, true},
      {"an empty stream", {}, true},
      {"a condition whose pattern does not compile", ExampleRulesWithPattern("(unclosed"), true},
      // A well-formed stream without rules replaces the rule set.
      {"a stream without rules", Ioa::Testing::StreamWriter().VersionRecord(8).EndRecord().Bytes(), false},
  };
  for (const auto& update : updates) {
    WriteFile("update.bin", update.stream);
    const ProgramRun run = RunScenario(Scenario({Signatures("rules.bin"), Notification(EditorStartsShell()),
                                                 Signatures("update.bin"), Notification(EditorStartsShell())}));
    ASSERT_EQ(run.exitCode, 0) << update.name << ": " << run.err;
    std::vector<std::pair<int, std::string>> expected{{2, kShellRule}, {2, kEditorShellRule}};
    if (update.stillReports) expected.insert(expected.end(), {{4, kShellRule}, {4, kEditorShellRule}});
    EXPECT_EQ(run.Reports(), expected) << update.name;
    const std::vector<int> versionSteps = update.stillReports ? std::vector<int>{1} : std::vector<int>{1, 3};
    EXPECT_EQ(VersionWrites(run), versionSteps) << update.name;
  }
}

// Patterns from the stream that stop inside a construct, each in an update
// of its own, under the memory checker: no read outside what the program
// owns, no decision on an uninitialised value, and the rule set in force
// stays.
TEST_F(VexoHostReplayTest, RuleStreamsWithUnfinishedPatternsRunCleanUnderTheMemoryChecker) {
#if defined(VEXO_ADDRESS_SANITIZER) || defined(VEXO_THREAD_SANITIZER)
  GTEST_SKIP() << "the memory checker runs the optimised build; a sanitized program cannot run under it";
#endif
  const fs::path valgrind = "/usr/bin/valgrind";
  ASSERT_TRUE(fs::exists(valgrind)) << "valgrind is installed by scripts/setup.sh";
  const char* patterns[] = {
      "(unclosed", "[", "[\\", "[a-b", "[a-", "[[:alpha:", "[[=a", "\\", "\\x", "(?:", "(?=a", "a{1,"};
  WriteFile("rules.bin", ExampleRules());
  json steps = json::array({Signatures("rules.bin")});
  for (size_t i = 0; i < std::size(patterns); ++i) {
    const std::string name = "update" + std::to_string(i) + ".bin";
    WriteFile(name, ExampleRulesWithPattern(patterns[i]));
    steps.push_back(Signatures(name));
  }
  steps.push_back(Notification(EditorStartsShell()));
  const int last = static_cast<int>(steps.size());

  constexpr int kMemoryErrors = 99;
  const ProgramRun run =
      RunScenario(Scenario(steps), {valgrind.string(), "-q", "--error-exitcode=" + std::to_string(kMemoryErrors)});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The updates whose pattern is refused keep the example's rules; those the
  // grammar takes literally ("a{1,") replace them with the same rules: the
  // process creation reports what it reports under the example's rules alone.
  const ProgramRun baseline = RunScenario(Scenario({Signatures("rules.bin"), Notification(EditorStartsShell())}));
  ASSERT_EQ(baseline.exitCode, 0) << baseline.err;
  std::vector<std::pair<int, std::string>> expected;
  for (const auto& [step, rule] : baseline.Reports()) expected.emplace_back(last, rule);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(run.Reports(), expected);
  EXPECT_EQ(VersionWrites(run), (std::vector<int>{1, last - 1}));
}

TEST_F(VexoHostReplayTest, SwitchingTheControllerOffSilencesItUntilSwitchedOn) {
  WriteFile("rules.bin", ExampleRules());
  const ProgramRun run =
      RunScenario(Scenario({Signatures("rules.bin"), ConfigChange(false), Notification(EditorStartsShell()),
                            ConfigChange(true), Notification(EditorStartsShell())}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.Reports(), (std::vector<std::pair<int, std::string>>{{5, kShellRule}, {5, kEditorShellRule}}));
  for (const json& response : run.Of("response")) EXPECT_NE(response.at("step"), 3) << "switched off: untouched";
  const std::vector<json> changes = run.Of("config_change");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].at("item"), "0x01016002");
  EXPECT_EQ(changes[0].at("listeners"), 1) << "the controller listens to the switch";
}

TEST_F(VexoHostReplayTest, BothControllerGenerationsReportTheSameDetections) {
  // The example with an agent version that selects the R16 generation, whose
  // rule switch is item 0x0101600A.
  json scenario = json::parse(ReadFile(kExamples / "ioa_scenario.json"));
  // Item 0x0101600B makes it forward every notification as well (mode 3).
  for (json& item : scenario.at("config")) {
    if (item.at("item") == "0x01012019") item["value"] = "03.20.00.0000";
    if (item.at("item") == "0x04009079") item["item"] = "0x0101600A";
  }
  scenario["config"].push_back({{"scope", 0}, {"item", "0x0101600B"}, {"type", "bool"}, {"value", true}});
  scenario["steps"][0]["signatures"]["file"] = (kExamples / "ioa_rules.bin").string();
  const ProgramRun run = RunScenario(scenario);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.Reports(), (std::vector<std::pair<int, std::string>>{
                               {3, kShellRule}, {3, kEditorShellRule}, {6, kDiscoveryRule}, {7, kEncodedRule}}));
  // Each notification is forwarded, in its own step, after its reports.
  std::vector<int> forwarded;
  for (const json& call : run.Of("host_call")) {
    if (call.at("call") != "DetectionReportSink::Forward") continue;
    EXPECT_EQ(call.at("event_id"), call.at("step"));
    forwarded.push_back(call.at("step"));
  }
  EXPECT_EQ(forwarded, (std::vector<int>{2, 3, 4, 6, 7, 9}));
  // The second generation's field lists add the network lists and the
  // injector report.
  size_t lists = 0;
  for (const json& call : run.Of("host_call"))
    lists += call.at("call") == "NotificationObjectService::RegisterFieldList";
  EXPECT_EQ(lists, 25u);
  // Without a detection file the injector is given the document of no
  // detections, once, at service start.
  std::vector<json> published;
  for (const json& call : run.Of("host_call")) {
    if (call.at("call") == "InjectorConfigPublisher::SetItem") published.push_back(call);
  }
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].at("phase"), "CtrlOnServiceInitEnd");
  EXPECT_EQ(published[0].at("item"), "0x01016100");
  EXPECT_EQ(published[0].at("document"),
            "<InyectorConfig><Version>1</Version><Detections></Detections></InyectorConfig>");
}

// The queued generation in mode 0 (items 0x0101600A and 0x0101600B off)
// uses up every id it takes; the host waits for that after each delivery,
// so that ids queued in mode 0 are never forwarded once mode 2 comes.
TEST_F(VexoHostReplayTest, IdsQueuedInModeZeroAreUsedUpBeforeTheModeChanges) {
  WriteFile("rules.bin", ExampleRules());
  json scenario = Scenario(json::array({Signatures("rules.bin")}));
  for (json& item : scenario.at("config")) {
    if (item.at("item") == "0x01012019") item["value"] = "03.20.00.0000";
  }
  constexpr int kQueuedInModeZero = 40;
  for (int i = 0; i < kQueuedInModeZero; ++i) scenario["steps"].push_back(Notification(EditorStartsShell()));
  // Mode 2: forward only.
  scenario["steps"].push_back({{"config_change", {{"item", "0x0101600A"}, {"type", "bool"}, {"value", true}}}});
  scenario["steps"].push_back(Notification(EditorStartsShell()));
  const int last = kQueuedInModeZero + 3;
  const ProgramRun run = RunScenario(scenario);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::pair<int, int>> forwarded;
  for (const json& call : run.Of("host_call")) {
    if (call.at("call") == "DetectionReportSink::Forward") {
      forwarded.emplace_back(call.at("step").get<int>(), call.at("event_id").get<int>());
    }
  }
  EXPECT_EQ(forwarded, (std::vector<std::pair<int, int>>{{last, last}}));
  EXPECT_TRUE(run.Reports().empty());
}

TEST_F(VexoHostTest, AMalformedScenarioIsRefusedNamingItsStepBeforeAnythingRuns) {
  WriteFile("rules.bin", ExampleRules());
  const json oddDigits = {
      {"notification", {{"code", "0x200014"}, {"values", {{"OLEvent", {{"type", "bytes"}, {"hex", "123"}}}}}}}};
  const ProgramRun run = RunScenario(Scenario({Signatures("rules.bin"), Notification(EditorStartsShell()), oddDigits}));
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("step 3 (notification): values.OLEvent.hex: odd number of hexadecimal digits"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");

  const ProgramRun usage = Execute({});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.err.find("usage: vexo-host"), std::string::npos);
}

TEST_F(VexoHostTest, ScenariosThatCannotBeHeldAreRefusedNamingThePlace) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"steps":[{"advance_ms":1e999}]})", "step 1 (advance_ms): number overflow parsing '1e999'"},
      {"9e499", "scenario: number overflow parsing '9e499'"},
      {R"({"steps":[{"signatures":{"kind":2020,"file":"/dev/zero"}}]})",
       "step 1 (signatures): file: /dev/zero is not a regular file"},
  };
  for (const auto& c : cases) {
    std::ofstream(folder / "scenario.json") << c.text;
    const ProgramRun run = Execute({(folder / "scenario.json").string()});
    EXPECT_EQ(run.exitCode, 2) << c.text;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const ProgramRun device = Execute({"/dev/zero"});
  EXPECT_EQ(device.exitCode, 2);
  EXPECT_NE(device.err.find("scenario: /dev/zero is not a regular file"), std::string::npos) << device.err;
}

// A reply step that finds no alert waiting for a reply says so and the run
// goes on.
TEST_F(VexoHostReplayTest, AnAlertReplyWithoutAWaitingAlertIsShownUnanswered) {
  const ProgramRun run = RunScenario(json{
      {"steps",
       json::array({json{{"alert_reply",
                          {{"code", "0x01012001"}, {"values", {{"Response", {{"type", "u32"}, {"value", 4}}}}}}}},
                    json{{"advance_ms", 10}}})}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<json> replies = run.Of("alert_reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("step"), 1);
  EXPECT_EQ(replies[0].at("code"), "0x01012001");
  EXPECT_EQ(replies[0].at("replied"), false);
}

TEST_F(VexoHostTest, AMissingDeliverableIsNamed) {
  fs::create_directories(folder / "empty");
  std::ofstream(folder / "scenario.json") << R"({"steps": []})";
  const ProgramRun run = Execute({"--lib-dir", (folder / "empty").string(), (folder / "scenario.json").string()});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("KVXIOAPLG.so not found"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace Vexo::Host
