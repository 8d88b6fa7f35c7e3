#include "controller/operations/event_log_scope.h"

#include "controller/operations/operation_services.h"

namespace Vexo::Controller {

EventLogScope::EventLogScope(uint64_t eventId, bool active, bool scopeFlag)
    : m_eventId(eventId), m_active(active), m_scopeFlag(scopeFlag) {
  if (m_active) TheOperationServices().EnterPendingEventLog(m_eventId);
}

EventLogScope::~EventLogScope() {
  if (m_active && !m_committed) TheOperationServices().CommitEventLog(m_eventId, false, m_scopeFlag);
}

void EventLogScope::Commit(bool logged) {
  if (!m_active || m_committed) return;
  m_committed = true;
  TheOperationServices().CommitEventLog(m_eventId, logged, m_scopeFlag);
}

void EventLogScope::Relog(COperationInfoBase& operation) { TheOperationServices().RelogEvent(operation); }

}  // namespace Vexo::Controller
