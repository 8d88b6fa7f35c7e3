// The behaviour-monitoring controller started in a benchmark's process on a
// simulated machine with a signed-in user's explorer.exe, and its queues
// drained by the calling thread: shared by the benchmarks of its roads.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/core/dispatch/notification_dispatch.h"
#include "controller/core/queues/antivirus_lists.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/library/library_lifecycle.h"
#include "controller/core/shared/library_state.h"
#include "host/stand_in_host.h"
#include "hostapi/configuration.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"
#include "platform/os/clock.h"

namespace Vexo::Bench {

inline constexpr uint32_t kBehaviourCode = 0x200014;
inline constexpr uint32_t kFileAnalysisKind = 2;
inline constexpr uint32_t kExplorerId = 1500;
inline constexpr std::u16string_view kExplorerImage = u"C:\\Windows\\explorer.exe";
inline constexpr std::u16string_view kUserSid = u"S-1-5-21-1004336348-1177238915-682003330-1001";

// The machine every road starts from: explorer.exe (kExplorerId) runs as a
// signed-in user, as on a workstation, so that its token and user are found
// (and kept) rather than asked for again by every event. Benchmarks add the
// files their events name.
inline Os::SimMachineBuilder WorkstationWithExplorer() {
  Os::SimMachineBuilder builder;
  builder.File(std::u16string(kExplorerImage), "MZ explorer")
      .User(std::u16string(kUserSid), u"bob", u"WS-0107")
      .Process({.id = kExplorerId,
                .imagePath = std::u16string(kExplorerImage),
                .sessionId = 1,
                .userSid = std::u16string(kUserSid)});
  return builder;
}

// An installed agent's machine: its install folder is named in the
// registry's setup key, as on every endpoint the controller runs on.
inline Os::SimMachineBuilder& WithInstalledAgent(Os::SimMachineBuilder& builder) {
  return builder.Directory(u"C:\\Program Files (x86)\\Vexo")
      .RegValue(Os::HKLM, u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup", u"Path",
                u"C:\\Program Files (x86)\\Vexo\\");
}

// What an agent's host holds for the record lines: the report tag, the
// agent's version, its build item and the product's version.
inline void StageAgentItems(Host::ConfigService& config) {
  config.SetText(0, 0x01012050, u"report-tag-1");
  config.SetText(0, 0x01012019, u"03.19.00.0000");
  config.SetText(0, 0x03078003, u"1001");
  config.SetText(0, 0x04009015, u"8.00.00.0000");
}

// The library initialised and started in this process with a started agent;
// once per process, since a stopped library refuses calls for good.
class RunningBehaviourController {
 public:
  // `configure`, when given, sets further items of the host's store before
  // the library starts.
  explicit RunningBehaviourController(Os::SimMachineBuilder& machine,
                                      const std::function<void(Host::ConfigService&)>& configure = nullptr)
      : m_machine(machine.Install()) {
    m_host->Config().SetBool(0, 0x0400902B, true);  // monitoring on
    m_host->Config().SetText(0, 0x01012001, u"customer-1");
    if (configure) configure(m_host->Config());
    m_ok = Controller::InitializeLibrary(m_host->ControllerInterface(),
                                         static_cast<IConfigTransport*>(&m_host->Config())) >= 0;
    if (m_ok) Controller::OnServiceInitEnd();
    // A real host keeps no record of the calls it gets; the stand-in's record
    // would grow by every call of every benchmark and slow the later ones.
    m_host->Log().SetRecording(false);
  }
  ~RunningBehaviourController() {
    if (!m_ok) return;
    Controller::OnServicePreStop();
    Controller::FinalizeLibrary();
  }
  RunningBehaviourController(const RunningBehaviourController&) = delete;
  RunningBehaviourController& operator=(const RunningBehaviourController&) = delete;

  // The host's analysis answers for the files with class `mwClass` (30 is
  // the trusted class a real host's file analysis answers for signed system
  // programs).
  void KnowFiles(std::initializer_list<std::u16string> paths, uint32_t mwClass) {
    for (const std::u16string& path : paths) KnowFile(path, mwClass);
  }
  void KnowFile(const std::u16string& path, uint32_t mwClass) {
    const auto u32 = [](uint32_t value) {
      return std::vector<uint8_t>{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    };
    Host::AnalysisObjectsScript script;
    script.results.push_back(Host::ScriptedAnalysisResult{{{u"DetectionID", u32(0)},
                                                           {u"MWClass", u32(mwClass)},
                                                           {u"ANALYSIS_RESULT_FINALTECH", u32(0)},
                                                           {u"MWType", u32(0)}},
                                                          0});
    m_host->AnalysisObjects().Script(kFileAnalysisKind, path, script);
  }
  void KnowProgramsAsGood(std::initializer_list<std::u16string> paths) { KnowFiles(paths, 30); }
  // The host's call record, which the notifications it delivers share.
  const std::shared_ptr<Host::CallLog>& HostCallLog() const { return m_host->SharedLog(); }
  Host::StandInHost& Host() const { return *m_host; }
  Os::ManualClock& Clock() const { return m_clock.Manual(); }
  // Moves the wall clock on by `seconds` without waking the sleeping
  // workers: queued operations grow old enough for their queue.
  void AgeQueuedOperations(uint64_t seconds) {
    m_clock.Manual().SetSystemFileTime(Os::SystemFileTime() + seconds * Os::kFileTimeUnitsPerSecond);
  }
  // Moves both clocks on by `milliseconds`, as time passes on a machine, and
  // waits until the threads whose waits that ended sleep again: run only
  // while nothing is queued, so that they find nothing to do.
  void LetTimePass(uint64_t milliseconds) {
    m_clock.Manual().Advance(milliseconds);
    m_clock.Manual().AwaitWokenWaiting();
  }
  // Once the four queue workers have made their first pass and sleep.
  bool Ok() const {
    return m_ok && Controller::ControllerLibrary().controller != nullptr && m_clock.Manual().AwaitWaiters(4);
  }

  // Acts on everything queued, on this thread, once it is old enough for the
  // queue of uncached process creations (its minimum age passed on the wall
  // clock).
  void DrainQueues(uint64_t ageSeconds = Controller::kAsyncIcUncachedMinimumAge + 1) {
    AgeQueuedOperations(ageSeconds);
    Controller::COrlendaController& controller = *Controller::ControllerLibrary().controller;
    for (const Controller::ControllerQueue which :
         {Controller::ControllerQueue::AsyncOp, Controller::ControllerQueue::SyncOp,
          Controller::ControllerQueue::AsyncIcCached, Controller::ControllerQueue::AsyncIcUncached}) {
      Controller::COpQueue* queue = controller.Queue(which);
      while (queue != nullptr && queue->Tick()) {
      }
    }
  }
  // As DrainQueues, once the operations that wait for their file's MD5 have
  // waited their longest (no antivirus answer came): they are acted on and
  // logged by the MD5 list.
  void DrainQueuesAndMd5Waits() {
    DrainQueues(Controller::kMd5WaitSeconds + 1);
    Controller::COpMD5List* list = Controller::ControllerLibrary().controller->Md5List();
    while (list != nullptr && list->Tick()) {
    }
  }

 private:
  mutable Os::ScopedManualClock m_clock;
  Os::SimMachineScope m_machine;
  std::unique_ptr<Host::StandInHost> m_host = MakeHost();
  bool m_ok = false;

  static std::unique_ptr<Host::StandInHost> MakeHost() {
    auto host = std::make_unique<Host::StandInHost>();
    Host::HistoryProcess explorer;
    explorer.id = kExplorerId;
    explorer.imagePath = std::u16string(kExplorerImage);
    explorer.userName = u"WS-0107\\bob";
    host->History().Add(std::move(explorer));
    return host;
  }
};

}  // namespace Vexo::Bench
