// SplitKeyTable: a LineHashTable keyed by 64-bit hashes, split into
// 2^PartBits tables that grow apart. A table that only grows (the sockets
// seen within a day) doubles one part at a time: the addition that makes a
// part grow moves that part's keys alone, so no single addition stalls on
// placing every key again, and the memory grows in small steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "controller/log/line_hash_table.h"

namespace Vexo::Controller {

template <typename Value, unsigned PartBits, size_t LoadNumerator, size_t LoadDenominator>
class SplitKeyTable {
  static_assert(PartBits > 0 && PartBits < 16);

 public:
  // The keys are hashes already: their low bits choose the part and the
  // part spreads them by its own multiplication.
  Value& FindOrAdd(uint64_t key, bool* added = nullptr) {
    bool fresh = false;
    Value& value = PartOf(key).FindOrAdd(key, &fresh);
    if (fresh) ++m_size;
    if (added != nullptr) *added = fresh;
    return value;
  }
  const Value* Find(uint64_t key) const { return PartOf(key).Find(key); }
  void Prefetch(uint64_t key) const { PartOf(key).Prefetch(key); }
  bool Erase(uint64_t key) {
    if (!PartOf(key).Erase(key)) return false;
    --m_size;
    return true;
  }
  size_t Size() const { return m_size; }

  // Calls visit(key, value) for every key kept, part after part.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Part& part : m_parts) part.ForEach(visit);
  }

 private:
  struct SameKey {
    uint64_t operator()(uint64_t key) const { return key; }
  };
  using Part = LineHashTable<uint64_t, Value, SameKey, LoadNumerator, LoadDenominator>;
  static constexpr uint64_t kPartMask = (uint64_t{1} << PartBits) - 1;

  Part& PartOf(uint64_t key) { return m_parts[key & kPartMask]; }
  const Part& PartOf(uint64_t key) const { return m_parts[key & kPartMask]; }

  std::array<Part, size_t{1} << PartBits> m_parts;
  size_t m_size = 0;
};

}  // namespace Vexo::Controller
