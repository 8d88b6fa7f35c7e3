// Text helpers of the rule engine, over the one text module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Vexo::Ioa {

// An upper-cased copy, unit by unit (the length never changes).
std::u16string ToUpperCopy(std::u16string_view text);
// The same into `upper`, which keeps its storage.
void ToUpperInto(std::u16string_view text, std::u16string& upper);

// UTF-8 to UTF-16. Ill-formed input gives the empty text; the result ends at
// its first NUL.
std::u16string Utf8ToWide(std::string_view text);

// The text after the last "." of a path; the whole text when it holds none.
std::u16string_view GetFileExtensionText(std::u16string_view path);

// The path up to and including its last backslash; none without a backslash.
std::optional<std::u16string_view> GetDirectoryPart(std::u16string_view path);

// The text up to its first NUL (the whole text when it holds none).
std::u16string_view UpToNul(std::u16string_view text);

}  // namespace Vexo::Ioa
