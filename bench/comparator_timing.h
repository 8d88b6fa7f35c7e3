// Timing of a comparator inside a benchmark's own run: the comparator is
// timed by hand over as many calls as the benchmark made, and the ratio of
// the benchmark to it is left to the reporter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <ctime>

namespace Vexo::Bench {

// The calling thread's CPU time in nanoseconds: the clock the benchmark's
// own time is read from, so that time the thread spends waiting for a core
// on a busy machine counts on neither side of a ratio.
inline double ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// CPU nanoseconds per call of `call` over `count` calls.
template <typename Call>
double NanosecondsPerCall(size_t count, Call&& call) {
  const double start = ThreadCpuNanoseconds();
  for (size_t index = 0; index < count; ++index) {
    call();
  }
  return (ThreadCpuNanoseconds() - start) / static_cast<double>(count);
}

// The benchmark's own time per iteration over `comparatorNs`: only its rate
// is known here, so the ratio is finished by the reporter's inversion.
inline benchmark::Counter RatioTo(double comparatorNs) {
  return benchmark::Counter(comparatorNs * 1e-9,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace Vexo::Bench
