// The process-wide behaviour object as the other layers reach it, and the
// framework's behaviour seam served from it. The controller core owns the
// object: it creates it, publishes it here and clears it before deleting it.
#pragma once

#include <memory>

#include "controller/rules/behavior_base.h"
#include "managers/controller_hooks.h"

namespace Vexo::Controller {

// Makes the behaviour object of the generation (R16 at agent version
// "03.20.00.0000" and above), loads its detection settings and, for R15,
// resets its hook exclusions. Null when it cannot be made.
std::unique_ptr<CBehaviorBase> CreateBehaviourObject(bool r16, IVexoInterface* host, IConfigurable* store,
                                                     std::string excludedAccountId);

// The published object; null before creation and after destruction.
CBehaviorBase* TheBehaviourObject();
void SetBehaviourObject(CBehaviorBase* object);

// The framework's behaviour seam, answered from the published object (and
// neutral values without one).
BehaviourObjectHooks& TheBehaviourLayerHooks();

}  // namespace Vexo::Controller
