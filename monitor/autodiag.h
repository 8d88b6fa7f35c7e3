// The self-diagnosis manager: two diagnostic types that check that fixed
// lists of other components' items are on in the host's store.
//   type 21: 1 when both lists pass, 44 when an item is off or unreadable,
//            48 when the module's monitoring switch is off; the detail is
//            item 0x01012009.
//   type 23: 1 when the list passes and items 0x01012023 and 0x01012024 are
//            both on; 50 when only the list fails; 49 otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "hostapi/diagnostic.h"

namespace Vexo::Monitor {

class CModOLCfgMgr;

class CModOLAutodiagMgr final : public IDiagnostic {
 public:
  // Embedded in the guest: a count reaching 0 frees nothing.
  void AddRef() override { m_refCount.fetch_add(1); }
  uint32_t Release() override { return m_refCount.fetch_sub(1) - 1; }
  uint32_t QueryInterface(VexoIID id, void** out) override;

  uint32_t GetDiagnosticTypes(const uint32_t** types, uint16_t* count) override;
  void DiagnosticNotice(uint32_t) override {}
  uint32_t RunDiagnostic(uint32_t type, DiagnosticResult* result) override;

  void Link(IVexoInterface* host, CModOLCfgMgr* config);

  void CheckType21(DiagnosticResult* result);
  void CheckType23(DiagnosticResult* result);

 private:
  std::atomic<IVexoInterface*> m_host{nullptr};
  std::atomic<CModOLCfgMgr*> m_config{nullptr};
  std::atomic<uint32_t> m_refCount{1};
};

}  // namespace Vexo::Monitor
