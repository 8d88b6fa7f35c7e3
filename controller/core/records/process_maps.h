// Small shared state keyed by process or by text, each object guarded by its
// own lock: the process maps (a 32-bit value per process), the per-process
// name counts and the bounded set of recently seen texts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "controller/util/channels/name_counts.h"
#include "controller/util/channels/seen_text_set.h"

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

// a - b in seconds.
double DiffTime(int64_t a, int64_t b);

}  // namespace Vexo::Controller
