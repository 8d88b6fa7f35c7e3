/*
 * Supplies the default body of each AntivirusRoadServices method and the process-wide slot that
 * decides which implementation callers reach. Most defaults trace that no service is installed and
 * return a neutral value: false, 0 or an all-zero array. Out-parameters are reset as well.
 * InstallAntivirusRoadServices swaps the slot atomically, and TheAntivirusRoadServices reads it on
 * every call. When the slot is null, callers fall back to one static default object.
 */
#include "controller/operations/antivirus_road_services.h"

#include <atomic>

#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {
namespace {

// Answers every call while the slot is null; being a namespace-scope object it exists for the
// whole program and needs no allocation.
AntivirusRoadServices g_roadDefaults;
// Null means nothing is installed; atomic so an install and a lookup on different threads need no
// lock.
std::atomic<AntivirusRoadServices*> g_roadInstalled{nullptr};

}  // namespace

bool AntivirusRoadServices::SendFileForAnalysis(std::u16string_view /*path*/, const std::array<uint8_t, 16>& /*md5*/,
                                                Os::HANDLE /*token*/) {
  TraceNoServiceInstalled("SendFileForAnalysis");
  return false;
}

uint32_t AntivirusRoadServices::PathRecordSubmissionStatus(PathRecord* /*record*/) {
  TraceNoServiceInstalled("PathRecordSubmissionStatus");
  return 0;
}

void AntivirusRoadServices::SetPathRecordSubmissionStatus(PathRecord* /*record*/, uint32_t /*status*/) {
  TraceNoServiceInstalled("SetPathRecordSubmissionStatus");
}

std::array<uint8_t, 16> AntivirusRoadServices::PathRecordMd5(PathRecord* /*record*/) {
  TraceNoServiceInstalled("PathRecordMd5");
  return {};
}

uint64_t AntivirusRoadServices::PathRecordKey(PathRecord* /*record*/) {
  TraceNoServiceInstalled("PathRecordKey");
  return 0;
}

bool AntivirusRoadServices::HistoryProcessHasFlag(uint64_t /*processId*/, uint32_t /*flag*/) {
  TraceNoServiceInstalled("HistoryProcessHasFlag");
  return false;
}

bool AntivirusRoadServices::SetHistoryProcessFlag(uint64_t /*processId*/, uint32_t /*flag*/) {
  TraceNoServiceInstalled("SetHistoryProcessFlag");
  return false;
}

bool AntivirusRoadServices::HistoryProcess(uint64_t /*processId*/, RoadHistoryProcess& /*facts*/) {
  TraceNoServiceInstalled("HistoryProcess");
  return false;
}

uint32_t AntivirusRoadServices::HistoryProcessType(uint64_t /*processId*/) {
  TraceNoServiceInstalled("HistoryProcessType");
  return 0;
}

bool AntivirusRoadServices::MsiStateAvailable() {
  TraceNoServiceInstalled("MsiStateAvailable");
  return false;
}

// Answers 0, meaning no registered key, without the trace its neighbours write.
uint64_t AntivirusRoadServices::RegisteredInstallerProcess() { return 0; }

void AntivirusRoadServices::RegisterInstallerProcess(uint64_t /*processKey*/) {
  TraceNoServiceInstalled("RegisterInstallerProcess");
}

// Answers false silently, like RegisteredInstallerProcess.
bool AntivirusRoadServices::MsiFilterVariablesPublished() { return false; }

void AntivirusRoadServices::ClearInstallerPids() { TraceNoServiceInstalled("ClearInstallerPids"); }

void AntivirusRoadServices::PublishInstallerPids(uint64_t /*processKey*/) {
  TraceNoServiceInstalled("PublishInstallerPids");
}

// The out-parameter is cleared too, so a caller that reads answer despite the false return sees
// false rather than a stale value.
bool AntivirusRoadServices::HostPackageTest(std::u16string_view /*path*/, Os::HANDLE /*token*/, bool& answer) {
  TraceNoServiceInstalled("HostPackageTest");
  answer = false;
  return false;
}

// verdictClass is zeroed for the same reason answer is in HostPackageTest.
bool AntivirusRoadServices::HostVerdict(std::u16string_view /*path*/, Os::HANDLE /*token*/, uint8_t& verdictClass) {
  TraceNoServiceInstalled("HostVerdict");
  verdictClass = 0;
  return false;
}

// exchange hands back the previous pointer, null when only the defaults were active; nothing here
// deletes either object, so the caller keeps an installed object alive until it is replaced.
AntivirusRoadServices* InstallAntivirusRoadServices(AntivirusRoadServices* services) {
  return g_roadInstalled.exchange(services);
}

AntivirusRoadServices& TheAntivirusRoadServices() {
  // Loaded on each call: a reference obtained before a later install still refers to the object
  // that was current then.
  AntivirusRoadServices* installed = g_roadInstalled.load();
  return installed != nullptr ? *installed : g_roadDefaults;
}

}  // namespace Vexo::Controller
