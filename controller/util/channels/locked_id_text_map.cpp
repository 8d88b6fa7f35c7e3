/*
 * Holds the controller's one LockedIdTextMap behind an atomic pointer and implements its
 * lock-guarded map operations.
 */
#include "controller/util/channels/locked_id_text_map.h"

#include <atomic>
#include <exception>

#include "controller/util/common/util_trace.h"

namespace Vexo::Controller {
namespace {

std::atomic<LockedIdTextMap*> g_instance{nullptr};

}  // namespace

void LockedIdTextMap::Put(uint64_t key, const std::u16string& text) {
  std::lock_guard hold(m_lock);
  try {
    m_texts.insert_or_assign(key, text);
  } catch (const std::exception&) {
    // Out of memory: the entry is not stored.
  }
}

bool LockedIdTextMap::Contains(uint64_t key) const {
  std::lock_guard hold(m_lock);
  return m_texts.contains(key);
}

void LockedIdTextMap::Remove(uint64_t key) {
  std::lock_guard hold(m_lock);
  m_texts.erase(key);
}

// The trace is written only when Contains found the entry; Contains and Remove each take the lock
// on their own, and erasing an absent key does nothing.
void LockedIdTextMap::Take(uint64_t key) {
  LockedIdTextMap* instance = Instance();
  if (instance == nullptr || !instance->Contains(key)) {
    return;
  }
  UtilTrace().Message(kTraceFlagSharedState, Os::kTraceLevelVerbose, kTraceIdTextTaken,
                      "process key {}: its text entry is removed", key);
  instance->Remove(key);
}

void LockedIdTextMap::CreateInstance() {
  auto* created = new LockedIdTextMap();
  LockedIdTextMap* expected = nullptr;
  // Only the first creation installs its map; a later call finds the pointer already set and
  // deletes its own map.
  if (!g_instance.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    delete created;
  }
}

// Swapping in null first stops Instance from returning the map being deleted; deleting null, when
// no instance exists, does nothing.
void LockedIdTextMap::DestroyInstance() { delete g_instance.exchange(nullptr, std::memory_order_acq_rel); }

LockedIdTextMap* LockedIdTextMap::Instance() { return g_instance.load(std::memory_order_acquire); }

}  // namespace Vexo::Controller
