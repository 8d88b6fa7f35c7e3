/*
 * Runs the monitoring guest's life cycle and its telemetry-retention logic. Initialize creates the
 * configuration object once and links it with the diagnosis manager, the scheduler and the guest
 * itself; Start then moves the state from Initialized to Started. When the host reports that the
 * service has finished starting, settings are loaded, the schedule is parsed, the system-event
 * reader may start, retention is evaluated and a state record is sent. Retention compares the last
 * retention time plus the period against the clock: inside the period it clears the target and
 * arms a host timer for the rest, and after it the configured value is written. Stop joins both
 * threads, cancels the timers and then drops the configuration's host interfaces, in that order.
 */
#include "monitor/guest.h"

#include <algorithm>
#include <limits>

#include "framework/vexo_ids.h"
#include "hostapi/configuration.h"
#include "hostapi/host_record_service.h"
#include "monitor/host_service_set.h"
#include "monitor/module_config.h"
#include "monitor/module_ids.h"
#include "monitor/module_trace.h"
#include "monitor/system_event_reader.h"
#include "monitor/tagged_new.h"
#include "platform/os/clock.h"

namespace Vexo::Monitor {

namespace {

// The longest interval a host timer takes, in whole seconds.
constexpr int64_t kMaxTimerSeconds = std::numeric_limits<uint32_t>::max() / 1000;
// The retention worker's pause between clearing the retention target and evaluating again: 10,000
// ms, that is ten seconds.
constexpr uint32_t kRestartMilliseconds = 10'000;

}  // namespace

// Example: last=1000, period=60. A now of 1059 gives true, while a now of 1060 or 999 gives false.
bool IsWithinPeriod(int64_t last, uint32_t period, int64_t now) {
  // A last time of 0 or less means no retention has happened, and a zero period has no window, so
  // neither case can be within a period.
  if (last <= 0 || period == 0) return false;
  if (now < last) return false;
  return now < last + static_cast<int64_t>(period);
}

// The id is checked before the out pointer, so an unknown id with a null out gives no-interface,
// not invalid-argument.
uint32_t CTelemetryRetentionTimerEvent::QueryInterface(VexoIID id, void** out) {
  if (!(id == IVexoTimerEvent::kIid)) return VEXO_E_NOINTERFACE;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  // The count here is only a counter. The event object lives inside the guest, and its Release
  // never frees anything.
  AddRef();
  *out = static_cast<IVexoTimerEvent*>(this);
  return VEXO_OK;
}

// The timer argument is ignored. Each expiry goes to the owner, which decides whether to apply
// retention or to arm the timer again.
void CTelemetryRetentionTimerEvent::OnTimer(uint32_t) {
  if (m_owner != nullptr) m_owner->OnRetentionTimer();
}

CModOLGuest::CModOLGuest() = default;

CModOLGuest::~CModOLGuest() { Destroy(); }

void CModOLGuest::Destroy() {
  // A host that releases the guest without stopping it: no thread may outlive
  // the guest.
  JoinThreads();
  {
    std::lock_guard lock(m_lock);
    CancelTimers();
  }
  // The scheduler shuts down only after both threads are joined and the retention timer is
  // withdrawn.
  m_scheduler.Shutdown();
}

void CModOLGuest::AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }

uint32_t CModOLGuest::Release() {
  // fetch_sub returns the value before the drop, so count is the value after it. Example: one
  // holder gives 1 - 1 = 0, and the guest frees itself.
  const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // The destructor is run explicitly because the memory goes back through the tagged allocator,
    // not through delete. No member may be touched after this.
    this->~CModOLGuest();
    ZTLP_MemoryFree_TC(this, kMemoryTag, 0, 0, 0);
  }
  return count;
}

uint32_t CModOLGuest::QueryInterface(VexoIID id, void** out) {
  IVexoInterface* answer = nullptr;
  if (id == IVexoGuest::kIid) {
    answer = static_cast<IVexoGuest*>(this);
  } else if (id == IVexoServiceEvents::kIid) {
    answer = static_cast<IVexoServiceEvents*>(this);
  } else if (id == IConfigurable::kIid) {
    // IConfigurable is answered by the separate configuration object, and its own count is raised,
    // not the guest's. Before Initialize, or after Finalize, there is none, so *out is cleared and
    // a null-object error is returned.
    if (out == nullptr) return VEXO_E_INVALIDARG;
    CModOLCfgMgr* config = m_config.load();
    if (config == nullptr) {
      *out = nullptr;
      return VEXO_E_NULL_OBJECT;
    }
    config->AddRef();
    *out = static_cast<IConfigurable*>(config);
    return VEXO_OK;
  } else if (id == IDiagnostic::kIid) {
    // The embedded diagnosis manager answers, so the AddRef below goes to it.
    answer = &m_autodiag;
  } else if (id == IModOLTelemetry::kIid) {
    answer = static_cast<IModOLTelemetry*>(this);
  } else {
    // An unknown id returns here before the out check, so a null out with an unknown id reports
    // no-interface.
    return VEXO_E_NOINTERFACE;
  }
  if (out == nullptr) return VEXO_E_INVALIDARG;
  answer->AddRef();
  *out = answer;
  return VEXO_OK;
}

bool CModOLGuest::Initialize(IVexoInterface* host) {
  // The host is stored even when it is null, so a failed Initialize also clears any earlier host.
  m_host.store(host);
  if (host == nullptr) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 1, "initialise without a host");
    return false;
  }
  CModOLCfgMgr* config = m_config.load();
  // The configuration object is created only once; a second Initialize without Finalize reuses it.
  if (config == nullptr) {
    config = NewTagged<CModOLCfgMgr>(host);
    if (config == nullptr) {
      Trace().Message(kTraceGuest, Os::kTraceLevelError, 2, "no memory for the configuration object");
      return false;
    }
    m_config.store(config);
  }
  // Each part gets the others it calls back. The configuration gets the scheduler and the guest so
  // that ApplyItem can reschedule and rearm retention.
  m_autodiag.Link(host, config);
  config->Link(&m_scheduler, this);
  m_scheduler.Link(host, config);
  // Initialized is set only after all links exist, so Start cannot succeed on a half-linked guest.
  m_state = kGuestStateInitialized;
  return true;
}

bool CModOLGuest::Finalize() {
  // exchange takes the pointer out atomically, so a second Finalize finds null and releases
  // nothing.
  if (CModOLCfgMgr* config = m_config.exchange(nullptr)) config->Release();
  // The state returns to Created, so Start fails until Initialize runs again.
  m_state = kGuestStateCreated;
  return true;
}

bool CModOLGuest::Start(uint32_t) {
  uint32_t expected = kGuestStateInitialized;
  // Start succeeds only from Initialized; from Created or Started it returns false. The argument
  // is ignored.
  return m_state.compare_exchange_strong(expected, kGuestStateStarted);
}

void CModOLGuest::JoinThreads() {
  // The stop flag is set before waiting so the threads can see it and end.
  m_stop = true;
  ZTLP_HANDLE reader = nullptr;
  ZTLP_HANDLE worker = nullptr;
  {
    // The handles are taken out under the mutex but waited on outside it, so the mutex stays free
    // while the threads finish. The retention worker's ten-second pause does not read the stop
    // flag, so this wait can last that long.
    std::lock_guard lock(m_threadsMutex);
    reader = std::exchange(m_systemEventThread, nullptr);
    worker = std::exchange(m_retentionWorker, nullptr);
  }
  if (reader != nullptr) {
    ZTLP_WaitForSingleObject_TC(reader, ZTLP_INFINITE, 0, 0, 0);
    ZTLP_CloseHandle_TC(reader, 0, 0, 0);
  }
  if (worker != nullptr) {
    ZTLP_WaitForSingleObject_TC(worker, ZTLP_INFINITE, 0, 0, 0);
    ZTLP_CloseHandle_TC(worker, 0, 0, 0);
  }
}

bool CModOLGuest::Stop() {
  JoinThreads();
  {
    std::lock_guard lock(m_lock);
    CancelTimers();
  }
  // A host that stops without the pre-stop event leaves the schedule timer
  // armed; it must not fire once the host interfaces are gone.
  m_scheduler.CancelSchedule();
  // The configuration drops its host interfaces last, after no thread or timer is left to write
  // through them.
  if (CModOLCfgMgr* config = m_config.load()) config->ReleaseHostInterfaces();
  // The state goes back to Initialized, so the host may call Start again without a new Initialize.
  m_state = kGuestStateInitialized;
  return true;
}

bool CModOLGuest::StopAndFinalize() {
  Stop();
  Finalize();
  return true;
}

bool CModOLGuest::GetPluginInfo(IVexoPluginInfo** info) {
  // Hands out the guest's own plug-in-info base with no added reference. The result is true even
  // for a null pointer.
  if (info != nullptr) *info = static_cast<IVexoPluginInfo*>(this);
  return true;
}

bool CModOLGuest::GetState(uint32_t* state) {
  if (state != nullptr) *state = m_state.load();
  return true;
}

bool CModOLGuest::SystemEventThreadRunning() const {
  std::lock_guard lock(m_threadsMutex);
  // The reader counts as running while its handle exists and a zero-timeout wait still times out,
  // meaning the thread is not yet signalled.
  return m_systemEventThread != nullptr &&
         ZTLP_WaitForSingleObject_TC(m_systemEventThread, 0, 0, 0, 0) == ZTLP_WAIT_TIMEOUT;
}

void CModOLGuest::StartSystemEventThread() {
  std::lock_guard lock(m_threadsMutex);
  if (m_systemEventThread != nullptr) {
    // One reader at a time: a reader still running keeps its run; one that
    // has ended is closed before the next starts.
    if (ZTLP_WaitForSingleObject_TC(m_systemEventThread, 0, 0, 0, 0) == ZTLP_WAIT_TIMEOUT) {
      Trace().Message(kTraceEventLog, Os::kTraceLevelWarning, 3, "the system-event reader is still running");
      return;
    }
    ZTLP_CloseHandle_TC(m_systemEventThread, 0, 0, 0);
    m_systemEventThread = nullptr;
  }
  // JoinThreads left the stop flag true, so it must be cleared or the new reader would see a stop
  // request at once.
  m_stop = false;
  ZTLP_HANDLE handle = nullptr;
  // A nonzero result is a failure, and the stored handle stays null.
  if (ZTLP_ThreadCreate_cdecl_TC(&handle, &SystemEventThread, this, 0, 0, 0) != 0) {
    Trace().Message(kTraceEventLog, Os::kTraceLevelError, 4, "the system-event reader did not start");
    return;
  }
  m_systemEventThread = handle;
}

void CModOLGuest::OnServiceInitEnd() {
  // Only works after Initialize, because everything below reads through the configuration object.
  CModOLCfgMgr* config = m_config.load();
  if (config == nullptr) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 5, "service start before initialisation");
    return;
  }
  // Settings are loaded first, since the schedule text, the monitoring switch and the retention
  // mode below all depend on them.
  config->LoadSettings();
  std::u16string schedule;
  if (config->GetScheduleText(&schedule)) {
    m_scheduler.ParseSchedule(schedule);
    m_scheduler.EvaluateSchedule();
  } else {
    Trace().Message(kTraceScheduler, Os::kTraceLevelError, 6, "no schedule text");
  }
  // The reader starts only when the monitoring switch is on.
  if (config->MonitoringSwitch()) StartSystemEventThread();
  EvaluateRetention();
  // Type 1 marks service start; pre-stop sends type 2.
  SendModuleStateRecord(1);
}

void CModOLGuest::OnServicePreStop() {
  SendModuleStateRecord(2);
  // The schedule timer is cancelled here while the host interfaces are still held.
  m_scheduler.CancelSchedule();
}

bool CModOLGuest::SendSystemEventRecord(uint32_t type, int64_t timestamp, uint32_t bootMode) {
  IVexoInterface* host = m_host.load();
  VexoPtr<HostRecordService> records;
  if (host == nullptr || Vexo::Failed(records.QueryFrom(host)) || records == nullptr) return false;
  auto record = VexoPtr<HostNotification>::Adopt(records->CreateRecord(kSystemEventRecordCode, kModuleObjectId, 0, 0));
  if (record == nullptr) return false;
  bool ok = true;
  struct Value {
    const char16_t* name;
    HostValueField field;
  };
  // The timestamp is copied into a uint64_t so the 8-byte field points at a value of matching
  // width. Each field points at a local that lives until the send.
  uint64_t stamp = static_cast<uint64_t>(timestamp);
  const Value values[] = {
      {u"SystemEventType", {kHostValueNumber32, 4, &type}},
      {u"BootMode", {kHostValueNumber32, 4, &bootMode}},
      {u"Timestamp", {kHostValueNumber64, 8, &stamp}},
  };
  for (const Value& value : values) {
    // BootMode is added only for type 2. Example: type 1 adds SystemEventType and Timestamp only.
    if (value.name == values[1].name && type != 2) continue;
    const uint32_t status = record->AddValue(value.name, &value.field);
    if (Vexo::Failed(status)) {
      Trace().Message(kTraceEventLog, Os::kTraceLevelError, 7, "value not added: {}", status);
      ok = false;
      break;
    }
  }
  if (ok) {
    bool accepted = false;
    uint32_t status = records->AcceptRecord(record.get(), &accepted);
    // A record the service declines is not sent, yet status is still a success, so true is
    // returned.
    if (Vexo::Succeeded(status) && accepted) status = records->SendRecord(record.get());
    ok = Vexo::Succeeded(status);
  }
  return ok;
}

bool CModOLGuest::SendModuleStateRecord(uint32_t type) {
  IVexoInterface* host = m_host.load();
  VexoPtr<HostRecordService> records;
  if (host == nullptr || Vexo::Failed(records.QueryFrom(host)) || records == nullptr) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 8, "no record service");
    return false;
  }
  // Unlike the system-event record, this one is accepted before its Type value is added.
  auto record = VexoPtr<HostNotification>::Adopt(records->CreateRecord(kModuleStateRecordCode, kModuleObjectId, 1, 0));
  if (record != nullptr) {
    bool accepted = false;
    const uint32_t status = records->AcceptRecord(record.get(), &accepted);
    // Assigning null releases a refused record, so the check below traces one message for both
    // refusal and creation failure.
    if (Vexo::Failed(status) || !accepted) record = nullptr;
  }
  if (record == nullptr) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 9, "state record {} refused", type);
    return false;
  }
  // The field points at the parameter, which lives until SendRecord returns.
  const HostValueField field{kHostValueNumber32, 4, &type};
  if (Vexo::Failed(record->AddValue(u"Type", &field))) return false;
  return Vexo::Succeeded(records->SendRecord(record.get()));
}

void CModOLGuest::CancelTimers() {
  if (m_retentionTimer == nullptr) return;
  // The pointer is cleared first, so a repeat call returns at once even when the timer service is
  // missing.
  IHostTimer* timer = std::exchange(m_retentionTimer, nullptr);
  HostServiceSet services(m_host.load());
  if (services.Timers() == nullptr) return;
  // The callback is withdrawn before the timer is destroyed.
  timer->Withdraw(&m_retentionEvent);
  services.Timers()->DestroyTimer(timer);
}

void CModOLGuest::CancelRetentionTimer() {
  std::lock_guard lock(m_lock);
  CancelTimers();
}

void CModOLGuest::EvaluateRetention() {
  CModOLCfgMgr* config = m_config.load();
  if (config == nullptr) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 100, "retention without configuration");
    return;
  }
  // Only mode 1 runs a retention period. Other modes leave the target untouched here.
  if (config->RetentionMode() != 1) return;
  const int64_t last = config->GetLastRetentionTime();
  // Example: last=1000, period=3600, now=2000 is inside the period, so the target becomes 0 and
  // the timer covers the remaining 2600 s. With now=5000 the configured value is written.
  if (last > 0 && IsWithinPeriod(last, config->RetentionPeriod(), Os::SystemUnixTime())) {
    config->WriteRetentionValue(0);
    ArmRetentionTimer(last);
    return;
  }
  config->WriteRetentionValue(config->RetentionValue());
}

void CModOLGuest::ArmRetentionTimer(int64_t last) {
  CModOLCfgMgr* config = m_config.load();
  if (config == nullptr || config->RetentionMode() != 1) {
    Trace().Message(kTraceGuest, Os::kTraceLevelInformation, 101, "retention timer not armed: retention is off");
    return;
  }
  // The guest lock is recursive because ApplyRetention, reached below, takes it again on this same
  // thread.
  std::lock_guard lock(m_lock);
  // Any earlier timer is cancelled so at most one retention timer exists.
  CancelTimers();
  const int64_t end = last + static_cast<int64_t>(config->RetentionPeriod());
  const int64_t now = Os::SystemUnixTime();
  // If the period is already over, the value is applied at once instead of arming a timer.
  if (now >= end) {
    ApplyRetention();
    return;
  }
  // The target is cleared before arming, so it reads 0 for the remaining period.
  if (Vexo::Failed(config->WriteRetentionValue(0))) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 102, "retention target not cleared");
    return;
  }
  HostServiceSet services(m_host.load());
  if (services.Timers() == nullptr) return;
  m_retentionTimer = services.Timers()->CreateTimer(kRetentionTimerKind);
  if (m_retentionTimer == nullptr) return;
  // The interval is a 32-bit count of milliseconds: a longer rest of the
  // period is served in steps, the timer being armed again at each expiry.
  const int64_t seconds = std::min(end - now, kMaxTimerSeconds);
  m_retentionTimer->Arm(static_cast<uint32_t>(seconds * 1000), &m_retentionEvent);
  Trace().Message(kTraceGuest, Os::kTraceLevelInformation, 103, "retention timer: {} s", seconds);
}

void CModOLGuest::ApplyRetention() {
  CModOLCfgMgr* config = m_config.load();
  if (config == nullptr) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 104, "retention without configuration");
    return;
  }
  // The value is written first. On failure the timer is kept, so a later expiry tries again.
  if (Vexo::Failed(config->WriteRetentionValue(config->RetentionValue()))) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 105, "retention value not written; the timer stays");
    return;
  }
  std::lock_guard lock(m_lock);
  CancelTimers();
}

void CModOLGuest::OnRetentionTimer() {
  CModOLCfgMgr* config = m_config.load();
  if (config == nullptr) return;
  const int64_t last = config->GetLastRetentionTime();
  // While still inside the period, because the interval was capped, the timer is armed again for
  // the rest. Otherwise retention is applied.
  if (config->RetentionMode() == 1 && last > 0 &&
      IsWithinPeriod(last, config->RetentionPeriod(), Os::SystemUnixTime())) {
    ArmRetentionTimer(last);
    return;
  }
  ApplyRetention();
}

uint32_t CModOLGuest::StartRetention() {
  CModOLCfgMgr* config = m_config.load();
  if (config == nullptr) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 106, "retention restart without configuration");
    return VEXO_E_INVALIDARG;
  }
  uint32_t expected = 0;
  // Lets only one restart run at a time. A second call returns success without doing anything.
  if (!m_retentionWorkerRunning.compare_exchange_strong(expected, 1)) {
    Trace().Message(kTraceGuest, Os::kTraceLevelInformation, 107, "a retention restart is running");
    return VEXO_OK;
  }
  if (config->RetentionMode() != 1) {
    // The flag is reset here because no worker will run to clear it.
    m_retentionWorkerRunning.exchange(0);
    Trace().Message(kTraceGuest, Os::kTraceLevelInformation, 108, "retention is off");
    return VEXO_OK;
  }
  std::lock_guard lock(m_threadsMutex);
  // A finished or finishing earlier worker is joined and closed before its handle is reused. Its
  // flag has already been cleared, but its thread may still be exiting.
  if (m_retentionWorker != nullptr) {
    ZTLP_WaitForSingleObject_TC(m_retentionWorker, ZTLP_INFINITE, 0, 0, 0);
    ZTLP_CloseHandle_TC(m_retentionWorker, 0, 0, 0);
    m_retentionWorker = nullptr;
  }
  ZTLP_HANDLE handle = nullptr;
  // A failed thread creation resets the flag but still reports success.
  if (ZTLP_ThreadCreate_cdecl_TC(&handle, &RetentionWorker, this, 0, 0, 0) != 0) {
    m_retentionWorkerRunning.exchange(0);
    return VEXO_OK;
  }
  m_retentionWorker = handle;
  return VEXO_OK;
}

uint32_t CModOLGuest::RetentionWorker(void* argument) {
  auto* guest = static_cast<CModOLGuest*>(argument);
  CModOLCfgMgr* config = guest->m_config.load();
  if (config == nullptr) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 109, "retention worker without configuration");
  } else if (Vexo::Failed(config->WriteRetentionValue(0))) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 110, "retention target not cleared");
  } else {
    ZTLP_Sleep_TC(kRestartMilliseconds);
    guest->EvaluateRetention();
  }
  // The flag is cleared on every path, so the next StartRetention can run.
  guest->m_retentionWorkerRunning.exchange(0);
  return 0;
}

}  // namespace Vexo::Monitor
