/*
 * Rechecks installed-software registry keys on worker threads: each queued path gets its own
 * thread that pauses, reads the key under HKEY_LOCAL_MACHINE and reports an installed or
 * uninstalled line through the callbacks held in m_lines. m_pending maps each path to its running
 * thread; a finishing thread moves its own handle into m_ended, and the next queue call or Stop
 * joins it. Stop wakes every pausing thread and waits until m_pending is empty, so the destructor
 * returns only after all workers have ended.
 */
#include "controller/core/monitors/registry_watcher.h"

#include <exception>
#include <system_error>

#include "controller/core/shared/core_trace.h"
#include "controller/log/inventory_lines.h"
#include "controller/log/log_object.h"
#include "platform/os/clock.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

constexpr std::u16string_view kSoftwareRoot = u"SOFTWARE";
// KEY_WOW64_64KEY reads the 64-bit registry view, whatever the process's own view.
constexpr Os::REGSAM kKeyAccess = Os::KEY_READ | Os::KEY_WOW64_64KEY;

// The counted values of an installed-software key.
constexpr InstalledSoftwareField kCountedFields[] = {
    kSoftwareDisplayIcon,     kSoftwareDisplayVersion,  kSoftwareInstallerAppPath,
    kSoftwareInstallLocation, kSoftwareInformationLink, kSoftwarePublisher,
};

// Reads the key's record; false when the key does not open.
bool ReadKey(std::u16string_view subKey, std::u16string_view path, InstalledSoftwareRecord& record) {
  // Cleared first, so a key that fails to open leaves an empty record rather than the previous
  // pass's values.
  ClearInstalledSoftwareRecord(record);
  // Copied because the registry call needs a null-terminated name.
  const std::u16string name(subKey);
  Os::HKEY key = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, name.c_str(), 0, kKeyAccess, &key) != Os::ERROR_SUCCESS) {
    return false;
  }
  ReadInstalledSoftwareKey(record, key, path);
  Os::RegCloseKey(key);
  return true;
}

bool Present(const InstalledSoftwareRecord& record, InstalledSoftwareField field) {
  return record.fields[field].has_value();
}

// A key is complete enough with its name and more than two of the counted
// values, or more than one beside an uninstall command.
bool Complete(const InstalledSoftwareRecord& record) {
  if (!Present(record, kSoftwareDisplayName)) return false;
  uint32_t count = 0;
  for (InstalledSoftwareField field : kCountedFields) count += Present(record, field) ? 1 : 0;
  // With the display name, three counted values are enough; two (say, icon and publisher) count
  // only beside an uninstall command.
  return count > 2 || (count > 1 && Present(record, kSoftwareUninstallCommand));
}

}  // namespace

RegistryWatcherLines InventoryLines() {
  RegistryWatcherLines lines;
  lines.installed = [](std::u16string_view path, const InstalledSoftwareRecord& record) {
    // The log object is fetched on each call, and the line is skipped while there is none.
    if (COrlendaLog* log = TheLogObject(); log != nullptr) WriteInstalledSoftwareLine(*log, path, record);
  };
  lines.uninstalled = [](std::u16string_view path) {
    if (COrlendaLog* log = TheLogObject(); log != nullptr) WriteUninstalledSoftwareLine(*log, path);
  };
  return lines;
}

RegistryWatcher::RegistryWatcher(RegistryWatcherLines lines) : m_lines(std::move(lines)) {}

RegistryWatcher::~RegistryWatcher() { Stop(); }

bool RegistryWatcher::QueueRegistryRecheck(std::u16string_view keyPath, RegistryRecheck body) {
  if (keyPath.empty()) return false;
  std::unique_lock hold(m_lock);
  ReapEnded(hold);
  if (m_stop) return false;
  std::u16string path(keyPath);
  // One thread per path: a path already being rechecked is refused.
  auto [slot, inserted] = m_pending.try_emplace(path);
  if (!inserted) return false;
  try {
    // The thread takes the lock before it ends, so its handle is in place
    // before it can move it.
    slot->second = std::thread(&RegistryWatcher::Watch, this, std::move(path), body);
  } catch (const std::system_error& error) {
    // The empty slot is dropped so the path can be queued again later.
    m_pending.erase(slot);
    CoreTrace().Message(kCoreTraceWorkers, Os::kTraceLevelError, kCoreTraceRegistryWatcher,
                        "registry watcher: thread not started: {}", error.what());
    return false;
  }
  return true;
}

void RegistryWatcher::Stop() {
  std::unique_lock hold(m_lock);
  m_stop = true;
  m_wake.notify_all();
  // Workers remove their own entries, so this returns only after each one has finished its body.
  m_changed.wait(hold, [this] { return m_pending.empty(); });
  ReapEnded(hold);
}

size_t RegistryWatcher::PendingPaths() const {
  std::lock_guard hold(m_lock);
  return m_pending.size();
}

void RegistryWatcher::ReapEnded(std::unique_lock<std::mutex>& hold) {
  std::vector<std::thread> ended;
  ended.swap(m_ended);
  if (ended.empty()) return;
  // Unlocked while joining because each ending thread takes m_lock before it exits; joining under
  // the lock would deadlock.
  hold.unlock();
  for (std::thread& thread : ended) thread.join();
  hold.lock();
}

void RegistryWatcher::Watch(std::u16string path, RegistryRecheck body) {
  try {
    const size_t root = path.find(kSoftwareRoot);
    if (root != std::u16string::npos) {
      // The subkey runs from the first "SOFTWARE" to the end and is opened under
      // HKEY_LOCAL_MACHINE.
      const std::u16string_view subKey = std::u16string_view(path).substr(root);
      if (body == RegistryRecheck::RecheckRegistryValues) {
        RecheckRegistryValues(subKey, path);
      } else {
        RecheckUninstallEntry(subKey, path);
      }
    } else {
      CoreTrace().Message(kCoreTraceWorkers, Os::kTraceLevelVerbose, kCoreTraceRegistryWatcher,
                          "registry watcher: {} names no SOFTWARE key; dropped", path);
    }
  } catch (const std::exception& error) {
    TraceCaughtException("registry watcher", error.what());
  }
  std::lock_guard hold(m_lock);
  if (auto pending = m_pending.find(path); pending != m_pending.end()) {
    // The thread cannot join itself, so its handle is moved to m_ended for a later ReapEnded to
    // join.
    m_ended.push_back(std::move(pending->second));
    m_pending.erase(pending);
  }
  m_changed.notify_all();
}

bool RegistryWatcher::Pause() {
  std::unique_lock hold(m_lock);
  // Waits up to kPassPauseMs, or less if Stop wakes it; the negation makes true mean keep going.
  return !Os::WaitFor(hold, m_wake, kPassPauseMs, [this] { return m_stop; });
}

void RegistryWatcher::RecheckRegistryValues(std::u16string_view subKey, std::u16string_view path) {
  InstalledSoftwareRecord record;
  for (uint32_t pass = 0; pass < kInstalledPasses; ++pass) {
    // On stop the loop ends early, but the final read below still runs.
    if (!Pause()) break;
    if (ReadKey(subKey, path, record) && Complete(record)) {
      if (m_lines.installed) m_lines.installed(path, record);
      return;
    }
  }
  // After the last pass, or on stop: one last read.
  if (ReadKey(subKey, path, record) && Present(record, kSoftwareDisplayName) && m_lines.installed) {
    m_lines.installed(path, record);
  }
}

void RegistryWatcher::RecheckUninstallEntry(std::u16string_view subKey, std::u16string_view path) {
  // On stop, no check is made and no line is written.
  if (!Pause()) return;
  const std::u16string name(subKey);
  Os::HKEY key = nullptr;
  bool gone = Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, name.c_str(), 0, kKeyAccess, &key) != Os::ERROR_SUCCESS;
  if (!gone) {
    Os::DWORD type = 0;
    Os::DWORD size = 0;
    // The value's data is not read; only whether DisplayName exists matters, and its absence
    // counts as uninstalled.
    gone = Os::RegQueryValueExW(key, u"DisplayName", nullptr, &type, nullptr, &size) != Os::ERROR_SUCCESS;
    Os::RegCloseKey(key);
  }
  if (gone && m_lines.uninstalled) m_lines.uninstalled(path);
}

}  // namespace Vexo::Controller
