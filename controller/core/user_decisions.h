// The controller's memory of what the user was asked and answered: the
// short-lived decision cache (the last 16 answers, keyed by the file they
// were about) and the open questions (one alert per target path, shared by
// every thread that waits for the answer about that path). With the
// analysis' own controller state: the interception flag and its time and
// the time of the last state update.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct NotificationHandle;

namespace Vexo::Controller {

using DecisionKey = std::array<uint8_t, 16>;

// A decision stays usable this long: an allow (code 0) 35 s, any other 4 s.
inline constexpr uint64_t kAllowDecisionLifeMs = 35'000;
inline constexpr uint64_t kOtherDecisionLifeMs = 4'000;

class AnalysisDecisionCache {
 public:
  static constexpr size_t kEntryCount = 16;

  // The last entry of `key` young enough for its code, on the installed
  // clock; false when none.
  bool Find(const DecisionKey& key, uint32_t& code, int32_t& subCode) const;
  // Overwrites every entry of `key`; without one, writes a new entry in
  // ring order.
  void Store(const DecisionKey& key, uint32_t code, int32_t subCode);
  size_t Used() const;

 private:
  struct Entry {
    DecisionKey key{};
    uint64_t stampMs = 0;
    uint32_t code = 0;
    int32_t subCode = -1;
  };
  mutable std::mutex m_lock;
  std::array<Entry, kEntryCount> m_entries{};
  size_t m_used = 0;
  size_t m_writeIndex = 0;
};

// One alert shared by the threads that wait for the answer about a path.
struct AlertQuestion {
  uint32_t waiters = 0;
  std::shared_ptr<NotificationHandle> alert;  // null: no alert could be made
  bool owner = true;  // the entry releases the alert when the last waiter leaves
};

class AlertQuestionMap {
 public:
  // The entry of `path` with one more waiter; `made` says whether it is new
  // (the caller then builds its alert with SetAlert).
  std::shared_ptr<AlertQuestion> Join(const std::u16string& path, bool& made);
  void SetAlert(const std::u16string& path, std::shared_ptr<NotificationHandle> alert, bool owner);
  // One waiter less; the last removes the entry (and gives back the alert
  // it owns).
  void Leave(const std::u16string& path);
  size_t Size() const;
  uint32_t Waiters(const std::u16string& path) const;
  // Ends every wait for an answer: each open alert's reply callback is
  // marked done, so that its waiters read "no answer" at once.
  void WakeAll();
  bool Stopping() const { return m_stopping.load(); }
  void Reopen() { m_stopping.store(false); }

 private:
  mutable std::mutex m_lock;
  std::map<std::u16string, std::shared_ptr<AlertQuestion>> m_entries;
  std::atomic<bool> m_stopping{false};
};

// The controller's part of the analysis.
struct AnalysisControllerState {
  std::atomic<uint8_t> interceptionFlag{0};
  std::atomic<int64_t> interceptionTime{0};
  std::atomic<int64_t> lastStateUpdateTime{0};
  AnalysisDecisionCache decisions;
  AlertQuestionMap openQuestions;
};

}  // namespace Vexo::Controller
