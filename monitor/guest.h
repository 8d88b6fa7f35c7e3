// CModOLGuest: the monitoring module's guest object, which the host creates
// with `_0001_` and drives through IVexoGuest (life cycle), IVexoPluginInfo
// (state and identity) and IVexoServiceEvents; IModOLTelemetry restarts the
// telemetry-retention cycle. It owns the configuration object and embeds the
// self-diagnosis manager, the weekly scheduler and the retention timer
// callback, and runs two worker threads: the system-event reader and the
// retention worker.
//
// Threads: the host calls the guest on its own threads; host timers call the
// scheduler and the retention timer back on host threads. The guest lock (a
// lock the same thread may take again) guards the retention timer. Stop
// waits for both threads, then cancels both timers, then lets the
// configuration object release its host interfaces, so nothing writes
// configuration after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "hostapi/guest.h"
#include "hostapi/host_timer_service.h"
#include "hostapi/monitor_telemetry.h"
#include "monitor/autodiag.h"
#include "monitor/scheduler.h"
#include "platform/maker/kvztlp/kvztlp.h"

namespace Vexo::Monitor {

class CModOLCfgMgr;
class CModOLGuest;

// Whether `now` lies in the period of `period` seconds after `last` (all in
// seconds since 1970): false for no last time or period, or a last time in
// the future.
bool IsWithinPeriod(int64_t last, uint32_t period, int64_t now);

// The retention timer's callback, embedded in the guest.
class CTelemetryRetentionTimerEvent final : public IVexoTimerEvent {
 public:
  explicit CTelemetryRetentionTimerEvent(CModOLGuest* owner) : m_owner(owner) {}

  void AddRef() override { m_refCount.fetch_add(1); }
  uint32_t Release() override { return m_refCount.fetch_sub(1) - 1; }
  uint32_t QueryInterface(VexoIID id, void** out) override;
  void OnTimer(uint32_t argument) override;

 private:
  CModOLGuest* m_owner;
  std::atomic<uint32_t> m_refCount{1};
};

class CModOLGuest final : public IVexoGuest, public IVexoPluginInfo, public IVexoServiceEvents, public IModOLTelemetry {
 public:
  static constexpr uint32_t kObjectId = 0x04026000;

  CModOLGuest();

  // IVexoInterface, shared by every counted base.
  void AddRef() override;
  uint32_t Release() override;
  uint32_t QueryInterface(VexoIID id, void** out) override;

  // IVexoGuest
  bool Initialize(IVexoInterface* host) override;
  bool Finalize() override;
  bool Start(uint32_t argument) override;
  bool Stop() override;
  bool StopAndFinalize() override;
  bool GetPluginInfo(IVexoPluginInfo** info) override;
  bool ReservedQuery10(uint32_t) override { return true; }
  uint32_t GetLastError() override { return 0xFFFFFFFF; }
  const char16_t* GetName() override { return u"KVANModOL.dll"; }
  uint32_t GetObjectId() override { return kObjectId; }

  // IVexoPluginInfo
  bool ReservedQuery1(uint32_t) override { return false; }
  bool ReservedQuery2(uint32_t) override { return false; }
  bool ReservedQuery4(uint32_t) override { return false; }
  bool GetState(uint32_t* state) override;

  // IVexoServiceEvents
  void OnServiceInitEnd() override;
  void OnServicePreStop() override;

  // IModOLTelemetry
  uint32_t StartRetention() override;

  // Retention routines.
  void EvaluateRetention();
  void ArmRetentionTimer(int64_t last);
  void ApplyRetention();
  // The timer expired: once the period is over the retention value applies;
  // a timer held short of the period (its interval has a limit) is armed
  // again for the rest.
  void OnRetentionTimer();
  // Cancels the retention timer under the guest lock.
  void CancelRetentionTimer();

  // What the threads share with the guest.
  CModOLCfgMgr* Config() const { return m_config.load(); }
  IVexoInterface* Host() const { return m_host.load(); }
  bool StopRequested() const { return m_stop.load(); }
  bool SendSystemEventRecord(uint32_t type, int64_t timestamp, uint32_t bootMode);
  bool SendModuleStateRecord(uint32_t type);

  CModOlScheduler& Scheduler() { return m_scheduler; }
  bool SystemEventThreadRunning() const;

 private:
  ~CModOLGuest();
  void Destroy();
  // Sets the stop flag and waits for both threads.
  void JoinThreads();
  // Caller holds the guest lock.
  void CancelTimers();
  void StartSystemEventThread();
  static uint32_t RetentionWorker(void* guest);

  std::atomic<uint32_t> m_state{kGuestStateCreated};
  std::atomic<IVexoInterface*> m_host{nullptr};
  CModOLAutodiagMgr m_autodiag;
  std::atomic<CModOLCfgMgr*> m_config{nullptr};
  CModOlScheduler m_scheduler;
  ZTLP_HANDLE m_systemEventThread = nullptr;
  std::atomic<bool> m_stop{false};
  IHostTimer* m_retentionTimer = nullptr;  // guarded by m_lock
  CTelemetryRetentionTimerEvent m_retentionEvent{this};
  ZTLP_HANDLE m_retentionWorker = nullptr;
  std::atomic<uint32_t> m_retentionWorkerRunning{0};
  std::recursive_mutex m_lock;
  mutable std::mutex m_threadsMutex;  // guards the two thread handles
  std::atomic<uint32_t> m_refCount{1};
};

}  // namespace Vexo::Monitor
