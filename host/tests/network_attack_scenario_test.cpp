// The bundled network-attack example replayed through vexo-host: fifty
// failed remote-desktop logons of one account from one source start a block
// period and block the source through the network filter, a successful logon
// during the block is an intrusion, and a logon a day later lifts the block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/tests/scenario_replay.h"

namespace {

using nlohmann::json;
using Vexo::Host::Testing::LogLines;
using Vexo::Host::Testing::ReplayScenario;
using Vexo::Host::Testing::ScenarioRun;

// The configuration writes of an item, in order: (step or -1, value).
std::vector<std::pair<int, json>> AttackItemWrites(const ScenarioRun& run, const std::string& item) {
  std::vector<std::pair<int, json>> writes;
  for (const json& line : run.lines) {
    if (line.value("kind", "") != "host_call" || line.value("call", "") != "IConfigTransport::SetItem") continue;
    if (line.value("item", "") != item) continue;
    writes.emplace_back(line.contains("step") ? line["step"].get<int>() : -1, line["value"]);
  }
  return writes;
}

std::vector<json> AttackRecords(const ScenarioRun& run, const std::string& code) {
  std::vector<json> records;
  for (const json& line : run.lines) {
    if (line.value("kind", "") == "record" && line.value("code", "") == code) records.push_back(line);
  }
  return records;
}

// The ';'-separated field `index` (the kind is field 0).
std::string AttackField(const std::string& line, size_t index) {
  size_t start = 0;
  for (size_t at = 0; at < index; ++at) {
    start = line.find(';', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  return line.substr(start, line.find(';', start) - start);
}

TEST(NetworkAttackScenario, FailedLogonsBlockTheSourceAndTheBlockIsLiftedADayLater) {
  const ScenarioRun run = ReplayScenario("network_attack_scenario.json");
  ASSERT_EQ(run.exitCode, 0);

  // The application-control lines of the attack and of the intrusion, with
  // their pseudo-processes, classification 20 and the detection codes.
  struct Case {
    const char* what;
    const char* path;
    const char* detection;
  };
  const Case cases[] = {
      {"attack", "3|Malicious Network Rdp Attack", "31975745"},
      {"intrusion", "3|Malicious Network Rdp Intrusion", "31975748"},
  };
  const std::vector<std::string> lines = LogLines(run);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string found;
    for (const std::string& line : lines) {
      if (line.starts_with("99;") && AttackField(line, 9) == c.path) found = line;
    }
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(AttackField(found, 17), "20");
    EXPECT_EQ(AttackField(found, 18), c.detection);
    EXPECT_EQ(AttackField(found, 21), "203.0.113.50");
  }

  // The source and the block period are published after the fiftieth logon.
  const auto sources = AttackItemWrites(run, "0x0101204C");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].second, json::array({"203.0.113.50"}));
  const auto active = AttackItemWrites(run, "0x0101204F");
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].second, true);
  EXPECT_EQ(active[0].first, sources[0].first);

  // Reported back, the blocked source reaches the network filter.
  const std::vector<json> blocks = AttackRecords(run, "0x00200036");
  ASSERT_EQ(blocks.size(), 1u);
  const json expected = json::parse(
      R"([{"name":"EntryList","type":"object","value":[{"IPSrc":"CB007132","PortList":[3389],"ProtocolNL":2048,"TTL":0}]}])");
  EXPECT_EQ(blocks[0]["values"], expected);
  // In the blocking mode the construction withdraws the filter's blocks once.
  const std::vector<json> unblocks = AttackRecords(run, "0x00200037");
  ASSERT_EQ(unblocks.size(), 1u);
  EXPECT_EQ(unblocks[0].value("phase", ""), "OLCtrlInitialize");

  // The intrusion blocks the account; the logon a day later lifts it.
  const auto accounts = AttackItemWrites(run, "0x01012049");
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].second, json::array({"BOB"}));
  EXPECT_EQ(accounts[1].second, json::array());
  EXPECT_EQ(active[1].second, false);
  EXPECT_EQ(active[1].first, accounts[1].first);
  EXPECT_GT(accounts[1].first, accounts[0].first);
}

}  // namespace
