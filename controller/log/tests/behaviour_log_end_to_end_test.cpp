// The behaviour-monitoring controller end to end: vexo-host replays the
// bundled behaviour scenarios (agent 03.19, and 03.20 whose controller asks
// the host's path canonizer engine) through KVXOLCtrl.so and prints the
// lines the agent's log sink received, in the host's call order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace LogTest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kProgram = VEXO_HOST_PROGRAM;
const fs::path kScenario = fs::path(VEXO_EXAMPLES_DIR) / "behaviour_log_scenario.json";
const fs::path kR16Scenario = fs::path(VEXO_EXAMPLES_DIR) / "behaviour_log_r16_scenario.json";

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

class BehaviourLogProgram : public testing::TestWithParam<fs::path> {};

TEST_P(BehaviourLogProgram, DrivesTheControllerAndPrintsTheSinksLines) {
  const ProgramRun run = RunProgram(GetParam());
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
  EXPECT_EQ(exports,
            (std::vector<std::string>{"OLCtrlInitialize", "OLCtrlOnServiceInitEnd", "step 2 OLCtrlProcessNotification",
                                      "step 3 OLCtrlProcessNotification", "step 4 OLCtrlProcessNotification",
                                      "OLCtrlOnServicePreStop", "OLCtrlFinalize"}));

  // Every line the sink received is a behaviour event line of the
  // controller, in the frame its kind gives, without its line end.
  for (const json& line : run.lines) {
    if (line.value("kind", "") != "log") continue;
    EXPECT_EQ(line["deliverable"], "KVXOLCtrl");
    const std::string text = line["line"].get<std::string>();
    EXPECT_FALSE(text.ends_with("\n")) << text;
    if (text.starts_with("1;")) {
      // 0x666, plus 0x100 when the event's time came from the host's time
      // service (time-source code 1).
      EXPECT_TRUE(line["record_type"] == "0x00000666" || line["record_type"] == "0x00000766") << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 42) << text;
    }
  }
}

// The line the first notification after the customer id arrived writes: the
// agent's start (kind 0, record type 0x666) with the machine's description
// and, from agent version 03.20 on, two more empty fields and the 9-digit
// fraction of the log time. The log clock's sequence number is the line's
// last digit.
TEST_P(BehaviourLogProgram, TheFirstNotificationAfterTheCustomerIdWritesTheStartLine) {
  const ProgramRun run = RunProgram(GetParam());
  ASSERT_EQ(run.exitCode, 0);
  std::vector<json> starts;
  for (const json& line : run.lines) {
    if (line.value("kind", "") == "log" && line["line"].get<std::string>().starts_with("0;")) starts.push_back(line);
  }
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].value("step", 0), 2);
  EXPECT_EQ(starts[0]["record_type"], "0x00000666");
  const bool r16 = GetParam() == kR16Scenario;
  EXPECT_EQ(starts[0]["line"],
            r16 ? "0;Starting Orlenda Agent;01/01/2024 00:00:00.000000001;03.20.00.0000;CUSTOMER-0107;;WS-0107;"
                  "10.0.19045 ;;Win64NT;{};2024-01-01T00:00:00.000+00:00;3;;"
                : "0;Starting Orlenda Agent;01/01/2024 00:00:00.0000000;03.19.00.0000;CUSTOMER-0107;;WS-0107;"
                  "10.0.19045 ;;Win64NT;{};2024-01-01T00:00:00.000+00:00;3");
}

// The three process creations of the scenario, each as the kind-1 line the
// agent's log sink receives when the process-creation queue acts on it: at
// the scenario's last step, which moves the clock by the second the queue's
// worker waits between passes (so not at the stop): the acting image and the created one with their
// MD5s and the analysis service's states (the installer's path canonical
// for its user, whose Temp folder is TEMP), the escaped command lines, the
// user, the time texts and the time-source code 1 (record type 0x666 plus
// 0x100). Both generations give the same lines: on 03.20 the canonical
// paths are the host engine's answers.
TEST_P(BehaviourLogProgram, TheThreeProcessCreationsGiveTheirKind1Lines) {
  const ProgramRun run = RunProgram(GetParam());
  ASSERT_EQ(run.exitCode, 0);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const json& line : run.lines) {
    if (line.value("kind", "") != "log" || !line["line"].get<std::string>().starts_with("1;")) continue;
    EXPECT_EQ(line.value("step", 0), 5) << line.dump();
    EXPECT_FALSE(line.contains("phase")) << line.dump();
    lines.emplace_back(line["record_type"].get<std::string>(), line["line"].get<std::string>());
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"0x00000766",
       "1;0;6;6;%%1704067200000000000;;473501942675ed4e4aa00f624e90827f;3|WINDOWS|\\explorer.exe;"
       "4294968796;7b55f9da221c8707025c790c57548fb8;"
       "3|TEMP|\\setup_x64.exe;4294970396;0;16384;16384;;;"
       "\"C:\\Users\\bob\\AppData\\Local\\Temp\\setup_x64.exe\" /quiet;0;;;0;0;1;  ;0;0;0;;WS-0107\\bob;"
       ";;NT_AUTHORITY\\SYSTEM;0;%%2024-01-01T00:00:00.000+00:00;1;;;0;0;0;0;0"},
      {"0x00000766",
       "1;0;6;6;%%1704067200000000000;;473501942675ed4e4aa00f624e90827f;3|WINDOWS|\\explorer.exe;"
       "4294968796;00349ec97e7539ca7af403c707751155;3|SYSTEM|\\whoami.exe;4294970496;0;16384;16384;;;"
       "whoami.exe /groups;0;;;1;0;1;  ;0;9;0;;WS-0107\\bob;;;NT_AUTHORITY\\SYSTEM;0;"
       "%%2024-01-01T00:00:00.000+00:00;1;;;0;0;0;0;0"},
      {"0x00000766",
       "1;0;6;6;%%1704067200000000000;;473501942675ed4e4aa00f624e90827f;3|WINDOWS|\\explorer.exe;"
       "4294968796;fa0ee4759eeaf0ba4a339c98aaf9e6d8;3|SYSTEM|\\wscript.exe;4294970596;0;16384;16384;;;"
       "[ESC]wscript.exe //B C:\\Users\\bob\\Documents\\report%3Bv2.vbs;0;;;1;0;1;  ;0;9;0;;"
       "WS-0107\\bob;;;NT_AUTHORITY\\SYSTEM;0;%%2024-01-01T00:00:00.000+00:00;1;;;0;0;0;0;0"},
  };
  EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(AgentVersions, BehaviourLogProgram, testing::Values(kScenario, kR16Scenario),
                         [](const testing::TestParamInfo<fs::path>& info) {
                           return info.param == kR16Scenario ? std::string("Agent0320") : std::string("Agent0319");
                         });

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t semicolon = line.find(';'); semicolon != std::string::npos; semicolon = line.find(';', start)) {
    fields.push_back(line.substr(start, semicolon - start));
    start = semicolon + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// wmic.exe runs the same WMI query four times, a minute apart: the first
// event's kind-45 line goes out at once with the count 1, the repeats only
// count, and the stop's flush writes one line for them with the count 4.
TEST(WmiMergeProgram, RepeatedIdenticalWmiEventsBecomeOneMergedLineAtTheFlush) {
  const ProgramRun run = RunProgram(fs::path(VEXO_EXAMPLES_DIR) / "wmi_merge_scenario.json");
  ASSERT_EQ(run.exitCode, 0);

  size_t wmiEvents = 0;
  std::vector<json> wmiLines;
  for (const json& line : run.lines) {
    if (line.value("kind", "") == "export" && line.value("export", "") == "OLCtrlProcessNotification" &&
        line.value("step", 0) != 2) {
      EXPECT_EQ(line["result"], "0x00000000") << line.dump();
      ++wmiEvents;
    }
    if (line.value("kind", "") == "log" && line["line"].get<std::string>().starts_with("45;13;")) {
      wmiLines.push_back(line);
    }
  }
  // Step 2 also starts the agent; steps 4, 6 and 8 are the repeats.
  EXPECT_EQ(wmiEvents, 3u);
  ASSERT_EQ(wmiLines.size(), 2u) << "one line per event would give 4";

  EXPECT_EQ(wmiLines[0].value("step", 0), 2);
  EXPECT_EQ(wmiLines[1].value("phase", ""), "OLCtrlOnServicePreStop");
  for (const json& line : wmiLines) EXPECT_EQ(line["record_type"], "0x00000766") << line.dump();
  std::vector<std::string> first = SplitFields(wmiLines[0]["line"].get<std::string>());
  std::vector<std::string> merged = SplitFields(wmiLines[1]["line"].get<std::string>());
  ASSERT_EQ(first.size(), 23u);
  ASSERT_EQ(merged.size(), first.size());
  constexpr size_t kLogTime = 2;
  constexpr size_t kCount = 16;
  EXPECT_EQ(first[kCount], "1");
  EXPECT_EQ(merged[kCount], "4");
  // The merged line is written three minutes later; the event's own ISO
  // time and every other field are the first event's.
  EXPECT_EQ(first[kLogTime], "%%1704067200000000000");
  EXPECT_EQ(merged[kLogTime], "%%1704067380000000000");
  EXPECT_EQ(merged[8], "1|SYSTEM|\\wbem\\WMIC.exe");
  for (size_t field = 0; field < first.size(); ++field) {
    if (field != kLogTime && field != kCount) {
      EXPECT_EQ(first[field], merged[field]) << "field " << field;
    }
  }
}

}  // namespace
}  // namespace LogTest
