// The record tables with a backlog of held records: a release that brings a
// count to 0 while the table holds 1k, 100k or 1M referenced records (it
// evicts the one record no holder references, writing it back), the find
// that brings it back from the agent store, and the store's find alone at
// that many stored records. Comparator in the same run: a plain hash map of
// that many records doing the same work (insert, find, erase of one key; a
// find). Per-operation cost must stay flat (or grow with the logarithm) from
// 1k to 1M rows; the ratio counter is the cost over the comparator's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bench/comparator_timing.h"
#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/records/record_tables.h"
#include "platform/maker/kvxolag/agent_state.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;
using Vexo::Bench::NanosecondsPerCall;
using Vexo::Bench::RatioTo;

// One table set over a fresh store, with `rows` path records held; kept
// between the runs of one size (making a million records takes a while).
struct HeldRows {
  explicit HeldRows(int64_t rows) {
    Agent::ResetAgentForTesting();
    BindAgentInterfaces(agent);
    set = RecordTableSet::Create(&agent);
    held.reserve(static_cast<size_t>(rows));
    for (int64_t key = 1; key <= rows; ++key) {
      PathRecord* record = nullptr;
      if (set->FindOrCreatePathRecord(&record, 0, nullptr, static_cast<uint64_t>(key)) == 0) held.push_back(record);
    }
  }
  ~HeldRows() {
    for (PathRecord* record : held) ReleasePathRecord(record, kReleaseUnchanged);
    set.reset();
    Agent::ResetAgentForTesting();
  }
  AgentInterfaceTable agent;
  std::unique_ptr<RecordTableSet> set;
  std::vector<PathRecord*> held;
};

// The rows of the last size stay until the process ends (their release at
// exit would reach the agent's store after it is gone).
HeldRows& RowsOf(int64_t rows) {
  static HeldRows* current = nullptr;
  static int64_t currentRows = -1;
  if (currentRows != rows) {
    delete current;
    current = new HeldRows(rows);
    currentRows = rows;
  }
  return *current;
}

struct PlainRecord {
  uint64_t key = 0;
  uint32_t references = 0;
};

// The comparator: a hash map of `rows` records; one call makes a record,
// finds it and erases it again.
double PlainMapNanoseconds(int64_t rows, size_t calls) {
  std::unordered_map<uint64_t, PlainRecord*> map;
  std::vector<PlainRecord> storage(static_cast<size_t>(rows) + 1);
  map.reserve(static_cast<size_t>(rows) + 1);
  for (int64_t key = 1; key <= rows; ++key) map.emplace(key, &storage[static_cast<size_t>(key)]);
  uint64_t next = static_cast<uint64_t>(rows) + 1;
  return NanosecondsPerCall(calls, [&] {
    const uint64_t key = next++;
    map.emplace(key, &storage[0]);
    auto found = map.find(key);
    benchmark::DoNotOptimize(found);
    map.erase(found);
  });
}

// Each iteration: a find that brings one record back from the store (or
// makes it the first time) and its release to count 0, which evicts it.
void BM_ReleaseWithHeldRows(benchmark::State& state) {
  HeldRows& rows = RowsOf(state.range(0));
  const uint64_t key = static_cast<uint64_t>(state.range(0)) + 1;
  for (auto _ : state) {
    PathRecord* record = nullptr;
    if (rows.set->FindOrCreatePathRecord(&record, 0, nullptr, key) != 0) {
      state.SkipWithError("find failed");
      break;
    }
    ReleasePathRecord(record, kReleaseModified);
  }
  if (rows.set->RecordCount(RecordTableId::Paths) != rows.held.size()) state.SkipWithError("eviction kept a record");
  state.counters["ratio"] = RatioTo(PlainMapNanoseconds(state.range(0), 100000));
}
BENCHMARK(BM_ReleaseWithHeldRows)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The store's find of a record it holds, among that many of its table.
void BM_StoreFind(benchmark::State& state) {
  HeldRows& rows = RowsOf(state.range(0));
  AgentRecordStore* store = rows.agent.recordStore;
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  uint64_t key = 0;
  for (auto _ : state) {
    key = key % count + 1;
    uint32_t id = 0;
    uint8_t found = 0;
    benchmark::DoNotOptimize(store->StoreFindPath(static_cast<uint32_t>(key), 0, &id, 1, &found));
    store->StoreCloseRecord(id, kReleaseUnchanged);
  }
  std::unordered_map<uint64_t, uint32_t> plain;
  plain.reserve(count);
  for (uint64_t index = 1; index <= count; ++index) plain.emplace(index, static_cast<uint32_t>(index));
  uint64_t plainKey = 0;
  state.counters["ratio"] = RatioTo(NanosecondsPerCall(100000, [&] {
    plainKey = plainKey % count + 1;
    benchmark::DoNotOptimize(plain.find(plainKey));
  }));
}
BENCHMARK(BM_StoreFind)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
