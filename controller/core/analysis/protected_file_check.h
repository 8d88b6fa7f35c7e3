// The system's protected-file test, as the maker's utility library offers
// it to callers that bind it by name.
#pragma once

#include <string>

namespace Vexo::Controller {

// Whether the system protects the file at `path` from replacement, through
// "kvlutil.dll"'s OSUtil_IsFileProtectedW. `available` is false (and the
// answer false) while that library is not loaded or has no such function:
// the address is looked up at each use until it is found, and kept from
// then on.
bool IsSystemProtectedFile(const std::u16string& path, bool& available);

// Forgets the address found, so that a test sees the lookup again.
void ResetProtectedFileCheckForTesting();

}  // namespace Vexo::Controller
