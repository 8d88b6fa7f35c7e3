// The record of every call the components make into the host stand-in, in
// the order they were made, shared by the stand-in's services so that tests
// can assert order and arguments across services. Benchmarks switch the
// recording off, so that they measure the components rather than the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Vexo::Host {

struct HostCall {
  std::string operation;           // "<interface>::<operation>", e.g. "IConfigTransport::QueryItems"
  std::vector<int64_t> arguments;  // the numeric arguments in call order (scopes, ids, codes, sizes)
  std::u16string name;             // the value name of a notification call
  const void* object = nullptr;    // the interface passed (listener, consumer, notification) or null
};

class CallLog {
 public:
  // Appends the call; nothing while recording is off.
  void Record(HostCall call);
  // On by default. Callers that build costly records ask first.
  void SetRecording(bool on) { m_recording.store(on, std::memory_order_relaxed); }
  bool Recording() const { return m_recording.load(std::memory_order_relaxed); }

  std::vector<HostCall> Calls() const;
  // The calls made on thread `first`, then those of each other thread, the
  // threads in the order of their first call; each thread's calls in order.
  std::vector<HostCall> CallsByThread(std::thread::id first) const;
  // The calls of one operation, in order.
  std::vector<HostCall> CallsOf(std::string_view operation) const;
  // The operation names of every call, in order.
  std::vector<std::string> Operations() const;
  size_t Count(std::string_view operation) const;
  // Calls of one operation with exactly these arguments made on threads
  // other than `thread`.
  size_t CountElsewhere(std::string_view operation, const std::vector<int64_t>& arguments,
                        std::thread::id thread) const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<HostCall> m_calls;
  std::vector<std::thread::id> m_threads;  // the thread of each call
  std::atomic<bool> m_recording{true};
};

}  // namespace Vexo::Host
