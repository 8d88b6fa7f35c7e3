/*
 * Tests the process-kill helpers: command-line tokenizing, attributing a process to the root
 * process responsible for it, and collecting the ids to kill. Attribution includes tracing a
 * process started by WMI back to the wmic.exe command that asked for it. The tests also cover
 * terminating a process only when its start time matches, the protected-process check and local
 * time text. ProcessTree puts one list of processes both on a simulated machine, which termination
 * acts on, and into a host process history, which attribution reads. Start times are written in
 * milliseconds and stored as ticks after kStart.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "decoy/local_time_text.h"
#include "decoy/process_kill.h"
#include "host/process_history.h"
#include "platform/os/machine.h"
#include "platform/os/process_termination.h"
#include "platform/os/time_zone.h"

namespace Vexo::Decoy {
namespace {

constexpr uint64_t kStart = 130'000'000'000'000'000;
// Ticks of 100 ns, so one millisecond is 10,000 ticks; startMs 5000 becomes kStart + 50,000,000.
constexpr uint64_t kMs = 10'000;
const std::u16string kSystem32 = u"C:\\Windows\\System32";

struct Proc {
  uint32_t id;
  uint32_t parentId;
  std::u16string image;
  std::u16string commandLine;
  uint64_t startMs;
  // Access the simulated machine grants on the process; a narrower mask makes termination fail.
  Os::ACCESS_MASK allowed = Os::PROCESS_ALL_ACCESS;
};

// The same processes on the simulated machine and in the host's history.
class ProcessTree {
 public:
  // The history already exists from its member initializer; the builder is installed only after
  // every process is added, which is why the machine is an optional emplaced last.
  explicit ProcessTree(const std::vector<Proc>& processes) {
    Os::SimMachineBuilder builder;
    for (const Proc& p : processes) {
      builder.Process({.id = p.id,
                       .parentId = p.parentId,
                       .imagePath = p.image,
                       .commandLine = p.commandLine,
                       .creationTime = kStart + p.startMs * kMs,
                       .allowedAccess = p.allowed});
      Host::HistoryProcess known;
      known.id = p.id;
      known.parentId = p.parentId;
      known.imagePath = p.image;
      known.commandLine = p.commandLine;
      known.startTime = kStart + p.startMs * kMs;
      m_history->Add(known);
    }
    m_machine.emplace(builder.Install());
  }
  ProcessHistoryService* History() { return m_history.get(); }
  // Tests adopt the returned pointer, taking over its reference.
  HostProcessObject* Find(uint32_t id) { return m_history->FindProcess(id); }

 private:
  VexoPtr<Host::ProcessHistory> m_history = Host::ProcessHistory::Create(std::make_shared<Host::CallLog>());
  // Declared after the history, so the simulated machine is uninstalled first on destruction.
  std::optional<Os::SimMachineScope> m_machine;
};

// A workstation where cmd.exe ran wmic.exe, which had WMI start evil.exe.
std::vector<Proc> WmiAttack() {
  // Index 6 is wmic.exe (id 1200), which the timing test rewrites; evil.exe (1300) and lone.exe
  // (1500) both have the WMI provider host 800 as parent, and evil.exe starts 600 ms after
  // wmic.exe.
  return {
      {4, 0, u"System", u"", 0},
      {600, 4, kSystem32 + u"\\services.exe", u"", 1},
      {700, 600, kSystem32 + u"\\svchost.exe", u"svchost.exe -k DcomLaunch", 2},
      {800, 700, kSystem32 + u"\\wmiprvse.exe", u"wmiprvse.exe", 3},
      {1000, 0, u"C:\\Windows\\explorer.exe", u"explorer.exe", 10},
      {1100, 1000, kSystem32 + u"\\cmd.exe", u"cmd.exe", 20},
      {1200, 1100, kSystem32 + u"\\wbem\\WMIC.exe", u"wmic /node:x process call create \"evil.exe -x\"", 5000},
      {1300, 800, u"C:\\Temp\\evil.exe", u"evil.exe -x", 5600},
      {1400, 1300, u"C:\\Temp\\child.exe", u"child.exe", 5700},
      {1500, 800, u"C:\\Temp\\lone.exe", u"lone.exe", 9000},
  };
}

using Links = std::unordered_map<uint64_t, uint32_t>;

TEST(ProcessKillTest, TokenizesCommandLines) {
  const std::vector<std::string> delimiters = {" "};
  const std::vector<std::string> quotes = {"\"", "'"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"wmic process call create notepad.exe", {"wmic", "process", "call", "create", "notepad.exe"}},
      {"a  \"b c\" 'd' e\"f", {"a", "b c", "d", "e\"f"}},
      {"x \"open", {"x", "open"}},
      {"x", {}},
      {"", {}},
  };
  // Quoted groups lose their quotes, runs of delimiters yield no empty tokens, a quote inside a
  // token stays literal, an unclosed quote takes the rest of the line, and a line of a single
  // token yields no tokens at all.
  for (const auto& [text, tokens] : cases) {
    EXPECT_EQ(TokenizeCommandLine(delimiters, quotes, text), tokens) << text;
  }
  // With no delimiters the whole line is one token.
  EXPECT_EQ(TokenizeCommandLine({}, quotes, "a b"), (std::vector<std::string>{"a b"}));
}

TEST(ProcessKillTest, AttributesAWmiProcessToItsWmicCommand) {
  ProcessTree tree(WmiAttack());
  // Excluding explorer.exe makes the walk up stop at cmd.exe.
  ProcessAttribution attribution(tree.History(), {u"c:\\windows\\explorer.exe"}, kSystem32, false);
  VexoPtr<HostProcessObject> evil = VexoPtr<HostProcessObject>::Adopt(tree.Find(1300));
  EXPECT_EQ(attribution.FindWmicCreatorPid(*evil), 1200u);
  Links links;
  // The links map records each WMI hop, here from wmic.exe 1200 to the process 1300 it created.
  VexoPtr<HostProcessObject> root = VexoPtr<HostProcessObject>::Adopt(attribution.FindResponsibleRoot(1, *evil, links));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetProcessId(), 1100u);
  EXPECT_EQ(links, (Links{{1200, 1300}}));
  // Ids come back sorted and cover cmd.exe, wmic.exe, evil.exe and its child, but neither lone.exe
  // nor any system process.
  EXPECT_EQ(attribution.CollectProcessesToKill(1, *evil), (std::vector<uint64_t>{1100, 1200, 1300, 1400}));
}

TEST(ProcessKillTest, WmicMatchIsExactAndTimely) {
  struct Case {
    const char* name;
    std::u16string wmicLine;
    uint64_t wmicStartMs;
    uint64_t expected;
  };
  // The creator's command line must match exactly, case included, and it must start no more than a
  // second before the process. A start at 4500 is 5600 - 4500 = 1100 ms early and fails, 4700 is
  // 900 ms early and matches, and 5700 comes after the process.
  const std::vector<Case> cases = {
      {"capitals do not match", u"wmic PROCESS CALL CREATE \"evil.exe -x\"", 5000, 0},
      {"more than a second before", u"wmic process call create \"evil.exe -x\"", 4500, 0},
      {"after the process", u"wmic process call create \"evil.exe -x\"", 5700, 0},
      {"other arguments", u"wmic process call create \"evil.exe -y\"", 5000, 0},
      {"plain match", u"wmic process call create \"evil.exe -x\"", 4700, 1200},
  };
  for (const Case& c : cases) {
    std::vector<Proc> processes = WmiAttack();
    // Index 6 is wmic.exe in WmiAttack.
    processes[6].commandLine = c.wmicLine;
    processes[6].startMs = c.wmicStartMs;
    ProcessTree tree(processes);
    ProcessAttribution attribution(tree.History(), {}, kSystem32, false);
    VexoPtr<HostProcessObject> evil = VexoPtr<HostProcessObject>::Adopt(tree.Find(1300));
    EXPECT_EQ(attribution.FindWmicCreatorPid(*evil), c.expected) << c.name;
  }
}

TEST(ProcessKillTest, TheWalkUpStopsBelowSystemProcesses) {
  ProcessTree tree(WmiAttack());
  // No wmic.exe asked for lone.exe: its real parent is the WMI provider host,
  // which, like everything above it, is the system's and never the root.
  ProcessAttribution attribution(tree.History(), {}, kSystem32, false);
  VexoPtr<HostProcessObject> lone = VexoPtr<HostProcessObject>::Adopt(tree.Find(1500));
  // Only lone.exe itself.
  EXPECT_EQ(attribution.CollectProcessesToKill(1, *lone), (std::vector<uint64_t>{1500}));
  // Without the explorer exclusion the root is explorer.exe; the system's
  // processes stay out of the tree all the same.
  VexoPtr<HostProcessObject> evil = VexoPtr<HostProcessObject>::Adopt(tree.Find(1300));
  const std::vector<uint64_t> ids = attribution.CollectProcessesToKill(1, *evil);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1000, 1100, 1200, 1300, 1400}));
  // Even asked directly, the system's processes are not terminated: none gets an exit code.
  attribution.KillProcess({4, 600, 700, 800});
  for (const uint32_t id : {4u, 600u, 700u, 800u}) {
    EXPECT_FALSE(Os::SimProcessExitCode(id).has_value()) << id;
  }
}

TEST(ProcessKillTest, ExcludedApplicationsAreInTheTreeButNotBelowIt) {
  ProcessTree tree(WmiAttack());
  ProcessAttribution attribution(tree.History(), {u"c:\\windows\\system32\\wbem\\wmic.exe"}, kSystem32, false);
  VexoPtr<HostProcessObject> cmd = VexoPtr<HostProcessObject>::Adopt(tree.Find(1100));
  // wmic.exe is collected as part of cmd.exe's tree, but evil.exe and child.exe, reached through
  // wmic.exe, are not; explorer.exe is the root since it is not excluded here.
  EXPECT_EQ(attribution.CollectProcessesToKill(1, *cmd), (std::vector<uint64_t>{1000, 1100, 1200}));
}

TEST(ProcessKillTest, CyclesAndReusedIdsEndTheWalks) {
  // 2000 and 2001 name each other as parent, both started at 100 ms.
  ProcessTree tree({
      {2000, 2001, u"C:\\a.exe", u"a", 100},
      {2001, 2000, u"C:\\b.exe", u"b", 100},
      {2002, 2001, u"C:\\c.exe", u"c", 200},
      // The parent id names a process started after its "child": a reused id.
      {3001, 3000, u"C:\\d.exe", u"d", 100},
      {3000, 0, u"C:\\newer.exe", u"n", 500},
  });
  ProcessAttribution attribution(tree.History(), {}, kSystem32, false);
  VexoPtr<HostProcessObject> c = VexoPtr<HostProcessObject>::Adopt(tree.Find(2002));
  const std::vector<uint64_t> ids = attribution.CollectProcessesToKill(1, *c);
  // The cycle ends the walk with each of the three ids once.
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()), (std::set<uint64_t>{2000, 2001, 2002}));
  EXPECT_EQ(ids.size(), 3u);
  VexoPtr<HostProcessObject> d = VexoPtr<HostProcessObject>::Adopt(tree.Find(3001));
  // 3000 started at 500 ms, after 3001 at 100 ms, so it is not taken as the parent.
  EXPECT_EQ(attribution.CollectProcessesToKill(1, *d), (std::vector<uint64_t>{3001}));
}

TEST(ProcessKillTest, TerminatesOnlyTheProcessTheHostKnows) {
  ProcessTree tree({
      {1300, 0, u"C:\\Temp\\evil.exe", u"evil.exe", 100},
      {1400, 0, u"C:\\Temp\\guarded.exe", u"guarded.exe", 100, Os::PROCESS_QUERY_LIMITED_INFORMATION},
  });
  // Both processes' start time in ticks: kStart + 1,000,000.
  const uint64_t started = kStart + 100 * kMs;
  // A newer process under the id: nothing is terminated, ours is gone.
  EXPECT_EQ(TerminateOffendingProcess(1300, started + 1), KillOutcome::Ended);
  EXPECT_FALSE(Os::SimProcessExitCode(1300).has_value());
  EXPECT_TRUE(IsProcessAlive(1300));
  // The matching start time terminates it with exit code 0.
  EXPECT_EQ(TerminateOffendingProcess(1300, started), KillOutcome::Ended);
  EXPECT_EQ(Os::SimProcessExitCode(1300), 0u);
  EXPECT_FALSE(IsProcessAlive(1300));
  // Gone: ended at once, no retry of a bare id.
  EXPECT_EQ(TerminateOffendingProcess(1300, started), KillOutcome::Ended);
  EXPECT_EQ(TerminateOffendingProcess(9999, started), KillOutcome::Ended);
  // guarded.exe grants only limited query access, so termination fails and it keeps running.
  EXPECT_EQ(TerminateOffendingProcess(1400, started), KillOutcome::StillRunning);
  // Id 4, and on the next line a zero start time, are refused.
  EXPECT_EQ(TerminateOffendingProcess(4, started), KillOutcome::Refused);
  EXPECT_EQ(TerminateOffendingProcess(1400, 0), KillOutcome::Refused);
}

TEST(ProcessKillTest, ProtectedProcesses) {
  EXPECT_TRUE(IsProtectedProcess(0, u"", kSystem32));
  EXPECT_TRUE(IsProtectedProcess(4, u"", kSystem32));
  EXPECT_TRUE(IsProtectedProcess(9, u"\\\\?\\C:\\WINDOWS\\system32\\LSASS.exe", kSystem32));
  EXPECT_FALSE(IsProtectedProcess(9, u"C:\\Temp\\lsass.exe", kSystem32));
  EXPECT_FALSE(IsProtectedProcess(9, u"C:\\Windows\\System32\\notepad.exe", kSystem32));
}

TEST(ProcessKillTest, LocalTimeText) {
  // 7 May 2016 07:05:03.042 UTC, two hours east of UTC in daylight time.
  const uint64_t utc = 131070783030420000;
  Os::ScopedTimeZone zone({{-60, 0, -60}, Os::kTimeZoneIdDaylight});
  EXPECT_EQ(FormatLocalTime(utc), "2016/05/07 09:05:03.042");
  // The same instant split into low and high 32-bit halves, as a FILETIME holds it, must format
  // identically.
  const Os::FILETIME split{static_cast<Os::DWORD>(utc), static_cast<Os::DWORD>(utc >> 32)};
  EXPECT_EQ(FormatLocalTime(&split), "2016/05/07 09:05:03.042");
  // Tick zero is the start of 1601, shown two hours later in this zone.
  EXPECT_EQ(FormatLocalTime(uint64_t{0}), "1601/01/01 02:00:00.000");
}

}  // namespace
}  // namespace Vexo::Decoy
