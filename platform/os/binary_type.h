// The executable type of a file of the simulated machine, read from its
// image headers as Windows does.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// Types GetBinaryTypeW hands out.
inline constexpr DWORD SCS_32BIT_BINARY = 0;
inline constexpr DWORD SCS_DOS_BINARY = 1;
inline constexpr DWORD SCS_64BIT_BINARY = 6;

inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// An "MZ" image with a "PE\0\0" header: SCS_32BIT_BINARY or SCS_64BIT_BINARY
// by its optional header's magic (0x10B, 0x20B); an "MZ" image without one:
// SCS_DOS_BINARY. Anything else fails with ERROR_BAD_EXE_FORMAT; a file that
// cannot be opened or read fails with its error.
BOOL GetBinaryTypeW(LPCWSTR applicationName, DWORD* binaryType);

}  // namespace Vexo::Os
