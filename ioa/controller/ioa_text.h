// Small text routines of the IOA controller library. Texts are UTF-16 unless
// named narrow; case-insensitive work uses the process locale, the same one
// the rule engine upper-cases with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Vexo::IoaController {

// True when the text ends with the suffix exactly (case-sensitive); an empty
// suffix always ends a text.
bool EndsWith(std::u16string_view text, std::u16string_view suffix);

// A copy of the same length with every unit upper-cased.
std::u16string ToUpperCopy(std::u16string_view text);

// False when ":\WINDOWS\WinSxS" occurs anywhere in the NUL-terminated text,
// ignoring case; true otherwise (also for a null text).
bool IsNotWinSxSPath(const char16_t* text);

// The pieces between occurrences of any of the delimiter characters, in
// order, empty pieces left out.
std::vector<std::u16string> SplitText(std::u16string_view text, std::u16string_view delimiters);

// The same for narrow text at '|'.
std::vector<std::string> SplitAtBar(std::string_view text);

// UTF-8 to UTF-16 and back through the maker's utility library; a failed
// conversion gives the empty text, and a result ends at its first NUL.
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

// The part from the last '.' (the dot included) to the end; the whole text
// when it holds no '.'.
std::u16string GetFileExtensionText(std::u16string_view name);

}  // namespace Vexo::IoaController
