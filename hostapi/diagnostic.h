// Self-diagnosis: the host asks a plug-in which diagnostic types it offers
// and runs one of them; the answer is a result code and a detail value.
#pragma once

#include <cstdint>

#include "framework/vexo_interface.h"

struct DiagnosticResult {
  uint32_t code = 0;
  uint32_t detail = 0;
};

class IDiagnostic : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{D02152EA-6BA6-349C-748F-221F4A5A9F97}");

  // A pointer to the static array of offered types and its length; 1.
  virtual uint32_t GetDiagnosticTypes(const uint32_t** types, uint16_t* count) = 0;
  // The argument is the host's; the plug-ins do nothing with it.
  virtual void DiagnosticNotice(uint32_t argument) = 0;
  // 1 when the type was run (the result filled), 0 for an unknown type.
  virtual uint32_t RunDiagnostic(uint32_t type, DiagnosticResult* result) = 0;

 protected:
  ~IDiagnostic() = default;
};
