/*
 * Keeps one process-wide table that maps non-zero 32-bit handles to reader/writer sync elements
 * held by shared pointer. Create picks the next free handle under the table lock and stores a new
 * element, and destroy erases the entry under the same lock. The other calls look the handle up
 * under the lock and keep their own copy of the pointer. They then run the element operation after
 * that lock is released, so a blocked acquire never holds up the table, and an element destroyed
 * meanwhile stays alive until the call returns.
 */
#include "platform/maker/kvlalloc/sync_element_handles.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/maker/kvlalloc/sync_element.h"

namespace {

// Destroy answers this when no element has the handle.
constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
// Create answers this for a null out-pointer or a non-zero reserved argument, and destroy answers
// it for a null pointer.
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;

struct ElementTable {
  std::mutex lock;
  // Shared so that a hold taken outside the table lock keeps its element.
  std::unordered_map<uint32_t, std::shared_ptr<CSyncElement>> elements;
  // The last handle given out; create moves on from here, wraps past 0 as unsigned arithmetic
  // does, and never issues 0.
  uint32_t lastHandle = 0;

  // Hands back a copy of the stored pointer taken under the lock, or null for an unknown handle
  // such as 0, which is never stored.
  std::shared_ptr<CSyncElement> Find(uint32_t handle) {
    std::lock_guard hold(lock);
    const auto found = elements.find(handle);
    return found != elements.end() ? found->second : nullptr;
  }
};

ElementTable& TheTable() {
  static ElementTable table;
  return table;
}

template <typename Operation>
uint32_t WithElement(uint32_t handle, Operation operation) {
  // The table lock is already dropped here, so a wait inside the operation does not block other
  // handles.
  const auto element = TheTable().Find(handle);
  if (element == nullptr) {
    // Every operation answers 1 or 2, so 0 tells callers that the handle names no element.
    return 0;
  }
  return operation(*element);
}

}  // namespace

uint32_t PCreateSyncElement(uint32_t* element, uint32_t reserved1, uint32_t reserved2, uint32_t reserved3) {
  if (element == nullptr) {
    return kStatusInvalidParameter;
  }
  *element = 0;
  if (reserved1 != 0 || reserved2 != 0 || reserved3 != 0) {
    return kStatusInvalidParameter;
  }
  ElementTable& table = TheTable();
  auto created = std::make_shared<CSyncElement>();
  std::lock_guard hold(table.lock);
  // The handle is incremented first, then 0 and live handles are skipped. For example, 0xFFFFFFFF
  // wraps to 0 and the loop goes on to 1, or to 2 if 1 is still in use.
  do {
    ++table.lastHandle;
  } while (table.lastHandle == 0 || table.elements.contains(table.lastHandle));
  table.elements.emplace(table.lastHandle, std::move(created));
  *element = table.lastHandle;
  return 0;
}

uint32_t PDestroySyncElement(uint32_t* element) {
  if (element == nullptr) {
    return kStatusInvalidParameter;
  }
  ElementTable& table = TheTable();
  std::lock_guard hold(table.lock);
  // This drops only the table's reference; a call already inside WithElement keeps its own copy.
  const bool erased = table.elements.erase(*element) != 0;
  *element = 0;
  return erased ? 0 : kStatusInvalidHandle;
}

uint32_t PAdquireSyncExclusive(uint32_t element) {
  return WithElement(element, [](CSyncElement& sync) {
    sync.LockExclusive();
    return 1u;
  });
}

uint32_t PAdquireSyncLite(uint32_t element) {
  return WithElement(element, [](CSyncElement& sync) {
    sync.LockShared();
    return 1u;
  });
}

uint32_t PReleaseSyncExclusive(uint32_t element) {
  return WithElement(element, [](CSyncElement& sync) {
    sync.UnlockExclusive();
    return 1u;
  });
}

uint32_t PReleaseSyncLite(uint32_t element) {
  return WithElement(element, [](CSyncElement& sync) {
    sync.UnlockShared();
    return 1u;
  });
}

uint32_t PSyncSharedToExclusive(uint32_t element) {
  // Both answers are non-zero, so a failed atomic upgrade (2) cannot be mistaken for an unknown
  // handle (0).
  return WithElement(element, [](CSyncElement& sync) { return sync.UpgradeToExclusive() ? 1u : 2u; });
}

uint32_t PSyncExclusiveToShared(uint32_t element) {
  return WithElement(element, [](CSyncElement& sync) {
    sync.DowngradeToShared();
    return 1u;
  });
}
