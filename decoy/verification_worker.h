// The verification worker: while decoy protection is on, one thread keeps
// the decoys in place. Its first pass plants every decoy directory (or, when
// protection was found on at service start, verifies and restores every
// decoy file); afterwards it verifies and restores all decoy files once per
// interval (parameter 0x04033002, seconds, on the installed clock). A change
// of the interval wakes it at once; a stop request ends it promptly, and when
// protection has been switched off it removes every decoy directory on its
// way out.
//
// Stop and re-check are told apart by their own flags: the wake event only
// says "look at the flags", so a stop that arrives while a re-check is
// pending still ends the worker at once.
//
// The thread and its wake event come from the platform-call library, so a
// host that drives the clock by hand sees the worker idle while it waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "decoy/decoy_directory_list.h"
#include "decoy/decoy_integrity.h"
#include "decoy/decoy_planting.h"
#include "platform/maker/kvztlp/kvztlp.h"

namespace Vexo::Decoy {

inline constexpr uint32_t kDefaultVerifyIntervalSeconds = 600;

// The interval the worker waits, from the stored value of parameter
// 0x04033002: 600 s when it cannot be read or is 0 (a pause of nothing is
// refused); in milliseconds, capped below the wait that never ends (about
// 49.7 days).
uint32_t VerifyIntervalSeconds(std::optional<uint32_t> stored);
uint32_t VerifyIntervalMilliseconds(uint32_t seconds);

class VerificationWorker {
 public:
  struct Hooks {
    // The interval in seconds (parameter 0x04033002); nothing when it cannot
    // be read (600 s are used).
    std::function<std::optional<uint32_t>()> readInterval;
    // The current value of the protection switch (parameter 0x04033001).
    std::function<bool()> protectionOn;
  };

  VerificationWorker(DecoyDirectories& directories, std::mutex& plantingLock, DecoyPlanter& planter,
                     DecoyIntegrity& integrity, Hooks hooks)
      : m_directories(directories),
        m_plantingLock(plantingLock),
        m_planter(planter),
        m_integrity(integrity),
        m_hooks(std::move(hooks)) {}
  ~VerificationWorker() { StopWorker(); }
  VerificationWorker(const VerificationWorker&) = delete;
  VerificationWorker& operator=(const VerificationWorker&) = delete;

  // Starts the thread unless one runs; `plant` chooses the first pass.
  void StartWorker(bool plant);
  // Asks the thread to stop and waits for it; nothing without a thread.
  void StopWorker();
  // The interval changed: the worker verifies at once, then waits anew.
  void RequestRecheck();

  bool IsRunning() const;
  // Passes (the first one included) finished since the object was made; for
  // diagnostics and tests.
  uint64_t CompletedPasses() const { return m_passes.load(); }
  // Polled before each decoy file of a pass: true once a stop was requested.
  bool StopRequested();

 private:
  static uint32_t ThreadProcedure(void* worker);
  void WorkerThread(bool plant);
  void WaitForWake(uint32_t milliseconds);

  DecoyDirectories& m_directories;
  std::mutex& m_plantingLock;
  DecoyPlanter& m_planter;
  DecoyIntegrity& m_integrity;
  const Hooks m_hooks;

  mutable std::mutex m_workerLock;  // serialises starting and stopping
  ZTLP_HANDLE m_wake = nullptr;     // auto-reset; exists while a worker does
  ZTLP_HANDLE m_thread = nullptr;   // the worker, or null
  bool m_plantFirst = false;        // the first pass of the worker being started
  std::atomic<bool> m_recheck{false};
  std::atomic<bool> m_stopRequest{false};  // set by StopWorker
  std::atomic<bool> m_stop{false};         // set by the worker once it has seen the request
  std::atomic<uint64_t> m_passes{0};
};

}  // namespace Vexo::Decoy
