#include "host/call_log.h"

#include <utility>

namespace Vexo::Host {

void CallLog::Record(HostCall call) {
  std::lock_guard lock(m_mutex);
  m_calls.push_back(std::move(call));
}

std::vector<HostCall> CallLog::Calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::vector<HostCall> CallLog::CallsOf(std::string_view operation) const {
  std::lock_guard lock(m_mutex);
  std::vector<HostCall> calls;
  for (const HostCall& call : m_calls) {
    if (call.operation == operation) calls.push_back(call);
  }
  return calls;
}

std::vector<std::string> CallLog::Operations() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> operations;
  operations.reserve(m_calls.size());
  for (const HostCall& call : m_calls) operations.push_back(call.operation);
  return operations;
}

size_t CallLog::Count(std::string_view operation) const {
  std::lock_guard lock(m_mutex);
  size_t count = 0;
  for (const HostCall& call : m_calls) {
    if (call.operation == operation) ++count;
  }
  return count;
}

void CallLog::Clear() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
}

}  // namespace Vexo::Host
