// Helpers for the canonizer's callers in both generations: configured lists
// of canonical paths turned back into real paths, a path matched against a
// list of folder patterns, and the reverse name lookup of an address. Each
// uses the module's canonizer (canonizer.h).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Controller {

// Clears the destination and appends, in order, the canonizer's
// Decanonicalize ("<unknown>\<unknown>", text) of each source text that is
// not empty. The whole pass runs inside the critical section when one is
// given. Without a canonizer the texts are copied as they are.
void DecanonizePathList(const std::vector<std::u16string>& source, std::vector<std::u16string>& destination,
                        std::mutex* criticalSection);

// True at the first pattern that matches the path: the pattern in
// extended-length form, with "\*" appended unless it ends with '*' ("*"
// alone when it ends with '\'), decanonicalized for the user and matched
// with PathMatchSpecW. Runs under the lock in shared mode when one is given.
bool MatchesPathSpecList(std::u16string_view path, const std::vector<std::u16string>& patterns, CSyncElement* lock,
                         std::u16string_view user);

// The host name of a numeric address (reverse lookup, name required); false
// when it has none or sockets cannot start.
bool ReverseLookupAddress(std::u16string_view address, std::u16string& hostName);

}  // namespace Vexo::Controller
