// The data-control record of a path. The file-record lookup and the kinds
// that have object and process records are operations of the operation
// record (operation_info.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::Controller {

struct DataControlRecord;

// Key: XXH3-64 of the upper-cased path's UTF-16 bytes. A record made here
// (existingOnly 0) takes the path, at most 260 units, and is marked
// modified. `found` may be null.
uint32_t FindDataControlRecordForPath(std::u16string_view path, DataControlRecord** record, uint8_t* found,
                                      uint8_t existingOnly);

}  // namespace Vexo::Controller
