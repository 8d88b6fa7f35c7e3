// Running a file-system call on behalf of a user: the user's token is set on
// the calling thread and, when the path lies where the 32-bit file-system
// redirector would send it elsewhere, redirection is switched off for the
// thread; both are undone after the call.
#pragma once

#include <cstdint>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

// A call run by RunImpersonatedNoRedirect: it receives the path and the
// caller's context and answers a 32-bit result (an attribute word, an
// NTSTATUS, a boolean 0 or 1 ...), which the wrapper hands back unchanged.
using ImpersonatedFileCall = uint32_t (*)(const char16_t* path, void* context);

// The redirection selector passed to OSUtil_IsFileRedirectedByFs.
inline constexpr uint32_t kRedirectionQueryFlags = 11;

// 1. With a token, SetThreadToken on the current thread.
// 2. When the maker's utility library reports the path as redirected,
//    redirection is switched off for the thread (the old state kept).
// 3. function (path, context).
// 4. Redirection restored when step 2 switched it off; RevertToSelf when
//    step 1 succeeded. Answers the function's result.
// A null token runs the call under the thread's current identity.
uint32_t RunImpersonatedNoRedirect(ImpersonatedFileCall function, Os::HANDLE token, const char16_t* path,
                                   void* context);

}  // namespace Vexo::Controller
