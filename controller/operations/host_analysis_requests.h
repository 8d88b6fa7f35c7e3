// Requests to the host's analysis service about a file: one request per
// path in flight, shared by the callers that ask while it runs. The request
// itself, the merge of an answer into a file record and the record status
// decision are operations of the operation record (operation_info.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Vexo::Controller {

// The file name of a path: the text after its last "\"; empty for a path
// without "\" or ending in "\".
std::u16string_view FileNameOfPath(std::u16string_view path);

// Whether the path's file name equals, ignoring case, a name of the
// configured process-name list (item 0x01012010 and the built-in names).
bool IsConfiguredProcessName(std::u16string_view path);

// Paths with a request in flight (0 once every caller is done), and the
// callers that hold the entry of one path.
size_t PendingHostAnalysisCount();
uint32_t PendingHostAnalysisWaiters(std::u16string_view path);

}  // namespace Vexo::Controller
