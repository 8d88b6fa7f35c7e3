/*
 * Reads the System event log once for the module's guest thread. BoundEventLog loads the event-log
 * library and binds six functions by name. LoadEventLogApi runs a reverse-direction query, checks
 * the query's per-path statuses and pages through the results ten at a time, rendering each
 * event's system properties into a SystemEventRecord. Events are queued in the order read, newest
 * first, until one at or below the marker appears. SystemEventThread then sends from the back of
 * the queue, oldest first, moves the marker past each record sent, and stores the marker when it
 * ends, even when reading failed.
 */
#include "monitor/system_event_reader.h"

#include <cstdlib>
#include <memory>

#include "monitor/guest.h"
#include "monitor/module_config.h"
#include "monitor/module_trace.h"
#include "platform/os/clock.h"
#include "platform/os/event_log.h"
#include "platform/os/handles.h"
#include "platform/os/modules.h"

namespace Vexo::Monitor {

namespace {

constexpr char16_t kQuery[] =
    u"<QueryList>  <Query Path='System'>    <Select>Event/System[(EventID=12 or EventID=13) and "
    u"Provider[@Name='Microsoft-Windows-Kernel-General'] or ((EventID=42 or EventID=506 or EventID=507) and "
    u"Provider[@Name='Microsoft-Windows-Kernel-Power']) or (EventID=1 and "
    u"Provider[@Name='Microsoft-Windows-Power-Troubleshooter'])]</Select>  </Query></QueryList>";
constexpr char16_t kTargetStatePath[] = u"Event/EventData/Data[@Name='TargetState']";
constexpr char16_t kBootModePath[] = u"Event/EventData/Data[@Name='BootMode']";
// Reverse direction yields the newest event first, which QuerySystemEvents relies on to stop at
// the marker. Tolerating query errors lets the query open even when one of its paths fails, so
// CheckQueryStatuses must look at the statuses afterwards.
constexpr Os::DWORD kQueryFlags =
    Os::EvtQueryChannelPath | Os::EvtQueryReverseDirection | Os::EvtQueryTolerateQueryErrors;
constexpr Os::DWORD kBatch = 10;

// The event-log functions bound by name, for one run.
struct EventLogApi {
  decltype(&Os::EvtQuery) query = nullptr;
  decltype(&Os::EvtCreateRenderContext) createRenderContext = nullptr;
  decltype(&Os::EvtNext) next = nullptr;
  decltype(&Os::EvtRender) render = nullptr;
  decltype(&Os::EvtClose) close = nullptr;
  decltype(&Os::EvtGetQueryInfo) getQueryInfo = nullptr;
};

class BoundEventLog {
 public:
  // If the library does not load, m_complete stays false and Api() answers null.
  BoundEventLog() : m_module(Os::LoadLibraryExA("wevtapi.dll", nullptr, 0)) {
    if (m_module == nullptr) return;
    // The && chain stops at the first name that cannot be found, and any missing function leaves
    // the whole table unusable.
    m_complete = Bind("EvtQuery", &m_api.query) && Bind("EvtCreateRenderContext", &m_api.createRenderContext) &&
                 Bind("EvtNext", &m_api.next) && Bind("EvtRender", &m_api.render) && Bind("EvtClose", &m_api.close) &&
                 Bind("EvtGetQueryInfo", &m_api.getQueryInfo);
  }
  ~BoundEventLog() {
    if (m_module != nullptr) Os::FreeLibrary(m_module);
  }
  // Copying is deleted so that the library is freed exactly once, by its one owner.
  BoundEventLog(const BoundEventLog&) = delete;
  BoundEventLog& operator=(const BoundEventLog&) = delete;

  const EventLogApi* Api() const { return m_complete ? &m_api : nullptr; }

 private:
  template <class Function>
  bool Bind(const char* name, Function* slot) {
    *slot = reinterpret_cast<Function>(Os::GetProcAddress(m_module, name));
    return *slot != nullptr;
  }

  Os::HMODULE m_module;
  EventLogApi m_api;
  bool m_complete = false;
};

// A rendered-value buffer from the C run-time heap.
struct FreeBuffer {
  void operator()(void* buffer) const { std::free(buffer); }
};
using RenderBuffer = std::unique_ptr<uint8_t, FreeBuffer>;

// Renders with the size call first; null on any other outcome.
RenderBuffer Render(const EventLogApi& api, Os::EVT_HANDLE context, Os::EVT_HANDLE event, Os::DWORD* count) {
  Os::DWORD used = 0;
  *count = 0;
  // The first call passes no buffer and must fail with ERROR_INSUFFICIENT_BUFFER, reporting the
  // needed size in used. A success here, any other error, or a size of zero all mean there is
  // nothing to render.
  if (api.render(context, event, Os::EvtRenderEventValues, 0, nullptr, &used, count) ||
      Os::GetLastError() != Os::ERROR_INSUFFICIENT_BUFFER || used == 0) {
    return nullptr;
  }
  RenderBuffer buffer(static_cast<uint8_t*>(std::malloc(used)));
  if (buffer == nullptr) return nullptr;
  // The second call fills the exact-size buffer; if it fails, the unique_ptr frees the buffer.
  if (!api.render(context, event, Os::EvtRenderEventValues, used, buffer.get(), &used, count)) return nullptr;
  return buffer;
}

// The first 32-bit word of the value at `path`.
bool ReadDataWord(const EventLogApi& api, Os::EVT_HANDLE event, const char16_t* path, uint32_t* word) {
  const char16_t* paths[] = {path};
  // A values context for one XPath renders a single EVT_VARIANT at the start of the buffer.
  Os::EVT_HANDLE context = api.createRenderContext(1, paths, Os::EvtRenderContextValues);
  if (context == nullptr) return false;
  Os::DWORD count = 0;
  RenderBuffer buffer = Render(api, context, event, &count);
  api.close(context);
  if (buffer == nullptr || count == 0) return false;
  const auto* value = reinterpret_cast<const Os::EVT_VARIANT*>(buffer.get());
  // A Data element that is absent renders as a null variant, which counts as unreadable.
  if (value->Type == Os::EvtVarTypeNull) return false;
  *word = value->UInt32Val;
  return true;
}

bool ReadTargetState(const EventLogApi& api, Os::EVT_HANDLE event) {
  uint32_t state = 0;
  if (!ReadDataWord(api, event, kTargetStatePath, &state)) {
    Trace().Message(kTraceEventLog, Os::kTraceLevelWarning, 70, "no target state");
    return false;
  }
  // A TargetState of 4 keeps the table's base type; 5 or 6 switches to the alternate type (see
  // kEventKinds).
  return state > 4;
}

void ReadBootMode(const EventLogApi& api, Os::EVT_HANDLE event, SystemEventRecord* record) {
  uint32_t mode = 0;
  if (ReadDataWord(api, event, kBootModePath, &mode)) record->bootMode = mode;
}

struct EventKind {
  uint32_t eventId;  // with the qualifiers folded in
  uint32_t type;
  uint32_t typeWhenTargetAbove4;  // 0: the target state is not read
};

// Event 42 has type 3, which becomes 5 when TargetState is above 4; event 1 has type 4, which
// becomes 6. The ids are unique, so at most one entry matches, and an id that matches none leaves
// the type at 0.
constexpr EventKind kEventKinds[] = {
    {13, 1, 0}, {12, 2, 0}, {42, 3, 5}, {506, 3, 0}, {507, 4, 0}, {1, 4, 6},
};

bool RenderSystemEvent(const EventLogApi& api, Os::EVT_HANDLE event, SystemEventRecord* record) {
  Os::EVT_HANDLE context = api.createRenderContext(0, nullptr, Os::EvtRenderContextSystem);
  if (context == nullptr) {
    Trace().Message(kTraceEventLog, Os::kTraceLevelError, 71, "no system render context: {}", Os::GetLastError());
    return false;
  }
  Os::DWORD count = 0;
  RenderBuffer buffer = Render(api, context, event, &count);
  api.close(context);
  // Every system property up to EvtSystemPropertyIdEND must be present, because the code below
  // indexes them by id without further checks.
  if (buffer == nullptr || count < Os::EvtSystemPropertyIdEND) {
    Trace().Message(kTraceEventLog, Os::kTraceLevelError, 72, "event not rendered: {}", Os::GetLastError());
    return false;
  }
  const auto* values = reinterpret_cast<const Os::EVT_VARIANT*>(buffer.get());
  uint32_t id = values[Os::EvtSystemEventID].UInt16Val;
  // When qualifiers are present they fill the upper half of the id. For example, event 12 with
  // qualifiers 0x8000 becomes 0x8000000C and matches no kind.
  if (values[Os::EvtSystemQualifiers].Type != Os::EvtVarTypeNull) {
    id |= static_cast<uint32_t>(values[Os::EvtSystemQualifiers].UInt16Val) << 16;
  }
  record->systemEventType = 0;
  for (const EventKind& kind : kEventKinds) {
    if (kind.eventId != id) continue;
    record->systemEventType = kind.type;
    if (kind.typeWhenTargetAbove4 != 0 && ReadTargetState(api, event))
      record->systemEventType = kind.typeWhenTargetAbove4;
    // BootMode is read only for id 12; for any other id the record keeps its default.
    if (id == 12) ReadBootMode(api, event, record);
  }
  // FILETIME counts 100-nanosecond units since 1601. Dividing by 10,000,000 truncates to whole
  // seconds, and the 1601-to-1970 offset then turns that into Unix time: 9,999,999 units past the
  // Unix epoch give 0.
  record->timestamp = static_cast<int64_t>(values[Os::EvtSystemTimeCreated].FileTimeVal / 10'000'000) -
                      static_cast<int64_t>(Os::kSecondsFrom1601To1970);
  record->recordId = values[Os::EvtSystemEventRecordId].UInt64Val;
  return true;
}

// The query's statuses, over the number of names, add up to 0.
bool CheckQueryStatuses(const EventLogApi& api, Os::EVT_HANDLE query) {
  // Each property uses the same probe-then-fill pattern as Render. A result smaller than one
  // variant is rejected, because its Count is read.
  auto property = [&](Os::DWORD id) -> RenderBuffer {
    Os::DWORD used = 0;
    if (api.getQueryInfo(query, id, 0, nullptr, &used) || Os::GetLastError() != Os::ERROR_INSUFFICIENT_BUFFER ||
        used < sizeof(Os::EVT_VARIANT)) {
      return nullptr;
    }
    RenderBuffer buffer(static_cast<uint8_t*>(std::malloc(used)));
    if (buffer == nullptr ||
        !api.getQueryInfo(query, id, used, reinterpret_cast<Os::PEVT_VARIANT>(buffer.get()), &used)) {
      return nullptr;
    }
    return buffer;
  };
  RenderBuffer names = property(Os::EvtQueryNames);
  RenderBuffer statuses = property(Os::EvtQueryStatuses);
  if (names == nullptr || statuses == nullptr) {
    Trace().Message(kTraceEventLog, Os::kTraceLevelError, 73, "query statuses unavailable");
    return false;
  }
  const auto* nameList = reinterpret_cast<const Os::EVT_VARIANT*>(names.get());
  const auto* statusList = reinterpret_cast<const Os::EVT_VARIANT*>(statuses.get());
  uint64_t sum = 0;
  // The loop stops at the shorter of the two arrays. A nonzero status on any path makes the sum
  // nonzero, and the check fails.
  for (Os::DWORD index = 0; index < nameList->Count && index < statusList->Count; ++index) {
    sum += statusList->UInt32Arr[index];
  }
  return sum == 0;
}

bool QuerySystemEvents(const EventLogApi& api, Os::EVT_HANDLE query, uint64_t marker, SystemEventQueue* queue) {
  for (;;) {
    Os::EVT_HANDLE events[kBatch] = {};
    Os::DWORD returned = 0;
    Os::DWORD status = 0;
    // Waits without a time limit for up to ten events.
    if (api.next(query, kBatch, events, Os::kInfinite, 0, &returned)) {
      for (Os::DWORD index = 0; index < returned; ++index) {
        SystemEventRecord record;
        if (RenderSystemEvent(api, events[index], &record)) {
          // Results arrive newest first, so once one record is at or below the marker, every later
          // one is older too. The rest of the batch is still rendered and closed, and reading ends
          // after it.
          if (record.recordId <= marker) {
            status = Os::ERROR_NO_MORE_ITEMS;
          } else {
            queue->push_back(record);
            // With marker 0, nothing has been reported yet. The newest event becomes the marker,
            // so only that event is queued: reading 104, 102, 101 queues just 104.
            if (marker == 0) marker = record.recordId;
          }
        }
        // Every returned handle is closed, even when rendering it failed.
        api.close(events[index]);
      }
    } else {
      // Running out of results ends reading successfully; any other failure is traced and answered
      // false.
      status = Os::GetLastError();
      if (status != Os::ERROR_NO_MORE_ITEMS) {
        Trace().Message(kTraceEventLog, Os::kTraceLevelError, 74, "reading the log failed: {}", status);
      }
    }
    // The status stays 0 only when the whole batch was newer than the marker; the loop then
    // fetches the next batch.
    if (status != 0) return status == Os::ERROR_NO_MORE_ITEMS;
  }
}

}  // namespace

bool LoadEventLogApi(uint64_t marker, SystemEventQueue* queue) {
  // bound outlives the query, so the query is closed before the library that holds the close
  // function is freed at the end of the scope.
  BoundEventLog bound;
  const EventLogApi* api = bound.Api();
  if (api == nullptr) {
    Trace().Message(kTraceEventLog, Os::kTraceLevelError, 75, "event-log functions missing: {}", Os::GetLastError());
    return false;
  }
  // A null session means the local computer. The path is null because the query list names the
  // System channel itself.
  Os::EVT_HANDLE query = api->query(nullptr, nullptr, kQuery, kQueryFlags);
  if (query == nullptr) return false;
  // Events are read only if every path of the query succeeded.
  const bool result = CheckQueryStatuses(*api, query) && QuerySystemEvents(*api, query, marker, queue);
  api->close(query);
  return result;
}

uint32_t SystemEventThread(void* argument) {
  auto* guest = static_cast<CModOLGuest*>(argument);
  CModOLCfgMgr* config = guest->Config();
  // Without a configuration object, the marker is neither read nor stored.
  if (config == nullptr) return 0;
  SystemEventQueue queue;
  uint64_t marker = config->GetLastSystemEventId();
  if (LoadEventLogApi(marker, &queue)) {
    while (!queue.empty() && !guest->StopRequested()) {
      // The back of the queue holds the oldest event, because reading queued the newest first.
      const SystemEventRecord& record = queue.back();
      // A failed send stops the run and leaves the marker at the last record sent, so the records
      // not yet sent are read again at the next start.
      if (!guest->SendSystemEventRecord(record.systemEventType, record.timestamp, record.bootMode)) break;
      marker = record.recordId;
      queue.pop_back();
    }
  }
  // The marker is stored even when the log could not be read; in that case the marker is written
  // back as it was loaded.
  config->StoreLastSystemEventId(marker);
  return 0;
}

}  // namespace Vexo::Monitor
