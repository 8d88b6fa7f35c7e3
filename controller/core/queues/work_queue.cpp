#include "controller/core/queues/work_queue.h"

#include <cstdio>
#include <vector>

#include "controller/core/queues/queue_trace.h"
#include "controller/events/event_stream.h"
#include "controller/log/operation_log.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/text/process_locale.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/clock.h"
#include "platform/os/files.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kItemDataControl = 0x01012023;
// A CREATEPROCESS of the remote shell host waits for its remote origin this
// long at most.
constexpr uint64_t kRemoteOriginWaitSeconds = 8000;
constexpr char16_t kKeyedQueueName[] = u"AsyncICQUncached";
constexpr char16_t kRemoteShellHost[] = u"WSMPROVHOST.EXE";

std::mutex g_observerLock;
std::function<void(COperationInfoBase*)> g_logObserver;
// Whether a test watches the hand-overs: without one no hand-over takes the
// observer's lock.
std::atomic<bool> g_logObserverSet{false};

uint64_t WholeSeconds(uint64_t now, uint64_t then) {
  return now > then ? (now - then) / Os::kFileTimeUnitsPerSecond : 0;
}

std::u16string KindAndPath(COperationInfoBase* operation, uint32_t* kind) {
  *kind = operation->GetKind();
  const CEventBase* event = operation->GetEvent();
  return event != nullptr ? event->GetTargetPath() : std::u16string();
}

// Whether the MD5 of the operation's verdict record is all zero (no record
// counts as all zero).
bool VerdictMd5IsZero(COperationInfoBase* operation) {
  FileRecord* record = operation->PrefersOwnRecord() && operation->GetOwnRecord() != nullptr
                           ? operation->GetOwnRecord()
                           : operation->GetObjectRecord();
  if (record == nullptr) return true;
  for (uint8_t byte : TheOperationServices().FileRecordMd5(record)) {
    if (byte != 0) return false;
  }
  return true;
}

}  // namespace

uint32_t QueueWarningBatch(uint32_t processed, uint32_t count, uint32_t limit, uint32_t seconds) {
  if (seconds == 0) return 100;
  const uint32_t backlog = processed + count - limit / 4;
  const uint32_t perSecond = backlog / seconds + 1;
  return perSecond / 5 + 1;
}

uint32_t QueueWarningSleep(uint32_t period, uint32_t elapsed) {
  if (elapsed > period) return 1;
  return period - elapsed;
}

int32_t HandOperationToLog(COperationInfoBase* operation) {
  if (g_logObserverSet.load(std::memory_order_acquire)) {
    std::lock_guard hold(g_observerLock);
    if (g_logObserver) g_logObserver(operation);
  }
  return LogOperation(operation);
}

void SetLogHandOverObserverForTesting(std::function<void(COperationInfoBase*)> observer) {
  std::lock_guard hold(g_observerLock);
  g_logObserver = std::move(observer);
  g_logObserverSet.store(static_cast<bool>(g_logObserver), std::memory_order_release);
}

// --- CQueue ---

CQueue::CQueue(std::u16string name, uint32_t limit)
    : m_name(std::move(name)),
      m_limit(limit == 0 ? kQueueDefaultLimit : limit),
      m_createdFileTime(Os::SystemFileTime()) {
  m_worker = std::thread([this] { Run(); });
  // Returns once the worker waits for its start, so that its first pass and
  // the wait after it follow the clock from here on, whenever the system
  // gets round to running the thread.
  std::unique_lock lock(m_waitLock);
  Os::WaitFor(lock, m_wake, Os::kInfinite, [this] { return m_running; });
}

CQueue::~CQueue() {
  // The deriving class stops the worker before its own members go; this
  // only covers a queue whose deriving constructor threw.
  Stop();
}

void CQueue::MarkStarted() {
  std::lock_guard hold(m_waitLock);
  m_started = true;
  m_wake.notify_all();
}

bool CQueue::Stop() {
  std::unique_lock lock(m_waitLock);
  m_stop = true;
  m_stopFlag.store(true);
  m_wake.notify_all();
  if (!m_worker.joinable()) return !m_abandoned.load();
  if (!Os::WaitFor(lock, m_wake, kQueueStopWaitMs, [this] { return m_exited; })) {
    // The worker is in an act that does not end (a host that never
    // answers): it takes nothing more, no keyed group is popped, and it
    // leaves once the act returns.
    m_flushing.store(true);
    m_abandoned.store(true);
    m_worker.detach();
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelError, kTraceQueueAbandoned,
                        "{}: the worker did not end within {} ms of the stop; abandoned", m_name, kQueueStopWaitMs);
    return false;
  }
  lock.unlock();
  m_worker.join();
  return true;
}

void CQueue::AwaitAbandonedWorker() {
  std::unique_lock lock(m_waitLock);
  while (!Os::WaitFor(lock, m_wake, kQueueStillRunningTraceMs, [this] { return m_exited; })) {
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelWarning, kTraceQueueStillRunning,
                        "{}: still waiting for the abandoned worker", m_name);
  }
}

void CQueue::Run() {
  std::unique_lock lock(m_waitLock);
  m_running = true;
  m_wake.notify_all();
  Os::WaitFor(lock, m_wake, Os::kInfinite, [this] { return m_started || m_stop; });
  while (!m_stop) {
    lock.unlock();
    const uint32_t elapsed = Pass();
    const bool warning = m_warning.load();
    const uint32_t sleep = warning ? QueueWarningSleep(m_period.load(), elapsed) : m_period.load();
    m_passes.fetch_add(1);
    lock.lock();
    if (m_stop) break;
    if (sleep > 0) Os::WaitFor(lock, m_wake, sleep, [this] { return m_stop; });
  }
  // The last touch of the queue: whoever waits for the worker may free it
  // once the lock is let go.
  m_exited = true;
  m_wake.notify_all();
}

uint32_t CQueue::Pass() {
  const uint64_t begin = Os::MonotonicMilliseconds();
  uint32_t elapsed = 0;
  uint32_t i = 0;
  bool more = true;
  while ((i < m_batch.load() || more) && !m_stopFlag.load()) {
    if (Tick()) {
      elapsed = static_cast<uint32_t>(Os::MonotonicMilliseconds() - begin);
      more = elapsed < kQueuePassBudget;
    } else {
      more = false;
    }
    ++i;
  }
  if (m_warning.load()) {
    m_processedInWarning.fetch_add(i);
    if (Count() < m_limit / 4) {
      m_period.store(kQueuePeriodAtRest);
      m_batch.store(1);
      m_warning.store(false);
      m_processedInWarning.store(0);
      m_limitReported.store(false);
    }
  }
  return elapsed;
}

bool CQueue::PushLimited(COperationInfoBase* operation, bool front) {
  if (!Push(operation, front)) {
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelWarning, kTraceQueueRefused, "{}: push refused ({}/{})",
                        m_name, Count(), m_limit);
    return false;
  }
  const uint32_t count = Count();
  if (count > m_limit) {
    // Without a warning start (operations that came in without this push)
    // the time counts from the queue's construction.
    const uint64_t start = m_warningStart.load() != 0 ? m_warningStart.load() : m_createdFileTime;
    const uint32_t seconds = static_cast<uint32_t>(WholeSeconds(Os::SystemFileTime(), start));
    m_batch.store(QueueWarningBatch(m_processedInWarning.load(), count, m_limit, seconds));
    if (!m_limitReported.exchange(true)) {
      CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelWarning, kTraceQueueLimit, "Queue limit : {} - {}/{} - {}",
                          m_name, count, m_limit, seconds);
    }
  } else if (!m_warning.load() && count > m_limit / 2) {
    m_warningStart.store(Os::SystemFileTime());
    m_period.store(kQueuePeriodWarning);
    m_warning.store(true);
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelWarning, kTraceQueueWarning, "Queue warning : {} - {}/{}",
                        m_name, count, m_limit);
  }
  return true;
}

// --- COpQueue ---

COpQueue::COpQueue(std::u16string name, uint32_t limit, uint32_t minimumAgeSeconds, CQueue* md5Queue)
    : CQueue(name, limit), m_keyed(name == kKeyedQueueName), m_minimumAge(minimumAgeSeconds), m_md5Queue(md5Queue) {
  MarkStarted();
}

COpQueue::~COpQueue() {
  // An abandoned worker still reaches the queue: its members stay until it
  // has left.
  if (!Stop()) AwaitAbandonedWorker();
  SetHold(false, nullptr);
  if (m_keyed || Name() == u"AsyncICQCached" || Abandoned()) {
    Flush();
    return;
  }
  // The drain: each pop takes the lock by itself, and every entry counts as
  // ready, so that the drain ends whatever the entries wait for. A retry
  // goes back to the tail and comes round again until its last act.
  while (COperationInfoBase* operation = PopReady(true)) {
    ProcessOne(operation);
    operation->Release();
  }
}

void COpQueue::SetHold(bool hold, QueueHoldTest test) {
  m_holdTest.store(test);
  m_hold.store(hold);
}

bool COpQueue::HoldTestAnswersTrue() const {
  QueueHoldTest test = m_holdTest.load();
  return test != nullptr && test();
}

bool COpQueue::Push(COperationInfoBase* operation, bool front) {
  if (operation == nullptr) return false;
  const uint32_t kind = operation->GetKind();
  if ((kind == kOperationTypePeCreated || kind == kOperationTypePeModified || kind == kOperationTypePeRenamed) &&
      VerdictMd5IsZero(operation)) {
    // The controller gives every operation queue its MD5 list; a queue
    // made without one keeps such an operation itself.
    if (m_md5Queue == nullptr) {
      CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceQueuePush,
                          "{}: no MD5 list; an operation without an MD5 stays here", Name());
    } else if (m_md5Queue->PushLimited(operation, false)) {
      return true;
    }
  }
  const uint64_t now = Os::SystemFileTime();
  bool accepted = false;
  {
    std::lock_guard hold(m_lock);
    const Entry entry{front ? 0 : now, operation};
    if (!m_keyed) {
      if (front) {
        m_plain.push_front(entry);
      } else {
        m_plain.push_back(entry);
      }
      accepted = true;
    } else if (!HoldTestAnswersTrue()) {
      const uint64_t key = operation->GetPathHash();
      auto found = m_groupIndex.find(key);
      if (found == m_groupIndex.end()) {
        m_groups.push_back(Group{key, {}});
        found = m_groupIndex.emplace(key, std::prev(m_groups.end())).first;
      }
      found->second->entries.push_back(entry);
      accepted = true;
    }
    if (accepted) {
      operation->AddRef();
      m_count.fetch_add(1);
    }
  }
  if (PushTrace()) {
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceQueuePush, "{}: push of kind {} {}", Name(),
                        kind, accepted ? "accepted" : "refused (held)");
  }
  return accepted;
}

uint32_t COpQueue::Count() { return m_count.load(); }

bool COpQueue::Tick() {
  COperationInfoBase* operation = PopReady(false);
  if (operation == nullptr) return false;
  ProcessOne(operation);
  operation->Release();
  return true;
}

bool COpQueue::IsReady(COperationInfoBase* operation, uint64_t pushTime, uint64_t now) {
  if (operation == nullptr || operation->GetKind() != kOperationTypeCreateProcess) return true;
  if (WholeSeconds(now, pushTime) > kRemoteOriginWaitSeconds) return true;
  CEventBase* event = operation->GetEvent();
  if (event == nullptr) return true;
  const std::u16string& image = event->GetImagePath();
  const size_t slash = image.find_last_of(u'\\');
  const std::u16string_view fileName =
      slash == std::u16string::npos ? std::u16string_view(image) : std::u16string_view(image).substr(slash + 1);
  if (!ProcessLocale::EqualsUpperCased(fileName, kRemoteShellHost)) return true;
  if (IdEntryMap* logons = TheIdEntryMap(); logons != nullptr) {
    LogonEntry entry;
    if (logons->Get(event->GetLogonId(), entry) == 0) {
      event->SetRemoteUser(entry.userName);
      event->SetRemoteHostName(entry.remoteMachineName);
      event->SetRemoteAddress(entry.remoteMachineAddress);
    }
  }
  return !event->GetRemoteHostName().empty() || !event->GetRemoteAddress().empty();
}

COperationInfoBase* COpQueue::PopReady(bool draining) {
  if (!draining && m_hold.load() && m_holdTest.load() == nullptr) return nullptr;
  // An empty queue is known from its count (changed under the lock with the
  // entries) without taking the lock or reading the clock.
  if (m_count.load() == 0) return nullptr;
  const uint64_t now = Os::SystemFileTime();
  if (m_keyed) {
    std::optional<std::deque<Entry>> group;
    {
      std::lock_guard hold(m_lock);
      group = PopGroupKeyed(now);
      if (!group) return nullptr;
      m_count.fetch_sub(static_cast<uint32_t>(group->size()));
    }
    for (const Entry& entry : *group) {
      ProcessOne(entry.operation);
      entry.operation->Release();
    }
    return nullptr;
  }
  std::lock_guard hold(m_lock);
  if (m_plain.empty()) return nullptr;
  Entry entry = m_plain.front();
  if (!draining && m_minimumAge != 0 && WholeSeconds(now, entry.pushTime) <= m_minimumAge) return nullptr;
  m_plain.pop_front();
  if (!draining && (HoldTestAnswersTrue() || !IsReady(entry.operation, entry.pushTime, now))) {
    m_plain.push_back(entry);
    return nullptr;
  }
  m_count.fetch_sub(1);
  return entry.operation;
}

std::optional<std::deque<COpQueue::Entry>> COpQueue::PopGroupKeyed(uint64_t now) {
  // Every test must pass; an empty queue is known without reading the
  // data-control item (a read has no effect beyond its answer).
  if (m_groups.empty() || m_groups.front().entries.empty()) return std::nullopt;
  IConfigurable* store = TheOperationServices().Configuration();
  bool dataControl = false;
  if (store == nullptr || GetConfigBoolValue(store, 0, kItemDataControl, &dataControl) != 0 || !dataControl) {
    return std::nullopt;
  }
  if (m_minimumAge != 0 && WholeSeconds(now, m_groups.front().entries.front().pushTime) <= m_minimumAge) {
    return std::nullopt;
  }
  if (HoldTestAnswersTrue() || m_flushing.load()) return std::nullopt;
  std::deque<Entry> group = std::move(m_groups.front().entries);
  m_groupIndex.erase(m_groups.front().key);
  m_groups.pop_front();
  return group;
}

void COpQueue::ProcessOne(COperationInfoBase* operation) {
  if (operation == nullptr) return;
  uint32_t kind = operation->GetKind();
  // The path is copied for the two messages only when either can be sent.
  std::u16string path;
  if (CoreTrace().IsEnabled(kCoreTraceQueues, Os::kTraceLevelInformation)) path = KindAndPath(operation, &kind);
  CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceQueueProcess, "{}: acting on kind {} {}", Name(),
                      kind, path);
  const uint32_t status = operation->Act();
  if (OperationSucceeded(status)) {
    HandOperationToLog(operation);
    return;
  }
  if (status == kOperationActAgain && operation->GetActCount() < kQueueMaxActs) {
    PushLimited(operation, false);
    return;
  }
  CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelInformation, kTraceQueueDropped,
                      "{}: kind {} {} not logged (act status {}, act {})", Name(), kind, path, Os::Hex(status),
                      operation->GetActCount());
  operation->GetEventLogScope().Commit(false);
}

void COpQueue::Flush() {
  FifoRing<Entry> takenPlain;
  std::deque<Entry> takenGrouped;
  {
    // The flush holds the queue while it empties it and ends any hold: a
    // hold the data-control side set does not outlive the flush.
    std::lock_guard hold(m_lock);
    SetHold(true, AlwaysHold);
    m_flushing.store(true);
    takenPlain.swap(m_plain);
    for (Group& group : m_groups) {
      for (Entry& entry : group.entries) takenGrouped.push_back(entry);
    }
    m_groups.clear();
    m_groupIndex.clear();
    m_count.store(0);
    m_flushing.store(false);
    SetHold(false, nullptr);
  }
  // Released outside the lock: an operation's destruction reaches the
  // record tables.
  const auto release = [this](const Entry& entry) {
    uint32_t kind = 0;
    const std::u16string path = KindAndPath(entry.operation, &kind);
    CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceQueueFlush, "{}: flushed kind {} {}", Name(),
                        kind, path);
    entry.operation->Release();
  };
  takenPlain.TakeAll(release);
  for (const Entry& entry : takenGrouped) release(entry);
}

bool COpQueue::SavePending(const std::u16string& path) {
  std::deque<Entry> taken;
  {
    std::lock_guard hold(m_lock);
    std::FILE* file = Os::_wfopen(path.c_str(), u"wb");
    if (file == nullptr) return false;
    for (Group& group : m_groups) {
      for (Entry& entry : group.entries) {
        if (entry.operation->IsPersistable()) {
          EventWriteStream stream;
          entry.operation->Serialize(stream);
          const std::vector<uint8_t>& bytes = stream.Bytes();
          if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
          CoreTrace().Message(kCoreTraceQueues, Os::kTraceLevelVerbose, kTraceQueueSaved, "{}: saved kind {} {}",
                              Name(), entry.operation->GetKind(), entry.operation->GetCanonicalPath());
        }
        taken.push_back(entry);
      }
    }
    m_groups.clear();
    m_groupIndex.clear();
    m_count.store(0);
    std::fclose(file);
  }
  for (const Entry& entry : taken) entry.operation->Release();
  return true;
}

// --- Abandoned queues ---

namespace {

std::mutex g_abandonedLock;
std::vector<std::unique_ptr<CQueue>> g_abandoned;

}  // namespace

void KeepAbandonedQueue(std::unique_ptr<CQueue> queue) {
  if (queue == nullptr) return;
  std::lock_guard hold(g_abandonedLock);
  g_abandoned.push_back(std::move(queue));
}

void EndAbandonedQueues() {
  std::vector<std::unique_ptr<CQueue>> taken;
  {
    std::lock_guard hold(g_abandonedLock);
    taken.swap(g_abandoned);
  }
  for (std::unique_ptr<CQueue>& queue : taken) {
    queue->AwaitAbandonedWorker();
    queue.reset();
  }
}

size_t AbandonedQueueCount() {
  std::lock_guard hold(g_abandonedLock);
  return g_abandoned.size();
}

}  // namespace Vexo::Controller
