// A set of 64-bit keys that remembers their order of arrival and, when it
// grows beyond its limit, forgets its oldest keys in one batch, so that
// trimming happens once per batch of new keys rather than on every insert.
// Not guarded: its owners hold their own lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

namespace Vexo::Controller {

class BoundedKeySet {
 public:
  // Holding more than `limit` keys after an insert removes the `trimCount`
  // oldest.
  BoundedKeySet(size_t limit, size_t trimCount);

  // True when the key was new and is now remembered.
  bool Insert(uint64_t key);

  bool Contains(uint64_t key) const { return m_keys.contains(key); }
  size_t Size() const { return m_keys.size(); }
  void Clear();

 private:
  const size_t m_limit;
  const size_t m_trimCount;
  std::unordered_set<uint64_t> m_keys;
  std::deque<uint64_t> m_arrivalOrder;  // oldest first
};

}  // namespace Vexo::Controller
