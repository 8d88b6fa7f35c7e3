// Whether an operation is Citrix infrastructure, which the controller's
// generic road drops: on a machine with Citrix installed, the acting image
// or the object file is a Citrix infrastructure program whose file record
// has classification 1.
#pragma once

namespace Vexo::Controller {

class COperationInfoBase;

bool IsCitrixInfrastructure(COperationInfoBase& operation);

}  // namespace Vexo::Controller
