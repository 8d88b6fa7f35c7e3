// The KVTracking program on this platform: puts its stand-in environment in
// place (VEXO_TRACKING_ENVIRONMENT) and runs the program's main function with
// the arguments as one Windows command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tracking/stand_in_environment.h"
#include "tracking/tracking_main.h"

namespace {

// Only a broken environment file gives this code; the program's own codes
// are 0, 1 and 2.
constexpr int kExitBadEnvironment = 3;

}  // namespace

int main(int argc, char** argv) {
  Vexo::Tracking::StandInEnvironment environment;
  if (const char* path = std::getenv("VEXO_TRACKING_ENVIRONMENT"); path != nullptr && *path != '\0') {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "KVTracking: cannot read the environment file %s\n", path);
      return kExitBadEnvironment;
    }
    std::stringstream content;
    content << file.rdbuf();
    try {
      environment.Install(content.str());
    } catch (const Vexo::Tracking::EnvironmentError& error) {
      std::fprintf(stderr, "KVTracking: environment %s: %s\n", path, error.what());
      return kExitBadEnvironment;
    }
  }
  const std::u16string commandLine = Vexo::Tracking::JoinArguments(argc - 1, argv + 1);
  return Vexo::Tracking::wWinMain(nullptr, nullptr, commandLine.c_str(), 0);
}
