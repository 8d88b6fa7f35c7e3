/*
 * Tests classification bytes against two sets. Classification 8 moves from set A to set B when
 * flag bit 0x10 is set and both behaviour switches are on.
 */
#include "controller/util/config/classification_sets.h"

#include "managers/controller_hooks.h"

namespace Vexo::Controller {
namespace {

// Classification 8 under the flag bit with both switches on.
bool SwitchedEight(uint32_t flags) {
  // Without the flag bit the behaviour object is never asked.
  if ((flags & kClassificationSwitchFlag) == 0) {
    return false;
  }
  bool global = false;
  bool behaviour1000 = false;
  BehaviourHooks().ReadBehaviourSwitches(&global, &behaviour1000);
  return global && behaviour1000;
}

}  // namespace

bool MatchesClassificationSetA(uint8_t classification, uint32_t flags) {
  switch (classification) {
    case 1:
      return true;
    case 8:
      // For 8, sets A and B always disagree, so exactly one of them matches.
      return !SwitchedEight(flags);
    default:
      return false;
  }
}

bool MatchesClassificationSetB(uint8_t classification, uint32_t flags) {
  switch (classification) {
    case 0:
    case 5:
      return true;
    case 8:
      return SwitchedEight(flags);
    default:
      return false;
  }
}

}  // namespace Vexo::Controller
