// The behaviour-monitoring controller end to end: vexo-host replays the
// bundled behaviour scenario through KVXOLCtrl.so and prints the lines the
// agent's log sink received, in the host's call order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace LogTest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kProgram = VEXO_HOST_PROGRAM;
const fs::path kScenario = fs::path(VEXO_EXAMPLES_DIR) / "behaviour_log_scenario.json";

struct ProgramRun {
  int exitCode = -1;
  std::vector<json> lines;
};

ProgramRun RunProgram(const fs::path& scenario) {
  ProgramRun run;
  const std::string command = "'" + kProgram.string() + "' '" + scenario.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string line;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      run.lines.push_back(json::parse(line));
      line.clear();
    }
  }
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(BehaviourLogProgram, DrivesTheControllerAndPrintsTheSinksLines) {
  const ProgramRun run = RunProgram(kScenario);
  ASSERT_EQ(run.exitCode, 0);

  std::vector<std::string> exports;
  for (const json& line : run.lines) {
    if (line.value("kind", "") == "export") {
      exports.push_back(line.value("step", 0) != 0 ? "step " + std::to_string(line["step"].get<int>()) + " " +
                                                         line["export"].get<std::string>()
                                                   : line["export"].get<std::string>());
      if (line.contains("result")) {
        EXPECT_EQ(line["result"], "0x00000000") << line.dump();
      }
    }
  }
  EXPECT_EQ(exports, (std::vector<std::string>{"OLCtrlInitialize", "OLCtrlOnServiceInitEnd",
                                               "step 1 OLCtrlProcessNotification", "step 2 OLCtrlProcessNotification",
                                               "step 3 OLCtrlProcessNotification", "OLCtrlOnServicePreStop",
                                               "OLCtrlFinalize"}));

  // Every line the sink received is a behaviour event line of the
  // controller, in the frame its kind gives, without its line end.
  for (const json& line : run.lines) {
    if (line.value("kind", "") != "log") continue;
    EXPECT_EQ(line["deliverable"], "KVXOLCtrl");
    const std::string text = line["line"].get<std::string>();
    EXPECT_FALSE(text.ends_with("\n")) << text;
    if (text.starts_with("1;")) {
      EXPECT_EQ(line["record_type"], "0x00000666") << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 42) << text;
    }
  }
}

}  // namespace
}  // namespace LogTest
