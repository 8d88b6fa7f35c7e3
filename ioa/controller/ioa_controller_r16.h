// CIOAControllerR16: the generation of agents from 03.20.00.0000 on. A host
// thread that delivers a notification only builds its event for the drop
// tests and queues the 64-bit event id; one worker thread takes the ids in
// ascending batches, rebuilds each event from the host's notification-object
// service and, by the controller mode (items 0x0101600A and 0x0101600B),
// evaluates it, forwards the notification to the report sink, or both. It
// also skips repeats of one registry write within a second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostapi/process_info_service.h"
#include "ioa/controller/ioa_controller.h"

namespace Vexo::IoaController {

class CIOAControllerR16 final : public CIOAController {
 public:
  static VexoPtr<CIOAController> Create();

  // Starts the worker while the rule set is ready (once).
  void Start() override;
  // Sets the stop flag, wakes the worker and waits for it to end: whenever a
  // worker thread exists, ready rule set or not.
  void Stop() override;

  // Checks the notification on the calling thread and queues its event id;
  // 0x80000000 when it yields no object or no event. Nothing is queued once
  // stopped (still 0).
  uint32_t ProcessNotification(HostNotification* notification) override;

  // The host's process-information service (fetched at Start) serves
  // acquire and release; without it they answer null and do nothing. No
  // entry is made or housekept here: the host keeps them.
  bool AcquireProcessInfo(uint64_t processId, ProcessInfo& info) override;
  void ReleaseProcessInfo(ProcessInfo& info) override;
  bool UpdateProcessInfo(uint64_t processId, uint32_t userToken) override;
  void Housekeep(uint64_t processId) override;

  // ---- the worker's steps, public for tests ----

  // Takes the next id (waiting for one while none is queued and the stop
  // flag is clear) and processes it; *stop tells whether the stop flag is
  // set. 0 when there was no id.
  uint32_t ProcessNextQueued(bool* stop);
  // Evaluates and/or forwards one queued id by the controller mode.
  uint32_t ProcessQueuedNotification(uint64_t eventId);

  // Whether the event repeats a registry write of its process (same key,
  // value equal ignoring case) within a second; records it otherwise.
  bool CheckRepeatedRegistryEvent(CEventBase& event);

  // The registry-repeat state's counters.
  struct RegistryCounters {
    uint32_t keys = 0;
    uint32_t values = 0;
    uint32_t textBytes = 0;
    uint32_t insertions = 0;
  };
  RegistryCounters Counters() const { return m_counters; }
  size_t PendingCount();
  // Whether a stop was asked for (the worker then ends at its next pass).
  bool StopRequested();

 private:
  CIOAControllerR16() = default;
  ~CIOAControllerR16() override;

  void WorkerLoop();
  VexoPtr<HostProcessInfoService> ProcessInfoService();
  // The event of a notification object, or null when it is dropped (the
  // agent's own, a dropped library load) or has no class.
  VexoPtr<CEventBase> BuildQueuedEvent(HostNotification* notification);
  // `held` keeps the notification until its forward and report are done.
  uint32_t EvaluateQueued(std::vector<Ioa::MatchReport>& matched, bool* anyMatched, bool* forward, uint64_t eventId,
                          VexoPtr<HostNotification>& held);
  void RecordRegistryEvent(CEventBase& event);
  void ForgetProcess(uint64_t processId);
  void PurgeProcessState(uint64_t eventTime);

  // Registry state: process -> key (ordinal) -> value entries, keyed by the
  // value upper-cased (entries equal ignoring case are one entry).
  struct ValueEntry {
    uint64_t expiry = 0;
    std::u16string value;
  };
  using KeyState = std::map<std::u16string, ValueEntry>;
  using ProcessState = std::map<std::u16string, KeyState>;
  void SubtractProcess(const ProcessState& process);

  std::map<uint64_t, ProcessState> m_registryState;  // the worker's alone
  RegistryCounters m_counters;

  std::mutex m_processInfoMutex;  // guards m_processInfoService
  VexoPtr<HostProcessInfoService> m_processInfoService;

  std::mutex m_startMutex;  // Start and Stop against each other
  std::thread m_worker;

  std::mutex m_queueMutex;
  std::mutex m_popMutex;
  std::condition_variable m_queueChanged;
  std::vector<uint64_t> m_pending;
  std::vector<uint64_t> m_working;
  bool m_pendingFlag = false;
  bool m_stopFlag = false;
};

}  // namespace Vexo::IoaController
