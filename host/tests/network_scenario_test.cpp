// The bundled network and registry example replayed through vexo-host: an
// inspection-rule match and a registry change reach the rules and are
// reported, the connection's close and a key enumeration are not, and the
// no-delete extensions reach the filter at service start and leave it at
// finalisation.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "examples/tools/rule_description.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kExamples = VEXO_EXAMPLES_DIR;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON lines vexo-host writes for the scenario; the exit code in `code`.
std::vector<json> Replay(const fs::path& scenario, int& code) {
  const std::string command = std::string("'") + VEXO_HOST_PROGRAM + "' '" + scenario.string() + "' 2>/dev/null";
  std::vector<json> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string out;
  char buffer[4096];
  for (size_t count; (count = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, count);
  const int status = pclose(pipe);
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(NetworkScenario, TheRuleStreamIsTheCompiledDescription) {
  const std::string committed = ReadFile(kExamples / "ioa_network_rules.bin");
  EXPECT_EQ(std::vector<uint8_t>(committed.begin(), committed.end()),
            Vexo::Examples::CompileRuleDescription(ReadFile(kExamples / "ioa_network_rules.json")))
      << "run: ioa_example_writer rules examples/ioa_network_rules.json examples/ioa_network_rules.bin";
}

TEST(NetworkScenario, NetworkAndRegistryEventsAreReported) {
  int code = -1;
  const std::vector<json> lines = Replay(kExamples / "ioa_network_scenario.json", code);
  ASSERT_EQ(code, 0);

  std::vector<json> reports;
  std::vector<std::string> filter;
  for (const json& line : lines) {
    if (line["kind"] == "report") reports.push_back(line);
    if (line["kind"] == "host_call" && line["call"] == "HostFilterConfigService::SetItem") {
      filter.push_back(line.value("phase", std::string()) + " " + line["operation"].get<std::string>() + " " +
                       line["variable"].get<std::string>() + " " + line.value("value", std::string()));
    }
  }
  ASSERT_EQ(reports.size(), 2u);
  // The inspection rule's match: the attacker is the source of the session.
  EXPECT_EQ(reports[0]["step"], 2);
  EXPECT_EQ(reports[0]["rule_id"], "4F1C0011-0000-4000-8000-000000000011");
  EXPECT_EQ(reports[0]["process_ids"], json::array({4}));
  const json network = json::parse(reports[0]["text"].get<std::string>());
  EXPECT_EQ(network["AttackerIp"], "203.0.113.7");
  EXPECT_EQ(network["RemotePort"], "445");
  // The autorun value.
  EXPECT_EQ(reports[1]["step"], 4);
  EXPECT_EQ(reports[1]["rule_id"], "4F1C0012-0000-4000-8000-000000000012");
  EXPECT_EQ(reports[1]["process_ids"], json::array({2600}));
  const json registry = json::parse(reports[1]["text"].get<std::string>());
  EXPECT_EQ(registry["RegistryKey"],
            "HKU\\S-1-5-21-1004336348-1177238915-682003330-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(registry["RegistryValue"], "Updater");

  EXPECT_EQ(filter, (std::vector<std::string>{
                        "CtrlOnServiceInitEnd clear IOA_NOPE_DELETE_EXTENSIONS ",
                        "CtrlOnServiceInitEnd add IOA_NOPE_DELETE_EXTENSIONS docx",
                        "CtrlOnServiceInitEnd add IOA_NOPE_DELETE_EXTENSIONS xlsx",
                        "CtrlOnServiceInitEnd add IOA_NOPE_DELETE_EXTENSIONS pdf",
                        "CtrlFinalize clear IOA_NOPE_DELETE_EXTENSIONS ",
                    }));
}

}  // namespace
