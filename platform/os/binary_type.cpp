/*
 * Classifies an executable by reading its headers through the native file calls. The first 64
 * bytes must begin with "MZ". The 32-bit little-endian value at 0x3C gives the position of the
 * image header, and a "PE\0\0" signature there, followed by the optional header's magic, decides
 * between 32-bit and 64-bit. The two helpers build words from little-endian bytes whatever the
 * host's byte order is. Once the open succeeds, every path closes the handle before returning.
 */
#include "platform/os/binary_type.h"

#include <cstdint>
#include <cstring>

#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"

namespace Vexo::Os {
namespace {

// Reads `size` bytes at `offset`; false when the file is shorter.
bool ReadBinaryTypeBytes(HANDLE file, uint32_t offset, void* buffer, DWORD size) {
  // Passing no high part means the offset is taken as a signed LONG, and the caller keeps it at or
  // below 0x10000000.
  if (SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  DWORD read = 0;
  // A short file makes ReadFile succeed with fewer bytes (a 40-byte file asked for 64), and this
  // counts as a failed read.
  return ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

uint16_t BinaryTypeWord(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

uint32_t BinaryTypeDword(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

BOOL GetBinaryTypeW(LPCWSTR applicationName, DWORD* binaryType) {
  if (applicationName == nullptr || binaryType == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HANDLE file = CreateFileW(applicationName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  // The DOS header's "MZ" and the offset of the image header (e_lfanew).
  uint8_t dos[64] = {};
  bool known = ReadBinaryTypeBytes(file, 0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z';
  // DOS is the default: an MZ file whose PE header is missing, unreadable or past the cap stays
  // SCS_DOS_BINARY.
  DWORD type = SCS_DOS_BINARY;
  if (known) {
    // "PE\0\0", the 20-byte file header, then the optional header's magic.
    uint8_t image[26] = {};
    // The bytes 80 00 00 00 at 0x3C give offset 0x80, so the signature is read at byte 128.
    const uint32_t offset = BinaryTypeDword(dos + 0x3C);
    if (offset <= 0x10000000 && ReadBinaryTypeBytes(file, offset, image, sizeof image) &&
        std::memcmp(image, "PE\0\0", 4) == 0) {
      // The 4-byte signature plus the 20-byte file header put the magic at byte 24.
      const uint16_t magic = BinaryTypeWord(image + 24);
      if (magic == 0x10B) {
        type = SCS_32BIT_BINARY;
      } else if (magic == 0x20B) {
        type = SCS_64BIT_BINARY;
      } else {
        // A PE file with an unknown magic fails instead of falling back to DOS.
        known = false;
      }
    }
  }
  CloseHandle(file);
  if (!known) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return 0;
  }
  *binaryType = type;
  return 1;
}

}  // namespace Vexo::Os
