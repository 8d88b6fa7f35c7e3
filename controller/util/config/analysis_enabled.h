// Whether the controller asks for analyses: the caller's request weighed
// against the agent's configuration.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// Sets the analysis flag byte:
// - enable false: 0;
// - no configuration manager, or one not ready: 1;
// - bool item 0x0400902B (from the manager's cache when it keeps it, else its
//   store): true or unreadable gives 1;
// - false: the u32 item 0x01012009 of the store handed to the controller's
//   initialisation (1 when there is none or it is unreadable): 1 when it is
//   not 0, else 0.
void ResolveAnalysisEnabled(uint8_t& analysisFlag, bool enable);

}  // namespace Vexo::Controller
