/*
 * Holds the default bodies of the operation service seam and the global slot that decides which
 * implementation every caller reaches. Most defaults trace their own name and return a fixed
 * neutral answer, and they leave output arguments as they found them unless the body clears them.
 * A few defaults do real work without any installed layer. The record flag reads forward to the
 * event services, and FileRecordFacts composes the single record reads. The deep-hardening,
 * block-unknown and DNS-domain helpers consult their own settings directly.
 * InstallOperationServices swaps the pointer atomically, and TheOperationServices reads it on
 * every call.
 */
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

// TheOperationServices answers with this object whenever nothing is installed. It is a static
// object, so the reference handed out never dangles.
OperationServices g_defaults;
// The slot does not own what it points to, and replacing it neither deletes nor notifies the
// previous object. Both accesses use the default sequentially consistent order, so the next lookup
// on any thread sees an install.
std::atomic<OperationServices*> g_installed{nullptr};

}  // namespace

// Null here, so every caller must cope with having no time service.
HostTimeService* OperationServices::TimeService() {
  TraceNoServiceInstalled("TimeService");
  return nullptr;
}

bool OperationServices::IsNewerGeneration() {
  TraceNoServiceInstalled("IsNewerGeneration");
  return false;
}

// Both configuration getters answer null by default, so callers that read settings through them
// must test for null first.
IConfigurable* OperationServices::Configuration() {
  TraceNoServiceInstalled("Configuration");
  return nullptr;
}

CConfigMgrPLG* OperationServices::ConfigManager() {
  TraceNoServiceInstalled("ConfigManager");
  return nullptr;
}

bool OperationServices::IsImportantEventKind(uint32_t /*kind*/) {
  TraceNoServiceInstalled("IsImportantEventKind");
  return false;
}

// The interval is zero seconds whenever the tables are absent, whatever the state and age.
uint64_t OperationServices::RecheckIntervalSeconds(uint8_t /*state*/, uint64_t /*ageSeconds*/) {
  TraceNoServiceInstalled("RecheckIntervalSeconds");
  return 0;
}

// The record and path are neither queued nor kept, and nothing refers to them after the call.
void OperationServices::AddStatusItem(FileRecord* /*record*/, std::u16string_view /*path*/) {
  TraceNoServiceInstalled("AddStatusItem");
}

bool OperationServices::ProcessHistoryAvailable() {
  TraceNoServiceInstalled("ProcessHistoryAvailable");
  return false;
}

// 0x80000000 has the sign bit set, so it reads as a failure wherever the status is tested as
// negative. The items vector is not cleared.
uint32_t OperationServices::HistoryCollectLimited(uint32_t /*processId*/, std::u16string_view /*targetPath*/,
                                                  std::vector<HistoryProcessItem>& /*items*/) {
  TraceNoServiceInstalled("HistoryCollectLimited");
  return 0x80000000;
}

// Returns the same failure status, and the user string keeps whatever the caller had in it.
uint32_t OperationServices::HistoryCollectProcessUser(uint32_t /*processId*/, std::u16string& /*user*/) {
  TraceNoServiceInstalled("HistoryCollectProcessUser");
  return 0x80000000;
}

// processId is left unwritten on this false answer.
bool OperationServices::HistoryProcessIdByPath(std::u16string_view /*path*/, uint64_t& /*processId*/) {
  TraceNoServiceInstalled("HistoryProcessIdByPath");
  return false;
}

// Uid 0 stands for having no id cache, and the refresh flag and operation are ignored.
uint64_t OperationServices::ResolveProcessUid(bool /*refresh*/, COperationInfoBase* /*operation*/,
                                              uint64_t /*processId*/) {
  TraceNoServiceInstalled("ResolveProcessUid");
  return 0;
}

// Without tables, release does nothing, so a record given back here is neither written nor freed.
void OperationServices::ReleaseFileRecord(FileRecord* /*record*/, uint32_t /*state*/) {
  TraceNoServiceInstalled("ReleaseFileRecord");
}

void OperationServices::ReleasePathRecord(PathRecord* /*record*/, uint32_t /*state*/) {
  TraceNoServiceInstalled("ReleasePathRecord");
}

void OperationServices::ReleaseDataControlRecord(DataControlRecord* /*record*/, uint32_t /*state*/) {
  TraceNoServiceInstalled("ReleaseDataControlRecord");
}

void OperationServices::FreeOwnFileRecord(FileRecord* /*record*/) { TraceNoServiceInstalled("FreeOwnFileRecord"); }
// Answers null, so callers that build their own data-control record must handle the failure.
DataControlRecord* OperationServices::MakeOwnDataControlRecord(uint32_t /*highFlags*/, std::u16string_view /*text*/) {
  TraceNoServiceInstalled("MakeOwnDataControlRecord");
  return nullptr;
}
void OperationServices::FreeOwnDataControlRecord(DataControlRecord* /*record*/) {
  TraceNoServiceInstalled("FreeOwnDataControlRecord");
}

bool OperationServices::IsFileRecordModified(FileRecord* /*record*/) {
  TraceNoServiceInstalled("IsFileRecordModified");
  return false;
}

bool OperationServices::IsDataControlRecordModified(DataControlRecord* /*record*/) {
  TraceNoServiceInstalled("IsDataControlRecordModified");
  return false;
}

std::array<uint8_t, 16> OperationServices::FileRecordKey(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordKey");
  return {};
}

uint32_t OperationServices::FileRecordClass(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordClass");
  return 0;
}

uint8_t OperationServices::FileRecordState(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordState");
  return 0;
}

uint32_t OperationServices::FileRecordDetection(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordDetection");
  return 0;
}

uint8_t OperationServices::FileRecordField7(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordField7");
  return 0;
}

void OperationServices::SetFileRecordField7(FileRecord* /*record*/, uint8_t /*value*/) {
  TraceNoServiceInstalled("SetFileRecordField7");
}

uint64_t OperationServices::FileRecordLastAnalysisTime(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordLastAnalysisTime");
  return 0;
}

// Forwards to the event services without a trace, so field 10 reads and writes work even before
// any operation services are installed.
uint64_t OperationServices::FileRecordFlags(FileRecord* record) { return TheEventServices().FileRecordFlags(record); }

void OperationServices::SetFileRecordFlagBits(FileRecord* record, uint64_t bits) {
  TheEventServices().SetFileRecordFlagBits(record, bits);
}

uint64_t OperationServices::FileRecordCreationTime(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordCreationTime");
  return 0;
}

uint64_t OperationServices::FileRecordFileTime(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordFileTime");
  return 0;
}

void OperationServices::SetFileRecordFileTime(FileRecord* /*record*/, uint64_t /*fileTime*/) {
  TraceNoServiceInstalled("SetFileRecordFileTime");
}

std::array<uint8_t, 16> OperationServices::FileRecordMd5(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordMd5");
  return {};
}

// Also forwarded: the path flag word comes from the same record seam as the file flags.
uint64_t OperationServices::PathRecordFlags(PathRecord* record) { return TheEventServices().PathRecordFlags(record); }

uint64_t OperationServices::DataControlRecordFlags(DataControlRecord* /*record*/) {
  TraceNoServiceInstalled("DataControlRecordFlags");
  return 0;
}
void OperationServices::SetDataControlRecordFlags(DataControlRecord* /*record*/, uint64_t /*flags*/) {
  TraceNoServiceInstalled("SetDataControlRecordFlags");
}

// Writes null and 0 to the out-parameters it is given before failing, so a caller that ignores the
// status still sees no record. Either pointer may be null.
int32_t OperationServices::FindOrCreateFileRecord(const std::array<uint8_t, 16>& /*key*/, FileRecord** out,
                                                  uint8_t /*existingOnly*/, uint8_t* found) {
  TraceNoServiceInstalled("FindOrCreateFileRecord");
  if (out != nullptr) *out = nullptr;
  if (found != nullptr) *found = 0;
  // The cast turns 0x80000000u into INT32_MIN, the negative failure status.
  return static_cast<int32_t>(0x80000000u);
}

// Follows the same pattern as FindOrCreateFileRecord, with found placed before existingOnly in the
// signature.
int32_t OperationServices::FindDataControlRecordForPath(std::u16string_view /*path*/, DataControlRecord** out,
                                                        uint8_t* found, uint8_t /*existingOnly*/) {
  TraceNoServiceInstalled("FindDataControlRecordForPath");
  if (out != nullptr) *out = nullptr;
  if (found != nullptr) *found = 0;
  return static_cast<int32_t>(0x80000000u);
}

// Both hash getters answer zero-filled arrays, which FileRecordFacts counts as missing.
std::array<uint8_t, 32> OperationServices::FileRecordBlake2(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordBlake2");
  return {};
}

std::array<uint8_t, 32> OperationServices::FileRecordSha256(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordSha256");
  return {};
}

uint32_t OperationServices::FileRecordStatus(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordStatus");
  return 0;
}

// Calls the virtual single reads, so an override of just one of them still shows up here. With the
// defaults it gives status 0, state 0 and all three hashes missing, because each hash read returns
// zeros.
OperationServices::FileRecordLookupFacts OperationServices::FileRecordFacts(FileRecord* record) {
  // The lambda is generic, so it tests both the 16-byte MD5 array and the 32-byte BLAKE2s and
  // SHA-256 arrays.
  const auto isZero = [](const auto& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
  };
  FileRecordLookupFacts facts;
  facts.status = FileRecordStatus(record);
  facts.state = FileRecordState(record);
  facts.md5Missing = isZero(FileRecordMd5(record));
  facts.blake2sMissing = isZero(FileRecordBlake2(record));
  facts.sha256Missing = isZero(FileRecordSha256(record));
  return facts;
}

// The MD5 setter answers false. The other setters return nothing, so their failure shows only in
// the trace.
bool OperationServices::SetFileRecordMd5(FileRecord* /*record*/, const uint8_t* /*md5*/) {
  TraceNoServiceInstalled("SetFileRecordMd5");
  return false;
}

void OperationServices::SetFileRecordBlake2(FileRecord* /*record*/, const uint8_t* /*value*/) {
  TraceNoServiceInstalled("SetFileRecordBlake2");
}

void OperationServices::SetFileRecordAuxHash(FileRecord* /*record*/, const uint8_t* /*value*/) {
  TraceNoServiceInstalled("SetFileRecordAuxHash");
}

void OperationServices::SetFileRecordStatus(FileRecord* /*record*/, uint32_t /*status*/) {
  TraceNoServiceInstalled("SetFileRecordStatus");
}

void OperationServices::SetFileRecordState(FileRecord* /*record*/, uint8_t /*state*/) {
  TraceNoServiceInstalled("SetFileRecordState");
}

void OperationServices::SetFileRecordShortText(FileRecord* /*record*/, std::u16string_view /*text*/) {
  TraceNoServiceInstalled("SetFileRecordShortText");
}

std::u16string OperationServices::FileRecordShortText(FileRecord* /*record*/) {
  TraceNoServiceInstalled("FileRecordShortText");
  return {};
}

void OperationServices::ChangeFileRecordFlags(FileRecord* /*record*/, uint64_t /*clear*/, uint64_t /*set*/) {
  TraceNoServiceInstalled("ChangeFileRecordFlags");
}

// Answers false, as when a bit was already set, so no caller ever gets the claim.
bool OperationServices::ClaimFileRecordFlagBits(FileRecord* /*record*/, uint64_t /*bits*/) {
  TraceNoServiceInstalled("ClaimFileRecordFlagBits");
  return false;
}

void OperationServices::SetFileRecordNumber(FileRecord* /*record*/, uint32_t /*field*/, uint64_t /*value*/) {
  TraceNoServiceInstalled("SetFileRecordNumber");
}

uint32_t OperationServices::RecordStoreVersion() {
  TraceNoServiceInstalled("RecordStoreVersion");
  return 0;
}

// Answers true, which this call's contract reads as failure, and writes none of the md5, blake2s
// or sha256 buffers.
bool OperationServices::ComputeFileHashes(std::u16string_view /*path*/, uint8_t* /*md5*/, uint8_t* /*blake2s*/,
                                          uint8_t* /*sha256*/, Os::HANDLE /*token*/, bool /*cacheOnly*/) {
  TraceNoServiceInstalled("ComputeFileHashes");
  return true;
}

// With no hash-state records, the setters and the flag test answer 0x80000000 and the word read
// answers 0.
bool OperationServices::HashStatesAvailable() {
  TraceNoServiceInstalled("HashStatesAvailable");
  return false;
}

uint32_t OperationServices::SetHashStateFlags(const uint8_t* /*md5*/, uint32_t /*low*/, uint32_t /*high*/) {
  TraceNoServiceInstalled("SetHashStateFlags");
  return 0x80000000;
}

uint32_t OperationServices::SetHashStateWord(const uint8_t* /*md5*/, uint32_t /*state*/) {
  TraceNoServiceInstalled("SetHashStateWord");
  return 0x80000000;
}

uint32_t OperationServices::GetHashStateWord(const uint8_t* /*md5*/) {
  TraceNoServiceInstalled("GetHashStateWord");
  return 0;
}

uint32_t OperationServices::TestHashStateFlags(const uint8_t* /*md5*/, uint32_t /*low*/, uint32_t /*high*/) {
  TraceNoServiceInstalled("TestHashStateFlags");
  return 0x80000000;
}

void OperationServices::EnsureHashState(const uint8_t* /*md5*/) { TraceNoServiceInstalled("EnsureHashState"); }

// The writer image stays unchanged on false.
bool OperationServices::PathHistoryWriter(std::u16string_view /*path*/, std::u16string_view /*rawPath*/,
                                          std::u16string& /*writerImage*/) {
  TraceNoServiceInstalled("PathHistoryWriter");
  return false;
}

// Clears out and found before failing, as the file record lookup does.
int32_t OperationServices::FindOrCreatePathRecordByText(std::u16string_view /*text*/, PathRecord** out,
                                                        uint8_t* found) {
  TraceNoServiceInstalled("FindOrCreatePathRecordByText");
  if (out != nullptr) *out = nullptr;
  if (found != nullptr) *found = 0;
  return static_cast<int32_t>(0x80000000u);
}

// Here out is the only output to clear, since there is no found flag.
int32_t OperationServices::FindExistingPathRecord(uint64_t /*key*/, PathRecord** out) {
  TraceNoServiceInstalled("FindExistingPathRecord");
  if (out != nullptr) *out = nullptr;
  return static_cast<int32_t>(0x80000000u);
}

// Both path record times read 0 for any record.
uint64_t OperationServices::PathRecordWriteTime(PathRecord* /*record*/) {
  TraceNoServiceInstalled("PathRecordWriteTime");
  return 0;
}

uint64_t OperationServices::PathRecordCreationTime(PathRecord* /*record*/) {
  TraceNoServiceInstalled("PathRecordCreationTime");
  return 0;
}

void OperationServices::SetPathRecordWriteTime(PathRecord* /*record*/, uint64_t /*fileTime*/) {
  TraceNoServiceInstalled("SetPathRecordWriteTime");
}

void OperationServices::AssignPathRecordFlags(PathRecord* /*record*/, uint64_t /*flags*/) {
  TraceNoServiceInstalled("AssignPathRecordFlags");
}

void OperationServices::SetPathRecordNewFile(PathRecord* /*record*/, uint8_t /*value*/) {
  TraceNoServiceInstalled("SetPathRecordNewFile");
}

std::array<uint8_t, 16> OperationServices::PathRecordMd5(PathRecord* /*record*/) {
  TraceNoServiceInstalled("PathRecordMd5");
  return {};
}

bool OperationServices::HistoryProcessImage(uint32_t /*processId*/, std::u16string& /*image*/) {
  TraceNoServiceInstalled("HistoryProcessImage");
  return false;
}

bool OperationServices::HistoryProcessCommandLine(uint32_t /*processId*/, std::u16string& /*commandLine*/) {
  TraceNoServiceInstalled("HistoryProcessCommandLine");
  return false;
}

// UINT64_MAX, with all bits set, is the value the seam defines as unknown.
uint64_t OperationServices::HistoryRelatedProcessId(uint32_t /*processId*/) {
  TraceNoServiceInstalled("HistoryRelatedProcessId");
  return UINT64_MAX;
}

// Both history collectors leave their vectors as given and return the failure status.
uint32_t OperationServices::HistoryCollectProcessFiles(uint32_t /*processId*/, uint64_t /*windowSeconds*/,
                                                       std::vector<std::u16string>& /*paths*/) {
  TraceNoServiceInstalled("HistoryCollectProcessFiles");
  return 0x80000000;
}

uint32_t OperationServices::HistoryWritersOfHash(const std::array<uint8_t, 16>& /*md5*/,
                                                 std::vector<std::pair<std::u16string, uint64_t>>& /*writers*/) {
  TraceNoServiceInstalled("HistoryWritersOfHash");
  return 0x80000000;
}

std::vector<std::u16string> OperationServices::UserFolderList(std::u16string_view /*user*/) {
  TraceNoServiceInstalled("UserFolderList");
  return {};
}

// verdictClass is set to 0 even on failure, so callers never read it uninitialised.
bool OperationServices::RequestHostVerdict(std::u16string_view /*path*/, uint8_t /*flag*/, uint8_t& verdictClass) {
  TraceNoServiceInstalled("RequestHostVerdict");
  verdictClass = 0;
  return false;
}

void OperationServices::WriteAvOperationLine(COperationInfoBase& /*operation*/, uint32_t /*recordType*/) {
  TraceNoServiceInstalled("WriteAvOperationLine");
}

bool OperationServices::QueuesStopped() {
  TraceNoServiceInstalled("QueuesStopped");
  return false;
}

SharedAnalysisServiceHolder OperationServices::AnalysisService() {
  TraceNoServiceInstalled("AnalysisService");
  return nullptr;
}

void OperationServices::SetPathRecordFlagBits(PathRecord* /*record*/, uint32_t /*low*/, uint32_t /*high*/) {
  TraceNoServiceInstalled("SetPathRecordFlagBits");
}

bool OperationServices::IsNtvdmSwitchOn() {
  TraceNoServiceInstalled("IsNtvdmSwitchOn");
  return false;
}

void OperationServices::MarkProcessTreeEnded(uint64_t /*processKey*/) {
  TraceNoServiceInstalled("MarkProcessTreeEnded");
}

bool OperationServices::EnterPendingEventLog(uint64_t /*eventId*/) {
  TraceNoServiceInstalled("EnterPendingEventLog");
  return false;
}

void OperationServices::CommitEventLog(uint64_t /*eventId*/, bool /*logged*/, bool /*scopeFlag*/) {
  TraceNoServiceInstalled("CommitEventLog");
}

bool OperationServices::RelogEvent(COperationInfoBase& /*operation*/) {
  TraceNoServiceInstalled("RelogEvent");
  return false;
}

// Does real work: it merges the domains into the log's list through the namespace function. The
// qualified name is needed because this member hides that function, so an unqualified call would
// recurse. A null list is skipped.
void OperationServices::MergeLogDomains(const CDNSStatistics* domains) {
  if (domains != nullptr) Controller::MergeLogDomains(*domains);
}

// A lone ";" rather than an empty string signals that no decoration is kept.
std::u16string OperationServices::TakeEventDecoration(uint64_t /*eventStamp*/) {
  TraceNoServiceInstalled("TakeEventDecoration");
  return u";";
}

// Both switch queries answer off, so behaviours gated by them stay disabled.
bool OperationServices::IsGlobalSwitchOn() {
  TraceNoServiceInstalled("IsGlobalSwitchOn");
  return false;
}

bool OperationServices::IsBehaviourSwitchOn(std::u16string_view /*behaviour*/) {
  TraceNoServiceInstalled("IsBehaviourSwitchOn");
  return false;
}

// writerKey is zeroed first so it is defined on every path. The call is virtual, so an installed
// PathHistoryWriter answers, and the path is passed as both the object path and the raw path.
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
  // No config, or a bare name with no backslash, never matches.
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
  TraceNoServiceInstalled("HashKnowledgeCacheExists");
  return false;
}

// Answers true without a trace, so callers keep calling MatchUserPathRule, which answers false by
// default. Answering false here would skip the rule test entirely.
bool OperationServices::HasUserPathRules(std::u16string_view /*user*/) { return true; }

bool OperationServices::MatchUserPathRule(std::u16string_view /*user*/, std::u16string_view /*upperPath*/) {
  TraceNoServiceInstalled("MatchUserPathRule");
  return false;
}

// The table is left untouched.
bool OperationServices::CacheRegistryHashValue(std::u16string_view /*keyPath*/,
                                               std::map<std::array<uint8_t, 16>, std::u16string>& /*table*/) {
  TraceNoServiceInstalled("CacheRegistryHashValue");
  return false;
}

// exchange returns the previous pointer in the same atomic step, so two threads installing at once
// each get a different predecessor. Passing null reverts to the defaults.
OperationServices* InstallOperationServices(OperationServices* services) { return g_installed.exchange(services); }

// Loads the slot on every call, so a new install takes effect at the next lookup. A reference
// already taken keeps pointing to the object it was bound to.
OperationServices& TheOperationServices() {
  OperationServices* installed = g_installed.load();
  return installed != nullptr ? *installed : g_defaults;
}

}  // namespace Vexo::Controller
