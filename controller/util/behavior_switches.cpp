/*
 * One process-wide reader pointer decides the behaviour switches. InstallBehaviorSwitchReader
 * swaps it atomically and hands back the previous reader. ReadBehaviorSwitches calls whichever
 * reader is installed, or traces and answers both switches off.
 */
#include "controller/util/behavior_switches.h"

#include <atomic>

#include "controller/util/util_trace.h"

namespace Vexo::Controller {
namespace {

std::atomic<BehaviorSwitchReader> g_reader{nullptr};

}  // namespace

BehaviorSwitchReader InstallBehaviorSwitchReader(BehaviorSwitchReader reader) {
  return g_reader.exchange(reader, std::memory_order_acq_rel);
}

BehaviorSwitches ReadBehaviorSwitches() {
  const BehaviorSwitchReader reader = g_reader.load(std::memory_order_acquire);
  // A null reader, whether never installed or installed as null, gives default-constructed
  // switches, so both are false.
  if (reader == nullptr) {
    UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                        "behaviour switches: no reader is installed; both count as off");
    return {};
  }
  return reader();
}

}  // namespace Vexo::Controller
