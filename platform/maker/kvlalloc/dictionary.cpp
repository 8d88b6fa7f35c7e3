/*
 * Keeps every dictionary and walk in one process-wide registry under a single lock, each reached
 * by a 32-bit handle from a shared counter. Each entry point locks, looks up its handle and works
 * on a std::map ordered by the caller's comparison. A walk holds an iterator into that map.
 * Removal moves any walk past the erased entry first, and destroying a dictionary zeroes the
 * dictionary field of its walks.
 */
#include "platform/maker/kvlalloc/dictionary.h"

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct KeyOrder {
  PDictionaryCompare compare;
  // Turns the three-way comparison into the strict less-than that std::map needs; two keys for
  // which compare answers 0 count as one key.
  bool operator()(const void* a, const void* b) const { return compare(a, b) < 0; }
};

using EntryMap = std::map<const void*, void*, KeyOrder>;

struct Dictionary {
  explicit Dictionary(PDictionaryCompare compare) : entries(KeyOrder{compare}) {}
  EntryMap entries;
};

// A walk remembers the entry it hands out next, so that removing the entry
// it handed out last does not disturb it.
struct Walk {
  // The owning dictionary's handle, or 0 once that dictionary was destroyed; 0 is never handed
  // out, so Find then fails.
  uint32_t dictionary;
  // Valid only under the lock and while its entry exists; map iterators survive inserts and erases
  // of other entries.
  EntryMap::iterator next;
};

// Every dictionary and walk of the process, under one lock: each call is
// short, and the lock also keeps a walk's position valid while another
// thread removes entries.
struct Registry {
  std::mutex lock;
  std::unordered_map<uint32_t, std::unique_ptr<Dictionary>> dictionaries;
  std::unordered_map<uint32_t, Walk> walks;
  uint32_t lastHandle = 0;

  // A handle in use by neither table, never 0.
  uint32_t NewHandle() {
    // Dictionaries and walks draw from one counter and both tables are checked, so a walk handle
    // never equals a dictionary handle; after wrap-around 0 is skipped.
    do {
      ++lastHandle;
    } while (lastHandle == 0 || dictionaries.contains(lastHandle) || walks.contains(lastHandle));
    return lastHandle;
  }

  Dictionary* Find(uint32_t handle) {
    const auto found = dictionaries.find(handle);
    return found != dictionaries.end() ? found->second.get() : nullptr;
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

uint32_t PCreateDictionary(PDictionaryCompare compare, uint32_t flags, uint32_t* dictionary) {
  if (dictionary == nullptr) {
    return kDictionaryInvalidParameter;
  }
  *dictionary = 0;
  // *dictionary was already set to 0, so these failures leave it at 0.
  if (compare == nullptr || flags != 0) {
    return kDictionaryInvalidParameter;
  }
  Registry& registry = TheRegistry();
  std::lock_guard hold(registry.lock);
  const uint32_t handle = registry.NewHandle();
  registry.dictionaries.emplace(handle, std::make_unique<Dictionary>(compare));
  *dictionary = handle;
  return 0;
}

uint32_t PDestroyDictionary(uint32_t dictionary) {
  Registry& registry = TheRegistry();
  std::lock_guard hold(registry.lock);
  if (registry.dictionaries.erase(dictionary) == 0) {
    return kDictionaryInvalidHandle;
  }
  // Walks are kept, not erased: their handles stay open until PFindCloseDictionary, and the zeroed
  // field makes PFindNextDictionary answer kDictionaryInvalidHandle.
  for (auto& [handle, walk] : registry.walks) {
    if (walk.dictionary == dictionary) {
      walk.dictionary = 0;
    }
  }
  return 0;
}

uint32_t PInsertDictionary(uint32_t dictionary, void* key, void* value, void** storedValue) {
  Registry& registry = TheRegistry();
  std::lock_guard hold(registry.lock);
  Dictionary* found = registry.Find(dictionary);
  if (found == nullptr) {
    return kDictionaryInvalidHandle;
  }
  // emplace never overwrites: for an existing key, entry points at the old entry and inserted is
  // false, so the old value is reported.
  const auto [entry, inserted] = found->entries.emplace(key, value);
  if (storedValue != nullptr) {
    *storedValue = entry->second;
  }
  return inserted ? 0 : kDictionaryKeyExists;
}

uint32_t PFindDictionary(uint32_t dictionary, const void* key, void** value) {
  if (value == nullptr) {
    return kDictionaryInvalidParameter;
  }
  Registry& registry = TheRegistry();
  std::lock_guard hold(registry.lock);
  Dictionary* found = registry.Find(dictionary);
  if (found == nullptr) {
    return kDictionaryInvalidHandle;
  }
  const auto entry = found->entries.find(key);
  if (entry == found->entries.end()) {
    return kDictionaryKeyAbsent;
  }
  *value = entry->second;
  return 0;
}

uint32_t PRemoveDictionary(uint32_t dictionary, const void* key, void** value) {
  Registry& registry = TheRegistry();
  std::lock_guard hold(registry.lock);
  Dictionary* found = registry.Find(dictionary);
  if (found == nullptr) {
    return kDictionaryInvalidHandle;
  }
  const auto entry = found->entries.find(key);
  if (entry == found->entries.end()) {
    return kDictionaryKeyAbsent;
  }
  if (value != nullptr) {
    *value = entry->second;
  }
  // Walks about to hand out this entry move on to the one after it.
  const auto after = std::next(entry);
  for (auto& [handle, walk] : registry.walks) {
    // The handle test comes first so that an iterator is only compared with iterators of the same
    // map.
    if (walk.dictionary == dictionary && walk.next == entry) {
      walk.next = after;
    }
  }
  found->entries.erase(entry);
  return 0;
}

bool PIsEmptyDictionary(uint32_t dictionary) {
  Registry& registry = TheRegistry();
  std::lock_guard hold(registry.lock);
  Dictionary* found = registry.Find(dictionary);
  return found == nullptr || found->entries.empty();
}

uint32_t PFindFirstDictionary(uint32_t dictionary, PDictionaryFindContext* context, uint32_t* find, void** key,
                              void** value) {
  if (find == nullptr) {
    return kDictionaryInvalidParameter;
  }
  *find = 0;
  // *find is already 0 here, so a bad context or out pointer leaves no walk to close.
  if (context == nullptr || context->size != kDictionaryFindContextSize || key == nullptr || value == nullptr) {
    return kDictionaryInvalidParameter;
  }
  Registry& registry = TheRegistry();
  std::lock_guard hold(registry.lock);
  Dictionary* found = registry.Find(dictionary);
  if (found == nullptr) {
    return kDictionaryInvalidHandle;
  }
  const uint32_t handle = registry.NewHandle();
  // The walk starts at begin(); for an empty map that is end(), yet the walk is still registered
  // and must be closed.
  Walk& walk = registry.walks.emplace(handle, Walk{dictionary, found->entries.begin()}).first->second;
  *find = handle;
  if (walk.next == found->entries.end()) {
    return kDictionaryNoMoreEntries;
  }
  *key = const_cast<void*>(walk.next->first);
  *value = walk.next->second;
  // Advancing right after handing out an entry lets the caller remove that entry without
  // disturbing the walk.
  ++walk.next;
  return 0;
}

uint32_t PFindNextDictionary(uint32_t find, void** key, void** value) {
  if (key == nullptr || value == nullptr) {
    return kDictionaryInvalidParameter;
  }
  Registry& registry = TheRegistry();
  std::lock_guard hold(registry.lock);
  const auto walk = registry.walks.find(find);
  if (walk == registry.walks.end()) {
    return kDictionaryInvalidHandle;
  }
  Dictionary* found = registry.Find(walk->second.dictionary);
  if (found == nullptr) {
    return kDictionaryInvalidHandle;
  }
  if (walk->second.next == found->entries.end()) {
    return kDictionaryNoMoreEntries;
  }
  *key = const_cast<void*>(walk->second.next->first);
  *value = walk->second.next->second;
  ++walk->second.next;
  return 0;
}

uint32_t PFindCloseDictionary(uint32_t find) {
  Registry& registry = TheRegistry();
  std::lock_guard hold(registry.lock);
  // Closing frees only the walk; the dictionary and its entries are untouched.
  return registry.walks.erase(find) != 0 ? 0 : kDictionaryInvalidHandle;
}
