// LineHashTable: the line store's tables keyed by hashes of line keys
// (XXH3 values). Open addressing with linear probing in one array of slots:
// a look-up reads one run of neighbouring slots instead of a bucket, the
// node before its chain and the node itself, and a key added again after a
// clear costs no allocation. A clear forgets every key; a key removed alone
// leaves no mark behind (the keys after it in its run move back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Vexo::Controller {

// `Mix` gives a key's 64-bit hash; the slot is taken from its top bits after
// a multiplication, so keys that differ only in a few bits still spread. The
// table doubles before more than LoadNumerator / LoadDenominator of its
// slots would be used: half by default; a table that grows large and is
// rarely searched for a missing key may fill further to need fewer pages.
template <typename Key, typename Value, typename Mix, size_t LoadNumerator = 1, size_t LoadDenominator = 2>
class LineHashTable {
  static_assert(LoadNumerator < LoadDenominator && LoadNumerator * 4 <= LoadDenominator * 3);

 public:
  // The value kept for `key`, value-initialised and added when missing;
  // `added` (when given) tells which. The reference holds until the next
  // addition or clear.
  Value& FindOrAdd(const Key& key, bool* added = nullptr) {
    if ((m_size + 1) * LoadDenominator > m_slots.size() * LoadNumerator) Grow();
    size_t at = SlotOf(key);
    for (;;) {
      Slot& slot = m_slots[at];
      if (!slot.used) {
        slot.key = key;
        slot.value = Value{};
        slot.used = true;
        ++m_size;
        if (added != nullptr) *added = true;
        return slot.value;
      }
      if (slot.key == key) {
        if (added != nullptr) *added = false;
        return slot.value;
      }
      at = (at + 1) & (m_slots.size() - 1);
    }
  }

  const Value* Find(const Key& key) const {
    if (m_size == 0) return nullptr;
    size_t at = SlotOf(key);
    for (;;) {
      const Slot& slot = m_slots[at];
      if (!slot.used) return nullptr;
      if (slot.key == key) return &slot.value;
      at = (at + 1) & (m_slots.size() - 1);
    }
  }
  bool Contains(const Key& key) const { return Find(key) != nullptr; }
  // Asks for the first slot of `key`'s run to be brought into the cache, so
  // that look-ups of several tables wait for their memory together rather
  // than one after another.
  void Prefetch(const Key& key) const {
    if (!m_slots.empty()) __builtin_prefetch(&m_slots[SlotOf(key)], 1);
  }
  size_t Size() const { return m_size; }
  Value* Find(const Key& key) { return const_cast<Value*>(static_cast<const LineHashTable&>(*this).Find(key)); }

  // Removes `key`; false when it was not kept. Each later key of the run
  // whose own slot does not lie between the hole and it moves into the
  // hole, so that every key stays reachable from its own slot.
  bool Erase(const Key& key) {
    if (m_size == 0) return false;
    const size_t mask = m_slots.size() - 1;
    size_t hole = SlotOf(key);
    for (;;) {
      if (!m_slots[hole].used) return false;
      if (m_slots[hole].key == key) break;
      hole = (hole + 1) & mask;
    }
    for (size_t next = (hole + 1) & mask; m_slots[next].used; next = (next + 1) & mask) {
      const size_t home = SlotOf(m_slots[next].key);
      if (((next - home) & mask) >= ((next - hole) & mask)) {
        m_slots[hole] = std::move(m_slots[next]);
        hole = next;
      }
    }
    m_slots[hole] = Slot{};
    --m_size;
    return true;
  }

  // Forgets every key. The slots stay for the keys that follow unless
  // there are more than `keptSlots` of them, whose room is given back.
  void Clear(size_t keptSlots) {
    if (m_slots.size() > keptSlots) {
      std::vector<Slot>().swap(m_slots);
      m_shift = 64;
    } else if (m_size != 0) {
      for (Slot& slot : m_slots) slot.used = false;
    }
    m_size = 0;
  }

  // Calls visit(key, value) for every key kept, in no particular order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Slot& slot : m_slots) {
      if (slot.used) visit(slot.key, slot.value);
    }
  }

 private:
  struct Slot {
    Key key{};
    Value value{};
    bool used = false;
  };
  static constexpr size_t kFirstSlots = 64;

  size_t SlotOf(const Key& key) const { return static_cast<size_t>((Mix{}(key)*0x9E3779B97F4A7C15ULL) >> m_shift); }

  // Twice the slots (the first time kFirstSlots), every key placed again.
  void Grow() {
    const size_t slots = m_slots.empty() ? kFirstSlots : m_slots.size() * 2;
    std::vector<Slot> old(slots);
    old.swap(m_slots);
    unsigned bits = 0;
    while ((size_t{1} << bits) < slots) ++bits;
    m_shift = 64 - bits;
    for (Slot& slot : old) {
      if (!slot.used) continue;
      size_t at = SlotOf(slot.key);
      while (m_slots[at].used) at = (at + 1) & (m_slots.size() - 1);
      m_slots[at] = std::move(slot);
    }
  }

  std::vector<Slot> m_slots;  // a power of two of them, at most the load used
  size_t m_size = 0;
  unsigned m_shift = 64;  // 64 minus the bits of the slot count
};

}  // namespace Vexo::Controller
