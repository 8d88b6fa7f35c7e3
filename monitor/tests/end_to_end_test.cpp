// The plug-in end to end: KVANModOL.so loaded by file name and driven
// through its exports and guest interface on the host stand-in, and the
// vexo-host program replaying the bundled monitoring scenario.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/plugin_loader.h"
#include "host/stand_in_host.h"
#include "monitor/module_ids.h"
#include "platform/maker/kvztlp/kvztlp.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Monitor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kProgram = VEXO_HOST_PROGRAM;
const fs::path kLibrary = VEXO_MONITOR_LIBRARY;
const fs::path kScenario = fs::path(VEXO_EXAMPLES_DIR) / "monitor_scenario.json";

TEST(MonitorPluginExports, LoadedByFileNameAndDrivenThroughTheGuest) {
  std::string error;
  std::unique_ptr<Host::PluginLibrary> library = Host::PluginLibrary::Load(kLibrary.string(), &error);
  ASSERT_NE(library, nullptr) << error;
  EXPECT_EQ((*library)->Query(), 0u);
  EXPECT_EQ((*library)->CreateGuest(0, nullptr), 0u);

  Os::ScopedManualClock clock;
  Host::StandInHost host;
  host.Config().SetBool(0, kItemMonitoringSwitch, false);
  {
    Host::GuestDriver guest(*library);
    ASSERT_TRUE(guest.Created());
    EXPECT_EQ(std::u16string(guest.Guest()->GetName()), u"KVANModOL.dll");
    EXPECT_EQ(guest.Guest()->GetObjectId(), kModuleObjectId);
    ASSERT_TRUE(guest.Initialize(host.Interface()));
    EXPECT_TRUE(guest.Start());
    EXPECT_TRUE(guest.OnServiceInitEnd());
    ASSERT_TRUE(ZTLP_AwaitThreadsIdle(10'000));
    EXPECT_TRUE(guest.OnServicePreStop());
    EXPECT_TRUE(guest.Stop());
    EXPECT_TRUE(guest.Finalize());
    EXPECT_EQ(guest.Release(), 1u);
  }
  const auto sent = host.Records().Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->Number(u"Type"), 1u);
  EXPECT_EQ(sent[1]->Number(u"Type"), 2u);
  EXPECT_EQ(host.Config().ListenerCount(), 0u);
  EXPECT_EQ(host.Config().ConfigurableCount(), 0u);
  EXPECT_EQ(ZTLP_LiveBlocks(kMemoryTag), 0u);
}

struct ProgramRun {
  int exitCode = -1;
  std::vector<json> lines;
};

ProgramRun RunProgram(const fs::path& scenario) {
  ProgramRun run;
  std::string command;
  for (const std::string& part : {kProgram.string(), scenario.string()}) command.append("'").append(part).append("' ");
  command.append("2>/dev/null");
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

// The values the store held after each write of the item, in order.
std::vector<json> WritesOf(const ProgramRun& run, const std::string& item) {
  std::vector<json> values;
  for (const json& line : run.lines) {
    if (line.value("kind", "") == "host_call" && line.value("call", "") == "IConfigTransport::SetItem" &&
        line.value("item", "") == item) {
      values.push_back(line["value"]);
    }
  }
  return values;
}

TEST(MonitorPluginProgram, ReplaysTheBundledScenario) {
  const ProgramRun run = RunProgram(kScenario);
  ASSERT_EQ(run.exitCode, 0);
  ASSERT_FALSE(run.lines.empty());

  // Event-log entries after the stored marker 101, oldest first, then the marker.
  std::vector<uint32_t> types;
  std::vector<json> state;
  for (const json& line : run.lines) {
    if (line.value("kind", "") != "record") continue;
    if (line["code"] == "0x04026001") types.push_back(line["values"][0]["value"].get<uint32_t>());
    if (line["code"] == "0x04026002") state.push_back(line["values"][0]["value"]);
  }
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(state, (std::vector<json>{1, 2}));
  bool markerStored = false;
  for (const json& line : run.lines) {
    if (line.value("call", "") == "HostConfigObject::ApplyItem" && line["item"] == "0x04026005") {
      markerStored = line["value"] == 105;
    }
  }
  EXPECT_TRUE(markerStored);

  // The schedule across the week: outside at 07:15, inside from 08:00, the
  // new weekend schedule outside, inside from Friday 18:00, outside again
  // from Monday 08:00.
  EXPECT_EQ(WritesOf(run, "0x0101203E"), (std::vector<json>{true, false, true, false, true}));
  // Retention: 0 within the period (written by the evaluation and the arming),
  // the value once it ended.
  EXPECT_EQ(WritesOf(run, "0x04009084"), (std::vector<json>{0, 0, 7}));
  std::vector<json> arms;
  for (const json& line : run.lines) {
    if (line.value("call", "") == "HostTimer::Arm") arms.push_back(line["arguments"]);
  }
  EXPECT_EQ(
      arms,
      (std::vector<json>{
          {1, 2'700'000}, {2, 3'000'000}, {1, 32'400'000}, {1, 381'300'000}, {1, 223'200'000}, {1, 381'600'000}}));
  size_t auditLines = 0;
  for (const json& line : run.lines) auditLines += line.value("kind", "") == "audit_policy" ? 1 : 0;
  EXPECT_EQ(auditLines, 3u);
  EXPECT_EQ(run.lines.back()["export"], "_0002_");
  EXPECT_EQ(run.lines.back()["result"], "0x00000001");

  // The output repeats.
  const ProgramRun again = RunProgram(kScenario);
  EXPECT_EQ(again.lines, run.lines);
}

}  // namespace
}  // namespace Vexo::Monitor
