// Tags and counted tags: the marks that rules leave on entities for later
// rules to test.
//
// Times are u64 counts of 1e-9 s on the event clock. An expiry of 0 means
// "never"; an entry is live at `now` while now < expiry and expired from its
// expiry on.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ioa/engine/origin.h"
#include "ioa/engine/value_type.h"
#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Ioa {

inline constexpr uint64_t kNeverExpires = 0;
inline constexpr uint64_t kUnitsPerSecond = 1'000'000'000;

// Lifetimes of 0 and 999999 seconds never expire.
inline constexpr uint32_t kLifetimeForever = 0;
inline constexpr uint32_t kLifetimeForeverAlso = 999999;

// The expiry of a mark made at `eventTime` that lives `lifetimeSeconds`.
uint64_t ExpiryFromLifetime(uint32_t lifetimeSeconds, uint64_t eventTime);

// Whether an entry of `expiry` is live at `now`.
constexpr bool IsLiveAt(uint64_t expiry, uint64_t now) { return expiry == kNeverExpires || now < expiry; }

// An entity's tag store: tag id -> {expiry, origins}. Shared by the entity
// and the evaluations that read it.
//
// A store whose tags can all have expired is dropped whole by its entity
// (CEntity::PurgeTags). Once dropped, a store takes no more tags: Set answers
// false and the writer puts the tag into a fresh store, so a tag set while a
// purge runs is never lost with the dropped store.
class CTags {
 public:
  CTags() = default;
  CTags(const CTags&) = delete;
  CTags& operator=(const CTags&) = delete;

  // Sets or refreshes a tag: its expiry and origins are replaced. False when
  // the store was dropped (nothing changed). `droppableAfter`, when given,
  // receives DroppableAfter() as the set left it.
  bool Set(uint32_t tagId, uint64_t expiry, const OriginSet& origins, uint64_t* droppableAfter = nullptr);

  // Whether the tag is live at `now`; adds its origins to `out` when given.
  // A tag found expired is erased.
  bool HasTag(uint32_t tagId, uint64_t now, OriginSet* out);

  // Whether every tag of the store can have expired by `now`: never while it
  // holds a never-expiring tag.
  bool IsExpired(uint64_t now);

  // The time after which the store is expired (its latest finite expiry);
  // 0 while it holds a never-expiring tag or no finite one. While the store
  // holds no never-expiring tag it only ever grows.
  uint64_t DroppableAfter();

  // Marks the store dropped when it is expired at `now` (or was dropped
  // before); answers whether it is dropped.
  bool DropIfExpired(uint64_t now);

  // The latest finite expiry set so far (0 when none); for tests.
  uint64_t LatestExpiry();
  size_t TagCount();

 private:
  struct TagEntry {
    uint64_t expiry = kNeverExpires;
    OriginSet origins;
  };

  bool IsExpiredLocked(uint64_t now) const;
  uint64_t DroppableAfterLocked() const { return m_neverExpiringTags == 0 ? m_latestExpiry : 0; }

  CSyncElement m_sync;
  uint64_t m_latestExpiry = 0;       // the latest finite expiry
  uint32_t m_neverExpiringTags = 0;  // tags of expiry 0 in the store
  bool m_dropped = false;
  std::map<uint32_t, TagEntry> m_tags;
};

// An entity's counted tags: counter id -> entries {weight, expiry, origins},
// newest last. A counter reads the summed weight of its live entries.
class CountedTagStore {
 public:
  // Lists longer than this with more than kCompactExpired expired entries
  // are compacted by the next count.
  static constexpr size_t kCompactLength = 50;
  static constexpr size_t kCompactExpired = 25;

  CountedTagStore() = default;
  CountedTagStore(const CountedTagStore&) = delete;
  CountedTagStore& operator=(const CountedTagStore&) = delete;

  void AddCountedTag(uint32_t id, uint32_t weight, uint64_t expiry, const OriginSet& origins);

  // The summed weight (wrapping) of the live entries of `id` at `now`; adds
  // their origins to `out` when given. 0 for an id without entries.
  uint32_t CountTags(uint32_t id, uint64_t now, OriginSet* out);

  // Deletes every entry of `id`; the id stays with an empty list.
  void ClearCountedTag(uint32_t id);

  // The entries kept for `id` (live and expired); for tests.
  size_t EntryCount(uint32_t id);

 private:
  struct CountedEntry {
    uint32_t weight;
    uint64_t expiry;
    OriginSet origins;
  };

  CSyncElement m_sync;
  std::map<uint32_t, std::vector<CountedEntry>> m_counters;
};

}  // namespace Vexo::Ioa
