// Windows Resource Protection of the simulated machine: the files the
// system protects from replacement, as the machine lists them.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// Nonzero when the machine lists the file, by its full path ignoring case,
// as a protected system file. Zero otherwise, with ERROR_FILE_NOT_FOUND; a
// non-null rpcHandle or a null name fails with ERROR_INVALID_PARAMETER.
BOOL SfcIsFileProtected(HANDLE rpcHandle, LPCWSTR protFileName);

}  // namespace Vexo::Os
