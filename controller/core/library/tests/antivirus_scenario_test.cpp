// The antivirus engine's result for a written program replayed through the
// library as the host loads it: the bundled example's line, and the same
// result with the engine's MD5 short, oversized or of another type, which is
// refused without harm (the line then carries the MD5 of the file itself).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/scenario.h"
#include "host/scenario_runner.h"

namespace {

using nlohmann::json;

const std::filesystem::path kScenario = std::filesystem::path(VEXO_EXAMPLES_DIR) / "antivirus_scenario.json";
// The MD5 of the example's invoice.exe ("MZ invoice").
constexpr char kFileMd5[] = "3b1acfcd41ab8d2e0993ff499c29819a";

json LoadExample() {
  std::ifstream in(kScenario);
  return json::parse(in);
}

// Every output line of a run.
std::vector<json> RunLines(const json& scenarioJson) {
  const Vexo::Host::Scenario scenario = Vexo::Host::ParseScenario(scenarioJson.dump(), kScenario.parent_path());
  std::ostringstream out;
  std::ostringstream err;
  const int exitCode = Vexo::Host::RunScenario(scenario, std::filesystem::path(KVXOLCTRL_PATH).parent_path(), out, err);
  EXPECT_EQ(exitCode, Vexo::Host::kExitSuccess) << err.str();
  std::vector<json> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  return lines;
}

// The ';'-separated fields of every kind-1 behaviour line of a run.
std::vector<std::vector<std::string>> BehaviourLines(const json& scenarioJson) {
  std::vector<std::vector<std::string>> lines;
  for (const json& parsed : RunLines(scenarioJson)) {
    if (parsed["kind"] != "log" || parsed["record_type"] != "0x00000766") continue;
    std::vector<std::string> fields;
    std::istringstream fieldText(parsed["line"].get<std::string>());
    for (std::string field; std::getline(fieldText, field, ';');) fields.push_back(field);
    lines.push_back(fields);
  }
  return lines;
}

json& EngineValues(json& scenario) { return scenario["steps"][1]["notification"]["values"]; }

TEST(AntivirusScenarioTest, TheWrittenProgramsResultGivesItsLineAtOnce) {
  const auto lines = BehaviourLines(LoadExample());
  ASSERT_EQ(lines.size(), 1u);
  const auto& fields = lines[0];
  ASSERT_GE(fields.size(), 28u);
  EXPECT_EQ(fields[1], "1");  // PECREATED
  EXPECT_EQ(fields[7], "3|PROGRAM_FILES|\\Browser\\browser.exe");
  EXPECT_EQ(fields[9], kFileMd5);
  EXPECT_EQ(fields[10], "3|PROFILE|\\Downloads\\invoice.exe");
  EXPECT_EQ(fields[27], "19088743");  // 0x01234567
}

TEST(AntivirusScenarioTest, AnEngineMd5OfAnotherSizeOrTypeIsRefused) {
  struct Case {
    const char* what;
    json value;
    std::string md5;  // in the line
  };
  const Case cases[] = {
      // clang-format off
      {"the engine's", {{"type", "bytes"}, {"hex", "00112233445566778899AABBCCDDEEFF"}}, "00112233445566778899aabbccddeeff"},
      {"short", {{"type", "bytes"}, {"hex", "00112233445566778899AABBCCDDEE"}}, kFileMd5},
      {"oversized", {{"type", "bytes"}, {"hex", std::string(4096, 'A')}}, kFileMd5},
      {"a text", {{"type", "text"}, {"value", "00112233445566778899AABBCCDDEEFF"}}, kFileMd5},
      {"a number", {{"type", "u32"}, {"value", 7}}, kFileMd5},
      // clang-format on
  };
  int number = 0;
  for (const Case& c : cases) {
    json scenario = LoadExample();
    // A file of its own for each case: the agent's record store keeps what
    // a run learnt of a file for the next run.
    const std::string path = "C:\\Users\\bob\\Downloads\\invoice" + std::to_string(++number) + ".exe";
    scenario["machine"]["files"][2]["path"] = path;
    EngineValues(scenario)["Path"]["value"] = path;
    EngineValues(scenario)["Md5"] = c.value;
    // The size and detection values mistyped as well.
    if (std::string(c.what) != "the engine's") EngineValues(scenario)["DetectionID"] = {{"type", "u8"}, {"value", 1}};
    const auto lines = BehaviourLines(scenario);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    ASSERT_GE(lines[0].size(), 28u) << c.what;
    EXPECT_EQ(lines[0][9], c.md5) << c.what;
    EXPECT_EQ(lines[0][27], std::string(c.what) == "the engine's" ? "19088743" : "0") << c.what;
  }
}

// The engine's pre-analysis of an on-access open (0x200019, operation id
// 10001): the search indexer's open is answered 4 at once; any other
// process's open is asked to be analysed again (23), left to the engine
// (answer 0) and kept for its post notification, which never comes here: the
// stop completes it as lost (its target is a program). Nothing answered it
// with a result code, so it stays undefined (26) and the open takes the
// zero-trust road: one file-access line (kind 31). "AnalysisType" 20 on a
// result builds nothing.
TEST(AntivirusScenarioTest, PreAnalysisOfAnOnAccessOpen) {
  struct Case {
    const char* what;
    uint32_t process;
    uint32_t analysisType;
    uint32_t response;
    bool reanalysed;
    const char* line;  // the one line with its time from the item; none when null
  } cases[] = {
      {"the search indexer", 2600, 1, 4, false, nullptr},
      {"the browser", 2500, 1, 0, true,
       "31;%%1704067200000000000;31d6ce49c850920245ab9bb773188089;3|PROGRAM_FILES|\\Browser\\browser.exe;2;.exe;"
       "3b1acfcd41ab8d2e0993ff499c29819a;16384;2147516416;browser.exe;0;1;WS-0107\\bob;"
       "%%2024-01-01T00:00:00.000+00:00;1;;;0;0;0;0"},
      {"nothing wanted", 2500, 20, 4, false, nullptr},
  };
  for (const Case& c : cases) {
    json scenario = LoadExample();
    scenario["machine"]["files"].push_back({{"path", "C:\\Windows\\System32\\SearchProtocolHost.exe"},
                                            {"content", "MZ"}});
    scenario["machine"]["processes"].push_back({{"id", 2600},
                                                {"parent_id", 1500},
                                                {"image", "C:\\Windows\\System32\\SearchProtocolHost.exe"},
                                                {"command_line", "SearchProtocolHost.exe"},
                                                {"user_sid", scenario["machine"]["users"][0]["sid"]},
                                                {"session_id", 1}});
    json& values = EngineValues(scenario);
    scenario["steps"][1]["notification"]["code"] = "0x200019";
    values["InterceptionEvent"]["value"] = 10001;
    values["InterceptionPID"]["value"] = c.process;
    values["AnalysisType"] = {{"type", "u32"}, {"value", c.analysisType}};
    uint32_t response = 0xFFFFFFFF;
    bool reanalysed = false;
    std::vector<std::string> lines;
    for (const json& line : RunLines(scenario)) {
      if (line["kind"] == "response" && line["name"] == "Response") response = line["value"].get<uint32_t>();
      if (line["kind"] == "response" && line["name"] == "AnalysisType") reanalysed = line["value"] == 23;
      if (line["kind"] == "log" && line["record_type"] == "0x00000766") lines.push_back(line["line"]);
    }
    EXPECT_EQ(response, c.response) << c.what;
    EXPECT_EQ(reanalysed, c.reanalysed) << c.what;
    const std::vector<std::string> expected =
        c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(lines, expected) << c.what;
  }
  // On a result, 20 builds nothing and writes no line.
  json scenario = LoadExample();
  EngineValues(scenario)["AnalysisType"] = {{"type", "u32"}, {"value", 20}};
  EXPECT_TRUE(BehaviourLines(scenario).empty());
}

}  // namespace
