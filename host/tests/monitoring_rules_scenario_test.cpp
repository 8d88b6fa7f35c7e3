// The bundled monitoring-rules example replayed through vexo-host: the rules
// file (enciphered under the test key kept beside the examples) watches a
// folder and a registry key; each text file written there gets its kind-26
// line up to 51 per process, the shortcut none, and the value its kind-27
// line. Without the key the file cannot be read and nothing is reported.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kMonitoringExamples = VEXO_EXAMPLES_DIR;

std::string MonitoringExampleKey() {
  std::ifstream in(kMonitoringExamples / "ioa_network_datafile.key", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string key = text.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
  return key;
}

// The behaviour log lines of a run of the example with the data-file key
// `key` (none when empty).
std::vector<std::string> MonitoringLogLines(const std::string& key, int& code) {
  std::string command = "env -u VEXO_DATAFILE_KEY -u VEXO_DATAFILE_MODE -u VEXO_DATAFILE_IV -u VEXO_DATAFILE_PADDING ";
  if (!key.empty()) command += "VEXO_DATAFILE_KEY=" + key + " ";
  command += std::string("'") + VEXO_HOST_PROGRAM + "' '" +
             (kMonitoringExamples / "monitoring_rules_scenario.json").string() + "' 2>/dev/null";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string out;
  char buffer[4096];
  for (size_t count; (count = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, count);
  const int status = pclose(pipe);
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) {
    const json parsed = json::parse(line);
    if (parsed["kind"] == "log") lines.push_back(parsed["line"].get<std::string>());
  }
  return lines;
}

size_t CountMonitoringLines(const std::vector<std::string>& lines, const std::string& head, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.starts_with(head) && line.find(text) != std::string::npos;
  return count;
}

TEST(MonitoringRulesScenario, WatchedWritesAreReportedUpToTheLimit) {
  int code = -1;
  const std::vector<std::string> lines = MonitoringLogLines(MonitoringExampleKey(), code);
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
