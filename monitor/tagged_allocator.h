// The standard containers of the module take their storage from tagged
// memory of the module. Storage of 4096 bytes or more is taken 35 bytes
// larger and handed out at the next 32-byte boundary that leaves room for a
// 32-bit word below it, which holds the distance back to the block's start
// (the free side frees from there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "monitor/module_ids.h"
#include "platform/maker/kvztlp/kvztlp.h"

namespace Vexo::Monitor {

inline constexpr size_t kAlignedStorageFrom = 4096;
inline constexpr size_t kStorageAlignment = 32;
inline constexpr size_t kAlignedStorageExtra = 35;

// Null for 0 bytes; throws std::bad_alloc when memory runs out.
inline void* AllocateTaggedStorage(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < kAlignedStorageFrom) {
    void* block = ZTLP_MemoryAllocate_TC(1, bytes, kMemoryTag, 0, 0, 0);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  if (bytes > std::numeric_limits<size_t>::max() - kAlignedStorageExtra) throw std::bad_alloc();
  auto* raw = static_cast<uint8_t*>(ZTLP_MemoryAllocate_TC(1, bytes + kAlignedStorageExtra, kMemoryTag, 0, 0, 0));
  if (raw == nullptr) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(uint32_t);
  const uintptr_t aligned = (start + kStorageAlignment - 1) & ~uintptr_t{kStorageAlignment - 1};
  uint8_t* block = raw + (aligned - reinterpret_cast<uintptr_t>(raw));
  const auto distance = static_cast<uint32_t>(block - raw);
  std::memcpy(block - sizeof(uint32_t), &distance, sizeof distance);
  return block;
}

inline void FreeTaggedStorage(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes < kAlignedStorageFrom) {
    ZTLP_MemoryFree_TC(block, kMemoryTag, 0, 0, 0);
    return;
  }
  auto* aligned = static_cast<uint8_t*>(block);
  uint32_t distance = 0;
  std::memcpy(&distance, aligned - sizeof(uint32_t), sizeof distance);
  ZTLP_MemoryFree_TC(aligned - distance, kMemoryTag, 0, 0, 0);
}

template <class T>
struct TaggedAllocator {
  using value_type = T;

  TaggedAllocator() = default;
  template <class U>
  TaggedAllocator(const TaggedAllocator<U>&) {}

  T* allocate(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateTaggedStorage(count * sizeof(T)));
  }
  void deallocate(T* block, size_t count) { FreeTaggedStorage(block, count * sizeof(T)); }

  template <class U>
  friend bool operator==(const TaggedAllocator&, const TaggedAllocator<U>&) {
    return true;
  }
};

}  // namespace Vexo::Monitor
