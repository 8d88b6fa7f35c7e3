// The exports of the behaviour-monitoring controller library (KVXOLCtrl):
// plain C functions exported by name, bound by the host after loading the
// library by file name. The host calls OLCtrlInitialize, OLCtrlOnServiceInitEnd,
// then notifications, signature updates and side requests from any of its
// threads, then OLCtrlOnServicePreStop and OLCtrlFinalize.
#pragma once

#include <cstdint>

#include "framework/vexo_interface.h"
#include "hostapi/configuration.h"
#include "hostapi/notification.h"

// The library's file name in the build (no "lib" prefix), as the host loads it.
inline constexpr char kOlControllerLibraryName[] = "KVXOLCtrl.so";

extern "C" {
// Whether data control has analysed the path.
using OLCtrlAnalyzedICFunction = bool(const char16_t* path);
using OLCtrlDecorateEventFunction = void(HostNotification* notification, const char16_t* first, const char16_t* second,
                                         bool flag);
// 0 with the real path in the buffer (capacity *size units), or a failure.
using OLCtrlGetDecanonicalizedPathFunction = int32_t(const char16_t* path, const char16_t* second, char16_t* buffer,
                                                     uint32_t* size);
// Never null: an empty text without a configuration string.
using OLCtrlGetLockPlusCfgStringFunction = const char16_t*();
using OLCtrlGetOperationIdsFromUIDFunction = void(uint32_t uidLow, uint32_t uidHigh, uint32_t* first, uint16_t* second,
                                                  uint32_t* third);
using OLCtrlReport1100Function = void(const char16_t*, const char16_t*, const char16_t*, const char16_t*, uint32_t,
                                      uint32_t);
using OLCtrlReport555Function = void(const char16_t*, const char16_t*, const char16_t*, uint32_t, uint32_t, uint32_t);
// The event uid (low, high words), the text and an 8-bit value.
using OLCtrlReport556Function = void(uint32_t, uint32_t, const char16_t*, uint32_t);
// Always 0.
using OLCtrlFinalizeFunction = int32_t();
// Negative for failure (already undone).
using OLCtrlInitializeFunction = int32_t(IVexoInterface* host, IConfigurable* store);
using OLCtrlOnServiceInitEndFunction = void();
using OLCtrlOnServicePreStopFunction = void();
// The handler's result, else 0.
using OLCtrlProcessNotificationFunction = int32_t(HostNotification* notification);
// Kind 0x7E2: the UID filter; 0x10000036: data-control reload.
using OLCtrlUpdateSigFileFunction = int32_t(uint32_t kind, const void* data, uint32_t size);
}

// The export names, in ordinal order.
inline constexpr const char* kOlControllerExportNames[] = {
    "OLCtrlAnalyzedIC",
    "OLCtrlDecorateEvent",
    "OLCtrlGetDecanonicalizedPath",
    "OLCtrlGetLockPlusCfgString",
    "OLCtrlGetOperationIdsFromUID",
    "OLCtrlReport1100",
    "OLCtrlReport555",
    "OLCtrlReport556",
    "OLCtrlFinalize",
    "OLCtrlInitialize",
    "OLCtrlOnServiceInitEnd",
    "OLCtrlOnServicePreStop",
    "OLCtrlProcessNotification",
    "OLCtrlUpdateSigFile",
};
