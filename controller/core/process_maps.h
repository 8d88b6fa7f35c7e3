// Small shared state keyed by process or by text, each object guarded by its
// own lock: the process maps (a 32-bit value per process), the per-process
// name counts and the bounded set of recently seen texts.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "controller/util/channels/name_counts.h"

namespace Vexo::Controller {

// A 32-bit value (a set of flag bits) per process key.
class ProcessMap {
 public:
  // Whether the key is present and `mask` is null, 0 or wholly set in its
  // value.
  bool TestProcessFlags(uint64_t key, const uint32_t* mask) const;
  // Replaces the key's value.
  void SetProcessMapValue(uint64_t key, uint32_t value);
  void EraseProcessKey(uint64_t key);

 private:
  mutable std::mutex m_lock;
  std::map<uint64_t, uint32_t> m_values;
};

// Keys of recently seen texts, at most 5,000: above it the oldest 1,000 go.
class SeenTextSet {
 public:
  static constexpr size_t kLimit = 5000;
  static constexpr size_t kTrim = kLimit * 20 / 100;

  SeenTextSet();
  // Whether the text was new to the set.
  bool InsertSeenText(std::u16string_view text);
  size_t Size() const;

 private:
  mutable std::mutex m_lock;
  std::unordered_set<uint64_t> m_keys;
  std::list<uint64_t> m_order;  // newest first
};

// a - b in seconds.
double DiffTime(int64_t a, int64_t b);

}  // namespace Vexo::Controller
