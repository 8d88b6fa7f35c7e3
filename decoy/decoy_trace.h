// The decoy-files plug-in's trace provider ("QVHSPlug", control GUID
// {7D2818FF-2C2E-493A-9477-FD8591119008}): registered when the library is
// loaded and dropped when it is unloaded; off unless the environment turns
// it on (platform/os/trace.h).
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Decoy {

inline constexpr char kDecoyTraceControlGuid[] = "{7D2818FF-2C2E-493A-9477-FD8591119008}";

// Flags.
inline constexpr uint32_t kTraceGeneral = 0x01;
inline constexpr uint32_t kTraceFiles = 0x02;     // planting, removal, integrity
inline constexpr uint32_t kTraceFilter = 0x04;    // filter variables and switch
inline constexpr uint32_t kTraceWorker = 0x08;    // verification worker
inline constexpr uint32_t kTraceConfig = 0x10;    // parameters, start and stop
inline constexpr uint32_t kTraceSecurity = 0x20;  // restricted impersonation

// Message numbers, one per message text.
enum DecoyTraceMessage : uint32_t {
  kMsgPluginLoaded = 1,
  kMsgImpersonationFailed,
  kMsgVolumeRootFailed,
  kMsgDirectoryListBuildFailed,
  kMsgTemporaryProfileEntry,
  kMsgTemporaryProfileResult,
  kMsgDescriptorFailed,
  kMsgEmptyEntryFailed,
  kMsgEmptyDirectoryFailed,
  kMsgPlanted,
  kMsgPlantFailed,
  kMsgRemoved,
  kMsgRemoveFailed,
  kMsgIntegrity,
  kMsgIntegrityFailed,
  kMsgRestoreFailed,
  kMsgBaseFolderGone,
  kMsgWorkerStarted,
  kMsgWorkerInterval,
  kMsgWorkerStopRequested,
  kMsgWorkerEnded,
  kMsgFilterVariable,
  kMsgFilterSwitch,
  kMsgExcludedApplications,
  kMsgProtectionStart,
  kMsgProtectionStop,
  kMsgItemApplied,
  kMsgHostCallFailed,
  kMsgGuestCall,
  kMsgSeam,
  kMsgAnalysesWait,
  kMsgOffending,
  kMsgKill,
  kMsgReport,
  kMsgAnalysis,
  kMsgTaskQueue,
};

// The provider, made on first use.
const Os::TraceProvider& DecoyTrace();

}  // namespace Vexo::Decoy
