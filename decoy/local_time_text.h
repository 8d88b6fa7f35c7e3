// Event times in trace lines: a file time as local time text
// "YYYY/MM/DD hh:mm:ss.mmm" (year unpadded).
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/win_types.h"

namespace Vexo::Decoy {

// Converted with the machine's zone and the bias of the period in effect;
// a time before 1601 gives "?".
std::string FormatLocalTime(uint64_t fileTime);
std::string FormatLocalTime(const Os::FILETIME* fileTime);

}  // namespace Vexo::Decoy
