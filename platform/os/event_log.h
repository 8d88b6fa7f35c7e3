// The machine's System event log and the event-log query calls of wevtapi
// (bound by name: modules.h lists them under "wevtapi").
//
// Events are staged as plain data. A query reads the System channel; its
// selection is understood in the form the components write: clauses of
// event ids followed by the provider they belong to,
//   (EventID=12 or EventID=13) and Provider[@Name='P'] or (EventID=42) and Provider[@Name='Q']
// each event id counting for the provider named after it. Results come in
// record order, newest first with EvtQueryReverseDirection.
//
// Rendering follows Windows: a system context renders the 18 system
// properties (EvtSystem... order) as EVT_VARIANTs followed by their texts in
// one buffer; a values context renders one EVT_VARIANT per path, of the
// form "Event/EventData/Data[@Name='X']" (a 32-bit number, or
// EvtVarTypeNull when the event has no such data). A first call with a
// small buffer fails with ERROR_INSUFFICIENT_BUFFER and the needed size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/win_types.h"

namespace Vexo::Os {

struct SystemLogEvent {
  uint64_t recordId = 0;
  std::u16string provider{};
  uint16_t eventId = 0;
  std::optional<uint16_t> qualifiers{};
  uint8_t level = 4;
  uint64_t timeCreated = 0;                                 // file time
  std::u16string text{};                                    // the message; not rendered
  std::vector<std::pair<std::u16string, uint32_t>> data{};  // EventData numbers by name
};

// The System log of the process's machine (empty until staged).
void SetSystemEventLog(std::vector<SystemLogEvent> events);
std::vector<SystemLogEvent> SystemEventLog();

// Stages a log for the life of the object and then puts back the one before.
class ScopedSystemEventLog {
 public:
  explicit ScopedSystemEventLog(std::vector<SystemLogEvent> events);
  ~ScopedSystemEventLog();
  ScopedSystemEventLog(const ScopedSystemEventLog&) = delete;
  ScopedSystemEventLog& operator=(const ScopedSystemEventLog&) = delete;

 private:
  std::vector<SystemLogEvent> m_previous;
};

// ---- wevtapi ----

struct EvtObject;
using EVT_HANDLE = EvtObject*;

inline constexpr DWORD EvtQueryChannelPath = 0x1;
inline constexpr DWORD EvtQueryReverseDirection = 0x200;
inline constexpr DWORD EvtQueryTolerateQueryErrors = 0x1000;
inline constexpr DWORD EvtRenderContextValues = 0;
inline constexpr DWORD EvtRenderContextSystem = 1;
inline constexpr DWORD EvtRenderEventValues = 0;
inline constexpr DWORD EvtQueryNames = 0;
inline constexpr DWORD EvtQueryStatuses = 1;

inline constexpr DWORD EvtVarTypeNull = 0;
inline constexpr DWORD EvtVarTypeString = 1;
inline constexpr DWORD EvtVarTypeByte = 4;
inline constexpr DWORD EvtVarTypeUInt16 = 6;
inline constexpr DWORD EvtVarTypeUInt32 = 8;
inline constexpr DWORD EvtVarTypeUInt64 = 10;
inline constexpr DWORD EvtVarTypeGuid = 15;
inline constexpr DWORD EvtVarTypeFileTime = 17;
inline constexpr DWORD EvtVarTypeHexInt64 = 21;
inline constexpr DWORD EVT_VARIANT_TYPE_ARRAY = 128;

// EVT_SYSTEM_PROPERTY_ID
inline constexpr DWORD EvtSystemProviderName = 0;
inline constexpr DWORD EvtSystemEventID = 2;
inline constexpr DWORD EvtSystemQualifiers = 3;
inline constexpr DWORD EvtSystemLevel = 4;
inline constexpr DWORD EvtSystemTimeCreated = 8;
inline constexpr DWORD EvtSystemEventRecordId = 9;
inline constexpr DWORD EvtSystemChannel = 14;
inline constexpr DWORD EvtSystemComputer = 15;
inline constexpr DWORD EvtSystemPropertyIdEND = 18;

struct EVT_VARIANT {
  union {
    uint8_t ByteVal;
    uint16_t UInt16Val;
    uint32_t UInt32Val;
    uint64_t UInt64Val;
    uint64_t FileTimeVal;
    const char16_t* StringVal;
    const char16_t** StringArr;
    const uint32_t* UInt32Arr;
  };
  DWORD Count;
  DWORD Type;
};

using PEVT_VARIANT = EVT_VARIANT*;

EVT_HANDLE EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags);
BOOL EvtNext(EVT_HANDLE resultSet, DWORD eventsSize, EVT_HANDLE* events, DWORD timeout, DWORD flags, DWORD* returned);
EVT_HANDLE EvtCreateRenderContext(DWORD valuePathsCount, LPCWSTR* valuePaths, DWORD flags);
BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer, DWORD* bufferUsed,
               DWORD* propertyCount);
BOOL EvtClose(EVT_HANDLE object);
BOOL EvtGetQueryInfo(EVT_HANDLE queryOrSubscription, DWORD propertyId, DWORD bufferSize, PEVT_VARIANT buffer,
                     DWORD* bufferUsed);

// Handles of the calls above not closed yet (queries, events, contexts).
size_t OpenEventLogHandles();

}  // namespace Vexo::Os
