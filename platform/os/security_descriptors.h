// Security descriptors of the simulated machine: descriptors made from their
// SDDL text, handed to CreateDirectoryW through SECURITY_ATTRIBUTES and kept
// with the directory in the file side table, so that tests and the main job
// can see which descriptor a directory was created with.
//
// Only the text travels: a descriptor is the SDDL text it was made from, and
// no access check looks at it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Os {

inline constexpr DWORD SDDL_REVISION_1 = 1;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  PSECURITY_DESCRIPTOR lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// A descriptor from its SDDL text (it must begin with one of the sections
// "O:", "G:", "D:" or "S:"), freed with LocalFree; `size` (may be null)
// receives its size in bytes. FALSE with ERROR_UNKNOWN_REVISION for another
// revision than 1 and ERROR_INVALID_PARAMETER for a malformed text.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, ULONG* size);

// Inspection for tests and the main job: the SDDL text of the descriptor the
// file or directory at `path` was created with; an empty text for the
// default (inherited) security; nothing when the path does not exist.
std::optional<std::u16string> CreationSecurityDescriptorText(std::u16string_view path);

namespace Detail {

// The SDDL text of a descriptor made above; nothing for any other pointer.
std::optional<std::u16string> SecurityDescriptorText(PSECURITY_DESCRIPTOR descriptor);

}  // namespace Detail

}  // namespace Vexo::Os
