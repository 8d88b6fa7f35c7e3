#include "platform/maker/kvlutil/crc32.h"

#include <zlib.h>

uint32_t CRC32_Mem(const void* data, size_t size, uint32_t crc) {
  if (data == nullptr || size == 0) {
    return crc;
  }
  // zlib complements the register on entry and on exit; undo both to expose
  // the raw register.
  const uLong standard = crc32_z(~crc, static_cast<const Bytef*>(data), size);
  return ~static_cast<uint32_t>(standard);
}
