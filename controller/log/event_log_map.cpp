#include "controller/log/event_log_map.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_trace.h"
#include "controller/log/operation_log.h"
#include "controller/util/time/log_clock.h"
#include "hostapi/configuration.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "framework/sharded_shared_mutex.h"

namespace Vexo::Controller {

namespace {

struct EventLogStates {
  std::shared_mutex lock;
  std::map<uint64_t, int32_t> states;
};

// The process-local named registry: a name and the map with its user count.
struct NamedMapRegistry {
  std::mutex lock;
  std::shared_ptr<EventLogStates> map;
  uint32_t users = 0;
};

NamedMapRegistry& Registry() {
  static NamedMapRegistry registry;
  return registry;
}

// This load's use. Every notification enters its event, from many threads
// at once: each call reads the pointer under a shared hold of its lock and
// keeps the hold while it uses the map (no count is taken on it, a word every
// thread would write); opening and closing the use take the hold exclusive.
ShardedSharedMutex g_useLock;
std::shared_ptr<EventLogStates> g_use;

// A shared hold of this load's use, and its map (null when none).
class UseHold {
 public:
  UseHold() : m_hold(g_useLock) {}
  EventLogStates* Map() const { return g_use.get(); }

 private:
  std::shared_lock<ShardedSharedMutex> m_hold;
};

struct Decorations {
  std::mutex lock;
  std::map<uint64_t, std::string> texts;
};

Decorations& TheDecorations() {
  static Decorations decorations;
  return decorations;
}

template <class Map>
void TrimLowest(Map& map) {
  if (map.size() <= kEventLogMostEntries) return;
  auto end = map.begin();
  std::advance(end, std::min(kEventLogTrimmedEntries, map.size()));
  map.erase(map.begin(), end);
}

}  // namespace

const std::string& EventLogMapName() {
  static const std::string name = std::string("Local\\MapEventLog_") + std::to_string(1);
  return name;
}

void OpenEventLogMapUse() {
  if (EventLogMapEnabled()) return;
  NamedMapRegistry& registry = Registry();
  std::lock_guard hold(registry.lock);
  if (registry.map == nullptr) registry.map = std::make_shared<EventLogStates>();
  ++registry.users;
  std::lock_guard use(g_useLock);
  g_use = registry.map;
}

void CloseEventLogMapUse() {
  std::shared_ptr<EventLogStates> use;
  {
    std::lock_guard closing(g_useLock);
    use.swap(g_use);
  }
  if (use == nullptr) return;
  NamedMapRegistry& registry = Registry();
  std::lock_guard hold(registry.lock);
  // The last user lets the map go; no call of this load uses it any more
  // (each held the use's lock while it did).
  if (--registry.users == 0) registry.map = nullptr;
}

bool EventLogMapEnabled() { return UseHold().Map() != nullptr; }

bool EnterPendingEventLog(uint64_t eventId) {
  const UseHold use;
  EventLogStates* const map = use.Map();
  if (map == nullptr || eventId == 0) return false;
  std::unique_lock hold(map->lock);
  map->states.try_emplace(eventId, kEventLogPending);
  return true;
}

void MarkEventLogged(uint64_t eventId, bool primary) {
  const UseHold use;
  EventLogStates* const map = use.Map();
  if (map == nullptr || eventId == 0) return;
  std::unique_lock hold(map->lock);
  const auto [entry, added] = map->states.try_emplace(eventId, kEventLogWrittenUnknown);
  if (added) return;
  switch (entry->second) {
    case kEventLogPending:
      if (primary) entry->second = kEventLogWritten;
      break;
    case kEventLogWritten:
      entry->second = kEventLogWrittenAgain;
      break;
    case kEventLogNotWritten:
      entry->second = kEventLogWrittenLate;
      break;
    default:
      break;
  }
}

void MarkEventNotLogged(uint64_t eventId) {
  const UseHold use;
  EventLogStates* const map = use.Map();
  if (map == nullptr || eventId == 0) return;
  std::unique_lock hold(map->lock);
  const auto [entry, added] = map->states.try_emplace(eventId, kEventLogNotWrittenUnknown);
  if (!added && entry->second == kEventLogPending) entry->second = kEventLogNotWritten;
  TrimLowest(map->states);
}

int32_t GetEventLogState(uint64_t eventId) {
  const UseHold use;
  EventLogStates* const map = use.Map();
  if (map == nullptr) return kEventLogNoEntry;
  std::shared_lock hold(map->lock);
  const auto found = map->states.find(eventId);
  return found != map->states.end() ? found->second : kEventLogNoEntry;
}

size_t EventLogEntryCount() {
  const UseHold use;
  EventLogStates* const map = use.Map();
  if (map == nullptr) return 0;
  std::shared_lock hold(map->lock);
  return map->states.size();
}

uint32_t StoreEventDecoration(uint64_t eventId, std::string text) {
  if (eventId == 0) return 0x80000000;
  Decorations& decorations = TheDecorations();
  std::lock_guard hold(decorations.lock);
  decorations.texts[eventId] = std::move(text);
  TrimLowest(decorations.texts);
  return 0;
}

std::string GetEventDecoration(uint64_t eventId) {
  Decorations& decorations = TheDecorations();
  std::lock_guard hold(decorations.lock);
  const auto found = decorations.texts.find(eventId);
  return found != decorations.texts.end() ? found->second : std::string(";");
}

void RemoveEventDecoration(uint64_t eventId) {
  Decorations& decorations = TheDecorations();
  std::lock_guard hold(decorations.lock);
  decorations.texts.erase(eventId);
}

void ClearEventDecorationsForTesting() {
  Decorations& decorations = TheDecorations();
  std::lock_guard hold(decorations.lock);
  decorations.texts.clear();
}

namespace {

constexpr uint32_t kDecorationRecordType = 0x666;
constexpr uint32_t kDecorationUpdateRecordType = 0x66C;

// The state value a decoration line reports: 1 while the event's line is
// pending or written, the caller's value + 2 when it was not written (or
// written late), -1 when the map knows nothing of the event.
int16_t DecorationStateValue(int32_t state, uint8_t mode) {
  switch (state) {
    case kEventLogPending:
    case kEventLogWritten:
    case kEventLogWrittenAgain:
      return 1;
    case kEventLogNotWritten:
    case kEventLogWrittenLate:
    case kEventLogWrittenUnknown:
      return static_cast<int16_t>(mode + 2);
    default:
      return -1;
  }
}

}  // namespace

bool WriteDecorationLine(uint64_t eventId, std::u16string_view text, uint8_t mode) {
  COrlendaLog* log = TheLogObject();
  if (log == nullptr) return true;
  const bool mapOn = EventLogMapEnabled();
  const int32_t state = mapOn ? GetEventLogState(eventId) : kEventLogNoEntry;
  if (state == kEventLogNotWrittenUnknown) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                       "decoration of event {}: its line was never pending, no line", eventId);
    return true;
  }
  const int16_t value = DecorationStateValue(state, mode);
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  // The event's own time as the host keeps it; an event the host's time
  // service holds no time for gets no line (without the service it is 0).
  EventDateTime eventTimes;
  if (!GetEventIdTimeFields(eventId, eventTimes, configuration.get())) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                       "decoration of event {}: no time of the host for it, no line", eventId);
    return true;
  }
  std::string logTime;
  std::string isoTime;
  const uint32_t code = GetCurrentLogTimeFields(logTime, isoTime, configuration.get());
  std::string line = "444;";
  line += logTime;
  line += ';';
  line += Utf16ToUtf8(text);
  line += ';';
  line += eventTimes.logTime.view();
  line += ';';
  line += std::to_string(value);
  // Neither validated nor filtered.
  const bool sent = log->COrlendaLog::SendLine(value > 1 ? kDecorationUpdateRecordType : kDecorationRecordType, line,
                                               code == 1, eventId);
  if (sent && mapOn) MarkEventLogged(eventId, false);
  return true;
}

bool RelogEventWithDecoration(COperationInfoBase& operation, uint64_t eventId) {
  if (!EventLogMapEnabled() || TheLogObject() == nullptr) return false;
  std::u16string after;
  std::u16string before;
  if (!SplitSemicolonPair(Utf8ToUtf16(GetEventDecoration(eventId)), after, before)) return false;
  switch (GetEventLogState(eventId)) {
    case kEventLogWritten:
      // The decoration goes with its own line.
      if (!before.empty()) {
        RemoveEventDecoration(eventId);
        WriteDecorationLine(eventId, before, 0);
      }
      return false;
    case kEventLogNotWritten: {
      const bool written = OperationToLineKind(kRecordTypeRelog, operation);
      if (!written) RemoveEventDecoration(eventId);
      return written;
    }
    default:
      return false;
  }
}

}  // namespace Vexo::Controller
