// The extended-attribute mark that flags a file for data control on NTFS
// volumes: one attribute "KVDLPPIC" with an 8-byte value, written and read
// through native calls under a user's token.
#pragma once

#include <cstdint>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

// The mark's attribute name; the controller also writes these eight
// characters as its value.
inline constexpr char kFileMarkName[] = "KVDLPPIC";
inline constexpr uint32_t kFileMarkValueSize = 8;

// Sets the attribute `name` (fewer than 255 bytes) of the file to the 8
// bytes at `value` (eight zero bytes for null). The file is opened by its
// device path (DosDeviceToPath) under the token (null: the service itself)
// for reading and writing extended attributes. False when the path does not
// fit, the file cannot be opened, NtSetEaFile is missing or fails.
bool WriteFileMarkEa(const char16_t* path, const char* name, const uint8_t* value, Os::HANDLE token);

// Reads the value of the file's "KVDLPPIC" attribute into `out` (*size bytes
// of room): on success *size gets the value's length and up to the room
// given is copied; true when the value is not empty. A failed query answers
// false with *size set to the name's length (8); a file that cannot be
// opened answers false with *size unchanged.
bool ReadFileMarkEa(const char16_t* path, uint8_t* out, uint32_t* size, Os::HANDLE token);

// Forgets the looked-up NtSetEaFile and NtQueryEaFile.
void ResetFileMarkFunctionsForTesting();

}  // namespace Vexo::Controller
