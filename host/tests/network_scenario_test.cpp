// The bundled network and registry example replayed through vexo-host: an
// inspection-rule match and a registry change reach the rules and are
// reported, the connection's close and a key enumeration are not, the
// registry monitoring rules (an enciphered data file, under the test key kept
// beside the example) reach the filter at service start and leave it at
// pre-stop, their wildcard rule among literal ones lets the per-user Run-key
// write through, and the no-delete extensions reach the filter at service
// start and leave it at finalisation.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "examples/tools/data_file_cipher.h"
#include "examples/tools/rule_description.h"
#include "host/tests/scenario_replay.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kExamples = VEXO_EXAMPLES_DIR;

std::string ReadFile(const fs::path& path) { return Vexo::Host::Testing::ReadTextFile(path); }

std::string DataFileKey() { return Vexo::Host::Testing::ExampleDataFileKey(); }

bool IsHexText(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The JSON lines vexo-host writes for the scenario, run with the data-file
// key `key` (none when empty); the exit code in `code`.
std::vector<json> Replay(const fs::path& scenario, int& code, const std::string& key = DataFileKey()) {
  Vexo::Host::Testing::ScenarioRun run = Vexo::Host::Testing::ReplayScenario(scenario, key);
  code = run.exitCode;
  return std::move(run.lines);
}

TEST(NetworkScenario, TheRuleStreamIsTheCompiledDescription) {
  const std::string committed = ReadFile(kExamples / "ioa_network_rules.bin");
  EXPECT_EQ(std::vector<uint8_t>(committed.begin(), committed.end()),
            Vexo::Examples::CompileRuleDescription(ReadFile(kExamples / "ioa_network_rules.json")))
      << "run: ioa_example_writer rules examples/ioa_network_rules.json examples/ioa_network_rules.bin";
}

// The machine's registry rules file is the rules document enciphered under
// the example's key.
TEST(NetworkScenario, TheRegistryRulesFileIsTheEncipheredDocument) {
  const std::string key = DataFileKey();
  ASSERT_TRUE(IsHexText(key)) << "examples/ioa_network_datafile.key holds the key in hexadecimal";
  const json scenario = json::parse(ReadFile(kExamples / "ioa_network_scenario.json"));
  std::vector<std::string> committed;
  for (const json& file : scenario["machine"]["files"]) {
    if (file["path"] == "C:\\Program Files (x86)\\Vexo\\KVXIOARegRules.dat") {
      committed.push_back(file["content_hex"].get<std::string>());
    }
  }
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0], Vexo::Examples::HexText(
                              Vexo::Examples::EncipherDataFile(ReadFile(kExamples / "ioa_network_regrules.xml"), key)))
      << "run: ioa_example_writer data-file \"$(cat examples/ioa_network_datafile.key)\" "
         "examples/ioa_network_regrules.xml\nand put its output in the content_hex of KVXIOARegRules.dat in "
         "examples/ioa_network_scenario.json";
}

struct Replayed {
  std::vector<json> reports;
  std::vector<std::string> filter;  // "phase operation variable value"
};

Replayed Sorted(const std::vector<json>& lines) {
  Replayed replayed;
  for (const json& line : lines) {
    if (line["kind"] == "report") replayed.reports.push_back(line);
    if (line["kind"] == "host_call" && line["call"] == "HostFilterConfigService::SetItem") {
      replayed.filter.push_back(line.value("phase", std::string()) + " " + line["operation"].get<std::string>() + " " +
                                line["variable"].get<std::string>() + " " + line.value("value", std::string()));
    }
  }
  return replayed;
}

const std::vector<std::string> kNoDeleteExtensionLines = {
    "CtrlOnServiceInitEnd clear IOA_NOPE_DELETE_EXTENSIONS ",
    "CtrlOnServiceInitEnd add IOA_NOPE_DELETE_EXTENSIONS docx",
    "CtrlOnServiceInitEnd add IOA_NOPE_DELETE_EXTENSIONS xlsx",
    "CtrlOnServiceInitEnd add IOA_NOPE_DELETE_EXTENSIONS pdf",
};

TEST(NetworkScenario, NetworkAndRegistryEventsAreReported) {
  int code = -1;
  const Replayed replayed = Sorted(Replay(kExamples / "ioa_network_scenario.json", code));
  ASSERT_EQ(code, 0);
  const std::vector<json>& reports = replayed.reports;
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

  // Every rule key once, the 32-bit view's placeholder expanded for this
  // 64-bit machine, then the no-delete extensions; the keys leave at pre-stop.
  std::vector<std::string> expected = {
      "CtrlOnServiceInitEnd clear IOA_MONITORED_REG_KEYS ",
      "CtrlOnServiceInitEnd add IOA_MONITORED_REG_KEYS HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
      "CtrlOnServiceInitEnd add IOA_MONITORED_REG_KEYS HKLM\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
      "CtrlOnServiceInitEnd add IOA_MONITORED_REG_KEYS HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
      "CtrlOnServiceInitEnd add IOA_MONITORED_REG_KEYS "  // NOLINT(bugprone-suspicious-missing-comma): one line
      "HKLM\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
      "CtrlOnServiceInitEnd add IOA_MONITORED_REG_KEYS HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
      "CtrlOnServiceInitEnd add IOA_MONITORED_REG_KEYS HKLM\\SYSTEM\\CurrentControlSet\\Services\\*",
      "CtrlOnServiceInitEnd add IOA_MONITORED_REG_KEYS HKU\\*\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
      "CtrlOnServiceInitEnd add IOA_MONITORED_REG_KEYS HKU\\.DEFAULT\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
      "CtrlOnServiceInitEnd add IOA_MONITORED_REG_KEYS HKU\\S-1-5-18\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
  };
  expected.insert(expected.end(), kNoDeleteExtensionLines.begin(), kNoDeleteExtensionLines.end());
  expected.push_back("CtrlOnServicePreStop clear IOA_MONITORED_REG_KEYS ");
  expected.push_back("CtrlFinalize clear IOA_NOPE_DELETE_EXTENSIONS ");
  EXPECT_EQ(replayed.filter, expected);
}

// Without the key the rules file cannot be deciphered (and is deleted as
// read): no registry rules reach the filter or sort the registry events, so
// the Run-key write is still reported by the rule set alone.
TEST(NetworkScenario, WithoutTheKeyNoRegistryRulesAreLoaded) {
  int code = -1;
  const Replayed replayed = Sorted(Replay(kExamples / "ioa_network_scenario.json", code, ""));
  ASSERT_EQ(code, 0);
  ASSERT_EQ(replayed.reports.size(), 2u);
  EXPECT_EQ(replayed.reports[1]["step"], 4);
  std::vector<std::string> expected = kNoDeleteExtensionLines;
  expected.push_back("CtrlFinalize clear IOA_NOPE_DELETE_EXTENSIONS ");
  EXPECT_EQ(replayed.filter, expected);
}

}  // namespace
