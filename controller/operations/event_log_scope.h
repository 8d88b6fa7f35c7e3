// EventLogScope: an operation's place in the event-log map of the behaviour
// log. The primary operation of an event enters its event id as pending
// when its scope opens; the log writers commit the scope once it is written
// (a commit that says "not written" marks the event so and leaves the scope
// open); a scope closed without a written commit marks its event id as not
// written.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;

class EventLogScope {
 public:
  EventLogScope(uint64_t eventId, bool active, bool primary);
  ~EventLogScope();
  EventLogScope(const EventLogScope&) = delete;
  EventLogScope& operator=(const EventLogScope&) = delete;

  // Written: marks the event id logged (with the primary flag) and the scope
  // committed. Not written: marks the event id not logged and leaves the
  // scope uncommitted. Nothing when the scope is inactive or committed.
  void Commit(bool written);
  // Writes the operation's line again, or its decoration line, when the
  // stored state of its event asks for it; true when a line was written
  // again.
  bool Relog(COperationInfoBase& operation);

  uint64_t EventId() const { return m_eventId; }
  bool IsActive() const { return m_active; }
  bool IsPrimary() const { return m_primary; }
  bool IsCommitted() const { return m_committed; }

 private:
  uint64_t m_eventId;
  bool m_active;
  bool m_primary;
  bool m_committed = false;
};

}  // namespace Vexo::Controller
