#include "controller/operations/antivirus_road_services.h"

#include <atomic>

#include "controller/operations/operation_trace.h"

namespace Vexo::Controller {
namespace {

AntivirusRoadServices g_roadDefaults;
std::atomic<AntivirusRoadServices*> g_roadInstalled{nullptr};

}  // namespace

bool AntivirusRoadServices::SendFileForAnalysis(std::u16string_view /*path*/, const std::array<uint8_t, 16>& /*md5*/,
                                                Os::HANDLE /*token*/) {
  TraceNotBuilt("SendFileForAnalysis");
  return false;
}

uint32_t AntivirusRoadServices::PathRecordSubmissionStatus(PathRecord* /*record*/) {
  TraceNotBuilt("PathRecordSubmissionStatus");
  return 0;
}

void AntivirusRoadServices::SetPathRecordSubmissionStatus(PathRecord* /*record*/, uint32_t /*status*/) {
  TraceNotBuilt("SetPathRecordSubmissionStatus");
}

std::array<uint8_t, 16> AntivirusRoadServices::PathRecordMd5(PathRecord* /*record*/) {
  TraceNotBuilt("PathRecordMd5");
  return {};
}

uint64_t AntivirusRoadServices::PathRecordKey(PathRecord* /*record*/) {
  TraceNotBuilt("PathRecordKey");
  return 0;
}

bool AntivirusRoadServices::HistoryProcessHasFlag(uint64_t /*processId*/, uint32_t /*flag*/) {
  TraceNotBuilt("HistoryProcessHasFlag");
  return false;
}

bool AntivirusRoadServices::SetHistoryProcessFlag(uint64_t /*processId*/, uint32_t /*flag*/) {
  TraceNotBuilt("SetHistoryProcessFlag");
  return false;
}

bool AntivirusRoadServices::HistoryProcess(uint64_t /*processId*/, RoadHistoryProcess& /*facts*/) {
  TraceNotBuilt("HistoryProcess");
  return false;
}

uint32_t AntivirusRoadServices::HistoryProcessType(uint64_t /*processId*/) {
  TraceNotBuilt("HistoryProcessType");
  return 0;
}

bool AntivirusRoadServices::MsiStateAvailable() {
  TraceNotBuilt("MsiStateAvailable");
  return false;
}

uint64_t AntivirusRoadServices::RegisteredInstallerProcess() { return 0; }

void AntivirusRoadServices::RegisterInstallerProcess(uint64_t /*processKey*/) {
  TraceNotBuilt("RegisterInstallerProcess");
}

bool AntivirusRoadServices::MsiFilterVariablesPublished() { return false; }

void AntivirusRoadServices::ClearInstallerPids() { TraceNotBuilt("ClearInstallerPids"); }

void AntivirusRoadServices::PublishInstallerPids(uint64_t /*processKey*/) { TraceNotBuilt("PublishInstallerPids"); }

bool AntivirusRoadServices::HostPackageTest(std::u16string_view /*path*/, Os::HANDLE /*token*/, bool& answer) {
  TraceNotBuilt("HostPackageTest");
  answer = false;
  return false;
}

bool AntivirusRoadServices::HostVerdict(std::u16string_view /*path*/, Os::HANDLE /*token*/, uint8_t& verdictClass) {
  TraceNotBuilt("HostVerdict");
  verdictClass = 0;
  return false;
}

AntivirusRoadServices* InstallAntivirusRoadServices(AntivirusRoadServices* services) {
  return g_roadInstalled.exchange(services);
}

AntivirusRoadServices& TheAntivirusRoadServices() {
  AntivirusRoadServices* installed = g_roadInstalled.load();
  return installed != nullptr ? *installed : g_roadDefaults;
}

}  // namespace Vexo::Controller
