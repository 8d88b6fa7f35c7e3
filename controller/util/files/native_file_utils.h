// A file's directory entry and identity, read through native calls that run
// under a user's token with 32-bit file-system redirection switched off
// where it would send the path elsewhere (RunImpersonatedNoRedirect). A null
// token means the service's own identity.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

// A file's entry in its parent directory.
struct FileDirectoryInfo {
  uint64_t creationTime = 0;  // file times
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint32_t sizeHigh = 0;  // end-of-file size, high half first
  uint32_t sizeLow = 0;
  uint32_t attributes = 0;
};

// The key of the file records: {the complement of the CRC-32 register (seed
// 0xFFFFFFFF) over the UTF-16 bytes of the path upper-cased with the process
// locale, size low, last write low, size high XOR last write high}.
using FileUid = std::array<uint32_t, 4>;

// Opens the file for reading (generic read, synchronize, read attributes and
// data; sharing read, write and delete; synchronous, not a directory) by its
// NT path: a leading "\\?\" or "\??\" gives way to "\??\". The open runs
// under the token. INVALID_HANDLE_VALUE when it fails or the handle is not a
// disk file; the caller closes a valid handle.
Os::HANDLE OpenFileByNtPath(std::u16string_view path, Os::HANDLE token);

// The file's own entry in its parent directory, under the thread's current
// identity: the directory is the path up to its last '\' (a drive root keeps
// its backslash), the name the rest cut at its first ':' (a stream name is
// ignored). False without a backslash, for an empty name or one with
// wildcard characters (which would select some other entry), and when the
// directory cannot be opened or holds no such entry; `info` is cleared first.
bool QueryDirectoryEntry(std::u16string_view path, FileDirectoryInfo& info);

// QueryDirectoryEntry under the token; when that fails and a token was given,
// once more under the service's own identity unless the path is a UNC path
// ("\\server\...", "\\?\UNC\..." or "\??\UNC\..."). False for an empty path.
bool GetFileDirectoryInfo(std::u16string_view path, FileDirectoryInfo& info, Os::HANDLE token);

// The later of the creation and last write times; 0 when the entry cannot be
// read.
uint64_t GetFileLatestTime(std::u16string_view path, Os::HANDLE token);

// The end-of-file size; 0 when the entry cannot be read.
uint64_t GetFileSizeByPath(std::u16string_view path, Os::HANDLE token);

// 0 with the file's identity, or 0x8000010E with all words zero when its
// directory entry cannot be read.
uint32_t ComputeFileUid(Os::HANDLE token, std::u16string_view path, FileUid& uid);
// The same, also giving the directory entry the identity was made from (all
// zero when it cannot be read), for a caller that needs more of it.
uint32_t ComputeFileUid(Os::HANDLE token, std::u16string_view path, FileUid& uid, FileDirectoryInfo& info);

// The attribute bits of the first entry that FindFirstFileW finds for the
// path (wildcards work), or -1 when there is none.
int32_t FileExists(std::u16string_view path);

}  // namespace Vexo::Controller
