// The bundled written-file example replayed through vexo-host: the browser
// writes a new executable that explorer.exe then starts, and the download
// of that file (known to the host only by its URL and MD5) is attributed
// to the file the browser wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tests/scenario_replay.h"

namespace {

using namespace Vexo::Host::Testing;

constexpr char kWrittenSetupMd5[] = "f3154216774daa27dacb6afad3107617";

// The first log line that starts with `head`; empty when none does.
std::string WrittenFileLine(const std::vector<std::string>& lines, const std::string& head) {
  for (const std::string& line : lines) {
    if (line.starts_with(head)) return line;
  }
  return {};
}

TEST(WrittenFileScenario, TheWrittenProgramIsStartedAndItsDownloadAttributedToTheUrl) {
  const ScenarioRun run = ReplayScenario("written_file_scenario.json", ExampleDataFileKey());
  ASSERT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = LogLines(run);

  // explorer.exe starts the program the browser wrote.
  const std::string start = WrittenFileLine(lines, "1;0;");
  ASSERT_FALSE(start.empty());
  EXPECT_NE(start.find(std::string(kWrittenSetupMd5) + ";3|PROFILE|\\Downloads\\setup.exe;"), std::string::npos)
      << start;

  // The download line names the browser, the file it wrote (found by the
  // downloaded MD5 among its recent files) and the URL in Base64.
  const std::string download = WrittenFileLine(lines, "14;");
  ASSERT_FALSE(download.empty());
  EXPECT_NE(download.find(";3|PROGRAM_FILES|\\Browser\\browser.exe;" + std::string(kWrittenSetupMd5) +
                          ";3|PROFILE|\\Downloads\\setup.exe;"
                          "aHR0cHM6Ly9kb3dubG9hZHMuZXhhbXBsZS50ZXN0L3NldHVwLmV4ZQ==;"),
            std::string::npos)
      << download;

  // The write itself (kind 1, PECREATED), acted on once its MD5 is known or
  // at the stop, carries the tracked-writer mark 0x10 in its path flags
  // (field 15: 0x4010), since downloaded content counts as tracked.
  const std::string written = WrittenFileLine(lines, "1;1;");
  ASSERT_FALSE(written.empty());
  EXPECT_NE(written.find(";3|PROFILE|\\Downloads\\setup.exe;0;0;16384;16400;"), std::string::npos) << written;
}

TEST(WrittenFileScenario, WithoutTheConfigurationTheDownloadOfAnExecutableIsNotLogged) {
  // The download line is written only for the extensions the deep-hardening
  // configuration lists; without its key the configuration is not read.
  const ScenarioRun run = ReplayScenario("written_file_scenario.json");
  ASSERT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = LogLines(run);
  EXPECT_TRUE(WrittenFileLine(lines, "14;").empty());
  EXPECT_FALSE(WrittenFileLine(lines, "1;0;").empty());
}

}  // namespace
