// CLogStore: the store behind every behaviour log writer. Before a writer
// composes a line it asks ShouldDropLine with the line's path text, kind and
// sub-kind. The store counts lines per key and in total against a daily
// quota, keeps a filter dictionary of keys that produced too many lines
// (banned: dropped; filterable: written and marked), reports the noisiest
// keys when the quota is passed (an "Overquota" text line and a kind-101
// line for the one banned key), and remembers which created images it saw.
// The filter dictionary is shared by name among the stores of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "controller/log/line_hash_table.h"
#include "controller/log/log_merge_maps.h"

namespace Vexo::Controller {

class COrlendaLog;

struct LineKey {
  uint64_t pathHash = 0;
  uint32_t kindCode = 0;  // kind * 1000 + sub-kind
  auto operator<=>(const LineKey&) const = default;
};

// Path hashes are XXH3 values already: the kind code is folded in.
struct LineKeyMix {
  uint64_t operator()(const LineKey& key) const {
    return key.pathHash ^ (uint64_t{key.kindCode} * 0x9E3779B97F4A7C15ULL);
  }
};
struct LinePathHashMix {
  uint64_t operator()(uint64_t pathHash) const { return pathHash; }
};

struct FilterEntry {
  int64_t addedAt = 0;  // seconds since 1970
  uint8_t filterable = 0;
};

inline constexpr int32_t kFilterVerdictNone = 0;
inline constexpr int32_t kFilterVerdictBanned = 1;
inline constexpr int32_t kFilterVerdictFilterable = 2;
inline constexpr int64_t kFilterEntryLifeSeconds = 86'400;

// "kind" or, for kinds 1 and 300, "kind:sub-kind".
std::string FormatLineKey(const LineKey& key);

// 20,000 lines a day on a workstation, 100,000 on a server.
uint32_t GetLineQuota();
// The per-key limit above which a key is banned or made filterable.
uint32_t GetPerKeyLimit();

class CLogStore {
 public:
  // `log` receives the report lines (null: none are written).
  explicit CLogStore(COrlendaLog* log);
  ~CLogStore();
  CLogStore(const CLogStore&) = delete;
  CLogStore& operator=(const CLogStore&) = delete;

  // True when the line must not be written; `filterable` (when given)
  // receives whether it is written marked filterable.
  bool ShouldDropLine(std::u16string_view path, int32_t kind, int32_t subKind, bool* filterable);

  int32_t CheckFilter(const LineKey& key);
  void AddFilterEntry(const LineKey& key, bool filterable);
  std::u16string GetLineText(uint64_t pathHash);
  uint32_t TotalLines();
  uint32_t CountOf(const LineKey& key);
  size_t FilterEntryCount();

  // The merge maps of repeated lines and their two flusher threads.
  LogMergeMaps& Merges() { return m_merges; }
  // The application-control and classified record merge of the record
  // writers: true when the line is to be written now.
  bool MergeAppControlRecord(const AppControlRecord& record) { return m_merges.MergeAppControlRecord(record); }
  // The kind-45 merge of the composed system event line: true when the line
  // is to be written now.
  bool MergeWmiRecord(SystemEventLogRecord& record, int32_t mode, int32_t maxEvents) {
    return m_merges.MergeWmiRecord(record, mode, maxEvents);
  }
  // The blocked-URL merge: true when the URL is new and its line is written
  // now.
  bool MergeBlockedUrl(const BlockedUrlRecord& record) { return m_merges.MergeBlockedUrl(record); }

  // The filter dictionary shared among the stores of the process.
  struct SharedFilter;

 private:
  // Stores the first text seen for the key's hash and, when `check`, answers
  // the key's filter verdict as CheckFilter does.
  int32_t RememberTextAndCheckFilter(std::u16string_view text, const LineKey& key, bool check);
  void ResetLineCounts();
  void ResetQuotaWindow(int64_t now);
  void WriteQuotaReport();
  void WriteQuotaLine(const std::u16string& lineText, const std::string& keyText, uint32_t count, uint32_t quota);
  bool MarkSeenImage(std::u16string_view path);

  COrlendaLog* m_log;
  std::mutex m_quotaLock;
  // Looked up by key for every line; put in key order only for a report.
  LineHashTable<LineKey, uint32_t, LineKeyMix> m_countByKey;
  uint32_t m_totalLines = 0;
  int64_t m_windowStart = 0;
  // Where a remembered text lies in m_lineTexts.
  struct LineTextSpan {
    size_t offset = 0;
    size_t size = 0;
  };
  // Guarded by the shared filter's lock, like the filter entries. Looked up
  // by hash only, never walked in order. The texts lie one after the other
  // in one room, kept from one window to the next (up to a bound), so that
  // a line's first text costs no allocation of its own.
  LineHashTable<uint64_t, LineTextSpan, LinePathHashMix> m_textByHash;
  std::u16string m_lineTexts;
  std::shared_ptr<SharedFilter> m_filter;
  std::shared_mutex m_seenLock;
  // Image hashes seen (the value is unused).
  LineHashTable<uint64_t, uint8_t, LinePathHashMix> m_seenImages;
  // Last: its flushers stop (and write what is merged) before the rest goes.
  LogMergeMaps m_merges;
};

}  // namespace Vexo::Controller
