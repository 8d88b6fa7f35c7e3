/*
 * Answers components' time questions from the process clock, or from a scripted answer for the
 * event time base, and keeps a time for each event stamp in m_stamps. Reads take m_mutex shared
 * and changes take it exclusive. Each answering call reads under the mutex, records to the call
 * log only while it is recording and with the mutex released, then fills whichever output pointers
 * are non-null.
 */
#include "host/time_service.h"

#include <new>

#include "host/process_tree_node.h"
#include "platform/os/clock.h"

namespace Vexo::Host {

VexoPtr<TimeService> TimeService::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<TimeService>::Adopt(new TimeService(std::move(log)));
}

void TimeService::SetAnswer(uint64_t value, uint64_t fileTime, uint32_t status) {
  std::lock_guard lock(m_mutex);
  m_answer = Answer{value, fileTime, status};
  // Set after the answer under the exclusive hold, so a reader that sees true and then takes the
  // shared hold finds the answer in place.
  m_answerScripted.store(true, std::memory_order_release);
}

void TimeService::ClearAnswer() {
  std::lock_guard lock(m_mutex);
  m_answer.reset();
  m_answerScripted.store(false, std::memory_order_release);
}

void TimeService::GetEventTimeBase(HostNotification* notification, uint64_t* value, uint64_t* fileTime,
                                   uint32_t* status) {
  // Unscripted answers keep value 0 and status kEventTimeIsFileTime; only the file time comes from
  // the clock.
  Answer answer{0, 0, kEventTimeIsFileTime};
  std::optional<Answer> scripted;
  // Unscripted calls never touch m_mutex. A reader that saw true just before ClearAnswer finds
  // m_answer empty, leaves `scripted` unset and falls back to the clock.
  if (m_answerScripted.load(std::memory_order_acquire)) {
    std::shared_lock lock(m_mutex);
    scripted = m_answer;
  }
  if (scripted) {
    answer = *scripted;
  } else {
    answer.fileTime = Os::SystemFileTime();
  }
  if (m_log->Recording()) {
    m_log->Record(HostCall{"HostTimeService::GetEventTimeBase", {answer.status}, {}, notification});
  }
  if (value != nullptr) *value = answer.value;
  if (fileTime != nullptr) *fileTime = answer.fileTime;
  if (status != nullptr) *status = answer.status;
}

}  // namespace Vexo::Host

namespace Vexo::Host {
namespace {

// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochFileTime = 116'444'736'000'000'000ull;

uint64_t FileTimeToUnixNanoseconds(uint64_t fileTime) {
  // File times before 1970 clamp to 0; kUnixEpochFileTime + 10 (ten 100-ns units) gives 1000 ns.
  return fileTime < kUnixEpochFileTime ? 0 : (fileTime - kUnixEpochFileTime) * 100;
}

}  // namespace

TimeService::EventTime TimeService::NowLocked() const {
  const uint64_t now = Os::SystemFileTime();
  return EventTime{now, FileTimeToUnixNanoseconds(now), m_eventTimeSource};
}

void TimeService::Write(const EventTime& time, uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) {
  if (fileTime != nullptr) *fileTime = time.fileTime;
  if (unixNanoseconds != nullptr) *unixNanoseconds = time.unixNanoseconds;
  if (source != nullptr) *source = time.source;
}

void TimeService::SetEventTimeSource(uint32_t source) {
  std::lock_guard lock(m_mutex);
  m_eventTimeSource = source;
}

void TimeService::StageEventStamp(uint64_t stamp, uint64_t fileTime) {
  std::lock_guard lock(m_mutex);
  // Staging a stamp again overwrites it; the source code is fixed here, so a later
  // SetEventTimeSource leaves kept stamps unchanged.
  m_stamps[stamp] = EventTime{fileTime, FileTimeToUnixNanoseconds(fileTime), m_eventTimeSource};
}

void TimeService::GetCurrentEventTime(uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) {
  EventTime time{};
  {
    std::shared_lock lock(m_mutex);
    time = NowLocked();
  }
  if (m_log->Recording()) m_log->Record(HostCall{"HostTimeService::GetCurrentEventTime", {time.source}, {}, nullptr});
  Write(time, fileTime, unixNanoseconds, source);
}

void TimeService::ConvertEventStamp(uint64_t stamp, uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) {
  EventTime time{};
  {
    std::shared_lock lock(m_mutex);
    const auto found = m_stamps.find(stamp);
    // An unknown stamp is answered with the clock and not kept, so converting it twice can give
    // two different times.
    time = found != m_stamps.end() ? found->second : NowLocked();
  }
  if (m_log->Recording()) {
    m_log->Record(HostCall{
        "HostTimeService::ConvertEventStamp", {static_cast<int64_t>(stamp), time.source}, {}, nullptr});
  }
  Write(time, fileTime, unixNanoseconds, source);
}

bool TimeService::LookUpEventStamp(uint64_t stamp, uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) {
  EventTime time{};
  bool found = false;
  {
    std::shared_lock look(m_mutex);
    const auto kept = m_stamps.find(stamp);
    found = kept != m_stamps.end();
    if (found) time = kept->second;
  }
  // The shared hold is dropped before the exclusive one is taken, so another thread may keep the
  // stamp in between; the second find then reports it found, with that thread's time.
  if (!found) {
    // Kept under the exclusive hold, unless another thread kept it first.
    std::lock_guard lock(m_mutex);
    const auto kept = m_stamps.find(stamp);
    found = kept != m_stamps.end();
    time = found ? kept->second : NowLocked();
    if (!found) {
      // Nothing may escape into the component: a stamp that cannot be kept
      // is answered all the same.
      try {
        // If keeping fails, `found` stays false and the next look-up of this stamp misses again.
        m_stamps.emplace(stamp, time);
      } catch (const std::bad_alloc&) {
      }
    }
  }
  if (m_log->Recording()) {
    m_log->Record(HostCall{
        "HostTimeService::LookUpEventStamp", {static_cast<int64_t>(stamp), found ? 1 : 0}, {}, nullptr});
  }
  Write(time, fileTime, unixNanoseconds, source);
  return found;
}

HostProcessTreeNode* TimeService::FindProcessTreeNode(uint64_t processId) {
  VexoPtr<ProcessTreeNode> node = ProcessTreeNode::Find(processId);
  // Recorded whether or not a node is found, with found as 1 or 0.
  if (m_log->Recording()) {
    m_log->Record(HostCall{"HostTimeService::FindProcessTreeNode",
                           {static_cast<int64_t>(processId), node != nullptr ? 1 : 0},
                           {},
                           nullptr});
  }
  return node.Detach();
}

}  // namespace Vexo::Host
