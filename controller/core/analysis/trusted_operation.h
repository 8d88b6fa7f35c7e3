// The hash knowledge cache's trust decision for an operation: the operation
// gives its file's MD5, user, token and canonical target path; the cache
// decides (special path, user rules, extensions, excluded hashes).
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Controller {

class COperationInfoBase;

// False for a null operation or without a hash knowledge cache. `token` and
// `path` (each may be null) stand in for the event's user token and
// canonical target path. With `checkHash` an operation whose files have no
// MD5 yet has its file hashed (through the record caches) when a path is
// known.
bool IsTrustedOperation(COperationInfoBase* operation, Os::HANDLE token, const char16_t* path, bool checkHash);

}  // namespace Vexo::Controller
