// What the controller hands out about a process (an entry of the
// process-user cache), and the controller's operations that hand it out, as
// the events use them.
#pragma once

#include <cstdint>

namespace Vexo::IoaController {

// An entry's first word is the user token of the process (a 32-bit handle
// value in the agent's process).
struct ProcessInfo {
  uint32_t userToken = 0;
};

class IProcessInfoSource {
 public:
  // The entry of a process with a reference for the caller, or null.
  virtual ProcessInfo* AcquireProcessInfo(uint64_t processId) = 0;
  virtual void ReleaseProcessInfo(ProcessInfo* info) = 0;
  // Makes an entry for the process when it has none (or none with a token
  // while one is given); true when it did.
  virtual bool UpdateProcessInfo(uint64_t processId, uint32_t userToken) = 0;
  // Housekeeping after the process ended.
  virtual void Housekeep(uint64_t processId) = 0;

 protected:
  ~IProcessInfoSource() = default;
};

}  // namespace Vexo::IoaController
