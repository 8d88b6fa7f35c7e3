/*
 * Keeps a bounded map from canonical path to the last stored process and object record, with a
 * deque of keys in insertion order for eviction. AddOrUpdate stores or refills a record through
 * the caller's fill function and counts its uses. RefreshFromOperation copies a stored record out,
 * completes a restored-sample item from it with FillMissingFields and the callers' actions, then
 * drops one use and forgets the record at zero. m_tableLock serialises whole add, update and
 * refresh-decrement steps, while m_mapLock guards each map and deque access.
 */
#include "controller/util/channels/process_state_table.h"

#include <algorithm>

#include "controller/util/common/util_trace.h"
#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kDetectionNotSet = 0xFFFFFFFF;

// An all-zero hash array counts as not filled, so it is not turned into text.
template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

}  // namespace

void FillMissingFields(const ProcessStatePart& source, RestoredSampleSide& side, bool copyPath) {
  if (copyPath && side.path.empty() && !source.path.empty()) side.path = source.path;
  if (side.key == 0 && source.key != 0) side.key = source.key;
  if (side.md5Text.empty() && !AllZero(source.md5)) side.md5Text = Md5ToHexW(source.md5);
  if (side.blake2sText.empty() && !AllZero(source.blake2s)) side.blake2sText = Sha256ToHexW(source.blake2s);
  if (side.sha256Text.empty() && !AllZero(source.sha256)) side.sha256Text = Sha256ToHexW(source.sha256);
  side.flags |= source.flags;
}

void ProcessStateTable::AddOrUpdate(const std::u16string& key, const FillRecord& fill) {
  std::lock_guard table(m_tableLock);
  ProcessStateRecord record;
  bool present = false;
  {
    std::lock_guard map(m_mapLock);
    const auto found = m_records.find(key);
    if (found != m_records.end()) {
      record = found->second;
      present = true;
    }
  }
  if (!present) {
    // fill runs on a local copy without m_mapLock, so map readers such as Find are not blocked by
    // it, while m_tableLock keeps any other add or update out in the meantime.
    if (fill) fill(record);
    {
      std::lock_guard map(m_mapLock);
      m_records[key] = std::move(record);
      // Only new keys are pushed, and an update does not move its key, so the back is always the
      // oldest first insertion: the 101st new key evicts the first.
      m_keys.push_front(key);
      if (m_keys.size() > kProcessStateTableLimit) {
        m_records.erase(m_keys.back());
        m_keys.pop_back();
      }
    }
    UtilTrace().Message(kTraceFlagSharedState, Os::kTraceLevelVerbose, kTraceProcessStateChanged, "ADD {}", key);
    return;
  }
  record.useCount = static_cast<uint8_t>(record.useCount + 1);
  if (fill) fill(record);
  {
    std::lock_guard map(m_mapLock);
    const auto found = m_records.find(key);
    if (found != m_records.end()) found->second = std::move(record);
  }
  UtilTrace().Message(kTraceFlagSharedState, Os::kTraceLevelVerbose, kTraceProcessStateChanged, "UPDATE {}", key);
}

void ProcessStateTable::RefreshFromOperation(RestoredSampleItem& item, const ItemAction& recordTracked,
                                             const ItemAction& reattributeToParent) {
  const std::u16string key = item.object.path;
  ProcessStateRecord record;
  {
    std::lock_guard map(m_mapLock);
    const auto found = m_records.find(key);
    // Without a record the item is left untouched and recordTracked is not called.
    if (found == m_records.end()) {
      UtilTrace().Message(kTraceFlagSharedState, Os::kTraceLevelVerbose, kTraceProcessStateChanged,
                          "no stored answer for {}", key);
      return;
    }
    record = found->second;
  }
  if (recordTracked) recordTracked(item);

  FillMissingFields(record.process, item.process, true);
  FillMissingFields(record.object, item.object, false);
  // A detection code of 0 or 0xFFFFFFFF counts as unset and takes the stored one.
  if (item.detectionCode == 0 || item.detectionCode == kDetectionNotSet) item.detectionCode = record.detectionCode;
  if (item.resultCode == kResultCodeNotSet) item.resultCode = record.resultCode;
  if (record.classification != 0) item.classification = record.classification;
  if (record.object.state != 0) item.object.state = record.object.state;
  if (record.process.state != 0) item.process.state = record.process.state;
  // The stored value is copied only when both its low and high 32-bit halves are non-zero.
  if (static_cast<uint32_t>(record.object.value) != 0 && static_cast<uint32_t>(record.object.value >> 32) != 0) {
    item.value = record.object.value;
  }
  if (record.object.size != 0) item.fileSize = static_cast<uint64_t>(record.object.size);
  if (item.user.empty()) item.user = record.user;
  // Re-attribution runs after the classification is merged, so a stored classification of 31 also
  // triggers it.
  if (item.classification == kClassificationReattribute && reattributeToParent) reattributeToParent(item);
  if (item.commandLine.empty()) item.commandLine = record.commandLine;

  // The count is taken from the stored record, so that an update between
  // the two lock sections keeps its increment.
  std::lock_guard table(m_tableLock);
  uint32_t remaining = 0;
  {
    std::lock_guard map(m_mapLock);
    const auto found = m_records.find(key);
    // The record may have been evicted or dropped in the meantime; then no use is subtracted and
    // nothing is traced.
    if (found == m_records.end()) return;
    found->second.useCount = static_cast<uint8_t>(found->second.useCount - 1);
    remaining = found->second.useCount;
    if (remaining == 0) {
      m_records.erase(found);
      const auto position = std::find(m_keys.begin(), m_keys.end(), key);
      if (position != m_keys.end()) m_keys.erase(position);
    }
  }
  UtilTrace().Message(kTraceFlagSharedState, Os::kTraceLevelVerbose, kTraceProcessStateChanged,
                      "refreshed {} (use count {})", key, remaining);
}

bool ProcessStateTable::Find(const std::u16string& key, ProcessStateRecord* out) const {
  std::lock_guard map(m_mapLock);
  const auto found = m_records.find(key);
  if (found == m_records.end()) return false;
  if (out != nullptr) *out = found->second;
  return true;
}

size_t ProcessStateTable::Size() const {
  std::lock_guard map(m_mapLock);
  return m_records.size();
}

ProcessStateTable& TheProcessStateTable() {
  static ProcessStateTable table;
  return table;
}

}  // namespace Vexo::Controller
