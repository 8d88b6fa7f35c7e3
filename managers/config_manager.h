// CConfigMgrPLG: the behaviour-monitoring controller's link to the host's
// configuration store. It subscribes to the items the controller watches,
// keeps a cache of the settings the controller reads on hot paths, re-reads
// them when the host reports a change and passes the changes that matter to
// the controller core, the hash knowledge cache and the log object.
//
// One instance exists per process: the controller's initialiser makes it with
// the host interface, publishes it (SetConfigManagerInstance, which also
// publishes it as the IConfigManagerView of the typed and derived readers),
// runs Refresh, and at finalisation runs Finalize, unpublishes it and
// releases it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "framework/hash_value.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "hostapi/service_events.h"
#include "managers/config_access.h"

class CConfigMgrPLG final : public Vexo::VexoObject<CConfigMgrPLG, IItemConfigConcerned, IVexoServiceEvents>,
                            public IConfigManagerView {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<IItemConfigConcerned>, Vexo::InterfaceEntry<IVexoServiceEvents>>;

  static constexpr uint32_t kObjectId = 0x01012000;

  // Asks the host for its configuration subscription, then its store; each
  // stays null when the host is null or does not answer. Not ready.
  explicit CConfigMgrPLG(IVexoInterface* host);

  // Subscribes the manager (once) and fills the cache; answers ready. A failed
  // subscription leaves it not ready and is not retried.
  bool Refresh();

  // Unsubscribes the manager when it is ready and makes it not ready; the
  // owner then releases it.
  void Finalize();

  bool IsReady() const override { return m_ready.load(std::memory_order_acquire); }

  // The host's store, borrowed: valid while the manager lives; null when the
  // host gave none.
  IConfigurable* Store() const override { return m_store.get(); }

  // Whether the item is one of the 30 items the manager keeps for other
  // components (see the cache table for what each getter serves).
  static bool IsCached(uint32_t item);
  bool KeepsInCache(uint32_t item) const override { return IsCached(item); }

  // Under the lock, copy the cached value of an item the getter serves and
  // answer 0; any other item answers 0x800001CB with `out` untouched.
  uint32_t GetCachedBool(uint32_t item, bool* out) const override;
  uint32_t GetCachedUInt(uint32_t item, uint32_t* out) const override;
  uint32_t GetCachedString(uint32_t item, std::u16string* out) const;
  uint32_t GetCachedStringList(uint32_t item, std::vector<std::u16string>* out) const;

  // Copies the discard-filter hash set of item 0x0303E002 or 0x0303E003 under
  // the lock (the hash knowledge cache's reload); 0x800001CB for other items.
  uint32_t CopyDiscardFilterHashes(uint32_t item, Md5Set* out) const;

  // IItemConfigConcerned
  uint32_t GetObjectId() override { return kObjectId; }
  // Pushes the 73 ids of the watched table in order, then the behaviour
  // object's watched items; 0.
  uint32_t RegisterItems(IdRegistrar* registrar) override;
  // Refreshes the cache and routes the change (change tables); always 0 once
  // the work is done.
  uint32_t OnItemChanged(int32_t scope, uint32_t item, IVexoSerializable* value) override;

  // IVexoServiceEvents
  void OnServiceInitEnd() override;
  void OnServicePreStop() override {}

  // Row kinds of the cache table; public for the tables in the source.
  enum class CacheKind { Text, UInt, Bool, TextList, RuleNames, Md5Hashes, BarList, Int64 };
  using CachedValue = std::variant<std::u16string, uint32_t, bool, std::vector<std::u16string>, Md5Set, int64_t>;

 private:
  ~CConfigMgrPLG() override = default;

  uint32_t OnItemChangedUnguarded(int32_t scope, uint32_t item);
  void FillCache();
  void HandleFirstTableChange(uint32_t item, bool& forward);
  void HandleSecondTableChange(int32_t scope, uint32_t item, bool& forward);

  // Reads the item at `scope` with the typed helper of its row into a
  // temporary and, on success, replaces the cache field; under the lock.
  // Answers the read's code.
  uint32_t ReReadItem(uint32_t item, int32_t scope);
  // Reads the bool at scope 0 under the lock; when it differs from the
  // cached one, stores and traces it. Answers whether it changed.
  bool ReReadBoolIfChanged(uint32_t item);
  void ReReadProtectionSwitches();
  void ReReadReportSwitch();
  void ReadInitConfigurationBool();

  // The cache field of an item, or null.
  CachedValue* FieldOf(uint32_t item);
  const CachedValue* FieldOf(uint32_t item, CacheKind kind) const;

  VexoPtr<IConfigSubscription> m_subscription;
  VexoPtr<IConfigurable> m_store;
  // The manager's one critical section: taken again by the thread that holds
  // it (the report-time write reads items through the manager).
  mutable std::recursive_mutex m_lock;
  std::atomic<bool> m_ready{false};
  // One field per row of the cache table, in the table's order.
  std::vector<CachedValue> m_cache;
};

namespace Vexo {

// The process's configuration manager, or null. The publisher keeps its own
// reference and unpublishes before releasing it. Setting it sets the view
// the typed and derived readers go through as well (ConfigManagerView).
CConfigMgrPLG* ConfigManagerInstance();
void SetConfigManagerInstance(CConfigMgrPLG* manager);

}  // namespace Vexo
