// The count of calls in flight through a library's entry points. Each call
// that may reach the library's objects asks for a reference first and gives
// it back when it is done; the teardown closes the gate, and only once it is
// closed are the objects freed. A closed gate refuses every request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Vexo {

class InFlightGate {
 public:
  InFlightGate() = default;
  InFlightGate(const InFlightGate&) = delete;
  InFlightGate& operator=(const InFlightGate&) = delete;

  // Grants one reference unless the gate is closed (-1) or being closed, or
  // the count is at its largest value; a refusal never changes the count.
  bool TryEnter();
  // Gives a granted reference back.
  void Leave();

  // Refuses new calls, waits until no call is in flight and closes the gate.
  // The wait goes in steps of 50 ms on the process clock and ends early when
  // the last call leaves; it never gives up while calls are in flight (each
  // granted call ends), and says so in a trace every 5000 ms.
  void Close();
  // The same wait for at most `limitMs` of the process clock; true when the
  // gate closed. When calls are still in flight then, the gate goes on
  // refusing new calls and closes itself when the last one leaves (Close
  // then waits for that).
  bool CloseWithin(uint64_t limitMs);

  // Opens a closed gate again (a new initialisation of the loaded library);
  // a gate with calls still in flight stays as it is.
  void Reopen();

  // -1 when closed, else the calls in flight.
  int32_t Count() const { return m_count.load(); }

 private:
  // Refuses new calls and waits until the gate is closed or `limitMs` have
  // passed (the largest value: no limit); true when closed.
  bool AwaitClosed(uint64_t limitMs);

  std::atomic<int32_t> m_count{0};
  std::atomic<bool> m_closing{false};
  std::mutex m_mutex;
  std::condition_variable m_idle;
};

// One granted reference for a scope; test it before going on.
class InFlightCall {
 public:
  explicit InFlightCall(InFlightGate& gate) : m_gate(gate), m_granted(gate.TryEnter()) {}
  ~InFlightCall() {
    if (m_granted) m_gate.Leave();
  }
  InFlightCall(const InFlightCall&) = delete;
  InFlightCall& operator=(const InFlightCall&) = delete;

  explicit operator bool() const { return m_granted; }

 private:
  InFlightGate& m_gate;
  const bool m_granted;
};

}  // namespace Vexo
