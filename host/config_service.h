// The host's configuration service: the store (IConfigTransport, an
// IConfigurable over items by scope and 32-bit id) and the subscription
// (IConfigSubscription). Items hold typed values; an item can be made
// unreadable in several ways; changes are delivered to the listeners that
// registered the item. Every call a component makes is recorded.
//
// Store rules: an item is addressed by its exact (scope, id). A write stores
// a copy of the value (made through the process factory). A query answers
// one result whose value the caller's creator makes and fills from the
// stored value (a stored value of another type leaves it empty). An item the
// store does not know answers 0x80000406 (a query: as its one result's
// status). A write does not deliver a change by itself: tests and scenarios
// deliver changes with DeliverChange.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/sharded_shared_mutex.h"
#include "framework/simple_serializable.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/configuration.h"

namespace Vexo {

namespace Host {
class ConfigService;
}  // namespace Host

// Every interception thread takes and gives back the configuration service:
// its count sits apart from the maps and locks those threads read.
template <>
inline constexpr bool kCountOnOwnLine<Host::ConfigService> = true;

}  // namespace Vexo

namespace Vexo::Host {

class ConfigService final : public Vexo::VexoObject<ConfigService, IConfigSubscription, IConfigTransport> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<IConfigSubscription>, Vexo::InterfaceEntry<IConfigTransport>,
                         Vexo::InterfaceEntry<IConfigurable>>;

  static VexoPtr<ConfigService> Create(std::shared_ptr<CallLog> log);

  // --- Items (test side) ---
  // Stores a copy of the value; false when its type is not registered.
  bool SetValue(int32_t scope, uint32_t item, IVexoSerializable* value);
  void SetBool(int32_t scope, uint32_t item, bool value);
  void SetUInt(int32_t scope, uint32_t item, uint32_t value);
  void SetInt64(int32_t scope, uint32_t item, int64_t value);
  void SetUInt64(int32_t scope, uint32_t item, uint64_t value);
  void SetText(int32_t scope, uint32_t item, const std::u16string& value);
  void SetTextList(int32_t scope, uint32_t item, const std::vector<std::u16string>& value);
  // QueryItems and GetItem fail with `code`; nothing is answered.
  void SetUnreadable(int32_t scope, uint32_t item, uint32_t code);
  // QueryItems succeeds with one result of status `code` and no value;
  // GetItem fails with `code`.
  void SetResultStatus(int32_t scope, uint32_t item, uint32_t code);
  // QueryItems succeeds with no result; GetItem succeeds without filling.
  void SetNoResult(int32_t scope, uint32_t item);
  // The store no longer knows the item.
  void Forget(int32_t scope, uint32_t item);
  // Called with (scope, item) at the start of every read (QueryItems,
  // GetItem), on the reader's thread and outside the service's lock, so that
  // a test can hold readers there; empty: none.
  void SetReadHook(std::function<void(int32_t scope, uint32_t item)> hook);

  // The stored value, or null.
  VexoPtr<IVexoSerializable> StoredValue(int32_t scope, uint32_t item) const;
  // The stored value when it is a CSimpleSerializable<T>.
  template <class T>
  std::optional<T> Stored(int32_t scope, uint32_t item) const {
    VexoPtr<IVexoSerializable> value = StoredValue(scope, item);
    if (value == nullptr ||
        std::u16string_view(value->GetTypeName()) != std::u16string_view(CSimpleSerializable<T>::kTypeName)) {
      return std::nullopt;
    }
    VexoInterfaceInPlace<CSimpleSerializable<T>> copy{T{}};
    copy.CopyFrom(value.get());
    return copy.GetValue();
  }

  // --- Subscriptions (test side) ---
  // The answer of the following Subscribe calls (negative: refused).
  void SetSubscribeAnswer(uint32_t code);
  // The ids the listener registered, in its order; empty when not subscribed.
  std::vector<uint32_t> RegisteredItems(IItemConfigConcerned* listener) const;
  size_t ListenerCount() const;
  size_t ConfigurableCount() const;
  // Calls OnItemChanged (scope, item, the value stored at that scope or null)
  // of every listener that registered the item, outside the service's lock.
  // Answers how many listeners were told.
  size_t DeliverChange(int32_t scope, uint32_t item);
  // Applies the value stored at (scope, item) to each subscribed
  // configurable whose object id owns the item (ApplyItem with context 0),
  // outside the service's lock; answers each one's status, in order.
  std::vector<uint32_t> ApplyToConfigurables(int32_t scope, uint32_t item);
  // Releases every listener and subscribed configurable (a host that goes
  // away); breaks the reference cycles of components that were not
  // finalised.
  void ReleaseSubscribers();

  // --- IConfigurable (the store) ---
  uint32_t GetObjectId() override { return 0; }
  uint32_t EnumerateItems(IdRegistrar* registrar) override;
  uint32_t SetItem(uint32_t reserved, int32_t scope, uint32_t item, IVexoSerializable* value, uint32_t flags) override;
  uint32_t QueryItems(int32_t scope, uint32_t item, VexoCreator creator, ConfigResultList* results) override;
  uint32_t ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) override;
  uint32_t GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) override;

  // --- IConfigSubscription ---
  uint32_t SubscribeConfigurable(IConfigurable* configurable) override;
  uint32_t UnsubscribeConfigurable(IConfigurable* configurable) override;
  uint32_t Subscribe(IItemConfigConcerned* listener) override;
  uint32_t Unsubscribe(IItemConfigConcerned* listener) override;

 private:
  explicit ConfigService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~ConfigService() override = default;

  enum class Answer { Value, CallFails, ResultFails, NoResult };
  struct Item {
    Answer answer = Answer::Value;
    VexoPtr<IVexoSerializable> value;
    uint32_t code = 0;
  };
  struct Listener {
    VexoPtr<IItemConfigConcerned> listener;
    std::vector<uint32_t> items;
  };
  // Scope in the high half, item id in the low: items are read by key per
  // event and never walked in order.
  static uint64_t KeyOf(int32_t scope, uint32_t item) { return uint64_t{static_cast<uint32_t>(scope)} << 32 | item; }

  void Record(const char* operation, std::initializer_list<int64_t> arguments, const void* object = nullptr);
  uint32_t StoreCopy(int32_t scope, uint32_t item, IVexoSerializable* value);
  void SetAnswer(int32_t scope, uint32_t item, Answer answer, uint32_t code);
  void CallReadHook(int32_t scope, uint32_t item);

  std::shared_ptr<CallLog> m_log;
  // The items: read by components per event from many threads at once
  // (shared holds, each on its thread slot's reader count), changed by tests
  // and scenarios (exclusive). A stored value is replaced, never changed.
  mutable ShardedSharedMutex m_itemsLock;
  std::unordered_map<uint64_t, Item> m_items;
  // The listeners, configurables, subscription answer and read hook.
  mutable std::mutex m_mutex;
  std::vector<Listener> m_listeners;
  std::vector<VexoPtr<IConfigurable>> m_configurables;
  uint32_t m_subscribeAnswer = 0;
  std::atomic<bool> m_hasReadHook{false};
  std::shared_ptr<const std::function<void(int32_t, uint32_t)>> m_readHook;  // under m_mutex
};

}  // namespace Vexo::Host
