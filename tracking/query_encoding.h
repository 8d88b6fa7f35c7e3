// Percent-encoding of query names and values. Only what would break the
// request line or change the query's structure becomes %XX of its UTF-8
// bytes: a space, control characters, "#", "&", "=", "%", "+" and every
// character beyond ASCII. Everything else (":", ";", "/", "(" ...) is sent as
// it stands.
#pragma once

#include <string>
#include <string_view>

namespace Vexo::Tracking {

std::u16string PercentEncode(std::u16string_view text);

}  // namespace Vexo::Tracking
