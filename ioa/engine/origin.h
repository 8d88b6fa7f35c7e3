// Origins: the pairs (event key, process key) that led to a mark or a match.
// An evaluation seeds its origin set with the event's own pair; tags and
// counted tags remember the set they were made with, and a condition that
// finds them live adds their origins back, so that a match report names every
// event and process that contributed to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace Vexo::Ioa {

// (event key, process key), ordered by first, then second.
using Origin = std::pair<uint64_t, uint64_t>;

// An ordered set of origins. Kept as a sorted vector: sets are small, are
// reset before every rule, and are copied into tags, counters and reports.
class OriginSet {
 public:
  OriginSet() = default;
  OriginSet(std::initializer_list<Origin> origins) {
    for (const Origin& origin : origins) Insert(origin);
  }

  void Insert(const Origin& origin) {
    const auto position = std::lower_bound(m_origins.begin(), m_origins.end(), origin);
    if (position == m_origins.end() || *position != origin) m_origins.insert(position, origin);
  }

  void InsertAll(const OriginSet& other) {
    for (const Origin& origin : other.m_origins) Insert(origin);
  }

  // Leaves it empty (keeps the storage).
  void Clear() { m_origins.clear(); }

  // Leaves exactly `origin` (keeps the storage).
  void Reset(const Origin& origin) {
    m_origins.clear();
    m_origins.push_back(origin);
  }

  bool Contains(const Origin& origin) const { return std::binary_search(m_origins.begin(), m_origins.end(), origin); }

  size_t size() const { return m_origins.size(); }
  bool empty() const { return m_origins.empty(); }
  auto begin() const { return m_origins.begin(); }
  auto end() const { return m_origins.end(); }

  friend bool operator==(const OriginSet&, const OriginSet&) = default;

 private:
  std::vector<Origin> m_origins;
};

}  // namespace Vexo::Ioa
