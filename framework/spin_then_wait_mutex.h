// A mutex for short sections that many threads enter at once (a queue's
// push, a cache's entry): a thread that finds it taken first spins a little,
// since the holder leaves sooner than a sleep and a wake-up take, and only
// then sleeps. std::mutex sleeps at the first conflict, and the sleeper's
// wake-up then costs the holder and the sleeper a system call each.
//
// Contract, as std::mutex: not recursive, released by the thread that took
// it.
#pragma once

#include <atomic>
#include <cstdint>

namespace Vexo {

class SpinThenWaitMutex {
 public:
  SpinThenWaitMutex() = default;
  SpinThenWaitMutex(const SpinThenWaitMutex&) = delete;
  SpinThenWaitMutex& operator=(const SpinThenWaitMutex&) = delete;

  void lock() {
    uint32_t expected = kFree;
    if (m_state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) return;
    LockContended();
  }

  bool try_lock() {
    uint32_t expected = kFree;
    return m_state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire);
  }

  void unlock() {
    if (m_state.exchange(kFree, std::memory_order_release) == kTakenWithSleepers) m_state.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kTaken = 1;
  static constexpr uint32_t kTakenWithSleepers = 2;
  // Pauses before sleeping: a few microseconds at most.
  static constexpr int kSpins = 64;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  void LockContended() {
    for (int spin = 0; spin < kSpins; ++spin) {
      Pause();
      if (m_state.load(std::memory_order_relaxed) != kFree) continue;
      uint32_t expected = kFree;
      if (m_state.compare_exchange_weak(expected, kTaken, std::memory_order_acquire)) return;
    }
    // Sleep. A thread that takes the lock from here on marks it as having
    // sleepers (it may have one), so that its release wakes one and no
    // wake-up is lost.
    while (m_state.exchange(kTakenWithSleepers, std::memory_order_acquire) != kFree) {
      m_state.wait(kTakenWithSleepers, std::memory_order_relaxed);
    }
  }

  std::atomic<uint32_t> m_state{kFree};
};

}  // namespace Vexo
