// The path-pattern matcher beside a plain case-insensitive comparison of the
// same texts: 100 patterns over paths of 260 characters, and hostile
// patterns (50 '*' runs in one component, 50 "**" components) against a
// path of 32,000 characters. The matcher places each run once, so its time
// grows with the length of the texts, not with the ways '*' could split them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/comparator_timing.h"
#include "controller/rules/path_pattern.h"
#include "controller/util/text/text_compare.h"

namespace {

using namespace Vexo::Controller;
using Vexo::Bench::NanosecondsPerCall;
using Vexo::Bench::RatioTo;

// The comparator: both texts upper-cased and compared whole.
bool LiteralCompare(const std::u16string& path, const std::u16string& pattern) {
  return ToUpperW(path) == ToUpperW(pattern);
}

std::vector<std::u16string> HundredPatterns() {
  std::vector<std::u16string> patterns = {
      u"3|APPDATA|/*",
      u"3|LOCAL_APPDATA|/*",
      u"3|COMMON_APPDATA|/*",
      u"3|RECYCLED|/*",
      u"3|SYSTEMDRIVE|/*",
      u"3|/*",
      u"3|PROFILE|/APPDATA/*",
      u"4|*",
      u"3|APPDATA|/*/*",
      u"3|COMMON_APPDATA|/*/*",
      u"3|INTERNET_CACHE|/*",
      u"3|WINDOWS|/TEMP/*",
      u"3|TEMP|/*",
      u"3|TEMP|/LOW/*",
      u"3|PROFILE|/*",
      u"3|STARTUP|/*",
      u"3|LOCAL_APPDATA|/**/*",
      u"3|COMMON_APPDATA|/**/*",
      u"3|APPDATA|/**/*",
      u"2|/**/*",
      u"5|/**/*",
      u"3|*/**/WSCRIPT.EXE",
      u"3|*/**/Cscript.exe",
      u"3|*/**/PowerShell.exe",
  };
  for (int i = 0; patterns.size() < 100; ++i) {
    patterns.push_back(u"3|PROGRAM_FILES|/Vendor" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                       u"/**/bin/*tool?" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"*.exe");
  }
  return patterns;
}

std::vector<std::u16string> PathsOf260() {
  std::vector<std::u16string> paths;
  const char16_t* heads[] = {u"3|APPDATA|", u"3|PROGRAM_FILES|", u"3|TEMP|", u"3|SYSTEM|"};
  for (int i = 0; i < 16; ++i) {
    std::u16string path = heads[i % 4];
    int depth = 0;
    while (path.size() < 240) path += u"\\folder" + std::u16string(1, static_cast<char16_t>(u'a' + (depth++ % 26)));
    path += u"\\setup_tool" + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".exe";
    path.resize(260, u'x');
    paths.push_back(path);
  }
  return paths;
}

void BM_HundredPatternsOverPathsOf260(benchmark::State& state) {
  const std::vector<std::u16string> patterns = HundredPatterns();
  const std::vector<std::u16string> paths = PathsOf260();
  size_t calls = 0;
  for (auto _ : state) {
    for (const std::u16string& path : paths) {
      for (const std::u16string& pattern : patterns) {
        benchmark::DoNotOptimize(MatchPathPattern(path, pattern));
      }
    }
    ++calls;
  }
  const double comparator = NanosecondsPerCall(calls, [&] {
    for (const std::u16string& path : paths) {
      for (const std::u16string& pattern : patterns) benchmark::DoNotOptimize(LiteralCompare(path, pattern));
    }
  });
  state.counters["ratio_to_literal"] = RatioTo(comparator);
}
BENCHMARK(BM_HundredPatternsOverPathsOf260);

// 50 '*' runs in the last component against a component of 'a's that has no
// 'b': a matcher that backtracks tries every split of the text among them.
void BM_FiftyStarRunsAgainstLongPath(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::u16string component;
  for (int i = 0; i < 50; ++i) component += u"*a";
  component += u"*b";
  const std::u16string pattern = u"3|TEMP|/" + component;
  const std::u16string path = u"3|TEMP|\\" + std::u16string(length - 8, u'a');
  size_t calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MatchPathPattern(path, pattern));
    ++calls;
  }
  const double comparator = NanosecondsPerCall(calls, [&] { benchmark::DoNotOptimize(LiteralCompare(path, path)); });
  state.counters["ratio_to_literal"] = RatioTo(comparator);
  state.SetBytesProcessed(static_cast<int64_t>(calls * length * sizeof(char16_t)));
}
BENCHMARK(BM_FiftyStarRunsAgainstLongPath)->Arg(8000)->Arg(16000)->Arg(32000);

// 50 "**" components with a component between each against a path of
// 16,000 one-letter components that never ends in the last one.
void BM_FiftyAnyDepthRunsAgainstLongPath(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::u16string pattern = u"3|TEMP|";
  for (int i = 0; i < 50; ++i) pattern += u"/**/a*";
  pattern += u"/**/b";
  std::u16string path = u"3|TEMP|";
  while (path.size() + 2 <= length) path += u"\\a";
  size_t calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MatchPathPattern(path, pattern));
    ++calls;
  }
  const double comparator = NanosecondsPerCall(calls, [&] { benchmark::DoNotOptimize(LiteralCompare(path, path)); });
  state.counters["ratio_to_literal"] = RatioTo(comparator);
  state.SetBytesProcessed(static_cast<int64_t>(calls * length * sizeof(char16_t)));
}
BENCHMARK(BM_FiftyAnyDepthRunsAgainstLongPath)->Arg(8000)->Arg(16000)->Arg(32000);

}  // namespace
