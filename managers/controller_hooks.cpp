/*
 * Holds the default seam implementations and the four process-wide slots that decide which layer's
 * hooks the managers reach. Each default traces that no controller layer is installed and answers
 * a neutral value. InstallControllerHooks swaps the slots and hands back the previous set, and the
 * accessors fall back to the static defaults while a slot is null. HostCallbackScope binds to the
 * core hooks when it is built, so its leave reaches the object that granted the entry even if the
 * hooks are reinstalled meanwhile.
 */
#include "managers/controller_hooks.h"

#include <atomic>

#include "framework/framework_trace.h"

namespace Vexo {

namespace {

// The one trace used by every default operation; `operation` names the controller call that had no
// layer behind it.
void TraceNotConnected(const char* operation) {
  FrameworkTrace().Message(kTraceFlagSeams, Os::kTraceLevelInformation, kTraceSeamNotConnected,
                           "{}: no controller layer is installed; nothing done", operation);
}

// The defaults: the base classes themselves.
ControllerCoreHooks g_defaultCore;
// The defaults live for the whole process, so an accessor always returns a usable reference.
BehaviourObjectHooks g_defaultBehaviourObject;
LogObjectHooks g_defaultLogObject;
ControllerUtilityHooks g_defaultUtilities;

// A null slot selects the matching default above.
std::atomic<ControllerCoreHooks*> g_core{nullptr};
std::atomic<BehaviourObjectHooks*> g_behaviourObject{nullptr};
std::atomic<LogObjectHooks*> g_logObject{nullptr};
std::atomic<ControllerUtilityHooks*> g_utilities{nullptr};

template <class Hooks>
Hooks& Installed(std::atomic<Hooks*>& slot, Hooks& fallback) {
  // The acquire load pairs with the acq_rel exchange in InstallControllerHooks, so a hooks object
  // built before it was installed is seen fully built.
  Hooks* hooks = slot.load(std::memory_order_acquire);
  return hooks != nullptr ? *hooks : fallback;
}

}  // namespace

bool ControllerCoreHooks::ControllerExists() {
  TraceNotConnected("ControllerExists");
  return false;
}

void ControllerCoreHooks::OnControllerConfigChanged(int32_t, uint32_t) {
  TraceNotConnected("OnControllerConfigChanged");
}

int32_t ControllerCoreHooks::OLCtrlProcessNotification(HostNotification*) {
  TraceNotConnected("OLCtrlProcessNotification");
  return 0;
}

VexoPtr<IConfigurable> ControllerCoreHooks::GetInitConfigurationObject() {
  TraceNotConnected("GetInitConfigurationObject");
  return nullptr;
}

void ControllerCoreHooks::FlushOpQueue(std::u16string_view) { TraceNotConnected("COpQueue::Flush"); }

bool ControllerCoreHooks::EnterHostCallback() { return true; }

void ControllerCoreHooks::LeaveHostCallback() {}

// m_hooks is declared before m_granted, so it is bound first, and EnterHostCallback is asked of
// the same object that LeaveHostCallback later reaches.
HostCallbackScope::HostCallbackScope() : m_hooks(CoreHooks()), m_granted(m_hooks.EnterHostCallback()) {}

HostCallbackScope::~HostCallbackScope() {
  // A refused entry is never paired with a leave.
  if (m_granted) m_hooks.LeaveHostCallback();
}

void BehaviourObjectHooks::GetWatchedItems(std::vector<uint32_t>*) {
  TraceNotConnected("CBehaviorBase::GetWatchedItems");
}

void BehaviourObjectHooks::GetHandledCodes(std::vector<uint32_t>*) {
  TraceNotConnected("CBehaviorBase::GetHandledCodes");
}

void BehaviourObjectHooks::GetSecondaryCodes(std::vector<uint32_t>*) {
  TraceNotConnected("CBehaviorBase::GetSecondaryCodes");
}

uint32_t BehaviourObjectHooks::PublishConfigString(uint32_t, const std::u16string&) {
  TraceNotConnected("PublishConfigString");
  return VEXO_E_NOT_READY;
}

void BehaviourObjectHooks::DeriveDataControlSwitches() { TraceNotConnected("DeriveDataControlSwitches"); }

// Both outputs are written even with no layer installed, so both pointers must be non-null.
void BehaviourObjectHooks::ReadBehaviourSwitches(bool* global, bool* behaviour1000) {
  TraceNotConnected("ReadBehaviourSwitches");
  *global = false;
  *behaviour1000 = false;
}

VexoPtr<IConfigurable> LogObjectHooks::GetConfigService() {
  TraceNotConnected("GetConfigService");
  return nullptr;
}

// The returned VexoPtr is a temporary released at the end of this statement, so the raw pointer
// stays valid only while another reference is held. With the default GetConfigService it is null.
IConfigurable* LogObjectHooks::ConfigServiceForReads() { return GetConfigService().get(); }

bool LogObjectHooks::LogObjectExists() {
  TraceNotConnected("LogObjectExists");
  return false;
}

void LogObjectHooks::StoreReportTime(uint64_t) { TraceNotConnected("StoreReportTime"); }

void ControllerUtilityHooks::ReloadHashKnowledge(uint32_t) { TraceNotConnected("HashKnowledgeCache::Reload"); }

uint64_t ControllerUtilityHooks::GetLogTimestamp(IConfigurable*) {
  TraceNotConnected("GetLogTimestamp");
  return 0;
}

void ControllerUtilityHooks::ClearFilterVariable(std::u16string_view, uint32_t) {
  TraceNotConnected("ClearFilterVariable");
}

void ControllerUtilityHooks::SetFilterVariableExtensions(std::u16string_view, const std::vector<std::u16string>&) {
  TraceNotConnected("SetFilterVariableExtensions");
}

// Each slot is exchanged on its own, so a concurrent reader may briefly see old and new hooks
// mixed. A null member puts that slot back to its default.
ControllerHookSet InstallControllerHooks(const ControllerHookSet& hooks) {
  ControllerHookSet previous;
  previous.core = g_core.exchange(hooks.core, std::memory_order_acq_rel);
  previous.behaviourObject = g_behaviourObject.exchange(hooks.behaviourObject, std::memory_order_acq_rel);
  previous.logObject = g_logObject.exchange(hooks.logObject, std::memory_order_acq_rel);
  previous.utilities = g_utilities.exchange(hooks.utilities, std::memory_order_acq_rel);
  return previous;
}

ControllerCoreHooks& CoreHooks() { return Installed(g_core, g_defaultCore); }
BehaviourObjectHooks& BehaviourHooks() { return Installed(g_behaviourObject, g_defaultBehaviourObject); }
LogObjectHooks& LogHooks() { return Installed(g_logObject, g_defaultLogObject); }
ControllerUtilityHooks& UtilityHooks() { return Installed(g_utilities, g_defaultUtilities); }

}  // namespace Vexo
