// vexo-host's restart step: the service stops (pre-stop and finalisation of
// each deliverable) and starts again on the same simulated machine, so that
// what a deliverable kept on the machine at its stop is there at its next
// start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/tests/scenario_replay.h"

namespace {

using nlohmann::json;
using namespace Vexo::Host::Testing;

// The life-cycle exports of the run (the lines with a phase), in order.
std::vector<std::string> RestartLifeCycle(const ScenarioRun& run) {
  std::vector<std::string> calls;
  for (const json& line : run.lines) {
    if (line["kind"] != "export" || !line.contains("phase")) continue;
    calls.push_back(line["export"].get<std::string>());
  }
  return calls;
}

// A scenario file of this run's own: test programs running at the same
// time do not share it.
std::filesystem::path RestartScenarioFile(const char* name) {
  static const std::string run = std::to_string(std::random_device{}());
  return std::filesystem::temp_directory_path() / (std::string(name) + "_" + run + ".json");
}

TEST(RestartScenario, TheServiceStopsAndStartsAgainOnTheSameMachine) {
  const std::filesystem::path scenario = RestartScenarioFile("vexo_restart_scenario");
  {
    std::ofstream out(scenario, std::ios::trunc);
    out << R"({"deliverables": ["KVXOLCtrl"],
               "config": [{"scope": 0, "item": "0x01012019", "type": "text", "value": "03.19.00.0000"}],
               "steps": [{"advance_ms": 1000}, {"restart": true}, {"advance_ms": 1000}]})";
  }
  const ScenarioRun run = ReplayScenario(scenario);
  std::filesystem::remove(scenario);
  ASSERT_EQ(run.exitCode, 0);
  const std::vector<std::string> once = {"OLCtrlInitialize", "OLCtrlOnServiceInitEnd", "OLCtrlOnServicePreStop",
                                         "OLCtrlFinalize"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(RestartLifeCycle(run), twice);
}

// The data-control lines (kind 300) of a run, with the step that wrote each.
std::vector<std::pair<int, std::string>> RestartDataControlLines(const ScenarioRun& run) {
  std::vector<std::pair<int, std::string>> found;
  for (const json& line : run.lines) {
    if (line["kind"] != "log" || !line.contains("step")) continue;
    const std::string text = line["line"].get<std::string>();
    if (text.rfind("300;", 0) == 0) found.emplace_back(line["step"].get<int>(), text);
  }
  return found;
}

ScenarioRun ReplayRestartVariant(const json& scenario, const char* name) {
  const std::filesystem::path path = RestartScenarioFile(name);
  {
    std::ofstream out(path, std::ios::trunc);
    out << scenario.dump();
  }
  ScenarioRun run = ReplayScenario(path);
  std::filesystem::remove(path);
  return run;
}

// The bundled example: a write that waits in the uncached data-control
// queue at the stop is saved into the pending-operations file, read back by
// the next start and acted on there, with the same line the first life
// would have written; without the file's folder the stop saves nothing and
// the work is gone.
TEST(RestartScenario, QueuedDataControlWorkIsKeptAcrossTheRestart) {
  const json bundled = json::parse(ReadTextFile(ExamplesFolder() / "restart_scenario.json"));
  json withoutRestart = bundled;
  json& steps = withoutRestart["steps"];
  for (auto step = steps.begin(); step != steps.end();) step = step->contains("restart") ? steps.erase(step) : step + 1;
  json withoutFolder = bundled;
  json& files = withoutFolder["machine"]["files"];
  for (auto file = files.begin(); file != files.end();)
    file = file->contains("directory") ? files.erase(file) : file + 1;

  const ScenarioRun reference = ReplayRestartVariant(withoutRestart, "vexo_restart_reference");
  ASSERT_EQ(reference.exitCode, 0);
  const auto referenceLines = RestartDataControlLines(reference);
  ASSERT_EQ(referenceLines.size(), 1u);
  EXPECT_NE(referenceLines[0].second.find("salaries.xlsx"), std::string::npos) << referenceLines[0].second;

  const ScenarioRun restarted = ReplayScenario("restart_scenario.json");
  ASSERT_EQ(restarted.exitCode, 0);
  const auto restartedLines = RestartDataControlLines(restarted);
  ASSERT_EQ(restartedLines.size(), 1u);
  // Written by the second life's queue (the last step), as the first would.
  EXPECT_EQ(restartedLines[0].first, static_cast<int>(bundled["steps"].size()));
  EXPECT_EQ(restartedLines[0].second, referenceLines[0].second);

  const ScenarioRun unsaved = ReplayRestartVariant(withoutFolder, "vexo_restart_unsaved");
  ASSERT_EQ(unsaved.exitCode, 0);
  EXPECT_TRUE(RestartDataControlLines(unsaved).empty());
}

}  // namespace
