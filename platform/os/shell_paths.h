// Shell path helpers of the simulated machine (the shell's light-weight
// utility library).
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// Whether the file text matches the pattern, MS-DOS wildcard style, ignoring
// case: '*' any run of characters ('\' included), '?' exactly one. The pattern
// may hold several patterns separated by ';', each with its leading blanks
// ignored; any one matching is enough. The pattern "*.*" matches every
// text, a name without a dot included. FALSE for a null argument.
BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR pattern);

}  // namespace Vexo::Os
