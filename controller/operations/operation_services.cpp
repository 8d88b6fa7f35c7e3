#include "controller/operations/operation_services.h"

#include <algorithm>
#include <atomic>

#include "controller/events/event_services.h"
#include "controller/operations/log_domains.h"
#include "controller/operations/operation_trace.h"
#include "controller/rules/block_unknown_settings.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/text/text_compare.h"

namespace Vexo::Controller {
namespace {

OperationServices g_defaults;
std::atomic<OperationServices*> g_installed{nullptr};

}  // namespace

HostTimeService* OperationServices::TimeService() {
  TraceNotBuilt("TimeService");
  return nullptr;
}

bool OperationServices::IsNewerGeneration() {
  TraceNotBuilt("IsNewerGeneration");
  return false;
}

IConfigurable* OperationServices::Configuration() {
  TraceNotBuilt("Configuration");
  return nullptr;
}

CConfigMgrPLG* OperationServices::ConfigManager() {
  TraceNotBuilt("ConfigManager");
  return nullptr;
}

bool OperationServices::IsImportantEventKind(uint32_t /*kind*/) {
  TraceNotBuilt("IsImportantEventKind");
  return false;
}

uint64_t OperationServices::RecheckIntervalSeconds(uint8_t /*state*/, uint64_t /*ageSeconds*/) {
  TraceNotBuilt("RecheckIntervalSeconds");
  return 0;
}

void OperationServices::AddStatusItem(FileRecord* /*record*/, std::u16string_view /*path*/) {
  TraceNotBuilt("AddStatusItem");
}

bool OperationServices::ProcessHistoryAvailable() {
  TraceNotBuilt("ProcessHistoryAvailable");
  return false;
}

uint32_t OperationServices::HistoryCollectLimited(uint32_t /*processId*/, std::u16string_view /*targetPath*/,
                                                  std::vector<HistoryProcessItem>& /*items*/) {
  TraceNotBuilt("HistoryCollectLimited");
  return 0x80000000;
}

uint32_t OperationServices::HistoryCollectProcessUser(uint32_t /*processId*/, std::u16string& /*user*/) {
  TraceNotBuilt("HistoryCollectProcessUser");
  return 0x80000000;
}

void OperationServices::ReleaseFileRecord(FileRecord* /*record*/, uint32_t /*state*/) {
  TraceNotBuilt("ReleaseFileRecord");
}

void OperationServices::ReleasePathRecord(PathRecord* /*record*/, uint32_t /*state*/) {
  TraceNotBuilt("ReleasePathRecord");
}

void OperationServices::ReleaseDataControlRecord(DataControlRecord* /*record*/, uint32_t /*state*/) {
  TraceNotBuilt("ReleaseDataControlRecord");
}

void OperationServices::FreeOwnFileRecord(FileRecord* /*record*/) { TraceNotBuilt("FreeOwnFileRecord"); }
DataControlRecord* OperationServices::MakeOwnDataControlRecord(uint32_t /*highFlags*/, std::u16string_view /*text*/) {
  TraceNotBuilt("MakeOwnDataControlRecord");
  return nullptr;
}
void OperationServices::FreeOwnDataControlRecord(DataControlRecord* /*record*/) {
  TraceNotBuilt("FreeOwnDataControlRecord");
}

bool OperationServices::IsFileRecordModified(FileRecord* /*record*/) {
  TraceNotBuilt("IsFileRecordModified");
  return false;
}

bool OperationServices::IsDataControlRecordModified(DataControlRecord* /*record*/) {
  TraceNotBuilt("IsDataControlRecordModified");
  return false;
}

std::array<uint8_t, 16> OperationServices::FileRecordKey(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordKey");
  return {};
}

uint32_t OperationServices::FileRecordClass(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordClass");
  return 0;
}

uint8_t OperationServices::FileRecordState(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordState");
  return 0;
}

uint32_t OperationServices::FileRecordDetection(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordDetection");
  return 0;
}

uint8_t OperationServices::FileRecordField7(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordField7");
  return 0;
}

void OperationServices::SetFileRecordField7(FileRecord* /*record*/, uint8_t /*value*/) {
  TraceNotBuilt("SetFileRecordField7");
}

uint64_t OperationServices::FileRecordLastAnalysisTime(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordLastAnalysisTime");
  return 0;
}

uint64_t OperationServices::FileRecordFlags(FileRecord* record) { return TheEventServices().FileRecordFlags(record); }

void OperationServices::SetFileRecordFlagBits(FileRecord* record, uint64_t bits) {
  TheEventServices().SetFileRecordFlagBits(record, bits);
}

uint64_t OperationServices::FileRecordCreationTime(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordCreationTime");
  return 0;
}

uint64_t OperationServices::FileRecordFileTime(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordFileTime");
  return 0;
}

void OperationServices::SetFileRecordFileTime(FileRecord* /*record*/, uint64_t /*fileTime*/) {
  TraceNotBuilt("SetFileRecordFileTime");
}

std::array<uint8_t, 16> OperationServices::FileRecordMd5(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordMd5");
  return {};
}

uint64_t OperationServices::PathRecordFlags(PathRecord* record) { return TheEventServices().PathRecordFlags(record); }

uint64_t OperationServices::DataControlRecordFlags(DataControlRecord* /*record*/) {
  TraceNotBuilt("DataControlRecordFlags");
  return 0;
}
void OperationServices::SetDataControlRecordFlags(DataControlRecord* /*record*/, uint64_t /*flags*/) {
  TraceNotBuilt("SetDataControlRecordFlags");
}

int32_t OperationServices::FindOrCreateFileRecord(const std::array<uint8_t, 16>& /*key*/, FileRecord** out,
                                                  uint8_t /*existingOnly*/, uint8_t* found) {
  TraceNotBuilt("FindOrCreateFileRecord");
  if (out != nullptr) *out = nullptr;
  if (found != nullptr) *found = 0;
  return static_cast<int32_t>(0x80000000u);
}

int32_t OperationServices::FindDataControlRecordForPath(std::u16string_view /*path*/, DataControlRecord** out,
                                                        uint8_t* found, uint8_t /*existingOnly*/) {
  TraceNotBuilt("FindDataControlRecordForPath");
  if (out != nullptr) *out = nullptr;
  if (found != nullptr) *found = 0;
  return static_cast<int32_t>(0x80000000u);
}

std::array<uint8_t, 32> OperationServices::FileRecordBlake2(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordBlake2");
  return {};
}

std::array<uint8_t, 32> OperationServices::FileRecordSha256(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordSha256");
  return {};
}

uint32_t OperationServices::FileRecordStatus(FileRecord* /*record*/) {
  TraceNotBuilt("FileRecordStatus");
  return 0;
}

bool OperationServices::SetFileRecordMd5(FileRecord* /*record*/, const uint8_t* /*md5*/) {
  TraceNotBuilt("SetFileRecordMd5");
  return false;
}

void OperationServices::SetFileRecordBlake2(FileRecord* /*record*/, const uint8_t* /*value*/) {
  TraceNotBuilt("SetFileRecordBlake2");
}

void OperationServices::SetFileRecordAuxHash(FileRecord* /*record*/, const uint8_t* /*value*/) {
  TraceNotBuilt("SetFileRecordAuxHash");
}

void OperationServices::SetFileRecordStatus(FileRecord* /*record*/, uint32_t /*status*/) {
  TraceNotBuilt("SetFileRecordStatus");
}

void OperationServices::SetFileRecordState(FileRecord* /*record*/, uint8_t /*state*/) {
  TraceNotBuilt("SetFileRecordState");
}

void OperationServices::SetFileRecordShortText(FileRecord* /*record*/, std::u16string_view /*text*/) {
  TraceNotBuilt("SetFileRecordShortText");
}

void OperationServices::AssignFileRecordFlags(FileRecord* /*record*/, uint64_t /*flags*/) {
  TraceNotBuilt("AssignFileRecordFlags");
}

void OperationServices::SetFileRecordNumber(FileRecord* /*record*/, uint32_t /*field*/, uint64_t /*value*/) {
  TraceNotBuilt("SetFileRecordNumber");
}

uint32_t OperationServices::RecordStoreVersion() {
  TraceNotBuilt("RecordStoreVersion");
  return 0;
}

bool OperationServices::ComputeFileHashes(std::u16string_view /*path*/, uint8_t* /*md5*/, uint8_t* /*blake2s*/,
                                          uint8_t* /*sha256*/, Os::HANDLE /*token*/, bool /*cacheOnly*/) {
  TraceNotBuilt("ComputeFileHashes");
  return true;
}

bool OperationServices::HashStatesAvailable() {
  TraceNotBuilt("HashStatesAvailable");
  return false;
}

uint32_t OperationServices::SetHashStateFlags(const uint8_t* /*md5*/, uint32_t /*low*/, uint32_t /*high*/) {
  TraceNotBuilt("SetHashStateFlags");
  return 0x80000000;
}

uint32_t OperationServices::SetHashStateWord(const uint8_t* /*md5*/, uint32_t /*state*/) {
  TraceNotBuilt("SetHashStateWord");
  return 0x80000000;
}

uint32_t OperationServices::GetHashStateWord(const uint8_t* /*md5*/) {
  TraceNotBuilt("GetHashStateWord");
  return 0;
}

uint32_t OperationServices::TestHashStateFlags(const uint8_t* /*md5*/, uint32_t /*low*/, uint32_t /*high*/) {
  TraceNotBuilt("TestHashStateFlags");
  return 0x80000000;
}

void OperationServices::EnsureHashState(const uint8_t* /*md5*/) { TraceNotBuilt("EnsureHashState"); }

bool OperationServices::PathHistoryWriter(std::u16string_view /*path*/, std::u16string_view /*rawPath*/,
                                          std::u16string& /*writerImage*/) {
  TraceNotBuilt("PathHistoryWriter");
  return false;
}

int32_t OperationServices::FindOrCreatePathRecordByText(std::u16string_view /*text*/, PathRecord** out,
                                                        uint8_t* found) {
  TraceNotBuilt("FindOrCreatePathRecordByText");
  if (out != nullptr) *out = nullptr;
  if (found != nullptr) *found = 0;
  return static_cast<int32_t>(0x80000000u);
}

int32_t OperationServices::FindExistingPathRecord(uint64_t /*key*/, PathRecord** out) {
  TraceNotBuilt("FindExistingPathRecord");
  if (out != nullptr) *out = nullptr;
  return static_cast<int32_t>(0x80000000u);
}

uint64_t OperationServices::PathRecordWriteTime(PathRecord* /*record*/) {
  TraceNotBuilt("PathRecordWriteTime");
  return 0;
}

void OperationServices::SetPathRecordWriteTime(PathRecord* /*record*/, uint64_t /*fileTime*/) {
  TraceNotBuilt("SetPathRecordWriteTime");
}

void OperationServices::AssignPathRecordFlags(PathRecord* /*record*/, uint64_t /*flags*/) {
  TraceNotBuilt("AssignPathRecordFlags");
}

void OperationServices::SetPathRecordNewFile(PathRecord* /*record*/, uint8_t /*value*/) {
  TraceNotBuilt("SetPathRecordNewFile");
}

std::array<uint8_t, 16> OperationServices::PathRecordMd5(PathRecord* /*record*/) {
  TraceNotBuilt("PathRecordMd5");
  return {};
}

bool OperationServices::HistoryProcessImage(uint32_t /*processId*/, std::u16string& /*image*/) {
  TraceNotBuilt("HistoryProcessImage");
  return false;
}

uint64_t OperationServices::HistoryRelatedProcessId(uint32_t /*processId*/) {
  TraceNotBuilt("HistoryRelatedProcessId");
  return UINT64_MAX;
}

uint32_t OperationServices::HistoryCollectProcessFiles(uint32_t /*processId*/, uint64_t /*windowSeconds*/,
                                                       std::vector<std::u16string>& /*paths*/) {
  TraceNotBuilt("HistoryCollectProcessFiles");
  return 0x80000000;
}

uint32_t OperationServices::HistoryWritersOfHash(const std::array<uint8_t, 16>& /*md5*/,
                                                 std::vector<std::pair<std::u16string, uint64_t>>& /*writers*/) {
  TraceNotBuilt("HistoryWritersOfHash");
  return 0x80000000;
}

std::vector<std::u16string> OperationServices::UserFolderList(std::u16string_view /*user*/) {
  TraceNotBuilt("UserFolderList");
  return {};
}

bool OperationServices::RequestHostVerdict(std::u16string_view /*path*/, uint8_t /*flag*/, uint8_t& verdictClass) {
  TraceNotBuilt("RequestHostVerdict");
  verdictClass = 0;
  return false;
}

void OperationServices::WriteAvOperationLine(COperationInfoBase& /*operation*/, uint32_t /*recordType*/) {
  TraceNotBuilt("WriteAvOperationLine");
}

bool OperationServices::QueuesStopped() {
  TraceNotBuilt("QueuesStopped");
  return false;
}

SharedAnalysisServiceHolder OperationServices::AnalysisService() {
  TraceNotBuilt("AnalysisService");
  return nullptr;
}

void OperationServices::SetPathRecordFlagBits(PathRecord* /*record*/, uint32_t /*low*/, uint32_t /*high*/) {
  TraceNotBuilt("SetPathRecordFlagBits");
}

bool OperationServices::IsNtvdmSwitchOn() {
  TraceNotBuilt("IsNtvdmSwitchOn");
  return false;
}

void OperationServices::MarkProcessTreeEnded(uint64_t /*processKey*/) { TraceNotBuilt("MarkProcessTreeEnded"); }

bool OperationServices::EnterPendingEventLog(uint64_t /*eventId*/) {
  TraceNotBuilt("EnterPendingEventLog");
  return false;
}

void OperationServices::CommitEventLog(uint64_t /*eventId*/, bool /*logged*/, bool /*scopeFlag*/) {
  TraceNotBuilt("CommitEventLog");
}

bool OperationServices::RelogEvent(COperationInfoBase& /*operation*/) {
  TraceNotBuilt("RelogEvent");
  return false;
}

void OperationServices::MergeLogDomains(const CDNSStatistics* domains) {
  if (domains != nullptr) Controller::MergeLogDomains(*domains);
}

std::u16string OperationServices::GetEventDecoration(uint64_t /*eventStamp*/) {
  TraceNotBuilt("GetEventDecoration");
  return u";";
}

bool OperationServices::IsGlobalSwitchOn() {
  TraceNotBuilt("IsGlobalSwitchOn");
  return false;
}

bool OperationServices::IsBehaviourSwitchOn(std::u16string_view /*behaviour*/) {
  TraceNotBuilt("IsBehaviourSwitchOn");
  return false;
}

bool OperationServices::PathHistoryWriterProcess(std::u16string_view path, std::u16string& writerImage,
                                                 uint64_t& writerKey) {
  writerKey = 0;
  return PathHistoryWriter(path, path, writerImage);
}

bool OperationServices::IsParentFolderInDeepHardeningL1(std::u16string_view path) {
  // The folder part of the path, up to and including its last '\', equals
  // an entry of the list without regard to case.
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  const size_t slash = path.find_last_of(u'\\');
  if (config == nullptr || slash == std::u16string_view::npos) return false;
  const std::u16string_view folder = path.substr(0, slash + 1);
  return std::any_of(config->L1.begin(), config->L1.end(),
                     [folder](const std::u16string& entry) { return EqualsNoCaseW(entry, folder); });
}

bool OperationServices::IsBlockUnknownScriptHost(std::u16string_view canonicalPath) {
  // Before the controller made its settings and after it destroyed them
  // nothing is a script host.
  const BlockUnknownSettings* settings = TheBlockUnknownSettings();
  return settings != nullptr && settings->IsFileScriptHost(canonicalPath);
}

bool OperationServices::HashKnowledgeCacheExists() {
  TraceNotBuilt("HashKnowledgeCacheExists");
  return false;
}

bool OperationServices::MatchUserPathRule(std::u16string_view /*user*/, std::u16string_view /*upperPath*/) {
  TraceNotBuilt("MatchUserPathRule");
  return false;
}

bool OperationServices::CacheRegistryHashValue(std::u16string_view /*keyPath*/,
                                               std::map<std::array<uint8_t, 16>, std::u16string>& /*table*/) {
  TraceNotBuilt("CacheRegistryHashValue");
  return false;
}

OperationServices* InstallOperationServices(OperationServices* services) { return g_installed.exchange(services); }

OperationServices& TheOperationServices() {
  OperationServices* installed = g_installed.load();
  return installed != nullptr ? *installed : g_defaults;
}

}  // namespace Vexo::Controller
