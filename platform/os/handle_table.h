// The machine's table of open handles by value (not for use outside
// platform/os). Opening and closing a handle is on the road of most file
// calls, so the table keeps no node per handle: entries live in slots that
// are reused once their handle is closed, and a value is found by open
// addressing over its number. An entry stays where it is while its handle is
// open, so a pointer to it holds across other handles' adds and removes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Vexo::Os::Detail {

template <typename Entry>
class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(HandleTable&&) = default;
  HandleTable& operator=(HandleTable&&) = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Puts `entry` under `value`, which the table does not hold.
  Entry& Add(uintptr_t value, Entry&& entry);
  // Puts a value-initialised entry under `value` (which the table does not
  // hold), for the caller to fill in place.
  Entry& AddEmpty(uintptr_t value);
  // The entry under `value`; null when there is none.
  Entry* Find(uintptr_t value);
  // Removes the entry under `value` (its resources are released here);
  // false when there is none.
  bool Remove(uintptr_t value);
  size_t Size() const { return m_count; }

 private:
  struct Slot {
    uintptr_t value = 0;
    std::optional<Entry> entry;
  };

  // Handle values are multiples of 4 given out in turn: their numbers fill
  // the buckets one after another.
  size_t Home(uintptr_t value) const { return static_cast<size_t>(value >> 2) & (m_buckets.size() - 1); }
  size_t Next(size_t bucket) const { return (bucket + 1) & (m_buckets.size() - 1); }
  // The bucket holding `value`, or the empty one where the search stopped.
  size_t BucketOf(uintptr_t value) const;
  // A free slot (the buckets grown for one more entry), and the slot whose
  // entry was made put under `value`.
  Slot* TakeSlot();
  void Settle(Slot* slot, uintptr_t value);
  void Place(Slot* slot);
  void GrowBuckets();

  std::deque<Slot> m_slots;  // grows at its end only: slots never move
  std::vector<Slot*> m_freeSlots;
  std::vector<Slot*> m_buckets;  // a power of two, at most half full; null: empty
  size_t m_count = 0;
};

template <typename Entry>
Entry& HandleTable<Entry>::Add(uintptr_t value, Entry&& entry) {
  Slot* slot = TakeSlot();
  slot->entry.emplace(std::move(entry));
  Settle(slot, value);
  return *slot->entry;
}

template <typename Entry>
Entry& HandleTable<Entry>::AddEmpty(uintptr_t value) {
  Slot* slot = TakeSlot();
  slot->entry.emplace();
  Settle(slot, value);
  return *slot->entry;
}

template <typename Entry>
typename HandleTable<Entry>::Slot* HandleTable<Entry>::TakeSlot() {
  if ((m_count + 1) * 2 > m_buckets.size()) {
    GrowBuckets();
  }
  if (m_freeSlots.empty()) {
    return &m_slots.emplace_back();
  }
  Slot* slot = m_freeSlots.back();
  m_freeSlots.pop_back();
  return slot;
}

template <typename Entry>
void HandleTable<Entry>::Settle(Slot* slot, uintptr_t value) {
  slot->value = value;
  Place(slot);
  ++m_count;
}

template <typename Entry>
size_t HandleTable<Entry>::BucketOf(uintptr_t value) const {
  size_t bucket = Home(value);
  while (m_buckets[bucket] != nullptr && m_buckets[bucket]->value != value) {
    bucket = Next(bucket);
  }
  return bucket;
}

template <typename Entry>
Entry* HandleTable<Entry>::Find(uintptr_t value) {
  if (m_count == 0) {
    return nullptr;
  }
  Slot* slot = m_buckets[BucketOf(value)];
  return slot == nullptr ? nullptr : &*slot->entry;
}

template <typename Entry>
bool HandleTable<Entry>::Remove(uintptr_t value) {
  if (m_count == 0) {
    return false;
  }
  size_t hole = BucketOf(value);
  Slot* slot = m_buckets[hole];
  if (slot == nullptr) {
    return false;
  }
  // Later entries of the same run move back into the hole, so that every
  // search still meets its entry before an empty bucket.
  for (size_t bucket = Next(hole); m_buckets[bucket] != nullptr; bucket = Next(bucket)) {
    const size_t home = Home(m_buckets[bucket]->value);
    const bool staysAfterHole = hole <= bucket ? (hole < home && home <= bucket) : (hole < home || home <= bucket);
    if (!staysAfterHole) {
      m_buckets[hole] = m_buckets[bucket];
      hole = bucket;
    }
  }
  m_buckets[hole] = nullptr;
  --m_count;
  slot->value = 0;
  slot->entry.reset();
  m_freeSlots.push_back(slot);
  return true;
}

template <typename Entry>
void HandleTable<Entry>::Place(Slot* slot) {
  size_t bucket = Home(slot->value);
  while (m_buckets[bucket] != nullptr) {
    bucket = Next(bucket);
  }
  m_buckets[bucket] = slot;
}

template <typename Entry>
void HandleTable<Entry>::GrowBuckets() {
  std::vector<Slot*> old = std::move(m_buckets);
  m_buckets.assign(old.empty() ? 16 : old.size() * 2, nullptr);
  for (Slot* held : old) {
    if (held != nullptr) {
      Place(held);
    }
  }
}

}  // namespace Vexo::Os::Detail
