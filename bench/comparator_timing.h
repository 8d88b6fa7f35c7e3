// Timing of a comparator inside a benchmark's own run: the comparator is
// timed by hand over as many calls as the benchmark made, and the ratio of
// the benchmark to it is left to the reporter.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

namespace Vexo::Bench {

// Nanoseconds per call of `call` over `count` calls.
template <typename Call>
double NanosecondsPerCall(size_t count, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t index = 0; index < count; ++index) {
    call();
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / static_cast<double>(count);
}

// The benchmark's own time per iteration over `comparatorNs`: only its rate
// is known here, so the ratio is finished by the reporter's inversion.
inline benchmark::Counter RatioTo(double comparatorNs) {
  return benchmark::Counter(comparatorNs * 1e-9,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace Vexo::Bench
