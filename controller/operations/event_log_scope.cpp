#include "controller/operations/event_log_scope.h"

#include "controller/operations/operation_services.h"

namespace Vexo::Controller {

EventLogScope::EventLogScope(uint64_t eventId, bool active, bool primary)
    : m_eventId(eventId), m_active(active), m_primary(primary) {
  // Only the event's primary operation makes it pending; the map keeps an
  // entry that is there already.
  if (m_active && m_primary && m_eventId != 0) TheOperationServices().EnterPendingEventLog(m_eventId);
}

EventLogScope::~EventLogScope() {
  if (m_active && !m_committed) TheOperationServices().CommitEventLog(m_eventId, false, m_primary);
}

void EventLogScope::Commit(bool written) {
  if (!m_active || m_committed) return;
  // A not-written commit leaves the scope open: its close marks the event
  // not written once more, which changes nothing.
  if (written) m_committed = true;
  TheOperationServices().CommitEventLog(m_eventId, written, m_primary);
}

bool EventLogScope::Relog(COperationInfoBase& operation) {
  if (!m_active) return false;
  return TheOperationServices().RelogEvent(operation);
}

}  // namespace Vexo::Controller
