// The bundled script-start example replayed through vexo-host. No desktop
// has been seen (explorer.exe does not run): bob's mail client starts its
// helper, a program the host's analysis does not classify but gives a cloud
// result code, which is let through and leaves its kind-25 analysis line at
// once. The mail client then starts wscript.exe on a script it saved into
// bob's Temp folder, and a command rule of the deep-hardening configuration
// blocks the start. Before the start's kind-1 line come the script's
// kind-30 line, naming the mail client the process history knows as its
// writer, and the start's kind-31 file-access line. The configuration is
// enciphered under the test key kept beside the examples: without the key
// no rule applies and neither line is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tests/scenario_replay.h"

namespace {

using namespace Vexo::Host::Testing;

// The run with the test key, replayed once for the tests that need it.
const ScenarioRun& KeyedRun() {
  static const ScenarioRun run = ReplayScenario("script_start_scenario.json", ExampleDataFileKey());
  return run;
}

// The log lines of step 5 (the queue's pass), in order.
std::vector<std::string> StartLines(const ScenarioRun& run) {
  std::vector<std::string> lines;
  for (const nlohmann::json& line : run.lines) {
    if (line["kind"] == "log" && line["step"] == 5) lines.push_back(line["line"].get<std::string>());
  }
  return lines;
}

// The index of the first line that starts with `head` and holds `part`;
// the count of lines when none does.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& head, const std::string& part = "") {
  for (size_t index = 0; index < lines.size(); ++index) {
    if (lines[index].starts_with(head) && lines[index].find(part) != std::string::npos) return index;
  }
  return lines.size();
}

// The start's kind-1 line (CREATEPROCESS of wscript.exe).
size_t StartIndex(const std::vector<std::string>& lines) { return IndexOf(lines, "1;0;", ";3|SYSTEM|\\wscript.exe;"); }

// The "Response" written into the notification of `step`; -1 when none was.
int64_t ResponseOf(const ScenarioRun& run, int step) {
  for (const nlohmann::json& line : run.lines) {
    if (line["kind"] == "response" && line["step"] == step && line["name"] == "Response") {
      return line["value"].get<int64_t>();
    }
  }
  return -1;
}

TEST(ScriptStartScenario, TheBlockedScriptStartWritesTheScriptAndFileAccessLinesBeforeItsOwn) {
  const ScenarioRun& run = KeyedRun();
  ASSERT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = StartLines(run);
  const size_t script = IndexOf(lines, "30;");
  const size_t access = IndexOf(lines, "31;");
  const size_t start = StartIndex(lines);
  ASSERT_LT(start, lines.size());
  ASSERT_EQ(script + 1, access);
  ASSERT_EQ(access + 1, start);
  // The start, blocked by the command rule (detection 0x01243A70).
  EXPECT_NE(lines[start].find(";5;19151472;"), std::string::npos) << lines[start];
  // The script's line at the queue's time: the writer mailer.exe (its MD5,
  // path and uid), the script's extension alone (item 0x0101201F is not
  // set) and MD5, flag words 16384 and 32768, the script's 22 bytes, the
  // analysis state 0 and mode 2, bob, and the current time's source code 3.
  EXPECT_EQ(lines[script],
            "30;01/01/2024 00:00:01.0000000;5522c43866db2d1608a955b31e02f23a;3|PROGRAM_FILES|\\Mail\\mailer.exe;"
            "4294969896;.vbs;f0283f32e16aee08ae1b6deac78016ec;16384;32768;22;0;2;WS-0107\\bob;"
            "2024-01-01T00:00:01.000+00:00;3;;;0;0;0;0");
  // The start's file-access line at the event's time (the host's stamp):
  // wscript.exe's MD5, path and uid, the script's extension and MD5, the
  // start's flag word with 0x4000 and the script path record's with 0x8000,
  // the command line, and the process-tree id of wscript.exe.
  EXPECT_EQ(
      lines[access],
      "31;%%1704067200000000000;fa0ee4759eeaf0ba4a339c98aaf9e6d8;3|SYSTEM|\\wscript.exe;4294970796;.vbs;"
      "f0283f32e16aee08ae1b6deac78016ec;16416;32768;wscript.exe \"C:\\Users\\bob\\AppData\\Local\\Temp\\invoice.vbs\";"
      "0;2;WS-0107\\bob;%%2024-01-01T00:00:00.000+00:00;1;;;0;1000;0;0");
}

// Before any desktop was seen, the helper's start (unknown-file detection
// 0x0134A251, classification 11, the host's cloud result code 1 as its
// extra code) is allowed, and its kind-25 line goes out in the
// notification's own step, before the queue acts. The blocked script start
// writes none.
TEST(ScriptStartScenario, TheUnknownHelperAllowedBeforeAnyDesktopWritesItsAnalysisLineAtOnce) {
  const ScenarioRun& run = KeyedRun();
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(ResponseOf(run, 2), 4);
  EXPECT_EQ(ResponseOf(run, 4), 5);
  std::vector<nlohmann::json> analysisLines;
  for (const nlohmann::json& line : run.lines) {
    if (line["kind"] == "log" && line["line"].get<std::string>().starts_with("25;")) analysisLines.push_back(line);
  }
  ASSERT_EQ(analysisLines.size(), 1u);
  EXPECT_EQ(analysisLines[0]["step"], 2);
  // Record type 0x666 with 0x100 for the host's time; the event's time, the
  // MD5 and path of mailer.exe and of mailsync.exe, the monitoring mode 2,
  // 1, the record state 0, the three file records of the agent's store by
  // then (mailer.exe's under the history's path and under the driver's,
  // and mailsync.exe's), the event's time again and its source code 1.
  EXPECT_EQ(analysisLines[0]["record_type"], "0x00000766");
  EXPECT_EQ(analysisLines[0]["line"],
            "25;%%1704067200000000000;5522c43866db2d1608a955b31e02f23a;3|PROGRAM_FILES|\\Mail\\mailer.exe;"
            "4a16127025b6bccc5fbc9cefa575fdb0;3|PROGRAM_FILES|\\Mail\\mailsync.exe;2;1;0;3;"
            "%%2024-01-01T00:00:00.000+00:00;1");
}

TEST(ScriptStartScenario, WithoutTheKeyNoRuleJudgesTheScriptAndNeitherLineIsWritten) {
  const ScenarioRun run = ReplayScenario("script_start_scenario.json");
  ASSERT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = StartLines(run);
  EXPECT_LT(StartIndex(lines), lines.size());
  EXPECT_EQ(IndexOf(lines, "30;"), lines.size());
  EXPECT_EQ(IndexOf(lines, "31;"), lines.size());
}

}  // namespace
