// The wildcard matcher on hostile input: a 32,000-unit path against patterns
// whose last segment nearly matches everywhere (a long run of one unit), with
// many '*' before it or one. Comparators in the same run: the matcher that
// backtracks to the last '*' on a mismatch (kept here only), and a plain
// case-insensitive compare of the path with a text of its length.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>

#include "bench/comparator_timing.h"
#include "controller/util/tests/backtrack_to_last_star.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/wildcard_match.h"

namespace {

using Vexo::Bench::NanosecondsPerCall;
using Vexo::Bench::RatioTo;
using Vexo::Controller::ProcessLocale;
using Vexo::Controller::WildcardMatchW;

using Vexo::Controller::Testing::BacktrackToLastStar;

bool EqualsNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ProcessLocale::ToLower(a[i]) != ProcessLocale::ToLower(b[i])) return false;
  }
  return true;
}

constexpr size_t kPathUnits = 32000;

// Argument 0: the stars before the last segment; argument 1: the last
// segment's run of 'a' (then a 'b' the path never holds).
void BM_WildcardMatchHostile(benchmark::State& state) {
  const std::u16string path(kPathUnits, u'a');
  std::u16string pattern;
  for (int64_t star = 0; star < state.range(0); ++star) pattern += u"*a";
  // Appended piece by piece: GCC 12 at -O3 warns falsely about `u"*" + text`.
  pattern += u'*';
  pattern.append(static_cast<size_t>(state.range(1)), u'a');
  pattern += u'b';
  for (auto _ : state) {
    benchmark::DoNotOptimize(WildcardMatchW(path.c_str(), pattern.c_str(), false));
    benchmark::DoNotOptimize(WildcardMatchW(path.c_str(), pattern.c_str(), true));
  }
  // Comparators: the backtracking matcher once per case (a second or so at
  // the longest segments; the benchmark's function runs several times), and
  // as many literal compares as the benchmark ran.
  static std::map<std::pair<int64_t, int64_t>, double> backtrackingByCase;
  double& backtrackingNs = backtrackingByCase[{state.range(0), state.range(1)}];
  if (backtrackingNs == 0) {
    backtrackingNs = NanosecondsPerCall(1, [&] {
      benchmark::DoNotOptimize(BacktrackToLastStar(path.c_str(), pattern.c_str(), false));
      benchmark::DoNotOptimize(BacktrackToLastStar(path.c_str(), pattern.c_str(), true));
    });
  }
  std::u16string same(kPathUnits, u'A');
  const double literalNs = NanosecondsPerCall(state.iterations(), [&] {
    benchmark::DoNotOptimize(EqualsNoCase(path, same));
    benchmark::DoNotOptimize(EqualsNoCase(same, path));
  });
  state.counters["backtracking_ns"] = benchmark::Counter(backtrackingNs);
  state.counters["literal_ns"] = benchmark::Counter(literalNs);
  state.counters["match_per_backtracking"] = RatioTo(backtrackingNs);
  state.counters["match_per_literal"] = RatioTo(literalNs);
}
BENCHMARK(BM_WildcardMatchHostile)
    ->Args({0, 8000})
    ->Args({1000, 8000})
    ->Args({8000, 1000})
    ->Args({15000, 8})
    ->Unit(benchmark::kMicrosecond);

// A last segment of 16,000 distinct units (beyond the bit-parallel search's
// budget): the pattern's preparation and a plain scan of the path.
void BM_WildcardMatchManyDistinctUnits(benchmark::State& state) {
  const std::u16string path(kPathUnits, u'a');
  std::u16string pattern = u"*";
  for (char16_t unit = 0; unit < 16000; ++unit) pattern += static_cast<char16_t>(0x4E00 + unit);
  pattern += u'*';
  for (auto _ : state) benchmark::DoNotOptimize(WildcardMatchW(path.c_str(), pattern.c_str(), false));
  std::u16string same(kPathUnits, u'A');
  const double literalNs =
      NanosecondsPerCall(state.iterations(), [&] { benchmark::DoNotOptimize(EqualsNoCase(path, same)); });
  state.counters["literal_ns"] = benchmark::Counter(literalNs);
  state.counters["match_per_literal"] = RatioTo(literalNs);
}
BENCHMARK(BM_WildcardMatchManyDistinctUnits)->Unit(benchmark::kMicrosecond);

}  // namespace
