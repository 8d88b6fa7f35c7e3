/*
 * Takes host notifications on the host threads, builds each event only to decide whether it is
 * worth queueing, and queues just its event id. One worker thread started by Start drains the
 * queue: it moves the pending ids into a sorted working list, rebuilds each event from its id,
 * evaluates it, forwards it according to the controller mode and reports matches. Registry-write
 * events are checked against per-process state so a write repeated within a second is skipped;
 * that state is bounded by total text bytes and cleared for a process when it ends. Start does
 * nothing until a rule set is ready, and Stop, also run by the destructor, sets the stop flag and
 * joins the worker. Process information comes from the host's service, with each acquired entry
 * carrying the service it must be returned to.
 */
#include "ioa/controller/ioa_controller_r16.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/detection_report.h"
#include "ioa/controller/event_factory.h"
#include "ioa/controller/ioa_config_manager.h"
#include "ioa/controller/library_state.h"
#include "ioa/controller/ol_event_value.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {

namespace {

constexpr uint32_t kFieldRegistryValue = 178;
// A write of the same process, key and value counts as repeated while the event time is below the
// previous write's time plus this window.
constexpr uint64_t kRepeatWindow = 1'000'000'000;      // 1 s in ns
// Registry entries whose expiry is older than the event time minus this span are removed by
// PurgeProcessState.
constexpr uint64_t kStaleAfter = 432'000'000'000'000;  // 5 days in ns
// Bound on the summed text bytes of all stored keys and values.
constexpr uint32_t kMostRegistryTextBytes = 0x500000;
// The byte bound is checked only on every insertion whose count is a multiple of this.
constexpr uint32_t kPurgeEvery = 100;
constexpr auto kYieldEvery = std::chrono::milliseconds(200);

// Two bytes per UTF-16 code unit, e.g. u"Run" counts 6.
uint32_t TextBytes(const std::u16string& text) { return static_cast<uint32_t>(2 * text.size()); }

const Os::TraceProvider& IoaControllerR16Trace() { return ControllerTrace(); }

}  // namespace

VexoPtr<CIOAController> CIOAControllerR16::Create() { return VexoPtr<CIOAController>::Adopt(new CIOAControllerR16()); }

CIOAControllerR16::~CIOAControllerR16() {
  // Whatever state the rule set is in, no worker outlives the controller.
  Stop();
}

void CIOAControllerR16::Start() {
  // Start also arrives from OnServiceInitEnd, so before a rule set exists nothing is started or
  // refreshed.
  if (!IsRuleSetReady()) return;
  std::lock_guard start(m_startMutex);
  {
    // The events' user tokens come from the host's process information.
    VexoPtr<HostProcessInfoService> service;
    service.QueryFrom(Library().host);
    std::lock_guard lock(m_processInfoMutex);
    m_processInfoService = std::move(service);
  }
  // A running worker is kept; a repeated Start only refreshes the process-information service
  // above.
  if (m_worker.joinable()) return;
  {
    std::lock_guard lock(m_queueMutex);
    // Cleared under the queue mutex before the thread starts, so a restart after Stop does not end
    // at once.
    m_stopFlag = false;
  }
  m_worker = std::thread([this] { WorkerLoop(); });
}

void CIOAControllerR16::Stop() {
  // Holding the start mutex keeps a Start from launching a worker between setting the flag and the
  // join.
  std::lock_guard start(m_startMutex);
  {
    std::lock_guard lock(m_queueMutex);
    m_stopFlag = true;
  }
  // Wakes the worker from its wait in ProcessNextQueued so it can see the flag.
  m_queueChanged.notify_all();
  if (m_worker.joinable()) m_worker.join();
}

bool CIOAControllerR16::StopRequested() {
  std::lock_guard lock(m_queueMutex);
  return m_stopFlag;
}

size_t CIOAControllerR16::PendingCount() {
  std::lock_guard lock(m_queueMutex);
  return m_pending.size();
}

VexoPtr<CEventBase> CIOAControllerR16::BuildQueuedEvent(HostNotification* notification) {
  // The "OLEvent" value is read once for the notification (by its event).
  const OlEventHeaderMemo olEventMemo(notification);
  VexoPtr<CEventBase> event =
      CreateEventFromNotification(notification, Library().services.canonizer.get(), Factories(), Environment());
  if (event == nullptr) return nullptr;
  // A missing operation field reads as kOperationLast, which skips only the host time, not the
  // event.
  const uint32_t operationType = Ioa::ReadField<uint32_t>(*event, kFieldOperationType, kOperationLast);
  if (event->IsAgentProcess() || event->IsDroppedLibraryLoad()) return nullptr;
  if (operationType != kOperationLast) SetEventTimeFromHost(*event, notification, &olEventMemo);
  return event;
}

uint32_t CIOAControllerR16::ProcessNotification(HostNotification* notification) {
  NotificationObjectService* objects = Library().services.notificationObjects.get();
  // Unlike the synchronous generation, missing services or objects are reported as VEXO_E_FAIL.
  if (objects == nullptr) return VEXO_E_FAIL;
  VexoPtr<HostNotification> data;
  {
    const auto object = VexoPtr<IVexoInterface>::Adopt(objects->ObjectOfNotification(notification));
    if (object == nullptr) return VEXO_E_FAIL;
    data.QueryFrom(object.get());
  }
  // The event built here only filters and is dropped; the worker rebuilds it later from the id.
  if (data == nullptr || BuildQueuedEvent(data.get()) == nullptr) return VEXO_E_FAIL;
  const uint64_t eventId = data->GetEventId();
  size_t pending = 0;
  bool queued = false;
  {
    std::lock_guard lock(m_queueMutex);
    // After Stop, ids are no longer queued, yet VEXO_OK is still returned.
    if (!m_stopFlag) {
      m_pending.push_back(eventId);
      // The flag lets the worker's wait predicate see new ids; the worker clears it after each
      // wait.
      m_pendingFlag = true;
      queued = true;
    }
    pending = m_pending.size();
  }
  if (queued) m_queueChanged.notify_one();
  IoaControllerR16Trace().Message(kTraceFlagQueue, Os::kTraceLevelVerbose, kTraceQueued, "event {} {}; {} pending",
                                  eventId, queued ? "queued" : "not queued: stopped", pending);
  return VEXO_OK;
}

void CIOAControllerR16::WorkerLoop() {
  auto noted = std::chrono::steady_clock::now();
  bool stop = false;
  while (!stop) {
    if (!IsRuleSetReady()) break;
    ProcessNextQueued(&stop);
    // Roughly every 200 ms of looping the worker yields its time slice once.
    if (std::chrono::steady_clock::now() - noted > kYieldEvery) {
      noted = std::chrono::steady_clock::now();
      std::this_thread::yield();
    }
  }
  // Ids still queued are dropped.
  std::lock_guard lock(m_queueMutex);
  // Both the pending and the working ids are counted as dropped.
  IoaControllerR16Trace().Message(kTraceFlagQueue, Os::kTraceLevelInformation, kTraceQueueProcessed,
                                  "worker ends; {} queued ids dropped", m_pending.size() + m_working.size());
}

// m_pending is filled by host threads under m_queueMutex; m_working is drained one id per call
// under m_popMutex. When m_working is empty the worker waits for pending ids or a stop, swaps the
// lists and sorts ascending, e.g. pending {9,3,5} becomes working {3,5,9}, processed 3, 5, then 9.
uint32_t CIOAControllerR16::ProcessNextQueued(bool* stop) {
  bool workingEmpty = false;
  {
    std::lock_guard pop(m_popMutex);
    workingEmpty = m_working.empty();
  }
  if (workingEmpty) {
    std::unique_lock lock(m_queueMutex);
    while (m_pending.empty() && !m_stopFlag) {
      m_queueChanged.wait(lock, [this] { return m_pendingFlag || m_stopFlag; });
      m_pendingFlag = false;
    }
    // The queue mutex is taken before the pop mutex, the same order used further down.
    std::lock_guard pop(m_popMutex);
    if (m_working.empty()) {
      std::swap(m_pending, m_working);
      std::sort(m_working.begin(), m_working.end());
    }
  }

  uint32_t result = VEXO_OK;
  std::optional<uint64_t> next;
  {
    std::lock_guard pop(m_popMutex);
    if (!m_working.empty()) {
      next = m_working.front();
      m_working.erase(m_working.begin());
    }
  }
  // No lock is held while the id is evaluated and forwarded.
  if (next) result = ProcessQueuedNotification(*next);

  bool wake = false;
  {
    std::lock_guard lock(m_queueMutex);
    std::lock_guard pop(m_popMutex);
    // Other waiters are woken when ids are pending and the working list has been drained.
    wake = !m_pending.empty() && m_working.empty() && !m_stopFlag;
    // The caller learns of a stop after each step, so the loop ends after at most the current id.
    if (stop != nullptr) *stop = m_stopFlag;
  }
  if (wake) m_queueChanged.notify_all();
  return result;
}

uint32_t CIOAControllerR16::ProcessQueuedNotification(uint64_t eventId) {
  LibraryState& library = Library();
  DetectionReportSink* sink = library.services.reportSink.get();
  uint32_t result = VEXO_E_FAIL;
  const uint32_t mode = GetControllerMode();
  // Modes 1 and 3 evaluate, mode 2 only forwards, and any other mode does neither and returns
  // VEXO_E_FAIL.
  if (mode == 1 || mode == 3) {
    std::vector<Ioa::MatchReport> matched;
    // The mode is read again: a change in between applies to the forward.
    const uint32_t kept = GetControllerMode();
    bool anyMatched = false;
    bool forward = false;
    VexoPtr<HostNotification> held;
    result = EvaluateQueued(matched, &anyMatched, &forward, eventId, held);
    // Mode 3 always forwards; mode 1 forwards only when EvaluateQueued asked for it, i.e. for
    // process ends, whatever the evaluation result.
    if (sink != nullptr && (kept == 3 || (kept == 1 && forward))) sink->Forward(eventId);
    // A report is built only when the evaluation succeeded and something matched.
    if (Succeeded(result) && anyMatched) {
      BuildDetectionReport(matched, eventId, sink, library.stopping.load());
    }
  } else if (mode == 2) {
    result = sink != nullptr ? sink->Forward(eventId) : VEXO_E_FAIL;
  }
  IoaControllerR16Trace().Message(kTraceFlagQueue, Os::kTraceLevelVerbose, kTraceQueueProcessed,
                                  "event {}: mode {}, {}", eventId, mode, Os::Hex(result));
  return result;
}

// Rebuilds the event from the queued id, filters it like the host thread did, and returns
// VEXO_E_INVALIDARG when the object is gone, the event is filtered, the write is a repeat or no
// rule set exists; `held` keeps the notification object alive for the caller.
uint32_t CIOAControllerR16::EvaluateQueued(std::vector<Ioa::MatchReport>& matched, bool* anyMatched, bool* forward,
                                           uint64_t eventId, VexoPtr<HostNotification>& held) {
  *anyMatched = false;
  NotificationObjectService* objects = Library().services.notificationObjects.get();
  VexoPtr<CEventBase> event;
  if (objects != nullptr) {
    const auto object = VexoPtr<IVexoInterface>::Adopt(objects->ObjectOfEventId(eventId));
    if (object != nullptr) held.QueryFrom(object.get());
    if (held != nullptr) event = BuildQueuedEvent(held.get());
  }
  if (event == nullptr) return VEXO_E_INVALIDARG;

  const uint32_t operationType = Ioa::ReadField<uint32_t>(*event, kFieldOperationType, kOperationLast);
  bool repeated = false;
  if (operationType == kOperationTypeEndProcess) {
    *forward = true;
    // A process end drops that process's registry state and asks for the event to be forwarded.
    ForgetProcess(Ioa::ReadField<uint64_t>(*event, kFieldProcessId, 0));
  } else if (operationType == kOperationTypeMitreRegistry) {
    repeated = CheckRepeatedRegistryEvent(*event);
  }
  if (repeated) return VEXO_E_INVALIDARG;
  if (!EvaluateEvent(*event, matched)) return VEXO_E_INVALIDARG;
  *anyMatched = !matched.empty();
  return VEXO_OK;
}

// Keys match exactly and values match case-insensitively through uppercase. A write at
// 5,000,000,000 ns stores expiry 6,000,000,000; the same write at 5,500,000,000 is a repeat, while
// one at 6,000,000,000 is not and is recorded again.
bool CIOAControllerR16::CheckRepeatedRegistryEvent(CEventBase& event) {
  const uint64_t processId = Ioa::ReadField<uint64_t>(event, kFieldProcessId, 0);
  const std::u16string key = Ioa::ReadField<std::u16string>(event, kFieldTargetPath);
  const std::u16string value = Ioa::ReadField<std::u16string>(event, kFieldRegistryValue);
  const ValueEntry* entry = nullptr;
  if (const auto process = m_registryState.find(processId); process != m_registryState.end()) {
    if (const auto keyState = process->second.find(key); keyState != process->second.end()) {
      if (const auto found = keyState->second.find(Text::ToUpper(value)); found != keyState->second.end()) {
        entry = &found->second;
      }
    }
  }
  if (entry != nullptr && entry->expiry > event.GetEventTime()) {
    IoaControllerR16Trace().Message(kTraceFlagQueue, Os::kTraceLevelVerbose, kTraceRegistryRepeat,
                                    "registry write repeated within a second: process {}, key {}", processId, key);
    return true;
  }
  RecordRegistryEvent(event);
  return false;
}

void CIOAControllerR16::RecordRegistryEvent(CEventBase& event) {
  const uint64_t processId = Ioa::ReadField<uint64_t>(event, kFieldProcessId, 0);
  const std::u16string key = Ioa::ReadField<std::u16string>(event, kFieldTargetPath);
  const std::u16string value = Ioa::ReadField<std::u16string>(event, kFieldRegistryValue);
  const uint64_t expiry = event.GetEventTime() + kRepeatWindow;

  ProcessState& process = m_registryState[processId];
  auto [keyState, newKey] = process.try_emplace(key);
  if (newKey) {
    ++m_counters.keys;
    m_counters.textBytes += TextBytes(key);
  }
  // Values are keyed by their uppercase form and keep the original text; an existing value only
  // gets the new expiry, without counting anything.
  auto [entry, newValue] = keyState->second.try_emplace(Text::ToUpper(value), ValueEntry{expiry, value});
  if (!newValue) {
    entry->second.expiry = expiry;
    return;
  }
  ++m_counters.values;
  ++m_counters.insertions;
  m_counters.textBytes += TextBytes(value);
  // E.g. the 250th insertion never bounds; the 300th bounds only if the total exceeds 0x500000
  // bytes.
  if (m_counters.insertions % kPurgeEvery != 0 || m_counters.textBytes <= kMostRegistryTextBytes) return;
  // Stale entries go first; if still over the bound, whole processes are dropped from the front of
  // the map.
  PurgeProcessState(event.GetEventTime());
  while (m_counters.textBytes > kMostRegistryTextBytes && !m_registryState.empty()) {
    SubtractProcess(m_registryState.begin()->second);
    m_registryState.erase(m_registryState.begin());
  }
  IoaControllerR16Trace().Message(kTraceFlagQueue, Os::kTraceLevelInformation, kTraceRegistryRepeat,
                                  "registry state bounded: {} processes, {} keys, {} values, {} bytes",
                                  m_registryState.size(), m_counters.keys, m_counters.values, m_counters.textBytes);
}

// Only the key, value and byte counters go down; the caller erases the state, and the insertion
// count is never reduced.
void CIOAControllerR16::SubtractProcess(const ProcessState& process) {
  for (const auto& [key, values] : process) {
    --m_counters.keys;
    m_counters.textBytes -= TextBytes(key);
    for (const auto& [folded, entry] : values) {
      --m_counters.values;
      m_counters.textBytes -= TextBytes(entry.value);
    }
  }
}

void CIOAControllerR16::ForgetProcess(uint64_t processId) {
  const auto found = m_registryState.find(processId);
  if (found == m_registryState.end()) return;
  SubtractProcess(found->second);
  m_registryState.erase(found);
}

void CIOAControllerR16::PurgeProcessState(uint64_t eventTime) {
  // The threshold is clamped to 0 so an event time below kStaleAfter cannot wrap around.
  const uint64_t threshold = eventTime > kStaleAfter ? eventTime - kStaleAfter : 0;
  for (auto process = m_registryState.begin(); process != m_registryState.end();) {
    for (auto key = process->second.begin(); key != process->second.end();) {
      for (auto entry = key->second.begin(); entry != key->second.end();) {
        if (entry->second.expiry < threshold) {
          --m_counters.values;
          m_counters.textBytes -= TextBytes(entry->second.value);
          entry = key->second.erase(entry);
        } else {
          ++entry;
        }
      }
      if (key->second.empty()) {
        --m_counters.keys;
        m_counters.textBytes -= TextBytes(key->first);
        key = process->second.erase(key);
      } else {
        ++key;
      }
    }
    // Keys and processes left empty are erased with their counts, so no empty container stays
    // behind.
    process = process->second.empty() ? m_registryState.erase(process) : std::next(process);
  }
}

namespace {

// The hold on an entry of the host's process-information service: the entry
// and the service to give it back to.
struct HostHeldProcessInfo {
  HostProcessInfo* entry = nullptr;
  VexoPtr<HostProcessInfoService> service;
};

}  // namespace

VexoPtr<HostProcessInfoService> CIOAControllerR16::ProcessInfoService() {
  std::lock_guard lock(m_processInfoMutex);
  return m_processInfoService;
}

bool CIOAControllerR16::AcquireProcessInfo(uint64_t processId, ProcessInfo& info) {
  // The service is held for the call (Start may replace it meanwhile).
  VexoPtr<HostProcessInfoService> service = ProcessInfoService();
  if (service == nullptr) return false;
  HostProcessInfo* entry = service->AcquireProcessInfo(processId);
  if (entry == nullptr) return false;
  // If the hold cannot be allocated, the entry goes back to the service at once and the acquire
  // fails.
  auto* held = new (std::nothrow) HostHeldProcessInfo();
  if (held == nullptr) {
    service->ReleaseProcessInfo(entry);
    return false;
  }
  held->entry = entry;
  // The hold keeps this service alive, so the release goes to the same service even if Start
  // replaced it meanwhile.
  held->service = std::move(service);
  info.userToken = entry->userToken;
  info.hold = held;
  return true;
}

void CIOAControllerR16::ReleaseProcessInfo(ProcessInfo& info) {
  auto* held = static_cast<HostHeldProcessInfo*>(info.hold);
  // `info` is cleared before the release, so releasing the same info again does nothing.
  info = ProcessInfo{};
  if (held == nullptr) return;
  held->service->ReleaseProcessInfo(held->entry);
  delete held;
}

// This generation never updates process information and always answers false.
bool CIOAControllerR16::UpdateProcessInfo(uint64_t, uint32_t) { return false; }

void CIOAControllerR16::Housekeep(uint64_t) {}

}  // namespace Vexo::IoaController
