// The host's time service: the time base of an event is the moment the host
// handles the notification, read from the process clock (platform/os, which
// tests and scenarios drive by hand), answered as a file time. A fixed answer
// can be scripted instead. Every call is recorded as
// "HostTimeService::GetEventTimeBase" with the status answered.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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

  void GetEventTimeBase(HostNotification* notification, uint64_t* value, uint64_t* fileTime,
                        uint32_t* status) override;

 private:
  explicit TimeService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~TimeService() override = default;

  struct Answer {
    uint64_t value;
    uint64_t fileTime;
    uint32_t status;
  };

  std::shared_ptr<CallLog> m_log;
  mutable std::mutex m_mutex;
  std::optional<Answer> m_answer;
};

}  // namespace Vexo::Host
