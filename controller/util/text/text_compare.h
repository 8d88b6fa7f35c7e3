// Case-insensitive comparisons and case mapping of wide texts, all with the
// process locale unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

// Compares at most `count` units of each text ignoring case: negative, 0 or
// positive.
int CompareNoCaseN(std::u16string_view a, std::u16string_view b, size_t count);

// Equality ignoring case. A null zero-terminated text equals nothing.
bool EqualsNoCaseW(std::u16string_view a, std::u16string_view b);
bool EqualsNoCaseSz(std::u16string_view text, const char16_t* zeroTerminated);

// True when some item of the list equals the text ignoring case; false for an
// empty list or a null text.
bool ContainsNoCaseW(const char16_t* text, const std::vector<std::u16string>& items);

// Tries the `count` items in order and stops at the first hit. Without
// asSubstring an item hits when it equals the whole text with the run-time
// library's case rules (only ASCII letters fold); with asSubstring when it
// occurs anywhere in the text ignoring case (process locale), and an empty
// text never hits. Null texts and items never hit.
bool MatchesAnyNoCase(const char16_t* text, const char16_t* const* items, uint32_t count, bool asSubstring);

// Prefix and suffix tests ignoring case; false when the prefix or suffix is
// longer than the text, true for an empty one. A null suffix never matches.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);
bool EndsWithNoCase(std::u16string_view text, const char16_t* suffix);

// Case-sensitive prefix test.
bool StartsWithW(std::u16string_view text, std::u16string_view prefix);

// Unit-by-unit case mappings; the length never changes.
std::u16string ToUpperW(std::u16string_view text);
std::u16string ToLowerW(std::u16string_view text);

// Removes every trailing U+0020 in place (tabs and other blanks stay).
void TrimTrailingSpacesW(std::u16string& text);

}  // namespace Vexo::Controller
