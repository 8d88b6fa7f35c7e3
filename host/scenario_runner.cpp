#include "host/scenario_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/simple_serializable_list.h"
#include "framework/vexo_result.h"
#include "host/deliverable_loader.h"
#include "host/folder_listing.h"
#include "host/notification_object.h"
#include "host/output_writer.h"
#include "host/plugin_loader.h"
#include "host/stand_in_host.h"
#include "hostapi/signature_update.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvztlp/kvztlp.h"
#include "platform/os/clock.h"
#include "platform/os/guid.h"
#include "platform/os/manual_clock.h"
#include "platform/os/process_termination.h"
#include "platform/text/text.h"
#include "platform/os/time_zone.h"

namespace Vexo::Host {

namespace {

// The GUIDs of a run follow this sequence.
constexpr uint64_t kGuidSeed = 1;

// A fault of a deliverable that ends the run: an exception let out of an
// export, which no host can recover from.
class DeliverableFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A deliverable's thread that does not come to rest while the clock stands
// still. It may still be using the clock, the machine and the host services,
// so none of them may be torn down under it.
class RunawayThreadFault : public DeliverableFault {
 public:
  using DeliverableFault::DeliverableFault;
};

// One loaded deliverable and what the run knows of it: a controller library
// with its exports, the behaviour-monitoring controller with its exports, or
// a plug-in with its guest.
struct Deliverable {
  std::string name;
  std::unique_ptr<IoaControllerLibrary> library;
  std::unique_ptr<PluginLibrary> plugin;
  std::unique_ptr<GuestDriver> guest;
  bool initialized = false;  // CtrlInitialize, OLCtrlInitialize or the guest's Initialize succeeded
  std::unique_ptr<OlControllerLibrary> olController;
};

// The lines the agent's log sink receives, in order, kept until the next
// flush. Installed only while a behaviour-monitoring controller is loaded.
class ReceivedLogLines {
 public:
  explicit ReceivedLogLines(bool active) : m_active(active) {
    if (!m_active) return;
    Agent::SetLineObserver([this](uint32_t recordType, std::string_view text) {
      std::lock_guard hold(m_lock);
      m_lines.push_back({recordType, std::string(text)});
    });
  }
  ~ReceivedLogLines() {
    if (m_active) Agent::SetLineObserver(nullptr);
  }
  ReceivedLogLines(const ReceivedLogLines&) = delete;
  ReceivedLogLines& operator=(const ReceivedLogLines&) = delete;

  std::vector<Agent::ReceivedLine> Take() {
    std::lock_guard hold(m_lock);
    return std::exchange(m_lines, {});
  }

 private:
  bool m_active;
  std::mutex m_lock;
  std::vector<Agent::ReceivedLine> m_lines;
};

bool AnyOlController(const std::vector<Deliverable>& deliverables) {
  for (const Deliverable& deliverable : deliverables) {
    if (deliverable.olController != nullptr) return true;
  }
  return false;
}

class SeededGuids {
 public:
  SeededGuids() { Os::SeedGuids(kGuidSeed); }
  ~SeededGuids() { Os::UnseedGuids(); }
  SeededGuids(const SeededGuids&) = delete;
  SeededGuids& operator=(const SeededGuids&) = delete;
};

void StageConfigItem(ConfigService& config, const ConfigItem& item) {
  const ConfigValue& value = item.value;
  switch (value.type) {
    case ConfigValueType::Bool:
      config.SetBool(item.scope, item.item, value.boolean);
      break;
    case ConfigValueType::UInt:
      config.SetUInt(item.scope, item.item, static_cast<uint32_t>(value.number));
      break;
    case ConfigValueType::Int64:
      config.SetInt64(item.scope, item.item, static_cast<int64_t>(value.number));
      break;
    case ConfigValueType::UInt64:
      config.SetUInt64(item.scope, item.item, value.number);
      break;
    case ConfigValueType::Text:
      config.SetText(item.scope, item.item, value.text);
      break;
    case ConfigValueType::TextList:
      config.SetTextList(item.scope, item.item, value.texts);
      break;
  }
}

void SetNotificationValues(NotificationObject* notification, const std::vector<NotificationValue>& values) {
  for (const NotificationValue& value : values) {
    switch (value.type) {
      case NotificationValueType::U8:
        notification->SetByte(value.name, static_cast<uint8_t>(value.number));
        break;
      case NotificationValueType::U16:
        notification->SetNumber16(value.name, static_cast<uint16_t>(value.number));
        break;
      case NotificationValueType::U32:
        notification->SetNumber(value.name, static_cast<uint32_t>(value.number));
        break;
      case NotificationValueType::U64:
        notification->SetNumber64(value.name, value.number);
        break;
      case NotificationValueType::Bool:
        notification->SetBool(value.name, value.number != 0);
        break;
      case NotificationValueType::Text:
        notification->SetText(value.name, value.text);
        break;
      case NotificationValueType::Bytes:
        notification->SetBytes(value.name, value.bytes);
        break;
      case NotificationValueType::I32List: {
        const auto list = VexoPtr<CSimpleSerializableList<int32_t>>::Adopt(new CSimpleSerializableList<int32_t>());
        list->SetValues(value.numbers);
        notification->SetObject(value.name, list.get());
        break;
      }
    }
  }
}

VexoPtr<NotificationObject> MakeNotification(const NotificationStep& step, const std::shared_ptr<CallLog>& log) {
  VexoPtr<NotificationObject> notification = NotificationObject::Make(step.code, log);
  notification->SetEventId(step.eventId);
  SetNotificationValues(notification.get(), step.values);
  return notification;
}

// Calls one export, turning an exception it lets out into a fault of the run.
template <class Call>
auto CallExport(const Deliverable& deliverable, std::string_view exportName, Call call) {
  try {
    if constexpr (std::is_invocable_v<Call, const IoaControllerLibrary&>) {
      return call(*deliverable.library);
    } else {
      return call();
    }
  } catch (const std::exception& error) {
    throw DeliverableFault(deliverable.name + ": " + std::string(exportName) +
                           " let an exception out: " + error.what());
  } catch (...) {
    throw DeliverableFault(deliverable.name + ": " + std::string(exportName) + " let an exception out");
  }
}

// The plug-ins' threads (started through the platform-call library) have
// ended or sleep until a later moment of the clock; a thread that keeps
// running longer than this real time is a fault of the run. The limit is
// generous: under a sanitizer on a loaded machine a thread that is only slow
// took more than ten seconds to settle.
constexpr uint32_t kThreadSettleLimitMs = 60'000;

// The IOA controller's queued generation (agents from "03.20.00.0000" on)
// evaluates on its own worker thread: after a delivery the host waits for
// what the worker does with the notification, so that the output stays in
// step order. The controller mode (items 0x0101600A and 0x0101600B) says
// what that is: a forward (2), or a fetch of the notification by its event
// id, given back once evaluated, reported and forwarded (1, 3). In mode 0
// the worker only takes the id and reads the mode (item 0x0101600B last):
// the host waits for that read, so that an id queued in mode 0 is used up
// before a later step changes the mode.
constexpr uint32_t kItemAgentVersion = 0x01012019;
constexpr uint32_t kItemModeEvaluate = 0x0101600A;
constexpr uint32_t kItemModeForward = 0x0101600B;
constexpr std::u16string_view kQueuedGenerationVersion = u"03.20.00.0000";
constexpr auto kQueuedSettleLimit = std::chrono::seconds(2);

bool UsesQueuedGeneration(const ConfigService& config) {
  const std::optional<std::u16string> version = config.Stored<std::u16string>(0, kItemAgentVersion);
  return version && *version >= kQueuedGenerationVersion;
}

uint32_t QueuedControllerMode(const ConfigService& config) {
  return (config.Stored<bool>(0, kItemModeEvaluate).value_or(false) ? 2u : 0u) +
         (config.Stored<bool>(0, kItemModeForward).value_or(false) ? 1u : 0u);
}

void AwaitPluginThreads() {
  if (!ZTLP_AwaitThreadsIdle(kThreadSettleLimitMs)) {
    throw RunawayThreadFault("a plug-in thread kept running while the clock stood still");
  }
}

// One line per process of the machine that was terminated during the replay.
void WriteEndedProcesses(std::ostream& out, const Os::SimMachineModel& model) {
  for (const Os::ProcessEntry& process : model.processes) {
    const std::optional<Os::DWORD> exitCode = Os::SimProcessExitCode(process.id);
    if (!exitCode) continue;
    nlohmann::ordered_json line;
    line["kind"] = "process_ended";
    line["id"] = process.id;
    line["image"] = Text::Utf16ToUtf8(process.imagePath);
    line["exit_code"] = *exitCode;
    out << line.dump() << "\n";
  }
}

// The replay of one scenario with its deliverables loaded.
class Replay {
 public:
  Replay(const Scenario& scenario, std::vector<Deliverable>& deliverables, std::ostream& out, std::ostream& err)
      : m_scenario(scenario),
        m_deliverables(deliverables),
        m_writer(out),
        m_err(err),
        m_logLines(AnyOlController(deliverables)) {}

  int Run() {
    for (const ConfigItem& item : m_scenario.config) StageConfigItem(m_host.Config(), item);
    StageProcessHistory();
    StageFileAnalyses();
    for (const CanonicalPathAnswer& answer : m_scenario.canonicalPaths) {
      m_host.Canonizer().AnswerPath(answer.path, answer.canonical);
      m_host.Canonizer().AnswerText(answer.canonical, answer.path);
    }
    for (const std::u16string& package : m_scenario.installerPackages) m_host.Packages().AllowPackage(package);
    for (const auto& [subject, script] : m_scenario.evidenceAnalyses) {
      m_host.EvidenceAnalyses().Script(subject, script);
    }

    StartService();
    for (size_t index = 0; index < m_scenario.steps.size(); ++index) {
      RunStep(OutputPlace{index + 1, {}}, m_scenario.steps[index]);
    }
    StopService();
    return m_exitCode;
  }

 private:
  // The service's start: each deliverable initialised (a plug-in created and
  // started), then told that the service's initialisation ended.
  void StartService() {
    IConfigurable* store = static_cast<IConfigTransport*>(&m_host.Config());
    for (Deliverable& deliverable : m_deliverables) {
      if (deliverable.plugin != nullptr) {
        StartPlugin(deliverable);
        continue;
      }
      if (deliverable.olController != nullptr) {
        InitializeOlController(deliverable, store);
        continue;
      }
      const OutputPlace place{0, "CtrlInitialize"};
      const uint32_t result = CallExport(deliverable, place.phase, [&](const IoaControllerLibrary& library) {
        return library->CtrlInitialize(m_host.Interface(), store);
      });
      deliverable.initialized = !Failed(result);
      m_writer.Export(place, deliverable.name, place.phase, result);
      Flush(place, deliverable.name);
      if (!deliverable.initialized) {
        m_err << "vexo-host: " << deliverable.name << ": CtrlInitialize failed with " << HexText32(result) << "\n";
        m_exitCode = kExitFailure;
      }
    }
    ForEachInitialized("CtrlOnServiceInitEnd", [](const IoaControllerLibrary& library) {
      library->CtrlOnServiceInitEnd();
      return std::optional<uint32_t>();
    });
    ForEachOlController("OLCtrlOnServiceInitEnd", [](const OlControllerLibrary& library) {
      library->OLCtrlOnServiceInitEnd();
      return std::optional<uint32_t>();
    });
    ForEachGuest("OnServiceInitEnd", [](GuestDriver& guest) {
      guest.OnServiceInitEnd();
      return std::optional<uint32_t>();
    });
  }

  // The service's stop: the pre-stop and finalisation of every deliverable,
  // the plug-ins stopped and released.
  void StopService() {
    ForEachInitialized("CtrlOnServicePreStop", [](const IoaControllerLibrary& library) {
      library->CtrlOnServicePreStop();
      return std::optional<uint32_t>();
    });
    ForEachOlController("OLCtrlOnServicePreStop", [](const OlControllerLibrary& library) {
      library->OLCtrlOnServicePreStop();
      return std::optional<uint32_t>();
    });
    ForEachGuest("OnServicePreStop", [](GuestDriver& guest) {
      guest.OnServicePreStop();
      return std::optional<uint32_t>();
    });
    ForEachInitialized("CtrlFinalize", [](const IoaControllerLibrary& library) {
      return std::optional<uint32_t>(library->CtrlFinalize());
    });
    ForEachOlController("OLCtrlFinalize", [](const OlControllerLibrary& library) {
      return std::optional<uint32_t>(static_cast<uint32_t>(library->OLCtrlFinalize()));
    });
    // The host's analyses end with the service: a plug-in's stop that waits
    // for its analyses sees the last of them end.
    m_host.EvidenceAnalyses().EndAll();
    ForEachGuest("Stop", [](GuestDriver& guest) { return std::optional<uint32_t>(guest.Stop()); });
    ForEachGuest("Finalize", [](GuestDriver& guest) { return std::optional<uint32_t>(guest.Finalize()); });
    for (Deliverable& deliverable : m_deliverables) {
      if (deliverable.guest == nullptr || !deliverable.guest->Created()) continue;
      const OutputPlace place{0, "_0002_"};
      const uint32_t result = CallExport(deliverable, place.phase, [&] { return deliverable.guest->Release(); });
      m_writer.Export(place, deliverable.name, place.phase, result);
      Flush(place, deliverable.name);
    }
  }

  // A restart of the service on the same machine: what a deliverable kept
  // on the machine (its files) is there for its next start.
  void RestartService() {
    StopService();
    for (Deliverable& deliverable : m_deliverables) {
      deliverable.initialized = false;
      deliverable.guest.reset();
    }
    StartService();
  }

  // A plug-in's start: `_0001_` creates the guest, then Initialize with the
  // host interface and Start.
  void StartPlugin(Deliverable& deliverable) {
    const OutputPlace created{0, "_0001_"};
    deliverable.guest =
        CallExport(deliverable, created.phase, [&] { return std::make_unique<GuestDriver>(*deliverable.plugin); });
    m_writer.Export(created, deliverable.name, created.phase, deliverable.guest->CreateResult());
    Flush(created, deliverable.name);
    if (!deliverable.guest->Created()) {
      m_err << "vexo-host: " << deliverable.name << ": _0001_ made no guest\n";
      m_exitCode = kExitFailure;
      return;
    }
    const OutputPlace initialize{0, "Initialize"};
    deliverable.initialized = CallExport(deliverable, initialize.phase,
                                         [&] { return deliverable.guest->Initialize(m_host.PluginInterface()); });
    m_writer.Export(initialize, deliverable.name, initialize.phase, deliverable.initialized ? 1u : 0u);
    Flush(initialize, deliverable.name);
    if (!deliverable.initialized) {
      m_err << "vexo-host: " << deliverable.name << ": Initialize failed\n";
      m_exitCode = kExitFailure;
      return;
    }
    const OutputPlace start{0, "Start"};
    const bool started = CallExport(deliverable, start.phase, [&] { return deliverable.guest->Start(); });
    m_writer.Export(start, deliverable.name, start.phase, started ? 1u : 0u);
    Flush(start, deliverable.name);
  }

  // The behaviour-monitoring controller's initialisation with the host and
  // its configuration store.
  void InitializeOlController(Deliverable& deliverable, IConfigurable* store) {
    const OutputPlace place{0, "OLCtrlInitialize"};
    const int32_t result = CallExport(deliverable, place.phase, [&] {
      return deliverable.olController->Exports().OLCtrlInitialize(m_host.ControllerInterface(), store);
    });
    deliverable.initialized = result >= 0;
    m_writer.Export(place, deliverable.name, place.phase, static_cast<uint32_t>(result));
    Flush(place, deliverable.name);
    if (!deliverable.initialized) {
      m_err << "vexo-host: " << deliverable.name << ": OLCtrlInitialize failed with "
            << HexText32(static_cast<uint32_t>(result)) << "\n";
      m_exitCode = kExitFailure;
    }
  }

  // Calls an export of every initialised behaviour-monitoring controller, at
  // a life-cycle phase.
  template <class Call>
  void ForEachOlController(std::string_view exportName, Call call) {
    const OutputPlace place{0, exportName};
    for (const Deliverable& deliverable : m_deliverables) {
      if (!deliverable.initialized || deliverable.olController == nullptr) continue;
      const std::optional<uint32_t> result =
          CallExport(deliverable, exportName, [&] { return call(*deliverable.olController); });
      m_writer.Export(place, deliverable.name, exportName, result);
      Flush(place, deliverable.name);
    }
  }

  // Drives every initialised guest at a life-cycle phase; a boolean answer
  // shows as 1 or 0.
  template <class Call>
  void ForEachGuest(std::string_view phase, Call call) {
    const OutputPlace place{0, phase};
    for (Deliverable& deliverable : m_deliverables) {
      if (deliverable.guest == nullptr || !deliverable.initialized) continue;
      const std::optional<uint32_t> result = CallExport(deliverable, phase, [&] { return call(*deliverable.guest); });
      m_writer.Export(place, deliverable.name, phase, result);
      Flush(place, deliverable.name);
    }
  }

  // Calls an export of every initialised controller library, at a life-cycle
  // phase.
  template <class Call>
  void ForEachInitialized(std::string_view exportName, Call call) {
    const OutputPlace place{0, exportName};
    for (const Deliverable& deliverable : m_deliverables) {
      if (!deliverable.initialized || deliverable.library == nullptr) continue;
      const std::optional<uint32_t> result = CallExport(deliverable, exportName, call);
      m_writer.Export(place, deliverable.name, exportName, result);
      Flush(place, deliverable.name);
    }
  }

  void RunStep(const OutputPlace& place, const ScenarioStep& step) {
    if (const auto* signatures = std::get_if<SignatureStep>(&step.action)) {
      UpdateSignatures(place, *signatures);
    } else if (const auto* notification = std::get_if<NotificationStep>(&step.action)) {
      ProcessNotification(place, *notification);
    } else if (const auto* change = std::get_if<ConfigChangeStep>(&step.action)) {
      const ConfigItem& item = change->item;
      StageConfigItem(m_host.Config(), item);
      const size_t listeners = m_host.Config().DeliverChange(item.scope, item.item);
      m_writer.ConfigChange(place, item.scope, item.item, listeners);
      Flush(place, {});
      for (const uint32_t result : m_host.Config().ApplyToConfigurables(item.scope, item.item)) {
        m_writer.ConfigApply(place, item.scope, item.item, result);
        Flush(place, {});
      }
    } else if (const auto* advance = std::get_if<AdvanceStep>(&step.action)) {
      // Every thread that waits on the clock first takes its deadline from
      // the clock before the move (a worker that has just started).
      SettleClockMove();
      m_host.Timers().AdvanceClock(m_clock, advance->milliseconds, &ZTLP_NextWakeUp, [this] { SettleClockMove(); });
      Flush(place, {});
    } else if (const auto* report = std::get_if<ReportStep>(&step.action)) {
      Report(place, *report);
    } else if (const auto* reply = std::get_if<AlertReplyStep>(&step.action)) {
      ReplyToAlert(place, *reply);
    } else if (std::holds_alternative<RestartStep>(step.action)) {
      RestartService();
    } else if (const auto* use = std::get_if<FileUseStep>(&step.action)) {
      m_host.History().AddFileUse(HistoryFileUse{.processId = use->processId,
                                                 .path = use->path,
                                                 .time = Os::SystemUnixTime(),
                                                 .md5Known = use->md5Known,
                                                 .md5 = use->md5});
    } else if (const auto* decorate = std::get_if<DecorateStep>(&step.action)) {
      Decorate(place, *decorate);
    }
  }

  // The host decorates an event: every behaviour-monitoring controller gets
  // the event's notification with the two texts and the flag.
  void Decorate(const OutputPlace& place, const DecorateStep& step) {
    for (const Deliverable& deliverable : m_deliverables) {
      if (!deliverable.initialized || deliverable.olController == nullptr) continue;
      VexoPtr<NotificationObject> notification = MakeNotification(step.event, m_host.SharedLog());
      CallExport(deliverable, "OLCtrlDecorateEvent", [&] {
        deliverable.olController->Exports().OLCtrlDecorateEvent(notification.get(), step.first.c_str(),
                                                                step.second.c_str(), step.flag);
        return 0;
      });
      m_writer.Export(place, deliverable.name, "OLCtrlDecorateEvent", std::nullopt);
      Flush(place, deliverable.name);
    }
  }

  // The user answers the newest alert of the code that waits for a reply;
  // the reply runs the sender's callback on the host's thread.
  void ReplyToAlert(const OutputPlace& place, const AlertReplyStep& step) {
    const std::vector<NotificationService::SentNotification> sent = m_host.Notifications().Sent();
    std::optional<size_t> chosen;
    for (size_t index = sent.size(); index-- > 0;) {
      auto* object = dynamic_cast<NotificationObject*>(sent[index].notification.get());
      if (object == nullptr || sent[index].callback == nullptr || m_repliedAlerts.contains(index)) continue;
      if (object->GetCode() != step.code) continue;
      chosen = index;
      break;
    }
    bool replied = false;
    if (chosen.has_value()) {
      m_repliedAlerts.insert(*chosen);
      SetNotificationValues(dynamic_cast<NotificationObject*>(sent[*chosen].notification.get()), step.values);
      replied = m_host.Notifications().Reply(*chosen);
    }
    m_writer.AlertReply(place, step.code, replied);
    Flush(place, {});
  }

  // The report export of every behaviour-monitoring controller.
  void Report(const OutputPlace& place, const ReportStep& step) {
    const uint32_t low = static_cast<uint32_t>(step.uid);
    const uint32_t high = static_cast<uint32_t>(step.uid >> 32);
    for (const Deliverable& deliverable : m_deliverables) {
      if (!deliverable.initialized || deliverable.olController == nullptr) continue;
      CallExport(deliverable, step.exportName, [&] {
        const auto& exports = deliverable.olController->Exports();
        if (step.exportName == "OLCtrlReport555") {
          exports.OLCtrlReport555(step.a.c_str(), step.b.c_str(), step.c.c_str(), step.n, low, high);
        } else if (step.exportName == "OLCtrlReport556") {
          exports.OLCtrlReport556(low, high, step.a.c_str(), step.n);
        } else {
          exports.OLCtrlReport1100(step.a.c_str(), step.b.c_str(), step.c.c_str(), step.d.c_str(), low, high);
        }
        return 0;
      });
      m_writer.Export(place, deliverable.name, step.exportName, std::nullopt);
      Flush(place, deliverable.name);
    }
  }

  void UpdateSignatures(const OutputPlace& place, const SignatureStep& step) {
    const HostValueField data = MakeSignatureData(step.stream.data(), static_cast<uint32_t>(step.stream.size()));
    for (const Deliverable& deliverable : m_deliverables) {
      if (!deliverable.initialized || deliverable.library == nullptr) continue;
      const uint32_t result = CallExport(deliverable, "CtrlUpdateSigFile", [&](const IoaControllerLibrary& library) {
        return library->CtrlUpdateSigFile(step.kind, &data);
      });
      m_writer.Export(place, deliverable.name, "CtrlUpdateSigFile", result);
      Flush(place, deliverable.name);
    }
    for (const Deliverable& deliverable : m_deliverables) {
      if (!deliverable.initialized || deliverable.olController == nullptr) continue;
      const int32_t result = CallExport(deliverable, "OLCtrlUpdateSigFile", [&] {
        return deliverable.olController->Exports().OLCtrlUpdateSigFile(step.kind, step.stream.data(),
                                                                       static_cast<uint32_t>(step.stream.size()));
      });
      m_writer.Export(place, deliverable.name, "OLCtrlUpdateSigFile", static_cast<uint32_t>(result));
      Flush(place, deliverable.name);
    }
  }

  void ProcessNotification(const OutputPlace& place, const NotificationStep& step) {
    for (const Deliverable& deliverable : m_deliverables) {
      if (!deliverable.initialized || deliverable.library == nullptr) continue;
      VexoPtr<NotificationObject> notification = MakeNotification(step, m_host.SharedLog());
      // The host keeps what it delivers, to hand it out again by event id.
      m_host.Objects().Keep(step.eventId, notification.get());
      const size_t modeReads = QueuedModeReads();
      const uint32_t result =
          CallExport(deliverable, "CtrlProcessNotification", [&](const IoaControllerLibrary& library) {
            return library->CtrlProcessNotification(notification.get());
          });
      SettleQueued(step.eventId, notification.get(), result, modeReads);
      m_writer.Export(place, deliverable.name, "CtrlProcessNotification", result);
      for (const NotificationObject::ValueWrite& write : notification->Writes()) {
        m_writer.Response(place, deliverable.name, write);
      }
      Flush(place, deliverable.name);
    }
    // Plug-ins consume notifications through the host's notification service.
    const auto guest = std::find_if(m_deliverables.begin(), m_deliverables.end(),
                                    [](const Deliverable& d) { return d.guest != nullptr && d.initialized; });
    if (guest != m_deliverables.end()) {
      VexoPtr<NotificationObject> notification = MakeNotification(step, m_host.SharedLog());
      m_host.Objects().Keep(step.eventId, notification.get());
      for (const uint32_t result : m_host.Notifications().Deliver(notification.get())) {
        m_writer.Export(place, guest->name, "OnNotification", result);
      }
      for (const NotificationObject::ValueWrite& write : notification->Writes()) {
        m_writer.Response(place, guest->name, write);
      }
      Flush(place, guest->name);
    }
    for (const Deliverable& deliverable : m_deliverables) {
      if (!deliverable.initialized || deliverable.olController == nullptr) continue;
      VexoPtr<NotificationObject> notification = MakeNotification(step, m_host.SharedLog());
      m_host.Objects().Keep(step.eventId, notification.get());
      const int32_t result = CallExport(deliverable, "OLCtrlProcessNotification", [&] {
        return deliverable.olController->Exports().OLCtrlProcessNotification(notification.get());
      });
      m_writer.Export(place, deliverable.name, "OLCtrlProcessNotification", static_cast<uint32_t>(result));
      for (const NotificationObject::ValueWrite& write : notification->Writes()) {
        m_writer.Response(place, deliverable.name, write);
      }
      Flush(place, deliverable.name);
    }
  }

  // The host's process history knows the machine's processes, with their
  // users' names.
  // The scenario's answers of the behaviour-monitoring controller's
  // analysis service: one result each, its named values in their bytes.
  void StageFileAnalyses() {
    for (const FileAnalysisAnswer& answer : m_scenario.fileAnalyses) {
      ScriptedAnalysisResult result;
      for (const NotificationValue& value : answer.values) {
        std::vector<uint8_t> bytes;
        const auto little = [&bytes](uint64_t number, size_t width) {
          for (size_t index = 0; index < width; ++index) bytes.push_back(static_cast<uint8_t>(number >> (8 * index)));
        };
        switch (value.type) {
          case NotificationValueType::U8:
          case NotificationValueType::Bool:
            little(value.number, 1);
            break;
          case NotificationValueType::U16:
            little(value.number, 2);
            break;
          case NotificationValueType::U32:
            little(value.number, 4);
            break;
          case NotificationValueType::U64:
            little(value.number, 8);
            break;
          case NotificationValueType::Text:
            for (const char16_t unit : value.text) little(unit, 2);
            little(0, 2);
            break;
          case NotificationValueType::Bytes:
            bytes = value.bytes;
            break;
          case NotificationValueType::I32List:
            break;  // refused when the scenario is read
        }
        result.values[value.name] = std::move(bytes);
      }
      AnalysisObjectsScript script;
      script.results = {std::move(result)};
      m_host.AnalysisObjects().Script(answer.kind, answer.subject, std::move(script));
    }
  }

  void StageProcessHistory() {
    const Os::SimMachineModel model = m_scenario.machine.Build();
    for (const Os::ProcessEntry& process : model.processes) {
      HistoryProcess entry{.id = process.id,
                           .parentId = process.parentId,
                           .imagePath = process.imagePath,
                           .commandLine = process.commandLine,
                           .startTime = process.creationTime,
                           .sessionId = process.sessionId};
      for (const Os::UserAccount& account : model.accounts) {
        if (account.sid == process.userSid) entry.userName = account.domain + u"\\" + account.name;
      }
      m_host.History().Add(std::move(entry));
    }
  }

  // Before and after a move of the clock: the threads whose waits on the
  // clock ended since the last move, or by it (the behaviour-monitoring
  // controller's queue workers, the plug-ins' sleeping threads), do what
  // became due and wait again, with what they set off: the threads they
  // woke, the plug-ins' threads, the analyses they started (each answers on
  // its own thread, which then wakes the thread waiting for it). Rounds
  // until a round in which no wait on the clock ended.
  void SettleClockMove() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadSettleLimitMs);
    for (;;) {
      const uint64_t waitsEnded = m_clock.WaitsEnded();
      AwaitWokenThreads();
      AwaitPluginThreads();
      if (!m_host.AnalysisObjects().AwaitDelivered()) {
        throw RunawayThreadFault("an analysis kept running while the clock stood still");
      }
      AwaitWokenThreads();
      if (m_clock.WaitsEnded() == waitsEnded) return;
      if (std::chrono::steady_clock::now() >= limit) {
        throw RunawayThreadFault("the threads the clock woke kept waking each other while the clock stood still");
      }
    }
  }

  void AwaitWokenThreads() {
    if (!m_clock.AwaitWokenWaiting(std::chrono::milliseconds(kThreadSettleLimitMs))) {
      throw RunawayThreadFault("a thread the clock woke kept running while the clock stood still");
    }
  }

  // The reads of the controller mode's last item by the components' threads
  // (the queued generation's worker reads it for every id it takes).
  size_t QueuedModeReads() const {
    return m_host.Log().CountElsewhere("IConfigTransport::GetItem", {0, kItemModeForward}, std::this_thread::get_id());
  }

  // Waits for the queued generation's worker to be done with a notification
  // it queued (it asked for the notification's object when it queued it).
  // `modeReads`: QueuedModeReads before the delivery.
  void SettleQueued(uint64_t eventId, const NotificationObject* notification, uint32_t result, size_t modeReads) {
    if (Failed(result) || !UsesQueuedGeneration(m_host.Config())) return;
    bool queued = false;
    for (const HostCall& call : m_host.Log().CallsOf("NotificationObjectService::ObjectOfNotification")) {
      queued = queued || call.object == static_cast<const HostNotification*>(notification);
    }
    if (!queued) return;
    const uint32_t mode = QueuedControllerMode(m_host.Config());
    if (mode == 2) {
      m_host.Reports().AwaitForwarded(eventId, kQueuedSettleLimit);
    } else if (mode != 0) {
      m_host.Objects().AwaitReturned(eventId, kQueuedSettleLimit);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + kQueuedSettleLimit;
      while (QueuedModeReads() <= modeReads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
  }

  // Writes the reports and host calls that arrived since the last flush, and
  // empties the host's records of them so that every flush reads only its own.
  // The plug-ins' own threads first finish what the last call set off.
  void Flush(const OutputPlace& place, std::string_view deliverable) {
    AwaitPluginThreads();
    if (!m_host.EvidenceAnalyses().AwaitIdle()) {
      throw RunawayThreadFault("an evidence analysis kept delivering while the clock stood still");
    }
    for (const Agent::ReceivedLine& line : m_logLines.Take()) {
      m_writer.LogLine(place, kOlControllerName, line.recordType, line.text);
    }
    for (const DetectionReport& report : m_host.Reports().Reports()) m_writer.Report(place, deliverable, report);
    m_host.Reports().Clear();
    // Records of one code come from one thread in order; different codes may
    // come from different threads, so they are shown by code.
    std::vector<VexoPtr<NotificationObject>> records = m_host.Records().Sent();
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a->GetCode() < b->GetCode(); });
    for (const VexoPtr<NotificationObject>& record : records) m_writer.Record(place, deliverable, *record);
    m_host.Records().ClearSent();
    // Likewise the notifications sent, which come from the host's thread,
    // the plug-ins' task threads and the analysis service's threads.
    const std::vector<NotificationService::SentNotification> sent = m_host.Notifications().Sent();
    std::vector<const NotificationObject*> objects;
    for (size_t index = m_sentShown; index < sent.size(); ++index) {
      if (const auto* object = dynamic_cast<const NotificationObject*>(sent[index].notification.get())) {
        objects.push_back(object);
      }
    }
    std::stable_sort(objects.begin(), objects.end(), [](const NotificationObject* a, const NotificationObject* b) {
      return const_cast<NotificationObject*>(a)->GetCode() < const_cast<NotificationObject*>(b)->GetCode();
    });
    for (const NotificationObject* object : objects) m_writer.Record(place, deliverable, *object);
    m_sentShown = sent.size();
    for (const Os::AuditPolicyEntry& entry : Os::TakeAuditPolicySets()) m_writer.AuditPolicy(place, deliverable, entry);
    // The calls of the host's own thread first, then those of the components'
    // threads (whose timing against it varies), each thread's in order.
    for (const HostCall& call : m_host.Log().CallsByThread(std::this_thread::get_id())) {
      m_writer.HostCallLine(place, deliverable, call, m_host.Config());
    }
    m_host.Log().Clear();
  }

  const Scenario& m_scenario;
  std::vector<Deliverable>& m_deliverables;
  size_t m_sentShown = 0;            // notifications sent through the notification service already shown
  std::set<size_t> m_repliedAlerts;  // indexes of the sent notifications replied to
  OutputWriter m_writer;
  std::ostream& m_err;

  // Set up in this order, torn down in the reverse: the clock and the GUID
  // sequence before the machine (file times come from the clock), the
  // machine before the host.
  Os::ScopedManualClock m_scopedClock{
      Os::ManualClock::kDefaultMonotonic,
      m_scenario.machineExtras.clockFileTime.value_or(Os::ManualClock::kDefaultFileTime)};
  Os::ManualClock& m_clock = m_scopedClock.Manual();
  SeededGuids m_guids;
  Os::SimMachineScope m_machine = m_scenario.machine.Install();
  Os::ScopedSystemEventLog m_eventLog{m_scenario.machineExtras.eventLog};
  Os::ScopedAuditPolicy m_auditPolicy{m_scenario.machineExtras.auditPolicy};
  Os::ScopedTimeZone m_timeZone{
      Os::TimeZone{{m_scenario.machineExtras.timeZoneBias.value_or(0), 0, 0}, Os::kTimeZoneIdUnknown}};
  StandInHost m_host;
  ReceivedLogLines m_logLines;

  int m_exitCode = kExitSuccess;
};

}  // namespace

namespace {
std::atomic<bool> s_threadsAbandoned{false};
}  // namespace

std::string DeliverableFileName(std::string_view deliverable) {
  if (deliverable == kIoaControllerName) return kIoaControllerLibraryName;
  return std::string(deliverable) + ".so";
}

int RunScenario(const Scenario& scenario, const std::filesystem::path& libraryFolder, std::ostream& out,
                std::ostream& err) {
  for (const ScenarioStep& step : scenario.steps) {
    const auto* signatures = std::get_if<SignatureStep>(&step.action);
    if (signatures != nullptr && signatures->stream.size() > std::numeric_limits<uint32_t>::max()) {
      err << "vexo-host: a signature stream of 4 GiB or more cannot be handed over\n";
      return kExitBadScenario;
    }
  }

  // The libraries stay loaded until every object of theirs that the host
  // holds has been released (the replay below ends first).
  std::vector<Deliverable> deliverables;
  for (const std::string& name : scenario.deliverables) {
    const std::string fileName = DeliverableFileName(name);
    const std::filesystem::path path = libraryFolder / fileName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
      err << "vexo-host: deliverable " << fileName << " not found in " << libraryFolder.string() << "\n";
      return kExitMissingDeliverable;
    }
    std::string message;
    Deliverable deliverable{name, nullptr, nullptr, nullptr, false, nullptr};
    if (IsPluginName(name)) {
      deliverable.plugin = PluginLibrary::Load(path.string(), &message);
    } else if (name == kOlControllerName) {
      deliverable.olController = OlControllerLibrary::Load(path.string(), &message);
    } else {
      deliverable.library = IoaControllerLibrary::Load(path.string(), &message);
    }
    if (deliverable.library == nullptr && deliverable.plugin == nullptr && deliverable.olController == nullptr) {
      err << "vexo-host: deliverable " << fileName << " cannot be loaded: " << message << "\n";
      return kExitMissingDeliverable;
    }
    deliverables.push_back(std::move(deliverable));
  }

  auto replay = std::make_unique<Replay>(scenario, deliverables, out, err);
  try {
    const int exitCode = replay->Run();
    // The replay's machine still stands: show the folders the scenario names.
    WriteFolderListings(out, scenario.listFolders);
    WriteEndedProcesses(out, scenario.machine.Build());
    return exitCode;
  } catch (const RunawayThreadFault& error) {
    err << "vexo-host: " << error.what() << "\n";
    // A thread of a deliverable may still run on the replay's clock, machine
    // and host services and in the deliverable's code: keep all of them (and
    // the libraries) for the rest of the process instead of freeing them
    // under it.
    out.flush();
    err.flush();
    static auto* const abandonedReplays = new std::vector<std::unique_ptr<Replay>>();
    static auto* const abandonedDeliverables = new std::vector<std::vector<Deliverable>>();
    abandonedReplays->push_back(std::move(replay));
    abandonedDeliverables->push_back(std::move(deliverables));
    s_threadsAbandoned = true;
    return kExitFailure;
  } catch (const std::exception& error) {
    err << "vexo-host: " << error.what() << "\n";
    return kExitFailure;
  }
}

bool ReplayAbandonedThreads() { return s_threadsAbandoned; }

}  // namespace Vexo::Host
