// The per-operation file list (see the header).
#include "controller/operations/operation_file_list.h"

#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/channels/process_state_table.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {

namespace {

// Expects an already lowered path; the search is a plain substring find, so the token may sit
// anywhere in the path.
bool FileListHoldsMarker(std::u16string_view lowerPath) {
  return lowerPath.find(kFileListMarkerToken) != std::u16string_view::npos;
}

// The file-kind record when the operation works on a file and has one,
// else the object record (possibly none).
FileRecord* FileListRecordByFileFlag(COperationInfoBase& operation) {
  // The own record wins only when the operation prefers it and actually has one.
  if (operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr) return operation.GetOwnRecord();
  return operation.GetObjectRecord();
}

}  // namespace

// An existing entry under the same key is overwritten.
void OperationFileList::Put(const std::u16string& key, const FileListEntry& entry) {
  std::lock_guard guard(m_lock);
  m_entries[key] = entry;
}

// Erasing an absent key does nothing.
void OperationFileList::Remove(const std::u16string& key) {
  std::lock_guard guard(m_lock);
  m_entries.erase(key);
}

// The entry is returned by value, so it stays valid after the lock is released or the key removed.
std::optional<FileListEntry> OperationFileList::Find(const std::u16string& key) const {
  std::lock_guard guard(m_lock);
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) return std::nullopt;
  return found->second;
}

size_t OperationFileList::Size() const {
  std::lock_guard guard(m_lock);
  return m_entries.size();
}

void OperationFileList::Clear() {
  std::lock_guard guard(m_lock);
  m_entries.clear();
}

// One list for the whole process, built on first use.
OperationFileList& TheOperationFileList() {
  static OperationFileList list;
  return list;
}

// Without an event there is nothing to set, and the id is silently dropped.
void SetOperationRecordId(COperationInfoBase& operation, uint64_t id) {
  if (CEventBase* event = operation.GetEvent(); event != nullptr) event->SetRecordId(id);
}

// Captures the operation's process, target, hashes and verdict into one entry; false without an
// event or with process key 0, and nothing is stored then.
bool RecordOperationFile(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const std::u16string target = ToLowerW(event->GetTargetPath());
  FileListEntry entry;
  if (event->GetProcessKey() == 0) return false;

  entry.processKey = event->GetProcessKey();
  entry.processPath = ToLowerW(event->GetCanonicalImagePath());
  // Both flag words start from the same recorded flags; `RestoreOperationFromFileList` splits each
  // 64-bit value back into halves.
  entry.processFlags = kFileListRecordedFlags;
  entry.targetKey = event->GetTargetProcessKey();
  entry.targetPath = ToLowerW(event->GetCanonicalTargetPath());
  entry.targetFlags = kFileListRecordedFlags;

  OperationServices& services = TheOperationServices();
  // The process record is resolved on demand so its hashes can be computed next; when it stays
  // null the process hashes are left empty.
  if (operation.GetProcessRecord() == nullptr) operation.ResolveProcessRecord();
  if (FileRecord* process = operation.GetProcessRecord(); process != nullptr) {
    operation.EnsureRecordHashes(event->GetImagePath(), process, false, false);
    entry.processMd5 = services.FileRecordMd5(process);
    entry.processSha256 = services.FileRecordSha256(process);
  }

  operation.EnsureObjectHashes(false);
  FileRecord* own = operation.GetOwnRecord();
  // The MD5 and SHA-256 can come from different records: MD5 from the own record only when it
  // stands for the object, SHA-256 from the record `FileListRecordByFileFlag` picks.
  FileRecord* md5Source = own != nullptr && OwnRecordStandsForObject(operation) ? own : operation.GetObjectRecord();
  if (md5Source != nullptr) entry.objectMd5 = services.FileRecordMd5(md5Source);
  FileRecord* byFlag = FileListRecordByFileFlag(operation);
  if (byFlag != nullptr) entry.objectSha256 = services.FileRecordSha256(byFlag);

  entry.detectionCode = operation.GetDetectionCode();
  // The operation's own detection code comes first; the record's detection fills in only when that
  // code is 0.
  if (entry.detectionCode == 0 && byFlag != nullptr) entry.detectionCode = services.FileRecordDetection(byFlag);
  entry.resultCode = operation.GetLogAction();
  entry.classification = operation.GetClassification();
  entry.recordState = operation.GetRecordState();
  if (FileRecord* object = operation.GetObjectRecord(); object != nullptr) {
    entry.objectRecordValue = services.FileRecordFileTime(object);
  }
  entry.fileSize = static_cast<int64_t>(operation.GetFileSize());

  // Marked targets are keyed by their lowered target path, which is what the restore looks up;
  // other operations are keyed by the canonical image path as it stands.
  const std::u16string key = FileListHoldsMarker(target) ? target : event->GetCanonicalImagePath();
  OperationFileList& list = TheOperationFileList();
  list.Remove(key);
  list.Put(key, entry);
  return true;
}

// The detection is looked for in order: the operation's own code, then the record picked by the
// file flag, then the process record.
bool RestoreOperationFromFileList(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  OperationServices& services = TheOperationServices();
  uint32_t detection = operation.GetDetectionCode();
  if (detection == 0) {
    if (FileRecord* byFlag = FileListRecordByFileFlag(operation); byFlag != nullptr) {
      detection = services.FileRecordDetection(byFlag);
    }
  }
  if (detection == 0 && operation.GetProcessRecord() != nullptr) {
    detection = services.FileRecordDetection(operation.GetProcessRecord());
  }

  const std::u16string target = ToLowerW(event->GetTargetPath());
  // An unmarked target never touches the list: it succeeds only with a nonzero detection, which
  // becomes the reason code.
  if (!FileListHoldsMarker(target)) {
    if (detection == 0) return false;
    operation.SetReasonCode(detection);
    return true;
  }
  const std::optional<FileListEntry> found = TheOperationFileList().Find(target);
  if (!found) return false;
  const FileListEntry& entry = *found;

  // The recorded process's record replaces the one the operation holds;
  // the operation stays unchanged when it cannot be had.
  FileRecord* recorded = nullptr;
  uint8_t recordFound = 0;
  const std::u16string processPath = entry.processPath;
  if (!OperationSucceeded(operation.ResolveFileRecord(processPath, &recorded, &recordFound, 0)) ||
      recorded == nullptr) {
    return false;
  }
  // The old process record is released unchanged before the recorded one takes its place.
  if (FileRecord* previous = operation.GetProcessRecord(); previous != nullptr) {
    services.ReleaseFileRecord(previous, kRecordUnchanged);
  }
  operation.SetProcessRecord(recorded, recordFound != 0);

  event->SetPath(entry.processPath);
  operation.ClearCanonicalProcessPath();
  // The cached MD5 text is dropped only when the new MD5 was set, so the text never goes stale
  // against the record.
  if (services.SetFileRecordMd5(recorded, entry.processMd5.data())) operation.ClearProcessMd5Text();
  services.SetFileRecordAuxHash(recorded, entry.processSha256.data());
  // The 64-bit flags split into low then high words; for example 0x0000000500000003 gives 3 and 5.
  operation.SetProcessRecordFlags(static_cast<uint32_t>(entry.processFlags),
                                  static_cast<uint32_t>(entry.processFlags >> 32));
  event->SetProcessKey(entry.processKey);
  event->SetTargetPath(entry.targetPath);
  operation.ClearCanonicalTargetPath();
  // Object hashes are restored only when the operation has an object record; the target flags
  // below are set either way.
  if (FileRecord* object = operation.GetObjectRecord(); object != nullptr) {
    services.SetFileRecordMd5(object, entry.objectMd5.data());
    services.SetFileRecordAuxHash(object, entry.objectSha256.data());
  }
  operation.SetFileRecordFlags(static_cast<uint32_t>(entry.targetFlags),
                               static_cast<uint32_t>(entry.targetFlags >> 32));
  // The recorded target process key becomes the event's record id.
  SetOperationRecordId(operation, entry.targetKey);
  return true;
}

// Copies the recorded process fields into a restored item whose object path holds the marker
// token; items without the token are left untouched.
void FillStateRecordFromFileList(RestoredSampleItem& item) {
  const std::u16string previous = ToLowerW(item.object.path);
  if (!FileListHoldsMarker(previous)) return;
  OperationFileList& list = TheOperationFileList();
  // The entry is looked up under the token itself rather than the item's path.
  const std::optional<FileListEntry> found = list.Find(std::u16string(kFileListMarkerToken));
  if (!found) return;
  item.process.path = found->processPath;
  item.process.md5Text = Md5ToHexW(found->processMd5);
  item.process.sha256Text = Sha256ToHexW(found->processSha256);
  item.process.flags = found->processFlags;
  item.process.key = found->processKey;
  // Removal uses the item's lowered path as the key.
  list.Remove(previous);
}

}  // namespace Vexo::Controller
