// A drive path in the NT device form that native file calls take.
#pragma once

#include <cstddef>

namespace Vexo::Controller {

// Units of DosDeviceToPath's output buffer.
inline constexpr size_t kDevicePathUnits = 1024;

// Writes into `out` (kDevicePathUnits units) the drive's device name (from
// QueryDosDeviceW of the letter and ':' before the first ':') followed by the
// path after that ':'; a mapped network drive's redirector element
// (\Device\LanmanRedirector\;Z:<session>\...) becomes \Device\MUP\... The
// output is cut at kDevicePathUnits units and then has no NUL (callers treat
// that as a failure). The output is empty (true) for a path without ':' or a
// drive without a device; false only for a null buffer.
bool DosDeviceToPath(const char16_t* path, char16_t* out);

}  // namespace Vexo::Controller
