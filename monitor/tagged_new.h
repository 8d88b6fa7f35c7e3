// Objects of the module live in memory of the module's tag, allocated and
// freed through the platform-call library.
#pragma once

#include <new>
#include <utility>

#include "monitor/module_ids.h"
#include "platform/maker/kvztlp/kvztlp.h"

namespace Vexo::Monitor {

// A new T in tagged memory, or null when memory runs out.
template <class T, class... Args>
T* NewTagged(Args&&... args) {
  void* memory = ZTLP_MemoryAllocate_TC(1, sizeof(T), kMemoryTag, 0, 0, 0);
  if (memory == nullptr) return nullptr;
  try {
    return new (memory) T(std::forward<Args>(args)...);
  } catch (...) {
    ZTLP_MemoryFree_TC(memory, kMemoryTag, 0, 0, 0);
    throw;
  }
}

template <class T>
void DeleteTagged(T* object) {
  if (object == nullptr) return;
  object->~T();
  ZTLP_MemoryFree_TC(object, kMemoryTag, 0, 0, 0);
}

}  // namespace Vexo::Monitor
