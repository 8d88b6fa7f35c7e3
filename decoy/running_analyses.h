// The evidence analyses the protection object has running, each with its
// completion event. The guest's stop waits for them, but never longer than a
// bound: an analysis whose end never comes must not hold the host's stop.
// After that wait the object no longer takes verdicts, so a late one is
// dropped instead of reaching a stopped object.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/os/clock_event.h"

namespace Vexo::Decoy {

// How long the guest's stop waits for all running analyses together.
inline constexpr uint32_t kPendingAnalysesWaitMs = 30'000;

class RunningAnalyses {
 public:
  // Registers an analysis; its event is set when it ends. Null once the
  // object stopped taking analyses.
  std::shared_ptr<Os::ClockEvent> Add(int32_t id);
  // Registers an analysis under the next id (ids run from 0 and start over
  // at 0 instead of reaching 2,147,483,647), with its completion event,
  // which the analysis sets when it ends (also once the stop's wait has
  // taken it out); -1 and null once the object stopped taking analyses.
  std::pair<int32_t, std::shared_ptr<Os::ClockEvent>> File();
  void SetNextIdForTesting(int32_t next);
  // The analysis ended: its event is set and it is forgotten.
  void Complete(int32_t id);
  // Takes analyses and verdicts again (the protection object was activated).
  void Open();
  // True while verdicts are taken (until WaitForPendingAnalyses).
  bool AcceptsVerdicts() const;
  size_t Count() const;

  // Moves the running analyses out and waits for their ends, all together no
  // longer than `boundMs` on the installed clock; answers how many ended in
  // time. Verdicts are refused from then on.
  size_t WaitForPendingAnalyses(uint32_t boundMs = kPendingAnalysesWaitMs);

 private:
  mutable std::mutex m_lock;  // the analysis lock
  std::map<int32_t, std::shared_ptr<Os::ClockEvent>> m_running;
  bool m_accepting = true;
  int32_t m_nextId = 0;
};

}  // namespace Vexo::Decoy
