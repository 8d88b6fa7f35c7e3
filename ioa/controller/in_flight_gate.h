// The library's count of calls in flight: the framework's gate.
#pragma once

#include "framework/in_flight_gate.h"

namespace Vexo::IoaController {

using Vexo::InFlightCall;
using Vexo::InFlightGate;

}  // namespace Vexo::IoaController
