// OrderedKeyTable: entries by 64-bit key (hashes of key texts), kept in
// the order they were added in blocks that never move and found through an
// open-addressing index of the keys' places: a look-up reads one run of
// neighbouring slots instead of a bucket, the node before its chain and the
// node itself, and an addition allocates only a block now and then and the
// index's growth.
//
// Its walk gives the entries in the order a std::unordered_map<uint64_t, ...>
// filled by the same additions gives them: that order depends on nothing but
// the keys added and their sequence, so it is rebuilt when walked (a whole
// table at a time, off the road that adds) and what the walk writes keeps
// the order it always had. Entries are never removed one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <unordered_map>
#include <utility>

#include "controller/log/line_hash_table.h"

namespace Vexo::Controller {

template <typename Entry>
class OrderedKeyTable {
 public:
  // The entry of `key`; when missing, `make()` gives the entry added. The
  // flag tells which. The pointer holds until the next addition. When
  // make() or an allocation throws, the table is as it was.
  template <typename Make>
  std::pair<Entry*, bool> FindOrAdd(uint64_t key, Make&& make) {
    // One look-up of the index both finds the key and holds its new place.
    bool added = false;
    uint32_t& place = m_places.FindOrAdd(key, &added);
    if (!added) return {&m_entries[place].entry, false};
    try {
      m_entries.push_back(Keyed{key, make()});
    } catch (...) {
      m_places.Erase(key);
      throw;
    }
    place = static_cast<uint32_t>(m_entries.size() - 1);
    return {&m_entries.back().entry, true};
  }

  // Brings the index slot of `key` into the cache ahead of FindOrAdd.
  void Prefetch(uint64_t key) const { m_places.Prefetch(key); }

  size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }

  // Forgets every entry. The index keeps its room for up to `keptEntries`
  // entries that follow; a larger one is given back.
  void Clear(size_t keptEntries) {
    m_entries.clear();
    m_places.Clear(2 * keptEntries);
  }

  // Calls visit(key, entry) for every entry in the order of an unordered
  // map filled by the same additions. Without the memory to rebuild that
  // order, the entries come in the order they were added: none is left out.
  template <typename Visit>
  void WalkInMapOrder(Visit&& visit) const {
    std::unordered_map<uint64_t, uint32_t> order;
    try {
      for (size_t place = 0; place < m_entries.size(); ++place) {
        order.emplace(m_entries[place].key, static_cast<uint32_t>(place));
      }
    } catch (const std::bad_alloc&) {
      for (const Keyed& keyed : m_entries) visit(keyed.key, keyed.entry);
      return;
    }
    for (const auto& [key, place] : order) visit(key, m_entries[place].entry);
  }

  // Calls visit(key, entry) in the order the entries were added.
  template <typename Visit>
  void WalkInAddedOrder(Visit&& visit) const {
    for (const Keyed& keyed : m_entries) visit(keyed.key, keyed.entry);
  }

 private:
  struct Keyed {
    uint64_t key;
    Entry entry;
  };
  // The keys are hashes already; the index spreads them by its own
  // multiplication.
  struct SameKey {
    uint64_t operator()(uint64_t key) const { return key; }
  };

  std::deque<Keyed> m_entries;
  LineHashTable<uint64_t, uint32_t, SameKey> m_places;
};

}  // namespace Vexo::Controller
