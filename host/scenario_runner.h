// Replays a scenario through the deliverables, as the agent host would:
// installs a manual clock and the scenario's simulated machine, stages the
// configuration items in the host stand-in, loads each deliverable by file
// name, drives its exports in the host's order (initialise, service start,
// the steps, pre-stop, finalise), and writes what the components produced as
// JSON lines (output_writer.h).
//
// IOA controller: CtrlInitialize (host, configuration store),
// CtrlOnServiceInitEnd, then per step CtrlUpdateSigFile (signatures) or
// CtrlProcessNotification (notifications); configuration changes go through
// the host's change delivery and clock advances move the manual clock;
// finally CtrlOnServicePreStop and CtrlFinalize. The GUIDs the components
// make follow a fixed sequence, so a scenario's output repeats.
#pragma once

#include <filesystem>
#include <ostream>

#include "host/scenario.h"

namespace Vexo::Host {

// Exit codes of the main job.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;             // the run could not be completed
inline constexpr int kExitBadScenario = 2;         // the scenario is malformed
inline constexpr int kExitMissingDeliverable = 3;  // a deliverable is missing or cannot be loaded

// The file name of a deliverable in the build ("KVXIOAPLG" -> "KVXIOAPLG.so").
std::string DeliverableFileName(std::string_view deliverable);

// Runs the scenario with the deliverables of `libraryFolder`; output lines go
// to `out`, messages to `err`. Answers one of the exit codes above.
int RunScenario(const Scenario& scenario, const std::filesystem::path& libraryFolder, std::ostream& out,
                std::ostream& err);

// True once a run ended with a deliverable's thread that would not come to
// rest: that run's clock, machine, host services and libraries are kept for
// the rest of the process, and a program should end without running its
// exit handlers, which could free what such a thread still uses.
bool ReplayAbandonedThreads();

}  // namespace Vexo::Host
