// The tracking program's main function: gathers the facts of the machine,
// the agent and the customer and sends them as one tracking event.
#pragma once

#include <cstdint>

namespace Vexo::Tracking {

inline constexpr int kExitAttempted = 0;
inline constexpr int kExitNoOsVersion = 1;
inline constexpr int kExitNoSetup = 2;

// `commandLine` is the program's arguments as Windows hands them to the main
// function (without the program name); the last argument is reported.
// Answers the exit code: 0 one send was attempted; 1 the OS version cannot
// be read; 2 COM security, an empty argument list, no setup folder, or a
// kit that cannot be set up.
int wWinMain(void* instance, void* previousInstance, const char16_t* commandLine, int showFlag);

}  // namespace Vexo::Tracking
