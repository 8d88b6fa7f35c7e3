// The information block of the maker's utility library that goes with a
// host analysis request: a small header and a list of 64-bit items (a time
// stamp), serialised field by field, little-endian.
#pragma once

#include <cstdint>
#include <vector>

struct KMJInfo {
  uint16_t version;
  uint32_t reserved1;
  uint32_t reserved2;
  uint16_t kind;
  uint32_t itemCount;
  const uint64_t* items;  // itemCount items; may be null only without items
};

// The serialised form: u16 version, u32, u32, u16 kind, u32 item count, then
// each item as u64. Writes it to `out` and answers 0; -1 (out left empty)
// for a null block or a count without items.
int SerializeKMJInfo(const KMJInfo* info, std::vector<uint8_t>& out);
