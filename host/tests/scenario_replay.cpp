/*
 * Runs vexo-host on a scenario through a shell pipe and collects its output. ReplayScenario builds
 * one env command that drops the caller's four data-file variables and sets the key only when one
 * is given. It reads standard output until it ends and parses each line as JSON; LogLines later
 * keeps the lines of kind "log".
 */
#include "host/tests/scenario_replay.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace Vexo::Host::Testing {

namespace fs = std::filesystem;

fs::path ExamplesFolder() { return VEXO_EXAMPLES_DIR; }

std::string ReadTextFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ExampleDataFileKey() {
  std::string key = ReadTextFile(ExamplesFolder() / "ioa_network_datafile.key");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
  return key;
}

ScenarioRun ReplayScenario(const fs::path& scenario, const std::string& dataFileKey) {
  // A bare name such as "script_start_scenario.json" has no parent path, so it is looked up in the
  // examples folder.
  const fs::path path = scenario.has_parent_path() ? scenario : ExamplesFolder() / scenario;
  std::string command = "env -u VEXO_DATAFILE_KEY -u VEXO_DATAFILE_MODE -u VEXO_DATAFILE_IV -u VEXO_DATAFILE_PADDING ";
  if (!dataFileKey.empty()) command += "VEXO_DATAFILE_KEY=" + dataFileKey + " ";
  command += "'";
  command += VEXO_HOST_PROGRAM;
  command += "' '" + path.string() + "' 2>/dev/null";
  ScenarioRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string out;
  char buffer[4096];
  for (size_t count; (count = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, count);
  const int status = pclose(pipe);
  // -1 when the child ended by a signal rather than by exiting.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) run.lines.push_back(nlohmann::json::parse(line));
  return run;
}

std::vector<std::string> LogLines(const ScenarioRun& run) {
  std::vector<std::string> lines;
  for (const nlohmann::json& line : run.lines) {
    if (line["kind"] == "log") lines.push_back(line["line"].get<std::string>());
  }
  return lines;
}

}  // namespace Vexo::Host::Testing
