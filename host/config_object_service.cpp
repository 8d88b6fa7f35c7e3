/*
 * Hands out a new HostConfigObject for each CreateConfigObject call, each sharing the service's
 * call log and the ConfigService store the service was made with. SetItem and QueryItems go
 * straight to the store's own IConfigurable side. ApplyItem and GetItem first record their call
 * here and then write to or read from the store's values by layer.
 */
#include "host/config_object_service.h"

namespace Vexo::Host {

namespace {

// The calls recorded here carry no name.
void RecordCall(CallLog& log, const char* operation, std::vector<int64_t> arguments, const void* object) {
  HostCall call;
  call.operation = operation;
  call.arguments = std::move(arguments);
  call.object = object;
  log.Record(std::move(call));
}

// The host-side configuration object of one object id.
class HostConfigObject final : public Vexo::VexoObject<HostConfigObject, IConfigurable> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IConfigurable>>;

  HostConfigObject(uint32_t objectId, std::shared_ptr<CallLog> log, VexoPtr<ConfigService> store)
      : m_objectId(objectId), m_log(std::move(log)), m_store(std::move(store)) {}

  uint32_t GetObjectId() override { return m_objectId; }
  // Registers nothing and reports success.
  uint32_t EnumerateItems(IdRegistrar*) override { return VEXO_OK; }

  uint32_t SetItem(uint32_t reserved, int32_t scope, uint32_t item, IVexoSerializable* value, uint32_t flags) override {
    return Store()->SetItem(reserved, scope, item, value, flags);
  }

  uint32_t QueryItems(int32_t scope, uint32_t item, VexoCreator creator, ConfigResultList* results) override {
    return Store()->QueryItems(scope, item, creator, results);
  }

  uint32_t ApplyItem(uint32_t context, int32_t scope, uint32_t item, IVexoSerializable* value) override {
    // kEveryScope is written to layer 0 and any other scope to its own layer: scope kEveryScope
    // gives layer 0, and scope 2 gives layer 2.
    const int32_t layer = scope == kEveryScope ? 0 : scope;
    RecordCall(*m_log, "HostConfigObject::ApplyItem", {context, scope, item, layer}, this);
    // The value is checked after recording, so a null value still leaves its call in the log.
    if (value == nullptr) return VEXO_E_INVALIDARG;
    return m_store->SetValue(layer, item, value) ? VEXO_OK : VEXO_E_FAIL;
  }

  uint32_t GetItem(int32_t scope, uint32_t item, IVexoSerializable* value) override {
    RecordCall(*m_log, "HostConfigObject::GetItem", {scope, item}, this);
    if (value == nullptr) return VEXO_E_INVALIDARG;
    VexoPtr<IVexoSerializable> stored = m_store->StoredValue(scope, item);
    if (stored == nullptr) {
      // An unreadable item answers as the store does.
      return Store()->GetItem(scope, item, value);
    }
    value->CopyFrom(stored.get());
    return VEXO_OK;
  }

 private:
  // Goes through IConfigTransport to reach the IConfigurable that the store exposes by that route.
  IConfigurable* Store() const { return static_cast<IConfigTransport*>(m_store.get()); }

  const uint32_t m_objectId;
  std::shared_ptr<CallLog> m_log;
  VexoPtr<ConfigService> m_store;
};

}  // namespace

VexoPtr<ConfigObjectService> ConfigObjectService::Create(std::shared_ptr<CallLog> log, VexoPtr<ConfigService> store) {
  // Without a log, the service gets its own, whose calls no other service sees.
  if (log == nullptr) log = std::make_shared<CallLog>();
  return VexoPtr<ConfigObjectService>::Adopt(new ConfigObjectService(std::move(log), std::move(store)));
}

void ConfigObjectService::SetRefuseCreate(bool refuse) {
  std::lock_guard lock(m_mutex);
  m_refuseCreate = refuse;
}

IConfigurable* ConfigObjectService::CreateConfigObject(uint32_t objectId, uint32_t flag, IVexoFactory*) {
  // The call is recorded before the refusal check; the factory argument is not used.
  RecordCall(*m_log, "HostConfigObjectService::CreateConfigObject", {objectId, flag}, nullptr);
  {
    std::lock_guard lock(m_mutex);
    if (m_refuseCreate) return nullptr;
  }
  return new HostConfigObject(objectId, m_log, m_store);
}

}  // namespace Vexo::Host
