// What the antivirus handlers ask of the path records the antivirus rules
// keep.
#pragma once

#include <string_view>

namespace Vexo::Controller {

// Whether the path record of `path` (made when missing, released unchanged)
// existed and tells of a recent write: stamped less than 30 minutes ago, or
// marked as written by a tracked process.
bool IsRecentlyWrittenPath(std::u16string_view path);

}  // namespace Vexo::Controller
