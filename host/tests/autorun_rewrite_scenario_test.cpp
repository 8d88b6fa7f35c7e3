// The bundled autorun-rewrite example replayed through vexo-host: a Run-key
// value written again with new data 50 ms after the first write is another
// operation, analysed and logged; the same data once more within 200 ms is
// a repeat and dropped.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/tests/scenario_replay.h"

namespace {

using nlohmann::json;
using namespace Vexo::Host::Testing;

TEST(AutorunRewriteScenario, BothWritesOfTheValueAreLoggedAndTheRepeatIsDropped) {
  const ScenarioRun run = ReplayScenario("autorun_rewrite_scenario.json");
  ASSERT_EQ(run.exitCode, 0);
  // The kind-1 lines of the registry writes (kind 12, REGKEYEXEMODIFIED),
  // with where they were written.
  std::vector<std::pair<int, std::string>> writes;
  for (const json& line : run.lines) {
    if (line.value("kind", "") != "log" || !line.contains("step")) continue;
    const std::string text = line.value("line", "");
    if (text.starts_with("1;12;")) writes.emplace_back(line["step"].get<int>(), text);
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {7,
       "1;12;6;0;%%1704067200000000000;;473501942675ed4e4aa00f624e90827f;3|WINDOWS|\\explorer.exe;4294968796;"
       "00000000000000000000000000000000;[ESC]\\REGISTRY\\USER\\S-1-5-21-2977417405-3516389170-2190712871-1104\\"
       "Software\\Microsoft\\Windows\\CurrentVersion\\Run?Updater%3D3|TEMP|\\updater.exe;0;0;16384;0;;;;0;;;0;0;1;  ;;"
       "0;0;;WS-0107\\bob;;;NT_AUTHORITY\\SYSTEM;0;%%2024-01-01T00:00:00.000+00:00;1;;;0;0;0;0;0"},
      {7,
       "1;12;6;0;%%1704067200050000000;;473501942675ed4e4aa00f624e90827f;3|WINDOWS|\\explorer.exe;4294968796;"
       "00000000000000000000000000000000;[ESC]\\REGISTRY\\USER\\S-1-5-21-2977417405-3516389170-2190712871-1104\\"
       "Software\\Microsoft\\Windows\\CurrentVersion\\Run?Updater%3D3|TEMP|\\dropper.exe;0;0;16384;0;;;;0;;;0;0;1;  ;;"
       "0;0;;WS-0107\\bob;;;NT_AUTHORITY\\SYSTEM;0;%%2024-01-01T00:00:00.050+00:00;1;;;0;0;0;0;0"},
  };
  EXPECT_EQ(writes, expected);
}

}  // namespace
