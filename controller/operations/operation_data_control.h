// The data-control (confidential information) operations: operations on
// files that may hold confidential information (kinds 47 to 51). They are
// the operations kept in the pending-operations file across a restart.
#pragma once

#include "controller/operations/operation_info.h"

namespace Vexo::Controller {

class COperationInfoDataControl : public COperationInfoBase {
 public:
  COperationInfoDataControl(uint64_t eventId, bool active, bool scopeFlag)
      : COperationInfoBase(eventId, active, scopeFlag) {}
  // An empty operation to read a kept record into.
  COperationInfoDataControl() : COperationInfoBase(0, false, true) {}

  bool IsPersistable() override { return true; }
  // Makes the behaviour-monitoring event the record's event is read into,
  // then reads the record.
  uint32_t Deserialize(EventReadStream& stream) override;
};

}  // namespace Vexo::Controller
