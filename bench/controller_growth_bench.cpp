// Per-notification costs of the behaviour-monitoring controller on a machine
// whose processes run for weeks: the same notification among 1,000 to
// 1,000,000 live processes, beside the same notification among 1,000 live
// ones timed in the same run (counter per_few_live, the cost over the
// comparator's; it stays near 1 when the cost does not grow with the live
// processes).
//
// The process tree: a short-lived program started by one of the live
// processes is recorded (its ancestry walked, its node written) and then
// ends (its node marked ended), as the session fields of its lines and the
// process-end handling do. The live processes' nodes never end, so the tree
// stays above the size at which recording prunes it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/comparator_timing.h"
#include "controller/rules/lineage_process.h"
#include "controller/rules/process_tree_section.h"

namespace {

using namespace Vexo::Controller;

// A process as the tree walks it: a program whose parent is a live process,
// or a live process without a parent the history knows.
class BenchProcess final : public LineageProcess {
 public:
  BenchProcess(uint64_t uid, uint64_t parentUid) : m_uid(uid), m_parentUid(parentUid) {}
  uint64_t Uid() const override { return m_uid; }
  uint32_t ProcessId() const override { return static_cast<uint32_t>(m_uid * 4); }
  std::u16string ImagePath() const override {
    return m_parentUid != 0 ? u"C:\\Windows\\System32\\whoami.exe" : u"C:\\Program Files\\App\\service.exe";
  }
  std::unique_ptr<LineageProcess> Parent() const override {
    if (m_parentUid == 0) return nullptr;
    return std::make_unique<BenchProcess>(m_parentUid, 0);
  }

 private:
  uint64_t m_uid;
  uint64_t m_parentUid;
};

// The shared tree with `live` live processes (uids 1 to live), each the top
// of a tree of its own.
std::unique_ptr<ProcessTreeSection> TreeWithLiveProcesses(int64_t live) {
  auto section = std::make_unique<ProcessTreeSection>([] { return uint64_t{1000}; });
  for (int64_t uid = 1; uid <= live; ++uid) {
    ProcessTreeNode node;
    node.uid = static_cast<uint64_t>(uid);
    node.treeId = static_cast<uint32_t>(uid);
    node.pid = static_cast<uint64_t>(uid) * 4;
    node.alive = true;
    node.time = 1;
    section->InsertNodeForTest(node);
  }
  return section;
}

// One program started by a live process, recorded and then ended; `next`
// numbers the programs (uids above every live one).
uint32_t RecordAndEndProgram(ProcessTreeSection& section, int64_t live, uint64_t next) {
  const uint64_t uid = (uint64_t{1} << 40) + next;
  const BenchProcess program(uid, next % static_cast<uint64_t>(live) + 1);
  const uint32_t tree = section.CheckProcessLineage(program);
  section.MarkProcessTreeNodeEnded(uid);
  return tree;
}

void BM_ProgramRecordedAndEndedAmongLiveProcesses(benchmark::State& state) {
  const int64_t live = state.range(0);
  uint64_t next = 0;
  size_t nodes = 0;
  {
    const auto section = TreeWithLiveProcesses(live);
    for (auto _ : state) benchmark::DoNotOptimize(RecordAndEndProgram(*section, live, next++));
    nodes = section->NodeCount();
    if (nodes < static_cast<size_t>(live)) state.SkipWithError("a live process's node went");
  }
  // The comparator: as many programs among 1,000 live processes, on a tree
  // of its own (the last close above freed the shared state).
  constexpr int64_t kFewLive = 1000;
  const auto few = TreeWithLiveProcesses(kFewLive);
  uint64_t fewNext = 0;
  state.counters["per_few_live"] =
      Vexo::Bench::RatioTo(Vexo::Bench::NanosecondsPerCall(static_cast<size_t>(state.iterations()), [&] {
        benchmark::DoNotOptimize(RecordAndEndProgram(*few, kFewLive, fewNext++));
      }));
  state.counters["nodes"] = benchmark::Counter(static_cast<double>(nodes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgramRecordedAndEndedAmongLiveProcesses)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
