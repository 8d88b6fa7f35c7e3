// Seam towards the behaviour object of the detection settings, which is not
// part of this library: the global switch (item 0x01012035, "GLB") and the
// switch of behaviour 1000 that it keeps. The behaviour object installs its
// reader when it is made; until then both switches count as off, and a trace
// says that no reader is installed.
#pragma once

namespace Vexo::Controller {

struct BehaviorSwitches {
  bool global = false;
  bool behavior1000 = false;
};

using BehaviorSwitchReader = BehaviorSwitches (*)();

// Installs `reader` (null: none) and answers the one it replaces.
BehaviorSwitchReader InstallBehaviorSwitchReader(BehaviorSwitchReader reader);

// The switches through the installed reader; both off without one.
BehaviorSwitches ReadBehaviorSwitches();

}  // namespace Vexo::Controller
