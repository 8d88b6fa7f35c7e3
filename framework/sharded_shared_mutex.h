// A reader/writer lock for tables that many threads read at once and few
// change: each thread takes its shared holds on the reader count of its
// thread slot (framework/thread_slot.h; each count on a cache line of its
// own), so that readers on different cores do not write one shared word as
// std::shared_mutex and the maker's sync element do. An exclusive hold marks the lock taken, waits
// until every reader count is zero and keeps out new readers until it is
// released; it costs a look at every slot.
//
// Contract, as std::shared_mutex (usable with std::shared_lock and
// std::unique_lock): holds are not recursive, and every hold is released by
// the thread that took it. Writers are preferred: a thread that takes a
// shared hold again while a writer waits deadlocks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "framework/thread_slot.h"

namespace Vexo {

class ShardedSharedMutex {
 public:
  static constexpr size_t kReaderSlots = kThreadSlots;

  ShardedSharedMutex() = default;
  ShardedSharedMutex(const ShardedSharedMutex&) = delete;
  ShardedSharedMutex& operator=(const ShardedSharedMutex&) = delete;

  void lock_shared() {
    std::atomic<uint32_t>& readers = m_slots[ThisThreadSlot()].readers;
    for (;;) {
      // Announce the reader, then look for a writer (both sequentially
      // consistent: the writer announces itself, then looks at the readers,
      // so one of the two always sees the other).
      readers.fetch_add(1);
      if (!m_writer.load()) return;
      // A writer holds the lock or waits for it: step back and wait behind
      // its mutex until it is done.
      readers.fetch_sub(1);
      std::lock_guard wait(m_writerMutex);
    }
  }

  void unlock_shared() { m_slots[ThisThreadSlot()].readers.fetch_sub(1, std::memory_order_release); }

  void lock() {
    m_writerMutex.lock();
    m_writer.store(true);
    for (const Slot& slot : m_slots) {
      // Readers hold the lock for one lookup or one evaluation: wait by
      // giving the core away.
      while (slot.readers.load() != 0) std::this_thread::yield();
    }
  }

  void unlock() {
    m_writer.store(false);
    m_writerMutex.unlock();
  }

 private:
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };

  std::array<Slot, kReaderSlots> m_slots{};
  alignas(64) std::atomic<bool> m_writer{false};
  std::mutex m_writerMutex;  // held for the whole exclusive hold
};

}  // namespace Vexo
