// Tests the notification handling and the directory tasks ask of a path: is
// it a decoy directory, a user's Desktop, a temporary profile.
#pragma once

#include <string>
#include <string_view>

#include "decoy/decoy_directory_list.h"

namespace Vexo::Decoy {

// The path without "\\?\", lower-cased (ASCII), with a final '\', as the
// decoy directory set holds its paths.
std::string DecoyDirectoryKey(std::u16string_view path);

// True when the path, in the set's form, is in the set; never for an empty
// path.
bool IsDecoyDirectory(std::u16string_view path, const DecoyDirectorySet& set);

// True for "<profiles folder>\<one folder>\desktop", ignoring ASCII case and a
// leading "\\?\" (a final '\' does not match).
bool IsUserDesktopDirectory(std::u16string_view path);

// True when the ProfileList entry whose folder is `folder` marks a temporary
// profile (State bit 0x800, or without a readable State a folder named "temp"
// or "temp.*"), and also when no entry names the folder; false when an entry
// names it and none is temporary, or when ProfileList cannot be opened.
bool IsTemporaryProfile(std::u16string_view folder);

}  // namespace Vexo::Decoy
