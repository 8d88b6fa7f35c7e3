/*
 * Keeps one process-wide, mutex-guarded deque of recent paths, oldest first. RememberRecentPath
 * adds, ignores or restarts entries by comparing the new write's time with the oldest entry's
 * start. GetRecentPath answers the newest path only while at least two are held within the answer
 * window, and empties the list otherwise. Every function takes the same lock.
 */
#include "controller/util/paths/recent_path_list.h"

#include <deque>
#include <mutex>

#include "controller/util/text/process_locale.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

struct RecentPath {
  uint64_t startMs = 0;  // on the process's monotonic clock
  std::u16string path;
};

struct RecentPathList {
  std::mutex lock;
  std::deque<RecentPath> entries;  // oldest first
};

RecentPathList& List() {
  static RecentPathList list;
  return list;
}

// Clamped at zero because each caller reads its time before taking the lock: a caller that locks
// later can hold an earlier now than the front's start, and the unsigned subtraction would wrap.
uint64_t AgeOf(const RecentPath& entry, uint64_t now) { return now > entry.startMs ? now - entry.startMs : 0; }

bool Contains(const std::deque<RecentPath>& entries, std::u16string_view path) {
  for (const RecentPath& entry : entries) {
    if (ProcessLocale::CompareNoCase(entry.path, path) == 0) return true;
  }
  return false;
}

}  // namespace

void RememberRecentPath(std::u16string_view path) {
  // The entry is made before the lock is taken (its start is now).
  RecentPath entry{Os::MonotonicMilliseconds(), std::u16string(path)};
  RecentPathList& list = List();
  std::lock_guard hold(list.lock);
  std::deque<RecentPath>& entries = list.entries;
  const uint64_t now = entry.startMs;
  // Measures against the oldest entry, so it is only called once the deque is known to be
  // non-empty. Example: oldest at 0 ms, now at 9500 ms, age 9500 is at most 10000, so within.
  const auto within = [&] { return AgeOf(entries.front(), now) <= kRecentPathJoinWindowMs; };
  if (entries.empty()) {
    entries.push_back(std::move(entry));
    return;
  }
  if (Contains(entries, entry.path)) {
    // A path already held, case ignored, is not added twice while the window lasts; once the
    // window has passed, the list restarts with this path alone.
    if (within()) return;
    entries.clear();
    entries.push_back(std::move(entry));
    return;
  }
  switch (entries.size()) {
    case 1:
      if (within()) {
        entries.push_back(std::move(entry));
      } else {
        entries.clear();
      }
      return;
    case 2:
      if (within()) {
        entries.push_back(std::move(entry));
        return;
      }
      entries.pop_front();
      if (within()) {
        entries.push_back(std::move(entry));
      } else {
        entries.clear();
      }
      return;
    default:
      entries.clear();
      entries.push_back(std::move(entry));
      return;
  }
}

std::u16string GetRecentPath() {
  RecentPathList& list = List();
  std::lock_guard hold(list.lock);
  std::deque<RecentPath>& entries = list.entries;
  if (entries.size() < 2 || AgeOf(entries.front(), Os::MonotonicMilliseconds()) > kRecentPathAnswerWindowMs) {
    entries.clear();
    return {};
  }
  return entries.back().path;
}

void ForgetRecentPaths() {
  RecentPathList& list = List();
  std::lock_guard hold(list.lock);
  list.entries.clear();
}

size_t RecentPathCountForTesting() {
  RecentPathList& list = List();
  std::lock_guard hold(list.lock);
  return list.entries.size();
}

}  // namespace Vexo::Controller
