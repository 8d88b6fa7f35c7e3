// The controller's decisions replayed through the library as the host loads
// it: an unknown library blocked by the analysis, a user alert answered
// through its reply (and one never answered before the stop), and an
// excluded program's operation dropped before analysis, and an installation
// by the Windows Installer service trusted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/scenario.h"
#include "host/scenario_runner.h"
#include "platform/maker/kvxolag/agent_state.h"

namespace {

using nlohmann::json;

const std::filesystem::path kExamples = VEXO_EXAMPLES_DIR;

json LoadDecisionExample(const char* name) {
  std::ifstream in(kExamples / name);
  return json::parse(in);
}

struct DecisionRun {
  std::vector<json> lines;

  std::vector<json> Of(const std::string& kind, int step) const {
    std::vector<json> found;
    for (const json& line : lines) {
      if (line.value("kind", "") == kind && line.value("step", -1) == step) found.push_back(line);
    }
    return found;
  }
  // The behaviour lines of kind 1 (record type 0x766).
  std::vector<std::string> BehaviourLines() const {
    std::vector<std::string> found;
    for (const json& line : lines) {
      if (line.value("kind", "") == "log" && line.value("record_type", "") == "0x00000766") {
        found.push_back(line["line"].get<std::string>());
      }
    }
    return found;
  }
};

// Each run starts from a fresh agent store, as a replay of its own does: the
// records a run leaves (a library the user allowed) would decide the next.
DecisionRun RunDecisionScenario(const json& scenarioJson) {
  Vexo::Agent::ResetAgentForTesting();
  const Vexo::Host::Scenario scenario = Vexo::Host::ParseScenario(scenarioJson.dump(), kExamples);
  std::ostringstream out;
  std::ostringstream err;
  const int exitCode = Vexo::Host::RunScenario(scenario, std::filesystem::path(KVXOLCTRL_PATH).parent_path(), out, err);
  EXPECT_EQ(exitCode, Vexo::Host::kExitSuccess) << err.str();
  DecisionRun run;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) run.lines.push_back(json::parse(line));
  return run;
}

// The value the controller wrote into a step's notification, or null.
json ResponseOf(const DecisionRun& run, int step) {
  for (const json& line : run.Of("response", step)) {
    if (line["name"] == "Response") return line["value"];
  }
  return nullptr;
}

std::vector<std::string> SentCodes(const DecisionRun& run, int step) {
  std::vector<std::string> codes;
  for (const json& line : run.Of("record", step)) codes.push_back(line["code"].get<std::string>());
  return codes;
}

TEST(DecisionScenarioTest, AnUnknownLibraryIsBlockedByTheAnalysis) {
  const DecisionRun run = RunDecisionScenario(LoadDecisionExample("analysis_response_scenario.json"));
  EXPECT_EQ(ResponseOf(run, 2), 5);
  EXPECT_EQ(SentCodes(run, 2), std::vector<std::string>{"0x01012002"});
  const std::vector<std::string> lines = run.BehaviourLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("3|TEMP|\\helper.dll"), std::string::npos) << lines[0];
}

TEST(DecisionScenarioTest, TheUsersReplyReachesTheWaitingAlert) {
  const DecisionRun run = RunDecisionScenario(LoadDecisionExample("alert_reply_scenario.json"));
  EXPECT_EQ(ResponseOf(run, 2), 5);
  EXPECT_EQ(SentCodes(run, 2), (std::vector<std::string>{"0x01012001", "0x01012002"}));
  const std::vector<json> replies = run.Of("alert_reply", 3);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["replied"], true);
  EXPECT_EQ(run.BehaviourLines().size(), 1u);
}

// Answered with a deny, twice (the second finds no alert waiting), or never
// before the stop: each run ends cleanly.
TEST(DecisionScenarioTest, AlertsAnsweredTwiceOrNeverEndCleanly) {
  struct Case {
    const char* name;
    std::vector<json> replies;
    std::vector<bool> replied;
  };
  const json deny = {{"code", "0x01012001"}, {"values", {{"Response", {{"type", "u32"}, {"value", 5}}}}}};
  const json shortAnswer = {{"code", "0x01012001"}, {"values", {{"Response", {{"type", "u8"}, {"value", 4}}}}}};
  const Case cases[] = {
      {"never answered", {}, {}},
      {"denied, then answered again", {deny, deny}, {true, false}},
      {"an answer of another size", {shortAnswer}, {true}},
  };
  for (const Case& c : cases) {
    json scenario = LoadDecisionExample("alert_reply_scenario.json");
    json steps = json::array();
    for (const json& step : scenario["steps"]) {
      if (!step.contains("alert_reply")) steps.push_back(step);
    }
    // After the load (step 2), before the worker's second.
    json replies = json::array();
    for (const json& reply : c.replies) replies.push_back(json{{"alert_reply", reply}});
    steps.insert(steps.begin() + 2, replies.begin(), replies.end());
    scenario["steps"] = steps;
    const DecisionRun run = RunDecisionScenario(scenario);
    EXPECT_EQ(ResponseOf(run, 2), 5) << c.name;
    for (size_t index = 0; index < c.replied.size(); ++index) {
      const std::vector<json> shown = run.Of("alert_reply", static_cast<int>(index) + 3);
      ASSERT_EQ(shown.size(), 1u) << c.name;
      EXPECT_EQ(shown[0]["replied"], c.replied[index]) << c.name << " reply " << index;
    }
    EXPECT_EQ(run.BehaviourLines().size(), 1u) << c.name;
  }
}

TEST(DecisionScenarioTest, AnExcludedProgramsWriteIsDroppedBeforeAnalysis) {
  const DecisionRun run = RunDecisionScenario(LoadDecisionExample("other_product_exclusion_scenario.json"));
  EXPECT_EQ(ResponseOf(run, 2), nullptr);
  const std::vector<std::string> lines = run.BehaviourLines();
  // The profile manager was never seen starting: its creation by explorer.exe
  // is rebuilt from the history when it first acts, and only explorer.exe's
  // write follows.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("1;0;")) << lines[0];
  EXPECT_NE(lines[0].find("3|PROGRAM_FILES|\\ProfileTools\\UserProfileManager.exe;"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Run?Updater"), std::string::npos) << lines[1];
  for (const std::string& line : lines) EXPECT_EQ(line.find("ProfileSync"), std::string::npos) << line;
}

TEST(DecisionScenarioTest, AnInstallersUnknownLibraryIsAllowedOnceItsPackageWasOpened) {
  // Without the package open, msiexec.exe's unknown library is blocked as
  // any other process's is.
  json withoutOpen = LoadDecisionExample("installer_scenario.json");
  json& steps = withoutOpen["steps"];
  steps.erase(steps.begin() + 1, steps.begin() + 3);
  const DecisionRun blocked = RunDecisionScenario(withoutOpen);
  EXPECT_EQ(ResponseOf(blocked, 2), 5);

  const DecisionRun run = RunDecisionScenario(LoadDecisionExample("installer_scenario.json"));
  // The unknown package clears the installer ids; the package test marks
  // msiexec.exe as an installer.
  std::vector<json> calls = run.Of("host_call", 3);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["variable"], "PROCESSES_INSTALLER_PIDS");
  EXPECT_EQ(calls[0]["operation"], "clear");
  // The installer's load is allowed, without a notice to the user.
  EXPECT_EQ(ResponseOf(run, 4), 4);
  EXPECT_TRUE(SentCodes(run, 4).empty());
  // The creations of msiexec.exe and of services.exe, never seen, are
  // rebuilt from the history (services.exe's first), known good and let be;
  // the load's line follows.
  const std::vector<std::string> lines = run.BehaviourLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(";3|SYSTEM|\\services.exe;"), std::string::npos) << lines[0];
  EXPECT_NE(
      lines[1].find("3|SYSTEM|\\services.exe;4294967896;157e3fb9d6291f4a1d35e80def0698ac;3|SYSTEM|\\msiexec.exe;"),
      std::string::npos)
      << lines[1];
  for (size_t index = 0; index < 2; ++index) {
    EXPECT_TRUE(lines[index].starts_with("1;0;")) << lines[index];
    EXPECT_EQ(lines[index].find(";26;2;"), std::string::npos) << "not blocked: " << lines[index];
  }
  EXPECT_NE(lines[2].find("3|SYSTEM|\\msiexec.exe;"), std::string::npos) << lines[2];
  // Response code 29 (an installer or update process) and classification 10.
  EXPECT_NE(lines[2].find(";29;0;26;2;"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(";;10;0;;"), std::string::npos) << lines[2];
}

// The library stays loaded from one run to the next, as it does across a
// service restart: the second initialisation after a finalisation decides
// as the first did (no sighting of the first life makes an operation of the
// second a repeat).
TEST(DecisionScenarioTest, ASecondLifeInTheSameProcessDecidesAsTheFirst) {
  for (const char* name : {"other_product_exclusion_scenario.json", "installer_scenario.json"}) {
    SCOPED_TRACE(name);
    const json scenario = LoadDecisionExample(name);
    const DecisionRun first = RunDecisionScenario(scenario);
    const DecisionRun second = RunDecisionScenario(scenario);
    ASSERT_FALSE(first.BehaviourLines().empty());
    EXPECT_EQ(second.BehaviourLines(), first.BehaviourLines());
    for (int step = 1; step <= static_cast<int>(scenario["steps"].size()); ++step) {
      EXPECT_EQ(ResponseOf(second, step), ResponseOf(first, step)) << "step " << step;
      EXPECT_EQ(second.Of("host_call", step), first.Of("host_call", step)) << "step " << step;
    }
  }
}

// The installation example with a package the host's analysis trusts: the
// installer service that opens it is published to the host's filter as the
// installer in each life, not only in the first (the library stays loaded,
// and the second life must not take the first one's installer for its own).
TEST(DecisionScenarioTest, ASecondLifePublishesTheTrustedInstallerAsTheFirst) {
  json scenario = LoadDecisionExample("installer_scenario.json");
  const json trusted = {{"kind", 2},
                        {"subject", "\\??\\C:\\Windows\\Installer\\tool.msi"},
                        {"values",
                         {{"DetectionID", {{"type", "u32"}, {"value", 0}}},
                          {"MWClass", {{"type", "u32"}, {"value", 30}}},
                          {"ANALYSIS_RESULT_FINALTECH", {{"type", "u32"}, {"value", 0}}},
                          {"MWType", {{"type", "u32"}, {"value", 0}}}}}};
  scenario["file_analyses"].insert(scenario["file_analyses"].begin(), trusted);
  const auto installerCalls = [](const DecisionRun& run) {
    std::vector<json> calls;
    for (const json& line : run.lines) {
      if (line.value("kind", "") == "host_call" && line.value("variable", "") == "PROCESSES_INSTALLER_PIDS") {
        calls.push_back(line);
      }
    }
    return calls;
  };
  const DecisionRun first = RunDecisionScenario(scenario);
  const DecisionRun second = RunDecisionScenario(scenario);
  ASSERT_FALSE(installerCalls(first).empty());
  EXPECT_EQ(installerCalls(second), installerCalls(first));
  EXPECT_EQ(second.BehaviourLines(), first.BehaviourLines());
}

}  // namespace

// The rules stage asks the host's analysis about the program it has a
// detection for (request kind 19) and merges the answer into the program's
// record before it answers. The block-unknown example's unknown setup.exe
// from the Temp folder: without an answer it is blocked as before; an answer
// that leaves it unknown still blocks it and gives its line the answer's
// code; an answer that knows it as good lets it start, with the answer's
// extra code on its line.
TEST(DecisionScenarioTest, TheRulesStageMergesTheHostsAnalysisOfTheStartedProgram) {
  const auto answer = [](uint32_t mwClass, uint32_t resultCode, uint32_t commTime) {
    return json{{"kind", 19},
                {"subject", "\\??\\C:\\Users\\bob\\AppData\\Local\\Temp\\setup.exe"},
                {"values",
                 {{"DetectionID", {{"type", "u32"}, {"value", 0}}},
                  {"MWClass", {{"type", "u32"}, {"value", mwClass}}},
                  {"ANALYSIS_RESULT_FINALTECH", {{"type", "u32"}, {"value", 0}}},
                  {"MWType", {{"type", "u32"}, {"value", 0}}},
                  {"ANALYSIS_RESULT_VORMEL_RESULTCODE", {{"type", "u32"}, {"value", resultCode}}},
                  {"ANALYSIS_RESULT_VORMEL_COMMTIME", {{"type", "u32"}, {"value", commTime}}}}}};
  };
  struct Case {
    const char* name;
    json answer;
    int response;
    std::string line;
  };
  // Both records' status words are 6 (the record-rules item is not staged).
  // Blocked: state 0, response code 1, reason 26, classification 5 and the
  // block-unknown detection 19151474; let be: state of the known file,
  // response code 0, classification 9, no detection. The field after the
  // command line is the extra code's index, else the answer code.
  const Case cases[] = {
      {"no answer", nullptr, 5,
       R"(1;0;6;6;%%1704067200000000000;;473501942675ed4e4aa00f624e90827f;3|WINDOWS|\explorer.exe;4294968796;)"
       R"(7b55f9da221c8707025c790c57548fb8;3|TEMP|\setup.exe;0;0;16384;16416;;;)"
       R"("C:\Users\bob\AppData\Local\Temp\setup.exe";0;;1;0;26;2;  ;0;5;19151474;;WS-0107\bob;;;)"
       R"(NT_AUTHORITY\SYSTEM;0;%%2024-01-01T00:00:00.000+00:00;1;;;0;0;0;0;0)"},
      {"unknown, with an answer code", answer(0, 0, 1234), 5,
       R"(1;0;6;6;%%1704067200000000000;;473501942675ed4e4aa00f624e90827f;3|WINDOWS|\explorer.exe;4294968796;)"
       R"(7b55f9da221c8707025c790c57548fb8;3|TEMP|\setup.exe;0;0;16384;16416;;;)"
       R"("C:\Users\bob\AppData\Local\Temp\setup.exe";1234;;1;0;26;2;  ;0;5;19151474;;WS-0107\bob;;;)"
       R"(NT_AUTHORITY\SYSTEM;0;%%2024-01-01T00:00:00.000+00:00;1;;;0;0;0;0;0)"},
      {"known good, with an extra code", answer(30, 0xFF03FFFF, 1234), 4,
       R"(1;0;6;6;%%1704067200000000000;;473501942675ed4e4aa00f624e90827f;3|WINDOWS|\explorer.exe;4294968796;)"
       R"(7b55f9da221c8707025c790c57548fb8;3|TEMP|\setup.exe;0;0;16384;16416;;;)"
       R"("C:\Users\bob\AppData\Local\Temp\setup.exe";-2;;0;1;0;2;  ;0;9;0;;WS-0107\bob;;;)"
       R"(NT_AUTHORITY\SYSTEM;0;%%2024-01-01T00:00:00.000+00:00;1;;;0;0;0;0;0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = LoadDecisionExample("block_unknown_scenario.json");
    json& steps = scenario["steps"];
    // The customer id, setup.exe's start, and the second its line waits for.
    steps = json::array({steps[0], steps[1], steps[steps.size() - 1]});
    if (!c.answer.is_null()) scenario["file_analyses"].push_back(c.answer);
    const DecisionRun run = RunDecisionScenario(scenario);
    EXPECT_EQ(ResponseOf(run, 2), c.response);
    EXPECT_EQ(run.BehaviourLines(), std::vector<std::string>{c.line});
  }
}
