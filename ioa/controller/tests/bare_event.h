// An IOA event for tests of what reads and writes events by field code:
// besides the common fields it keeps any field it is given, of the type it
// is given.
#pragma once

#include <map>
#include <string>
#include <variant>

#include "framework/simple_serializable.h"
#include "ioa/controller/event_base.h"
#include "ioa/controller/event_fields.h"

namespace Vexo::IoaController::Testing {

class BareEvent final : public CEventBase {
 public:
  static VexoPtr<BareEvent> Make(const EventEnvironment& environment) {
    return VexoPtr<BareEvent>::Adopt(new BareEvent(environment));
  }
  void LoadFromNotification(HostNotification*, uint32_t) override {}

  // The acting process (field 0), which no level lets others write.
  void SetProcessId(uint64_t processId) { m_processId = processId; }

  template <class T>
  void Put(uint32_t code, T value) {
    VexoInterfaceInPlace<CSimpleSerializable<T>> holder(value);
    SetValue(code, holder.AsInterface());
  }

 protected:
  using Value = std::variant<uint64_t, uint32_t, bool, std::u16string>;
  uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) override {
    const auto found = m_fields.find(code);
    if (found == m_fields.end()) return VEXO_E_NOT_CACHED;
    std::visit([&](const auto& field) { CopyFieldTo(field, value); }, found->second);
    return VEXO_OK;
  }
  uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) override {
    for (Value candidate : {Value(uint64_t{}), Value(uint32_t{}), Value(false), Value(std::u16string())}) {
      const bool matched = std::visit(
          [&](auto& field) {
            using T = std::decay_t<decltype(field)>;
            if (std::u16string_view(value->GetTypeName()) != CSimpleSerializable<T>::kTypeName) return false;
            TakeFieldFrom(field, value);
            return true;
          },
          candidate);
      if (matched) {
        m_fields[code] = candidate;
        return VEXO_OK;
      }
    }
    return VEXO_E_NOT_CACHED;
  }

 private:
  explicit BareEvent(const EventEnvironment& environment) : CEventBase(environment) {}
  std::map<uint32_t, Value> m_fields;
};

}  // namespace Vexo::IoaController::Testing
