// vexo-host: the main job. Loads the deliverables the way the agent host does,
// replays a scenario through them and writes what they produced as JSON lines
// on standard output (see the README for both formats).
//
//   vexo-host [--lib-dir DIR] SCENARIO.json
//
// DIR holds the deliverables by file name; by default the build's lib folder
// beside the folder of this program. Exit codes: 0 done, 1 the run failed,
// 2 bad usage or a malformed scenario (the message names the step),
// 3 a deliverable is missing or cannot be loaded.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "host/scenario.h"
#include "host/scenario_runner.h"

namespace {

constexpr std::string_view kUsage = "usage: vexo-host [--lib-dir DIR] SCENARIO.json\n";

// <folder of this program>/../lib, where the build puts the deliverables.
std::filesystem::path DefaultLibraryFolder(const char* argv0) {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) program = std::filesystem::absolute(argv0, error);
  return program.parent_path().parent_path() / "lib";
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path libraryFolder;
  std::string scenarioPath;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--lib-dir" && index + 1 < argc) {
      libraryFolder = argv[++index];
    } else if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return Vexo::Host::kExitSuccess;
    } else if (!argument.starts_with("-") && scenarioPath.empty()) {
      scenarioPath = argument;
    } else {
      std::cerr << kUsage;
      return Vexo::Host::kExitBadScenario;
    }
  }
  if (scenarioPath.empty()) {
    std::cerr << kUsage;
    return Vexo::Host::kExitBadScenario;
  }
  if (libraryFolder.empty()) libraryFolder = DefaultLibraryFolder(argv[0]);

  try {
    const Vexo::Host::Scenario scenario = Vexo::Host::LoadScenarioFile(scenarioPath);
    const int code = Vexo::Host::RunScenario(scenario, libraryFolder, std::cout, std::cerr);
    std::cout.flush();
    if (Vexo::Host::ReplayAbandonedThreads()) {
      std::cerr.flush();
      std::_Exit(code);
    }
    return code;
  } catch (const Vexo::Host::ScenarioError& error) {
    std::cerr << "vexo-host: " << scenarioPath << ": " << error.what() << "\n";
    return Vexo::Host::kExitBadScenario;
  } catch (const std::exception& error) {
    std::cerr << "vexo-host: " << error.what() << "\n";
    return Vexo::Host::kExitFailure;
  }
}
