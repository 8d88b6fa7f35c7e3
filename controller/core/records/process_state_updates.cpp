/*
 * Builds the restored-sample table's record for an answered operation and stores it under a chosen
 * path key. FillProcessStateRecord takes the acting process's hashes, flags and state from its
 * image file record, then the object's hashes, detection, time and size, choosing between the
 * operation's own record and its object record. File record fields are read through the operation
 * services. AddOrUpdateProcessState picks the key and hands the fill to the process state table as
 * a callback.
 */
#include "controller/core/records/process_state_updates.h"

#include <algorithm>
#include <span>

#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/channels/process_state_table.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

// Detection codes that say nothing of their own: the reason code stands in.
constexpr uint32_t kPlaceholderDetections[] = {0, 0x00796ED8, 0x014E70A2};

// The records are read through the operation services (the record tables'
// accessors), as the operation reads them.
template <size_t N>
void CopyIfNotZero(const std::array<uint8_t, N>& from, std::array<uint8_t, N>& out) {
  // An all-zero source leaves out as it was, so a record being updated keeps a hash it already
  // holds instead of losing it to an empty one.
  if (std::any_of(from.begin(), from.end(), [](uint8_t byte) { return byte != 0; })) out = from;
}

}  // namespace

void FillProcessStateRecord(COperationInfoBase& operation, ProcessStateRecord& record) {
  CEventBase* event = operation.GetEvent();
  FileRecord* image = operation.GetProcessRecord();
  OperationServices& services = TheOperationServices();
  // The flags are read before the process record is resolved below, so a record resolved late
  // leaves these flags at 0.
  record.process.flags = image != nullptr ? services.FileRecordFlags(image) : 0;
  record.object.flags = operation.GetRecordFlags() | operation.GetOperationFlags();

  if (image == nullptr) {
    // Resolving here lets the hashes and state below come from the process record when the
    // operation had none yet.
    ResolveProcessRecord(operation);
    image = operation.GetProcessRecord();
  }
  // The canonical image path names no file that can be read: the hashes
  // come from the image path itself.
  if (image != nullptr && event != nullptr) operation.EnsureRecordHashes(event->GetImagePath(), image, true, false);
  if (image != nullptr) {
    record.process.md5 = services.FileRecordMd5(image);
    record.process.blake2s = services.FileRecordBlake2(image);
    record.process.sha256 = services.FileRecordSha256(image);
  } else {
    record.process.md5 = {};
    record.process.blake2s = {};
    record.process.sha256 = {};
  }
  record.process.path = event != nullptr ? event->GetCanonicalImagePath() : std::u16string();
  record.process.key = event != nullptr ? event->GetProcessKey() : 0;

  operation.EnsureObjectHashes(true);
  FileRecord* own = operation.GetOwnRecord();
  FileRecord* object = operation.GetObjectRecord();
  // The MD5 and the other hashes choose the own record under different tests:
  // OwnRecordStandsForObject for the MD5, PrefersOwnRecord for BLAKE2s and SHA-256. Either falls
  // back to the object record when own is null.
  const FileRecord* md5Source = OwnRecordStandsForObject(operation) && own != nullptr ? own : object;
  const FileRecord* hashSource = operation.PrefersOwnRecord() && own != nullptr ? own : object;
  if (md5Source != nullptr)
    CopyIfNotZero(services.FileRecordMd5(const_cast<FileRecord*>(md5Source)), record.object.md5);
  if (hashSource != nullptr) {
    FileRecord* source = const_cast<FileRecord*>(hashSource);
    CopyIfNotZero(services.FileRecordBlake2(source), record.object.blake2s);
    CopyIfNotZero(services.FileRecordSha256(source), record.object.sha256);
  }
  record.object.path = event != nullptr ? event->GetCanonicalTargetPath() : std::u16string();
  record.object.key = event != nullptr ? event->GetTargetProcessKey() : 0;

  const FileRecord* detectionSource = operation.PrefersOwnRecord() && own != nullptr ? own : object;
  uint32_t detection = operation.GetDetectionCode();
  // The operation's own code wins; the file record's detection is read only when that code is 0.
  if (detection == 0 && detectionSource != nullptr) {
    detection = services.FileRecordDetection(const_cast<FileRecord*>(detectionSource));
  }
  // Example: a code of 0 from both the operation and the record is in the placeholder list, so the
  // reason code is stored instead.
  if (std::find(std::begin(kPlaceholderDetections), std::end(kPlaceholderDetections), detection) !=
      std::end(kPlaceholderDetections)) {
    detection = operation.GetReasonCode();
  }
  record.detectionCode = detection;
  // The answer's result code is kept as the operation's log action.
  record.resultCode = operation.GetLogAction();
  record.classification = operation.GetClassification();

  record.process.state = image != nullptr ? services.FileRecordState(image) : 0;
  record.object.state = operation.GetRecordState();
  // For on-access file opens, the object's value is the path record's stamp. Otherwise it is the
  // object record's file time, and 0 when there is no object record.
  if (event != nullptr && event->GetOperationType() == kOperationTypeOpenOnAccessFile) {
    const PathRecord* path = operation.GetPathRecord();
    record.object.value = path != nullptr ? ImageU64(path->image, kPathStampOffset) : 0;
  } else {
    record.object.value = object != nullptr ? services.FileRecordFileTime(object) : 0;
  }
  record.object.size = static_cast<int64_t>(operation.GetFileSize());
  record.user = operation.GetUserName();
  record.commandLine = event != nullptr ? event->GetCommandLine() : std::u16string();
}

void AddOrUpdateProcessState(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return;
  std::u16string key = event->GetCanonicalTargetPath();
  if (FileRecord* image = operation.GetProcessRecord()) {
    const uint8_t state = TheOperationServices().FileRecordState(image);
    // Any other state, or no process record, leaves the target path as the key.
    if (state == 2 || state == 3 || state == 6 || state == 7) key = event->GetCanonicalImagePath();
  }
  // The callback captures the operation by reference, so it is valid only while this call's
  // operation lives.
  TheProcessStateTable().AddOrUpdate(key, [&operation](ProcessStateRecord& record) {
    FillProcessStateRecord(operation, record);
  });
}

}  // namespace Vexo::Controller
