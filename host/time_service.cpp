#include "host/time_service.h"

#include "platform/os/clock.h"

namespace Vexo::Host {

VexoPtr<TimeService> TimeService::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<TimeService>::Adopt(new TimeService(std::move(log)));
}

void TimeService::SetAnswer(uint64_t value, uint64_t fileTime, uint32_t status) {
  std::lock_guard lock(m_mutex);
  m_answer = Answer{value, fileTime, status};
}

void TimeService::ClearAnswer() {
  std::lock_guard lock(m_mutex);
  m_answer.reset();
}

void TimeService::GetEventTimeBase(HostNotification* notification, uint64_t* value, uint64_t* fileTime,
                                   uint32_t* status) {
  Answer answer{0, 0, kEventTimeIsFileTime};
  {
    std::lock_guard lock(m_mutex);
    if (m_answer) {
      answer = *m_answer;
    } else {
      answer.fileTime = Os::SystemFileTime();
    }
  }
  m_log->Record(HostCall{"HostTimeService::GetEventTimeBase", {answer.status}, {}, notification});
  if (value != nullptr) *value = answer.value;
  if (fileTime != nullptr) *fileTime = answer.fileTime;
  if (status != nullptr) *status = answer.status;
}

}  // namespace Vexo::Host
