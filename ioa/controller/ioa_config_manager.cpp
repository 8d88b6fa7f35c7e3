/*
 * Implements the configuration manager. The constructor takes the host's interfaces, RegisterItems
 * lists the watched items, and OnItemChanged routes each change under an in-flight reference. At
 * service start the manager subscribes and then replays the items in a fixed order. The state that
 * routing changes (the enabled flag, the controller, the notification manager and the cached
 * version answer) lives in the library state. The manager itself keeps only its interface pointers
 * and its ready flag, which must be set before any change is routed.
 */
#include "ioa/controller/ioa_config_manager.h"

#include <exception>
#include <string>

#include "controller/util/config/agent_version.h"
#include "framework/simple_serializable.h"
#include "ioa/controller/config_items.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/detection_config.h"
#include "ioa/controller/in_flight_gate.h"
#include "ioa/controller/ioa_controller.h"
#include "ioa/controller/ioa_notification_manager.h"
#include "ioa/controller/library_state.h"
#include "ioa/controller/monitoring_rules.h"
#include "managers/config_access.h"

namespace Vexo::IoaController {

namespace {

// The items registered with the host, in this order.
constexpr uint32_t kWatchedItems[] = {
    kItemIoaEnabled,         kItemAccountId,          kItemRulesSwitchedOff, kItemRuleSwitchR15,
    kItemNoDeleteExtensions, kItemFileRuleExclusions, kItemRuleSwitchR16,
};

// The threshold passed to the agent-version comparison in IsAgentVersionAtLeast320.
constexpr char16_t kVersion320[] = u"03.20.00.0000";

constexpr int32_t kScopeDefault = 0;

}  // namespace

CConfigMgrPLG::CConfigMgrPLG(IVexoInterface* host, IConfigurable* store) : m_store(store) {
  m_subscription.QueryFrom(host);
  m_transport.QueryFrom(host);
}

VexoPtr<IConfigurable> CConfigMgrPLG::Transport() const { return VexoPtr<IConfigurable>(m_transport.get()); }

bool CConfigMgrPLG::ComputeEnabled() const {
  bool switchedOn = false;
  // A failed read counts as switched off, the same as an explicit false.
  if (Failed(GetConfigBoolValue(m_store.get(), kScopeDefault, kItemIoaEnabled, &switchedOn)) || !switchedOn) {
    return false;
  }
  std::u16string account;
  // The status is ignored: a failed read leaves the account empty, which yields disabled.
  GetConfigString(m_transport.get(), kScopeDefault, kItemAccountId, &account);
  return !account.empty();
}

void CConfigMgrPLG::Unregister() {
  if (m_subscription != nullptr) m_subscription->Unsubscribe(this);
}

uint32_t CConfigMgrPLG::RegisterItems(IdRegistrar* registrar) {
  if (registrar == nullptr) return VEXO_E_INVALIDARG;
  try {
    for (const uint32_t& item : kWatchedItems) {
      // Zero entries are skipped; the pushed address points into the static table, so it stays
      // valid after this returns.
      if (item != 0) registrar->PushBack(&item);
    }
  } catch (const std::exception& error) {
    TraceCaughtException("RegisterItems", error.what());
    return VEXO_E_OUT_OF_MEMORY;
  }
  return VEXO_OK;
}

uint32_t CConfigMgrPLG::OnItemChanged(int32_t scope, uint32_t item, IVexoSerializable*) {
  ControllerTrace().Message(kTraceFlagConfiguration, Os::kTraceLevelInformation, kTraceConfigItemChanged,
                            "item {} changed at scope {}", Os::Hex(item), scope);
  // Changes at other scopes, or before ready, are dropped but still answered with success.
  if (!IsReady() || (scope != kScopeDefault && scope != kScopeAllLayers)) return VEXO_OK;
  // A host thread: the library's objects are reached only under an
  // in-flight reference, so a change racing the teardown finds the gate
  // closed instead of freed objects.
  InFlightCall call(Library().inFlight);
  if (!call) return VEXO_OK;
  try {
    RouteChange(item);
  } catch (const std::exception& error) {
    TraceCaughtException("OnItemChanged", error.what());
  }
  return VEXO_OK;
}

void CConfigMgrPLG::RouteChange(uint32_t item) {
  LibraryState& library = Library();
  switch (item) {
    case kItemAccountId:
      // An account change only recomputes the flag; subscriptions and the mirror are left alone.
      library.enabled.store(ComputeEnabled());
      break;
    case kItemIoaEnabled:
      OnIoaEnabledChanged();
      break;
    case kItemRulesSwitchedOff:
    case kItemRuleSwitchR16:
    case kItemRuleSwitchR15:
      if (library.controller != nullptr) library.controller->OnConfigItem(item);
      break;
    case kItemNoDeleteExtensions:
    case kItemFileRuleExclusions:
      // File-rule items are ignored below agent version 03.20.
      if (IsAgentVersionAtLeast320()) OnFileRulesConfigChanged(item);
      break;
    default:
      break;
  }
}

void CConfigMgrPLG::OnIoaEnabledChanged() {
  bool switchedOn = false;
  GetConfigBoolValue(m_store.get(), kScopeDefault, kItemIoaEnabled, &switchedOn);
  LibraryState& library = Library();
  // The raw switch is kept apart from the flag: with the switch on and an empty account, the flag
  // is false, yet the mirror reads true and subscriptions are still built.
  library.enabled.store(switchedOn && ComputeEnabled());
  if (m_transport != nullptr) {
    VexoInterfaceInPlace<CSimpleSerializable<bool>> mirror(switchedOn);
    m_transport->SetItem(0, kScopeAllLayers, kItemIoaEnabledMirror, mirror.AsInterface(), 0);
  }
  // The detection configuration's injector text follows the switch; without
  // a detection configuration there is nothing to publish or withdraw.
  if (library.detectionConfig != nullptr && library.services.injectorPublisher != nullptr) {
    PublishInjectorConfiguration(switchedOn);
  }
  if (switchedOn) {
    LoadFileRules();
    if (library.notificationManager != nullptr) library.notificationManager->BuildSubscriptions();
  } else {
    ClearNoDeleteExtensions();
    if (library.notificationManager != nullptr) library.notificationManager->Unsubscribe();
  }
}

void CConfigMgrPLG::TraceStep(const char* step) const {
  ControllerTrace().Message(kTraceFlagConfiguration, Os::kTraceLevelVerbose, kTraceConfigStep, "service start: {}",
                            step);
}

void CConfigMgrPLG::OnServiceInitEnd() {
  try {
    StartServiceHandling();
  } catch (const std::exception& error) {
    TraceCaughtException("CConfigMgrPLG::OnServiceInitEnd", error.what());
  }
}

void CConfigMgrPLG::StartServiceHandling() {
  // A missing subscription counts as a failed registration: it is traced and no start-time
  // handling runs.
  const uint32_t status = m_subscription != nullptr ? m_subscription->Subscribe(this) : VEXO_E_NOT_READY;
  if (Failed(status)) {
    ControllerTrace().Message(kTraceFlagConfiguration, Os::kTraceLevelError, kTraceConfigRegistrationFailed,
                              "registration with the configuration subscription failed: {}", Os::Hex(status));
    return;
  }
  // Replays the enable switch through the normal path, which checks readiness and takes its own
  // in-flight reference before this one is taken.
  OnItemChanged(kScopeDefault, kItemIoaEnabled, nullptr);
  if (!IsReady()) return;
  InFlightCall call(Library().inFlight);
  if (!call) return;
  LibraryState& library = Library();
  TraceStep("enabled flag");
  library.enabled.store(ComputeEnabled());
  if (library.controller != nullptr) {
    TraceStep("switched-off rules and the rule switch");
    library.controller->OnConfigItem(kItemRulesSwitchedOff);
    // Order: the switched-off rules, then R15, the file rules only from 03.20, and R16 last.
    library.controller->OnConfigItem(kItemRuleSwitchR15);
  }
  if (IsAgentVersionAtLeast320()) {
    TraceStep("file rules");
    OnFileRulesConfigChanged(kItemNoDeleteExtensions);
    OnFileRulesConfigChanged(kItemFileRuleExclusions);
  }
  if (library.controller != nullptr) {
    TraceStep("rule switch from 03.20.00.0000");
    library.controller->OnConfigItem(kItemRuleSwitchR16);
  }
}

void CConfigMgrPLG::OnServicePreStop() {
  // Before ready there is no registration to withdraw.
  if (IsReady()) Unregister();
}

bool IsAgentVersionAtLeast320() {
  LibraryState& library = Library();
  CConfigMgrPLG* manager = library.configManager.get();
  if (manager == nullptr || !manager->IsReady()) return false;
  // A negative value means undecided. The first decided answer is stored as 1 or 0, so a later
  // change of the version item does not alter it.
  const int32_t known = library.agentAtLeast320.load();
  if (known >= 0) return known == 1;
  const VexoPtr<IConfigurable> transport = manager->Transport();
  const bool atLeast = Controller::IsAgentVersionAtLeast(kVersion320, transport.get(), kItemAgentVersion);
  library.agentAtLeast320.store(atLeast ? 1 : 0);
  return atLeast;
}

uint32_t GetControllerMode() {
  CConfigMgrPLG* manager = Library().configManager.get();
  if (manager == nullptr || !manager->IsReady() || manager->Store() == nullptr) return 0;
  bool evaluate = false;
  bool forward = false;
  GetConfigBoolValue(manager->Store(), kScopeDefault, kItemRuleSwitchR16, &evaluate);
  GetConfigBoolValue(manager->Store(), kScopeDefault, kItemForwardMode, &forward);
  // Both true gives 3, the R16 switch alone gives 2, and the forward switch alone gives 1; a
  // failed read leaves that switch false.
  return (evaluate ? 2u : 0u) + (forward ? 1u : 0u);
}

}  // namespace Vexo::IoaController
