#include "controller/util/common/p_dictionary.h"

#include <utility>
#include <vector>

#include "platform/maker/kvlalloc/allocator.h"
#include "platform/maker/kvlalloc/dictionary.h"

namespace Vexo::Controller {
namespace {

// Walks the dictionary's entries, calling visit (key, value) until it answers
// false or the entries end.
template <typename Visit>
void WalkEntries(uint32_t handle, Visit visit) {
  PDictionaryFindContext context{kDictionaryFindContextSize, {}};
  uint32_t find = 0;
  void* key = nullptr;
  void* value = nullptr;
  uint32_t status = PFindFirstDictionary(handle, &context, &find, &key, &value);
  while (status == 0 && visit(key, value)) {
    status = PFindNextDictionary(find, &key, &value);
  }
  if (find != 0) {
    PFindCloseDictionary(find);
  }
}

}  // namespace

CPDictionary::~CPDictionary() {
  if (m_handle == 0) {
    return;
  }
  // Entries are removed and their blocks freed in the walk's order. An entry
  // with a null value ends the walk, and an entry with a null key is skipped
  // (the owner's comparison need not accept null): what lies there is left to
  // whoever put it in.
  if (!PIsEmptyDictionary(m_handle)) {
    std::vector<std::pair<void*, void*>> entries;
    WalkEntries(m_handle, [&](void* key, void* value) {
      if (value == nullptr) {
        return false;
      }
      entries.emplace_back(key, value);
      return true;
    });
    for (const auto& [key, value] : entries) {
      if (key != nullptr && PRemoveDictionary(m_handle, key, nullptr) == 0) {
        Pfree(key);
        Pfree(value);
      }
    }
  }
  PDestroyDictionary(m_handle);
}

uint32_t CPDictionary::Enumerate(DictionaryCallback callback, void* context) {
  if (m_handle == 0 || callback == nullptr) {
    return kDictionaryNothingWalked;
  }
  uint32_t result = kDictionaryNothingWalked;
  WalkEntries(m_handle, [&](void* key, void* value) {
    if (value == nullptr) {
      return false;
    }
    bool stop = false;
    result = callback(key, value, context, &stop);
    return !stop;
  });
  return result;
}

DictionaryInsertResult CPDictionary::InsertOrFind(void* key, void* value) {
  if (m_handle == 0) {
    return {nullptr, false};
  }
  void* stored = nullptr;
  if (PFindDictionary(m_handle, key, &stored) == kDictionaryKeyAbsent) {
    if (PInsertDictionary(m_handle, key, value, &stored) == 0) {
      return {value, true};
    }
  }
  return {stored, false};
}

void CPDictionary::RemoveFirstMatch(void* context, DictionaryMatcher matcher) {
  if (m_handle == 0 || matcher == nullptr || PIsEmptyDictionary(m_handle)) {
    return;
  }
  void* matchedKey = nullptr;
  bool matched = false;
  WalkEntries(m_handle, [&](void* key, void*) {
    if (matcher(key, context, 0) == 0) {
      matchedKey = key;
      matched = true;
      return false;
    }
    return true;
  });
  void* value = nullptr;
  if (matched && PRemoveDictionary(m_handle, matchedKey, &value) == 0) {
    Pfree(matchedKey);
    Pfree(value);
  }
}

DictionaryFindResult CPDictionary::Find(const void* key) {
  if (m_handle == 0 || key == nullptr) {
    return {nullptr, false};
  }
  void* value = nullptr;
  if (PFindDictionary(m_handle, key, &value) != 0) {
    return {nullptr, false};
  }
  return {value, true};
}

}  // namespace Vexo::Controller
