/*
 * One module-wide RunTimeFunction holder, named for kernel32's IsWow64GuestMachineSupported, backs
 * both calls: Get answers the binding, and ResetForTesting makes the next Get look it up anew.
 */
#include "controller/util/files/wow64_guest_support.h"

#include "controller/util/system/once_value.h"

namespace Vexo::Controller {
namespace {

RunTimeFunction<IsWow64GuestMachineSupportedFunction> g_function("kernel32", "IsWow64GuestMachineSupported");

}  // namespace

IsWow64GuestMachineSupportedFunction BoundIsWow64GuestMachineSupported() { return g_function.Get(); }

void ResetIsWow64GuestMachineSupportedForTesting() { g_function.ResetForTesting(); }

}  // namespace Vexo::Controller
