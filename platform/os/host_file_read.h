// Reading a small file of the host's own file system, such as deployment data
// that an environment setting names: only a regular file is read, and never
// more than a given number of bytes. A device (/dev/zero, /dev/urandom) or a
// pipe is refused without reading from it, and opening a pipe that has no
// writer does not wait for one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace Vexo::Os {

enum class HostFileRead : uint8_t {
  kRead,        // the bytes are the whole file
  kMissing,     // no such file
  kNotRegular,  // a folder, a device, a pipe or a socket
  kTooLarge,    // more than the limit, when opened or while it was read
  kFailed,      // it could not be opened or read
};

struct HostFile {
  HostFileRead result = HostFileRead::kFailed;
  std::vector<uint8_t> bytes;  // the file's bytes when read, else empty
  uint64_t size = 0;           // the size the file had when opened (a regular file)
};

// Reads the file at `path` when it is a regular file of at most `mostBytes`
// bytes. At most `mostBytes` + 1 bytes are ever read, so a file that grows
// while it is read is refused as too large.
HostFile ReadHostFile(const std::filesystem::path& path, uint64_t mostBytes);

}  // namespace Vexo::Os
