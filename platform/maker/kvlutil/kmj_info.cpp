/*
 * Serialises a KMJInfo block into a byte vector, writing each header field in order and then every
 * item through one width-generic little-endian helper; an allocation failure is caught and
 * answered as -1 with the vector emptied.
 */
#include "platform/maker/kvlutil/kmj_info.h"

#include <cstddef>
#include <new>

namespace {

template <typename Number>
void KmjPut(std::vector<uint8_t>& out, Number value) {
  for (size_t index = 0; index < sizeof(Number); ++index) {
    // Lowest byte first: a uint16_t 0x1234 appends 0x34, then 0x12.
    out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * index)));
  }
}

}  // namespace

int SerializeKMJInfo(const KMJInfo* info, std::vector<uint8_t>& out) {
  out.clear();
  if (info == nullptr || (info->itemCount != 0 && info->items == nullptr)) return -1;
  try {
    // 16 header bytes (2+4+4+2+4) plus 8 per item.
    out.reserve(16 + static_cast<size_t>(info->itemCount) * 8);
    KmjPut(out, info->version);
    KmjPut(out, info->reserved1);
    KmjPut(out, info->reserved2);
    KmjPut(out, info->kind);
    KmjPut(out, info->itemCount);
    for (uint32_t index = 0; index < info->itemCount; ++index) KmjPut(out, info->items[index]);
  } catch (const std::bad_alloc&) {
    out.clear();
    return -1;
  }
  return 0;
}
