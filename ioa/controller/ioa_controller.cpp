/*
 * Keeps one compiled rule set that every evaluation reads under the shared side of m_ruleSetLock
 * and that only CreateEmptyRuleSet, ReloadSignatures and ReleaseRuleSet replace under the
 * exclusive side. Configuration items update the switched-off rule list and the switch value under
 * m_switchLock, and ApplyRuleSwitches pushes them onto whichever rule set is in force. A signature
 * reload compiles a second rule set aside, gives it the current switches, swaps it in and writes
 * its version back through the configuration transport. The synchronous generation turns each host
 * notification into an event on the delivering thread, recycles that event through the spare pool,
 * evaluates it and reports matches. It serves process information from the process-user cache.
 */
#include "ioa/controller/ioa_controller.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "controller/util/config/install_path.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/simple_serializable.h"
#include "ioa/controller/config_items.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/detection_config.h"
#include "ioa/controller/detection_report.h"
#include "ioa/controller/event_time.h"
#include "ioa/controller/guid_text.h"
#include "ioa/controller/library_state.h"
#include "ioa/controller/notification_operation.h"
#include "ioa/controller/ol_event_value.h"
#include "platform/os/processes.h"

namespace Vexo::IoaController {

namespace {

// Scope passed with every configuration read and write made here.
constexpr int32_t kIoaControllerScopeDefault = 0;
constexpr char16_t kAgentExecutableName[] = u"\\kvxagent.exe";
constexpr char16_t kOneTimeResultValue[] = u"ANALYSIS_RESULT_ONE_TIME_RESULT";

std::u16string AgentExecutablePath() {
  // An empty install path leaves the agent path empty rather than a bare executable name.
  const std::u16string folder = Controller::GetInstallPath();
  if (folder.empty()) return {};
  return folder + kAgentExecutableName;
}

// The version of the compiled stream; none when the stream is rejected or
// the loader raised an error (an invalid pattern). Each road returns its
// answer: with a local optional assigned inside the try block, GCC 12 at -O2
// dropped the store that made it empty before the call, so after a caught
// error the check read an uninitialised stack slot and took garbage for a
// version.
std::optional<uint32_t> CompileSignatures(Ioa::CSystem& ruleSet, const uint8_t* bytes, size_t size) {
  // Only std::exception is caught here, so anything else thrown by the loader leaves
  // ReloadSignatures before its lock_guard releases the reload mutex.
  try {
    return ruleSet.LoadSignatures(bytes, size);
  } catch (const std::exception& error) {
    ControllerTrace().Message(kTraceFlagRules, Os::kTraceLevelError, kTraceRuleSetRejected,
                              "signature stream not compiled: {}", error.what());
    return std::nullopt;
  }
}

// The classes of the notification codes: with a detection configuration,
// its detection codes too.
EventFactoryMap BuildFactories() {
  // `codes` must outlive the Build call because its address is passed; a null pointer tells Build
  // there is no detection configuration.
  const DetectionConfig* config = Library().detectionConfig.get();
  const std::vector<uint32_t> codes = config != nullptr ? config->CollectNotificationIds() : std::vector<uint32_t>{};
  return EventFactoryMap::Build(Library().configManager != nullptr, IsAgentVersionAtLeast320(),
                                config != nullptr ? &codes : nullptr);
}

// Each ASCII digit is widened to one char16_t, e.g. 4096 becomes u"4096".
std::u16string DecimalText(uint32_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// ---- base ----------------------------------------------------------------------

CIOAController::CIOAController() : m_factories(BuildFactories()) {
  // Events built with this environment reach the IProcessInfoSource overrides of the concrete
  // generation through this pointer.
  m_environment.processInfo = this;
  m_environment.store = Library().store;
  m_environment.ownProcessId = Os::GetCurrentProcessId();
  m_environment.agentExecutablePath = AgentExecutablePath();
}

// m_engineServices is destroyed only after this body runs, so the rule set that uses it is already
// gone by then.
CIOAController::~CIOAController() {
  // The kept events hold nothing of the controller's; they go with it.
  m_spareEvents.Clear();
  // The rule sets use the engine services: drop them first.
  std::unique_lock lock(m_ruleSetLock);
  m_ruleSet = nullptr;
}

bool CIOAController::CreateEmptyRuleSet() {
  std::unique_lock lock(m_ruleSetLock);
  // Any previous rule set is released here under the exclusive lock; the function has no failing
  // path and always returns true.
  m_ruleSet = VexoPtr<Ioa::CSystem>::Adopt(new Ioa::CSystem(&m_engineServices));
  m_ruleSetReady.store(true);
  return true;
}

void CIOAController::ReleaseRuleSet() {
  // Only the caller that flips the flag from true goes on, so a repeated release does nothing
  // until CreateEmptyRuleSet runs again.
  if (!m_ruleSetReady.exchange(false)) return;
  VexoPtr<Ioa::CSystem> released;
  {
    std::unique_lock lock(m_ruleSetLock);
    // The rule set is moved out under the lock and destroyed when `released` leaves scope, after
    // the lock is gone.
    released = std::move(m_ruleSet);
  }
}

void CIOAController::ReloadSignatures(const uint8_t* bytes, size_t size) {
  // A null pointer with size 0 is still compiled as an empty stream; a null pointer with a nonzero
  // size is ignored without a trace.
  if (bytes == nullptr && size != 0) return;
  std::lock_guard reload(m_reloadMutex);

  // Compiled aside: evaluations go on with the rule set in force meanwhile.
  auto fresh = VexoPtr<Ioa::CSystem>::Adopt(new Ioa::CSystem(&m_engineServices));
  const std::optional<uint32_t> version = CompileSignatures(*fresh, bytes, size);
  if (!version) {
    ControllerTrace().Message(kTraceFlagRules, Os::kTraceLevelError, kTraceRuleSetRejected,
                              "signature stream of {} bytes rejected; the rule set in force stays", size);
    return;
  }

  VexoPtr<Ioa::CSystem> replaced;
  {
    // The switches in force go onto the new rule set before any evaluation
    // sees it; a change of the switches waits until the swap is done.
    SharedLock switches(m_switchLock);
    fresh->ApplyRuleSwitches(m_switchedOff, m_switchValue);
    // The switch lock is taken before the rule-set lock, the same order ApplyRuleSwitches uses, so
    // the two paths cannot wait on each other crosswise.
    std::unique_lock ruleSet(m_ruleSetLock);
    replaced = std::exchange(m_ruleSet, std::move(fresh));
  }
  replaced = nullptr;  // freed outside the locks
  // The version is published only after the new rule set is in force, and only when a transport
  // exists.
  WriteRuleStreamVersion(*version);
  ControllerTrace().Message(kTraceFlagRules, Os::kTraceLevelInformation, kTraceRuleSetLoaded,
                            "rule set of version {} in force", *version);
}

void CIOAController::WriteRuleStreamVersion(uint32_t version) {
  CConfigMgrPLG* manager = Library().configManager.get();
  if (manager == nullptr) return;
  const VexoPtr<IConfigurable> transport = manager->Transport();
  if (transport == nullptr) return;
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> text(DecimalText(version));
  // The version goes out as decimal text, e.g. version 12 is written as u"12".
  transport->SetItem(0, kIoaControllerScopeDefault, kItemRuleStreamVersion, text.AsInterface(), 0);
}

void CIOAController::ApplyRuleSwitches() {
  // The shared switch lock is held for the whole call, so the list and value applied are never
  // half of one update and half of another.
  SharedLock switches(m_switchLock);
  VexoPtr<Ioa::CSystem> current;
  {
    std::shared_lock ruleSet(m_ruleSetLock);
    current = m_ruleSet;
  }
  // With no rule set yet, the switches stay stored and reach the next rule set through
  // ReloadSignatures.
  if (current == nullptr) return;
  current->ApplyRuleSwitches(m_switchedOff, m_switchValue);
  ControllerTrace().Message(kTraceFlagRules, Os::kTraceLevelInformation, kTraceRuleSwitchesApplied,
                            "rule switches applied: {} rules off, switch {}", m_switchedOff.size(), m_switchValue);
}

void CIOAController::OnConfigItem(uint32_t item) {
  // Exactly one of the two switch items is acted on, chosen by IsAgentVersionAtLeast320; every
  // other item is ignored.
  switch (item) {
    case kItemRulesSwitchedOff:
      OnSwitchedOffRulesChanged();
      break;
    case kItemRuleSwitchR16:
      if (IsAgentVersionAtLeast320()) OnRuleSwitchR16Changed();
      break;
    case kItemRuleSwitchR15:
      if (!IsAgentVersionAtLeast320()) OnRuleSwitchR15Changed();
      break;
    default:
      break;
  }
}

void CIOAController::OnSwitchedOffRulesChanged() {
  std::vector<std::u16string> texts;
  // A failed read keeps the previous switched-off list unchanged.
  if (Failed(GetConfigStringListValue(m_environment.store, kItemRulesSwitchedOff, &texts))) return;
  // The set drops duplicates and sorts the texts, so {"b","a","b"} yields the ids of "a" then "b".
  const std::set<std::u16string> ordered(texts.begin(), texts.end());
  std::vector<Ioa::RuleId> rules;
  rules.reserve(ordered.size());
  for (const std::u16string& text : ordered) {
    if (std::optional<IdBytes> id = ParseHexBytes(text)) {
      rules.push_back(*id);
    } else {
      ControllerTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceRuleIdTextIgnored,
                                "switched-off rule id {} is shorter than an id text; ignored", text);
    }
  }
  {
    // The exclusive hold ends before ApplyRuleSwitches, which takes the same lock shared itself.
    ExclusiveLock switches(m_switchLock);
    m_switchedOff = std::move(rules);
  }
  ApplyRuleSwitches();
}

void CIOAController::OnRuleSwitchR16Changed() {
  bool on = false;
  const bool read =
      Succeeded(GetConfigBoolValue(m_environment.store, kIoaControllerScopeDefault, kItemRuleSwitchR16, &on));
  // A failed read leaves the switch value as it was, but the mirror below is still written.
  if (read) {
    {
      ExclusiveLock switches(m_switchLock);
      m_switchValue = on ? 1 : 0;
    }
    ApplyRuleSwitches();
  }
  CConfigMgrPLG* manager = Library().configManager.get();
  const VexoPtr<IConfigurable> transport = manager != nullptr ? manager->Transport() : nullptr;
  if (transport != nullptr) {
    // The mirror is the inverse of the switch: 0 when the item was read as on, 1 when it was off
    // or unreadable.
    VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> mirror(read && on ? 0u : 1u);
    transport->SetItem(0, kIoaControllerScopeDefault, kItemRuleSwitchMirror, mirror.AsInterface(), 0);
  }
}

void CIOAController::OnRuleSwitchR15Changed() {
  CConfigMgrPLG* manager = Library().configManager.get();
  const VexoPtr<IConfigurable> transport = manager != nullptr ? manager->Transport() : nullptr;
  bool on = false;
  // Unlike the R16 item, this one is read through the transport, and a missing transport or failed
  // read sets the switch to 0.
  const bool read = transport != nullptr &&
                    Succeeded(GetConfigBool(transport.get(), kIoaControllerScopeDefault, kItemRuleSwitchR15, &on));
  {
    ExclusiveLock switches(m_switchLock);
    m_switchValue = read && on ? 1 : 0;
  }
  ApplyRuleSwitches();
}

uint32_t CIOAController::EvaluateAndReport(CEventBase* event) {
  // A null event and a missing rule set give the same VEXO_E_INVALIDARG.
  if (event == nullptr) return VEXO_E_INVALIDARG;
  const uint64_t eventId = event->EventId();
  std::vector<Ioa::MatchReport> matched;
  {
    std::shared_lock lock(m_ruleSetLock);
    if (m_ruleSet == nullptr) return VEXO_E_INVALIDARG;
    // Only the evaluation runs under the shared lock; the report is built after it is released, so
    // a swap never waits on the report sink.
    m_ruleSet->Evaluate(*event, matched);
  }
  if (matched.empty()) {
    ControllerTrace().Message(kTraceFlagRules, Os::kTraceLevelVerbose, kTraceNothingMatched,
                              "event {}: no rule matched", eventId);
    return VEXO_OK;
  }
  LibraryState& library = Library();
  BuildDetectionReport(matched, eventId, library.services.reportSink.get(), library.stopping.load());
  return VEXO_OK;
}

bool CIOAController::EvaluateEvent(CEventBase& event, std::vector<Ioa::MatchReport>& matched) {
  std::shared_lock lock(m_ruleSetLock);
  if (m_ruleSet == nullptr) return false;
  m_ruleSet->Evaluate(event, matched);
  return true;
}

void CIOAController::SetEventTimeFromHost(CEventBase& event, HostNotification* notification,
                                          const OlEventHeaderMemo* memo) {
  HostTimeService* timeService = Library().services.timeService.get();
  // Without a time service, or for an operation that is not evaluated, the event keeps the time it
  // was built with.
  if (timeService == nullptr || !IsEvaluatedOperation(notification, memo)) return;
  uint64_t value = 0;
  uint64_t fileTime = 0;
  uint32_t status = 0;
  timeService->GetEventTimeBase(notification, &value, &fileTime, &status);
  // The status selects the source: a file time is converted, any other status takes the raw value
  // as it is.
  event.SetEventTime(status == kEventTimeIsFileTime ? FileTimeToEventTime(fileTime) : value);
}

std::vector<Ioa::RuleId> CIOAController::SwitchedOffRules() const {
  SharedLock switches(m_switchLock);
  // Returns a copy, so callers never see the list change under them.
  return m_switchedOff;
}

uint32_t CIOAController::SwitchValue() const {
  SharedLock switches(m_switchLock);
  return m_switchValue;
}

size_t CIOAController::RuleCount() {
  std::shared_lock lock(m_ruleSetLock);
  return m_ruleSet != nullptr ? m_ruleSet->Rules().size() : 0;
}

// ---- the synchronous generation -----------------------------------------------------

VexoPtr<CIOAController> CIOAControllerR15::Create() { return VexoPtr<CIOAController>::Adopt(new CIOAControllerR15()); }

// Every path returns VEXO_OK, so the host never sees a failure from this generation.
uint32_t CIOAControllerR15::ProcessNotification(HostNotification* notification) {
  LibraryState& library = Library();
  NotificationObjectService* objects = library.services.notificationObjects.get();
  if (objects == nullptr) return VEXO_OK;

  VexoPtr<HostNotification> data;
  {
    // Adopt takes the returned reference and drops it at the end of the block; `data` keeps its
    // own reference through QueryFrom.
    const auto object = VexoPtr<IVexoInterface>::Adopt(objects->ObjectOfNotification(notification));
    if (object != nullptr) data.QueryFrom(object.get());
  }
  if (data == nullptr) return VEXO_OK;
  // The "OLEvent" value is read once for the notification (by its event).
  const OlEventHeaderMemo olEventMemo(data.get());

  // The event is given back for the next notification when this one is
  // done with it, at the point where it used to be released.
  EventClass eventClass = EventClass::Orlenda;
  VexoPtr<CEventBase> event;
  // Declared after `event` and `eventClass`, so its destructor runs first on every return and
  // gives the event, even a null one, back under the class that CreateEventFromNotification set.
  struct GiveBack {
    SpareEvents& spares;
    EventClass& eventClass;
    VexoPtr<CEventBase>& event;
    ~GiveBack() { spares.Give(eventClass, std::move(event)); }
  } giveBack{Spares(), eventClass, event};
  event = CreateEventFromNotification(data.get(), library.services.canonizer.get(), Factories(), Environment(),
                                      Spares(), eventClass);
  if (event == nullptr || event->IsAgentProcess()) return VEXO_OK;

  const uint32_t operationType = event->OperationType();
  if (operationType == kOperationLast) return VEXO_OK;
  // For process creation the host value named by kOneTimeResultValue is set to boolean 1 on the
  // notification before evaluation.
  if (operationType == kOperationTypeCreateProcess) {
    uint8_t yes = 1;
    const HostValueField answer{kHostValueBool, 1, &yes};
    data->SetValue(kOneTimeResultValue, &answer);
  }
  // The host time is set before evaluation so that rules see it.
  SetEventTimeFromHost(*event, data.get(), &olEventMemo);
  EvaluateAndReport(event.get());
  return VEXO_OK;
}

namespace {

Controller::ProcessUserCache* UserCache() { return Library().processUserCache.get(); }

}  // namespace

// The events hold the process-user cache's entry itself.
bool CIOAControllerR15::AcquireProcessInfo(uint64_t processId, ProcessInfo& info) {
  Controller::ProcessUserCache* cache = UserCache();
  // Without the cache or an entry for the process, false is returned and `info` is left untouched.
  if (cache == nullptr) return false;
  Controller::ProcessUserEntry* entry = cache->Acquire(processId);
  if (entry == nullptr) return false;
  // The token is a handle of this process; the events pass its 32-bit value.
  info.userToken = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry->token));
  info.hold = entry;
  return true;
}

void CIOAControllerR15::ReleaseProcessInfo(ProcessInfo& info) {
  auto* entry = static_cast<Controller::ProcessUserEntry*>(info.hold);
  // `info` is cleared before the entry is released, so a second release of the same info finds no
  // hold and does nothing.
  info = ProcessInfo{};
  if (entry == nullptr) return;
  // Without the cache its entries are gone with it.
  if (Controller::ProcessUserCache* cache = UserCache()) cache->ReleaseEntry(&entry, false);
}

bool CIOAControllerR15::UpdateProcessInfo(uint64_t processId, uint32_t userToken) {
  Controller::ProcessUserCache* cache = UserCache();
  // False when there is no cache; otherwise the cache's own answer.
  return cache != nullptr &&
         cache->UpdateIfMissing(processId, reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(userToken)));
}

void CIOAControllerR15::Housekeep(uint64_t processId) {
  if (Controller::ProcessUserCache* cache = UserCache()) cache->Housekeep(processId);
}

}  // namespace Vexo::IoaController
