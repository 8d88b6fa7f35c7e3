// The agent's install folder, from the product's setup key in the registry.
#pragma once

#include <string>
#include <string_view>

namespace Vexo::Controller {

// The setup key below HKEY_LOCAL_MACHINE (32-bit view) and its value.
inline constexpr char16_t kSetupKeyPath[] = u"SOFTWARE\\Tarsk Direzoze\\Vexo Av\\Setup";
inline constexpr char16_t kSetupPathValue[] = u"Path";

// The "Path" value of the setup key (at most 260 characters), read again at
// every call; empty when the key or the value is missing or unreadable.
std::u16string GetInstallPath();

// GetInstallPath read once per process and kept: the first non-empty answer
// is kept for the life of the library; while there is none, every call asks
// the registry again, so a path written after the first call is still found.
std::u16string GetCachedInstallPath();

// GetCachedInstallPath without copying a kept path: a view of the kept one
// (kept texts stay valid for the life of the process), or of `read`, into
// which the registry's answer is read while none is kept.
std::u16string_view CachedInstallPathView(std::u16string& read);

// Forgets the kept path, so that a test on another staged machine reads it
// again.
void ResetInstallPathCacheForTesting();

}  // namespace Vexo::Controller
