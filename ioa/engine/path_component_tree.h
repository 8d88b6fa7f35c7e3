// PathComponentTree: one process-wide tree of path components that turns a
// file path into a stable file key. Every folder name is stored once; the
// key of a path is the address of its interned file leaf, so the same path
// text gives the same key in every rule set, and file maps compare pointers
// rather than texts. Nodes live until the process ends.
//
// Components compare exactly (same UTF-16 units): paths that differ in case
// or in prefix (C:\x and \\?\C:\x) are different files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Ioa {

struct PathFileLeaf;

// The key of a file: its leaf in the tree. Every path has one, the empty
// path too.
using FileKey = const PathFileLeaf*;

// The components of a path, the file name first and the head last. A leading
// "\\?\" or "\??\" stays in the head (\\?\C:\a gives a, \\?\C:); a trailing
// backslash gives an empty file name; a path without a backslash after its
// prefix gives itself, so the empty path gives one empty component.
std::vector<std::u16string_view> SplitPathComponents(std::u16string_view path);

// The key of a path, adding its folders and leaf to the tree when new.
FileKey FindOrAddPathNode(std::u16string_view path);

}  // namespace Vexo::Ioa
