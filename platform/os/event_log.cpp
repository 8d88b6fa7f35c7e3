/*
 * Emulates the wevtapi query and render calls over a staged, in-memory System log. Every handle is
 * a heap EvtObject whose address is kept in g_live; a call accepts a handle only while it is in
 * that set with the expected kind, and EvtClose removes and deletes it. EvtQuery filters a copy of
 * the log by the selection's (event id, provider) pairs and sorts it by record id. EvtNext then
 * hands out a new event handle for each result, and EvtRender lays out a system or values
 * context's variants, followed by their texts, in the caller's buffer. One mutex guards the log,
 * the live set and every query's cursor.
 */
#include "platform/os/event_log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "platform/os/handles.h"

namespace Vexo::Os {

// Which fields matter depends on `kind`: results and next for a query, event for an event, system
// and dataNames for a render context.
struct EvtObject {
  enum class Kind { Query, Event, Context } kind;
  std::vector<SystemLogEvent> results{};  // a query's events, in delivery order
  // Index of the next result EvtNext hands out; it is read and advanced under g_mutex.
  size_t next = 0;
  SystemLogEvent event{};                   // an event's record
  bool system = false;                      // a system render context
  std::vector<std::u16string> dataNames{};  // a values context's EventData names
};

namespace {

// g_mutex guards g_log, g_live and the query cursors.
std::mutex g_mutex;
std::vector<SystemLogEvent> g_log;
std::set<EvtObject*> g_live;

// Ownership passes from the unique_ptr to g_live, and the object lives until EvtClose deletes it.
EVT_HANDLE Track(std::unique_ptr<EvtObject> object) {
  std::lock_guard lock(g_mutex);
  EvtObject* raw = object.release();
  g_live.insert(raw);
  return raw;
}

// A pointer counts only if it is in g_live, so a closed or unknown pointer is refused before it is
// dereferenced; the kind check keeps an event handle from passing as a query.
bool IsLive(EVT_HANDLE handle, EvtObject::Kind kind) {
  std::lock_guard lock(g_mutex);
  return handle != nullptr && g_live.count(handle) != 0 && handle->kind == kind;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// The (event id, provider) pairs a selection names.
std::vector<std::pair<uint16_t, std::u16string>> SelectedEvents(std::u16string_view query) {
  static constexpr std::u16string_view kEventId = u"EventID=";
  static constexpr std::u16string_view kProvider = u"Provider[@Name='";
  std::vector<std::pair<uint16_t, std::u16string>> selected;
  // Event ids seen since the last provider clause; each provider clause claims every pending id
  // and clears the list. For (EventID=12 or EventID=13) and Provider[@Name='P'] the result is
  // (12,P),(13,P); ids after the last provider are dropped.
  std::vector<uint16_t> pending;
  size_t position = 0;
  for (;;) {
    const size_t id = query.find(kEventId, position);
    const size_t provider = query.find(kProvider, position);
    if (id == std::u16string_view::npos && provider == std::u16string_view::npos) break;
    // Whichever marker comes first is read next, so the clauses are taken in text order.
    if (id != std::u16string_view::npos && (provider == std::u16string_view::npos || id < provider)) {
      size_t cursor = id + kEventId.size();
      uint32_t value = 0;
      // A marker with no digits after it gives id 0.
      while (cursor < query.size() && query[cursor] >= u'0' && query[cursor] <= u'9' && value <= 0xFFFF) {
        value = value * 10 + static_cast<uint32_t>(query[cursor] - u'0');
        ++cursor;
      }
      pending.push_back(static_cast<uint16_t>(value));
      position = cursor;
    } else {
      const size_t start = provider + kProvider.size();
      const size_t end = query.find(u'\'', start);
      // A provider name without its closing quote ends the scan.
      if (end == std::u16string_view::npos) break;
      const std::u16string name(query.substr(start, end - start));
      for (uint16_t eventId : pending) selected.emplace_back(eventId, name);
      pending.clear();
      position = end + 1;
    }
  }
  return selected;
}

// "Event/EventData/Data[@Name='X']" -> "X"; empty for any other path.
std::u16string DataName(std::u16string_view path) {
  static constexpr std::u16string_view kPrefix = u"Event/EventData/Data[@Name='";
  // Any other path gives an empty name, which EvtRender never matches, so that value renders as
  // null.
  if (path.substr(0, kPrefix.size()) != kPrefix) return {};
  const size_t end = path.find(u'\'', kPrefix.size());
  if (end == std::u16string_view::npos) return {};
  return std::u16string(path.substr(kPrefix.size(), end - kPrefix.size()));
}

// A variant of type null with a zeroed value and count, used for every property an event does not
// supply.
EVT_VARIANT NullVariant() {
  EVT_VARIANT variant{};
  variant.UInt64Val = 0;
  variant.Count = 0;
  variant.Type = EvtVarTypeNull;
  return variant;
}

constexpr char16_t kChannel[] = u"System";

}  // namespace

void SetSystemEventLog(std::vector<SystemLogEvent> events) {
  std::lock_guard lock(g_mutex);
  g_log = std::move(events);
}

std::vector<SystemLogEvent> SystemEventLog() {
  std::lock_guard lock(g_mutex);
  return g_log;
}

// The current log is copied before the new one is set, and the destructor puts that copy back.
ScopedSystemEventLog::ScopedSystemEventLog(std::vector<SystemLogEvent> events) : m_previous(SystemEventLog()) {
  SetSystemEventLog(std::move(events));
}

ScopedSystemEventLog::~ScopedSystemEventLog() { SetSystemEventLog(std::move(m_previous)); }

EVT_HANDLE EvtQuery(EVT_HANDLE, LPCWSTR path, LPCWSTR query, DWORD flags) {
  if (query == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string_view text(query);
  // The query reads the System channel when the path names it or the query text contains
  // Path='System'; any other query still gets a handle, with no results.
  const bool system = (path != nullptr && std::u16string_view(path) == kChannel) ||
                      text.find(u"Path='System'") != std::u16string_view::npos;
  auto object = std::make_unique<EvtObject>();
  object->kind = EvtObject::Kind::Query;
  if (system) {
    const auto selected = SelectedEvents(text);
    // Filters a copy of the log, so staging a new log later does not change an open query.
    for (const SystemLogEvent& event : SystemEventLog()) {
      const bool chosen = std::any_of(selected.begin(), selected.end(), [&](const auto& row) {
        return row.first == event.eventId && row.second == event.provider;
      });
      if (chosen) object->results.push_back(event);
    }
    // A stable sort by record id keeps log order among equal ids; reversing afterwards gives
    // newest first.
    std::stable_sort(object->results.begin(), object->results.end(),
                     [](const SystemLogEvent& a, const SystemLogEvent& b) { return a.recordId < b.recordId; });
    if ((flags & EvtQueryReverseDirection) != 0) std::reverse(object->results.begin(), object->results.end());
  }
  return Track(std::move(object));
}

BOOL EvtNext(EVT_HANDLE resultSet, DWORD eventsSize, EVT_HANDLE* events, DWORD, DWORD, DWORD* returned) {
  // A request for zero events is refused rather than answered with an empty batch.
  if (!IsLive(resultSet, EvtObject::Kind::Query) || events == nullptr || returned == nullptr || eventsSize == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *returned = 0;
  while (*returned < eventsSize) {
    SystemLogEvent next;
    {
      std::lock_guard lock(g_mutex);
      // The cursor is checked and advanced under the lock, and Track is called only after the lock
      // is released, because Track takes g_mutex itself.
      if (resultSet->next >= resultSet->results.size()) break;
      next = resultSet->results[resultSet->next++];
    }
    auto object = std::make_unique<EvtObject>();
    object->kind = EvtObject::Kind::Event;
    object->event = std::move(next);
    events[(*returned)++] = Track(std::move(object));
  }
  // ERROR_NO_MORE_ITEMS comes only when nothing was returned; a partial batch succeeds.
  if (*returned == 0) return Fail(ERROR_NO_MORE_ITEMS);
  return 1;
}

EVT_HANDLE EvtCreateRenderContext(DWORD valuePathsCount, LPCWSTR* valuePaths, DWORD flags) {
  auto object = std::make_unique<EvtObject>();
  object->kind = EvtObject::Kind::Context;
  // The flags must equal one of the two context kinds exactly; a system context ignores the value
  // paths.
  if (flags == EvtRenderContextSystem) {
    object->system = true;
  } else if (flags == EvtRenderContextValues) {
    if (valuePathsCount > 0 && valuePaths == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    for (DWORD index = 0; index < valuePathsCount; ++index) {
      if (valuePaths[index] == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      // Each path keeps its position, so the i-th rendered variant answers the i-th path.
      object->dataNames.push_back(DataName(valuePaths[index]));
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Track(std::move(object));
}

BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer, DWORD* bufferUsed,
               DWORD* propertyCount) {
  if (!IsLive(context, EvtObject::Kind::Context) || !IsLive(fragment, EvtObject::Kind::Event) ||
      flags != EvtRenderEventValues || bufferUsed == nullptr || propertyCount == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const SystemLogEvent& event = fragment->event;
  std::vector<EVT_VARIANT> variants;
  std::u16string texts;  // provider, NUL, channel, NUL: placed after the variants
  if (context->system) {
    // All 18 system slots start null, and only the ones the event supplies get a type below.
    variants.assign(EvtSystemPropertyIdEND, NullVariant());
    // Provider, NUL, "System", NUL: for provider "Disk" that is 5 + 7 = 12 units, placed after the
    // variants.
    texts = event.provider + u'\0' + kChannel + u'\0';
    variants[EvtSystemEventID].Type = EvtVarTypeUInt16;
    variants[EvtSystemEventID].UInt16Val = event.eventId;
    // Qualifiers stay null when the event has none.
    if (event.qualifiers) {
      variants[EvtSystemQualifiers].Type = EvtVarTypeUInt16;
      variants[EvtSystemQualifiers].UInt16Val = *event.qualifiers;
    }
    variants[EvtSystemLevel].Type = EvtVarTypeByte;
    variants[EvtSystemLevel].ByteVal = event.level;
    variants[EvtSystemTimeCreated].Type = EvtVarTypeFileTime;
    variants[EvtSystemTimeCreated].FileTimeVal = event.timeCreated;
    variants[EvtSystemEventRecordId].Type = EvtVarTypeUInt64;
    variants[EvtSystemEventRecordId].UInt64Val = event.recordId;
  } else {
    for (const std::u16string& name : context->dataNames) {
      EVT_VARIANT variant = NullVariant();
      for (const auto& [dataName, value] : event.data) {
        // The first data item with the name wins, and an empty name never matches.
        if (!name.empty() && dataName == name) {
          variant.Type = EvtVarTypeUInt32;
          variant.UInt32Val = value;
          break;
        }
      }
      variants.push_back(variant);
    }
  }
  const size_t variantBytes = variants.size() * sizeof(EVT_VARIANT);
  // For a system context with provider "Disk": 18 variants plus 12 text units of 2 bytes each,
  // that is 24 bytes.
  const size_t needed = variantBytes + texts.size() * sizeof(char16_t);
  *bufferUsed = static_cast<DWORD>(needed);
  *propertyCount = static_cast<DWORD>(variants.size());
  // The size and count are written before the check, so a null or short buffer still tells the
  // caller how much to allocate.
  if (buffer == nullptr || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* out = static_cast<uint8_t*>(buffer);
  // The texts start right after the variant array.
  char16_t* textOut = reinterpret_cast<char16_t*>(out + variantBytes);
  if (!texts.empty()) std::memcpy(textOut, texts.data(), texts.size() * sizeof(char16_t));
  // The string pointers are set only now, because they must point into the caller's buffer and not
  // into the local string.
  if (context->system) {
    variants[EvtSystemProviderName].Type = EvtVarTypeString;
    variants[EvtSystemProviderName].StringVal = textOut;
    variants[EvtSystemChannel].Type = EvtVarTypeString;
    variants[EvtSystemChannel].StringVal = textOut + event.provider.size() + 1;
  }
  // The variants are copied last, with their string pointers already aimed at the copied texts.
  std::memcpy(out, variants.data(), variantBytes);
  return 1;
}

BOOL EvtClose(EVT_HANDLE object) {
  std::lock_guard lock(g_mutex);
  // The handle is erased from the live set first, so an unknown handle is refused without being
  // deleted and a second close of the same handle fails.
  if (object == nullptr || g_live.erase(object) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  delete object;
  return 1;
}

BOOL EvtGetQueryInfo(EVT_HANDLE query, DWORD propertyId, DWORD bufferSize, PEVT_VARIANT buffer, DWORD* bufferUsed) {
  if (!IsLive(query, EvtObject::Kind::Query) || bufferUsed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // One channel per query: its name, or its status (0).
  size_t needed = 0;
  if (propertyId == EvtQueryNames) {
    // For names the layout is the variant, one pointer, then "System" with its NUL; the variant's
    // array points at the pointer, and the pointer points at the text.
    needed = sizeof(EVT_VARIANT) + sizeof(const char16_t*) + sizeof(kChannel);
  } else if (propertyId == EvtQueryStatuses) {
    needed = sizeof(EVT_VARIANT) + sizeof(uint32_t);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *bufferUsed = static_cast<DWORD>(needed);
  // As in EvtRender, the needed size is reported before a short buffer fails.
  if (buffer == nullptr || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* out = reinterpret_cast<uint8_t*>(buffer);
  EVT_VARIANT variant{};
  variant.Count = 1;
  if (propertyId == EvtQueryNames) {
    auto** names = reinterpret_cast<const char16_t**>(out + sizeof(EVT_VARIANT));
    auto* text = reinterpret_cast<char16_t*>(out + sizeof(EVT_VARIANT) + sizeof(const char16_t*));
    std::memcpy(text, kChannel, sizeof(kChannel));
    *names = text;
    variant.StringArr = names;
    variant.Type = EvtVarTypeString | EVT_VARIANT_TYPE_ARRAY;
  } else {
    auto* statuses = reinterpret_cast<uint32_t*>(out + sizeof(EVT_VARIANT));
    *statuses = 0;
    variant.UInt32Arr = statuses;
    variant.Type = EvtVarTypeUInt32 | EVT_VARIANT_TYPE_ARRAY;
  }
  std::memcpy(out, &variant, sizeof variant);
  return 1;
}

// Counts live handles of every kind, under the same mutex that Track and EvtClose use.
size_t OpenEventLogHandles() {
  std::lock_guard lock(g_mutex);
  return g_live.size();
}

}  // namespace Vexo::Os
