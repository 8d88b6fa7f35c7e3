/*
 * Provides the do-nothing defaults of ActServices and the process-wide choice between them and an
 * installed implementation. Apart from NetworkAttackTracker and KeepDnsTunnelingHashes, each
 * default reports through TraceNoServiceInstalled and, where it returns a value, answers null,
 * false, 0 or drive type 1. TheActServices reads the pointer set by InstallActServices and falls
 * back to a static default object, so callers always receive an object.
 */
#include "controller/operations/act_services.h"

#include <atomic>

#include "controller/events/event_base.h"
#include "controller/operations/log_domains.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {
namespace {

// The fallback object; it is static, so it lives for the whole program.
ActServices g_defaultActServices;
// Exchanged and loaded atomically; null means the defaults are in use.
std::atomic<ActServices*> g_installedActServices{nullptr};

// DRIVE_NO_ROOT_DIR, the answer given when no service can tell the drive type.
constexpr uint32_t kActDefaultDriveNoRootDir = 1;

}  // namespace

// Without the controller core there is no tracker.
NetworkAttackTrackerPort* ActServices::NetworkAttackTracker() { return nullptr; }

NetworkActivityPort* ActServices::NetworkActivity() {
  TraceNoServiceInstalled("NetworkActivityTracker");
  return nullptr;
}

bool ActServices::QueueRegistryRecheck(bool /*installed*/, std::u16string_view /*keyPath*/) {
  TraceNoServiceInstalled("QueueRegistryRecheck");
  return false;
}

bool ActServices::AddSessionEntry(uint32_t /*key*/, uint64_t /*validFrom*/) {
  TraceNoServiceInstalled("SessionIdTable");
  return false;
}

bool ActServices::FindHistoryProcess(uint64_t /*processId*/, HistoryProcessOfAct& /*facts*/) {
  TraceNoServiceInstalled("FindHistoryProcess");
  return false;
}

uint8_t ActServices::DetectionAction(uint32_t /*detectionId*/) {
  TraceNoServiceInstalled("DetectionAction");
  return 0;
}

uint32_t ActServices::DriveType(std::u16string_view /*path*/, Os::HANDLE /*token*/) {
  TraceNoServiceInstalled("DriveType");
  return kActDefaultDriveNoRootDir;
}

bool ActServices::IsHashPending(uint64_t /*pathKey*/) {
  TraceNoServiceInstalled("PendingHashSet");
  return false;
}

void ActServices::TrackPendingHash(uint64_t /*pathKey*/, const std::array<uint8_t, 16>& /*id*/) {
  TraceNoServiceInstalled("PendingHashSet");
}

FileRecord* ActServices::MakeOwnFileRecord() {
  TraceNoServiceInstalled("MakeOwnFileRecord");
  return nullptr;
}

void ActServices::WriteRemoteActionLines(COperationInfoBase& /*operation*/) {
  TraceNoServiceInstalled("WriteRemoteActionLines");
}

// Unlike the other defaults, this one does real work without a core. It fills the MD5s of a
// DNS-tunnelling list, and does nothing when there is no event or no list.
void ActServices::KeepDnsTunnelingHashes(COperationInfoBase& operation) {
  const CEventBase* event = operation.GetEvent();
  if (event != nullptr && event->GetDnsTunneling() != nullptr) FillTunnelingItemMd5s(*event->GetDnsTunneling());
}

// Returns the replaced pointer, so a caller can reinstall it afterwards.
ActServices* InstallActServices(ActServices* services) { return g_installedActServices.exchange(services); }

// When none is installed, the default object's neutral answers are used.
ActServices& TheActServices() {
  ActServices* installed = g_installedActServices.load();
  return installed != nullptr ? *installed : g_defaultActServices;
}

}  // namespace Vexo::Controller
