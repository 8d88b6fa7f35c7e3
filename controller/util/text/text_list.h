// Lists of texts: splitting at delimiters, '|'-joined lists and the merge of
// two '|'-lists that keeps the ten most recent items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

// Splits at every occurrence of `delimiter`. Pieces between delimiters are
// kept when keepEmpty is set or they are not empty; the rest after the last
// delimiter is kept only when it is not empty, so a trailing delimiter never
// gives a trailing empty piece. An empty delimiter gives the whole text as
// one piece (none for an empty text).
std::vector<std::u16string> SplitW(std::u16string_view text, std::u16string_view delimiter, bool keepEmpty);

// The same on narrow text, where a piece ends at any byte of the
// zero-terminated set `delimiters`. An empty (or null) set gives the whole
// text as one piece (none for an empty text).
std::vector<std::string> SplitA(std::string_view text, const char* delimiters, bool keepEmpty);

// The items joined with "|" between them; an empty list gives the empty text.
std::u16string JoinBarW(const std::vector<std::u16string>& items);
std::string JoinBarA(const std::vector<std::string>& items);

// a with every item of b moved to the end in b's order (the first equal item
// of a is removed, exact comparison), keeping only the last 10 items.
std::vector<std::string> MergeRecentListA(const std::vector<std::string>& a, const std::vector<std::string>& b);

// MergeRecentListA over two '|'-lists (empty pieces dropped), joined with
// "|" again.
std::string MergeBarListsA(std::string_view a, std::string_view b);

}  // namespace Vexo::Controller
