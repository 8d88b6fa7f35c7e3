// A process as the process tree walks it: its uid, process id, image path
// and parent, as the host's process history knows them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/vexo_ptr.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {

class LineageProcess {
 public:
  virtual ~LineageProcess() = default;
  virtual uint64_t Uid() const = 0;
  virtual uint32_t ProcessId() const = 0;
  virtual std::u16string ImagePath() const = 0;
  // The parent, or null when the history knows none.
  virtual std::unique_ptr<LineageProcess> Parent() const = 0;
};

// A process object of the host's history service; its parent is the
// history's process of the parent process id (none when that is 0, unknown,
// or the process itself).
class HistoryLineageProcess final : public LineageProcess {
 public:
  HistoryLineageProcess(ProcessHistoryService* service, VexoPtr<HostProcessObject> process);
  uint64_t Uid() const override;
  uint32_t ProcessId() const override;
  std::u16string ImagePath() const override;
  std::unique_ptr<LineageProcess> Parent() const override;

 private:
  ProcessHistoryService* m_service;
  VexoPtr<HostProcessObject> m_process;
};

}  // namespace Vexo::Controller

namespace Vexo::Controller {

// The uid of this process as the host's history service (an object answering
// ProcessHistoryService) knows it; 0 when the service is missing or does not
// know the process. `found` (when given) tells whether the service gave a
// process object.
uint64_t OwnProcessUidFromHistory(IVexoInterface* historyService, bool* found = nullptr);

// The controller's own process uid, kept once known. The host may learn of
// its own process only a while after the controller asks, so a lookup tries
// up to kAttempts times, pausing kPauseMs on the installed clock after a try
// that got no process object. A stop (Wake) ends a pause at once and every
// later lookup answers the kept uid or 0 without waiting, until Rearm.
class OwnProcessUidLookup {
 public:
  static constexpr int kAttempts = 100;
  static constexpr uint32_t kPauseMs = 100;

  // `attempt` asks the history once: the uid, and whether a process object
  // came back.
  using Attempt = std::function<uint64_t(bool* found)>;
  explicit OwnProcessUidLookup(Attempt attempt);

  // The kept uid; else tries, keeps a non-zero answer and gives it; 0 when
  // every try failed or the lookup was woken.
  uint64_t Get();
  uint64_t Kept() const { return m_kept.load(); }

  void Wake();
  void Rearm();

 private:
  Attempt m_attempt;
  std::atomic<uint64_t> m_kept{0};
  std::mutex m_lock;
  std::condition_variable m_woken;
  bool m_stopped = false;
};

// The one lookup of the library, asking the history service `history()`
// answers at each try (null: none).
OwnProcessUidLookup& TheOwnProcessUidLookup();
void SetOwnProcessHistorySource(std::function<IVexoInterface*()> history);
// The controller's own process uid (TheOwnProcessUidLookup().Get()).
uint64_t GetOwnProcessUid();

}  // namespace Vexo::Controller
