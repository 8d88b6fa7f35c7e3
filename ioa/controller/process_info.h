// What the controller hands out about a process (an entry of the
// process-user cache), and the controller's operations that hand it out, as
// the events use them.
#pragma once

#include <cstdint>

namespace Vexo::IoaController {

// What an event holds of a process's entry: the user token of the process
// (a 32-bit handle value in the agent's process) and the source's hold on
// the entry, which goes back with ReleaseProcessInfo. The event keeps it in
// place: holding an entry allocates nothing of the event's.
struct ProcessInfo {
  uint32_t userToken = 0;
  void* hold = nullptr;  // the source's; null while nothing is held
};

class IProcessInfoSource {
 public:
  // Fills `info` with the entry of a process and a reference for the caller;
  // false, leaving `info` as it was, when there is none.
  virtual bool AcquireProcessInfo(uint64_t processId, ProcessInfo& info) = 0;
  // Gives back the reference `info` holds and empties it; nothing for an
  // empty one.
  virtual void ReleaseProcessInfo(ProcessInfo& info) = 0;
  // Makes an entry for the process when it has none (or none with a token
  // while one is given); true when it did.
  virtual bool UpdateProcessInfo(uint64_t processId, uint32_t userToken) = 0;
  // Housekeeping after the process ended.
  virtual void Housekeep(uint64_t processId) = 0;

 protected:
  ~IProcessInfoSource() = default;
};

}  // namespace Vexo::IoaController
