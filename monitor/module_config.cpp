/*
 * Holds the monitoring module's configuration and reacts to its changes. The host reaches it as
 * IConfigurable and IItemConfigConcerned. The constructor gathers the host's subscription,
 * transport and config-object services, creates a delegate store for the module's own items and
 * subscribes itself. Owned items are stored through the delegate and then acted on in ApplyItem,
 * which may reschedule through the scheduler or arm retention through the guest; watched items
 * arrive in OnItemChanged. Host-wide items are written through the transport. The host interfaces
 * are held under m_hostMutex until ReleaseHostInterfaces drops them, after which the write helpers
 * return not-ready.
 */
#include "monitor/module_config.h"

#include <algorithm>

#include "framework/simple_serializable.h"
#include "framework/vexo_factory.h"
#include "hostapi/config_object_service.h"
#include "managers/config_access.h"
#include "monitor/guest.h"
#include "monitor/module_trace.h"
#include "monitor/scheduler.h"
#include "monitor/settings_groups.h"
#include "platform/maker/kvztlp/kvztlp.h"
#include "platform/os/clock.h"

namespace Vexo::Monitor {

namespace {

// The ten items this object owns. ApplyItem and GetItem refuse any other item with NOT_OWNED, and
// EnumerateItems reports exactly these.
constexpr uint32_t kSubscribedIds[] = {
    kItemMonitoringSwitch,    kItemReserved2,      kItemReserved3,       kItemSchedule,      kItemAdvancedMonitoring,
    kItemSettingsGroupMirror, kItemRetentionValue, kItemRetentionPeriod, kItemSwitchOnValue, kItemRetentionMode,
};

// Items owned elsewhere whose changes RegisterItems asks for. They arrive in OnItemChanged.
constexpr uint32_t kWatchedIds[] = {kItemWatchedSwitch, kItemWatchedClear, kItemLastRetentionTime};

// Items whose unreadable value reads as a default of their type (false or 0).
enum class DefaultOnFailure { None, Bool, UInt };
struct ItemDefault {
  uint32_t item;
  DefaultOnFailure kind;
};
// GetItem's fallback table: when the delegate cannot read one of these items, it returns false or
// 0 with success. Example: an unreadable retention period reads as 0, while an unreadable schedule
// passes its failure through.
constexpr ItemDefault kItemDefaults[] = {
    {kItemMonitoringSwitch, DefaultOnFailure::Bool}, {kItemAdvancedMonitoring, DefaultOnFailure::Bool},
    {kItemRetentionValue, DefaultOnFailure::UInt},   {kItemRetentionPeriod, DefaultOnFailure::UInt},
    {kItemSwitchOnValue, DefaultOnFailure::UInt},    {kItemRetentionMode, DefaultOnFailure::UInt},
};

template <class T>
T ValueOf(IVexoSerializable* value) {
  // Starts from a default T, so a null value yields false, 0 or an empty value.
  VexoInterfaceInPlace<CSimpleSerializable<T>> typed{T{}};
  if (value != nullptr) typed.CopyFrom(value);
  return typed.GetValue();
}

// Reads one of the module's items through the delegate; false/0 when the
// read fails.
template <class T>
T ReadOwnItem(IConfigurable* delegate, uint32_t item) {
  VexoInterfaceInPlace<CSimpleSerializable<T>> typed{T{}};
  // A missing delegate gives T{} with no trace; only a failed read is traced.
  if (delegate == nullptr) return T{};
  const uint32_t status = delegate->GetItem(kScopeDefault, item, typed.AsInterface());
  if (Vexo::Failed(status)) {
    Trace().Message(kTraceGuest, Os::kTraceLevelWarning, 10, "item {} unreadable: {}", item, status);
    return T{};
  }
  return typed.GetValue();
}

}  // namespace

CModOLCfgMgr::CModOLCfgMgr(IVexoInterface* host) {
  // The host reference is kept even when every query below fails.
  m_host = VexoPtr<IVexoInterface>(host);
  if (host == nullptr) return;
  if (Vexo::Failed(m_subscription.QueryFrom(host))) {
    m_subscription = nullptr;
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 11, "no {}", "IConfigSubscription");
  }
  VexoPtr<IConfigTransport> transport;
  // The delegate store is created only when the transport exists. Without a transport, owned items
  // have no store and reads fall back to the defaults.
  if (Vexo::Failed(transport.QueryFrom(host)) || transport == nullptr) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 11, "no {}", "IConfigTransport");
  } else {
    m_transport = VexoPtr<IConfigurable>(transport.get());
    VexoPtr<HostConfigObjectService> objects;
    if (Vexo::Succeeded(objects.QueryFrom(host)) && objects != nullptr) {
      auto delegate =
          VexoPtr<IConfigurable>::Adopt(objects->CreateConfigObject(kModuleObjectId, 0, &CVexoFactory::Instance()));
      if (delegate != nullptr) SetDelegate(std::move(delegate));
    }
  }
  // The owned-id list is filled before subscribing, so it is complete when the subscription is
  // made.
  m_subscribedIds.assign(std::begin(kSubscribedIds), std::end(kSubscribedIds));
  if (m_subscription != nullptr) {
    uint32_t status = m_subscription->SubscribeConfigurable(this);
    if (Vexo::Failed(status)) Trace().Message(kTraceGuest, Os::kTraceLevelError, 12, "subscribe: {}", status);
    status = m_subscription->Subscribe(this);
    if (Vexo::Failed(status)) Trace().Message(kTraceGuest, Os::kTraceLevelError, 22, "register: {}", status);
  }
  uint32_t major = 0;
  // The minor number is read only when the major one was read. Example: 6.2 sets both flags, 6.1
  // only the first, and 5.x neither. If either read fails, the flags that depend on it stay at
  // their defaults.
  if (Vexo::Succeeded(GetConfigUInt(m_transport.get(), kScopeDefault, kItemOsMajor, &major))) {
    m_vistaOrLater = major > 5;
    uint32_t minor = 0;
    if (Vexo::Succeeded(GetConfigUInt(m_transport.get(), kScopeDefault, kItemOsMinor, &minor))) {
      m_windows8OrLater = major > 6 || (major == 6 && minor > 1);
    }
  }
}

// The same release Stop may already have done. A second run finds the members empty.
CModOLCfgMgr::~CModOLCfgMgr() { ReleaseHostInterfaces(); }

void CModOLCfgMgr::AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }

uint32_t CModOLCfgMgr::Release() {
  // Same pattern as the guest's Release: at zero it destroys itself in place and frees the memory
  // under the module's tag.
  const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    this->~CModOLCfgMgr();
    ZTLP_MemoryFree_TC(this, kMemoryTag, 0, 0, 0);
  }
  return count;
}

uint32_t CModOLCfgMgr::QueryInterface(VexoIID id, void** out) {
  if (id == IConfigurable::kIid) {
    // The out pointer is checked only for known ids, so an unknown id with a null out reports
    // no-interface.
    if (out == nullptr) return VEXO_E_INVALIDARG;
    *out = static_cast<IConfigurable*>(this);
  } else if (id == IItemConfigConcerned::kIid) {
    if (out == nullptr) return VEXO_E_INVALIDARG;
    *out = static_cast<IItemConfigConcerned*>(this);
  } else {
    return VEXO_E_NOINTERFACE;
  }
  AddRef();
  return VEXO_OK;
}

void CModOLCfgMgr::Link(CModOlScheduler* scheduler, CModOLGuest* guest) {
  // Stored atomically because host callbacks read these pointers on their own threads. Until Link
  // runs they are null, and guest-dependent work is skipped.
  m_scheduler.store(scheduler);
  m_guest.store(guest);
}

VexoPtr<IConfigurable> CModOLCfgMgr::Transport() const {
  // A copy is taken under the lock, so the caller keeps its own reference even if
  // ReleaseHostInterfaces clears the member meanwhile.
  std::lock_guard lock(m_hostMutex);
  return m_transport;
}

VexoPtr<IVexoInterface> CModOLCfgMgr::Host() const {
  std::lock_guard lock(m_hostMutex);
  return m_host;
}

VexoPtr<IConfigSubscription> CModOLCfgMgr::Subscription() const {
  std::lock_guard lock(m_hostMutex);
  return m_subscription;
}

bool CModOLCfgMgr::IsSubscribed(uint32_t item) const {
  // A linear search over the ten owned ids.
  return std::find(m_subscribedIds.begin(), m_subscribedIds.end(), item) != m_subscribedIds.end();
}

uint32_t CModOLCfgMgr::EnumerateItems(IdRegistrar* registrar) {
  if (registrar == nullptr) return VEXO_E_INVALIDARG;
  // Passes the addresses of the vector's elements, which stay valid as long as the vector is
  // unchanged.
  for (const uint32_t& item : m_subscribedIds) registrar->PushBack(&item);
  return VEXO_OK;
}

uint32_t CModOLCfgMgr::RegisterItems(IdRegistrar* registrar) {
  if (registrar == nullptr) return VEXO_E_INVALIDARG;
  // The addresses are of a constexpr array, which has static storage.
  for (const uint32_t& item : kWatchedIds) registrar->PushBack(&item);
  return VEXO_OK;
}

void CModOLCfgMgr::LoadSettings() {
  const VexoPtr<IConfigurable> delegate = Delegate();
  if (delegate == nullptr) return;
  // The switch-on value and the retention mode are read before ApplyMonitoringSwitch runs at the
  // end, because it uses both.
  m_switchOnValue = ReadOwnItem<uint32_t>(delegate.get(), kItemSwitchOnValue);
  m_monitoringSwitch = ReadOwnItem<bool>(delegate.get(), kItemMonitoringSwitch);
  SetAdvancedMonitoring(*this, ReadOwnItem<bool>(delegate.get(), kItemAdvancedMonitoring));
  m_retentionMode = ReadOwnItem<uint32_t>(delegate.get(), kItemRetentionMode);
  m_retentionPeriod = ReadOwnItem<uint32_t>(delegate.get(), kItemRetentionPeriod);
  m_retentionValue = ReadOwnItem<uint32_t>(delegate.get(), kItemRetentionValue);
  bool groups = false;
  // If the host-wide settings-group switch is unreadable, the last known value is kept.
  if (Vexo::Succeeded(GetConfigBool(Transport().get(), kScopeDefault, kItemSettingsGroupSwitch, &groups))) {
    m_settingsGroupSwitch = groups;
  }
  ApplyMonitoringSwitch(m_monitoringSwitch.load());
}

void CModOLCfgMgr::ApplyMonitoringSwitch(bool on) {
  m_monitoringSwitch = on;
  // In retention mode 2 the switch target is left alone, and dependent settings are pushed with
  // groups off.
  if (m_retentionMode.load() == 2) {
    PushDependentSettings(*this, false);
    return;
  }
  // Example: switch on, switch-on value 3, target already 3 gives no write. Switch off with target
  // 3 writes 0. An unreadable target is always written.
  const uint32_t wanted = on ? m_switchOnValue.load() : 0;
  uint32_t current = 0;
  const uint32_t status = GetConfigUInt(Transport().get(), kScopeDefault, kItemSwitchOnTarget, &current);
  if (Vexo::Failed(status) || current != wanted) SetConfigUIntItem(kScopeEvery, kItemSwitchOnTarget, wanted);
  PushDependentSettings(*this, m_settingsGroupSwitch.load());
}

uint32_t CModOLCfgMgr::ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) {
  Trace().Message(kTraceGuest, Os::kTraceLevelVerbose, 13, "apply item {} scope {}", item, scope);
  // Refused before tracing the value or touching the delegate.
  if (!IsSubscribed(item)) return VEXO_E_NOT_OWNED;
  uint32_t result = VEXO_OK;
  // The settings-group mirror is not stored by the delegate; its value is forwarded to the
  // host-wide switch below.
  if (item != kItemSettingsGroupMirror) {
    const VexoPtr<IConfigurable> delegate = Delegate();
    result = delegate != nullptr ? delegate->ApplyItem(context, scope, item, value) : VEXO_E_AGENT_INTERFACE;
    // A failed store is traced, but the reaction below still runs with the new value. The caller
    // gets the store's status.
    if (Vexo::Failed(result)) {
      Trace().Message(kTraceGuest, Os::kTraceLevelError, 14, "store of item {} failed: {}", item, result);
    }
  }
  CModOLGuest* guest = m_guest.load();
  switch (item) {
    case kItemMonitoringSwitch:
      // ApplyMonitoringSwitch also stores the new switch in the member.
      ApplyMonitoringSwitch(ValueOf<bool>(value));
      break;
    case kItemSchedule:
      if (CModOlScheduler* scheduler = m_scheduler.load()) scheduler->Reschedule(ValueOf<std::u16string>(value));
      break;
    case kItemAdvancedMonitoring:
      SetAdvancedMonitoring(*this, ValueOf<bool>(value));
      break;
    case kItemSettingsGroupMirror: {
      const bool on = ValueOf<bool>(value);
      // For the mirror item the result becomes the host-wide write's status.
      result = SetConfigBoolItem(kScopeEvery, kItemSettingsGroupSwitch, on);
      m_settingsGroupSwitch = on;
      ApplyMonitoringSwitch(m_monitoringSwitch.load());
      break;
    }
    case kItemRetentionValue: {
      m_retentionValue = ValueOf<uint32_t>(value);
      // Outside mode 1 there is no retention period, so the target is cleared.
      if (m_retentionMode.load() != 1) {
        WriteRetentionValue(0);
        break;
      }
      const int64_t last = GetLastRetentionTime();
      // Inside the period the target stays as it is; the new value waits for the timer.
      if (last > 0 && IsWithinPeriod(last, m_retentionPeriod.load(), Os::SystemUnixTime())) {
        Trace().Message(kTraceGuest, Os::kTraceLevelInformation, 15, "within the retention period");
        break;
      }
      WriteRetentionValue(m_retentionValue.load());
      break;
    }
    case kItemRetentionPeriod: {
      m_retentionPeriod = ValueOf<uint32_t>(value);
      if (guest == nullptr) break;
      const int64_t last = GetLastRetentionTime();
      // Arming from the last time also applies the value at once when the new period has already
      // ended.
      if (last > 0) guest->ArmRetentionTimer(last);
      break;
    }
    case kItemSwitchOnValue:
      m_switchOnValue = ValueOf<uint32_t>(value);
      ApplyMonitoringSwitch(m_monitoringSwitch.load());
      break;
    case kItemRetentionMode: {
      const uint32_t mode = ValueOf<uint32_t>(value);
      m_retentionMode = mode;
      ApplyMonitoringSwitch(m_monitoringSwitch.load());
      // Mode 0 clears the target and cancels the timer. Mode 1 arms from the last time, or writes
      // the value when no last time exists. Other modes get only the switch handling above.
      if (mode == 0) {
        WriteRetentionValue(0);
        if (guest != nullptr) guest->CancelRetentionTimer();
      } else if (mode == 1) {
        const int64_t last = GetLastRetentionTime();
        if (last > 0) {
          if (guest != nullptr) guest->ArmRetentionTimer(last);
        } else {
          WriteRetentionValue(m_retentionValue.load());
        }
      }
      break;
    }
    default:
      break;
  }
  Trace().Message(kTraceGuest, Os::kTraceLevelVerbose, 16, "item {} applied: {}", item, result);
  return result;
}

uint32_t CModOLCfgMgr::GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) {
  if (!IsSubscribed(item)) return VEXO_E_NOT_OWNED;
  // The mirror is read from the host-wide switch. If that read fails, false is returned with
  // success.
  if (item == kItemSettingsGroupMirror) {
    bool on = false;
    GetConfigBool(Transport().get(), kScopeDefault, kItemSettingsGroupSwitch, &on);
    VexoInterfaceInPlace<CSimpleSerializable<bool>> typed{on};
    if (value != nullptr) value->CopyFrom(typed.AsInterface());
    return VEXO_OK;
  }
  const VexoPtr<IConfigurable> delegate = Delegate();
  const uint32_t status = delegate != nullptr ? delegate->GetItem(scope, item, value) : VEXO_E_UNKNOWN_ITEM;
  // Items without a row in the table, such as the schedule, return the delegate's failure
  // unchanged.
  if (Vexo::Succeeded(status)) return status;
  for (const ItemDefault& row : kItemDefaults) {
    if (row.item != item) continue;
    if (value != nullptr) {
      if (row.kind == DefaultOnFailure::Bool) {
        VexoInterfaceInPlace<CSimpleSerializable<bool>> typed{false};
        value->CopyFrom(typed.AsInterface());
      } else {
        VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> typed{0u};
        value->CopyFrom(typed.AsInterface());
      }
    }
    return VEXO_OK;
  }
  return status;
}

// The new value is ignored; handlers read the item again themselves. The result is always success.
uint32_t CModOLCfgMgr::OnItemChanged(int32_t, uint32_t item, IVexoSerializable*) {
  switch (item) {
    case kItemLastRetentionTime: {
      CModOLGuest* guest = m_guest.load();
      if (guest == nullptr) {
        Trace().Message(kTraceGuest, Os::kTraceLevelWarning, 17, "retention time changed without a guest");
        break;
      }
      const int64_t last = GetLastRetentionTime();
      if (last > 0) {
        // A changed last retention time restarts the period. This may apply the value at once or
        // arm the timer for the remainder.
        guest->ArmRetentionTimer(last);
      } else {
        Trace().Message(kTraceGuest, Os::kTraceLevelInformation, 18, "no last retention time");
      }
      break;
    }
    case kItemWatchedClear:
      SetConfigTextItem(kScopeEvery, kItemClearedText, u"");
      break;
    case kItemWatchedSwitch:
      CopySwitchItem(*this);
      break;
    default:
      break;
  }
  return VEXO_OK;
}

bool CModOLCfgMgr::GetScheduleText(std::u16string* text) {
  const VexoPtr<IConfigurable> delegate = Delegate();
  // Returns false without touching *text when there is no delegate or no output.
  if (delegate == nullptr || text == nullptr) return false;
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> typed{std::u16string()};
  const uint32_t status = delegate->GetItem(kScopeDefault, kItemSchedule, typed.AsInterface());
  if (Vexo::Failed(status)) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 19, "schedule unreadable: {}", status);
    return false;
  }
  *text = typed.GetValue();
  return true;
}

uint32_t CModOLCfgMgr::SetScheduleFlag(bool flag) { return SetConfigBoolItem(kScopeEvery, kItemScheduleFlag, flag); }

// Reads 0 when the delegate is missing or the item is unreadable.
uint64_t CModOLCfgMgr::GetLastSystemEventId() { return ReadOwnItem<uint64_t>(Delegate().get(), kItemLastSystemEvent); }

uint32_t CModOLCfgMgr::StoreLastSystemEventId(uint64_t marker) {
  const VexoPtr<IConfigurable> delegate = Delegate();
  if (delegate == nullptr) return VEXO_E_AGENT_INTERFACE;
  auto value = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint64_t>(marker));
  // Stored through the delegate with context 0 at the every scope.
  const uint32_t status = delegate->ApplyItem(0, kScopeEvery, kItemLastSystemEvent, value.get());
  if (Vexo::Failed(status)) Trace().Message(kTraceEventLog, Os::kTraceLevelError, 20, "marker not stored: {}", status);
  return status;
}

uint32_t CModOLCfgMgr::WriteRetentionValue(uint32_t value) {
  // The target is written at the default scope, unlike the other writes, which use the every
  // scope.
  return SetConfigUIntItem(kScopeDefault, kItemRetentionTarget, value);
}

int64_t CModOLCfgMgr::GetLastRetentionTime() {
  int64_t nanoseconds = 0;
  if (Vexo::Failed(GetConfigInt64(Transport().get(), kItemLastRetentionTime, &nanoseconds))) return 0;
  // The item holds nanoseconds. Example: 1,700,000,000,500,000,000 ns gives 1,700,000,000 s. A
  // failed read gives 0, which callers treat as no last time.
  return nanoseconds / 1'000'000'000;
}

void CModOLCfgMgr::ReleaseHostInterfaces() {
  VexoPtr<IVexoInterface> host;
  VexoPtr<IConfigSubscription> subscription;
  VexoPtr<IConfigurable> transport;
  {
    // The members are moved out under the lock and released outside it, so the unsubscribe calls
    // run without holding the mutex. Afterwards Transport() returns null, and writes report
    // not-ready.
    std::lock_guard lock(m_hostMutex);
    host = std::move(m_host);
    subscription = std::move(m_subscription);
    transport = std::move(m_transport);
  }
  // Released in a fixed order: the host, the subscription after unsubscribing, the transport, then
  // the delegate.
  host = nullptr;
  if (subscription != nullptr) {
    subscription->Unsubscribe(this);
    subscription->UnsubscribeConfigurable(this);
    subscription = nullptr;
  }
  transport = nullptr;
  ReleaseDelegate();
}

uint32_t CModOLCfgMgr::SetConfigBoolItem(int32_t scope, uint32_t item, bool value) {
  VexoPtr<IConfigurable> transport = Transport();
  // Without a transport it returns not-ready with no trace. The uint and text setters below follow
  // the same pattern.
  if (transport == nullptr) return VEXO_E_NOT_READY;
  auto typed = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(value));
  // The context and the last argument are passed as 0.
  const uint32_t status = transport->SetItem(0, scope, item, typed.get(), 0);
  if (Vexo::Failed(status)) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 21, "write of {} scope {} failed: {}", item, scope, status);
  }
  return status;
}

uint32_t CModOLCfgMgr::SetConfigUIntItem(int32_t scope, uint32_t item, uint32_t value) {
  VexoPtr<IConfigurable> transport = Transport();
  // Same shape as the bool setter, for a uint32_t value.
  if (transport == nullptr) return VEXO_E_NOT_READY;
  auto typed = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(value));
  const uint32_t status = transport->SetItem(0, scope, item, typed.get(), 0);
  if (Vexo::Failed(status)) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 21, "write of {} scope {} failed: {}", item, scope, status);
  }
  return status;
}

uint32_t CModOLCfgMgr::SetConfigTextItem(int32_t scope, uint32_t item, const std::u16string& value) {
  VexoPtr<IConfigurable> transport = Transport();
  if (transport == nullptr) return VEXO_E_NOT_READY;
  // Same shape again, with the text carried in a serializable string.
  auto typed = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<std::u16string>(value));
  const uint32_t status = transport->SetItem(0, scope, item, typed.get(), 0);
  if (Vexo::Failed(status)) {
    Trace().Message(kTraceGuest, Os::kTraceLevelError, 21, "write of {} scope {} failed: {}", item, scope, status);
  }
  return status;
}

}  // namespace Vexo::Monitor
