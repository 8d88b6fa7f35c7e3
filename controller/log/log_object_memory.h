// What the log object remembers for its record writers: the written-record
// list of the process-record lines (one line per process, detection and
// process path while item 0x04009079 is on), the application-control key
// set of blocked accounts, the data-control quota window with one counter
// per category bit, and the excluded folder of the process-record lines.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

class LogObjectMemory {
 public:
  // The quota window starts at the creation time.
  LogObjectMemory();
  LogObjectMemory(const LogObjectMemory&) = delete;
  LogObjectMemory& operator=(const LogObjectMemory&) = delete;

  // True at once while bool item 0x04009079 is off (nothing is stored).
  // Otherwise false when an entry of the same key and value and the same
  // text (without regard to case) was written already; else the entry is
  // kept and the answer is true.
  bool IsNewProcessRecord(uint64_t key, uint32_t value, std::u16string_view text);
  size_t WrittenRecordCount();

  // The key set of blocked accounts: true when the key was added (no line
  // with it was written yet). Looked up shared first, then again under the
  // exclusive hold, so two threads with one key add it once.
  bool InsertAppControlKey(const std::u16string& key);
  bool HasAppControlKey(const std::u16string& key);
  // Erases the keys that begin with `prefix` without regard to case (a
  // lifted account block: the keys hold the account upper-cased).
  void EraseAppControlKeysWithPrefix(std::u16string_view prefix);
  void ClearAppControlKeys();

  // True when a data-control line of the category mask is over the daily
  // quota: a new window starts after 86,400 s, each category bit set in the
  // mask is counted in ascending order and the first count above the limit
  // (20,000 on a server, 10,000 on a workstation) answers true.
  bool CheckDataControlQuota(uint64_t categoryMask);
  uint32_t DataControlCount(uint32_t bit) const;

  // Reads the controller's excluded folder (string item 0x03042001) through
  // the configuration manager, when it exists and is ready, and keeps it in
  // extended-length form; empty when the item cannot be read. The log
  // object's Init calls it.
  void ReadExcludedFolder();
  std::u16string ExcludedFolder() const;

 private:
  struct WrittenRecord {
    uint64_t key;
    uint32_t value;
    std::u16string text;
  };
  std::mutex m_writtenLock;
  std::vector<WrittenRecord> m_written;

  std::shared_mutex m_keyLock;
  std::set<std::u16string> m_appControlKeys;

  std::mutex m_quotaWindowLock;
  std::atomic<int64_t> m_quotaWindowStart;
  std::array<std::atomic<uint32_t>, 64> m_quotaCounts{};

  mutable std::mutex m_excludedFolderLock;
  std::u16string m_excludedFolder;
};

// The data-control line limit of a day: 20,000 on a server system (any
// product type other than workstation, or an unreadable version), 10,000
// otherwise; decided once per process.
uint32_t DataControlDailyLimit();

}  // namespace Vexo::Controller
