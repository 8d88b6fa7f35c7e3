// Two process-wide maps keyed by 64-bit ids that the operation handlers
// share, each trimmed by its oldest quarter when it grows past its limit: who
// logged on from where per logon session id, and the last file fingerprint
// computed per path hash. Both are made with the controller and destroyed
// with it; until then their instances are null.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Controller {

// An id that the map does not hold.
inline constexpr uint32_t kIdMapAbsent = 0x8000010E;

// A map of at most `Limit` ids after any insertion: an insertion that leaves
// more removes the oldest quarter of the ids by their last put (201 -> 151,
// 2001 -> 1501). Reads do not change the order. Puts hold the lock
// exclusively, reads shared. A put that runs out of memory leaves the map as
// it was.
template <class Value, size_t Limit>
class BoundedIdMap {
 public:
  void Put(uint64_t id, const Value& value);
  // 0 with a copy, or kIdMapAbsent with `out` untouched.
  uint32_t Get(uint64_t id, Value& out) const;
  bool Contains(uint64_t id) const;
  size_t Size() const;

 private:
  mutable CSyncElement m_lock;
  std::map<uint64_t, Value> m_values;
  std::deque<uint64_t> m_order;  // oldest put first, one element per id
};

// Who logged on, from which machine and address, for a logon session.
struct LogonEntry {
  std::u16string userName;
  std::u16string remoteMachineName;
  std::u16string remoteMachineAddress;
};

using FileFingerprint = std::array<uint8_t, 16>;

// The logon-session map (200 ids) and the fingerprint map by path hash
// (2000 ids).
class IdEntryMap : public BoundedIdMap<LogonEntry, 200> {};
class IdValueMap : public BoundedIdMap<FileFingerprint, 2000> {};

IdEntryMap* TheIdEntryMap();
IdValueMap* TheIdValueMap();
// Made with the controller, destroyed with it.
void CreateIdMaps();
void DestroyIdMaps();

}  // namespace Vexo::Controller
