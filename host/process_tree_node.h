// The host's process tree as the time service answers for it: a process of
// the simulated machine with its session's kind. A process is in a remote
// session when its session is not 0 and its client protocol is not the
// console's (a Remote Desktop session, or a session the machine does not
// know).
#pragma once

#include <cstdint>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/host_time_service.h"

namespace Vexo::Host {

class ProcessTreeNode final : public Vexo::VexoObject<ProcessTreeNode, HostProcessTreeNode> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;

  // The node of a process the machine runs (or ran), or null.
  static VexoPtr<ProcessTreeNode> Find(uint64_t processId);

  bool IsSessionRemote() override { return m_remote; }

 private:
  explicit ProcessTreeNode(bool remote) : m_remote(remote) {}
  ~ProcessTreeNode() override = default;

  const bool m_remote;
};

}  // namespace Vexo::Host
