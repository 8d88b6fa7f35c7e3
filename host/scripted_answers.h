// What the host's scripted analysis stand-ins share: when a scripted answer
// comes (at once, late on the process clock, or never), the wait of an
// answering thread for that moment, the status event, the text of a 16-byte
// id in call records, and the list of started analyses a service awaits and
// stops. Each service keeps its own interface and rules around these.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/analysis_objects.h"
#include "platform/os/clock.h"

namespace Vexo::Host {

// When a scripted analysis answers.
enum class AnswerTiming { AtOnce, Late, Never };

// A 16-byte id as call records show it: its bytes in memory order, two
// upper-case hexadecimal digits each.
std::u16string IdHexText(const VexoIID& id);

// With `lock` held on the answering thread: returns at once, once `lateMs`
// have passed on the process clock from now, or (never) not before woken()
// holds; woken() ends any wait early.
template <typename Woken>
void AwaitAnswerTime(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, AnswerTiming timing,
                     uint32_t lateMs, Woken woken) {
  if (timing == AnswerTiming::Never) {
    changed.wait(lock, woken);
  } else if (timing == AnswerTiming::Late) {
    Os::WaitFor(lock, changed, lateMs, woken);
  }
}

// Sets `flag` under `mutex`, wakes the waits on `changed`, then joins
// `thread` when it runs: how an analysis stops its answering thread.
void RaiseAndJoin(std::mutex& mutex, std::condition_variable& changed, bool& flag, std::thread& thread);

// Polls in real time (1 ms steps, 10 seconds at most) until settled() holds;
// false when it did not within that time.
bool PollUntil(const std::function<bool()>& settled);

// An analysis event that offers the status view.
class AnalysisStatusEvent final : public Vexo::VexoObject<AnalysisStatusEvent, Vexo::Analysis::IAnalysisStatusView> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<Vexo::Analysis::IAnalysisStatusView>>;
  explicit AnalysisStatusEvent(uint32_t status) : m_status(status) {}
  bool GetStatus(uint32_t* status) override {
    if (status != nullptr) *status = m_status;
    return true;
  }

 private:
  uint32_t m_status;
};

// The analyses a service started, under a lock of their own, for the waits
// and the stop that go over all of them.
template <typename Analysis>
class StartedAnalyses {
 public:
  void Add(VexoPtr<Analysis> analysis) {
    std::lock_guard lock(m_mutex);
    m_analyses.push_back(std::move(analysis));
  }
  std::vector<VexoPtr<Analysis>> Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_analyses;
  }
  // Empties the list and answers what it held.
  std::vector<VexoPtr<Analysis>> TakeAll() {
    std::vector<VexoPtr<Analysis>> taken;
    std::lock_guard lock(m_mutex);
    taken.swap(m_analyses);
    return taken;
  }
  // Polls (see PollUntil) until settled(analysis) holds for each analysis
  // on the list at the moment of the test.
  template <typename Settled>
  bool AwaitAll(Settled settled) const {
    return PollUntil([&] {
      bool all = true;
      for (const auto& analysis : Snapshot()) all = all && settled(*analysis);
      return all;
    });
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<VexoPtr<Analysis>> m_analyses;
};

}  // namespace Vexo::Host
