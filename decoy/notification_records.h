// What the decoy notification handling remembers between notifications: the
// rate records (recent decoy deletions and other creations per process and
// directory), the processes with a kill in progress, and the interceptions
// already reported. Each has its own lock, since the host delivers
// notifications on several threads at once.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace Vexo::Decoy {

// Which list an event records into (and so which list it is checked against:
// the other one).
enum class RateKind { Deletion, Creation };

class RateRecords {
 public:
  // The rate rule for one event of `kind` by `processId` in `directory`: the
  // other kind's list is walked from its oldest entry; an entry at most
  // `windowMs` older than the event pairs with it and the deleted decoy file
  // is answered (`path` of a deletion, the entry's path for a creation);
  // older entries, and entries later than the event, are dropped on the way.
  // Without a pair the event is appended to its own list and nothing is
  // answered. The whole rule runs under one lock.
  std::optional<std::u16string> Check(RateKind kind, uint64_t processId, const std::u16string& directory,
                                      uint64_t timestamp, uint32_t tag, const std::u16string& path, uint64_t windowMs);
  void Clear();
  // Entries of one list (tests and traces).
  size_t Count(RateKind kind, uint64_t processId, const std::u16string& directory) const;

 private:
  struct Entry {
    uint64_t timestamp;
    uint32_t tag;
    std::u16string path;
  };
  struct Lists {
    std::deque<Entry> deletions;
    std::deque<Entry> creations;
  };
  mutable std::mutex m_lock;
  std::unordered_map<uint64_t, std::unordered_map<std::u16string, Lists>> m_records;
};

// Process ids with a kill in progress, under the kill lock.
class KillSet {
 public:
  bool Contains(uint64_t processId) const;
  // True when the id was not there yet.
  bool Add(uint64_t processId);
  void Remove(uint64_t processId);
  void Clear();

 private:
  mutable std::mutex m_lock;
  std::set<uint64_t> m_ids;
};

// The interception ids of the most recent reports, at most ten, under the
// reported lock. Id 0 is never reported.
class ReportedInterceptions {
 public:
  static constexpr size_t kCapacity = 10;
  bool IsInterceptionReported(uint32_t id) const;
  void MarkInterceptionReported(uint32_t id);

 private:
  mutable std::mutex m_lock;
  std::deque<uint32_t> m_ids;
};

}  // namespace Vexo::Decoy
