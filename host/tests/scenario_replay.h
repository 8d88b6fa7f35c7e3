// Replays a bundled vexo-host scenario for the end-to-end tests: runs the
// vexo-host program of this build (VEXO_HOST_PROGRAM) on a scenario of the
// examples folder (VEXO_EXAMPLES_DIR) and hands back the JSON lines it
// printed. A target that compiles scenario_replay.cpp defines both.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Vexo::Host::Testing {

struct ScenarioRun {
  int exitCode = -1;                  // vexo-host's exit code; -1 when it did not exit normally
  std::vector<nlohmann::json> lines;  // every line it printed, parsed
};

// The examples folder of the source tree.
std::filesystem::path ExamplesFolder();

// The whole content of a file; empty when it cannot be read.
std::string ReadTextFile(const std::filesystem::path& path);

// The data-file key kept beside the examples (ioa_network_datafile.key), in
// hexadecimal, without its line end.
std::string ExampleDataFileKey();

// Runs vexo-host on `scenario` (a path, or a file name in the examples
// folder) with the data-file key `dataFileKey` (none when empty); no
// data-file setting of the caller's environment applies. Its standard error
// is discarded.
ScenarioRun ReplayScenario(const std::filesystem::path& scenario, const std::string& dataFileKey = {});

// The behaviour log lines (output lines of kind "log") of a run, in order.
std::vector<std::string> LogLines(const ScenarioRun& run);

}  // namespace Vexo::Host::Testing
