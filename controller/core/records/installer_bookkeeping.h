// The controller's installer bookkeeping: its installer-process registry
// (the list shared by every controller of the process) and the process-uid
// cache of its own through which the registry names processes; the facts
// of an operation the registry reads, and the patch-tool ancestry asked of
// the host's process history.
#pragma once

#include <cstdint>

#include "controller/core/records/process_history_queries.h"
#include "controller/util/system/installer_registry.h"

namespace Vexo::Controller {

class COperationInfoBase;

// A walk up the process history stops after this many parents (a history
// whose parents form a loop ends there).
inline constexpr int kPatcherAncestryMostSteps = 64;

class InstallerBookkeeping {
 public:
  // Follows the operation (every operation of the generic path that is not
  // dropped before it); an installer-written file's record gets flag
  // 0x200000.
  void RecordInstallerProcess(COperationInfoBase& operation);
  // Whether the operation is installer work for a detection.
  bool IsInstallerOperation(COperationInfoBase& operation, uint32_t detectionCode);

  InstallerRegistry& Registry() { return m_registry; }

 private:
  InstallerRegistry m_registry;
  ProcessUidCache m_uids;
};

// Whether the process or an ancestor is the patch tool ("Quellbriskern.exe").
bool IsPatcherAncestry(ProcessHistoryService* service, uint64_t processId);

}  // namespace Vexo::Controller
