// Percent-encoding of query names and values: every character but the
// unreserved ones (letters, digits, "-", ".", "_", "~") becomes %XX of its
// UTF-8 bytes, so that a "&", "=" or "#" in a value cannot add or split
// parameters. Unreserved texts stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace Vexo::Tracking {

std::u16string PercentEncode(std::u16string_view text);

}  // namespace Vexo::Tracking
