// The session-id table: a short 16-bit id per 32-bit key (a session or a
// process id) and the time from which the entry is valid, so that log lines
// can name a session compactly. One table per host process, shared by every
// controller instance loaded into it through the section named
// "SESIONMANAGER_MEM_1" with a user count: the first opener creates it, the
// last closer frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

namespace Vexo::Controller {

inline constexpr uint16_t kSessionShortIdWrap = 65000;        // ids run below this, then restart at 1
inline constexpr size_t kSessionTableTrimAt = 50000;          // entries before a new one trims the table
inline constexpr uint64_t kSessionEntryLeadSeconds = 172800;  // a looked-up entry is valid from two days before

struct SessionIdShared;

// "SESIONMANAGER_MEM_" followed by the layout number 1.
std::string MakeSessionIdSectionName();

class SessionIdTable {
 public:
  // `ownProcessUid` answers this process's uid (0 when unknown); its low 16
  // bits seed the short ids the first time one is handed out.
  explicit SessionIdTable(std::function<uint64_t()> ownProcessUid);
  ~SessionIdTable();
  SessionIdTable(const SessionIdTable&) = delete;
  SessionIdTable& operator=(const SessionIdTable&) = delete;

  // Opens (or joins) the process's shared table; ready afterwards.
  void Open();
  // Drops this instance's use; the last one frees the shared table. Waits
  // for the calls in progress.
  void Close();
  bool IsReady() const;

  // The short id of `key` valid at `time` (Unix seconds), added when there
  // is none yet, valid from two days before `time`. 0 when the table is not
  // ready, the key is all ones or the time is 0.
  uint16_t GetOrAddShortId(uint32_t key, uint64_t time);
  // Stores a new entry of `key` valid from `validFrom` (replacing an earlier
  // one of that key) and answers its short id; 0 when the table is not
  // ready or `validFrom` is 0.
  uint16_t AddEntry(uint32_t key, uint64_t validFrom);

  // Tests: the entry count, the next id, and an entry's last-used time.
  size_t EntryCount() const;
  void SetNextIdForTest(uint16_t next);
  void InsertEntryForTest(uint32_t key, uint16_t shortId, uint64_t validFrom, uint64_t lastUsed);

 private:
  // Callers hold the shared table's lock.
  uint16_t AddEntryLocked(uint32_t key, uint64_t validFrom);
  uint16_t FindLocked(uint32_t key, uint64_t time, bool* found);
  void TrimLocked();

  std::function<uint64_t()> m_ownProcessUid;
  SessionIdShared* m_shared = nullptr;
  // Held shared by every call while it uses the table and exclusively by
  // Close, which lets go of it.
  mutable std::shared_mutex m_useLock;
};

}  // namespace Vexo::Controller
