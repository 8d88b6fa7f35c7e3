// Tests on canonical paths and file names: recycle-bin folders, the system
// and program-files folder tokens, extensions, and a case-insensitive search
// for any of a list of texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

// True when the path holds a ':' and the text two characters after its first
// ':' begins, ignoring case, with "RECYCLED\", "RECYCLER\" or
// "$Recycle.Bin\" (tried in that order); the length of the matching name,
// its backslash included, is stored in *length when asked.
bool HasRecycleBinSegment(std::u16string_view path, uint32_t* length);

// The text after the canonical path's first character begins, ignoring case,
// with "|SYSTEM|", "|SYSTEMX86|", "|SYSTEMARM|" or "|SYSTEMX8664|".
bool StartsWithSystemMacro(std::u16string_view canonicalPath);

// The same with "|PROGRAM_FILES|", "|PROGRAM_FILESX86|",
// "|PROGRAM_FILESARM|" or "|PROGRAM_FILESX8664|".
bool StartsWithProgramFilesMacro(std::u16string_view canonicalPath);

// In the file name (the text after the last '\'), the text from its last '.'
// on, the dot included; "." alone when the name has no dot.
std::u16string GetFileExtension(std::u16string_view path);
// The same as a view into `path` (of a static "." when the name has no dot).
std::u16string_view FileExtensionView(std::u16string_view path);

// The text after the last '.' of the file name, without the dot; empty when
// the name has no dot. A view into `path`.
std::u16string_view FileExtensionWithoutDot(std::u16string_view path);

// True when any item occurs in the text, both upper-cased with the process
// locale.
bool ContainsAnyNoCase(const std::vector<std::u16string>& items, std::u16string_view text);

}  // namespace Vexo::Controller
