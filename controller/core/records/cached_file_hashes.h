// File hashes that read a file as seldom as possible: the hashes the record
// tables remember for the path (while its file identity is unchanged) and
// for the file identity come first; only what is still missing is computed,
// in one pass over the file, and stored back for the next caller.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

class RecordTableSet;

// MD5 (16 bytes), BLAKE2s (32) and SHA-256 (32) of the file at `path`, each
// only when its output is given. `tables` (may be null: no caches) are the
// controller's record tables; the file is opened under `token` (may be
// null). With `cacheOnly` nothing is read from the file and missing outputs
// are left as given. False when every requested hash was given; true when
// not (also for an empty path or a call that asks for nothing).
bool ComputeFileHashes(RecordTableSet* tables, std::u16string_view path, uint8_t* md5, uint8_t* blake2s,
                       uint8_t* sha256, Os::HANDLE token, bool cacheOnly);

}  // namespace Vexo::Controller
