// The two queues of the controller that hold operations until something
// else happens, and the pending-hash set.
//
// CPrePosAVList ("PrePosQ") keeps the pre-operation of an antivirus
// interception until its post operation arrives, which takes over its start
// stamp, its operation flags and its logon id; a pre-operation that waits
// 180 s is expired: completed as a lost operation when it qualifies, else
// discarded.
//
// COpMD5List ("OpMD5Q") keeps executable-file operations whose file has no
// MD5 yet, by the file's 16-byte identity, until the antivirus side learns
// the MD5 of the file; every waiting operation of the file then gets it, is
// acted on and logged. An operation waits at most 1800 s; a learnt MD5 is
// remembered for 1800 s so that a later operation of the file gets it at
// once. Every operation that enters the list is acted on and logged exactly
// once: on its MD5, on its age, when the list is over its limit, or when the
// list stops.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "controller/core/queues/work_queue.h"

namespace Vexo::Controller {

inline constexpr uint32_t kPrePosMaxAgeSeconds = 180;
inline constexpr uint32_t kMd5WaitSeconds = 1800;
inline constexpr uint32_t kMd5KnownPruneTicks = 1800;
inline constexpr uint32_t kMd5ListLimit = 200000;
// Operation flag bits the lists read and write (the 64-bit operation flags).
inline constexpr uint64_t kOperationFlagExpiredPre = 0x80000000ull;
inline constexpr uint64_t kOperationFlagTimeoutAnswered = 0x0000001000000000ull;
inline constexpr uint32_t kLostReasonCode = 0x24E3930;
inline constexpr uint32_t kLostLogAction = 2;
inline constexpr uint32_t kLostClassification = 10;
inline constexpr int32_t kWmiProcessSecondaryCode = 47;

using FileIdentity = std::array<uint8_t, 16>;
using Md5Bytes = std::array<uint8_t, 16>;

// Whether the operation kind is one the pre/post list keeps (0, 1, 2, 3, 64).
bool IsPrePosKind(uint32_t kind);
// The effective MD5 of an operation: its own file record's when it prefers
// that record and has one, else its object record's; zero without a record.
Md5Bytes OperationObjectMd5(COperationInfoBase& operation);

class CPrePosAVList final : public CQueue {
 public:
  // How an expired pre-operation that qualifies is completed (the generic
  // completion of the controller: analysis, then act or queue).
  using Completion = std::function<void(COperationInfoBase*)>;

  explicit CPrePosAVList(Completion completion);
  // Stops the worker, then expires every entry at once.
  ~CPrePosAVList() override;

  // Keeps kinds 0, 1, 2, 3 and 64 at the tail (front is ignored); any other
  // kind is refused.
  bool Push(COperationInfoBase* operation, bool front) override;
  bool Tick() override;
  uint32_t Count() override;

  // Takes the oldest entry off when it is 180 s old (or any age when
  // !onlyOld) and completes or discards it; true when one was taken.
  bool Expire(bool onlyOld);
  // The post operation takes over the first matching pre-operation, which
  // is then released without act or log.
  void MatchPostOperation(COperationInfoBase* post);
  // Every kept pre-operation of `path` (without case) gets `value` as its
  // stamp.
  void SetStampForPath(std::u16string_view path, uint32_t value);
  // Stops the worker (a bounded wait, as a queue's stop) and expires
  // everything left (the controller's stop).
  void StopAndExpire();

 private:
  struct Entry {
    COperationInfoBase* operation;
    uint64_t pushTime;  // file time
    uint32_t stamp;
  };
  Completion m_completion;
  std::mutex m_lock;
  std::deque<Entry> m_entries;
};

class COpMD5List final : public CQueue {
 public:
  COpMD5List();
  // Stops the worker, then acts on and logs every waiting operation.
  ~COpMD5List() override;

  // Keeps the operation until its file's MD5 is learnt; false (not kept)
  // when the MD5 is known already: the operation then has it.
  bool Push(COperationInfoBase* operation, bool front) override;
  bool Tick() override;
  // Waiting entries, including entries already handed on.
  uint32_t Count() override;

  // The MD5 of the operation's file was learnt: it is remembered, and every
  // operation waiting for the same file gets it, is acted on and logged.
  // Only for kinds 0-3 with a non-zero MD5 and a file identity.
  void FindQueuedByMd5(COperationInfoBase* operation);
  // Acts on and logs the oldest waiting operation when it waited 1800 s (or
  // any age when !onlyOld); true when one was taken.
  bool PopOldest(bool onlyOld);
  // Stops the worker (a bounded wait, as a queue's stop) and acts on and
  // logs everything left (the controller's stop).
  void StopAndPopAll();
  // Remembered MD5s (tests).
  size_t KnownCount();

 private:
  struct Waiting {
    FileIdentity key;
    COperationInfoBase* operation;  // null once handed on
    uint64_t pushTime;
  };
  struct Known {
    FileIdentity key;
    Md5Bytes md5;
    uint64_t learnt;
  };
  static void ApplyKnownMd5(COperationInfoBase* operation, const Md5Bytes& md5);
  static void ActAndLog(COperationInfoBase* operation);
  void PruneKnown();

  std::mutex m_waitingLock;
  std::deque<Waiting> m_waiting;
  std::mutex m_knownLock;
  std::deque<Known> m_known;
  uint32_t m_tickCount = 0;  // the worker's only
};

// The process-wide set of (id, hash) pairs of files sent for analysis whose
// answer is still pending. At most 1001 pairs, the oldest dropped first.
class PendingHashSet {
 public:
  static constexpr size_t kMostBeforeAppend = 1000;
  // False when the same pair is held already.
  bool Track(const Md5Bytes& hash, uint64_t id);
  bool Contains(const Md5Bytes& hash);
  // Removes every pair with the hash; answers how many went.
  size_t RemoveHash(const Md5Bytes& hash);
  size_t Size();

 private:
  struct Entry {
    uint64_t id;
    Md5Bytes hash;
  };
  std::mutex m_lock;
  std::vector<Entry> m_entries;
};

// The library's set (null outside the life cycle).
PendingHashSet* ThePendingHashSet();
// The act of an operation that asks for a file analysis keeps its hash here.
bool TrackPendingHash(const uint8_t hash[16], uint64_t id);

}  // namespace Vexo::Controller
