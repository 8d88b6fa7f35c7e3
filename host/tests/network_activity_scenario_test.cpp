// The bundled network-activity example replayed through vexo-host: the first
// of three identical connections of explorer.exe gets its kind-22 line from
// the queue's worker, the two repeats are merged by the network-activity
// tracker into one kind-22 line at its 15-minute flush (field 17 counts
// them; the hourly table reports them again at the stop), and two closed connections of the process come out as one kind-42
// line with their summed byte counts when the stop flushes the tracker.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/tests/scenario_replay.h"

namespace {

using nlohmann::json;
using namespace Vexo::Host::Testing;

// The ';'-separated fields of a line (the kind is field 1).
std::vector<std::string> ActivityFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream text(line);
  for (std::string field; std::getline(text, field, ';');) fields.push_back(field);
  return fields;
}

// The log lines of kind `kind` with where they were written (the step's
// number or the phase's name).
std::vector<std::pair<std::string, std::string>> ActivityLinesOfKind(const std::vector<json>& lines,
                                                                     const std::string& kind) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const json& line : lines) {
    if (line["kind"] != "log") continue;
    const std::string text = line["line"].get<std::string>();
    if (!text.starts_with(kind + ";")) continue;
    const std::string where =
        line.contains("step") ? std::to_string(line["step"].get<int>()) : line["phase"].get<std::string>();
    found.emplace_back(where, text);
  }
  return found;
}

TEST(NetworkActivityScenario, RepeatsAreMergedIntoOneLineAtTheFlush) {
  const ScenarioRun run = ReplayScenario("network_activity_scenario.json");
  ASSERT_EQ(run.exitCode, 0);

  const auto sockets = ActivityLinesOfKind(run.lines, "22");
  ASSERT_EQ(sockets.size(), 3u);
  // The first connection, written by the queue's worker a second later.
  EXPECT_EQ(sockets[0].first, "8");
  const std::vector<std::string> first = ActivityFields(sockets[0].second);
  ASSERT_GE(first.size(), 29u);
  EXPECT_EQ(first[4], "3|WINDOWS|\\explorer.exe");
  EXPECT_EQ(first[16], "1");
  // The two repeats, one line at the 15-minute flush: mark 2 (the tracker's
  // first table), the repeat count in field 17, no line per repeat.
  EXPECT_EQ(sockets[1].first, "9");
  const std::vector<std::string> merged = ActivityFields(sockets[1].second);
  ASSERT_GE(merged.size(), 29u);
  EXPECT_EQ(merged[4], "3|WINDOWS|\\explorer.exe");
  EXPECT_EQ(merged[15], "2");
  EXPECT_EQ(merged[16], "2");
  for (size_t field = 5; field < 14; ++field) EXPECT_EQ(merged[field], first[field]) << "field " << field + 1;
  // The stop writes the hourly table: the same repeats, mark 0.
  EXPECT_EQ(sockets[2].first, "OLCtrlOnServicePreStop");
  const std::vector<std::string> hourly = ActivityFields(sockets[2].second);
  ASSERT_GE(hourly.size(), 29u);
  EXPECT_EQ(hourly[15], "0");
  EXPECT_EQ(hourly[16], "2");

  // The two closed connections: one kind-42 line with the sums, at the stop.
  const auto traffic = ActivityLinesOfKind(run.lines, "42");
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].first, "OLCtrlOnServicePreStop");
  const std::vector<std::string> sums = ActivityFields(traffic[0].second);
  ASSERT_GE(sums.size(), 10u);
  EXPECT_EQ(sums[4], "3|WINDOWS|\\explorer.exe");
  EXPECT_EQ(sums[5], "7168");
  EXPECT_EQ(sums[6], "983040");
}

}  // namespace
