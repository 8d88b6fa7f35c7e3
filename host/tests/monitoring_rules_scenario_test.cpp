// The bundled monitoring-rules example replayed through vexo-host: the rules
// file (enciphered under the test key kept beside the examples) watches a
// folder and a registry key; each text file written there gets its kind-26
// line up to 51 per process, the shortcut none, and the value its kind-27
// line. Without the key the file cannot be read and nothing is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tests/scenario_replay.h"

namespace {

using namespace Vexo::Host::Testing;

// The behaviour log lines of a run of the example with the data-file key
// `key` (none when empty).
std::vector<std::string> MonitoringLogLines(const std::string& key, int& code) {
  const ScenarioRun run = ReplayScenario("monitoring_rules_scenario.json", key);
  code = run.exitCode;
  return LogLines(run);
}

size_t CountMonitoringLines(const std::vector<std::string>& lines, const std::string& head, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.starts_with(head) && line.find(text) != std::string::npos;
  return count;
}

TEST(MonitoringRulesScenario, WatchedWritesAreReportedUpToTheLimit) {
  int code = -1;
  const std::vector<std::string> lines = MonitoringLogLines(ExampleDataFileKey(), code);
  EXPECT_EQ(code, 0);
  struct Case {
    const char* what;
    std::string head;
    std::string text;
    size_t count;
  };
  const Case cases[] = {
      {"every text file line", "26;", "\\Watched\\note", 51},
      {"the first text file", "26;", "3|SYSTEMDRIVE|\\Watched\\note01.txt;WS-0107\\bob;", 1},
      {"the 51st text file", "26;", "\\Watched\\note51.txt;", 1},
      {"the 52nd text file", "26;", "\\Watched\\note52.txt", 0},
      {"the shortcut", "26;", "Report.lnk", 0},
      {"the value set", "27;", ";1;HKLM\\SOFTWARE\\Watched;Mode;01:YXVkaXQ=;WS-0107\\bob;3;", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CountMonitoringLines(lines, c.head, c.text), c.count);
  }
}

TEST(MonitoringRulesScenario, WithoutTheKeyNothingIsWatched) {
  int code = -1;
  const std::vector<std::string> lines = MonitoringLogLines("", code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(CountMonitoringLines(lines, "26;", ""), 0u);
  EXPECT_EQ(CountMonitoringLines(lines, "27;", ""), 0u);
}

}  // namespace
