/*
 * Implements the operations' services over the controller library's shared state. This covers the
 * record tables and their file, path and data-control records, the host's process history, the
 * status worker, the behaviour object's switches, the hash knowledge cache, the canonizer and the
 * event-log map. TheOperationServicesAdapter returns one function-local adapter, which fetches
 * what it needs from ControllerLibrary() at call time. Many methods give a neutral answer when a
 * piece is absent: 0, false, empty, kRecordStatusFailed or 0x80000000. File record fields are read
 * and written under the record's field lock. Path and data-control record fields are touched
 * without one. Most setters compare first and mark the record modified only on a change.
 */
#include "controller/core/services/operation_services_adapter.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

#include "controller/core/analysis/autorun_detection.h"
#include "controller/core/records/cached_file_hashes.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/dispatch/event_kind_mapping.h"
#include "controller/core/records/hash_state_records.h"
#include "controller/core/analysis/host_verdict_request.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/dispatch/process_identity.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/core/monitors/status_worker.h"
#include "controller/log/av_operation_line.h"
#include "controller/log/event_log_map.h"
#include "controller/log/log_object.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/text_encoding.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {
namespace {

// A file record's fields are read and changed under its field lock: other
// holders may be changing them.
template <size_t N>
std::array<uint8_t, N> ImageBytes(const FileRecord* record, uint32_t offset) {
  // Zero-filled first, so a null record yields N zero bytes, the same all-zero form
  // FileRecordFacts counts as a missing hash.
  std::array<uint8_t, N> bytes{};
  if (record == nullptr) return bytes;
  std::lock_guard hold(record->fieldLock);
  std::copy_n(record->image.begin() + offset, N, bytes.begin());
  return bytes;
}

// Each of these helpers takes the lock for a single read, so two separate calls may see values
// from different moments; FileRecordFacts reads several fields under one hold for that reason.
uint32_t ServicesRecordU32(const FileRecord* record, uint32_t offset) {
  if (record == nullptr) return 0;
  std::lock_guard hold(record->fieldLock);
  return ImageU32(record->image, offset);
}

uint64_t ServicesRecordU64(const FileRecord* record, uint32_t offset) {
  if (record == nullptr) return 0;
  std::lock_guard hold(record->fieldLock);
  return ImageU64(record->image, offset);
}

uint8_t ServicesRecordByte(const FileRecord* record, uint32_t offset) {
  if (record == nullptr) return 0;
  std::lock_guard hold(record->fieldLock);
  return record->image[offset];
}

// The image offset and width of a numbered file record field the
// operations assign.
struct NumberedField {
  // The field number as the operations pass it to SetFileRecordNumber; width is 4 or 8 bytes.
  uint32_t field;
  uint32_t offset;
  uint32_t width;
};
// SetFileRecordNumber can set only these five numbers. A 4-byte field keeps the low 32 bits of the
// value. Field 8 writes 8 bytes at kFileVerdictTimeOffset, which FileRecordLastAnalysisTime reads
// back.
constexpr NumberedField kNumberedFileFields[] = {
    {3, kFileClassOffset, 4},       {5, kFileDetectionOffset, 4},   {6, kFileSecondValueOffset, 4},
    {8, kFileVerdictTimeOffset, 8}, {15, kFileThirdValueOffset, 4},
};

// Null while the library holds no record tables; callers below check it or pass it on.
RecordTableSet* Tables() { return ControllerLibrary().recordTables.get(); }

class OperationServicesAdapter final : public OperationServices {
 public:
  HostTimeService* TimeService() override { return ControllerLibrary().timeService.load(); }
  // True only when the chosen controller generation is R16.
  bool IsNewerGeneration() override { return ChosenGeneration() == ControllerGeneration::R16; }
  IConfigurable* Configuration() override { return ControllerLibrary().store; }
  CConfigMgrPLG* ConfigManager() override { return ControllerLibrary().configManager.get(); }
  bool IsImportantEventKind(uint32_t kind) override { return IsImportantKind(kind); }
  // The status worker's interval table (0 without a worker or a table).
  uint64_t RecheckIntervalSeconds(uint8_t state, uint64_t ageSeconds) override {
    // Held gives a shared_ptr, keeping the worker alive for the call even if the library lets go
    // of it meanwhile.
    const std::shared_ptr<StatusWorker> worker = ControllerLibrary().statusWorker.Held();
    if (worker == nullptr) return 0;
    // Ages above INT64_MAX are clamped so the signed parameter never turns negative. A negative
    // interval from the worker is raised to 0 before the unsigned return. An age of 2^64-1 is
    // passed as INT64_MAX.
    const int64_t age = ageSeconds > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ageSeconds);
    return static_cast<uint64_t>(std::max<int64_t>(worker->RecheckIntervalSeconds(state, age), 0));
  }
  void AddStatusItem(FileRecord* record, std::u16string_view path) override {
    const std::shared_ptr<StatusWorker> worker = ControllerLibrary().statusWorker.Held();
    if (worker != nullptr && record != nullptr) worker->AddStatusItem(*record, path);
  }

  // --- Record tables ---
  void ReleaseFileRecord(FileRecord* record, uint32_t state) override { Controller::ReleaseFileRecord(record, state); }
  void ReleasePathRecord(PathRecord* record, uint32_t state) override { Controller::ReleasePathRecord(record, state); }
  void ReleaseDataControlRecord(DataControlRecord* record, uint32_t state) override {
    Controller::ReleaseDataControlRecord(record, state);
  }
  // An own file record is made by the acts (MakeOwnFileRecord) in no table.
  void FreeOwnFileRecord(FileRecord* record) override { delete record; }
  DataControlRecord* MakeOwnDataControlRecord(uint32_t highFlags, std::u16string_view text) override {
    // nothrow allocation: an out-of-memory failure returns null instead of throwing. The caller
    // owns the record until FreeOwnDataControlRecord, and highFlags land in the high flag word.
    auto* record = new (std::nothrow) DataControlRecord({}, 0);
    if (record == nullptr) return nullptr;
    TrackedRecord::AddFlags(*record, 0, highFlags);
    TrackedRecord::SetShortName(*record, text);
    return record;
  }
  void FreeOwnDataControlRecord(DataControlRecord* record) override { delete record; }
  // A file record's modified flag is read under its field lock, while a data-control record's,
  // below, is read without one.
  bool IsFileRecordModified(FileRecord* record) override {
    if (record == nullptr) return false;
    std::lock_guard hold(record->fieldLock);
    return record->modified != 0;
  }
  bool IsDataControlRecordModified(DataControlRecord* record) override {
    return record != nullptr && record->modified != 0;
  }
  std::array<uint8_t, 16> FileRecordKey(FileRecord* record) override { return ImageBytes<16>(record, kFileKeyOffset); }
  uint32_t FileRecordClass(FileRecord* record) override { return ServicesRecordU32(record, kFileClassOffset); }
  uint8_t FileRecordState(FileRecord* record) override { return ServicesRecordByte(record, kFileStateOffset); }
  uint32_t FileRecordDetection(FileRecord* record) override { return ServicesRecordU32(record, kFileDetectionOffset); }
  uint8_t FileRecordField7(FileRecord* record) override { return ServicesRecordByte(record, kFileUnknownMarkOffset); }
  void SetFileRecordField7(FileRecord* record, uint8_t value) override {
    if (record == nullptr) return;
    std::lock_guard hold(record->fieldLock);
    // An unchanged value returns early, leaving the modified flag as it was.
    if (record->image[kFileUnknownMarkOffset] == value) return;
    record->image[kFileUnknownMarkOffset] = value;
    record->modified = 1;
  }
  uint64_t FileRecordLastAnalysisTime(FileRecord* record) override {
    return ServicesRecordU64(record, kFileVerdictTimeOffset);
  }
  uint64_t FileRecordFlags(FileRecord* record) override { return FileRecordFlagsOf(record); }
  void SetFileRecordFlagBits(FileRecord* record, uint64_t bits) override { SetFileRecordFlagWord(record, bits); }
  uint64_t FileRecordCreationTime(FileRecord* record) override {
    return ServicesRecordU64(record, kFileCreationOffset);
  }
  uint64_t FileRecordFileTime(FileRecord* record) override { return ServicesRecordU64(record, kFileStampOffset); }
  void SetFileRecordFileTime(FileRecord* record, uint64_t fileTime) override {
    if (record == nullptr) return;
    std::lock_guard hold(record->fieldLock);
    if (ImageU64(record->image, kFileStampOffset) == fileTime) return;
    SetImageU64(record->image, kFileStampOffset, fileTime);
    record->modified = 1;
  }
  std::array<uint8_t, 16> FileRecordMd5(FileRecord* record) override { return ImageBytes<16>(record, kFileMd5Offset); }
  uint64_t PathRecordFlags(PathRecord* record) override { return PathRecordFlagsOf(record); }
  uint64_t DataControlRecordFlags(DataControlRecord* record) override {
    return record != nullptr ? Controller::DataControlRecordFlags(*record) : 0;
  }
  void SetDataControlRecordFlags(DataControlRecord* record, uint64_t flags) override {
    if (record != nullptr) {
      // The 64-bit value is split into two words: 0x0000000200000001 gives low 1 and high 2.
      TrackedRecord::SetFlags(*record, static_cast<uint32_t>(flags), static_cast<uint32_t>(flags >> 32));
    }
  }

  int32_t FindOrCreateFileRecord(const std::array<uint8_t, 16>& key, FileRecord** out, uint8_t existingOnly,
                                 uint8_t* found) override {
    // out and found are reset before any check, so callers see null and 0 on every failure path.
    // Missing tables or a null out give kRecordStatusFailed.
    if (out != nullptr) *out = nullptr;
    if (found != nullptr) *found = 0;
    RecordTableSet* tables = Tables();
    if (tables == nullptr || out == nullptr) return kRecordStatusFailed;
    return tables->FindOrCreateFileRecord(key.data(), out, existingOnly, found);
  }
  // Same pattern as the file lookup. Here found comes before existingOnly, and both are passed in
  // the tables' own order.
  int32_t FindDataControlRecordForPath(std::u16string_view path, DataControlRecord** out, uint8_t* found,
                                       uint8_t existingOnly) override {
    if (out != nullptr) *out = nullptr;
    if (found != nullptr) *found = 0;
    RecordTableSet* tables = Tables();
    if (tables == nullptr || out == nullptr) return kRecordStatusFailed;
    return tables->FindDataControlRecordForPath(path, out, found, existingOnly);
  }
  std::array<uint8_t, 32> FileRecordBlake2(FileRecord* record) override {
    return ImageBytes<32>(record, kFileBlake2Offset);
  }
  std::array<uint8_t, 32> FileRecordSha256(FileRecord* record) override {
    return ImageBytes<32>(record, kFileSha256Offset);
  }
  uint32_t FileRecordStatus(FileRecord* record) override { return ServicesRecordU32(record, kFileStatusOffset); }
  FileRecordLookupFacts FileRecordFacts(FileRecord* record) override {
    FileRecordLookupFacts facts;
    if (record == nullptr) return facts;
    // A hash counts as missing when every byte in its range is zero, such as 16 zero MD5 bytes.
    const auto missing = [record](uint32_t offset, size_t size) {
      const auto begin = record->image.begin() + offset;
      return std::all_of(begin, begin + size, [](uint8_t byte) { return byte == 0; });
    };
    // One lock hold covers status, state and all three hash checks, so the facts agree with each
    // other; a null record gives default facts.
    std::lock_guard hold(record->fieldLock);
    facts.status = ImageU32(record->image, kFileStatusOffset);
    facts.state = record->image[kFileStateOffset];
    facts.md5Missing = missing(kFileMd5Offset, 16);
    facts.blake2sMissing = missing(kFileBlake2Offset, 32);
    facts.sha256Missing = missing(kFileSha256Offset, 32);
    return facts;
  }
  bool SetFileRecordMd5(FileRecord* record, const uint8_t md5[16]) override {
    return record != nullptr && Controller::SetFileRecordMd5(*record, md5);
  }
  void SetFileRecordBlake2(FileRecord* record, const uint8_t value[32]) override {
    if (record != nullptr) Controller::SetFileRecordBlake2(*record, value);
  }
  void SetFileRecordAuxHash(FileRecord* record, const uint8_t value[32]) override {
    if (record != nullptr) Controller::SetFileRecordAuxHash(*record, value);
  }
  void SetFileRecordStatus(FileRecord* record, uint32_t status) override {
    if (record != nullptr) Controller::SetFileRecordStatus(*record, status);
  }
  void SetFileRecordState(FileRecord* record, uint8_t state) override {
    if (record != nullptr) Controller::SetFileRecordState(*record, state);
  }
  void SetFileRecordShortText(FileRecord* record, std::u16string_view text) override {
    if (record != nullptr) Controller::SetFileRecordShortText(*record, text);
  }
  std::u16string FileRecordShortText(FileRecord* record) override {
    return record != nullptr ? Controller::FileRecordShortText(*record) : std::u16string();
  }
  void ChangeFileRecordFlags(FileRecord* record, uint64_t clear, uint64_t set) override {
    if (record == nullptr) return;
    std::lock_guard hold(record->fieldLock);
    const uint64_t old = ImageU64(record->image, kFileFlagsOffset);
    // Clear is applied before set, so a bit in both ends up set. Old 0b0110, clear 0b0100 and set
    // 0b0001 give 0b0011.
    const uint64_t flags = (old & ~clear) | set;
    if (old == flags) return;
    SetImageU64(record->image, kFileFlagsOffset, flags);
    record->modified = 1;
  }
  bool ClaimFileRecordFlagBits(FileRecord* record, uint64_t bits) override {
    if (record == nullptr) return false;
    std::lock_guard hold(record->fieldLock);
    const uint64_t flags = ImageU64(record->image, kFileFlagsOffset);
    // Test-and-set under the lock: fails when any requested bit is already set, so of two callers
    // claiming the same bit only one gets true. Old 0b01 with bits 0b11 gives false.
    if ((flags & bits) != 0) return false;
    SetImageU64(record->image, kFileFlagsOffset, flags | bits);
    record->modified = 1;
    return true;
  }
  void SetFileRecordNumber(FileRecord* record, uint32_t field, uint64_t value) override {
    if (record == nullptr) return;
    std::lock_guard hold(record->fieldLock);
    // A field number not in the table falls through the loop, changing nothing and leaving the
    // modified flag alone.
    for (const NumberedField& row : kNumberedFileFields) {
      if (row.field != field) continue;
      if (row.width == 8) {
        if (ImageU64(record->image, row.offset) == value) return;
        SetImageU64(record->image, row.offset, value);
      } else {
        // For 4-byte fields both the comparison and the write use the low 32 bits, so a value
        // differing only above bit 31 is treated as unchanged.
        if (ImageU32(record->image, row.offset) == static_cast<uint32_t>(value)) return;
        SetImageU32(record->image, row.offset, static_cast<uint32_t>(value));
      }
      record->modified = 1;
      return;
    }
  }
  uint32_t RecordStoreVersion() override {
    const AgentInterfaceTable* agent = ControllerLibrary().agentInterfaces.get();
    // 0 when there is no agent interface table or it has no record store.
    return agent != nullptr && agent->recordStore != nullptr ? agent->recordStoreVersion : 0;
  }
  bool ComputeFileHashes(std::u16string_view path, uint8_t* md5, uint8_t* blake2s, uint8_t* sha256, Os::HANDLE token,
                         bool cacheOnly) override {
    return Controller::ComputeFileHashes(Tables(), path, md5, blake2s, sha256, token, cacheOnly);
  }
  // The programs registered to run script files, by their MD5.
  bool CacheRegistryHashValue(std::u16string_view keyPath,
                              std::map<std::array<uint8_t, 16>, std::u16string>& table) override {
    return RecordInterpreterHash(table, keyPath);
  }
  bool HashStatesAvailable() override { return Tables() != nullptr; }
  uint32_t SetHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t high) override {
    // The two halves form the low-then-high word pair the hash-state helpers take;
    // TestHashStateFlags builds its mask the same way.
    const uint32_t bits[2] = {low, high};
    return Controller::SetProcessRecordFlags(Tables(), md5, bits);
  }
  uint32_t SetHashStateWord(const uint8_t md5[16], uint32_t state) override {
    return Controller::SetProcessRecordState(Tables(), md5, &state);
  }
  uint32_t GetHashStateWord(const uint8_t md5[16]) override { return Controller::GetProcessRecordState(Tables(), md5); }
  uint32_t TestHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t high) override {
    const uint32_t mask[2] = {low, high};
    return Controller::TestProcessRecordFlags(Tables(), md5, mask);
  }
  void EnsureHashState(const uint8_t md5[16]) override { Controller::EnsureProcessRecord(Tables(), md5); }
  bool ProcessHistoryAvailable() override {
    const ControllerLibraryState& library = ControllerLibrary();
    // The history counts as available only when the service is present and not flagged
    // unavailable; most history methods below check this first.
    return library.processHistory.service != nullptr && !library.processHistory.unavailable.load();
  }
  bool PathHistoryWriter(std::u16string_view path, std::u16string_view rawPath, std::u16string& writerImage) override {
    if (!ProcessHistoryAvailable()) return false;
    auto* history = static_cast<ProcessHistoryService*>(ControllerLibrary().processHistory.service.get());
    VexoPtr<HostHistoryObject> object = HistoryGetObject(history, std::u16string(path).c_str());
    // The first path is tried first. The raw path is looked up only when that found nothing and
    // the two texts differ. Only the first entry of the object is used.
    if (object == nullptr && rawPath != path) object = HistoryGetObject(history, std::u16string(rawPath).c_str());
    const HostHistoryEntry* entry = object != nullptr && object->GetEntryCount() != 0 ? object->GetEntry(0) : nullptr;
    if (entry == nullptr) return false;
    // The entry names the writing process; its image path is the process's.
    const VexoPtr<HostProcessObject> writer = HistoryGetProcess(history, entry->id);
    const char16_t* image = writer != nullptr ? writer->GetImagePath() : nullptr;
    // True is returned even when the writing process is no longer in the history; the image is
    // then empty.
    writerImage = image != nullptr ? std::u16string(image) : std::u16string();
    return true;
  }
  bool PathHistoryWriterProcess(std::u16string_view path, std::u16string& writerImage, uint64_t& writerKey) override {
    // Zeroed first, so writerKey is 0 on any false return. It becomes the entry's id even when
    // that process cannot be found, and there is no raw-path fallback here.
    writerKey = 0;
    if (!ProcessHistoryAvailable()) return false;
    auto* history = static_cast<ProcessHistoryService*>(ControllerLibrary().processHistory.service.get());
    const VexoPtr<HostHistoryObject> object = HistoryGetObject(history, std::u16string(path).c_str());
    const HostHistoryEntry* entry = object != nullptr && object->GetEntryCount() != 0 ? object->GetEntry(0) : nullptr;
    if (entry == nullptr) return false;
    writerKey = entry->id;
    const VexoPtr<HostProcessObject> writer = HistoryGetProcess(history, entry->id);
    const char16_t* image = writer != nullptr ? writer->GetImagePath() : nullptr;
    writerImage = image != nullptr ? std::u16string(image) : std::u16string();
    return true;
  }
  bool RequestHostVerdict(std::u16string_view path, uint8_t flag, uint8_t& verdictClass) override {
    return Controller::RequestHostVerdict(ControllerAnalysisService(), std::u16string(path), 0, flag, verdictClass);
  }
  // An unchecked cast of the stored service; callers check ProcessHistoryAvailable before using
  // it.
  static ProcessHistoryService* History() {
    return static_cast<ProcessHistoryService*>(ControllerLibrary().processHistory.service.get());
  }
  bool QueuesStopped() override {
    const COrlendaController* controller = ControllerLibrary().controller.get();
    // False without a controller, so queues count as running when there is none.
    return controller != nullptr && controller->QueuesStopped();
  }
  SharedAnalysisServiceHolder AnalysisService() override { return ControllerAnalysisService(); }
  void MarkProcessTreeEnded(uint64_t processKey) override {
    ProcessTreeSection* tree = ControllerLibrary().processTreeSection.get();
    // Ending a tree node needs an open tree and the history to turn the process key into a uid. A
    // uid of 0 means no match, and nothing is marked.
    if (tree == nullptr || !tree->IsOpen() || !ProcessHistoryAvailable()) return;
    auto* history = static_cast<ProcessHistoryService*>(ControllerLibrary().processHistory.service.get());
    const uint64_t uid = QueryProcessUidByPid(history, processKey);
    if (uid != 0) tree->MarkProcessTreeNodeEnded(uid);
  }
  void SetPathRecordFlagBits(PathRecord* record, uint32_t low, uint32_t high) override {
    if (record != nullptr) Controller::SetPathRecordFlags(*record, low, high);
  }
  int32_t FindOrCreatePathRecordByText(std::u16string_view text, PathRecord** out, uint8_t* found) override {
    RecordTableSet* tables = Tables();
    // Without record tables the base class's own answer is used instead of failing here.
    if (tables == nullptr) return OperationServices::FindOrCreatePathRecordByText(text, out, found);
    return tables->FindOrCreatePathRecordByText(text, out, found);
  }
  int32_t FindExistingPathRecord(uint64_t key, PathRecord** out) override {
    RecordTableSet* tables = Tables();
    if (tables == nullptr) return OperationServices::FindExistingPathRecord(key, out);
    return tables->FindOrCreatePathRecord(out, 1, nullptr, key);
  }
  uint64_t PathRecordWriteTime(PathRecord* record) override {
    // Path record fields are read and written without a lock, unlike file record fields.
    return record != nullptr ? ImageU64(record->image, kPathStampOffset) : 0;
  }
  uint64_t PathRecordCreationTime(PathRecord* record) override {
    return record != nullptr ? ImageU64(record->image, kPathCreationOffset) : 0;
  }
  void SetPathRecordWriteTime(PathRecord* record, uint64_t fileTime) override {
    if (record == nullptr || ImageU64(record->image, kPathStampOffset) == fileTime) return;
    SetImageU64(record->image, kPathStampOffset, fileTime);
    record->modified = 1;
  }
  void AssignPathRecordFlags(PathRecord* record, uint64_t flags) override {
    // Compared first, so assigning the same flags leaves the modified flag untouched.
    if (record == nullptr || ImageU64(record->image, kPathFlagsOffset) == flags) return;
    SetImageU64(record->image, kPathFlagsOffset, flags);
    record->modified = 1;
  }
  void SetPathRecordNewFile(PathRecord* record, uint8_t value) override {
    // newFile is a field outside the image; setting it does not mark the record modified.
    if (record != nullptr) record->newFile = value;
  }
  std::array<uint8_t, 16> PathRecordMd5(PathRecord* record) override {
    std::array<uint8_t, 16> md5{};
    if (record != nullptr) std::copy_n(record->image.begin() + kPathMd5Offset, md5.size(), md5.begin());
    return md5;
  }
  bool HistoryProcessIdByPath(std::u16string_view path, uint64_t& processId) override {
    if (!ProcessHistoryAvailable()) return false;
    const std::u16string text(path);
    uint64_t found = 0;
    // Any non-zero status counts as failure, and processId is left as the caller had it.
    if (HistoryCollectByPath(History(), text.c_str(), found) != 0) return false;
    processId = found;
    return true;
  }
  uint64_t ResolveProcessUid(bool refresh, COperationInfoBase* operation, uint64_t processId) override {
    return Controller::ResolveProcessUid(refresh, operation, processId);
  }
  bool HistoryProcessImage(uint32_t processId, std::u16string& image) override {
    if (!ProcessHistoryAvailable()) return false;
    const VexoPtr<HostProcessObject> process = HistoryGetProcess(History(), processId);
    if (process == nullptr) return false;
    const char16_t* path = process->GetImagePath();
    // True with an empty string when the process has no image path; the command-line lookup below
    // works the same way.
    image = path != nullptr ? std::u16string(path) : std::u16string();
    return true;
  }
  bool HistoryProcessCommandLine(uint32_t processId, std::u16string& commandLine) override {
    if (!ProcessHistoryAvailable()) return false;
    const VexoPtr<HostProcessObject> process = HistoryGetProcess(History(), processId);
    if (process == nullptr) return false;
    const char16_t* text = process->GetCommandLine();
    commandLine = text != nullptr ? std::u16string(text) : std::u16string();
    return true;
  }
  // The process items of a process that used the target path, and its
  // DOMAIN\user: the history's answers, 0x80000000 without a history.
  uint32_t HistoryCollectLimited(uint32_t processId, std::u16string_view targetPath,
                                 std::vector<HistoryProcessItem>& items) override {
    if (!ProcessHistoryAvailable()) return 0x80000000;
    std::vector<ProcessHistoryItem> found;
    const std::u16string path(targetPath);
    const int32_t status = Controller::HistoryCollectLimited(History(), processId, path.c_str(), found);
    // Found items are appended after what items already holds, each moved into its domain, user
    // and third text.
    items.reserve(items.size() + found.size());
    for (ProcessHistoryItem& item : found) {
      items.push_back({std::move(item.domain), std::move(item.user), std::move(item.third)});
    }
    return static_cast<uint32_t>(status);
  }
  uint32_t HistoryCollectProcessUser(uint32_t processId, std::u16string& user) override {
    if (!ProcessHistoryAvailable()) return 0x80000000;
    return static_cast<uint32_t>(HistoryCollectProcessItems(History(), processId, user));
  }
  uint64_t HistoryRelatedProcessId(uint32_t processId) override {
    // kHistoryUnknownProcess without a history, rather than the 0x80000000 the collecting methods
    // return.
    if (!ProcessHistoryAvailable()) return kHistoryUnknownProcess;
    return HistoryGetProcessValue(History(), processId);
  }
  uint32_t HistoryCollectProcessFiles(uint32_t processId, uint64_t windowSeconds,
                                      std::vector<std::u16string>& paths) override {
    if (!ProcessHistoryAvailable()) return 0x80000000;
    return static_cast<uint32_t>(HistoryCollectProcessSince(History(), processId, paths, windowSeconds));
  }
  uint32_t HistoryWritersOfHash(const std::array<uint8_t, 16>& md5,
                                std::vector<std::pair<std::u16string, uint64_t>>& writers) override {
    if (!ProcessHistoryAvailable()) return 0x80000000;
    std::vector<HistoryProcessRef> processes;
    const int32_t status = HistoryCollectById(History(), md5.data(), processes);
    for (const HistoryProcessRef& process : processes) {
      // Processes the history gives without an object are skipped; the history's status is
      // returned even when some were skipped.
      if (process.process == nullptr) continue;
      const char16_t* image = process.process->GetImagePath();
      writers.emplace_back(image != nullptr ? std::u16string(image) : std::u16string(),
                           process.process->GetProcessId());
    }
    return static_cast<uint32_t>(status);
  }
  // The user's folders the controller's canonizer lists (the mail
  // program's secure temporary folders); none without a canonizer.
  std::vector<std::u16string> UserFolderList(std::u16string_view user) override {
    CCanonizer* canonizer = TheCanonizer();
    return canonizer != nullptr ? canonizer->GetOutlookSecureTempFolders(user) : std::vector<std::u16string>{};
  }

  // --- Behaviour log side: the event-log map and the decorations ---
  bool EnterPendingEventLog(uint64_t eventId) override { return Controller::EnterPendingEventLog(eventId); }
  void CommitEventLog(uint64_t eventId, bool logged, bool primary) override {
    // primary only matters when the event was logged.
    if (logged) {
      MarkEventLogged(eventId, primary);
    } else {
      MarkEventNotLogged(eventId);
    }
  }
  bool RelogEvent(COperationInfoBase& operation) override {
    // The event is relogged under the id held by the operation's own event-log scope.
    return RelogEventWithDecoration(operation, operation.GetEventLogScope().EventId());
  }
  std::u16string TakeEventDecoration(uint64_t eventId) override {
    // The decoration is read and then removed, so it is taken once. Its UTF-8 text comes back as
    // UTF-16.
    const std::string decoration = Controller::GetEventDecoration(eventId);
    Controller::RemoveEventDecoration(eventId);
    return Utf8ToUtf16(decoration);
  }

  // The anti-malware operation line goes to the log object; nothing while
  // there is none.
  void WriteAvOperationLine(COperationInfoBase& operation, uint32_t recordType) override {
    if (COrlendaLog* log = TheLogObject(); log != nullptr)
      Controller::WriteAvOperationLine(*log, recordType, operation);
  }

  // --- Detection settings ---
  // The hash knowledge cache's per-user path rules; without a cache the
  // callers skip the test.
  bool HashKnowledgeCacheExists() override { return TheHashKnowledgeCache() != nullptr; }
  bool MatchUserPathRule(std::u16string_view user, std::u16string_view upperPath) override {
    HashKnowledgeCache* cache = TheHashKnowledgeCache();
    return cache != nullptr && cache->MatchUserPathRule(user, upperPath);
  }
  bool HasUserPathRules(std::u16string_view user) override {
    HashKnowledgeCache* cache = TheHashKnowledgeCache();
    return cache != nullptr && cache->HasUserPathRules(user);
  }
  bool IsGlobalSwitchOn() override {
    const CBehaviorBase* behaviour = ControllerLibrary().behaviourObject.get();
    return behaviour != nullptr && behaviour->GlobalSwitch();
  }
  bool IsBehaviourSwitchOn(std::u16string_view name) override {
    const CBehaviorBase* behaviour = ControllerLibrary().behaviourObject.get();
    // "1000" .. "1007".
    if (behaviour == nullptr || name.size() != 4 || name.substr(0, 3) != u"100" || name[3] < u'0' || name[3] > u'7') {
      return false;
    }
    // The last digit is the offset from kSwitchBehaviour1000: "1003" asks for kSwitchBehaviour1000
    // + 3.
    return behaviour->BehaviourSwitch(kSwitchBehaviour1000 + (name[3] - u'0'));
  }
  bool IsNtvdmSwitchOn() override {
    const CBehaviorBase* behaviour = ControllerLibrary().behaviourObject.get();
    return behaviour != nullptr && behaviour->BehaviourSwitch(kSwitchNtvdmCheck);
  }
};

}  // namespace

OperationServices& TheOperationServicesAdapter() {
  // A function-local static: one adapter for the process, built on first call.
  static OperationServicesAdapter services;
  return services;
}

}  // namespace Vexo::Controller
