// CTimeout: the moment an operation started to wait, on the process's
// monotonic clock (platform/os, which tests drive by hand), and the
// milliseconds since then.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class CTimeout {
 public:
  // Starts now.
  CTimeout();

  // The current stamp of the clock, in ms.
  static uint64_t Now();

  uint64_t GetStart() const { return m_start; }
  void SetStart(uint64_t stamp) { m_start = stamp; }
  // Milliseconds since the start (0 when the start lies ahead).
  uint64_t GetElapsedMs() const;

 private:
  uint64_t m_start;
};

}  // namespace Vexo::Controller
