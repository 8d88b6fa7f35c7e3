// CModOLCfgMgr: the monitoring module's configuration object (id
// 0x04026000). The host applies and reads the module's own items through it
// (IConfigurable, with the host-side object of the same id as delegate) and
// tells it of changes of three items of other components
// (IItemConfigConcerned). Every item change turns into its effect: the
// settings groups of other components, the schedule, the retention value.
// It holds the host's configuration interfaces and offers the other parts of
// the module typed access to the items they read and write; the settings
// groups and the scheduler, which it drives, reach it through the small
// interfaces they declare (ISettingsGroupTarget, IScheduleFlagWriter).
//
// Threads: the host calls ApplyItem, GetItem and OnItemChanged on its own
// threads, the event-log reader and the retention worker read and write
// through it. The settings are atomics; the host interfaces are guarded by a
// mutex and taken as counted copies (the delegate likewise, by the base), so
// ReleaseHostInterfaces never pulls one away from a caller in the middle of
// its call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "monitor/configurable/configurable_impl.h"
#include "monitor/module_ids.h"
#include "monitor/scheduler.h"
#include "monitor/settings_groups.h"
#include "monitor/tagged_allocator.h"

namespace Vexo::Monitor {

class CModOLGuest;

class CModOLCfgMgr final : public IConfigurableImpl_OID<kModuleObjectId>,
                           public IItemConfigConcerned,
                           public ISettingsGroupTarget,
                           public IScheduleFlagWriter {
 public:
  // Asks the host for its configuration interfaces, obtains the delegate,
  // subscribes itself and reads the OS version flags.
  explicit CModOLCfgMgr(IVexoInterface* host);

  // IVexoInterface (shared by both bases)
  void AddRef() override;
  uint32_t Release() override;
  uint32_t QueryInterface(VexoIID id, void** out) override;

  // IConfigurable
  uint32_t GetObjectId() override { return kModuleObjectId; }
  uint32_t EnumerateItems(IdRegistrar* registrar) override;
  uint32_t ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) override;
  uint32_t GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) override;

  // IItemConfigConcerned
  uint32_t RegisterItems(IdRegistrar* registrar) override;
  uint32_t OnItemChanged(int32_t scope, uint32_t item, IVexoSerializable* value) override;

  // Links set by the guest's Initialize (not owned).
  void Link(CModOlScheduler* scheduler, CModOLGuest* guest);

  // Re-reads the module's items and re-applies the switches.
  void LoadSettings();
  bool GetScheduleText(std::u16string* text);
  uint32_t SetScheduleFlag(bool flag) override;
  uint64_t GetLastSystemEventId();
  // Stores the marker through the delegate (scope -2).
  uint32_t StoreLastSystemEventId(uint64_t marker);
  uint32_t WriteRetentionValue(uint32_t value);
  // Seconds since 1970 of the last retention (0 when unreadable).
  int64_t GetLastRetentionTime();
  // Withdraws both subscriptions and releases every host interface.
  void ReleaseHostInterfaces();

  // The settings.
  bool MonitoringSwitch() const { return m_monitoringSwitch.load(); }
  uint32_t RetentionMode() const { return m_retentionMode.load(); }
  uint32_t RetentionPeriod() const { return m_retentionPeriod.load(); }
  uint32_t RetentionValue() const { return m_retentionValue.load(); }
  bool VistaOrLater() const override { return m_vistaOrLater; }
  bool Windows8OrLater() const override { return m_windows8OrLater; }

  // The host's store (counted copy; null once released).
  VexoPtr<IConfigurable> Transport() const override;
  VexoPtr<IVexoInterface> Host() const;

  // Sets the monitoring switch and pushes the switch-on value and the main
  // settings group (settings_groups.h) that follow from it.
  void ApplyMonitoringSwitch(bool on);

  uint32_t SetConfigBoolItem(int32_t scope, uint32_t item, bool value) override;
  uint32_t SetConfigUIntItem(int32_t scope, uint32_t item, uint32_t value) override;
  uint32_t SetConfigTextItem(int32_t scope, uint32_t item, const std::u16string& value) override;

 private:
  ~CModOLCfgMgr() override;

  bool IsSubscribed(uint32_t item) const;
  VexoPtr<IConfigSubscription> Subscription() const;

  std::atomic<uint32_t> m_refCount{1};
  std::vector<uint32_t, TaggedAllocator<uint32_t>> m_subscribedIds;

  mutable std::mutex m_hostMutex;  // guards the three host pointers
  VexoPtr<IVexoInterface> m_host;
  VexoPtr<IConfigSubscription> m_subscription;
  VexoPtr<IConfigurable> m_transport;

  std::atomic<CModOlScheduler*> m_scheduler{nullptr};
  std::atomic<CModOLGuest*> m_guest{nullptr};
  bool m_vistaOrLater = false;
  bool m_windows8OrLater = false;
  std::atomic<bool> m_monitoringSwitch{false};
  std::atomic<uint32_t> m_switchOnValue{0};
  std::atomic<bool> m_settingsGroupSwitch{false};
  std::atomic<uint32_t> m_retentionMode{0};
  std::atomic<uint32_t> m_retentionPeriod{0};
  std::atomic<uint32_t> m_retentionValue{0};
};

}  // namespace Vexo::Monitor
