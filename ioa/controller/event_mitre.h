// CEventMitre: the event of an operation that matches a watched MITRE
// ATT&CK technique (0x200054): file reads and writes, image and driver
// loads, registry changes. It reads the behaviour record under "OLEvent",
// a smaller set of its items than the behaviour-record event, and has its
// own agent-process test: besides the agent's own events it drops file
// creations flagged as such and modifications whose target is a folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/vexo_ptr.h"
#include "ioa/controller/event_base.h"

namespace Vexo::Controller {
struct OlEventRecordItem;
}  // namespace Vexo::Controller

namespace Vexo::IoaController {

class CEventMitre final : public CEventBase {
 public:
  static VexoPtr<CEventBase> Create(const EventEnvironment& environment);

  void LoadFromNotification(HostNotification* notification, uint32_t code) override;
  bool IsAgentProcess() override;

  // The copy of item 0x24 (registry data) the event keeps.
  const std::vector<uint8_t>& RegistryData() const { return m_registryData; }

 protected:
  uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) override;

 private:
  explicit CEventMitre(const EventEnvironment& environment) : CEventBase(environment) {}
  ~CEventMitre() override = default;

  void StoreItem(const Controller::OlEventRecordItem& item);

  struct ClassFields;  // its field rows (event_fields.h), defined in event_mitre.cpp

  uint64_t m_headerValue = 0;           // 29, settable
  uint32_t m_operationFlags = 0;        // 177 ("OperationFlags")
  std::u16string m_registryValueName;   // 178 ("RegistryValue")
  std::u16string m_registryDataText;    // 179
  uint32_t m_registryValueType = 0;     // 180
  std::vector<uint8_t> m_registryData;  // item 0x24
};

// Whether a path names an existing folder (the first entry a search for
// that exact name finds); false when it cannot be found.
bool IsExistingDirectory(std::u16string_view path);

}  // namespace Vexo::IoaController
