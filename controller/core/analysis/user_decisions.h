// The controller's memory of what the user was asked and answered: the
// short-lived decision cache (the last 16 answers, keyed by the file they
// were about), the open questions (one alert per target path, shared by
// every thread that waits for the answer about that path) and the
// non-blocking alerts waiting for their late reply. With the analysis' own
// controller state: the interception flag and its time and the time of the
// last state update.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct NotificationHandle;

namespace Vexo::Controller {

class COperationInfoBase;

using DecisionKey = std::array<uint8_t, 16>;

// The user's last decisions, kept a short while so that the same question is
// not asked again at once: 16 entries used as a ring. Times are monotonic
// milliseconds of the process clock.
class UserDecisionCache {
 public:
  static constexpr size_t kEntries = 16;
  // A decision to allow (code 0) is reused for 35 s, any other for 4 s.
  static constexpr uint64_t kAllowReuseMs = 35'000;
  static constexpr uint64_t kOtherReuseMs = 4'000;

  // The last entry of `key` still young enough gives its code and extra.
  bool Find(const DecisionKey& key, uint64_t nowMs, uint32_t* code, uint32_t* extra) const;
  // Every entry of `key` takes the new decision; without one, the entry at
  // the write index does.
  void Store(const DecisionKey& key, uint64_t nowMs, uint32_t code, uint32_t extra);
  size_t Count() const;

 private:
  struct Entry {
    DecisionKey key{};
    uint64_t stampMs = 0;
    uint32_t code = 0;
    uint32_t extra = 0;
  };
  mutable std::mutex m_lock;
  std::array<Entry, kEntries> m_entries{};
  size_t m_count = 0;
  size_t m_writeIndex = 0;
};

// One alert shared by the threads that wait for the answer about a path.
struct AlertQuestion {
  uint32_t waiters = 0;
  std::shared_ptr<NotificationHandle> alert;  // null: no alert could be made
};

class AlertQuestionMap {
 public:
  // The entry of `path` with one more waiter. A new entry gets its alert
  // from `build`, called under the map's lock so that every thread joining
  // the question finds the alert made.
  std::shared_ptr<AlertQuestion> Join(const std::u16string& path,
                                      const std::function<std::shared_ptr<NotificationHandle>()>& build);
  // One waiter less; the last removes the entry and gives back its alert.
  void Leave(const std::u16string& path);
  size_t Size() const;
  uint32_t Waiters(const std::u16string& path) const;
  // Ends every wait for an answer, now and from now on: each open alert's
  // reply callback is marked done, so that its waiters read "no answer" at
  // once, and later questions do not wait.
  void WakeAll();
  bool Stopping() const { return m_stopping.load(); }

 private:
  mutable std::mutex m_lock;
  std::map<std::u16string, std::shared_ptr<AlertQuestion>> m_entries;
  std::atomic<bool> m_stopping{false};
};

// Operations waiting for the reply of their non-blocking alert, by id (one
// reference each), with the alert, kept until its reply. The reply's context
// is the id, never a pointer, so that a reply after the entry was given up
// finds nothing. One table per process, as the controller.
class PendingAlertTable {
 public:
  // Takes a reference on `operation`; answers its id (never 0).
  uint64_t Add(COperationInfoBase* operation);
  // As Add, under a given id (an earlier entry of the id is released).
  void AddWithId(uint64_t id, COperationInfoBase* operation);
  // The operation of `id` with the table's reference, taken out; null when
  // none waits.
  COperationInfoBase* Take(uint64_t id);
  // Keeps the alert of `id` until its reply (or a stop) takes the entry.
  void KeepAlert(uint64_t id, std::shared_ptr<NotificationHandle> alert);
  size_t Count() const;
  // Takes every entry out, each with the table's reference (a stop: no
  // reply function runs any more).
  std::vector<COperationInfoBase*> TakeAll();

 private:
  mutable std::mutex m_lock;
  struct Entry {
    COperationInfoBase* operation = nullptr;
    std::shared_ptr<NotificationHandle> alert;
  };
  std::map<uint64_t, Entry> m_entries;
  // Alerts whose reply took their entry. A reply runs inside the alert's own
  // callback and reads the alert: they are freed later, by the next Add or
  // TakeAll, never within the reply.
  std::vector<std::shared_ptr<NotificationHandle>> m_retired;
  uint64_t m_nextId = 1;
};
PendingAlertTable& PendingAlerts();

// The controller's part of the analysis.
struct AnalysisControllerState {
  std::atomic<uint8_t> interceptionFlag{0};
  std::atomic<int64_t> interceptionTime{0};
  std::atomic<int64_t> lastStateUpdateTime{0};
  UserDecisionCache decisions;
  AlertQuestionMap openQuestions;
};

}  // namespace Vexo::Controller
