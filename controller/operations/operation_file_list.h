// The per-operation file list: who opened which process. Each recorded open
// keeps the acting process (key, image path, hashes) and the opened one
// (key, image path, hashes, the operation's verdict fields). Entries are
// keyed by the acting image's canonical path, or, when the opened path
// holds the file-list marker, by that path: such an entry re-attributes
// later operations on the marked path to the process recorded for it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;
struct RestoredSampleItem;

// The marker a target path must hold (lower-cased, as a substring) for its
// entry to be keyed by that path.
inline constexpr std::u16string_view kFileListMarkerToken = u"5f3c9a0e7b2d4168a9c0e1f27d8b6a43";

inline constexpr uint64_t kFileListRecordedFlags = 0x4000;
inline constexpr uint32_t kFileListDefaultResultCode = 26;

struct FileListEntry {
  std::array<uint8_t, 16> processMd5{};
  std::array<uint8_t, 16> objectMd5{};
  std::u16string processPath;
  std::u16string targetPath;
  uint64_t processKey = 0;
  uint64_t processFlags = 0;
  uint64_t targetKey = 0;
  uint64_t targetFlags = 0;
  std::array<uint8_t, 32> processSha256{};
  std::array<uint8_t, 32> objectSha256{};
  uint32_t detectionCode = 0;
  uint32_t resultCode = kFileListDefaultResultCode;
  uint32_t classification = 0;
  uint8_t recordState = 0;
  uint64_t objectRecordValue = 0;
  int64_t fileSize = 0;
};

// The process-wide list; every access copies under its one lock.
class OperationFileList {
 public:
  void Put(const std::u16string& key, const FileListEntry& entry);
  void Remove(const std::u16string& key);
  std::optional<FileListEntry> Find(const std::u16string& key) const;
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex m_lock;
  std::map<std::u16string, FileListEntry> m_entries;
};

OperationFileList& TheOperationFileList();

// Stores the operation's entry; false (nothing stored) without a process key.
bool RecordOperationFile(COperationInfoBase& operation);
// Re-attributes an operation on a marked path to the recorded process, or
// gives an unmarked one its detection as reason code. True when it changed
// the operation.
bool RestoreOperationFromFileList(COperationInfoBase& operation);
// A restored item whose earlier (object) path holds the marker takes over
// the process recorded under the bare marker; the entry under its earlier
// path is removed.
void FillStateRecordFromFileList(RestoredSampleItem& item);
// The operation's target process key, stored whatever the operation type.
void SetOperationRecordId(COperationInfoBase& operation, uint64_t id);

}  // namespace Vexo::Controller
