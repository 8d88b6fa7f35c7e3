// The host's process-information service: what the host keeps of each
// running process for the controllers of the newer generation, handed out
// as counted entries whose first word is the process's user token.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"

// One process as the service hands it out. The user token is a 32-bit
// handle value in the agent's process (an impersonation token of the
// process's user), valid while the entry is held; the host owns the entry.
struct HostProcessInfo {
  uint32_t userToken = 0;
};

class HostProcessInfoService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{4693FFC9-4A5E-1656-6EA4-2CBA8A94D7B7}");

  // The entry of a process id with one reference for the caller, or null
  // when the host knows no such process or no token of its user.
  virtual HostProcessInfo* AcquireProcessInfo(uint64_t processId) = 0;

  // Gives back one reference of an entry AcquireProcessInfo handed out.
  virtual void ReleaseProcessInfo(HostProcessInfo* info) = 0;

 protected:
  ~HostProcessInfoService() = default;
};
