/*
 * Measures waits on the platform's monotonic millisecond clock. Elapsed time is clamped to 0 when
 * the start lies ahead.
 */
#include "controller/operations/operation_timeout.h"

#include "platform/os/clock.h"

namespace Vexo::Controller {

CTimeout::CTimeout() : m_start(Now()) {}

uint64_t CTimeout::Now() { return Os::MonotonicMilliseconds(); }

uint64_t CTimeout::GetElapsedMs() const {
  const uint64_t now = Now();
  return now > m_start ? now - m_start : 0;
}

}  // namespace Vexo::Controller
