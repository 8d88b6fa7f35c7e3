// Registry re-check watchers: when software is reported installed or
// uninstalled, the uninstall key it names is often not complete yet (or
// already gone). A watcher re-reads the key on a thread of its own after a
// delay and writes the inventory line once the key has settled. Each key
// path is watched by at most one thread of its watcher at a time.
//
// The threads wait on the process clock and wake at once when the watcher
// stops; the stop joins them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/util/system/installed_software.h"

namespace Vexo::Controller {

// The thread body a path is watched with.
enum class RegistryRecheck {
  // Re-reads the key every 30 s (at most 60 times) and writes the
  // installed-software line once the key holds enough values.
  RecheckRegistryValues,
  // Writes the uninstalled-software line when, 30 s later, the key or its
  // "DisplayName" is gone.
  RecheckUninstallEntry,
};

// Where a watcher's inventory lines go.
struct RegistryWatcherLines {
  std::function<void(std::u16string_view path, const InstalledSoftwareRecord& record)> installed;
  std::function<void(std::u16string_view path)> uninstalled;
};

// The inventory lines of the behaviour log: kind 12 of a new program and
// kind 13 of a removed one, written through the log object while there is
// one.
RegistryWatcherLines InventoryLines();

class RegistryWatcher {
 public:
  static constexpr uint32_t kPassPauseMs = 30'000;
  static constexpr uint32_t kInstalledPasses = 60;

  explicit RegistryWatcher(RegistryWatcherLines lines = InventoryLines());
  // Stops the watcher when that was not done.
  ~RegistryWatcher();
  RegistryWatcher(const RegistryWatcher&) = delete;
  RegistryWatcher& operator=(const RegistryWatcher&) = delete;

  // Starts a thread for `keyPath` unless it is empty, already pending or the
  // watcher stops. False when nothing was started.
  bool QueueRegistryRecheck(std::u16string_view keyPath, RegistryRecheck body);
  // Sets stop, wakes every thread and waits until each has ended (the
  // installed-software threads after one last read).
  void Stop();

  // Paths whose thread has not ended (tests).
  size_t PendingPaths() const;

 private:
  void Watch(std::u16string path, RegistryRecheck body);
  // Waits one pause; false when the watcher stops.
  bool Pause();
  void RecheckRegistryValues(std::u16string_view subKey, std::u16string_view path);
  void RecheckUninstallEntry(std::u16string_view subKey, std::u16string_view path);
  void ReapEnded(std::unique_lock<std::mutex>& hold);

  const RegistryWatcherLines m_lines;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;     // the threads' pauses end on stop
  std::condition_variable m_changed;  // a thread ended
  bool m_stop = false;
  // Pending paths (ordinal order) with their threads; a thread that ended
  // moves its handle to m_ended to be joined.
  std::map<std::u16string, std::thread> m_pending;
  std::vector<std::thread> m_ended;
};

}  // namespace Vexo::Controller
