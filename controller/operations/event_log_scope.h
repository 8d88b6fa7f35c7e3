// EventLogScope: an operation's place in the event-log map of the behaviour
// log. An active scope enters its event id as pending when it opens; the log
// writers commit it once (logged or to be logged again); a scope closed
// without a commit marks its event id as not logged.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;

class EventLogScope {
 public:
  EventLogScope(uint64_t eventId, bool active, bool scopeFlag);
  ~EventLogScope();
  EventLogScope(const EventLogScope&) = delete;
  EventLogScope& operator=(const EventLogScope&) = delete;

  // Marks the event id logged (with the scope flag) or not logged; nothing
  // when the scope is inactive or committed already.
  void Commit(bool logged);
  // Writes the operation's line again when the stored state asks for it.
  void Relog(COperationInfoBase& operation);

  uint64_t EventId() const { return m_eventId; }
  bool IsActive() const { return m_active; }
  bool IsCommitted() const { return m_committed; }

 private:
  uint64_t m_eventId;
  bool m_active;
  bool m_scopeFlag;
  bool m_committed = false;
};

}  // namespace Vexo::Controller
