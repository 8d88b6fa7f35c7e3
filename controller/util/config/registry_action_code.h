// The registry action codes of the interception layer, mapped to the
// controller's registry operation kinds. The one table of them: the IOA rule
// engine's "RegistryAction" field reads it too.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// 30001-30002: 0; 30005-30006: 1; 30003-30004 and 30013-30020: 3;
// 30007-30008: 4; 30009-30010: 5; any other code (30011 and 30012 included):
// -1.
int32_t MapRegistryActionCode(uint32_t code);

}  // namespace Vexo::Controller
