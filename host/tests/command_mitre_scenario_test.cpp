// The bundled command-line technique example replayed through vexo-host: the
// injector's technique-tagged command detection (58, on its own notification
// code, which the detection settings file of the install folder makes a
// handled code) writes no line when it arrives; the host's decoration of the
// event writes its kind-45 sub-kind-19 line with the technique text. Without
// the data-file key the settings cannot be read, the code is not handled and
// the decoration finds no event to write.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/tests/scenario_replay.h"

namespace {

using namespace Vexo::Host::Testing;

struct CommandMitreLine {
  int step = 0;
  std::vector<std::string> fields;
};

// The run's kind-45 lines with the step that wrote each.
std::vector<CommandMitreLine> CommandMitreLinesOf(const ScenarioRun& run) {
  std::vector<CommandMitreLine> lines;
  for (const nlohmann::json& line : run.lines) {
    if (line.value("kind", "") != "log") continue;
    const std::string text = line.value("line", "");
    if (!text.starts_with("45;")) continue;
    CommandMitreLine found;
    found.step = line.value("step", 0);
    std::istringstream stream(text);
    std::string field;
    while (std::getline(stream, field, ';')) found.fields.push_back(field);
    if (text.back() == ';') found.fields.emplace_back();
    lines.push_back(std::move(found));
  }
  return lines;
}

TEST(CommandMitreScenario, TheDecorationWritesTheCommandLine) {
  const ScenarioRun run = ReplayScenario("command_mitre_scenario.json", ExampleDataFileKey());
  ASSERT_EQ(run.exitCode, 0);
  const std::vector<CommandMitreLine> lines = CommandMitreLinesOf(run);
  ASSERT_EQ(lines.size(), 1u);
  const CommandMitreLine& line = lines[0];
  EXPECT_EQ(line.step, 3) << "written by the decoration, not when the event arrived";
  ASSERT_EQ(line.fields.size(), 23u);
  // The command (escaped: its '=' as %3D), PowerShell's command line from
  // the history, the host name, the user, local, the canonical path, no
  // field 10, the uid of process 4100, and the decoration group: the second
  // text and the flag plus 2.
  const std::pair<size_t, std::string> expected[] = {
      {0, "45"},
      {1, "19"},
      {3, "[ESC]powershell.exe -NoProfile -EncodedCommand VwByAGkAdABlAC0ASABvAHMAdAA%3D"},
      {4, "powershell.exe -NoProfile"},
      {5, "WS-0107"},
      {6, "bob"},
      {7, "1"},
      {8, "3|SYSTEM|\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {9, ""},
      {12, "4294971396"},
      {16, "1"},
      {17, ""},
      {18, "T1059.001"},
      {19, "3"},
  };
  for (const auto& [index, text] : expected) {
    EXPECT_EQ(line.fields[index], text) << "field " << index + 1;
  }
}

TEST(CommandMitreScenario, WithoutTheSettingsTheCodeIsNotHandled) {
  const ScenarioRun run = ReplayScenario("command_mitre_scenario.json");
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_TRUE(CommandMitreLinesOf(run).empty());
}

}  // namespace
