// A configuration store for the tests: items hold values (or answer a
// failure code), every query and write is recorded in order.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/basic_serializable.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"

namespace UtilTest {

// One answer of a query; it owns its value's count.
class FakeConfigResult final : public IConfigResult {
 public:
  FakeConfigResult(IVexoSerializable* value, int32_t status) {
    m_value = value;
    m_status = status;
  }
  void AddRef() override { ++m_count; }
  uint32_t Release() override {
    const uint32_t count = --m_count;
    if (count == 0) delete this;
    return count;
  }
  uint32_t QueryInterface(VexoIID, void**) override { return VEXO_E_NOINTERFACE; }

 private:
  ~FakeConfigResult() {
    if (m_value != nullptr) m_value->Release();
  }
  uint32_t m_count = 1;
};

class FakeConfigStore final : public Vexo::VexoObject<FakeConfigStore, IConfigTransport> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<IConfigTransport>, Vexo::InterfaceEntry<IConfigurable>>;

  struct Write {
    int32_t scope;
    uint32_t item;
    std::vector<uint8_t> bytes;  // a basic value's bytes
    uint32_t type;               // a basic value's type
  };

  template <class T>
  void Set(uint32_t item, const T& value) {
    m_values[item] = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<T>(value));
    m_failures.erase(item);
  }
  void SetTextList(uint32_t item, std::vector<std::u16string> texts) {
    auto* list = new CSimpleSerializableList<std::u16string>();
    list->SetValues(std::move(texts));
    m_values[item] = VexoPtr<IVexoSerializable>::Adopt(list);
    m_failures.erase(item);
  }
  // Any value object, as the host keeps it.
  void SetValue(uint32_t item, VexoPtr<IVexoSerializable> value) {
    m_values[item] = std::move(value);
    m_failures.erase(item);
  }
  void Fail(uint32_t item, uint32_t code) { m_failures[item] = code; }
  void Remove(uint32_t item) {
    m_values.erase(item);
    m_failures.erase(item);
  }

  // How often an item was queried.
  int QueryCount(uint32_t item) const {
    const auto found = m_queries.find(item);
    return found != m_queries.end() ? found->second : 0;
  }
  // Queries of items at one scope, in order.
  const std::vector<std::pair<int32_t, uint32_t>>& Queries() const { return m_queryLog; }

  const std::vector<Write>& Writes() const { return m_writes; }
  void ClearWrites() { m_writes.clear(); }

  // The status SetItem answers.
  uint32_t setItemStatus = 0;

  uint32_t GetObjectId() override { return 0; }
  uint32_t EnumerateItems(IdRegistrar*) override { return 0; }

  uint32_t SetItem(uint32_t, int32_t scope, uint32_t item, IVexoSerializable* value, uint32_t) override {
    Write write{scope, item, {}, 0};
    VexoPtr<IBasicVexoSerializable> basic;
    if (value != nullptr && Vexo::Succeeded(basic.QueryFrom(value))) {
      write.bytes.assign(basic->GetData(), basic->GetData() + basic->GetSize());
      write.type = basic->GetType();
    }
    m_writes.push_back(std::move(write));
    return setItemStatus;
  }

  // An item without a value answers 0x80000406, the host's code for an item
  // it does not know.
  uint32_t QueryItems(int32_t scope, uint32_t item, VexoCreator creator, ConfigResultList* results) override {
    {
      // Readers on several threads at once.
      std::lock_guard hold(m_queryLock);
      ++m_queries[item];
      m_queryLog.emplace_back(scope, item);
    }
    if (const auto failure = m_failures.find(item); failure != m_failures.end()) {
      return failure->second;
    }
    const auto found = m_values.find(item);
    if (found == m_values.end()) {
      return 0x80000406;
    }
    IVexoSerializable* answer = creator();
    answer->CopyFrom(found->second.get());
    IConfigResult* result = new FakeConfigResult(answer, 0);
    results->PushBack(&result);
    return 0;
  }

  uint32_t ApplyItem(uint32_t, int32_t, uint32_t, IVexoSerializable*) override { return 0; }

  uint32_t GetItem(int32_t, uint32_t item, IVexoSerializable* value) override {
    {
      std::lock_guard hold(m_queryLock);
      ++m_queries[item];
    }
    if (const auto failure = m_failures.find(item); failure != m_failures.end()) {
      return failure->second;
    }
    const auto found = m_values.find(item);
    if (found == m_values.end()) {
      return 0x80000406;
    }
    value->CopyFrom(found->second.get());
    return 0;
  }

 private:
  std::map<uint32_t, VexoPtr<IVexoSerializable>> m_values;
  std::map<uint32_t, uint32_t> m_failures;
  std::mutex m_queryLock;
  std::map<uint32_t, int> m_queries;
  std::vector<std::pair<int32_t, uint32_t>> m_queryLog;
  std::vector<Write> m_writes;
};

}  // namespace UtilTest
