// vexo-host's restart step: the service stops (pre-stop and finalisation of
// each deliverable) and starts again on the same simulated machine, so that
// what a deliverable kept on the machine at its stop is there at its next
// start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST(RestartScenario, TheServiceStopsAndStartsAgainOnTheSameMachine) {
  const std::filesystem::path scenario = std::filesystem::temp_directory_path() / "vexo_restart_scenario.json";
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

}  // namespace
