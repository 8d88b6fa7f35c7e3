// The bundled block-unknown example replayed through vexo-host: an unknown
// program started from the user's Temp folder is blocked by the block-unknown
// rule; mshta.exe started with a command line that a command rule of the
// deep-hardening configuration names, and wscript.exe running a script from
// the Temp folder, are blocked by those rules; a signed or an
// excluded program from the same folder is not. The configuration is
// enciphered under the test key kept beside the examples: without the key no
// rule is read and the mshta start gets no rule detection.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/tests/scenario_replay.h"

namespace {

using nlohmann::json;
using namespace Vexo::Host::Testing;

// The output lines of a run of the example with the data-file key `key`
// (none when empty).
std::vector<json> BlockUnknownRun(const std::string& key, int& code) {
  ScenarioRun run = ReplayScenario("block_unknown_scenario.json", key);
  code = run.exitCode;
  return std::move(run.lines);
}

// The kind-1 line of the started program `target` (its canonical path field).
std::string StartLine(const std::vector<json>& lines, const std::string& target) {
  for (const json& line : lines) {
    if (line["kind"] != "log") continue;
    std::string text = line["line"].get<std::string>();
    if (text.starts_with("1;") && text.find(";" + target + ";") != std::string::npos) return text;
  }
  return {};
}

// The ';'-separated field `number` (the kind counting as 1).
std::string StartField(const std::string& line, size_t number) {
  std::istringstream text(line);
  std::string field;
  for (size_t i = 0; i < number && std::getline(text, field, ';'); ++i) {
  }
  return field;
}

uint32_t ResponseOfStep(const std::vector<json>& lines, int step) {
  for (const json& line : lines) {
    if (line["kind"] == "response" && line["step"] == step) return line["value"].get<uint32_t>();
  }
  return 0;
}

TEST(BlockUnknownScenario, UnknownProgramAndCommandRuleAreBlocked) {
  int code = -1;
  const std::vector<json> lines = BlockUnknownRun(ExampleDataFileKey(), code);
  EXPECT_EQ(code, 0);
  struct Case {
    const char* what;
    int step;
    std::string target;
    std::string detection;
    std::string version;
  };
  const Case cases[] = {
      {"the unknown program from the Temp folder", 2, "3|TEMP|\\setup.exe", "19151474", " DH-1 G1"},
      {"mshta.exe with the rule's text", 3, "3|SYSTEM|\\mshta.exe", "19151472", " DH-1 G1"},
      // The rule judges the script the command line names (the start's
      // second path), found in the Temp folder.
      {"wscript.exe with a script from the Temp folder", 6, "3|SYSTEM|\\wscript.exe", "19151472", " DH-1 G1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ResponseOfStep(lines, c.step), 5u);
    const std::string line = StartLine(lines, c.target);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(StartField(line, 25), c.version);
    EXPECT_EQ(StartField(line, 27), "5");
    EXPECT_EQ(StartField(line, 28), c.detection);
  }
}

// The same folder, but the file's record lets the start through: a signed
// program the host's analysis knows as good is allowed ("Response" 4), and an
// unknown one whose MD5 is on the known list is excluded before the rules
// (nothing answered). Neither line carries a detection.
TEST(BlockUnknownScenario, SignedOrExcludedProgramFromTheSameFolderIsNotBlocked) {
  int code = -1;
  const std::vector<json> lines = BlockUnknownRun(ExampleDataFileKey(), code);
  EXPECT_EQ(code, 0);
  struct Case {
    const char* what;
    int step;
    std::string target;
    uint32_t response;  // 0: none written
    std::string classification;
  };
  const Case cases[] = {
      {"the signed program known as good", 4, "3|TEMP|\\viewer.exe", 4, "9"},
      {"the program whose MD5 is excluded", 5, "3|TEMP|\\tool.exe", 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ResponseOfStep(lines, c.step), c.response);
    const std::string line = StartLine(lines, c.target);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(StartField(line, 27), c.classification);
    EXPECT_EQ(StartField(line, 28), "0");
  }
}

TEST(BlockUnknownScenario, WithoutTheKeyNoCommandRuleApplies) {
  int code = -1;
  const std::vector<json> lines = BlockUnknownRun("", code);
  EXPECT_EQ(code, 0);
  const std::string setup = StartLine(lines, "3|TEMP|\\setup.exe");
  EXPECT_EQ(StartField(setup, 28), "19151474");
  for (const char* target : {"3|SYSTEM|\\mshta.exe", "3|SYSTEM|\\wscript.exe"}) {
    SCOPED_TRACE(target);
    const std::string start = StartLine(lines, target);
    ASSERT_FALSE(start.empty());
    EXPECT_NE(StartField(start, 28), "19151472");
  }
}

}  // namespace
