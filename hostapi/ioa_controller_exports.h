// The exports of the IOA controller library (KVXIOAPLG): plain C functions,
// exported by name, that the host binds after loading the library by file
// name. The host calls them in this order: CtrlInitialize, CtrlOnServiceInitEnd,
// then any number of CtrlProcessNotification and CtrlUpdateSigFile from any of
// its threads, then CtrlOnServicePreStop, then CtrlFinalize; it unloads the
// library only after every call it made into it has returned.
#pragma once

#include <cstdint>

#include "framework/vexo_interface.h"
#include "hostapi/configuration.h"
#include "hostapi/notification.h"

// The library's file name in the build (no "lib" prefix), as the host loads it.
inline constexpr char kIoaControllerLibraryName[] = "KVXIOAPLG.so";

extern "C" {
// Does nothing.
using CtrlConfigChangedFunction = void();
// Stops everything and frees the library's objects; always 0.
using CtrlFinalizeFunction = uint32_t();
// 0, or 0x80000102 when no controller could be made.
using CtrlInitializeFunction = uint32_t(IVexoInterface* host, IConfigurable* store);
using CtrlOnServiceInitEndFunction = void();
using CtrlOnServicePreStopFunction = void();
// The controller's status for the notification, or 0.
using CtrlProcessNotificationFunction = uint32_t(HostNotification* notification);
// `data` as hostapi/signature_update.h describes it; always 0.
using CtrlUpdateSigFileFunction = uint32_t(uint32_t kind, const void* data);
}

// The export names, in ordinal order.
inline constexpr const char* kIoaControllerExportNames[] = {
    "CtrlConfigChanged",       "CtrlFinalize",      "CtrlInitialize", "CtrlOnServiceInitEnd", "CtrlOnServicePreStop",
    "CtrlProcessNotification", "CtrlUpdateSigFile",
};
