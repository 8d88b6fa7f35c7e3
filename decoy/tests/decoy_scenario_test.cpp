/*
 * Replays JSON scenarios through the host's scenario runner with the built QVHSPlug and checks the
 * JSON lines the runner prints: planted folders, host calls, responses, records and ended
 * processes. Replay loads a scenario file, runs it from the plug's folder, expects a success exit
 * code and parses every output line as JSON. Of then filters those lines by kind and, optionally,
 * by the host call. Some tests edit a loaded scenario in memory and run it through ParseScenario
 * and RunScenario directly. The tests of stops and pauses run inside Testing::RunBounded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "decoy/tests/decoy_test_support.h"
#include "host/scenario.h"
#include "host/scenario_runner.h"

namespace Vexo::Decoy {
namespace {

using nlohmann::json;

// Replays a scenario of tests/data through the main job's replay with this
// build's QVHSPlug, and answers its output lines.
std::vector<json> Replay(const std::string& name, const std::filesystem::path& folder = DECOY_TEST_DATA) {
  const Host::Scenario scenario = Host::LoadScenarioFile(folder / name);
  std::ostringstream out;
  std::ostringstream err;
  // The plug is found through the folder of QVHSPLUG_PATH. Standard error goes into err, so a
  // failed run prints it.
  const int exitCode = Host::RunScenario(scenario, std::filesystem::path(QVHSPLUG_PATH).parent_path(), out, err);
  EXPECT_EQ(exitCode, Host::kExitSuccess) << err.str();
  std::vector<json> lines;
  std::istringstream text(out.str());
  // Every output line must be a single JSON value; json::parse throws otherwise.
  for (std::string line; std::getline(text, line);) {
    lines.push_back(json::parse(line));
  }
  return lines;
}

// An empty call matches every line of the kind. A line without a call field reads as empty, so it
// matches only then.
std::vector<json> Of(const std::vector<json>& lines, const std::string& kind, const std::string& call = {}) {
  std::vector<json> found;
  for (const auto& line : lines) {
    if (line["kind"] == kind && (call.empty() || line.value("call", "") == call)) {
      found.push_back(line);
    }
  }
  return found;
}

TEST(DecoyScenario, ProtectionPlantsTheSixFoldersAndPushesTheFilter) {
  const std::vector<json> lines = Replay("decoy_protection.json");
  const std::vector<json> folders = Of(lines, "folder");
  ASSERT_EQ(folders.size(), 6u);
  for (const auto& folder : folders) {
    // 0x00000012 is DIRECTORY with HIDDEN. Each decoy entry below is ARCHIVE (0x20) and 243 bytes
    // long.
    EXPECT_EQ(folder["attributes"], "0x00000012") << folder["path"];
    // C:\!QVHS.Bin was there before (with a stranger file, now gone): it keeps its security.
    EXPECT_EQ(folder.value("descriptor", "default"),
              folder["path"] == "C:\\!QVHS.Bin" ? "default" : "D:AI(A;OICI;GA;;;WD)");
    ASSERT_EQ(folder["entries"].size(), 66u) << folder["path"];
    for (const auto& entry : folder["entries"]) {
      EXPECT_EQ(entry["size"], 243);
      EXPECT_EQ(entry["attributes"], "0x00000020");
      EXPECT_TRUE(entry["name"].get<std::string>().starts_with("qvhs_critical_file."));
    }
  }
  const std::vector<json> variables = Of(lines, "host_call", "HostFilterConfigService::SetItem");
  ASSERT_EQ(variables.size(), 4u);  // the paths and the exclusions at the start and at the change
  EXPECT_EQ(variables[0]["variable"], "DECOY_FILE_PATHS");
  // The paths variable carries 13 entries and is pushed again unchanged at the change, as index 2.
  EXPECT_EQ(variables[0]["value"].size(), 13u);
  EXPECT_EQ(variables[2]["value"], variables[0]["value"]);
  // The first exclusion list holds only svchost.exe; after the change, backup.exe comes first.
  EXPECT_EQ(variables[1]["value"], json::array({"\\\\?\\C:\\Windows\\system32\\svchost.exe"}));
  EXPECT_EQ(variables[3]["variable"], "DECOY_EXCLUDED_APPLICATION_PATHS");
  EXPECT_EQ(variables[3]["value"],
            json::array({"\\\\?\\C:\\Tools\\backup.exe", "\\\\?\\C:\\Windows\\system32\\svchost.exe"}));
  const std::vector<json> switches = Of(lines, "host_call", "HostFilterConfigService::SetFilterState");
  ASSERT_EQ(switches.size(), 2u);  // on at the start, off at the host's pre-stop
  EXPECT_EQ(switches[0]["item"], "0x0200B004");
  EXPECT_EQ(switches[0]["feature"], 41);
  EXPECT_EQ(switches[0]["value"], 1);
  EXPECT_EQ(switches[1]["value"], 0);
}

TEST(DecoyScenario, SwitchingProtectionOffRemovesTheDecoys) {
  const std::vector<json> lines = Replay("decoy_protection_off.json");
  const std::vector<json> folders = Of(lines, "folder");
  ASSERT_EQ(folders.size(), 2u);
  // The first folder is reported as gone, and the listing of the second contains no decoy folder.
  EXPECT_EQ(folders[0]["exists"], false);
  for (const auto& entry : folders[1]["entries"]) {
    EXPECT_NE(entry["name"], "!QVHS.Bin");
  }
  EXPECT_EQ(Of(lines, "host_call", "HostNotificationService::Send").size(), 1u);  // the unblock request
  EXPECT_EQ(Of(lines, "host_call", "HostNotificationService::UnregisterConsumer").size(), 1u);
}

TEST(DecoyScenario, AStopRightAfterADeletedProfileFolderEndsPromptly) {
  // The directory tasks pause on a clock the scenario never moves: the stop
  // ends their pauses instead of waiting for them.
  std::vector<json> lines;
  // The whole replay runs inside Testing::RunBounded.
  Testing::RunBounded("the scenario", [&] { lines = Replay("decoy_stop_during_pauses.json"); });
  const std::vector<json> folders = Of(lines, "folder");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["entries"].size(), 0u);  // the new Desktop's task was given up
  EXPECT_EQ(Of(lines, "host_call", "HostFilterConfigService::SetFilterState").size(), 2u);
}

TEST(DecoyScenario, AnIntervalOfZeroIsRefusedAndTheClockMovesOn) {
  // Verification interval 0: the worker waits the default 600 s instead of
  // verifying without pause, so the host's clock moves and stops settle.
  std::ifstream file(std::filesystem::path(DECOY_TEST_DATA) / "decoy_protection.json");
  json scenario = json::parse(file);
  // Replaces the config with a single uint item set to 0, the verification interval, then adds
  // steps of 1 s and 600 s so that the default wait can elapse.
  scenario["config"] = json::array({{{"scope", 0}, {"item", "0x04033002"}, {"type", "uint"}, {"value", 0}}});
  scenario["steps"].push_back({{"advance_ms", 1000}});
  scenario["steps"].push_back({{"advance_ms", 600'000}});
  std::ostringstream out;
  std::ostringstream err;
  // Parsed from the edited text, with DECOY_TEST_DATA as its base folder.
  const Host::Scenario parsed = Host::ParseScenario(scenario.dump(), DECOY_TEST_DATA);
  int exitCode = -1;
  Testing::RunBounded("the scenario", [&] {
    exitCode = Host::RunScenario(parsed, std::filesystem::path(QVHSPLUG_PATH).parent_path(), out, err);
  });
  EXPECT_EQ(exitCode, Host::kExitSuccess) << err.str();
}

TEST(DecoyScenario, ProtectionFoundOnVerifiesAndRestoresWithoutEmptying) {
  const std::vector<json> lines = Replay("decoy_protection_restore.json");
  const std::vector<json> folders = Of(lines, "folder");
  ASSERT_EQ(folders.size(), 1u);
  // Protection is found already on: the folder holds the decoys plus the user's 20-byte notes.txt,
  // and the replay does not empty it.
  ASSERT_EQ(folders[0]["entries"].size(), 67u);  // the user's file stays
  for (const auto& entry : folders[0]["entries"]) {
    EXPECT_EQ(entry["size"], entry["name"] == "notes.txt" ? 20 : 243) << entry["name"];
  }
  EXPECT_EQ(Of(lines, "host_call", "HostFilterConfigService::SetFilterState").size(), 2u);
}

TEST(DecoyScenario, TheExampleDeniesKillsTheTreeAndReports) {
  // The example comes from DECOY_EXAMPLES, not from the test data folder.
  const std::vector<json> lines = Replay("decoy_scenario.json", DECOY_EXAMPLES);
  std::vector<json> responses = Of(lines, "response");
  ASSERT_EQ(responses.size(), 1u);
  // The single response, value 5, comes at step 4, the offending write.
  EXPECT_EQ(responses[0]["step"], 4);
  EXPECT_EQ(responses[0]["value"], 5);
  const std::vector<json> records = Of(lines, "record");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["step"], 4);
  EXPECT_EQ(records[0]["code"], "0x00100003");
  EXPECT_EQ(records[0]["source"], "0x04033000");
  // values[0] and values[5] are ProductAction 5 and SourceID 3023, the same as the reaction test's
  // kill report.
  EXPECT_EQ(records[0]["values"][0], (json{{"name", "ProductAction"}, {"type", "u32"}, {"value", 5}}));
  EXPECT_EQ(records[0]["values"][5], (json{{"name", "SourceID"}, {"type", "u32"}, {"value", 3023}}));

  // The offending write starts the evidence analysis of the program, which
  // answers 1.5 s later, in the clock step: block of
  // the remote address, then the incident report with its remote session.
  const std::vector<json> starts = Of(lines, "host_call", "IAnalysisRequest::Start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["step"], 4);
  EXPECT_EQ(starts[0]["name"], "C:\\Users\\alice\\AppData\\Local\\Temp\\locker.exe");
  EXPECT_EQ(records[1]["step"], 5);
  EXPECT_EQ(records[1]["code"], "0x00200036");
  // The block entry carries the remote address 0A010203 and a ClientId. The unblock record at step
  // 6 names the same ClientId, 1364476995.
  EXPECT_EQ(records[1]["values"], json::parse(R"([{"name":"EntryList","type":"object",
                              "value":[{"IPSrc":"0A010203","PortList":[],"ProtocolNL":2048,"TTL":600}]},
                             {"name":"ClientId","type":"u32","value":1364476995}])"));
  EXPECT_EQ(records[2]["step"], 5);
  EXPECT_EQ(records[2]["code"], "0x04033001");
  EXPECT_EQ(records[2]["source"], "0x04033000");
  EXPECT_EQ(records[2]["values"], json::parse(R"([
      {"name":"Report","type":"bool","value":true},
      {"name":"SourceID","type":"u32","value":3023},
      {"name":"Path","type":"text","value":"\\\\?\\c:\\!qvhs.bin\\qvhs_critical_file.docx.locked"},
      {"name":"ProductAction","type":"u32","value":6},
      {"name":"Result","type":"u32","value":1},
      {"name":"InterceptionRemoteIpAddress","type":"bytes","host_type":6,"hex":"0A010203"},
      {"name":"RemoteUser","type":"text","value":"CORP\\mallory"},
      {"name":"InterceptionHostname","type":"text","value":"laptop-7.corp.example"}])"));
  // Protection off lifts the blocks.
  EXPECT_EQ(records[3]["step"], 6);
  EXPECT_EQ(records[3]["code"], "0x00200037");
  EXPECT_EQ(records[3]["values"], json::parse(R"([{"name":"EntryList","type":"u32","value":1364476995}])"));

  // From the command prompt that ran wmic.exe down; the system's processes
  // above the WMI-started program live on.
  std::vector<int> ended;
  // Each ended process exits with code 0; the ids are collected in output order.
  for (const auto& line : Of(lines, "process_ended")) {
    EXPECT_EQ(line["exit_code"], 0);
    ended.push_back(line["id"]);
  }
  EXPECT_EQ(ended, (std::vector<int>{4120, 4388, 4512, 4600}));
}

TEST(DecoyScenario, VerdictsAtOnceOrNeverAndMalformedAnalysisScripts) {
  // The example with its analysis answered at once (in the step of the
  // offending write) or never (nothing reported; the stop does not hang).
  std::ifstream file(std::filesystem::path(DECOY_EXAMPLES) / "decoy_scenario.json");
  json scenario = json::parse(file);
  // The answers at_once and never replace the example's answer and drop after_ms, which the parser
  // accepts only with late.
  for (const char* answer : {"at_once", "never"}) {
    json changed = scenario;
    changed["evidence_analyses"][0]["answer"] = answer;
    changed["evidence_analyses"][0].erase("after_ms");
    std::ostringstream out;
    std::ostringstream err;
    const Host::Scenario parsed = Host::ParseScenario(changed.dump(), DECOY_EXAMPLES);
    ASSERT_EQ(Host::RunScenario(parsed, std::filesystem::path(QVHSPLUG_PATH).parent_path(), out, err),
              Host::kExitSuccess)
        << err.str();
    std::vector<std::pair<int, std::string>> codes;
    std::istringstream text(out.str());
    for (std::string line; std::getline(text, line);) {
      const json parsedLine = json::parse(line);
      // Only record lines count, kept as pairs of step and code.
      if (parsedLine["kind"] == "record") codes.emplace_back(parsedLine["step"], parsedLine["code"]);
    }
    if (std::string(answer) == "at_once") {
      // Answered at once, the block and incident records join the kill report in step 4.
      EXPECT_EQ(codes, (std::vector<std::pair<int, std::string>>{
                           {4, "0x00100003"}, {4, "0x00200036"}, {4, "0x04033001"}, {6, "0x00200037"}}));
    } else {
      // Never answered, only the kill report and the unblock at step 6 remain, and the run still
      // ends with success.
      EXPECT_EQ(codes, (std::vector<std::pair<int, std::string>>{{4, "0x00100003"}, {6, "0x00200037"}}));
    }
  }
  const struct {
    const char* analyses;
    const char* message;
  } malformed[] = {
      {R"([{"answer": "soon"}])", "evidence_analyses[0].answer"},
      {R"([{"answer": "at_once", "after_ms": 5}])", "evidence_analyses[0].after_ms: only with \"late\""},
      {R"([{"results": [{"verdicts": [{"result": 1}]}]}])", "evidence_analyses[0].results[0].verdicts[0]"},
      {R"([{"subject": 7}])", "evidence_analyses[0].subject"},
  };
  // Each malformed analyses array must make ParseScenario throw a ScenarioError whose message
  // contains the offending field path. A parse that returns fails the test.
  for (const auto& c : malformed) {
    json changed = scenario;
    changed["evidence_analyses"] = json::parse(c.analyses);
    try {
      Host::ParseScenario(changed.dump(), DECOY_EXAMPLES);
      ADD_FAILURE() << c.analyses;
    } catch (const Host::ScenarioError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace Vexo::Decoy
