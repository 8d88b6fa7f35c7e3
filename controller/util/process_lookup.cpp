/*
 * Holds the installed lookup in one atomic function pointer. InstallProcessLookup swaps it, and
 * IsProcessRunning loads it once per call, so the null test and the call use the same pointer.
 */
#include "controller/util/process_lookup.h"

#include <atomic>

#include "controller/util/util_trace.h"

namespace Vexo::Controller {
namespace {

std::atomic<ProcessLookup> g_lookup{nullptr};

}  // namespace

ProcessLookup InstallProcessLookup(ProcessLookup lookup) {
  return g_lookup.exchange(lookup, std::memory_order_acq_rel);
}

bool IsProcessRunning(std::u16string_view imageName, uint32_t* processId) {
  const ProcessLookup lookup = g_lookup.load(std::memory_order_acquire);
  if (lookup == nullptr) {
    UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                        "IsProcessRunning({}): no process lookup is installed; answering not running", imageName);
    return false;
  }
  return lookup(imageName, processId);
}

}  // namespace Vexo::Controller
