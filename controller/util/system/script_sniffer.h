// Recognising Python source in a text (a command line or a script's
// beginning).
#pragma once

#include <string_view>

namespace Vexo::Controller {

// Splits the text at ';' into its non-empty parts; true when any part
// matches, ignoring case, any of the Python patterns ("import*",
// "*def *(*):*", ...) as WildcardMatchRecursiveW matches them. The cost
// stays within the text's length times a pattern's, whatever the text.
bool IsPythonScriptText(std::u16string_view text);

}  // namespace Vexo::Controller
