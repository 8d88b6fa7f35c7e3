// Splitting a text into its non-empty pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

// The pieces between occurrences of the delimiter text, empty pieces dropped
// (SplitW without keepEmpty): ";a;;b;" at ";" gives "a" and "b". The
// callers pass one-character delimiters (";" or "\").
std::vector<std::u16string> SplitAnyOfW(std::u16string_view text, std::u16string_view delimiter);

}  // namespace Vexo::Controller
