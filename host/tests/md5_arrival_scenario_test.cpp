// The bundled MD5-arrival example replayed through vexo-host: a written
// program's operation waits for the file's MD5 and is written as soon as the
// antivirus engine's result brings it, not at the stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tests/scenario_replay.h"

namespace {

using namespace Vexo::Host::Testing;

TEST(Md5ArrivalScenario, TheWaitingWriteIsWrittenWhenTheEngineBringsTheMd5) {
  const ScenarioRun run = ReplayScenario("md5_arrival_scenario.json");
  ASSERT_EQ(run.exitCode, 0);
  std::vector<std::string> writeSteps;
  for (const nlohmann::json& line : run.lines) {
    if (line.value("kind", "") != "log") continue;
    const std::string text = line.value("line", "");
    // Kind-1 lines of the write of setup.exe (PECREATED) by browser.exe.
    if (!text.starts_with("1;1;") || text.find("3|PROFILE|\\Downloads\\setup.exe") == std::string::npos) continue;
    writeSteps.push_back(line.contains("step") ? std::to_string(line["step"].get<int>()) : line.value("phase", ""));
  }
  // The engine's result (step 4) writes its own line and the waiting
  // write's; nothing of the write is left for the stop.
  EXPECT_EQ(writeSteps, (std::vector<std::string>{"4", "4"}));
}

}  // namespace
