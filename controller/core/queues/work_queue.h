// The controller's named work queues. CQueue is the abstract named queue: a
// worker thread that paces itself (one pass a second at rest, five a second
// in warning mode, a minimum batch computed from the backlog beyond the
// limit), the limited push and the stop. COpQueue is the queue of operation
// records, plain (arrival order, optional minimum age) or keyed (grouped by
// path hash, a group processed at once); its worker acts on each operation,
// hands it to the log and queues it again when the act asks for a retry.
//
// Every wait goes through the platform clock. The stop waits at most
// kQueueStopWaitMs for the worker; a worker still busy then is abandoned: it
// takes nothing more and leaves after the act in progress, and its queue is
// kept (KeepAbandonedQueue) until EndAbandonedQueues has seen it end, so the
// thread never outlives the state it reaches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "controller/core/queues/fifo_ring.h"
#include "framework/spin_then_wait_mutex.h"

namespace Vexo::Controller {

class COperationInfoBase;

// Pacing of the worker.
inline constexpr uint32_t kQueuePeriodAtRest = 1000;    // ms between passes
inline constexpr uint32_t kQueuePeriodWarning = 200;    // ms between passes in warning mode
inline constexpr uint32_t kQueuePassBudget = 30;        // ms a pass goes on beyond its batch
inline constexpr uint32_t kQueueDefaultLimit = 200000;  // a limit of 0 means this
inline constexpr uint32_t kQueueMaxActs = 4;            // acts of an operation that asks again
inline constexpr uint32_t kQueueStopWaitMs = 10000;     // the stop's wait for the worker
inline constexpr uint32_t kQueueStillRunningTraceMs = 5000;

// The minimum batch of a push that finds `count` > `limit` queued,
// `seconds` whole seconds after warning mode began with `processed`
// operations processed since.
uint32_t QueueWarningBatch(uint32_t processed, uint32_t count, uint32_t limit, uint32_t seconds);
// The sleep after a pass of `elapsed` ms in warning mode (period - elapsed,
// at least 1 ms when the pass overran the period).
uint32_t QueueWarningSleep(uint32_t period, uint32_t elapsed);

// The hand-over of an acted operation to the behaviour log. A test may watch
// every hand-over (null: none).
int32_t HandOperationToLog(COperationInfoBase* operation);
void SetLogHandOverObserverForTesting(std::function<void(COperationInfoBase*)> observer);

class CQueue {
 public:
  // `limit` 0 means kQueueDefaultLimit. The worker starts here (the
  // constructor returns once it runs) and waits until the deriving
  // constructor calls MarkStarted.
  CQueue(std::u16string name, uint32_t limit);
  virtual ~CQueue();
  CQueue(const CQueue&) = delete;
  CQueue& operator=(const CQueue&) = delete;

  // Takes a reference when it accepts.
  virtual bool Push(COperationInfoBase* operation, bool front) = 0;
  // Processes one unit of work; true when it processed an operation.
  virtual bool Tick() = 0;
  virtual uint32_t Count() = 0;

  // The push every producer uses: Push, then the pacing by the count.
  bool PushLimited(COperationInfoBase* operation, bool front);
  // Ends the worker: waits up to kQueueStopWaitMs for it and joins it (true);
  // a worker still busy then is abandoned (false): it leaves after the act in
  // progress, and the queue must live until AwaitAbandonedWorker has
  // returned. True without a worker.
  bool Stop();
  bool Abandoned() const { return m_abandoned.load(); }
  // Waits (no time limit, a trace every kQueueStillRunningTraceMs) until an
  // abandoned worker has left.
  void AwaitAbandonedWorker();

  const std::u16string& Name() const { return m_name; }
  uint32_t Limit() const { return m_limit; }
  uint32_t Period() const { return m_period.load(); }
  uint32_t Batch() const { return m_batch.load(); }
  bool InWarning() const { return m_warning.load(); }
  bool LimitReported() const { return m_limitReported.load(); }
  // Worker passes so far (tests wait for one to end).
  uint64_t Passes() const { return m_passes.load(); }

 protected:
  void MarkStarted();
  void SetPushTrace(bool on) { m_pushTrace = on; }
  bool PushTrace() const { return m_pushTrace; }
  std::atomic<bool> m_flushing{false};

 private:
  void Run();
  // One pass: at least batch ticks, more while work comes within the budget;
  // answers the ms the pass took.
  uint32_t Pass();

  std::u16string m_name;
  uint32_t m_limit;
  std::thread m_worker;
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  bool m_running = false;  // under m_waitLock: the worker has begun
  bool m_started = false;  // under m_waitLock
  bool m_stop = false;     // under m_waitLock
  bool m_exited = false;   // under m_waitLock: the worker has left its loop
  std::atomic<bool> m_abandoned{false};
  std::atomic<bool> m_stopFlag{false};
  std::atomic<uint64_t> m_warningStart{0};  // file time
  std::atomic<uint32_t> m_processedInWarning{0};
  std::atomic<bool> m_limitReported{false};
  std::atomic<uint32_t> m_period{kQueuePeriodAtRest};
  std::atomic<uint32_t> m_batch{1};
  std::atomic<bool> m_warning{false};
  std::atomic<uint64_t> m_passes{0};
  uint64_t m_createdFileTime;
  bool m_pushTrace = true;
};

using QueueHoldTest = bool (*)();

class COpQueue final : public CQueue {
 public:
  // Keyed exactly when `name` is "AsyncICQUncached". `minimumAgeSeconds` 0:
  // none. `md5Queue`: where executable-file operations without an MD5 are
  // offered first (null: kept here).
  COpQueue(std::u16string name, uint32_t limit, uint32_t minimumAgeSeconds, CQueue* md5Queue = nullptr);
  // Stops the worker, then flushes the data-control queues and drains every
  // other queue (act and log each operation). A queue whose worker was
  // abandoned is flushed: its acts are what did not end.
  ~COpQueue() override;

  bool Push(COperationInfoBase* operation, bool front) override;
  bool Tick() override;
  uint32_t Count() override;

  // Act, log, retry or give up.
  void ProcessOne(COperationInfoBase* operation);
  // Discards everything queued without acting.
  void Flush();
  // Writes the persistable operations of the keyed queue to `path` and
  // empties it; false (contents kept) when the file does not open.
  bool SavePending(const std::u16string& path);
  // Hold: with a test, pops and keyed pushes ask it; without one, nothing
  // is popped while held.
  void SetHold(bool hold, QueueHoldTest test);

  bool IsKeyed() const { return m_keyed; }
  static bool AlwaysHold() { return true; }

 private:
  struct Entry {
    uint64_t pushTime;  // file time; 0 for an entry pushed to the front
    COperationInfoBase* operation;
  };
  struct Group {
    uint64_t key;
    std::deque<Entry> entries;
  };
  // One ready operation of the plain list (draining: every entry counts as
  // ready), or null; in keyed mode processes one group and answers null.
  COperationInfoBase* PopReady(bool draining);
  bool IsReady(COperationInfoBase* operation, uint64_t pushTime, uint64_t now);
  // The first group when every test of a group pop passes (else none, so
  // that an idle pop builds no list).
  std::optional<std::deque<Entry>> PopGroupKeyed(uint64_t now);
  bool HoldTestAnswersTrue() const;

  const bool m_keyed;
  const uint32_t m_minimumAge;
  CQueue* const m_md5Queue;
  // Every interception thread pushes under the lock, which spins briefly
  // before it sleeps. The lock, the count and the whole of the plain list
  // but its slots (storage, room and both ends) share the line that starts
  // here: the thread that takes the lock already holds that line, so a push
  // moves one line between threads (and its entry's slot), not one for the
  // lock and others for what it guards.
  alignas(64) SpinThenWaitMutex m_lock;
  std::atomic<uint32_t> m_count{0};
  FifoRing<Entry> m_plain;
  static_assert(sizeof(SpinThenWaitMutex) + sizeof(std::atomic<uint32_t>) + sizeof(FifoRing<Entry>) <= 64,
                "a push's lock, count and list ends fit the lock's line");
  std::list<Group> m_groups;  // in order of creation
  std::unordered_map<uint64_t, std::list<Group>::iterator> m_groupIndex;
  std::atomic<bool> m_hold{false};
  std::atomic<QueueHoldTest> m_holdTest{nullptr};
};

// Keeps a queue whose stop abandoned its worker until EndAbandonedQueues.
void KeepAbandonedQueue(std::unique_ptr<CQueue> queue);
// Waits until the worker of every kept queue has left (no time limit, traced),
// then destroys those queues. Called before anything their acts reach is
// freed.
void EndAbandonedQueues();
// Queues kept so far (tests).
size_t AbandonedQueueCount();

}  // namespace Vexo::Controller
