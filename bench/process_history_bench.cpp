// The host stand-in's process history: a process found by its id and by its
// uid among 1,000 and 100,000 processes, beside the same key found in a
// plain hash map of the same processes (the comparator, timed in the same
// run). The call record is off, as in the other benchmarks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bench/comparator_timing.h"
#include "host/call_log.h"
#include "host/process_history.h"

namespace {

using namespace Vexo;

struct HistoryBenchFill {
  VexoPtr<Host::ProcessHistory> history;
  std::unordered_map<uint64_t, uint32_t> plain;  // key -> id
  std::vector<uint64_t> keys;                    // the keys looked up, spread over the history
};

HistoryBenchFill MakeHistoryBenchFill(size_t count, bool byUid) {
  auto log = std::make_shared<Host::CallLog>();
  log->SetRecording(false);
  HistoryBenchFill fill{Host::ProcessHistory::Create(log), {}, {}};
  for (size_t index = 0; index < count; ++index) {
    Host::HistoryProcess process;
    process.id = static_cast<uint32_t>(4 + index * 4);
    process.parentId = 4;
    process.imagePath = u"C:\\Windows\\System32\\svchost.exe";
    const uint64_t key = byUid ? (uint64_t{1} << 32) + process.id : process.id;
    fill.plain.emplace(key, process.id);
    fill.history->Add(std::move(process));
  }
  // Keys from the whole history, oldest to newest, in a scattered order.
  for (size_t step = 0; step < 1024; ++step) {
    const size_t index = (step * 7919) % count;
    const uint64_t id = 4 + index * 4;
    fill.keys.push_back(byUid ? (uint64_t{1} << 32) + id : id);
  }
  return fill;
}

void RunHistoryLookup(benchmark::State& state, bool byUid) {
  const size_t count = static_cast<size_t>(state.range(0));
  HistoryBenchFill fill = MakeHistoryBenchFill(count, byUid);
  Host::ProcessHistory& history = *fill.history;
  size_t next = 0;
  for (auto _ : state) {
    const uint64_t key = fill.keys[next++ & 1023];
    HostProcessObject* found = byUid ? history.FindProcessByUid(key) : history.FindProcess(static_cast<uint32_t>(key));
    benchmark::DoNotOptimize(found->GetProcessId());
    found->Release();
  }
  // The comparator: the same keys in a plain hash map.
  next = 0;
  const double plainNs = Bench::NanosecondsPerCall(static_cast<size_t>(state.iterations()), [&] {
    const auto found = fill.plain.find(fill.keys[next++ & 1023]);
    benchmark::DoNotOptimize(found->second);
  });
  state.counters["plain_map_ns"] = benchmark::Counter(plainNs);
  state.counters["history_per_plain_map"] = Bench::RatioTo(plainNs);
  state.SetItemsProcessed(state.iterations());
}

void BM_HistoryFindProcessById(benchmark::State& state) { RunHistoryLookup(state, false); }
BENCHMARK(BM_HistoryFindProcessById)->Arg(1000)->Arg(100000);

void BM_HistoryFindProcessByUid(benchmark::State& state) { RunHistoryLookup(state, true); }
BENCHMARK(BM_HistoryFindProcessByUid)->Arg(1000)->Arg(100000);

}  // namespace
