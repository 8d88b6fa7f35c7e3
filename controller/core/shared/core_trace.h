// The behaviour-monitoring controller library's trace provider and its
// numbered messages. The provider is registered by the initialising export
// and unregistered by the finalising one; in between it sends what the
// environment enables.
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Controller {

const Os::TraceProvider& CoreTrace();

// Registers the provider (control GUID {A649CC0D-DF40-4C06-8BF6-959B3D279371})
// with the setting the environment asks for; unregistering lets nothing
// through until the next registration.
void RegisterCoreTrace();
void UnregisterCoreTrace();

// Flag bits.
inline constexpr uint32_t kCoreTraceExports = 0x1;       // the exports' entries, exits and gates
inline constexpr uint32_t kCoreTraceLifecycle = 0x2;     // creation and teardown of the library's objects
inline constexpr uint32_t kCoreTraceAgentStore = 0x4;    // the agent library's interfaces and store purge
inline constexpr uint32_t kCoreTraceSideRequests = 0x8;  // the host's side requests
inline constexpr uint32_t kCoreTraceSeams = 0x10;        // analysis and response steps, the send-file callback
inline constexpr uint32_t kCoreTraceHashCaches = 0x20;   // file hashes asked of the record caches
inline constexpr uint32_t kCoreTraceWorkers = 0x40;      // the status worker and the registry watchers

enum CoreTraceMessage : uint32_t {
  kCoreTraceExportEntry = 1,
  kCoreTraceExportExit = 2,
  kCoreTraceGateClosed = 3,
  kCoreTraceCallRefused = 4,
  kCoreTraceAgentStarted = 5,
  kCoreTraceAnsweredOnly = 6,
  kCoreTraceNoHandler = 7,
  kCoreTraceObjectMissing = 8,
  kCoreTraceAgentInterface = 9,
  kCoreTracePurge = 10,
  kCoreTraceStopping = 11,
  kCoreTraceSignatureUpdate = 12,
  kCoreTraceExceptionCaught = 13,
  kCoreTraceNotBuilt = 14,
  kCoreTraceSideRequest = 15,
  kCoreTraceRecordTables = 16,
  kCoreTraceProcessHistory = 17,
  kCoreTraceVersionRules = 18,
  kCoreTraceFileHashes = 19,
  kCoreTraceEventFilter = 20,
  kCoreTraceStopCallsInFlight = 21,
  kCoreTraceStatusWorker = 40,
  kCoreTraceRegistryWatcher = 41,
  kCoreTraceSendFile = 42,
  kCoreTraceAgentPath = 43,
  kCoreTraceSoftwareSearch = 44,
};

// A standard-library exception stopped at an export or callback.
void TraceCaughtException(const char* where, const char* what);

}  // namespace Vexo::Controller
