/*
 * ReattributeToParent moves a restored sample's blame one step up the process tree: the acting
 * process becomes the object side, and its history parent becomes the acting process. That parent
 * is described from its image's existing file record, read under the record's field lock.
 * FindExistingFileRecord derives the record key from the image's file uid the same way
 * RefreshFileRecordFromHistory does.
 */
#include "controller/core/dispatch/restored_sample_reattribution.h"

#include <span>
#include <utility>

#include "controller/core/records/process_history_queries.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/util/channels/process_state_table.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/text/text_encoding.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {
namespace {

// Result code given to every item this function handles, whether or not a parent was found.
constexpr uint32_t kResultReattributed = 1;

// The file record of a path's identity, found only (never made).
FileRecord* FindExistingFileRecord(RecordTableSet* tables, std::u16string_view path) {
  if (tables == nullptr || path.empty()) return nullptr;
  FileUid uid{};
  // An image whose file uid cannot be computed has no record.
  if (ComputeFileUid(nullptr, path, uid) != 0) return nullptr;
  uint8_t key[16];
  for (size_t word = 0; word < uid.size(); ++word) {
    for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  FileRecord* record = nullptr;
  // Mode 1 only looks the record up and never creates it, unlike RefreshFileRecordFromHistory,
  // which passes 0.
  if (tables->FindOrCreateFileRecord(key, &record, 1, nullptr) < 0) return nullptr;
  return record;
}

}  // namespace

void ReattributeToParent(ProcessHistoryService* history, RecordTableSet* tables, RestoredSampleItem& item) {
  // After the swap the process side is an empty side, so an unknown parent leaves it empty.
  item.object = std::exchange(item.process, RestoredSampleSide{});

  // The parent is looked up by the former acting process's key; 0 and kHistoryUnknownProcess both
  // mean no parent.
  const uint64_t parent = HistoryGetProcessValue(history, item.object.key);
  if (parent != 0 && parent != kHistoryUnknownProcess) {
    item.process.key = parent;
    const VexoPtr<HostProcessObject> process = HistoryGetProcess(history, static_cast<uint32_t>(parent));
    // Without an image path the side keeps an empty path, and FindExistingFileRecord returns null
    // for it.
    if (process != nullptr && process->GetImagePath() != nullptr) item.process.path = process->GetImagePath();
    if (FileRecord* record = FindExistingFileRecord(tables, item.process.path)) {
      {
        // Other holders may be changing the record's fields meanwhile.
        std::lock_guard hold(record->fieldLock);
        const std::span<const uint8_t> image(record->image);
        item.process.md5Text = Md5ToHexW(image.subspan<kFileMd5Offset, 16>());
        item.process.blake2sText = Sha256ToHexW(image.subspan<kFileBlake2Offset, 32>());
        item.process.sha256Text = Sha256ToHexW(image.subspan<kFileSha256Offset, 32>());
        item.process.flags = ImageU64(record->image, kFileFlagsOffset);
        item.process.state = record->image[kFileStateOffset];
      }
      // The record is released only after the lock scope has closed, and as unchanged because it
      // was only read.
      ReleaseFileRecord(record, kReleaseUnchanged);
    }
  }
  // These two steps run even when no parent was found.
  item.narrowText.clear();
  item.resultCode = kResultReattributed;
}

}  // namespace Vexo::Controller
