/*
 * Turns log lines into calls on the agent's log sink and drives the store's merge flushers.
 * WriteLogLine asks the event filter when no verdict came in, drops banned lines and validates the
 * rest; a rejected line goes out base64-wrapped, and SendLine appends the newline and sets the
 * stamp bit on the record type when the time source is one. Init, BeginStop, SetFlushEvent and
 * Shutdown act on the store's merge maps, in service start-to-stop order. The R15 object keeps
 * sent lines and pending decoration tails by event id, so Decorate can merge decorations into a
 * sent line and send it again. The R16 object answers Decorate from the event-log map's state.
 */
#include "controller/log/log_object.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <shared_mutex>

#include "controller/log/event_filter.h"
#include "controller/log/event_log_map.h"
#include "controller/log/log_line.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/sent_event_section.h"
#include "controller/log/sent_line_tail.h"
#include "controller/operations/operation_info.h"
#include "controller/util/channels/data_control_line_keys.h"
#include "controller/util/system/system_info_record.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/version_flag_cache.h"
#include "controller/util/time/log_clock.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"
#include "hostapi/configuration.h"
#include "platform/maker/kvlalloc/event.h"
#include "platform/maker/kvxolag/kvxolag.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

// The installed log object, not owned here: set by InstallLogObject and read by TheLogObject, with
// release and acquire so a reader sees the object as it was built before it was installed.
std::atomic<COrlendaLog*> g_logObject{nullptr};
constexpr uint32_t kItemCustomerAccountId = 0x01012001;
// Both names read the same configuration item.
constexpr uint32_t kItemCustomerId = kItemCustomerAccountId;
constexpr uint32_t kItemAgentVersion = 0x01012019;
constexpr uint32_t kItemMachineUid = 0x04009701;
constexpr uint32_t kItemAgentMessagesEnabled = 0x01012055;
// The switch of the R15 sent-event section and the R16 event-log map.
constexpr uint32_t kItemSentEventSwitch = 0x01016002;
// Purge reads the sent-event map keys as nanoseconds and divides by this to get seconds.
constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;
// Twelve hours: Purge drops a kept line or pending tail whose key is older than this.
constexpr double kSentEventLifetimeSeconds = 43'200.0;

// Read on every kept line: the configuration manager's cache answers it.
bool SentEventSwitchOn() { return GetConfigBoolOr(kItemSentEventSwitch, false); }

}  // namespace

VexoPtr<IConfigurable> LogConfigService() { return LogHooks().GetConfigService(); }

COrlendaLog::COrlendaLog() = default;
// Line keys are stopped only when Init started them.
COrlendaLog::~COrlendaLog() {
  if (m_startedLineKeys) StopDataControlLineKeys();
}

void COrlendaLog::SetStore(std::unique_ptr<CLogStore> store) {
  // The store is held as an atomic shared pointer: a caller that took a copy through Store() keeps
  // it alive after Shutdown swaps it out.
  m_store.store(std::shared_ptr<CLogStore>(std::move(store)), std::memory_order_release);
}

// The base object ignores configuration changes; the R15 and R16 objects react to the sent-event
// switch.
void COrlendaLog::OnConfigChanged(uint32_t, uint32_t) {}

void COrlendaLog::Purge() {
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceNotBuilt, "Purge: nothing kept to purge");
}

void COrlendaLog::Trim() {
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceNotBuilt, "Trim: nothing kept to trim");
}

// The newline is appended to the caller's string before the sink is checked, so the line changes
// even when nothing is sent. With the time source one, the type is raised by
// kRecordTypeStampItemBit; success is any non-negative sink status.
bool COrlendaLog::SendLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, uint64_t eventId) {
  line.push_back('\n');
  if (m_sink == nullptr || m_sink->SendLine == nullptr) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelWarning, kLogTraceNoSink,
                       "no log sink: line of event {} not sent ({})", eventId, Os::Hex(kStatusNoLogSink));
    return false;
  }
  const uint32_t handedType = timeSourceIsOne ? recordType + kRecordTypeStampItemBit : recordType;
  const int32_t status = m_sink->SendLine(handedType, line.data(), static_cast<uint32_t>(line.size()));
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineSent, "line of event {} as {}: {}", eventId,
                     Os::Hex(handedType), Os::Hex(static_cast<uint32_t>(status)));
  return status >= 0;
}

// The default tail with no decoration; the R15 object hands out a pending tail instead when it has
// one.
std::string COrlendaLog::GetLastSentText(COperationInfoBase*) { return ";;;0"; }

bool COrlendaLog::WriteLogLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, int32_t filterVerdict,
                               uint64_t eventId) {
  // The filter is asked only when no verdict came in; with no filter installed the verdict stays
  // not-asked and the line goes on.
  if (filterVerdict == kFilterNotAsked && HasEventFilter()) filterVerdict = MatchEventFilter(line);
  // Only a ban drops the line here; every other verdict reaches validation.
  if (filterVerdict == kFilterBan) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                       "line of event {} banned by the event filter: {}", eventId, line);
    return false;
  }
  return ValidateAndSendLine(recordType, line, timeSourceIsOne, eventId);
}

// A rejected line still answers false, even when its wrapped copy reaches the sink.
bool COrlendaLog::ValidateAndSendLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, uint64_t eventId) {
  if (ValidateLogLine(line)) return SendLine(recordType, line, timeSourceIsOne, eventId);
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelWarning, kLogTraceLineRejected, "line of event {} rejected: {}",
                     eventId, line);
  WriteWrappedLine(recordType, kLineKindRejected, line, eventId);
  return false;
}

// Builds kind;logTime;base64 of the bytes;eventTime;code and sends it unfiltered and unvalidated;
// a time code of 1 sets the stamp bit.
bool COrlendaLog::WriteWrappedLine(uint32_t recordType, int32_t kind, std::string_view bytes, uint64_t eventId) {
  std::string logTime;
  std::string eventTime;
  const uint32_t code = GetCurrentLogTimeFields(logTime, eventTime, LogConfigService().get());
  std::string line = std::to_string(kind);
  line += ';';
  line += logTime;
  line += ';';
  line += Base64Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
  line += ';';
  line += eventTime;
  line += ';';
  line += std::to_string(code);
  return SendLine(recordType, line, code == 1, eventId);
}

void COrlendaLog::SetEventFilter(EventFilterMatcher matcher) {
  // An empty matcher clears the filter.
  if (!matcher) {
    SetEventFilterWithMaxEvents({});
    return;
  }
  // The wrapper ignores the MaxEvents pointer, so MatchEventFilter leaves it at the 0 it writes
  // first.
  SetEventFilterWithMaxEvents([matcher = std::move(matcher)](std::string_view line, int32_t*) {
    return matcher(line);
  });
}

void COrlendaLog::SetEventFilterWithMaxEvents(EventFilterEntryMatcher matcher) {
  std::shared_ptr<const EventFilterEntryMatcher> held;
  // The matcher is wrapped outside the lock; m_hasFilter mirrors the pointer so HasEventFilter
  // needs no lock.
  if (matcher) held = std::make_shared<const EventFilterEntryMatcher>(std::move(matcher));
  std::lock_guard hold(m_filterLock);
  m_filter = std::move(held);
  m_hasFilter.store(m_filter != nullptr, std::memory_order_release);
}

bool COrlendaLog::HasEventFilter() const { return m_hasFilter.load(std::memory_order_acquire); }

int32_t COrlendaLog::MatchEventFilter(std::string_view line, int32_t* maxEvents) const {
  // Zeroed first: with no filter, or a matcher that does not set it, the caller reads 0.
  if (maxEvents != nullptr) *maxEvents = 0;
  std::shared_ptr<const EventFilterEntryMatcher> filter;
  {
    std::lock_guard hold(m_filterLock);
    // The pointer is copied under the lock and the matcher is called outside it; a concurrent
    // SetEventFilterWithMaxEvents replaces m_filter without destroying the matcher in use.
    filter = m_filter;
  }
  return filter != nullptr ? (*filter)(line, maxEvents) : kFilterNotAsked;
}

bool COrlendaLog::RememberCanonicalPath(std::u16string_view canonical, std::u16string_view realPath,
                                        std::u16string_view suffix) {
  return !m_rememberedPaths.RememberCanonicalPath(canonical, realPath, suffix);
}

void COrlendaLog::Init() {
  // Line keys start first and the flag lets the destructor stop them; the flushers start only when
  // a store is set.
  StartDataControlLineKeys();
  m_startedLineKeys = true;
  if (const std::shared_ptr<CLogStore> store = Store()) store->Merges().StartThreads();
  m_memory.ReadExcludedFolder();
}

void COrlendaLog::BeginStop() {
  // From here the merges keep nothing new, while the flushers go on running.
  if (const std::shared_ptr<CLogStore> store = Store()) store->Merges().SetStopping(true);
}

void COrlendaLog::SetFlushEvent() {
  // Wakes the event flusher to flush every map it owns.
  if (const std::shared_ptr<CLogStore> store = Store()) store->Merges().SignalFlushAll();
}

void COrlendaLog::Shutdown() {
  const std::shared_ptr<CLogStore> store = Store();
  if (store == nullptr) return;
  // The flushers write what is merged (through the store still in place)
  // before they end; then the store goes, with its use of the shared filter
  // dictionary, as soon as no writer holds it.
  store->Merges().StopThreads();
  // Later Store() calls answer null, so Init, BeginStop, SetFlushEvent and a second Shutdown do
  // nothing.
  m_store.exchange(nullptr, std::memory_order_acq_rel);
}

bool COrlendaLog::WriteAgentMessageLine(std::u16string_view message, uint64_t eventSeconds, int32_t eventType,
                                        uint32_t bootMode, uint64_t eventId) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  // Item 0x01012055 off: no line; an unreadable item counts as on.
  bool enabled = true;
  if (configuration != nullptr &&
      static_cast<int32_t>(GetConfigBoolValue(configuration.get(), 0, kItemAgentMessagesEnabled, &enabled)) >= 0 &&
      !enabled) {
    return false;
  }
  std::string logTime;
  std::string eventTime;
  // The time code from the clock; a timed event under the version flag replaces it with 2, so such
  // a line never carries the stamp bit.
  uint32_t code = GetCurrentLogTimeFields(logTime, eventTime, configuration.get());
  std::u16string customerId;
  std::u16string agentVersion;
  std::u16string machineUid;
  if (configuration != nullptr) {
    GetConfigStringValue(configuration.get(), kItemCustomerId, &customerId);
    GetConfigStringValue(configuration.get(), kItemAgentVersion, &agentVersion);
    GetConfigStringValue(configuration.get(), kItemMachineUid, &machineUid);
  }
  SystemInfoRecord system;
  CollectSystemInfo(system, customerId.c_str(), agentVersion.c_str(), machineUid.c_str());
  std::string tail;
  // With the version flag off the line has no tail at all.
  if (VersionFlagCache::Get(configuration.get())) {
    if (eventSeconds != 0 && eventType != 0) {
      // A timed system event: its own time, its type and boot mode.
      tail = ";" + std::to_string(eventType) + ";";
      if (bootMode != 0xFFFFFFFF) tail += std::to_string(bootMode);
      const int64_t seconds = static_cast<int64_t>(eventSeconds);
      const std::string eventLogTime = FormatLogTimestamp(&seconds, configuration.get(), true);
      // An empty formatted time keeps the current log time.
      if (!eventLogTime.empty()) logTime = eventLogTime;
      code = 2;
      // Only a text longer than the two percent signs loses them.
      if (eventTime.size() > 2 && eventTime.starts_with("%%")) eventTime.erase(0, 2);
    } else {
      tail = ";;";
    }
  }
  // Fields: kind 0, message, log time, system information fields, event time, time code, then the
  // tail.
  std::string line = "0;";
  line += Utf16ToUtf8(message);
  line += ';';
  line += logTime;
  line += ';';
  line += Utf16ToUtf8(FormatSystemInfoFields(system));
  line += ';';
  line += eventTime;
  line += ';';
  line += std::to_string(code);
  line += tail;
  // Neither validated nor filtered; the sink's answer is not used further.
  return SendLine(kRecordTypeEvent, line, code == 1, eventId);
}

COrlendaLogR15::COrlendaLogR15(SentEventLimits limits) : m_limits(limits) {
  // The section is opened only when the switch is on at construction; later changes come through
  // OnConfigChanged.
  if (SentEventSwitchOn()) OpenSentEventSection();
}

COrlendaLogR15::~COrlendaLogR15() {
  // The flushers send through this object: they end while it is whole.
  Shutdown();
  // Closed after Shutdown, so the final flush lines still pass through this object's SendLine.
  CloseSentEventSection();
}

std::shared_ptr<SentEventMaps> COrlendaLogR15::Maps() const {
  // Callers get their own reference, which stays usable after CloseSentEventSection swaps the maps
  // out.
  std::lock_guard hold(m_mapsLock);
  return m_maps;
}

bool COrlendaLogR15::OpenSentEventSection() {
  // m_sectionLock orders opening and closing; an open section answers true at once.
  std::lock_guard hold(m_sectionLock);
  if (m_sectionOpen.load(std::memory_order_relaxed)) return true;
  std::shared_ptr<SentEventMaps> maps = OpenSentEventMaps();
  {
    std::lock_guard mapsHold(m_mapsLock);
    m_maps = std::move(maps);
  }
  m_sectionOpen.store(true, std::memory_order_release);
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelInformation, kLogTraceSentEvents, "{} opened ({} users)",
                     SentEventSectionName(), SentEventUsers());
  return true;
}

void COrlendaLogR15::CloseSentEventSection() {
  std::lock_guard hold(m_sectionLock);
  if (!m_sectionOpen.load(std::memory_order_relaxed)) return;
  std::shared_ptr<SentEventMaps> maps;
  {
    std::lock_guard mapsHold(m_mapsLock);
    // Swapped out under the maps lock; holders of an earlier Maps() copy keep theirs until they
    // drop it.
    maps.swap(m_maps);
  }
  m_sectionOpen.store(false, std::memory_order_release);
  // This object's reference goes before CloseSentEventMaps is called.
  maps.reset();
  CloseSentEventMaps();
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelInformation, kLogTraceSentEvents, "{} closed ({} users left)",
                     SentEventSectionName(), SentEventUsers());
}

void COrlendaLogR15::OnConfigChanged(uint32_t, uint32_t item) {
  if (item != kItemSentEventSwitch) return;
  if (SentEventSwitchOn()) {
    OpenSentEventSection();
    return;
  }
  const std::shared_ptr<SentEventMaps> maps = Maps();
  if (maps == nullptr) return;
  {
    // Turning the switch off empties both maps under their lock first, so anyone still holding
    // them sees them empty.
    std::unique_lock hold(maps->lock);
    maps->sentLines.clear();
    maps->pendingTails.clear();
  }
  CloseSentEventSection();
}

bool COrlendaLogR15::SendLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, uint64_t eventId) {
  if (!m_sectionOpen.load(std::memory_order_acquire)) {
    return COrlendaLog::SendLine(recordType, line, timeSourceIsOne, eventId);
  }
  const std::shared_ptr<SentEventMaps> maps = Maps();
  // A line is kept only with the section open, maps present, a non-zero event id, ShouldStoreLine
  // agreeing and the switch on.
  if (maps != nullptr && eventId != 0 && ShouldStoreLine(line) && SentEventSwitchOn()) {
    size_t kept = 0;
    {
      std::unique_lock hold(maps->lock);
      // Kept before the base SendLine appends the newline, so the kept copy has none; a repeated
      // event id replaces the earlier line.
      maps->sentLines.insert_or_assign(eventId, line);
      kept = maps->sentLines.size();
    }
    // Reaching the limit asks for a trim; the line is sent in any case.
    if (kept >= m_limits.mostEntries) SignalLogTrimEvent();
  }
  return COrlendaLog::SendLine(recordType, line, timeSourceIsOne, eventId);
}

// A pending tail is taken away as it is read, so each one is used once; otherwise the default
// ";;;0" is returned.
std::string COrlendaLogR15::GetLastSentText(COperationInfoBase* operation) {
  std::string text = ";;;0";
  if (!m_sectionOpen.load(std::memory_order_acquire)) return text;
  const uint64_t eventId =
      operation != nullptr && operation->GetEvent() != nullptr ? operation->GetEvent()->GetEventId() : 0;
  const std::shared_ptr<SentEventMaps> maps = Maps();
  if (maps == nullptr || !SentEventSwitchOn()) return text;
  std::unique_lock hold(maps->lock);
  const auto found = maps->pendingTails.find(eventId);
  if (found != maps->pendingTails.end()) {
    text = std::move(found->second);
    maps->pendingTails.erase(found);
  }
  return text;
}

// Three cases: a kept line gets the decorations merged into its group and is sent again; with no
// kept line a pending tail is merged; with neither a new pending tail ";first;second;1" is stored.
// True only when a kept line had a decoration group.
bool COrlendaLogR15::Decorate(uint64_t eventId, std::u16string_view first, std::u16string_view second, bool) {
  const std::shared_ptr<SentEventMaps> maps = Maps();
  // Event id 0 is no event: a pending tail under it would ride on lines of
  // no event at all.
  if (maps == nullptr || eventId == 0) return false;
  const std::string first8 = Utf16ToUtf8(first);
  const std::string second8 = Utf16ToUtf8(second);
  bool found = false;
  bool full = false;
  std::string merged;
  {
    std::unique_lock hold(maps->lock);
    const auto sent = maps->sentLines.find(eventId);
    const auto pending = maps->pendingTails.find(eventId);
    if (sent != maps->sentLines.end()) {
      DecorationGroupSpan span;
      if (LocateDecorationGroup(sent->second, &span)) {
        found = true;
        const std::string_view line = sent->second;
        // The two substrings cut out exactly the bytes from span.begin to span.end.
        DecorationTail tail = ReadDecorationTail(line.substr(0, span.end).substr(span.begin));
        MergeDecoration(tail, first8, second8);
        if (tail.changed) {
          // The head, the merged group and the untouched rest of the line.
          merged.reserve(line.size() + first8.size() + second8.size() + 2);
          merged.append(line.substr(0, span.begin));
          merged.append(tail.Rebuilt());
          merged.append(line.substr(span.end));
          // The kept copy is updated before sending, so it stays without the newline the base
          // SendLine adds to merged.
          sent->second = merged;
          full = maps->sentLines.size() >= m_limits.mostEntries;
          // The pending tail follows the rebuilt group, so GetLastSentText later hands out the
          // same decorations.
          if (pending != maps->pendingTails.end()) pending->second = tail.Pending();
        }
      } else {
        LogTrace().Message(kLogTraceStore, Os::kTraceLevelWarning, kLogTraceSentEvents,
                           "Decorate: the line kept for event {} has no decoration group", eventId);
      }
    } else if (pending != maps->pendingTails.end()) {
      DecorationTail tail = ReadDecorationTail(pending->second);
      MergeDecoration(tail, first8, second8);
      if (tail.changed && tail.Rebuilt() != pending->second) pending->second = tail.Pending();
    } else {
      maps->pendingTails.emplace(eventId, ";" + first8 + ";" + second8 + ";1");
      full = maps->pendingTails.size() >= m_limits.mostEntries;
    }
  }
  if (full) SignalLogTrimEvent();
  // Sent once the section's lock is released: the hand-over to the sink may
  // take its time, and the merged line is kept already.
  if (!merged.empty()) {
    LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceDecorated,
                       "Decorate: the line of event {} is sent again with its decorations", eventId);
    // Through the base SendLine, so the resent line is not kept a second time by this object's
    // override.
    COrlendaLog::SendLine(kRecordTypeEvent, merged, false, eventId);
  }
  return found;
}

void COrlendaLogR15::Purge() {
  const std::shared_ptr<SentEventMaps> maps = Maps();
  if (maps == nullptr) return;
  std::unique_lock hold(maps->lock);
  for (std::map<uint64_t, std::string>* map : {&maps->sentLines, &maps->pendingTails}) {
    // Taken anew for each of the two maps.
    const int64_t now = Os::SystemUnixTime();
    while (!map->empty()) {
      // Both maps are ordered by key, so the loop stops at the first entry still inside the
      // lifetime.
      const int64_t keySeconds = static_cast<int64_t>(map->begin()->first / kNanosecondsPerSecond);
      // Example: key 1'000'000'000'000'000'000 is 1'000'000'000 seconds; with now 1'000'050'000
      // the age 50'000 exceeds 43'200 and the entry goes.
      if (static_cast<double>(now - keySeconds) <= kSentEventLifetimeSeconds) break;
      map->erase(map->begin());
    }
  }
}

void COrlendaLogR15::Trim() {
  const std::shared_ptr<SentEventMaps> maps = Maps();
  if (maps != nullptr) {
    std::unique_lock hold(maps->lock);
    for (std::map<uint64_t, std::string>* map : {&maps->sentLines, &maps->pendingTails}) {
      // Only a map above mostEntries is trimmed.
      if (map->size() <= m_limits.mostEntries) continue;
      auto end = map->begin();
      // The trimmedEntries smallest keys go; std::min keeps the advance inside the map. Example:
      // mostEntries 1'000, trimmedEntries 200 and 1'001 entries leave 801.
      std::advance(end, std::min(m_limits.trimmedEntries, map->size()));
      map->erase(map->begin(), end);
    }
  }
  // The trim event is reset whether or not anything was erased.
  if (const std::shared_ptr<LogTrimEvent> event = m_logTrimEvent.load(); event != nullptr) event->Reset();
}

void COrlendaLogR15::SignalLogTrimEvent() {
  const std::shared_ptr<LogTrimEvent> event = m_logTrimEvent.load();
  // Without an installed event a full map is only traced.
  if (event == nullptr) {
    LogTrace().Message(kLogTraceStore, Os::kTraceLevelWarning, kLogTraceSentEvents,
                       "a sent-event map is full and no log-trim event is installed");
    return;
  }
  event->Set();
}

bool COrlendaLogR15::FindSentLine(uint64_t eventId, std::string* line) const {
  const std::shared_ptr<SentEventMaps> maps = Maps();
  if (maps == nullptr) return false;
  // A shared lock suffices: the kept line is copied out, not changed.
  std::shared_lock hold(maps->lock);
  const auto found = maps->sentLines.find(eventId);
  if (found == maps->sentLines.end()) return false;
  *line = found->second;
  return true;
}

bool COrlendaLogR15::FindPendingTail(uint64_t eventId, std::string* tail) const {
  const std::shared_ptr<SentEventMaps> maps = Maps();
  if (maps == nullptr) return false;
  // Copied out under a shared lock; the tail stays in the map, unlike GetLastSentText.
  std::shared_lock hold(maps->lock);
  const auto found = maps->pendingTails.find(eventId);
  if (found == maps->pendingTails.end()) return false;
  *tail = found->second;
  return true;
}

size_t COrlendaLogR15::SentLineCount() const {
  const std::shared_ptr<SentEventMaps> maps = Maps();
  if (maps == nullptr) return 0;
  std::shared_lock hold(maps->lock);
  return maps->sentLines.size();
}

size_t COrlendaLogR15::PendingTailCount() const {
  const std::shared_ptr<SentEventMaps> maps = Maps();
  if (maps == nullptr) return 0;
  std::shared_lock hold(maps->lock);
  return maps->pendingTails.size();
}

// The decoration texts are not used: the answer is true only for the four written states of the
// event-log map.
bool COrlendaLogR16::Decorate(uint64_t eventId, std::u16string_view, std::u16string_view, bool) {
  switch (GetEventLogState(eventId)) {
    case kEventLogWritten:
    case kEventLogWrittenAgain:
    case kEventLogWrittenLate:
    case kEventLogWrittenUnknown:
      return true;
    default:
      return false;
  }
}

void COrlendaLogR16::OnConfigChanged(uint32_t, uint32_t item) {
  if (item != kItemSentEventSwitch) return;
  // The switch opens or closes this object's use of the event-log map.
  if (SentEventSwitchOn()) {
    OpenEventLogMap();
  } else {
    CloseEventLogMap();
  }
}

COrlendaLogR16::~COrlendaLogR16() {
  // The flushers send through this object: they end while it is whole.
  Shutdown();
  // Released after Shutdown, once the flushers have ended.
  CloseEventLogMapUse();
}

void COrlendaLogR16::OpenEventLogMap() { OpenEventLogMapUse(); }

void COrlendaLogR16::CloseEventLogMap() { CloseEventLogMapUse(); }

// The account id is read for every line; with no configuration or an unreadable item the verdict
// is allow, the table is not asked and MaxEvents stays 0.
void UseEventFilterTable(COrlendaLog& log, std::shared_ptr<const EventFilterTable> table) {
  // The matched entry's MaxEvents goes along with the verdict: the WMI
  // query-group merge limits a group by it.
  log.SetEventFilterWithMaxEvents([table = std::move(table)](std::string_view line, int32_t* maxEvents) {
    std::u16string accountId;
    const VexoPtr<IConfigurable> configuration = LogConfigService();
    if (configuration == nullptr ||
        static_cast<int32_t>(GetConfigStringValue(configuration.get(), kItemCustomerAccountId, &accountId)) < 0) {
      return kFilterAllow;
    }
    return table->MatchEventFilter(line, accountId, maxEvents);
  });
}

// The sink is set before the store, which receives the log's raw pointer; the R15 and R16
// destructors run Shutdown first so the flushers end while the object is whole. A false flag
// builds the R15 object.
std::unique_ptr<COrlendaLog> CreateLogObject(bool r16, AgentLogInterface* sink) {
  std::unique_ptr<COrlendaLog> log;
  if (r16) {
    log = std::make_unique<COrlendaLogR16>();
  } else {
    log = std::make_unique<COrlendaLogR15>();
  }
  log->SetLogSink(sink);
  log->SetStore(std::make_unique<CLogStore>(log.get()));
  return log;
}

// Only the pointer is published; ownership stays with the caller.
void InstallLogObject(COrlendaLog* log) { g_logObject.store(log, std::memory_order_release); }

COrlendaLog* TheLogObject() { return g_logObject.load(std::memory_order_acquire); }

}  // namespace Vexo::Controller
