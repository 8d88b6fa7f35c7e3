// The registry re-check watchers on the simulated machine's registry and the
// manual clock: when the installed-software and uninstalled-software lines
// are written, one thread per pending path, paths without a SOFTWARE key,
// and a stop while the threads sleep (with queueing from other threads).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/monitors/registry_watcher.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Controller {
namespace {

using namespace Vexo::Os;

constexpr char16_t kKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool";
constexpr char16_t kPath[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool";

struct Written {
  std::u16string path;
  std::u16string name;
};

class RegistryWatcherTest : public testing::Test {
 protected:
  RegistryWatcherLines Lines() {
    RegistryWatcherLines lines;
    lines.installed = [this](std::u16string_view path, const InstalledSoftwareRecord& record) {
      std::lock_guard hold(lock);
      installed.push_back({std::u16string(path), record.fields[kSoftwareDisplayName].value_or(u"")});
    };
    lines.uninstalled = [this](std::u16string_view path) {
      std::lock_guard hold(lock);
      uninstalled.push_back({std::u16string(path), u""});
    };
    return lines;
  }
  size_t Installed() {
    std::lock_guard hold(lock);
    return installed.size();
  }
  size_t Uninstalled() {
    std::lock_guard hold(lock);
    return uninstalled.size();
  }
  // Moves the clock one pause and waits until the threads are done with it.
  void Pass() {
    clock.Advance(RegistryWatcher::kPassPauseMs);
    ASSERT_TRUE(clock.Manual().AwaitWokenWaiting());
  }

  ScopedManualClock clock;
  std::mutex lock;
  std::vector<Written> installed;
  std::vector<Written> uninstalled;
};

TEST_F(RegistryWatcherTest, InstalledSoftwareLineOnceTheKeyHoldsEnoughValues) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, std::u16string>> values;
    uint32_t passes;  // 0: written after the first pass; else after the last
  };
  const Case cases[] = {
      {"name, version and publisher", {{u"DisplayName", u"Tool"}, {u"DisplayVersion", u"1"}, {u"Publisher", u"A"}}, 0},
      {"uninstall command and two values",
       {{u"DisplayName", u"Tool"}, {u"UninstallString", u"x"}, {u"DisplayIcon", u"i"}, {u"InstallLocation", u"l"}},
       0},
      {"uninstall command and one value",
       {{u"DisplayName", u"Tool"}, {u"UninstallString", u"x"}, {u"URLInfoAbout", u"u"}},
       RegistryWatcher::kInstalledPasses},
      {"only a name", {{u"DisplayName", u"Tool"}}, RegistryWatcher::kInstalledPasses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachineBuilder builder;
    for (const auto& [name, value] : c.values) builder.RegValue(HKLM, kKey, name, value);
    auto machine = builder.Install();
    installed.clear();
    RegistryWatcher watcher(Lines());
    ASSERT_TRUE(watcher.QueueRegistryRecheck(kPath, RegistryRecheck::RecheckRegistryValues));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(Installed(), 0u);  // nothing before the first pause ends
    if (c.passes == 0) {
      Pass();
    } else {
      for (uint32_t pass = 0; pass + 1 < c.passes; ++pass) Pass();
      EXPECT_EQ(Installed(), 0u);
      Pass();
    }
    watcher.Stop();
    ASSERT_EQ(Installed(), 1u);
    EXPECT_EQ(installed[0].path, kPath);
    EXPECT_EQ(installed[0].name, u"Tool");
  }
}

TEST_F(RegistryWatcherTest, UninstalledSoftwareLineWhenTheKeyOrItsNameIsGone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, std::u16string>> values;
    bool written;
  };
  const Case cases[] = {
      {"key still there with a name", {{u"DisplayName", u"Tool"}}, false},
      {"key without a name", {{u"Publisher", u"A"}}, true},
      {"key gone", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachineBuilder builder;
    for (const auto& [name, value] : c.values) builder.RegValue(HKLM, kKey, name, value);
    auto machine = builder.Install();
    uninstalled.clear();
    RegistryWatcher watcher(Lines());
    ASSERT_TRUE(watcher.QueueRegistryRecheck(kPath, RegistryRecheck::RecheckUninstallEntry));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    Pass();
    watcher.Stop();
    EXPECT_EQ(Uninstalled(), c.written ? 1u : 0u);
  }
}

TEST_F(RegistryWatcherTest, OneThreadPerPendingPathAndNoneForPathsWithoutSoftware) {
  auto machine = SimMachineBuilder().RegValue(HKLM, kKey, u"DisplayName", u"Tool").Install();
  RegistryWatcher watcher(Lines());
  EXPECT_FALSE(watcher.QueueRegistryRecheck(u"", RegistryRecheck::RecheckUninstallEntry));
  ASSERT_TRUE(watcher.QueueRegistryRecheck(kPath, RegistryRecheck::RecheckRegistryValues));
  EXPECT_FALSE(watcher.QueueRegistryRecheck(kPath, RegistryRecheck::RecheckRegistryValues));
  EXPECT_EQ(watcher.PendingPaths(), 1u);
  // No "SOFTWARE" (the search is case-sensitive): the thread ends at once.
  ASSERT_TRUE(watcher.QueueRegistryRecheck(u"\\REGISTRY\\MACHINE\\software\\x",
                                           RegistryRecheck::RecheckUninstallEntry));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  while (watcher.PendingPaths() != 1u) std::this_thread::yield();
  Pass();
  Pass();
  // The first path's thread still waits (a name alone is not enough).
  EXPECT_EQ(watcher.PendingPaths(), 1u);
  EXPECT_EQ(Uninstalled(), 0u);
}

// A stop while the threads sleep returns without the clock moving; an
// installed-software thread reads the key once more and writes its line
// when it has a name, an uninstall thread writes nothing. Paths queued by
// other threads meanwhile either get a thread that the stop ends or are
// refused.
TEST_F(RegistryWatcherTest, AStopWhileTheThreadsSleepReturnsAtOnce) {
  auto machine = SimMachineBuilder().RegValue(HKLM, kKey, u"DisplayName", u"Tool").Install();
  RegistryWatcher watcher(Lines());
  ASSERT_TRUE(watcher.QueueRegistryRecheck(kPath, RegistryRecheck::RecheckRegistryValues));
  ASSERT_TRUE(watcher.QueueRegistryRecheck(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Gone",
                                           RegistryRecheck::RecheckUninstallEntry));
  ASSERT_TRUE(clock.AwaitWaiters(2));
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int thread = 0; thread < 2; ++thread) {
    callers.emplace_back([&, thread] {
      for (int index = 0; !done.load(); ++index) {
        watcher.QueueRegistryRecheck(u"SOFTWARE\\Other\\" + std::u16string(1, u'a' + thread) +
                                         std::u16string(1, u'a' + index % 26),
                                     RegistryRecheck::RecheckUninstallEntry);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  watcher.Stop();
  EXPECT_EQ(watcher.PendingPaths(), 0u);
  done = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(Installed(), 1u);
  EXPECT_EQ(Uninstalled(), 0u);
  EXPECT_FALSE(watcher.QueueRegistryRecheck(kPath, RegistryRecheck::RecheckRegistryValues));
}

}  // namespace
}  // namespace Vexo::Controller
