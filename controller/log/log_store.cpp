/*
 * Decides for each behaviour log line whether it is dropped, written as filterable or written
 * plainly, and reports the noisiest line keys when the line quota is passed. ShouldDropLine is the
 * entry point: it remembers the first path text for each hash, asks the shared filter dictionary
 * for a verdict, and counts the line per key and in total under m_quotaLock. When a line passes
 * the quota, it writes the Overquota report, which bans keys or makes them filterable through
 * AddFilterEntry, and then clears the counts and texts. The filter dictionary is shared by every
 * store alive at the same time, and its lock also guards each store's remembered texts. With no
 * verdict, a kind-1:0 line also passes through the seen-image set, which marks a repeated created
 * image.
 */
#include "controller/log/log_store.h"

#include <algorithm>
#include <array>
#include <vector>

#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_trace.h"
#include "controller/operations/log_domains.h"
#include "controller/operations/operation_services.h"
#include "controller/util/paths/path_unit_search.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "hostapi/configuration.h"
#include "managers/config_access.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kItemMachineUid = 0x04009701;
constexpr uint32_t kItemReportTag = 0x01012050;
constexpr uint32_t kReportedFrom = 100;  // keys with at least this many lines are listed
// At most this many keys are written into the Overquota text; the ban and filterable decisions
// still go over every listed key.
constexpr size_t kMostListedKeys = 10;

// Key texts, as FormatLineKey writes them, that can be banned outright; at most one is banned per
// report, and any other key over the per-key limit becomes filterable.
constexpr std::string_view kBannableKeys[] = {"1:6", "1:8", "1:9", "1:10", "1:11", "1:12", "25"};

// The room of the remembered line texts kept from one window to the next
// (units).
constexpr size_t kKeptLineTextUnits = 256 * 1024;
// The slots of the per-key tables kept from one window to the next.
constexpr size_t kKeptLineKeySlots = 64 * 1024;

// Tools whose every start is kept, compared as substrings of the file name.
constexpr std::u16string_view kKeptImageNames[] = {
    u"77zip.exe",
    u"7za.exe",
    u"7zfm.exe",
    u"7zg.exe",
    u"alzip.exe",
    u"attrib.exe",
    u"B1Manager.exe",
    u"bandizip32.exe",
    u"bandizip64.exe",
    u"bcdedit.exe",
    u"bginfo.exe",
    u"bitsadmin.exe",
    u"brazip.exe",
    u"browser.exe",
    u"browser_broker.exe",
    u"cacls.exe",
    u"certutil.exe",
    u"chrome.exe",
    u"cliconfg.exe",
    u"cmd.exe",
    u"control.exe",
    u"csc.exe",
    u"cscript.exe",
    u"csrss.exe",
    u"dragon.exe",
    u"eliteunzip.exe",
    u"eqnedt32.exe",
    u"excel.exe",
    u"explorer.exe",
    u"expresszip.exe",
    u"filzip.exe",
    u"firefox.exe",
    u"fuzezip.exe",
    u"fltmc.exe",
    u"hh.exe",
    u"icacls.exe",
    u"iexplore.exe",
    u"installutil.exe",
    u"izarc.exe",
    u"java.exe",
    u"javaw.exe",
    u"jzip.exe",
    u"kuaizip.exe",
    u"Lhaplus.exe",
    u"lua.exe",
    u"maxthon.exe",
    u"Microsoft.Workflow.Compiler.exe",
    u"MicrosoftEdge.exe",
    u"migwiz.exe",
    u"mmc.exe",
    u"msbuild.exe",
    u"mshta.exe",
    u"msiexec.exe",
    u"msimn.exe",
    u"msxsl.exe",
    u"net.exe",
    u"notepad.exe",
    u"notes.exe",
    u"odbcconf.exe",
    u"oobe.exe",
    u"opera.exe",
    u"outlook.exe",
    u"peazip.exe",
    u"php.exe",
    u"powerarc.exe",
    u"powershell.exe",
    u"procdump.exe",
    u"procdump64.exe",
    u"python.exe",
    u"pythonw.exe",
    u"rar.exe",
    u"reg.exe",
    u"regsvr32.exe",
    u"rundll32.exe",
    u"sc.exe",
    u"schtasks.exe",
    u"sdbinst.exe",
    u"setupsqm.exe",
    u"sqldumper.exe",
    u"svchost.exe",
    u"SyncAppvPublishingServer.exe",
    u"sysprep.exe",
    u"takeown.exe",
    u"taskkill.exe",
    u"thunderbird.exe",
    u"mailbird.exe",
    u"torch.exe",
    u"tskill.exe",
    u"tugzip.exe",
    u"ucbrowser.exe",
    u"unrar.exe",
    u"unzip.exe",
    u"vssadmin.exe",
    u"w3wp.exe",
    u"wevtutil.exe",
    u"winace.exe",
    u"winrar.exe",
    u"winrs.exe",
    u"winrshost.exe",
    u"winsat.exe",
    u"winword.exe",
    u"winzip32.exe",
    u"winzip64.exe",
    u"winzipper.exe",
    u"wlmail.exe",
    u"wmic.exe",
    u"wordpad.exe",
    u"wscript.exe",
    u"wsmprovhost.exe",
    u"wusa.exe",
    u"WzPreviewer32.exe",
    u"WzPreviewer64.exe",
    u"xcopy.exe",
    u"yandex.exe",
    u"zipgenius.exe",
};

// Files whose MD5 exempts them from the seen-image marking. The table is the
// deployment's; none are built in, and an empty table exempts nothing.
constexpr std::u16string_view kExemptFileMd5s[] = {u""};

// Case-insensitive substring test: both sides are upper-cased with the process locale, so
// "CMD.EXE" is found in "mycmd.exe".
bool ContainsNoCase(std::u16string_view text, std::u16string_view part) {
  if (part.empty()) return false;  // an empty entry never matches
  return ProcessLocale::ToUpper(text).find(ProcessLocale::ToUpper(part)) != std::u16string::npos;
}

// Reads a string configuration item as UTF-8; a missing service or a negative read result gives an
// empty text, which the quota line then writes as an empty field.
std::string ConfigText(uint32_t item) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  std::u16string text;
  if (configuration == nullptr || static_cast<int32_t>(GetConfigStringValue(configuration.get(), item, &text)) < 0) {
    return {};
  }
  return Utf16ToUtf8(text);
}

// The MD5 text of the file a quota line names (its text up to the first
// '*'), from the file's record; empty when the file or its record cannot be
// had.
std::string QuotaLineFileMd5(std::u16string_view lineText) {
  // Without a '*', find gives npos and substr takes the whole text as the path.
  const std::u16string_view path = lineText.substr(0, lineText.find(u'*'));
  FileRecord* record = nullptr;
  if (path.empty() || FindFileRecordByPath(path, &record) < 0 || record == nullptr) return {};
  OperationServices& services = TheOperationServices();
  const std::array<uint8_t, 16> md5 = services.FileRecordMd5(record);
  // The record is released once its MD5 has been copied out.
  services.ReleaseFileRecord(record, 0);
  return Utf16ToUtf8(Md5ToHexW(md5));
}

}  // namespace

// The filter dictionary shared by name among the stores of the process.
struct CLogStore::SharedFilter {
  std::shared_mutex lock;
  std::map<LineKey, FilterEntry> entries;
};

namespace {

// Holds only a weak reference, so the dictionary lives while any store holds it; once the last
// store is gone, the next store built starts a fresh, empty one.
struct FilterRegistry {
  std::mutex lock;
  std::weak_ptr<CLogStore::SharedFilter> filter;
};

FilterRegistry& TheFilterRegistry() {
  static FilterRegistry registry;
  return registry;
}

}  // namespace

// Splits kindCode back into kind and sub-kind: 1006 gives "1:6" and 300005 gives "300:5", while
// 25000 gives "25", because other kinds drop the sub-kind.
std::string FormatLineKey(const LineKey& key) {
  const uint32_t kind = key.kindCode / 1000;
  std::string text = std::to_string(kind);
  if (kind == 1 || kind == 300) {
    text.push_back(':');
    text.append(std::to_string(key.kindCode % 1000));
  }
  return text;
}

uint32_t GetLineQuota() {
  // Computed once, on the first call, from the edition; the per-key limit is a quarter of it,
  // which is 5,000 on a workstation and 25,000 on a server.
  static const uint32_t quota = IsServerEdition() ? 100'000 : 20'000;
  return quota;
}

uint32_t GetPerKeyLimit() { return GetLineQuota() / 4; }

// Holding the registry lock means two stores built at once end up with the same dictionary,
// instead of each creating and publishing its own.
CLogStore::CLogStore(COrlendaLog* log) : m_log(log), m_windowStart(Os::SystemUnixTime()), m_merges(log) {
  FilterRegistry& registry = TheFilterRegistry();
  std::lock_guard hold(registry.lock);
  m_filter = registry.filter.lock();
  if (m_filter == nullptr) {
    m_filter = std::make_shared<SharedFilter>();
    registry.filter = m_filter;
  }
}

CLogStore::~CLogStore() = default;

// The key code is kind * 1000 + sub-kind, so kind 1, sub-kind 6 gives 1006. Banned lines are
// neither counted nor written. When any verdict exists, it alone decides the answer; only a line
// with no verdict can be marked through the seen-image set.
bool CLogStore::ShouldDropLine(std::u16string_view path, int32_t kind, int32_t subKind, bool* filterable) {
  int32_t verdict = kFilterVerdictNone;
  bool marked = false;
  // An empty path is keyed and remembered under a fixed text, so it still has a key and a text for
  // reports.
  const std::u16string_view text = path.empty() ? std::u16string_view(u"EMPTY_PATH") : path;
  const uint64_t hash = HashPathKey(text);
  const LineKey key{hash, static_cast<uint32_t>(kind * 1000 + subKind)};
  // Kind 22 is never looked up in the filter.
  verdict = RememberTextAndCheckFilter(text, key, kind != 22);
  if (verdict != kFilterVerdictBanned) {
    std::lock_guard hold(m_quotaLock);
    // Kind 22 adds to the total only, so it can trigger the quota but is never listed, banned or
    // made filterable.
    if (kind != 22) ++m_countByKey.FindOrAdd(key);
    ++m_totalLines;
    const int64_t now = Os::SystemUnixTime();
    // Example on a workstation: the 20,001st counted line of a window writes the report and
    // restarts all counts from zero. The window start is not moved here; only a window older than
    // a day resets without a report.
    if (m_totalLines > GetLineQuota()) {
      WriteQuotaReport();
      ResetLineCounts();
    } else if (now - m_windowStart > kFilterEntryLifeSeconds) {
      ResetQuotaWindow(now);
    }
  }
  marked = verdict == kFilterVerdictFilterable;
  if (verdict != kFilterVerdictNone) {
    if (filterable != nullptr) *filterable = marked;
    return verdict == kFilterVerdictBanned;
  }
  // A created image seen before marks the line filterable; see MarkSeenImage.
  if (kind == 1 && subKind == 0) marked = MarkSeenImage(path);
  if (filterable != nullptr) *filterable = marked;
  return false;
}

// Returns true only when the image hash was already in the set. Names whose stem starts or ends
// with LUA, names containing a kept tool name, and files matching an exempt MD5 return false and
// are never added, so none of their starts is marked. Any other new image is added and returns
// false this one time.
bool CLogStore::MarkSeenImage(std::u16string_view path) {
  // image * target * command line * MD5: the created image is the second
  // field. The text after it is split further only for an image not seen yet.
  std::u16string_view image;
  std::u16string_view afterImage;
  // Text without a '*' leaves the image empty. With no second '*', the image runs to the end and
  // afterImage stays empty.
  if (const size_t first = FindUnit(path, u'*'); first != std::u16string_view::npos) {
    const std::u16string_view rest = path.substr(first + 1);
    const size_t second = FindUnit(rest, u'*');
    image = rest.substr(0, second);
    if (second != std::u16string_view::npos) afterImage = rest.substr(second + 1);
  }
  const uint64_t imageHash = HashPathKey(image);
  {
    // Checking under a shared hold lets lines of images already seen pass without blocking one
    // another. Should two threads both miss here for a new image, the added flag of the insert
    // below decides between them.
    std::shared_lock hold(m_seenLock);
    if (m_seenImages.Contains(imageHash)) return true;
  }
  const size_t slash = image.rfind(u'\\');
  const std::u16string_view name = slash == std::u16string_view::npos ? image : image.substr(slash + 1);
  const size_t dot = name.rfind(u'.');
  // Example: "C:\w\MyLua.exe" gives name "MyLua.exe", stem "MyLua" and upper stem "MYLUA", which
  // ends with LUA.
  const std::u16string_view stem = dot == std::u16string_view::npos ? name : name.substr(0, dot);
  const std::u16string upperStem = ProcessLocale::ToUpper(stem);
  if (upperStem.starts_with(u"LUA") || upperStem.ends_with(u"LUA")) return false;
  // This is a substring match, so "cmd.exe" also matches "mycmd.exe".
  for (const std::u16string_view kept : kKeptImageNames) {
    if (ContainsNoCase(name, kept)) return false;
  }
  // The fourth field: everything after the command line's '*'.
  std::u16string_view fileMd5;
  if (const size_t third = afterImage.find(u'*'); third != std::u16string_view::npos) {
    fileMd5 = afterImage.substr(third + 1);
  }
  for (const std::u16string_view md5 : kExemptFileMd5s) {
    if (ContainsNoCase(fileMd5, md5)) return false;
  }
  std::unique_lock hold(m_seenLock);
  bool added = false;
  m_seenImages.FindOrAdd(imageHash, &added);
  return !added;
}

// Takes a unique hold, since an expired entry is erased on lookup. Example: an entry added at time
// t still answers at t + 86,400; at t + 86,401 it is erased and the answer is none.
int32_t CLogStore::CheckFilter(const LineKey& key) {
  std::unique_lock hold(m_filter->lock);
  const auto found = m_filter->entries.find(key);
  if (found == m_filter->entries.end()) return kFilterVerdictNone;
  if (Os::SystemUnixTime() - found->second.addedAt <= kFilterEntryLifeSeconds) {
    return found->second.filterable != 0 ? kFilterVerdictFilterable : kFilterVerdictBanned;
  }
  m_filter->entries.erase(found);
  return kFilterVerdictNone;
}

int32_t CLogStore::RememberTextAndCheckFilter(std::u16string_view text, const LineKey& key, bool check) {
  // One exclusive hold of the filter's lock does both: most lines bring a
  // text not seen yet, which a shared hold would have to give up and take
  // again exclusively to store.
  int32_t verdict = kFilterVerdictNone;
  std::unique_lock hold(m_filter->lock);
  // The first text seen for a hash wins. The text goes into the room
  // first, so that a failed addition leaves neither behind.
  if (!m_textByHash.Contains(key.pathHash)) {
    // Offsets stay valid because texts are only appended until ResetLineCounts clears the spans
    // and the room together: after texts of 10 and 4 units, a third text is stored at offset 14.
    const size_t offset = m_lineTexts.size();
    m_lineTexts.append(text);
    try {
      m_textByHash.FindOrAdd(key.pathHash) = LineTextSpan{offset, text.size()};
    } catch (...) {
      m_lineTexts.resize(offset);
      throw;
    }
  }
  // Uses the same expiry rule as CheckFilter, so an expired entry is erased and gives no verdict.
  if (check) {
    const auto found = m_filter->entries.find(key);
    if (found != m_filter->entries.end()) {
      if (Os::SystemUnixTime() - found->second.addedAt <= kFilterEntryLifeSeconds) {
        verdict = found->second.filterable != 0 ? kFilterVerdictFilterable : kFilterVerdictBanned;
      } else {
        m_filter->entries.erase(found);
      }
    }
  }
  return verdict;
}

// try_emplace keeps an existing entry as it is, with its verdict and its added time, so a key
// reported again neither restarts its day nor switches between banned and filterable.
void CLogStore::AddFilterEntry(const LineKey& key, bool filterable) {
  std::unique_lock hold(m_filter->lock);
  m_filter->entries.try_emplace(key, FilterEntry{Os::SystemUnixTime(), static_cast<uint8_t>(filterable ? 1 : 0)});
}

size_t CLogStore::FilterEntryCount() {
  std::shared_lock hold(m_filter->lock);
  return m_filter->entries.size();
}

// Returns a copy, so the text outlives the hold. A hash with no remembered text, such as one from
// before the last reset, gives an empty text.
std::u16string CLogStore::GetLineText(uint64_t pathHash) {
  std::shared_lock hold(m_filter->lock);
  const LineTextSpan* found = m_textByHash.Find(pathHash);
  if (found == nullptr) return std::u16string();
  return m_lineTexts.substr(found->offset, found->size);
}

uint32_t CLogStore::TotalLines() {
  std::lock_guard hold(m_quotaLock);
  return m_totalLines;
}

uint32_t CLogStore::CountOf(const LineKey& key) {
  std::lock_guard hold(m_quotaLock);
  const uint32_t* found = m_countByKey.Find(key);
  return found != nullptr ? *found : 0;
}

// Called with m_quotaLock held, from ShouldDropLine and ResetQuotaWindow. The spans and the texts
// are cleared together under the filter lock, since the remembered offsets point into the room.
void CLogStore::ResetLineCounts() {
  m_countByKey.Clear(kKeptLineKeySlots);
  {
    std::unique_lock hold(m_filter->lock);
    m_textByHash.Clear(kKeptLineKeySlots);
    // The texts' room is kept for the next window unless a busy one made it
    // large.
    if (m_lineTexts.capacity() > kKeptLineTextUnits) {
      // Swapping with an empty string gives the memory back; clear alone would keep the large
      // capacity.
      std::u16string().swap(m_lineTexts);
    } else {
      m_lineTexts.clear();
    }
  }
  m_totalLines = 0;
}

// Besides the counts, this drops expired entries from the shared dictionary; younger entries live
// on into the new window until their own day passes.
void CLogStore::ResetQuotaWindow(int64_t now) {
  ResetLineCounts();
  {
    std::unique_lock hold(m_filter->lock);
    std::erase_if(m_filter->entries,
                  [now](const auto& entry) { return now - entry.second.addedAt > kFilterEntryLifeSeconds; });
  }
  m_windowStart = now;
}

// Runs under m_quotaLock and considers only keys with at least kReportedFrom lines. Example on a
// workstation (limit 5,000): counts of 6,000 for "1:6", 5,200 for "25" and 300 for "26" are listed
// in that order. "1:6" is banned and gets a kind-101 line; "25" is over the limit, but the one ban
// is used, so it becomes filterable; "26" is only listed. Each shown key adds
// "text|||key|||count;" to the text line.
void CLogStore::WriteQuotaReport() {
  std::vector<std::pair<LineKey, uint32_t>> listed;
  m_countByKey.ForEach([&listed](const LineKey& key, uint32_t count) {
    if (count >= kReportedFrom) listed.emplace_back(key, count);
  });
  // Highest counts first; equal counts in key order (keys are unique).
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::u16string text = u"Overquota;";
  size_t shown = 0;
  bool banDone = false;
  for (const auto& [key, count] : listed) {
    const std::string keyText = FormatLineKey(key);
    const std::u16string lineText = GetLineText(key.pathHash);
    if (shown < kMostListedKeys) {
      ++shown;
      text.append(lineText).append(u"|||").append(Utf8ToUtf16(keyText)).append(u"|||");
      text.append(Utf8ToUtf16(std::to_string(count))).append(u";");
    }
    if (count > GetPerKeyLimit()) {
      const bool bannable =
          std::find(std::begin(kBannableKeys), std::end(kBannableKeys), keyText) != std::end(kBannableKeys);
      if (!banDone && bannable) {
        banDone = true;
        AddFilterEntry(key, false);
        WriteQuotaLine(lineText, keyText, count, GetLineQuota());
      } else {
        AddFilterEntry(key, true);
      }
    }
  }
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelInformation, kLogTraceOverquota,
                     "line quota passed: {} keys listed", shown);
  // Without a log, the report is only traced.
  if (m_log != nullptr) m_log->WriteWrappedLine(kRecordTypeEvent, kLineKindText, Utf16ToUtf8(text), 0);
}

// Composes "101;", then ten fields each followed by ';', and finally the time-source code. The
// percentage is integer division, so 6,000 of 20,000 gives 30. The MD5 field is looked up from the
// path at the start of the line text and may be empty.
void CLogStore::WriteQuotaLine(const std::u16string& lineText, const std::string& keyText, uint32_t count,
                               uint32_t quota) {
  if (m_log == nullptr) return;
  std::string logTime;
  std::string isoTime;
  const uint32_t code = GetCurrentLogTimeFields(logTime, isoTime, LogConfigService().get());
  std::string line = "101;";
  for (const std::string& field :
       {logTime, ConfigText(kItemMachineUid), QuotaLineFileMd5(lineText), EscapeLogField(Utf16ToUtf8(lineText)),
        keyText, std::to_string(count), std::to_string(static_cast<uint32_t>(count * 100u / quota)),
        std::to_string(quota), ConfigText(kItemReportTag), isoTime}) {
    line.append(field).append(";");
  }
  line.append(std::to_string(code));
  // A time-source code of 1 is passed on as SendLine's flag.
  m_log->SendLine(kRecordTypeEvent, line, code == 1, 0);
}

}  // namespace Vexo::Controller
