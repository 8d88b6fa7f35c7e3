// Wildcard matching of texts ('*' any run of characters, '?' one character),
// ignoring case with the process locale.
#pragma once

#include <string_view>

namespace Vexo::Controller {

// Matches the zero-terminated text against the pattern, backtracking to the
// last '*' on a mismatch (lower-case mapping). Answers the position in the
// text where the match ended (the text's end for a whole match), or null for
// no match or a null argument. With allowPrefix, a pattern used up before the
// text matches at the position reached: "note" matches "notepad.exe" there.
const char16_t* WildcardMatchW(const char16_t* text, const char16_t* pattern, bool allowPrefix);

// Matches the whole text against the whole pattern, trying every position for
// each '*' in turn (upper-case mapping). An empty pattern matches only an
// empty text; a '?' takes one position whether or not the text has a
// character there, so the text must have exactly the pattern's length at its
// end.
bool WildcardMatchRecursiveW(std::u16string_view text, std::u16string_view pattern);

}  // namespace Vexo::Controller
