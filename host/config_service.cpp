/*
 * Implements the host's item store and subscription service. Both the test-side setters and the
 * component-facing transport writes end in m_items, which is keyed by (scope, id) under a sharded
 * shared lock. Each entry holds either a value copied through the process factory or a scripted
 * failure answer. Reads (QueryItems, GetItem) take the shared hold and copy out, while writes
 * replace whole entries under the exclusive hold. Listeners, configurables, the subscribe answer
 * and the read hook sit under a separate mutex; DeliverChange and ApplyToConfigurables snapshot
 * them there, read the value, then call out with no lock held.
 */
#include "host/config_service.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "framework/simple_serializable_list.h"
#include "framework/vexo_factory.h"

namespace Vexo::Host {

namespace {

// One answer of a query: holds a count on its value and releases it with
// itself. It answers no interface id.
class HostConfigResult final : public IConfigResult {
 public:
  // Takes over the caller's count on the value through Detach, so the result holds it until the
  // destructor hands it back to a VexoPtr; the status is kept in its signed form.
  HostConfigResult(VexoPtr<IVexoSerializable> value, uint32_t status) {
    m_value = value.Detach();
    m_status = static_cast<int32_t>(status);
  }

  void AddRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Release() override {
    // fetch_sub answers the count before the decrement, so one is subtracted to get the count
    // left; the sole holder's Release takes it from 1 to 0 and deletes the object.
    const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }
  // Answers VEXO_E_NOINTERFACE for every id and never writes the out pointer.
  uint32_t QueryInterface(VexoIID, void**) override { return VEXO_E_NOINTERFACE; }

 private:
  // Adopting the detached pointer into a temporary VexoPtr gives back the count taken over in the
  // constructor.
  ~HostConfigResult() { VexoPtr<IVexoSerializable>::Adopt(m_value); }

  std::atomic<uint32_t> m_refCount{1};
};

// A copy of the value made through the process factory; null when the type
// is not registered.
VexoPtr<IVexoSerializable> CopyValue(IVexoSerializable* value) {
  if (value == nullptr) return nullptr;
  // The copy is made by the creator registered under the value's type name, so the stored object
  // does not depend on the caller's, which may live on the caller's stack.
  VexoCreator creator = CVexoFactory::Instance().Lookup(value->GetTypeName());
  if (creator == nullptr) return nullptr;
  // The creator's result is adopted, taking over its first count, and then filled from the source
  // by CopyFrom.
  auto copy = VexoPtr<IVexoSerializable>::Adopt(creator());
  if (copy != nullptr) copy->CopyFrom(value);
  return copy;
}

template <class T>
void StoreSimple(ConfigService& service, int32_t scope, uint32_t item, const T& value) {
  // The wrapper lives only in this frame, and SetValue stores a factory copy, so nothing refers to
  // it after the call; the bool from SetValue is not passed on.
  VexoInterfaceInPlace<CSimpleSerializable<T>> simple{value};
  service.SetValue(scope, item, simple.AsInterface());
}

}  // namespace

VexoPtr<ConfigService> ConfigService::Create(std::shared_ptr<CallLog> log) {
  // A null log is replaced by a fresh one, so m_log is never null in Record or on the read paths.
  if (log == nullptr) log = std::make_shared<CallLog>();
  return VexoPtr<ConfigService>::Adopt(new ConfigService(std::move(log)));
}

void ConfigService::Record(const char* operation, std::initializer_list<int64_t> arguments, const void* object) {
  if (!m_log->Recording()) return;  // nothing is built for a call record that is off
  // Arguments are widened to int64_t, so an unsigned id keeps its value: item 0xFFFFFFFF records
  // as 4294967295.
  m_log->Record(HostCall{operation, std::vector<int64_t>(arguments), {}, object});
}

uint32_t ConfigService::StoreCopy(int32_t scope, uint32_t item, IVexoSerializable* value) {
  // The copy is made before the exclusive hold is taken, so factory work never holds up readers.
  VexoPtr<IVexoSerializable> copy = CopyValue(value);
  // A null value answers VEXO_E_INVALIDARG, and a type the factory does not know answers
  // VEXO_E_FAIL; in both cases the entry already at the key is kept.
  if (copy == nullptr) return value == nullptr ? VEXO_E_INVALIDARG : VEXO_E_FAIL;
  std::lock_guard lock(m_itemsLock);
  // Replacing the whole Item turns a scripted failure at this key back into a readable value with
  // code 0.
  m_items[KeyOf(scope, item)] = Item{Answer::Value, std::move(copy), 0};
  return VEXO_OK;
}

bool ConfigService::SetValue(int32_t scope, uint32_t item, IVexoSerializable* value) {
  return Vexo::Succeeded(StoreCopy(scope, item, value));
}

void ConfigService::SetBool(int32_t scope, uint32_t item, bool value) { StoreSimple(*this, scope, item, value); }
void ConfigService::SetUInt(int32_t scope, uint32_t item, uint32_t value) { StoreSimple(*this, scope, item, value); }
void ConfigService::SetInt64(int32_t scope, uint32_t item, int64_t value) { StoreSimple(*this, scope, item, value); }
void ConfigService::SetUInt64(int32_t scope, uint32_t item, uint64_t value) { StoreSimple(*this, scope, item, value); }
void ConfigService::SetText(int32_t scope, uint32_t item, const std::u16string& value) {
  StoreSimple(*this, scope, item, value);
}

void ConfigService::SetTextList(int32_t scope, uint32_t item, const std::vector<std::u16string>& value) {
  VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> list;
  list.SetValues(value);
  SetValue(scope, item, list.AsInterface());
}

void ConfigService::SetAnswer(int32_t scope, uint32_t item, Answer answer, uint32_t code) {
  std::lock_guard lock(m_itemsLock);
  // A scripted answer drops any stored value, but the key stays known, which is how these differ
  // from Forget.
  m_items[KeyOf(scope, item)] = Item{answer, nullptr, code};
}

void ConfigService::SetUnreadable(int32_t scope, uint32_t item, uint32_t code) {
  SetAnswer(scope, item, Answer::CallFails, code);
}

void ConfigService::SetResultStatus(int32_t scope, uint32_t item, uint32_t code) {
  SetAnswer(scope, item, Answer::ResultFails, code);
}

void ConfigService::SetNoResult(int32_t scope, uint32_t item) { SetAnswer(scope, item, Answer::NoResult, 0); }

void ConfigService::Forget(int32_t scope, uint32_t item) {
  // Declared before the lock, so it is destroyed after the lock is released: the erased value's
  // release runs outside the exclusive hold.
  VexoPtr<IVexoSerializable> released;
  std::lock_guard lock(m_itemsLock);
  auto found = m_items.find(KeyOf(scope, item));
  if (found == m_items.end()) return;
  released = std::move(found->second.value);
  m_items.erase(found);
}

VexoPtr<IVexoSerializable> ConfigService::StoredValue(int32_t scope, uint32_t item) const {
  std::shared_lock lock(m_itemsLock);
  auto found = m_items.find(KeyOf(scope, item));
  // A scripted failure entry counts as no value, so DeliverChange passes null for it and
  // ApplyToConfigurables applies nothing.
  if (found == m_items.end() || found->second.answer != Answer::Value) return nullptr;
  // Answers a counted reference, so the value outlives the shared hold even if the entry is then
  // replaced.
  return found->second.value;
}

void ConfigService::SetSubscribeAnswer(uint32_t code) {
  std::lock_guard lock(m_mutex);
  m_subscribeAnswer = code;
}

std::vector<uint32_t> ConfigService::RegisteredItems(IItemConfigConcerned* listener) const {
  std::lock_guard lock(m_mutex);
  for (const Listener& entry : m_listeners) {
    // Matches by raw pointer against the held references.
    if (entry.listener.get() == listener) return entry.items;
  }
  return {};
}

size_t ConfigService::ListenerCount() const {
  std::lock_guard lock(m_mutex);
  return m_listeners.size();
}

size_t ConfigService::ConfigurableCount() const {
  std::lock_guard lock(m_mutex);
  return m_configurables.size();
}

size_t ConfigService::DeliverChange(int32_t scope, uint32_t item) {
  std::vector<VexoPtr<IItemConfigConcerned>> told;
  VexoPtr<IVexoSerializable> value;
  {
    // Only the matching listeners are copied under m_mutex; the value is read afterwards under the
    // items lock, and OnItemChanged runs with neither lock held, so a listener may call back into
    // the service.
    std::lock_guard lock(m_mutex);
    for (const Listener& entry : m_listeners) {
      if (std::find(entry.items.begin(), entry.items.end(), item) != entry.items.end()) {
        told.push_back(entry.listener);
      }
    }
  }
  value = StoredValue(scope, item);
  // Subscribe keeps one entry per listener, so a listener is told at most once per call.
  for (const VexoPtr<IItemConfigConcerned>& listener : told) listener->OnItemChanged(scope, item, value.get());
  return told.size();
}

std::vector<uint32_t> ConfigService::ApplyToConfigurables(int32_t scope, uint32_t item) {
  std::vector<VexoPtr<IConfigurable>> owners;
  VexoPtr<IVexoSerializable> value;
  {
    std::lock_guard lock(m_mutex);
    owners = m_configurables;
  }
  value = StoredValue(scope, item);
  std::vector<uint32_t> statuses;
  // When nothing is stored, or the entry is a scripted failure, no configurable is called and the
  // list is empty.
  if (value == nullptr) return statuses;
  for (const VexoPtr<IConfigurable>& owner : owners) {
    // The high 20 bits of the item id name its owner: item 0x00123456 goes to a configurable whose
    // GetObjectId answers 0x00123000.
    if (owner->GetObjectId() != (item & 0xFFFFF000u)) continue;
    // A configurable subscribed twice appears twice in the copy and is applied twice.
    statuses.push_back(owner->ApplyItem(0, scope, item, value.get()));
  }
  return statuses;
}

void ConfigService::ReleaseSubscribers() {
  std::vector<Listener> listeners;
  std::vector<VexoPtr<IConfigurable>> configurables;
  // The swapped-out vectors are declared before the lock, so they are destroyed after it and each
  // release runs unlocked.
  std::lock_guard lock(m_mutex);
  listeners.swap(m_listeners);
  configurables.swap(m_configurables);
}

uint32_t ConfigService::EnumerateItems(IdRegistrar* registrar) {
  Record("IConfigTransport::EnumerateItems", {});
  if (registrar == nullptr) return VEXO_E_INVALIDARG;
  std::set<uint32_t> ids;
  {
    std::shared_lock lock(m_itemsLock);
    // The low half of each key is the item id, and the set merges one id stored in several scopes:
    // (0, 7) and (-2, 7) yield a single 7, pushed in ascending order.
    for (const auto& [key, entry] : m_items) ids.insert(static_cast<uint32_t>(key));
  }
  // Ids are pushed after the shared hold ends, so the registrar runs with no lock of the store
  // held.
  for (const uint32_t& id : ids) registrar->PushBack(&id);
  return VEXO_OK;
}

uint32_t ConfigService::SetItem(uint32_t reserved, int32_t scope, uint32_t item, IVexoSerializable* value,
                                uint32_t flags) {
  Record("IConfigTransport::SetItem", {reserved, scope, item, flags});
  // reserved and flags are only recorded; the write itself is the same as ApplyItem's.
  return StoreCopy(scope, item, value);
}

uint32_t ConfigService::ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) {
  Record("IConfigTransport::ApplyItem", {context, scope, item});
  return StoreCopy(scope, item, value);
}

void ConfigService::SetReadHook(std::function<void(int32_t scope, uint32_t item)> hook) {
  std::lock_guard lock(m_mutex);
  // The hook is kept behind a shared pointer, so a reader that copied it keeps the old function
  // alive while SetReadHook replaces it.
  m_readHook = hook ? std::make_shared<const std::function<void(int32_t, uint32_t)>>(std::move(hook)) : nullptr;
  // The atomic flag lets every read skip m_mutex while no hook is set.
  m_hasReadHook.store(m_readHook != nullptr);
}

void ConfigService::CallReadHook(int32_t scope, uint32_t item) {
  if (!m_hasReadHook.load()) return;
  std::shared_ptr<const std::function<void(int32_t, uint32_t)>> hook;
  {
    std::lock_guard lock(m_mutex);
    hook = m_readHook;
  }
  // Called after m_mutex is released, so a hook can block its reader, or call SetReadHook, without
  // a deadlock.
  if (hook != nullptr) (*hook)(scope, item);
}

uint32_t ConfigService::QueryItems(int32_t scope, uint32_t item, VexoCreator creator, ConfigResultList* results) {
  if (m_log->Recording()) Record("IConfigTransport::QueryItems", {scope, item});
  CallReadHook(scope, item);
  // The hook has already run, even for a null list.
  if (results == nullptr) return VEXO_E_INVALIDARG;
  // The answer's value is made and filled under the shared hold, which keeps
  // the stored value in place: readers on many threads take no count on it.
  Answer answer = Answer::ResultFails;
  // These defaults are what an unknown item answers: one result of status VEXO_E_UNKNOWN_ITEM and
  // no value.
  uint32_t code = VEXO_E_UNKNOWN_ITEM;
  VexoPtr<IVexoSerializable> filled;
  {
    std::shared_lock lock(m_itemsLock);
    auto found = m_items.find(KeyOf(scope, item));
    if (found != m_items.end()) {
      const Item& entry = found->second;
      answer = entry.answer;
      code = entry.code;
      if (answer == Answer::Value) {
        if (creator != nullptr) {
          // If the caller's creator answers null, filled stays null and the result carries no
          // value with status OK.
          filled = VexoPtr<IVexoSerializable>::Adopt(creator());
          if (filled != nullptr) filled->CopyFrom(entry.value.get());
        } else {
          // Without a creator, the stored value's own type is copied through the factory.
          filled = CopyValue(entry.value.get());
        }
      }
    }
  }
  switch (answer) {
    case Answer::CallFails:
      // A call failure answers its code and pushes no result.
      return code;
    case Answer::NoResult:
      return VEXO_OK;
    case Answer::ResultFails: {
      // A scripted result failure, and an unknown item, push one result with no value and the
      // entry's code as its status.
      IConfigResult* result = new HostConfigResult(nullptr, code);
      results->PushBack(&result);
      return VEXO_OK;
    }
    case Answer::Value:
      break;
  }
  // filled is moved in, so the result takes over its count.
  IConfigResult* result = new HostConfigResult(std::move(filled), VEXO_OK);
  results->PushBack(&result);
  return VEXO_OK;
}

uint32_t ConfigService::GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) {
  // Components read items per event: the record's arguments are made only while it records.
  if (m_log->Recording()) Record("IConfigTransport::GetItem", {scope, item});
  CallReadHook(scope, item);
  if (value == nullptr) return VEXO_E_INVALIDARG;
  // The stored value is copied into the caller's under the shared hold,
  // which keeps it in place: readers on many threads take no count on it.
  std::shared_lock lock(m_itemsLock);
  auto found = m_items.find(KeyOf(scope, item));
  // Unlike QueryItems, an unknown item is answered directly as the call's status.
  if (found == m_items.end()) return VEXO_E_UNKNOWN_ITEM;
  const Item& entry = found->second;
  switch (entry.answer) {
    case Answer::CallFails:
    case Answer::ResultFails:
      return entry.code;
    case Answer::NoResult:
      // The caller's value is left as it was.
      return VEXO_OK;
    case Answer::Value:
      value->CopyFrom(entry.value.get());
      return VEXO_OK;
    default:
      return VEXO_E_FAIL;
  }
}

uint32_t ConfigService::SubscribeConfigurable(IConfigurable* configurable) {
  Record("IConfigSubscription::SubscribeConfigurable", {}, configurable);
  if (configurable == nullptr) return VEXO_E_INVALIDARG;
  std::lock_guard lock(m_mutex);
  // There is no duplicate check: a configurable subscribed twice is held twice and needs two
  // UnsubscribeConfigurable calls.
  m_configurables.emplace_back(configurable);
  return VEXO_OK;
}

uint32_t ConfigService::UnsubscribeConfigurable(IConfigurable* configurable) {
  Record("IConfigSubscription::UnsubscribeConfigurable", {}, configurable);
  // Declared before the lock, so the removed reference is released after the lock.
  VexoPtr<IConfigurable> released;
  std::lock_guard lock(m_mutex);
  for (auto it = m_configurables.begin(); it != m_configurables.end(); ++it) {
    if (it->get() == configurable) {
      released = std::move(*it);
      m_configurables.erase(it);
      return VEXO_OK;
    }
  }
  return VEXO_E_NO_ENTRY;
}

uint32_t ConfigService::Subscribe(IItemConfigConcerned* listener) {
  Record("IConfigSubscription::Subscribe", {}, listener);
  if (listener == nullptr) return VEXO_E_INVALIDARG;
  {
    std::lock_guard lock(m_mutex);
    // Refusal is checked before RegisterItems, so a refused listener is never asked for its ids
    // and is never held.
    if (Vexo::Failed(m_subscribeAnswer)) return m_subscribeAnswer;
  }
  // Registered: the host asks the listener for its ids (outside the lock,
  // since the listener may call the store).
  Vexo::ListInPlace<uint32_t, 8> registrar;
  listener->RegisterItems(&registrar);
  Listener entry{VexoPtr<IItemConfigConcerned>(listener), {}};
  IList<uint32_t>::IListIterator* it = registrar.FromHead();
  // Ids are kept in the listener's order, duplicates included.
  for (; !it->IsEnd(); it->Next()) entry.items.push_back(*it->Value());
  ReleaseListIterator(&it);
  std::lock_guard lock(m_mutex);
  // A listener that is already subscribed keeps its entry and gets the new ids, not a second
  // entry.
  for (Listener& existing : m_listeners) {
    if (existing.listener.get() == listener) {
      existing.items = std::move(entry.items);
      return VEXO_OK;
    }
  }
  m_listeners.push_back(std::move(entry));
  return VEXO_OK;
}

uint32_t ConfigService::Unsubscribe(IItemConfigConcerned* listener) {
  Record("IConfigSubscription::Unsubscribe", {}, listener);
  // Declared before the lock, so the removed listener is released after the lock.
  Listener released;
  std::lock_guard lock(m_mutex);
  for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
    if (it->listener.get() == listener) {
      released = std::move(*it);
      m_listeners.erase(it);
      return VEXO_OK;
    }
  }
  // A null listener or one that is not subscribed answers VEXO_E_NO_ENTRY.
  return VEXO_E_NO_ENTRY;
}

}  // namespace Vexo::Host
