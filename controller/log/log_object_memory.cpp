/*
 * Keeps the log object's memory for its record writers, each part behind its own lock. Written
 * records sit in a vector under a mutex and are searched one by one. Application-control keys sit
 * in an ordered set under a shared mutex: readers share it and adders take it alone. Quota
 * counters are atomics in a window that the first thread past 86,400 s resets under a mutex. The
 * excluded folder is read from the manager, then stored and copied out under its own mutex.
 */
#include "controller/log/log_object_memory.h"

#include "controller/log/log_object.h"
#include "controller/rules/rules_config.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/text_compare.h"
#include "hostapi/configuration.h"
#include "managers/config_access.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kMemoryItemWrittenRecordMemory = 0x04009079;
constexpr int64_t kMemoryDataControlWindowSeconds = 86'400;
constexpr uint32_t kMemoryItemExcludedFolder = 0x03042001;

}  // namespace

uint32_t DataControlDailyLimit() {
  // The function-local static is set on the first call only, so the edition is asked once per
  // process.
  static const uint32_t limit = IsServerEdition() ? 20'000u : 10'000u;
  return limit;
}

LogObjectMemory::LogObjectMemory() : m_quotaWindowStart(Os::SystemUnixTime()) {}

bool LogObjectMemory::IsNewProcessRecord(uint64_t key, uint32_t value, std::u16string_view text) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  bool on = false;
  // A missing service, a negative read status or a switched-off item all store nothing and answer
  // true.
  if (configuration == nullptr ||
      static_cast<int32_t>(GetConfigBoolValue(configuration.get(), 0, kMemoryItemWrittenRecordMemory, &on)) < 0 ||
      !on) {
    return true;
  }
  std::lock_guard lock(m_writtenLock);
  // Entries are never removed here, so each check walks every record kept so far.
  for (const WrittenRecord& written : m_written) {
    if (written.key == key && written.value == value && EqualsNoCaseW(written.text, text)) return false;
  }
  m_written.push_back({key, value, std::u16string(text)});
  return true;
}

size_t LogObjectMemory::WrittenRecordCount() {
  std::lock_guard lock(m_writtenLock);
  return m_written.size();
}

bool LogObjectMemory::InsertAppControlKey(const std::u16string& key) {
  {
    std::shared_lock shared(m_keyLock);
    if (m_appControlKeys.contains(key)) return false;
  }
  std::unique_lock exclusive(m_keyLock);
  // Another thread may add the same key between the two holds; insert then answers false, so only
  // one caller gets true.
  return m_appControlKeys.insert(key).second;
}

bool LogObjectMemory::HasAppControlKey(const std::u16string& key) {
  std::shared_lock shared(m_keyLock);
  return m_appControlKeys.contains(key);
}

void LogObjectMemory::EraseAppControlKeysWithPrefix(std::u16string_view prefix) {
  // The set is ordered by exact text, so keys that differ from the prefix
  // only in case lie anywhere in it: every key is looked at (a lifted block
  // is rare).
  std::unique_lock exclusive(m_keyLock);
  std::erase_if(m_appControlKeys, [prefix](const std::u16string& key) { return StartsWithNoCase(key, prefix); });
}

void LogObjectMemory::ClearAppControlKeys() {
  std::unique_lock exclusive(m_keyLock);
  m_appControlKeys.clear();
}

bool LogObjectMemory::CheckDataControlQuota(uint64_t categoryMask) {
  // An empty mask counts nothing and is never over the quota.
  if (categoryMask == 0) return false;
  const int64_t now = Os::SystemUnixTime();
  // The check is repeated under the lock so only one thread resets. Example: a window started at
  // 1,000 resets at 87,401 (gap 86,401) but not at 87,400.
  if (now - m_quotaWindowStart.load() > kMemoryDataControlWindowSeconds) {
    // One thread starts the new window; the others see it started.
    std::lock_guard lock(m_quotaWindowLock);
    if (now - m_quotaWindowStart.load() > kMemoryDataControlWindowSeconds) {
      for (std::atomic<uint32_t>& count : m_quotaCounts) count.store(0);
      m_quotaWindowStart.store(now);
    }
  }
  const uint32_t limit = DataControlDailyLimit();
  for (uint32_t bit = 0; bit < 64; ++bit) {
    if ((categoryMask & (uint64_t{1} << bit)) == 0) continue;
    // fetch_add returns the earlier count. With a limit of 10,000, the 10,001st call for a bit
    // answers true. Bits above it are then not counted, while lower bits keep their increments.
    if (m_quotaCounts[bit].fetch_add(1) + 1 > limit) return true;
  }
  return false;
}

void LogObjectMemory::ReadExcludedFolder() {
  const std::u16string folder = ReadManagerString(kMemoryItemExcludedFolder, u"");
  std::lock_guard lock(m_excludedFolderLock);
  // An empty item stays empty rather than being turned into an extended-length path.
  m_excludedFolder = folder.empty() ? std::u16string() : ToExtendedLengthPath(folder);
}

std::u16string LogObjectMemory::ExcludedFolder() const {
  std::lock_guard lock(m_excludedFolderLock);
  return m_excludedFolder;
}

// Bits of 64 and above answer 0 rather than reading past the array.
uint32_t LogObjectMemory::DataControlCount(uint32_t bit) const { return bit < 64 ? m_quotaCounts[bit].load() : 0; }

}  // namespace Vexo::Controller
