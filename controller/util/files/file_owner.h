// Whether a file reached over the network, or lying in a folder this machine
// shares, belongs to somebody other than a given user (and other than the
// system's own accounts and the administrators).
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::Controller {

// 1. A path whose drive is not remote is looked at only when the server
//    service is present and the path's directory (up to its last '\', a
//    drive root keeping its backslash) is itself one of this machine's
//    shares; otherwise false.
// 2. The owner of the file (opened with OpenFileByNtPath, no token) is looked
//    up on this machine.
// 3. True when the owner's name is not SYSTEM or TRUSTEDINSTALLER, does not
//    begin with ADMIN, and DOMAIN\name differs from `user`, all without
//    regard to case. Any failure: false.
bool IsFileOwnedByOtherUser(std::u16string_view path, std::u16string_view user);

// The same for RunImpersonatedNoRedirect: `userText` is the user as a
// zero-terminated UTF-16 text; answers 1 or 0.
uint32_t IsFileOwnedByOtherUserCall(const char16_t* path, void* userText);

// Whether the server service runs: true unless the system is version 6.1
// and none of its devices (\Device\LanmanServer, \Device\SrvAdmin,
// \Device\Srv2) can be opened.
bool IsServerServicePresent();

}  // namespace Vexo::Controller
