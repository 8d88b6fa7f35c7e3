// Shared predicates of the controller's queues: the release of one reference
// of a counted object, and the two gates the data-control manager hangs on
// its worker queues.
#pragma once

#include <cstdint>

class IVexoInterface;

namespace Vexo::Controller {

// The item that switches data control's queue off when false.
inline constexpr uint32_t kItemDataControlQueueSwitch = 0x01012040;

// Gives back one reference; true when it was the last and the object is
// deleted. Null: false.
bool ReleaseRefCounted(IVexoInterface* object);

// What the gates ask of the data-control manager. The manager installs its
// implementation while it lives; until then the default answers "not
// active" and "the analysis works", and says so in a trace.
class DataControlGateState {
 public:
  virtual ~DataControlGateState() = default;
  virtual bool IsActive();
  // Whether the host's analysis works (set initially; cleared while the
  // manager has recorded it down).
  virtual bool IsAnalysisWorking();
};

// Installs `state` (null: the default) and answers what it replaces.
DataControlGateState* InstallDataControlGateState(DataControlGateState* state);

// False when the host's store answers false for item 0x01012040; otherwise
// whether the data-control manager is active.
bool DataControlQueueGate();

// False without a controller; otherwise whether the data-control manager has
// recorded the host's analysis as not working.
bool AnalysisDownQueueGate();

}  // namespace Vexo::Controller
