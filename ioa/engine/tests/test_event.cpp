#include "ioa/engine/tests/test_event.h"

#include "framework/simple_serializable.h"

namespace Vexo::Ioa::Testing {

int TestEvent::ReadsOf(uint32_t code) const {
  const auto found = m_reads.find(code);
  return found == m_reads.end() ? 0 : found->second;
}

uint32_t TestEvent::GetValue(uint32_t code, IVexoSerializable* value) {
  ++m_reads[code];
  const auto found = m_fields.find(code);
  if (found == m_fields.end()) return VEXO_E_NOT_CACHED;
  std::visit(
      [&](const auto& field) {
        using T = std::decay_t<decltype(field)>;
        // A holder of the field's type takes the value straight, as the
        // controller's events hand it out; others through the framework's copy.
        if (auto* holder = dynamic_cast<CSimpleSerializable<T>*>(value)) {
          holder->SetValue(field);
          return;
        }
        VexoInterfaceInPlace<CSimpleSerializable<T>> source(field);
        value->CopyFrom(source.AsInterface());
      },
      found->second);
  return VEXO_OK;
}

uint32_t TestEvent::SetValue(uint32_t, IVexoSerializable*) { return VEXO_E_NOT_CACHED; }

}  // namespace Vexo::Ioa::Testing
