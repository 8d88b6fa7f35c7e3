// The resident size of the benchmark's own process, for the benchmarks that
// show how memory grows over many notifications.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace Vexo::Bench {

// Bytes of the process resident in memory (the second figure of
// /proc/self/statm, in pages); 0 when it cannot be read.
inline size_t ResidentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
  std::fclose(statm);
  const long pageSize = sysconf(_SC_PAGESIZE);
  return read == 2 && pageSize > 0 ? resident * static_cast<size_t>(pageSize) : 0;
}

}  // namespace Vexo::Bench
