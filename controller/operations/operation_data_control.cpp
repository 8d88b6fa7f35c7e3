/*
 * Decides and carries out the data-control (confidential information) handling of a file
 * operation. Each fill first passes the discovery gate, then looks up the file's data-control
 * record and decides whether the operation goes on. Each act analyses the file or a buffer only
 * when its bits are missing, and marks the process that touched confidential content. It also
 * writes the log line. The operation holds one data-control record at a time
 * (Get/SetDataControlRecord), and its flags live in the high 32 bits of the record's 64-bit flag
 * word. The global process-key map links CheckFileMark, which stores a target path, to
 * MarkProcessFile, which reads it back.
 */
#include "controller/operations/operation_data_control.h"

#include <algorithm>

#include "controller/events/event_base.h"
#include "controller/events/event_orlenda.h"
#include "controller/events/event_registries.h"
#include "controller/operations/act_services.h"
#include "controller/operations/data_control_port.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/file_record_lookups.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/operations/path_service_analysis.h"
#include "controller/rules/data_control_manager.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/files/file_mark_ea.h"
#include "controller/util/files/impersonated_call.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/paths/canonical_path_lists.h"
#include "controller/util/system/office_file_operations.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/paths/path_name_checks.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/drives.h"
#include "platform/os/shell_paths.h"

namespace Vexo::Controller {
namespace {

// The host's second-analysis switch.
constexpr uint32_t kItemSecondAnalysis = 0x03085007;
// Configuration item identifiers read through the data-control manager: two extension lists send a
// file to host analysis, one to the path service, three exclusion lists feed IsExcludedPath, and
// two switches are read by DataControlItemFalse.
constexpr uint32_t kItemHostAnalysisExtensions = 0x01012026;
constexpr uint32_t kItemMoreHostAnalysisExtensions = 0x0101202A;
constexpr uint32_t kItemPathServiceExtensions = 0x01012041;
constexpr uint32_t kItemExcludedExtensions = 0x01012031;
constexpr uint32_t kItemExcludedNames = 0x01012030;
constexpr uint32_t kItemExcludedPaths = 0x0101202F;
constexpr uint32_t kItemDataControlLogging = 0x01012024;
constexpr uint32_t kItemWorkerQueueSwitch = 0x01012040;
// The general failure status, returned when there is no record, no service, or a lookup that
// succeeded without a record.
constexpr uint32_t kDataControlFailed = 0x80000000;
// Returned when the analysis block reports the engine down; GetDataControlInfo keeps the record on
// this status instead of dropping it.
constexpr uint32_t kDataControlEngineDown = 0x8000010B;
// The classification every marking path in this file sets on the operation.
constexpr uint32_t kDataControlClassification = 13;
// Host analysis of a file for confidential information.
constexpr uint32_t kDataControlRequestKind = 22;
// The event code ForScannedFile uses to create the event of a scanned file.
constexpr uint32_t kConfidentialInformationCode = 0x00100025;
constexpr uint32_t kDataControlRequestMode = 20;
constexpr uint32_t kDataControlRecallMask = 0x00440000;  // RECALL_ON_OPEN | RECALL_ON_DATA_ACCESS
// Tested in IsExcluded as the directory attribute, so that recall bits on a folder do not exclude
// the operation.
constexpr uint32_t kDataControlDirectory = 0x10;
// The value DataControlAttributes returns for an empty or unreadable path; callers use it as "the
// file is gone".
constexpr uint32_t kDataControlInvalidAttributes = 0xFFFFFFFF;
// Event record item bit that makes MarkListedFolderProcess choose the listed-folder second flag
// over the external one.
constexpr uint32_t kDataControlListedFolderItemBit = 0x2;
// Compared with the canonical process path: an explorer open is not handled in ActIcOpened and not
// logged for compound opens.
constexpr char16_t kDataControlExplorerCanonical[] = u"3|WINDOWS|\\explorer.exe";
// CheckFileMark compares the image path with this, without case, so explorer is never remembered
// as a listed-folder process.
constexpr char16_t kDataControlExplorerImage[] = u"\\\\?\\C:\\windows\\explorer.exe";
// A confidential file touched by a process whose image ends with this name is never logged.
constexpr char16_t kDataControlSearchIndexer[] = u"\\searchprotocolhost.exe";
// At most this many text units move from the source record to the target record on a rename.
constexpr size_t kDataControlTextUnits = 100;
// The mode passed to RequestBufferAnalysis for buffer analysis.
constexpr uint32_t kDataControlBufferMode = 4;

// Every data-control bit tested in this file sits in the high half of the record's flag word; the
// low half is never read here.
uint32_t HighFlags(DataControlRecord* record) {
  return static_cast<uint32_t>(TheOperationServices().DataControlRecordFlags(record) >> 32);
}

// Whether the item is readable and false.
bool DataControlItemFalse(uint32_t item) {
  IConfigurable* configuration = TheOperationServices().Configuration();
  bool on = true;
  return configuration != nullptr && GetConfigBoolValue(configuration, 0, item, &on) == 0 && !on;
}

// Checks the length first so substr never goes out of range; e.g. "...\\SearchProtocolHost.exe"
// matches kDataControlSearchIndexer despite case.
bool DataControlEndsWithNoCase(std::u16string_view text, std::u16string_view tail) {
  return text.size() >= tail.size() && EqualsNoCaseW(text.substr(text.size() - tail.size()), tail);
}

// The folder of `path` (up to and including its last '\') is an entry of
// `list`, compared without case.
bool DataControlFolderInList(std::u16string_view path, const std::vector<std::u16string>& list) {
  // The folder keeps its trailing backslash: "C:\\a\\b.exe" gives "C:\\a\\", so list entries must
  // end with '\\' to match; a path without any '\\' never matches.
  const size_t slash = path.find_last_of(u'\\');
  if (slash == std::u16string_view::npos) return false;
  const std::u16string_view folder = path.substr(0, slash + 1);
  return std::any_of(list.begin(), list.end(),
                     [&](const std::u16string& entry) { return EqualsNoCaseW(entry, folder); });
}

// The attributes of a path under the token (0xFFFFFFFF when unreadable).
uint32_t DataControlAttributes(std::u16string_view path, Os::HANDLE token) {
  // The copy gives a NUL-terminated text for the call, which runs under the event's user token
  // without redirection.
  if (path.empty()) return kDataControlInvalidAttributes;
  const std::u16string text(path);
  return RunImpersonatedNoRedirect(GetFileAttributesCall, token, text.c_str(), nullptr);
}

// Little-endian u32 at `at`; the caller must have checked that four bytes are there, as
// ReadConfidentialInfoBlock does with its size tests.
uint32_t ReadBlockU32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Offsets of the confidential-information block.
constexpr size_t kBlockMatchDataOffset = 18;
// 18 header bytes plus 32 four-byte match words make 146 bytes; a shorter block is refused.
constexpr size_t kBlockFixedSize = kBlockMatchDataOffset + 32 * 4;
// The version-4 fields are read only when the block reaches byte 2350 (the 8-byte identifier at
// 2342).
constexpr size_t kBlockMatchedFlagOffset = 2338;
constexpr size_t kBlockMatchedIdOffset = 2342;

// Version, status and matched flag are left out, so two analyses that differ only there count as
// the same result in UpdateMarkFlags.
bool SameConfidentialBlock(const ConfidentialInfoBlock& a, const ConfidentialInfoBlock& b) {
  return a.matchCount == b.matchCount && a.threshold == b.threshold && a.score == b.score &&
         a.matchData == b.matchData && a.matchedId == b.matchedId;
}

// The host's analysis of a buffer for confidential information (the path,
// when there is one, names it); the answer read into `answer`.
uint32_t RequestDataControlBufferAnalysis(COperationInfoBase& operation, const char16_t* path,
                                          std::span<const uint8_t> data, FileKnowledgeRecord& answer) {
  // Without an available analysis service, or when the operation cannot build its request, the
  // answer is kDataControlFailed and nothing is asked.
  const SharedAnalysisServiceHolder holder = TheOperationServices().AnalysisService();
  if (holder == nullptr || !holder->IsAvailable()) return kDataControlFailed;
  AnalysisRequest request;
  if (!OperationSucceeded(operation.BuildAnalysisRequest(&request, nullptr))) return kDataControlFailed;
  request.parameterB = 0;
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  // An empty buffer goes out as a null pointer with size 0.
  uint32_t status =
      RequestBufferAnalysis(holder, path, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()),
                            kDataControlBufferMode, &request, &behaviour);
  if (OperationSucceeded(status)) {
    // The service is checked again before its answer is read; if it is no longer available the
    // status is kOperationNotHandled.
    status = holder->IsAvailable() ? ReadFileKnowledgeRecord(holder, behaviour, answer) : kOperationNotHandled;
  }
  // The behaviour object is released on every path once the request handed one back.
  if (behaviour != nullptr) behaviour->Release();
  return status;
}

// Unlike DataControlItemFalse, this defaults to off: only a readable true turns second analysis
// on.
bool SecondAnalysisSwitchOn() {
  IConfigurable* configuration = TheOperationServices().Configuration();
  bool on = false;
  return configuration != nullptr && GetConfigBoolValue(configuration, 0, kItemSecondAnalysis, &on) == 0 && on;
}

}  // namespace

bool ReadConfidentialInfoBlock(std::span<const uint8_t> bytes, ConfidentialInfoBlock& block) {
  // Resetting first means a short block leaves all fields zero, which later reads as nothing
  // confidential.
  block = ConfidentialInfoBlock{};
  if (bytes.size() < kBlockFixedSize) return false;
  // Layout: version at 0, match count at 4, score byte at 12, threshold byte at 13, status at 14,
  // match words from 18.
  block.version = ReadBlockU32(bytes, 0);
  block.matchCount = ReadBlockU32(bytes, 4);
  block.score = bytes[12];
  block.threshold = bytes[13];
  block.status = ReadBlockU32(bytes, 14);
  for (size_t index = 0; index < block.matchData.size(); ++index) {
    block.matchData[index] = ReadBlockU32(bytes, kBlockMatchDataOffset + 4 * index);
  }
  // Older versions or shorter blocks keep matchedFlag and matchedId at zero.
  if (block.version >= 4 && bytes.size() >= kBlockMatchedIdOffset + 8) {
    block.matchedFlag = bytes[kBlockMatchedFlagOffset];
    // The 64-bit identifier is two little-endian halves, low word first.
    block.matchedId = static_cast<uint64_t>(ReadBlockU32(bytes, kBlockMatchedIdOffset)) |
                      static_cast<uint64_t>(ReadBlockU32(bytes, kBlockMatchedIdOffset + 4)) << 32;
  }
  return true;
}

bool BlockHasConfidentialScore(const ConfidentialInfoBlock& block) {
  // E.g. matchCount 3, score 70, threshold 70 gives true; matchCount 0 gives false whatever the
  // score.
  return block.matchCount != 0 && block.score >= block.threshold;
}

bool BlockHoldsConfidentialInfo(std::span<const uint8_t> bytes) {
  ConfidentialInfoBlock block;
  if (!ReadConfidentialInfoBlock(bytes, block)) return false;
  // A block too short to read is never confidential; a version-4 matched identifier counts even
  // below the score threshold.
  return BlockHasConfidentialScore(block) || (block.version >= 4 && block.matchedId != 0);
}

uint32_t ApplyDataControlAnalysis(DataControlRecord* record, const FileKnowledgeRecord& answer) {
  // Without a record nothing is stored and kOperationActAgain is returned.
  if (record == nullptr) return kOperationActAgain;
  DataControlPort& port = TheDataControlPort();
  // The block is stored even when empty, replacing whatever the record held.
  port.SetBlock(record, answer.confidentialData);
  ConfidentialInfoBlock block;
  if (answer.confidentialData.empty()) return kOperationActAgain;
  // A block too short for its fields reads as all zeros.
  ReadConfidentialInfoBlock(answer.confidentialData, block);
  // An engine-down report tells the manager the analysis did not complete and leaves the
  // second-analysis byte untouched.
  if (block.status == kConfidentialBlockEngineDown) {
    if (CDataControlMngr* manager = TheDataControlManager(); manager != nullptr) manager->OnAnalysisComplete(false);
    return kDataControlEngineDown;
  }
  // Second analysis is set by either the answer's indexed result or the block's own status.
  const bool second = answer.indexedResult || block.status == kConfidentialBlockSecondAnalysis;
  port.SetSecondAnalysisByte(record, second ? 1 : 0);
  return 0;
}

VexoPtr<COperationInfoDataControl> COperationInfoDataControl::ForScannedFile(std::u16string_view path) {
  // The event is created without a notification; if that fails the result is an empty pointer and
  // no operation is made.
  std::unique_ptr<CEventBase> event = CreateEventForCode(nullptr, kConfidentialInformationCode);
  if (event == nullptr) return {};
  event->SetTargetPath(path);
  auto operation = VexoPtr<COperationInfoDataControl>::Adopt(new COperationInfoDataControl(0, false, true));
  operation->AdoptEvent(std::move(event));
  return operation;
}

uint32_t COperationInfoDataControl::Deserialize(EventReadStream& stream) {
  // The base reader refuses to read without an event, so the event is created here before reading.
  AdoptEvent(CreateEventOrlenda(nullptr, 0));
  return COperationInfoBase::Deserialize(stream);
}

uint32_t COperationInfoDataControl::FindDataControlInfo(std::u16string_view path, bool* hasConfidential,
                                                        bool* secondAnalysis, uint8_t existingOnly) {
  // existingOnly is passed through to the lookup; with 1 a path without a record gets none created
  // (as FillIcDeleted uses it).
  DataControlRecord* record = nullptr;
  uint8_t found = 0;
  const uint32_t status = FindDataControlRecordForPath(path, &record, &found, existingOnly);
  // A lookup that succeeded but gave no record returns 0x80000000; a failed lookup returns its own
  // status; the held record is kept in both cases.
  if (!OperationSucceeded(status) || record == nullptr) return OperationSucceeded(status) ? 0x80000000 : status;
  // A record the operation held before goes back unchanged.
  if (DataControlRecord* previous = GetDataControlRecord(); previous != nullptr && previous != record) {
    TheOperationServices().ReleaseDataControlRecord(previous, kRecordUnchanged);
  }
  // The found flag is stored with the record; later steps use it to tell an existing record from a
  // fresh one.
  SetDataControlRecord(record, found != 0);
  const uint32_t high = HighFlags(record);
  if (hasConfidential != nullptr) *hasConfidential = (high & kDataControlHasConfidentialMask) != 0;
  if (secondAnalysis != nullptr) *secondAnalysis = (high & kDataControlSecondAnalysis) != 0;
  return status;
}

void COperationInfoDataControl::ForgetAnalysis() {
  DataControlRecord* record = GetDataControlRecord();
  if (record == nullptr) return;
  OperationServices& services = TheOperationServices();
  const uint64_t flags = services.DataControlRecordFlags(record);
  // Only the analysis bits of the high half are cleared; the write happens only on a change, so an
  // already clean record is not rewritten.
  const uint64_t cleared = flags & ~(static_cast<uint64_t>(kDataControlAnalysisMask) << 32);
  if (cleared != flags) services.SetDataControlRecordFlags(record, cleared);
}

uint32_t COperationInfoDataControl::FillCloseReadAllIc() {
  CDataControlMngr* manager = TheDataControlManager();
  // Each other fill calls this first: without a manager, or with discovery off, every data-control
  // operation is not handled.
  return manager != nullptr && manager->IsDiscoveryOn() ? 0 : kOperationNotHandled;
}

uint32_t COperationInfoDataControl::FillCloseModifiedIc() {
  if (const uint32_t status = FillCloseReadAllIc(); status != 0) return status;
  CEventBase* event = GetEvent();
  if (event == nullptr || !OperationSucceeded(FindDataControlInfo(event->GetTargetPath(), nullptr, nullptr, 0))) {
    return kOperationNotHandled;
  }
  // Only an existing record loses its analysis, so the modified content is analysed again; a fresh
  // record has none to forget.
  if (IsDataControlRecordFound()) ForgetAnalysis();
  return 0;
}

uint32_t COperationInfoDataControl::FillIcOpened() {
  if (const uint32_t status = FillCloseReadAllIc(); status != 0) return status;
  CEventBase* event = GetEvent();
  if (event == nullptr || !OperationSucceeded(FindDataControlInfo(event->GetTargetPath(), nullptr, nullptr, 0))) {
    return 0;
  }
  // A fresh record goes on to the act, where it is analysed.
  if (!IsDataControlRecordFound()) return 0;
  // Nothing left to do for a record analysed as far as the switches ask and
  // holding nothing confidential.
  const uint32_t high = HighFlags(GetDataControlRecord());
  // The manager is present here, since FillCloseReadAllIc returned 0 only with one.
  const bool discoveryDone = !TheDataControlManager()->IsDiscoveryOn() || (high & kDataControlDiscoveryDone) != 0;
  const bool secondDone = !SecondAnalysisSwitchOn() || (high & kDataControlSecondAnalysis) != 0;
  // E.g. discovery on and done, second switch off, no confidential bits: the open is not handled;
  // a confidential file always goes on.
  if (discoveryDone && secondDone && (high & kDataControlHasConfidentialMask) == 0) return kOperationNotHandled;
  return 0;
}

uint32_t COperationInfoDataControl::FillIcDeleted() {
  if (const uint32_t status = FillCloseReadAllIc(); status != 0) return status;
  CEventBase* event = GetEvent();
  // An Office program deleting one of its own documents (a save through a
  // temporary file) is counted instead: the read of the saved document
  // that follows is left alone.
  if (event != nullptr) {
    if (const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
        office != nullptr && office->IsOfficeDocument(*this)) {
      office->RecordOperation(*this);
      return kOperationNotHandled;
    }
  }
  // With existingOnly 1 the deletion never creates a record for a file that had none.
  if (event != nullptr && OperationSucceeded(FindDataControlInfo(event->GetTargetPath(), nullptr, nullptr, 1))) {
    ForgetAnalysis();
  }
  return 0;
}

bool COperationInfoDataControl::IsCachedAnalysis() {
  DataControlRecord* record = GetDataControlRecord();
  if (record == nullptr) return false;
  // True only when neither discovery nor the second-analysis switch still asks for an analysis;
  // e.g. discovery on without its done bit gives false.
  const uint32_t high = HighFlags(record);
  CDataControlMngr* manager = TheDataControlManager();
  if (manager != nullptr && manager->IsDiscoveryOn() && (high & kDataControlDiscoveryDone) == 0) return false;
  return !SecondAnalysisSwitchOn() || (high & kDataControlSecondAnalysis) != 0;
}

bool COperationInfoDataControl::IsHostAnalysisExtension(std::u16string_view path) {
  CDataControlMngr* manager = TheDataControlManager();
  const std::u16string_view extension = FileExtensionWithoutDot(path);
  // Either of the two host-analysis lists counts here; IsPrimaryExtension checks only the first
  // one.
  return manager != nullptr && (manager->IsExtensionInList(kItemHostAnalysisExtensions, extension) ||
                                manager->IsExtensionInList(kItemMoreHostAnalysisExtensions, extension));
}

bool COperationInfoDataControl::IsPathServiceExtension(std::u16string_view path) {
  CDataControlMngr* manager = TheDataControlManager();
  return manager != nullptr && manager->IsExtensionInList(kItemPathServiceExtensions, FileExtensionWithoutDot(path));
}

bool COperationInfoDataControl::IsPrimaryExtension(std::u16string_view path) {
  CDataControlMngr* manager = TheDataControlManager();
  return manager != nullptr && manager->IsExtensionInList(kItemHostAnalysisExtensions, FileExtensionWithoutDot(path));
}

void COperationInfoDataControl::DropDataControlRecord(uint32_t state) {
  DataControlRecord* record = GetDataControlRecord();
  if (record == nullptr) return;
  // The operation lets go of the record before it is released, so it never holds a released
  // record.
  SetDataControlRecord(nullptr, false);
  TheOperationServices().ReleaseDataControlRecord(record, state);
}

uint32_t COperationInfoDataControl::FillIcRenamed() {
  if (const uint32_t status = FillCloseReadAllIc(); status != 0) return status;
  CEventBase* event = GetEvent();
  if (event == nullptr) return 0;
  const std::u16string source = event->GetSecondaryPath();
  OperationServices& services = TheOperationServices();
  DataControlPort& port = TheDataControlPort();
  DataControlRecord* sourceRecord = nullptr;
  uint8_t sourceFound = 0;
  // The source is looked up with existingOnly 1: a renamed file without a record leaves the
  // operation going on with nothing else done.
  if (!OperationSucceeded(FindDataControlRecordForPath(source, &sourceRecord, &sourceFound, 1)) ||
      sourceRecord == nullptr) {
    return 0;
  }
  const bool secondSwitch = SecondAnalysisSwitchOn();
  const uint64_t sourceFlags = services.DataControlRecordFlags(sourceRecord);
  const uint32_t sourceHigh = static_cast<uint32_t>(sourceFlags >> 32);
  const bool sourceConfidential = (sourceHigh & kDataControlHasConfidentialMask) != 0;
  uint32_t result = 0;
  if (sourceConfidential) {
    // The text and the mark move with the file to its new name.
    if (OperationSucceeded(FindDataControlInfo(event->GetTargetPath(), nullptr, nullptr, 0))) {
      DataControlRecord* target = GetDataControlRecord();
      port.SetText(target, port.Text(sourceRecord).substr(0, kDataControlTextUnits));
      port.SetModified(target, true);
      UpdateMarkFlags((sourceHigh & kDataControlDiscoveryDone) != 0, true, false, true, nullptr);
    }
  } else if ((sourceHigh & kDataControlDiscoveryDone) != 0 && !secondSwitch) {
    result = kOperationNotHandled;
  }
  // A source path that still exists holds other content now, so its analysis is forgotten; the
  // record is released as modified either way.
  if ((DataControlAttributes(source, event->GetUserToken()) != kDataControlInvalidAttributes)) {
    const uint64_t cleared = sourceFlags & ~(static_cast<uint64_t>(kDataControlAnalysisMask) << 32);
    if (cleared != sourceFlags) services.SetDataControlRecordFlags(sourceRecord, cleared);
    services.ReleaseDataControlRecord(sourceRecord, kRecordModified);
  } else {
    // A source that is gone is released with state 2, and the agent is asked to check the path
    // when second analysis is on.
    services.ReleaseDataControlRecord(sourceRecord, 2);
    if (secondSwitch) port.AgentCheckPath(source);
  }
  return result;
}

uint32_t COperationInfoDataControl::GetDataControlInfo(std::u16string_view path, bool* hasConfidential,
                                                       bool* secondAnalysis) {
  // The lookup's status is not used; a missing record is caught by the next check.
  if (GetDataControlRecord() == nullptr) FindDataControlInfo(path, nullptr, nullptr, 0);
  DataControlRecord* record = GetDataControlRecord();
  if (record == nullptr) return kDataControlFailed;
  OperationServices& services = TheOperationServices();
  CDataControlMngr* manager = TheDataControlManager();
  uint32_t high = HighFlags(record);
  const bool discoveryNeeded =
      manager != nullptr && manager->IsDiscoveryOn() && (high & kDataControlDiscoveryDone) == 0;
  const bool secondNeeded = SecondAnalysisSwitchOn() && (high & kDataControlSecondAnalysis) == 0;
  if (discoveryNeeded || secondNeeded) {
    std::vector<uint8_t> previous;
    // The block of an existing record is kept so UpdateMarkFlags can compare it with the new one
    // and notice lost confidential content.
    if (IsDataControlRecordFound()) previous = TheDataControlPort().Block(record);
    bool has = false;
    bool second = false;
    const uint32_t status = AnalyzeDataControlFile(path, &has, &second);
    if (OperationSucceeded(status)) {
      UpdateMarkFlags(true, has, second, true, IsDataControlRecordFound() ? &previous : nullptr);
    } else {
      // A failed analysis forgets the record, so that the next operation
      // analyses afresh; an engine that does not work keeps it.
      if (status != kDataControlEngineDown) DropDataControlRecord(2);
      return status;
    }
    // Re-read because UpdateMarkFlags has changed the flag word.
    high = HighFlags(record);
  }
  (void)services;
  if (hasConfidential != nullptr) *hasConfidential = (high & kDataControlHasConfidentialMask) != 0;
  if (secondAnalysis != nullptr) *secondAnalysis = (high & kDataControlSecondAnalysis) != 0;
  return 0;
}

uint32_t COperationInfoDataControl::AnalyzeDataControlFile(std::u16string_view path, bool* hasConfidential,
                                                           bool* secondAnalysis) {
  if (hasConfidential != nullptr) *hasConfidential = false;
  if (secondAnalysis != nullptr) *secondAnalysis = false;
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  uint32_t status = kOperationNotHandled;
  // The host-analysis lists take precedence over the path service; a file in neither list returns
  // kOperationNotHandled without analysis.
  if (IsHostAnalysisExtension(path)) {
    status = RequestHostAnalysis(path, kDataControlRequestKind, kDataControlRequestMode, answer, nullptr);
  } else if (IsPathServiceExtension(path)) {
    status = AnalyzeWithPathService(path, answer, 0);
  }
  if (!OperationSucceeded(status)) return status;
  DataControlRecord* record = GetDataControlRecord();
  // Both outputs come from the block now stored in the record, not from the raw answer.
  status = ApplyDataControlAnalysis(record, answer);
  if (!OperationSucceeded(status)) return status;
  if (hasConfidential != nullptr) *hasConfidential = BlockHoldsConfidentialInfo(TheDataControlPort().Block(record));
  if (secondAnalysis != nullptr) *secondAnalysis = TheDataControlPort().SecondAnalysisByte(record) != 0;
  return 0;
}

uint32_t COperationInfoDataControl::AnalyzeDataControlBuffer(std::u16string_view path, std::span<const uint8_t> data,
                                                             bool* hasConfidential, bool* secondAnalysis) {
  if (hasConfidential != nullptr) *hasConfidential = false;
  if (secondAnalysis != nullptr) *secondAnalysis = false;
  DataControlRecord* record = GetDataControlRecord();
  // A buffer analysis needs a held record, since its result is stored only there.
  if (record == nullptr) return kDataControlFailed;
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  const std::u16string text(path);
  uint32_t status = RequestDataControlBufferAnalysis(*this, path.empty() ? nullptr : text.c_str(), data, answer);
  if (!OperationSucceeded(status)) return status;
  status = ApplyDataControlAnalysis(record, answer);
  if (!OperationSucceeded(status)) return status;
  const bool has = BlockHoldsConfidentialInfo(TheDataControlPort().Block(record));
  const bool second = TheDataControlPort().SecondAnalysisByte(record) != 0;
  if (hasConfidential != nullptr) *hasConfidential = has;
  if (secondAnalysis != nullptr) *secondAnalysis = second;
  // Unlike the file analysis, this updates the marks itself and passes no earlier block, so it
  // always returns 1 there.
  UpdateMarkFlags(true, has, second, true, nullptr);
  return 0;
}

uint8_t COperationInfoDataControl::UpdateMarkFlags(bool apply, bool hasConfidential, bool secondAnalysis, bool analysed,
                                                   const std::vector<uint8_t>* previous) {
  DataControlRecord* record = GetDataControlRecord();
  if (record == nullptr) return 1;
  OperationServices& services = TheOperationServices();
  DataControlPort& port = TheDataControlPort();
  // The result is 1 unless an earlier block was given and the new block equals it, which gives 0.
  uint8_t result = 1;
  const uint64_t oldFlags = services.DataControlRecordFlags(record);
  const uint32_t oldHigh = static_cast<uint32_t>(oldFlags >> 32);
  uint32_t high = oldHigh;
  if (!apply) {
    // Without apply every analysis bit of the high half is cleared and the block is not read.
    high &= ~kDataControlAnalysisMask;
  } else {
    ConfidentialInfoBlock current;
    const bool hasCurrent = ReadConfidentialInfoBlock(port.Block(record), current);
    if (previous != nullptr) {
      ConfidentialInfoBlock before;
      const bool hasBefore = ReadConfidentialInfoBlock(*previous, before);
      // Content that was confidential before and no longer is leaves the second-flags "gone" bit,
      // which later makes ShouldLogDataControl log it.
      if (!hasConfidential && BlockHoldsConfidentialInfo(*previous)) {
        port.SetSecondFlags(record, port.SecondFlags(record) | kDataControlSecondGone);
        port.SetModified(record, true);
      }
      if (hasCurrent && hasBefore && SameConfidentialBlock(current, before)) result = 0;
    }
    CDataControlMngr* manager = TheDataControlManager();
    if (manager != nullptr && manager->IsDiscoveryOn()) {
      high |= kDataControlDiscoveryDone;
      if (hasConfidential && hasCurrent) {
        // The confidential bit and the classification are set only on the change from unset, when
        // the score reaches the threshold.
        if (BlockHasConfidentialScore(current) && (oldHigh & kDataControlConfidential) == 0) {
          high |= kDataControlConfidential;
          SetClassification(kDataControlClassification);
        }
        // A matched identifier is stored when none was marked yet or when it differs from the
        // stored one.
        if (current.version >= 4 && current.matchedId != 0 &&
            ((oldHigh & kDataControlMatchedId) == 0 || port.MatchedId(record) != current.matchedId)) {
          port.SetMatchedId(record, current.matchedId);
          high |= kDataControlMatchedId;
          SetClassification(kDataControlClassification);
        }
      }
    } else {
      // With discovery off, the confidential bits are cleared, so no confidential state remains
      // without discovery.
      high &= ~kDataControlHasConfidentialMask;
    }
    if (secondAnalysis) {
      high |= kDataControlSecondAnalysis;
    } else {
      high &= ~kDataControlSecondAnalysis;
    }
  }
  // Only the high half changes; the low 32 bits are carried over unchanged.
  const uint64_t newFlags = (static_cast<uint64_t>(high) << 32) | (oldFlags & 0xFFFFFFFFu);
  // The modified byte follows the flag word; a change of the second word or
  // of the matched identifier marked it above and stays marked (its fields
  // must be written back too).
  if (newFlags != oldFlags) services.SetDataControlRecordFlags(record, newFlags);
  // The write-back request follows `analysed` whatever happened to the flags.
  SetDataControlWriteBack(analysed);
  return result;
}

void COperationInfoDataControl::MarkProcessFile(uint64_t processKey) {
  OperationGlobals* globals = TheOperationGlobals();
  if (globals == nullptr) return;
  // The path was stored for this process key by CheckFileMark; a process without one is not marked
  // at all.
  const std::u16string path = globals->dataControlProcesses.Get(processKey);
  if (path.empty()) return;
  OperationServices& services = TheOperationServices();
  DataControlRecord* record = nullptr;
  uint8_t found = 0;
  if (OperationSucceeded(FindDataControlRecordForPath(path, &record, &found, 0)) && record != nullptr) {
    const uint64_t flags = services.DataControlRecordFlags(record);
    const uint64_t marked = flags | (static_cast<uint64_t>(kDataControlMarked) << 32);
    // The record is released as modified only when the marked bit was newly set.
    const bool isNew = marked != flags;
    if (isNew) services.SetDataControlRecordFlags(record, marked);
    services.ReleaseDataControlRecord(record, isNew ? kRecordModified : kRecordUnchanged);
  }
  CEventBase* event = GetEvent();
  Os::HANDLE token = event != nullptr ? event->GetUserToken() : nullptr;
  // The mark name's own bytes are written as the extended attribute value, the same bytes
  // CheckFileMark compares against.
  WriteFileMarkEa(path.c_str(), kFileMarkName, reinterpret_cast<const uint8_t*>(kFileMarkName), token);
  // The marked file's path becomes the event's command line and is written to the scan line.
  if (event != nullptr) event->SetCommandLine(path);
  TheDataControlPort().WriteDataControlScanLine(*this, path);
  SetClassification(kDataControlClassification);
}

bool COperationInfoDataControl::MarkListedFolderProcess() {
  CEventBase* event = GetEvent();
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  // The image path's folder must be one of the configuration's L2 entries; otherwise nothing is
  // marked.
  if (event == nullptr || config == nullptr || !DataControlFolderInList(event->GetImagePath(), config->L2)) {
    return false;
  }
  DataControlRecord* record = GetDataControlRecord();
  DataControlPort& port = TheDataControlPort();
  uint32_t bit = 0;
  // The item bit takes precedence; a close-read-all operation otherwise gets the external bit, and
  // other kinds get no bit but are still classified.
  if ((event->GetRecordItem1A() & kDataControlListedFolderItemBit) != 0) {
    bit = kDataControlSecondListedFolder;
  } else if (GetKind() == kOperationTypeCloseReadAllIc) {
    bit = kDataControlSecondExternal;
  }
  if (record != nullptr && bit != 0) port.SetSecondFlags(record, port.SecondFlags(record) | bit);
  SetClassification(kDataControlClassification);
  return true;
}

uint32_t COperationInfoDataControl::ActCloseModifiedIc() {
  CEventBase* event = GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  bool has = false;
  const uint32_t status = GetDataControlInfo(event->GetTargetPath(), &has, nullptr);
  // Only confidential content goes on; any other result returns the lookup's status unchanged.
  if (!OperationSucceeded(status) || !has) return status;
  CDataControlMngr* manager = TheDataControlManager();
  if (manager == nullptr || !manager->IsMarkingOn()) return status;
  ResolveProcessRecord();
  MarkProcessFile(event->GetProcessKey());
  MarkListedFolderProcess();
  ActServices& acts = TheActServices();
  uint32_t drive = acts.DriveType(event->GetTargetPath(), nullptr);
  // The drive type is asked again under the event's user token when the first answer is no root
  // directory.
  if (drive == Os::DRIVE_NO_ROOT_DIR) drive = acts.DriveType(event->GetTargetPath(), event->GetUserToken());
  // Confidential content closed after change on a removable or remote drive gets the external
  // second flag.
  if (drive == Os::DRIVE_REMOVABLE || drive == Os::DRIVE_REMOTE) {
    DataControlRecord* record = GetDataControlRecord();
    DataControlPort& port = TheDataControlPort();
    if (record != nullptr) port.SetSecondFlags(record, port.SecondFlags(record) | kDataControlSecondExternal);
    SetClassification(kDataControlClassification);
  }
  return status;
}

uint32_t COperationInfoDataControl::ActCloseReadAllIc() {
  CEventBase* event = GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  ResolveProcessRecord();
  // The read of a document an Office program saved through a temporary file
  // (its deletion was recorded) is left alone.
  if (const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
      office != nullptr && office->TakeOperation(*this, true)) {
    return kOperationNotHandled;
  }
  bool has = false;
  // Only the stored flags are read here; no analysis is started for a full read.
  FindDataControlInfo(event->GetTargetPath(), &has, nullptr, 0);
  CDataControlMngr* manager = TheDataControlManager();
  if (has && manager != nullptr && manager->IsMarkingOn()) {
    MarkProcessFile(event->GetProcessKey());
    MarkListedFolderProcess();
  }
  return 0;
}

uint32_t COperationInfoDataControl::ActIcOpened() {
  CEventBase* event = GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  bool has = false;
  const uint32_t status = GetDataControlInfo(event->GetTargetPath(), &has, nullptr);
  if (!OperationSucceeded(status)) return status;
  // The explorer check comes after the analysis, so the record's bits are already updated when the
  // open is dropped.
  if (GetKind() == kOperationTypeIcOpened &&
      EqualsNoCaseW(GetCanonicalProcessPath(false), kDataControlExplorerCanonical)) {
    return kOperationNotHandled;
  }
  CDataControlMngr* manager = TheDataControlManager();
  if (has && manager != nullptr && manager->IsMarkingOn()) {
    ResolveProcessRecord();
    MarkProcessFile(event->GetProcessKey());
    // A listed-folder process ends the act with 0 instead of the lookup's status.
    if (MarkListedFolderProcess()) return 0;
  }
  return status;
}

uint32_t COperationInfoDataControl::ActIcDeleted() {
  CEventBase* event = GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  if (DataControlRecord* record = GetDataControlRecord();
      record != nullptr && (HighFlags(record) & kDataControlHasConfidentialMask) != 0) {
    ResolveProcessRecord();
    // A confidential record is logged when the log rule allows it, and a clipboard paste is always
    // logged.
    if (ShouldLogDataControl() || GetKind() == kOperationTypeClipboardPaste) {
      TheDataControlPort().WriteDataControlLine(*this);
    }
  }
  const std::u16string& target = event->GetTargetPath();
  // A target that still exists keeps its record; only a file that is gone has its record dropped
  // with state 2.
  if (!target.empty() && DataControlAttributes(target, event->GetUserToken()) != kDataControlInvalidAttributes) {
    return 0;
  }
  DropDataControlRecord(2);
  if (SecondAnalysisSwitchOn()) TheDataControlPort().AgentCheckPath(target);
  return 0;
}

bool COperationInfoDataControl::CheckFileMark() {
  CEventBase* event = GetEvent();
  if (event == nullptr) return false;
  const std::u16string& target = event->GetTargetPath();
  uint8_t value[kFileMarkValueSize] = {};
  uint32_t size = kFileMarkValueSize;
  // The attribute must be exactly kFileMarkValueSize bytes and equal to the mark name's bytes, as
  // MarkProcessFile writes it.
  if (ReadFileMarkEa(target.c_str(), value, &size, event->GetUserToken()) && size == kFileMarkValueSize &&
      std::equal(value, value + kFileMarkValueSize, reinterpret_cast<const uint8_t*>(kFileMarkName))) {
    OperationServices& services = TheOperationServices();
    DataControlRecord* record = nullptr;
    uint8_t found = 0;
    if (OperationSucceeded(FindDataControlRecordForPath(target, &record, &found, 0)) && record != nullptr) {
      const uint64_t flags = services.DataControlRecordFlags(record);
      const uint64_t marked = flags | (static_cast<uint64_t>(kDataControlMarked) << 32);
      // The marked bit is written and the record released as modified only when it was not set
      // yet.
      if (marked != flags) services.SetDataControlRecordFlags(record, marked);
      services.ReleaseDataControlRecord(record, marked != flags ? kRecordModified : kRecordUnchanged);
    }
    SetClassification(kDataControlClassification);
  }
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  const std::u16string& image = event->GetImagePath();
  // A process from a P2 folder other than explorer has the target remembered under its process key
  // for MarkProcessFile; only then is true returned.
  if (config != nullptr && DataControlFolderInList(image, config->P2) &&
      !EqualsNoCaseW(image, kDataControlExplorerImage)) {
    if (OperationGlobals* globals = TheOperationGlobals(); globals != nullptr) {
      globals->dataControlProcesses.Update(event->GetProcessKey(), target);
    }
    return true;
  }
  return false;
}

bool COperationInfoDataControl::IsExcluded() {
  if (CEventBase* event = GetEvent(); event != nullptr) {
    const uint32_t attributes = DataControlAttributes(event->GetTargetPath(), event->GetUserToken());
    // A non-directory with a recall attribute is excluded before any other test.
    if (attributes != kDataControlInvalidAttributes && (attributes & kDataControlDirectory) == 0 &&
        (attributes & kDataControlRecallMask) != 0) {
      return true;
    }
  }
  if (COperationInfoBase::IsExcluded()) return true;
  CDataControlMngr* manager = TheDataControlManager();
  // While the manager's worker runs, every operation is excluded unless the worker queue switch
  // reads false.
  if (manager != nullptr && manager->IsWorkerStarted()) return !DataControlItemFalse(kItemWorkerQueueSwitch);
  return false;
}

bool COperationInfoDataControl::IsExcludedPath(std::u16string_view path) {
  CDataControlMngr* manager = TheDataControlManager();
  if (manager == nullptr) return false;
  // Exclusion order: extension list, then name patterns matched with PathMatchSpecW against the
  // last path part, then path specs with the user name.
  if (manager->IsExtensionInList(kItemExcludedExtensions, FileExtensionWithoutDot(path))) return true;
  const size_t slash = path.find_last_of(u'\\');
  const std::u16string name(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
  for (const std::u16string& pattern : manager->List(kItemExcludedNames)) {
    if (Os::PathMatchSpecW(name.c_str(), pattern.c_str())) return true;
  }
  const std::vector<std::u16string> paths = manager->List(kItemExcludedPaths);
  return !paths.empty() && MatchesPathSpecList(path, paths, nullptr, GetUserName());
}

bool COperationInfoDataControl::ShouldLogDataControl() {
  if (DataControlItemFalse(kItemDataControlLogging)) return false;
  CEventBase* event = GetEvent();
  if (event == nullptr) return false;
  DataControlRecord* record = GetDataControlRecord();
  DataControlPort& port = TheDataControlPort();
  const uint32_t kind = GetKind();
  // Opens and on-demand scans are never logged; they only clear the record's second flags, marking
  // it modified when there were any.
  if (kind == kOperationTypeIcOpened || kind == kOperationTypeIcOnDemand) {
    if (record == nullptr) return false;
    const uint32_t second = port.SecondFlags(record);
    port.SetSecondFlags(record, 0);
    if (second != 0) port.SetModified(record, true);
    return false;
  }
  if (record == nullptr) return false;
  const uint32_t high = HighFlags(record);
  if ((high & kDataControlHasConfidentialMask) != 0) {
    // Confidential content is logged unless the reader is the search indexer, explorer opens a
    // compound file, a changed close is not yet discovered, or the path is excluded.
    if (DataControlEndsWithNoCase(event->GetImagePath(), kDataControlSearchIndexer)) return false;
    if (kind == kOperationTypeCompoundOpened &&
        EqualsNoCaseW(GetCanonicalProcessPath(false), kDataControlExplorerCanonical)) {
      return false;
    }
    if (kind == kOperationTypeCloseModifiedIc && (high & kDataControlDiscoveryDone) == 0) return false;
    return !IsExcludedPath(event->GetTargetPath());
  }
  // Content that lost its confidential state is logged once its "gone" bit is set, unless the path
  // is excluded.
  if ((port.SecondFlags(record) & kDataControlSecondGone) != 0) return !IsExcludedPath(event->GetTargetPath());
  return false;
}

uint32_t COperationInfoDataControl::WriteDataControlLog() {
  // A failed log write gives kDataControlFailed.
  return TheDataControlPort().WriteDataControlLine(*this) ? 0 : kDataControlFailed;
}

}  // namespace Vexo::Controller
