/*
 * Keeps two parallel vectors under one mutex, holding each call and the thread that made it at the
 * same index, and answers every query from a copy taken under that lock.
 */
#include "host/call_log.h"

#include <algorithm>
#include <utility>

namespace Vexo::Host {

void CallLog::Record(HostCall call) {
  // Recording is checked before locking, so with recording off a call costs neither the lock nor
  // the append.
  if (!Recording()) return;
  std::lock_guard lock(m_mutex);
  m_calls.push_back(std::move(call));
  // The thread is pushed together with the call, so index i of both vectors describes the same
  // call.
  m_threads.push_back(std::this_thread::get_id());
}

std::vector<HostCall> CallLog::Calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::vector<HostCall> CallLog::CallsByThread(std::thread::id first) const {
  std::lock_guard lock(m_mutex);
  // Example: calls on threads A, B, A, C with first = C give the thread order C, A, B, and so the
  // calls C, A, A, B; a first thread with no calls adds nothing.
  std::vector<std::thread::id> order{first};
  for (const std::thread::id& thread : m_threads) {
    if (std::find(order.begin(), order.end(), thread) == order.end()) order.push_back(thread);
  }
  std::vector<HostCall> calls;
  calls.reserve(m_calls.size());
  for (const std::thread::id& thread : order) {
    for (size_t index = 0; index < m_calls.size(); ++index) {
      if (m_threads[index] == thread) calls.push_back(m_calls[index]);
    }
  }
  return calls;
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

size_t CallLog::CountElsewhere(std::string_view operation, const std::vector<int64_t>& arguments,
                               std::thread::id thread) const {
  std::lock_guard lock(m_mutex);
  size_t count = 0;
  for (size_t index = 0; index < m_calls.size(); ++index) {
    const HostCall& call = m_calls[index];
    // The arguments must match as a whole vector, in both order and length.
    if (m_threads[index] != thread && call.operation == operation && call.arguments == arguments) ++count;
  }
  return count;
}

void CallLog::Clear() {
  std::lock_guard lock(m_mutex);
  // Both vectors are cleared together to keep their indexes paired.
  m_calls.clear();
  m_threads.clear();
}

}  // namespace Vexo::Host
