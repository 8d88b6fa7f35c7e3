// The one-day attempt window of network-source and account records: the
// expiry times (attempt time + 86400 s, oldest first) of recent attempts,
// capped at 50 for a source and 25 for an account, guarded by the record's
// own sync element.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Controller {

inline constexpr int64_t kAttemptLifetimeSeconds = 86400;
inline constexpr uint32_t kNetworkSourceAttemptCap = 50;
inline constexpr uint32_t kAccountAttemptCap = 25;

class AttemptWindow {
 public:
  explicit AttemptWindow(uint32_t cap) : m_cap(cap) {}
  AttemptWindow(const AttemptWindow&) = delete;
  AttemptWindow& operator=(const AttemptWindow&) = delete;

  // Takes the stored expiry times (at most the cap, in stored order) up to
  // the first 0; times already below `now` are skipped.
  void LoadAttempts(std::span<const uint8_t> storedTimes, int64_t now);
  // Drops the leading expiry times below `now`.
  void PruneAttempts(int64_t now);
  // Prunes at `t`, then appends t + 86400 and drops the oldest above the cap.
  void AddAttempt(int64_t t);
  // Prunes at `now` and counts.
  uint32_t AddAttemptAndCount(int64_t now);
  // The times in the window, expired ones included.
  uint32_t CountAttempts();
  void ClearAttempts();
  // Writes the window in queue order as u64 values into `storedTimes`
  // (zeroed first; at most the cap values).
  void StoreAttempts(std::span<uint8_t> storedTimes);

  uint32_t Cap() const { return m_cap; }

 private:
  const uint32_t m_cap;
  CSyncElement m_lock;
  std::deque<uint64_t> m_expiryTimes;
};

}  // namespace Vexo::Controller
