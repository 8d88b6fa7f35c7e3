// A small event for the engine's tests: fields by code, each of one value
// type, handed out through IDataAccess the way the controller's events do
// (the holder copies the field; a holder of another type stays unchanged).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "framework/vexo_interface.h"
#include "ioa/engine/data_access.h"

namespace Vexo::Ioa::Testing {

using FieldValue = std::variant<bool, uint8_t, uint16_t, int32_t, uint32_t, uint64_t, std::u16string>;

class TestEvent final : public VexoObject<TestEvent, IRuleEvent> {
 public:
  using VexoInterfaces = InterfaceMap<InterfaceEntry<IDataAccess>>;

  TestEvent() = default;

  TestEvent& Set(uint32_t code, FieldValue value) {
    m_fields[code] = std::move(value);
    return *this;
  }
  TestEvent& SetTime(uint64_t time) {
    m_time = time;
    return *this;
  }

  // How often a field was asked for.
  int ReadsOf(uint32_t code) const;

  uint32_t GetValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t SetValue(uint32_t code, IVexoSerializable* value) override;
  uint64_t GetEventTime() const override { return m_time; }

 protected:
  // Lives on the test's stack.
  void DestroySelf() override {}

 private:
  std::map<uint32_t, FieldValue> m_fields;
  std::map<uint32_t, int> m_reads;
  uint64_t m_time = 0;
};

}  // namespace Vexo::Ioa::Testing
