// ProcessUserCache: per process, an impersonation token of the process's
// user and the user's text (DOMAIN\user), so that events and operations of
// one process do not open the process and look its account up again. Keyed
// by the 64-bit process key. Entries are reference counted; an entry with a
// token whose last reference goes is parked in a retired table and destroyed
// by a later sweep, more than 30 s after parking. Housekeeping (a process
// ended, or a new process took a key) drops the key's live entry and, every
// so often, sweeps out entries of processes that no longer run and destroys
// parked entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "framework/sharded_shared_mutex.h"
#include "platform/os/win_types.h"

class IVexoInterface;

namespace Vexo::Controller {

// Units of an entry's user text, its NUL included.
inline constexpr size_t kProcessUserTextUnits = 260;

// One cached process user. The event model reads the first field as the
// token.
struct ProcessUserEntry {
  Os::HANDLE token = nullptr;                     // impersonation token, owned
  std::atomic<uint32_t> referenceCount{1};        // 1 when built
  char16_t userText[kProcessUserTextUnits] = {};  // DOMAIN\user, NUL-ended; empty until filled
};

// What the cache asks of the path canonizer: the token the canonizer keeps
// for a user text, or null. The token stays the canonizer's; the cache
// duplicates it.
class UserTokenSource {
 public:
  virtual ~UserTokenSource() = default;
  virtual Os::HANDLE GetUserToken(const char16_t* user) = 0;
};

class ProcessUserCache {
 public:
  // A parked entry is destroyed by the first retired sweep more than this
  // many seconds after it was parked.
  static constexpr double kParkedSeconds = 30.0;
  // Housekeeping calls that removed a live entry before the live sweep runs.
  static constexpr uint32_t kLiveSweepAfter = 300;
  // Removals and sweep releases before the retired sweep runs.
  static constexpr uint32_t kRetiredSweepAfter = 20;

  // `owner`: the host's service provider, handed to the process history to
  // ask who runs a process and whether it still runs. Not counted here: the
  // controller core keeps it for the module's life.
  explicit ProcessUserCache(IVexoInterface* owner);
  // Destroys every live and parked entry (each token closed once).
  ~ProcessUserCache();
  ProcessUserCache(const ProcessUserCache&) = delete;
  ProcessUserCache& operator=(const ProcessUserCache&) = delete;

  // The key's entry with one reference for the caller, built on a miss (the
  // cache keeps one more); null for the System process (4) or when the
  // process has no token or user.
  ProcessUserEntry* Acquire(uint64_t processKey);

  // Stores an entry built from `token` (duplicated; null: the process's own)
  // when the key has no live node, or a node without an entry while a token
  // is given. True when an entry was stored; false for key 4.
  bool UpdateIfMissing(uint64_t processKey, Os::HANDLE token);

  // For a process that ended or was created: drops the key's live entry and
  // runs the sweeps when their counters are due.
  void Housekeep(uint64_t processKey);

  // Gives back one reference. Without destroyNow the last reference parks an
  // entry with a token (the slot keeps its value) and destroys one without
  // (the slot is cleared). With destroyNow the entry is destroyed at once and
  // the slot cleared: for an entry no caller holds any more.
  void ReleaseEntry(ProcessUserEntry** slot, bool destroyNow);

  // Replaces the canonizer the cache asks for user tokens (null: none).
  void SetUserTokenSource(std::shared_ptr<UserTokenSource> source);

  // Drops the host's path canonizer engine the cache holds and asks the
  // owner for it again ({4693FFC9-4A5E-1656-6EA4-2CBA422BDEFA}); the
  // controller core calls it each time the host's service start ends. Without
  // an answer the cache has no canonizer.
  void RefreshPathCanonizer();

  // For tests and diagnostics: the nodes of the live table and the parked
  // entries.
  size_t LiveNodeCount();
  size_t ParkedCount();

 private:
  using LiveMap = std::unordered_map<uint64_t, ProcessUserEntry*>;
  struct RetiredRecord {
    ProcessUserEntry* entry;
    int64_t stamp;  // seconds since 1970, when parked
  };
  using RetiredMap = std::unordered_map<ProcessUserEntry*, RetiredRecord>;

  ProcessUserEntry* BuildEntry(uint64_t processKey, Os::HANDLE token);
  bool StoreEntry(uint64_t processKey, Os::HANDLE token);
  bool RemoveEntry(uint64_t processKey);
  // Lowers the count without going below 0; answers the new count.
  static uint32_t DropReference(ProcessUserEntry& entry);
  // The last reference went: park (lock held) or destroy; true when destroyed.
  bool RetireLocked(ProcessUserEntry* entry);
  void SweepLiveLocked();
  void SweepRetiredLocked();
  static void Destroy(ProcessUserEntry* entry);
  std::shared_ptr<UserTokenSource> TokenSource();

  IVexoInterface* const m_owner;
  std::mutex m_sourceLock;  // guards m_tokenSource
  std::shared_ptr<UserTokenSource> m_tokenSource;
  std::atomic<uint32_t> m_releaseCounter{0};
  std::atomic<uint32_t> m_retireCounter{0};
  // Guards both maps. Every event of a process acquires its entry (a
  // shared hold) from many host threads at once; misses, removals, parking
  // and the sweeps hold it exclusively: readers count on their own thread
  // slot's cache line.
  ShardedSharedMutex m_lock;
  LiveMap m_live;
  RetiredMap m_retired;
};

// Duplicates `token` as an impersonation token (same access); false, with the
// error traced, when that fails.
bool DuplicateUserToken(Os::HANDLE token, Os::HANDLE& duplicate);

}  // namespace Vexo::Controller
