// The back end of the host's request for the real path behind a canonical
// text that the controller wrote into a log line: looked up among the log
// object's remembered paths, never by reversing the canonical form.
#pragma once

#include <cstdint>

#include "controller/util/paths/remembered_path_list.h"

namespace Vexo::Controller {

// With a suffix and a canonical text ("d|..."), the entry of the same key;
// otherwise the entry whose lower-cased canonical text equals the text
// lower-cased (for a text without the "d|" form, compared with the entry's
// text after its first two characters). The newest match answers.
// - 0: the real path and its NUL copied, *size = its length;
// - 0x80000101: an argument is null;
// - 0x80000105: the buffer (capacity *size) cannot hold the path and its
//   NUL; *size = the path's length, the buffer untouched;
// - 0x8000010E: no entry matches.
// Nothing is written into the buffer unless the answer is 0.
uint32_t DecanonicalizePathForExport(RememberedPathList& list, const char16_t* text, const char16_t* suffix,
                                     char16_t* buffer, uint32_t* size);

}  // namespace Vexo::Controller
