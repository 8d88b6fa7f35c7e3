// The data-control record's own operations: its flag word, its attached
// information block with the text derived from it, its path and its text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "controller/core/records/record_types.h"

namespace Vexo::Controller {

// The data-control record's own operations.
struct TrackedRecord {
  // ORs bits into the flag word; modified when it changed.
  static void AddFlags(DataControlRecord& record, uint32_t low, uint32_t high);
  // Assigns the flag word; marks the record modified when it changed (an
  // earlier mark stays).
  static void SetFlags(DataControlRecord& record, uint32_t low, uint32_t high);
  // Replaces the attached block with a copy (empty frees it); modified.
  static void SetBuffer(DataControlRecord& record, std::span<const uint8_t> data);
  // At most 100 units into the text (field 19); modified.
  static void SetShortName(DataControlRecord& record, std::u16string_view text);
  // At most 260 units into the path (field 17); modified.
  static void SetPath(DataControlRecord& record, std::u16string_view path);
};

}  // namespace Vexo::Controller
