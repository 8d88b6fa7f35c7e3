/*
 * Implements the module's self-diagnosis. The host learns the supported types from
 * GetDiagnosticTypes and runs each through RunDiagnostic, which fills a DiagnosticResult. Both
 * checks read fixed item lists from the store reached through the host pointer given to Link. Type
 * 21 also asks the configuration manager for the monitoring switch, and type 23 reads two switches
 * through that manager's transport. Link stores both pointers atomically and each check loads them
 * once, so a check run before Link sees nulls and reports a failing code.
 */
#include "monitor/autodiag.h"

#include <span>

#include "framework/vexo_ptr.h"
#include "managers/config_access.h"
#include "monitor/module_config.h"
#include "monitor/module_ids.h"
#include "monitor/module_trace.h"

namespace Vexo::Monitor {

namespace {

// Handed out as-is by GetDiagnosticTypes; RunDiagnostic accepts exactly these two values.
constexpr uint32_t kTypes[] = {21, 23};
constexpr uint32_t kType21First[] = {0x02003001, 0x02002001, 0x02009001, 0x02004001, 0x0200B001};
constexpr uint32_t kType21Second[] = {0x0200A001, 0x0200A060, 0x0200A040, 0x02014001,
                                      0x02013001, 0x02015001, 0x02023001};
constexpr uint32_t kType23List[] = {0x02003001, 0x02002001, 0x02009001, 0x0200B001};
constexpr uint32_t kItemFirstSwitch = 0x01012023;
constexpr uint32_t kItemSecondSwitch = 0x01012024;

constexpr uint32_t kCodePassed = 1;
constexpr uint32_t kCodeItemOff = 44;
constexpr uint32_t kCodeMonitoringOff = 48;
constexpr uint32_t kCodeSwitchesOff = 49;
constexpr uint32_t kCodeListFailed = 50;

// Whether every item reads on (readable and not 0), in order; stops at the
// first that does not. The store is asked from the host for each walk.
bool AllOn(IVexoInterface* host, std::span<const uint32_t> items) {
  // A null host, a failed query or a null transport gives false, so an unreachable store fails the
  // check; an empty list with a reachable store gives true.
  VexoPtr<IConfigTransport> transport;
  if (host == nullptr || Vexo::Failed(transport.QueryFrom(host)) || transport == nullptr) return false;
  for (uint32_t item : items) {
    uint32_t value = 0;
    if (Vexo::Failed(GetConfigUInt(transport.get(), kScopeDefault, item, &value)) || value == 0) return false;
  }
  return true;
}

}  // namespace

uint32_t CModOLAutodiagMgr::QueryInterface(VexoIID id, void** out) {
  // The id is checked before out is, so an unknown id with a null out gives VEXO_E_NOINTERFACE.
  if (!(id == IDiagnostic::kIid)) return VEXO_E_NOINTERFACE;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  AddRef();
  *out = static_cast<IDiagnostic*>(this);
  return VEXO_OK;
}

void CModOLAutodiagMgr::Link(IVexoInterface* host, CModOLCfgMgr* config) {
  m_host.store(host);
  m_config.store(config);
}

uint32_t CModOLAutodiagMgr::GetDiagnosticTypes(const uint32_t** types, uint16_t* count) {
  if (types != nullptr) *types = kTypes;
  if (count != nullptr) *count = static_cast<uint16_t>(std::size(kTypes));
  // Returns 1 whatever pointers are given; either may be null to skip it.
  return 1;
}

uint32_t CModOLAutodiagMgr::RunDiagnostic(uint32_t type, DiagnosticResult* result) {
  // Returns 0 for a null result or an unknown type, and 1 whenever a check ran, whatever code it
  // wrote.
  if (result == nullptr) return 0;
  if (type == 21) {
    CheckType21(result);
    return 1;
  }
  if (type == 23) {
    CheckType23(result);
    return 1;
  }
  return 0;
}

void CModOLAutodiagMgr::CheckType21(DiagnosticResult* result) {
  *result = DiagnosticResult{};
  CModOLCfgMgr* config = m_config.load();
  // A missing configuration manager counts as monitoring off.
  const bool enabled = config != nullptr && config->MonitoringSwitch();
  if (!enabled) Trace().Message(kTraceDiagnosis, Os::kTraceLevelInformation, 60, "monitoring is off");
  IVexoInterface* host = m_host.load();
  uint32_t code = kCodeItemOff;
  // The lists are read even when monitoring is off, and that code is then replaced by 48. The
  // second list is read only when the first passes.
  if (AllOn(host, kType21First) && AllOn(host, kType21Second)) code = kCodePassed;
  result->code = enabled ? code : kCodeMonitoringOff;
  VexoPtr<IConfigTransport> transport;
  if (host != nullptr && Vexo::Succeeded(transport.QueryFrom(host)) && transport != nullptr) {
    uint32_t detail = 0;
    // The detail is read separately and stays 0 when the store or the item cannot be read.
    if (Vexo::Succeeded(GetConfigUInt(transport.get(), kScopeDefault, kItemSwitchOnTarget, &detail))) {
      result->detail = detail;
    }
  }
}

void CModOLAutodiagMgr::CheckType23(DiagnosticResult* result) {
  *result = DiagnosticResult{};
  CModOLCfgMgr* config = m_config.load();
  bool both = false;
  if (config != nullptr) {
    VexoPtr<IConfigurable> transport = config->Transport();
    bool first = false;
    // The second switch is read only when the first reads true; a failed read counts as off.
    if (Vexo::Succeeded(GetConfigBool(transport.get(), kScopeDefault, kItemFirstSwitch, &first)) && first) {
      bool second = false;
      both = Vexo::Succeeded(GetConfigBool(transport.get(), kScopeDefault, kItemSecondSwitch, &second)) && second;
    }
  }
  if (!both) Trace().Message(kTraceDiagnosis, Os::kTraceLevelInformation, 61, "switches not both on");
  const bool ok = AllOn(m_host.load(), kType23List);
  // Example: list passing and both switches on gives 1; list failing with both on gives 50; any
  // case with a switch off gives 49, whatever the list.
  result->code = ok ? (both ? kCodePassed : kCodeSwitchesOff) : (both ? kCodeListFailed : kCodeSwitchesOff);
}

}  // namespace Vexo::Monitor
