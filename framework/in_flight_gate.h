// The count of calls in flight through a library's entry points. Each call
// that may reach the library's objects asks for a reference first and gives
// it back when it is done; the teardown closes the gate, and only once it is
// closed are the objects freed. A closed gate refuses every request.
//
// The host calls the entry points from many threads at once, so the count
// is kept per thread slot (framework/thread_slot.h), each on a cache line
// of its own: a call writes its own slot's line, never one word that every
// call writes. The calls in flight are the sum of the slots. A grant raises
// the slot and then looks at the gate's state; the teardown marks the state
// and then sums the slots (both sequentially consistent), so either the
// teardown sees the grant or the call sees the mark and takes its grant
// back. Once the mark is set the slots only fall, so a sum of 0 read slot
// by slot means that no call is in flight.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "framework/thread_slot.h"

namespace Vexo {

class InFlightGate {
 public:
  InFlightGate() = default;
  InFlightGate(const InFlightGate&) = delete;
  InFlightGate& operator=(const InFlightGate&) = delete;

  // Grants one reference unless the gate is closed (-1) or being closed, or
  // the thread slot's count is at its largest value. A refusal leaves the
  // count as it was (a request that met the teardown's mark after raising
  // its slot lowers it again at once).
  bool TryEnter();
  // Gives a granted reference back, on the thread that took it (as
  // InFlightCall does).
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
  int32_t Count() const;

 private:
  // State bits: a teardown waits or gave up waiting (new calls are refused),
  // and the gate is closed (the -1 of the count).
  static constexpr uint32_t kClosing = 1;
  static constexpr uint32_t kClosed = 2;

  // Refuses new calls and waits until the gate is closed or `limitMs` have
  // passed (the largest value: no limit); true when closed.
  bool AwaitClosed(uint64_t limitMs);
  // The sum of the slots.
  int64_t CallsInFlight() const;
  // While a teardown waits or gave up waiting: closes the gate when no call
  // is in flight. True when the gate is closed.
  bool CloseWhenIdle();
  // The way out of a call (a granted one, or one taken back): lowers the
  // slot and, while a teardown waits, closes an idle gate and wakes it.
  void LowerSlot(std::atomic<int32_t>& calls);

  struct alignas(64) Slot {
    std::atomic<int32_t> calls{0};
  };
  std::array<Slot, kThreadSlots> m_slots{};
  alignas(64) std::atomic<uint32_t> m_state{0};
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
