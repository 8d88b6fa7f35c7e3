// File hashing: any combination of a file's MD5, BLAKE2s-256 and SHA-256 in
// one pass over its bytes, read through read-only mapped views of one
// allocation granule each, or with plain reads when the views cannot serve.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/maker/kvlutil/blake2s.h"
#include "platform/os/crypt_api.h"
#include "platform/os/win_types.h"

namespace Vexo::Controller {

// Computes each digest whose output is given (null: not wanted) over the
// whole content of the open, readable file (positioned anywhere). True only
// when every wanted digest was computed over every byte: a digest that could
// not be started, a view that could not be mapped and then a failed read
// pass (a read that fails, wherever in the file), or a failed finishing
// step all answer false (outputs then
// unspecified). An empty file gives the digests of no input.
bool HashFileContents(Os::HANDLE file, uint8_t* md5, uint8_t* blake2s, uint8_t* sha256);

// Feeds the bytes to each present digest (a 0 handle or a null state: absent).
void UpdateFileHashes(Os::HCRYPTHASH md5, Os::HCRYPTHASH sha256, blake2s_state* blake2s, const uint8_t* bytes,
                      size_t count);

// Writes each present digest whose output is given: MD5 first (a failure
// answers false at once), then SHA-256, then, when that succeeded, BLAKE2s.
bool FinishFileHashes(Os::HCRYPTHASH md5, Os::HCRYPTHASH sha256, blake2s_state* blake2s, uint8_t* md5Out,
                      uint8_t* blake2sOut, uint8_t* sha256Out);

}  // namespace Vexo::Controller
