// The operation record as the block-unknown and deep-hardening policies read
// it: an adapter whose answers come from the operation and the controller's
// services (record tables, hash-state records, process history, hash
// knowledge cache, canonizer).
#pragma once

#include <memory>

#include "controller/rules/deep_hardening_evaluation.h"

namespace Vexo::Controller {

class COperationInfoBase;

// The adapter reads the services installed when it is made; it must not
// outlive the operation.
std::unique_ptr<DeepHardeningOperation> MakeOperationPolicyAdapter(COperationInfoBase& operation);

}  // namespace Vexo::Controller
