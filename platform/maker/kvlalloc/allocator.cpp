/*
 * Wraps the C run-time heap so that a zero-size request still yields a block, an overflowing count
 * fails, and UTF-16 strings can be duplicated.
 */
#include "platform/maker/kvlalloc/allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

void* Pmalloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* Pcalloc(size_t count, size_t size) {
  // Dividing instead of multiplying detects overflow: with size 8, any count above SIZE_MAX / 8
  // fails.
  if (size != 0 && count > SIZE_MAX / size) {
    return nullptr;
  }
  const size_t bytes = count * size;
  return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void Pfree(void* block) { std::free(block); }

char16_t* Pwcsdup(const char16_t* text) {
  if (text == nullptr) {
    return nullptr;
  }
  size_t units = 0;
  while (text[units] != u'\0') {
    ++units;
  }
  ++units;  // the terminating NUL
  auto* copy = static_cast<char16_t*>(Pmalloc(units * sizeof(char16_t)));
  if (copy != nullptr) {
    std::memcpy(copy, text, units * sizeof(char16_t));
  }
  return copy;
}
