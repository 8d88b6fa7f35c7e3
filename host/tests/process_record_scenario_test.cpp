// The bundled process-record example replayed through vexo-host: the
// application-control check of a downloaded program, a remote action
// without an acting process and a library load the controller blocks at
// once each leave their kind-99 line, and the blocked load its response
// line (kind 50) after its own line and its application-control line.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "host/tests/scenario_replay.h"

namespace {

using namespace Vexo::Host::Testing;

constexpr char kProcessRecordLogTime[] = "01/01/2024 00:00:01.0000000;";
constexpr char kProcessRecordReportItems[] = "5;TENANT-07;03.19.00.0000;EU-1;8.00.00;";
constexpr char kProcessRecordExplorer[] =
    "473501942675ed4e4aa00f624e90827f;ff649dd94b9691f4a5a39ccc391a427c8f9949a4722267967deb96489696254a;"
    "3|WINDOWS|\\explorer.exe;";
constexpr char kProcessRecordHelperMd5[] = "6eee0905d89bb793e4fbdb2f57ec450a";

// The position of the first line that starts with `head` and holds
// `part`; the line count when none does.
size_t ProcessRecordLineAt(const std::vector<std::string>& lines, const std::string& head,
                           const std::string& part = {}) {
  const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(head) && line.find(part) != std::string::npos;
  });
  return static_cast<size_t>(std::distance(lines.begin(), found));
}

class ProcessRecordScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const ScenarioRun run = ReplayScenario("process_record_scenario.json");
    exitCode_ = run.exitCode;
    lines_ = LogLines(run);
  }
  static const std::vector<std::string>& Lines() { return lines_; }

  static inline int exitCode_ = -1;
  static inline std::vector<std::string> lines_;
};

TEST_F(ProcessRecordScenario, EachActLeavesItsValidKind99Line) {
  ASSERT_EQ(exitCode_, 0);
  const std::string head = std::string("99;") + kProcessRecordLogTime + kProcessRecordReportItems;
  struct Case {
    const char* what;
    std::string part;
  };
  const std::vector<Case> cases = {
      {"application control of tool.exe",
       "454ecab221e6eb69e595a39410bdd57a;742183ec48a11c1f6aeeb0d6defe7b63a61145f264b4fe62ba69937df9475798;"
       "3|PROFILE|\\Downloads\\tool.exe;"},
      {"blocked load of helper.dll",
       std::string(kProcessRecordHelperMd5) +
           ";1782dd617b6a139bf0d02246baf6ec3612b27b3814f6e3d2d942bef27877551f;3|TEMP|\\helper.dll;16416;"
           "01/01/2024 00:00:00;;11;20226641;1;2;"},
      {"remote action", "3|XDR Remote Action;0;01/01/1970 00:00:00;;25;0;34;2;;WS-0107;"},
  };
  for (const Case& c : cases) {
    EXPECT_LT(ProcessRecordLineAt(Lines(), head, c.part), Lines().size()) << c.what;
  }
  // Both acts of explorer.exe name it by its hashes and canonical path.
  EXPECT_LT(ProcessRecordLineAt(Lines(), head + kProcessRecordExplorer, "3|PROFILE|\\Downloads\\tool.exe;"),
            Lines().size());
  EXPECT_LT(ProcessRecordLineAt(Lines(), head + kProcessRecordExplorer, "3|TEMP|\\helper.dll;"), Lines().size());
  // Every kind-99 line passed its validation: none went out as kind 60.
  EXPECT_EQ(ProcessRecordLineAt(Lines(), "60;"), Lines().size());
}

TEST_F(ProcessRecordScenario, TheBlockedLoadGetsItsResponseLineAfterItsOtherLines) {
  ASSERT_EQ(exitCode_, 0);
  const size_t own = ProcessRecordLineAt(Lines(), "1;3;6;6;", "3|TEMP|\\helper.dll;");
  const size_t appControl = ProcessRecordLineAt(Lines(), "99;", "3|TEMP|\\helper.dll;");
  const size_t response = ProcessRecordLineAt(Lines(), "50;", "3|TEMP|\\helper.dll;");
  ASSERT_LT(response, Lines().size());
  EXPECT_LT(own, appControl);
  EXPECT_LT(appControl, response);
  // The process and the library, record state 0, classification 11, the
  // unknown-file detection, extra code set, first seen and last analysed,
  // response 1, response class 0 (classification 11), monitoring mode 2.
  EXPECT_EQ(Lines()[response], std::string("50;") + kProcessRecordLogTime +
                                   "473501942675ed4e4aa00f624e90827f;3|WINDOWS|\\explorer.exe;" +
                                   kProcessRecordHelperMd5 +
                                   ";3|TEMP|\\helper.dll;0;11;20226641;0;01/01/2024 00:00:00;01/01/2024 00:00:01;1;0;2;"
                                   "2024-01-01T00:00:01.000+00:00;3");
  // Only the load was answered at once: the creation of explorer.exe, which
  // the scenario never shows, is rebuilt from the history when explorer.exe
  // first acts, and the analysis knows its file as good.
  EXPECT_EQ(std::count_if(Lines().begin(), Lines().end(),
                          [](const std::string& line) { return line.starts_with("50;"); }),
            1);
}

}  // namespace
