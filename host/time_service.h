// The host's time service: the time base of an event is the moment the host
// handles the notification, read from the process clock (platform/os, which
// tests and scenarios drive by hand), answered as a file time. A fixed answer
// can be scripted instead. Every call is recorded as
// "HostTimeService::GetEventTimeBase" with the status answered.
//
// The behaviour-monitoring controller's questions answer the process clock
// too, with time-source code 1 unless another is scripted. The host keeps
// the time of each event stamp it is asked about: a conversion answers the
// kept time of a known stamp (the clock otherwise, keeping nothing); a
// look-up of an unknown stamp keeps the current time for it and answers not
// found, a later look-up finds it. Stamps can be staged. The calls are
// recorded as "HostTimeService::GetCurrentEventTime" {source},
// "HostTimeService::ConvertEventStamp" {stamp, source} and
// "HostTimeService::LookUpEventStamp" {stamp, found}.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "framework/sharded_shared_mutex.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/host_time_service.h"

namespace Vexo::Host {

class TimeService final : public Vexo::VexoObject<TimeService, HostTimeService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostTimeService>>;

  static VexoPtr<TimeService> Create(std::shared_ptr<CallLog> log);

  // Answers these three values from now on.
  void SetAnswer(uint64_t value, uint64_t fileTime, uint32_t status);
  // Answers the process clock again.
  void ClearAnswer();

  void GetEventTimeBase(HostNotification* notification, uint64_t* value, uint64_t* fileTime, uint32_t* status) override;

  // The time-source code of the controller's answers (1 until set).
  void SetEventTimeSource(uint32_t source);
  // Keeps `fileTime` (with its ns since 1970 and the scripted source code)
  // as the time of `stamp`.
  void StageEventStamp(uint64_t stamp, uint64_t fileTime);

  void GetCurrentEventTime(uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) override;
  void ConvertEventStamp(uint64_t stamp, uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) override;
  bool LookUpEventStamp(uint64_t stamp, uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) override;

  // The host's process tree: a process of the simulated machine, recorded
  // as "HostTimeService::FindProcessTreeNode" {process id, found}.
  HostProcessTreeNode* FindProcessTreeNode(uint64_t processId) override;

 private:
  explicit TimeService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~TimeService() override = default;

  struct Answer {
    uint64_t value;
    uint64_t fileTime;
    uint32_t status;
  };

  std::shared_ptr<CallLog> m_log;
  // Read by every notification's time look-ups from many threads at once:
  // shared for reads, exclusive for changes.
  mutable ShardedSharedMutex m_mutex;
  std::optional<Answer> m_answer;
  std::atomic<bool> m_answerScripted{false};  // m_answer is set: look it up

  struct EventTime {
    uint64_t fileTime;
    uint64_t unixNanoseconds;
    uint32_t source;
  };
  // The current time with the scripted source; m_mutex held (shared will do).
  EventTime NowLocked() const;
  static void Write(const EventTime& time, uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source);

  uint32_t m_eventTimeSource = 1;
  std::map<uint64_t, EventTime> m_stamps;
};

}  // namespace Vexo::Host
