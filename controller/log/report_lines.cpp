/*
 * Builds the report export lines of kinds 555, 556 and 1100, and works out the thread and process
 * ids a host notification names, plus the process-history ids behind them. PickEventId looks the
 * notification code up in kPickRows. Each column there picks a reading rule, and the
 * InterceptionEvent rule goes one level down into kInterceptionEventRows. GetOperationIdsFromUid
 * needs the host time service to hold the uid's time; it then fetches the notification, picks tid
 * and pid and asks the process session sources for tree, short session, thread and uid values.
 * WriteReport555 writes those ids and forwards the line to the host's report sink. WriteReport1100
 * ends by storing the report time through StoreReportTime.
 */
#include "controller/log/report_lines.h"

#include <optional>
#include <string>

#include "controller/log/event_log_map.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_trace.h"
#include "controller/operations/operation_services.h"
#include "controller/util/system/ol_event_cursor.h"
#include "controller/util/system/ol_event_record.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "controller/util/time/time_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/simple_serializable.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "hostapi/detection_report_sink.h"
#include "hostapi/host_time_service.h"
#include "hostapi/notification.h"
#include "hostapi/notification_object_service.h"
#include "managers/config_access.h"
#include "platform/maker/kvxolag/kvxolag.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

// Configuration item ids; StoreReportTime reads the switch item and writes the time and pending
// items.
constexpr uint32_t kReportSwitchItem = 0x0101203D;
constexpr uint32_t kReportTimeItem = 0x01012053;
constexpr uint32_t kReportPendingItem = 0x01012054;
// Used to split host stamps in nanoseconds into whole seconds and a remainder.
constexpr uint64_t kReportNanosecondsPerSecond = 1'000'000'000;
// Used by WriteReport555 when formatting the event's own file time gives an empty string.
constexpr const char* kReportFallbackIsoTime = "2013-11-21T10:20:30+04:00";

// The behaviour-detection notification codes (each with a detection id).
struct BehaviourCodeRange {
  // Both bounds are inclusive.
  uint32_t first;
  uint32_t last;
};
// Checked only by IsBehaviourCode. For example, 0x11020003 falls in the second range. None of
// these codes appears in kPickRows, so a behaviour code always ends with the fallback of
// PickEventId.
constexpr BehaviourCodeRange kBehaviourCodeRanges[] = {
    {0x11010001, 0x11010023},
    {0x11020001, 0x11020004},
    {0x11030001, 0x11030042},
};

// Linear scan over the ranges; a code matching any range counts.
bool IsBehaviourCode(uint32_t code) {
  for (const BehaviourCodeRange& range : kBehaviourCodeRanges) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

// How a code names its thread and process ids.
enum class PickRule {
  // clang-format off
  kBehaviourValue,      // the behaviour-code value (0 for other codes)
  // Names are read in order; the first successful 32-bit read wins, and the result is 0 when none
  // reads.
  kValue32,             // a 32-bit value chain
  // Only names[0] is read, and a failed read yields 0.
  kValue64,             // a 64-bit value
  // Reads the "InterceptionEvent" value and picks through the matching kInterceptionEventRows row.
  kInterceptionEvent,   // by "InterceptionEvent"
  // Reads the OL event record carried by the notification, as PickFromRecord does.
  kRecord,              // the "OLEvent" record
  // clang-format on
};

struct PickColumn {
  PickRule rule;
  // Value names of a chain, first readable wins; the item type of the
  // record rule in `recordItem`.
  const char16_t* names[3];
  // Used only by the kRecord rule, as the item type to look for.
  uint32_t recordItem;
};

struct PickRow {
  // Unused slots are zero, and the matching loop skips 0, so an empty slot never matches.
  uint32_t codes[5];
  PickColumn thread;
  PickColumn process;
};

// Returns the fallback, which PickEventId fills only for behaviour codes. The rows that use it
// list non-behaviour codes, so for them it yields 0.
constexpr PickColumn kBehaviour = {PickRule::kBehaviourValue, {}, 0};
constexpr PickColumn kByInterceptionEvent = {PickRule::kInterceptionEvent, {}, 0};

// The first row that lists the notification code decides, and unlisted codes get the fallback. For
// example, code 0x00200018 reads "ProcessTID" and "ProcessPID" as 32-bit values.
constexpr PickRow kPickRows[] = {
    {{0x01018001}, {PickRule::kValue32, {u"InterceptionTID"}, 0}, {PickRule::kValue32, {u"InterceptionPID"}, 0}},
    {{0x00200001, 0x00200002, 0x00200019}, kByInterceptionEvent, kByInterceptionEvent},
    {{0x00200014, 0x00200015, 0x00200054, 0x04033001},
     {PickRule::kRecord, {}, 0xF0000005},
     {PickRule::kRecord, {}, 0xF0000004}},
    {{0x00200018}, {PickRule::kValue32, {u"ProcessTID"}, 0}, {PickRule::kValue32, {u"ProcessPID"}, 0}},
    {{0x0020001E, 0x0020001F, 0x00200076}, {PickRule::kValue64, {u"TID"}, 0}, {PickRule::kValue64, {u"PID"}, 0}},
    {{0x0020002C, 0x00200051, 0x00200056}, kBehaviour, {PickRule::kValue32, {u"ClientParentProcessId"}, 0}},
    {{0x00200032, 0x00200040, 0x00200060, 0x00200061, 0x00200062},
     {PickRule::kValue32, {u"InterceptionTID"}, 0},
     {PickRule::kValue32, {u"InterceptionPID"}, 0}},
    {{0x00200053}, kBehaviour, {PickRule::kValue64, {u"ProcessId"}, 0}},
};

// By "InterceptionEvent" (0 when absent).
struct InterceptionEventRow {
  // A 0 slot never matches. An absent "InterceptionEvent" reads as 0, so it matches no row and
  // gets the fallback.
  uint32_t events[2];
  PickColumn thread;
  PickColumn process;
  // When true, kRecord columns return the record header's ids even for a process-create record.
  bool recordHeader;
};
// For event 11005 the chain tries the parent ids, then the interception ids, then the process ids.
constexpr InterceptionEventRow kInterceptionEventRows[] = {
    {{11001}, {PickRule::kValue32, {u"ProcessTID"}, 0}, {PickRule::kValue32, {u"ProcessPID"}, 0}, false},
    {{10001, 10011},
     {PickRule::kValue32, {u"InterceptionTID", u"ProcessTID"}, 0},
     {PickRule::kValue32, {u"InterceptionPID", u"ProcessPID"}, 0},
     false},
    {{11003, 11004}, {PickRule::kRecord, {}, 0}, {PickRule::kRecord, {}, 0}, true},
    {{11005},
     {PickRule::kValue32, {u"ParentProcessTID", u"InterceptionTID", u"ProcessTID"}, 0},
     {PickRule::kValue32, {u"ParentProcessPID", u"InterceptionPID", u"ProcessPID"}, 0},
     false},
};

// A negative status, or a returned size other than 4 bytes, counts as unreadable, so a short read
// is rejected rather than taken as a value.
std::optional<uint32_t> ReadValue32(HostNotification* notification, const char16_t* name) {
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  const uint32_t status = notification->ReadFixedValue(name, &value, &size);
  if (static_cast<int32_t>(status) < 0 || size != sizeof(value)) return std::nullopt;
  return value;
}

// Read without a check of the read: 0 unless the host wrote a value.
uint64_t ReadValue64(HostNotification* notification, const char16_t* name) {
  // Starts at 0, so a failed read gives 0 unless the host wrote into value.
  uint64_t value = 0;
  uint32_t size = sizeof(value);
  notification->ReadFixedValue(name, &value, &size);
  return value;
}

// A nullptr entry ends the chain. For example, with event 11005, when "ParentProcessTID" is
// unreadable but "InterceptionTID" reads 42, the thread id is 42.
uint64_t ReadChain(HostNotification* notification, const PickColumn& column) {
  for (const char16_t* name : column.names) {
    if (name == nullptr) break;
    if (const std::optional<uint32_t> value = ReadValue32(notification, name)) return *value;
  }
  return 0;
}

// The record rule: of an 11001 record the last item of the type, else the
// header's thread or process id; 0 without a record.
uint64_t PickFromRecord(HostNotification* notification, uint32_t itemType, bool thread, bool headerOnly) {
  HeldOlEventValue held(notification);
  const std::optional<OlEventRecordReader> reader = OlEventRecordReader::Open(held.Bytes());
  // A notification without a parsable record gives 0.
  if (!reader) return 0;
  // For a process-create record the id comes from the items: the last item of the type wins, and
  // the result is 0 when no item has the type.
  if (!headerOnly && reader->Header().operationId == kOperationIdProcessCreate) {
    uint64_t last = 0;
    reader->ForEachItem([&](const OlEventRecordItem& item) {
      if (item.type != itemType) return;
      uint64_t value = 0;
      ReadItemU64(item.data, value);
      last = value;
    });
    return last;
  }
  // Any other record, or a header-only pick, takes the header's id, with the thread flag choosing
  // which one.
  return thread ? reader->Header().threadId : reader->Header().processId;
}

// Only the InterceptionEvent rule passes headerOnly, taken from its row.
uint64_t PickColumnValue(HostNotification* notification, const PickColumn& column, bool thread, uint64_t fallback,
                         bool headerOnly = false) {
  switch (column.rule) {
    case PickRule::kBehaviourValue:
      return fallback;
    case PickRule::kValue32:
      return ReadChain(notification, column);
    case PickRule::kValue64:
      return ReadValue64(notification, column.names[0]);
    case PickRule::kRecord:
      return PickFromRecord(notification, column.recordItem, thread, headerOnly);
    // The recursion is one level deep, since no interception row uses the InterceptionEvent rule.
    case PickRule::kInterceptionEvent: {
      const uint32_t event = ReadValue32(notification, u"InterceptionEvent").value_or(0);
      for (const InterceptionEventRow& row : kInterceptionEventRows) {
        for (const uint32_t candidate : row.events) {
          if (candidate != 0 && candidate == event) {
            // The thread flag selects the row's thread or process column.
            return PickColumnValue(notification, thread ? row.thread : row.process, thread, fallback, row.recordHeader);
          }
        }
      }
      return fallback;
    }
  }
  // Reached only for a rule value outside the enumerators.
  return fallback;
}

uint64_t PickEventId(HostNotification* notification, bool thread) {
  // A null notification yields 0 for both the thread and the process.
  if (notification == nullptr) return 0;
  const uint32_t code = notification->GetCode();
  uint64_t fallback = 0;
  // Only behaviour codes get a non-zero fallback: their "InterceptionTID" or "InterceptionPID"
  // read as a 32-bit value.
  if (IsBehaviourCode(code))
    fallback = ReadChain(notification, {PickRule::kValue32, {thread ? u"InterceptionTID" : u"InterceptionPID"}, 0});
  for (const PickRow& row : kPickRows) {
    for (const uint32_t candidate : row.codes) {
      if (candidate != 0 && candidate == code) {
        return PickColumnValue(notification, thread ? row.thread : row.process, thread, fallback);
      }
    }
  }
  // Codes in no row, including every behaviour code, end here.
  return fallback;
}

// The host's time of an event uid: log time in ns since 1970, the event's
// file time and the time-source code. False without the time service or
// when the host held no time for the uid (it keeps one from then on, but
// that is the current time, not the event's).
bool LookUpEventTimes(uint64_t uid, uint64_t& nanoseconds, uint64_t& fileTime, uint32_t& code) {
  // Without the time service the outputs are left as the caller set them.
  HostTimeService* service = TheOperationServices().TimeService();
  if (service == nullptr) return false;
  // The outputs are reset before the lookup, with time-source code 3 as the default.
  nanoseconds = 0;
  fileTime = 0;
  code = 3;
  // The answer of the host's stamp lookup is returned as it stands.
  return service->LookUpEventStamp(uid, &fileTime, &nanoseconds, &code);
}

// The current log time: the stamp in ns since 1970 and both texts.
struct ReportNowFields {
  int64_t stamp = 0;
  EventDateTime times;
};
// GetLogTimestamp fills the current stamp and file time, and both are then formatted under the
// same time-source code.
ReportNowFields ReportTimeFieldsNow(IConfigurable* configuration) {
  ReportNowFields now;
  uint64_t fileTime = 0;
  uint32_t code = 3;
  GetLogTimestamp(now.stamp, fileTime, configuration, code);
  now.times = FormatEventDateTime(now.stamp, fileTime, code, configuration);
  return now;
}

// Drops a leading "%%" marker; other text passes unchanged.
std::string_view WithoutStampMarker(std::string_view text) { return text.starts_with("%%") ? text.substr(2) : text; }

void RequestReportDelivery(COrlendaLog& log) {
  AgentLogInterface* sink = log.LogSink();
  // The sink and its delivery callback may each be null, and then no delivery is requested.
  if (sink != nullptr && sink->RequestDelivery != nullptr) sink->RequestDelivery(kRecordTypeEvent);
}

// The value v of an event's log state; nothing for a line that is not to be
// written (state 5).
std::optional<int16_t> LogStateValue(uint64_t eventId, uint8_t n) {
  // With the event-log map disabled, the state is kEventLogNoEntry, which falls to the default and
  // yields -1.
  const int32_t state = EventLogMapEnabled() ? GetEventLogState(eventId) : kEventLogNoEntry;
  switch (state) {
    case kEventLogPending:
    case kEventLogWritten:
    case kEventLogWrittenAgain:
      return int16_t{1};
    case kEventLogNotWritten:
    case kEventLogWrittenLate:
    case kEventLogWrittenUnknown:
      // For example, n = 3 gives 5. Since n is 8-bit, at most 257 fits in int16_t.
      return static_cast<int16_t>(n + 2);
    case kEventLogNotWrittenUnknown:
      return std::nullopt;
    default:
      return int16_t{-1};
  }
}

// Kind 556: the text and the log time of the event's own time, with the
// event's log state. No line for an event that is not to be written (state
// 5) or whose time the host's time service does not hold; without the
// service the event's time is 0.
void WriteEventTextLine(COrlendaLog& log, const char* kind, uint64_t eventId, std::u16string_view text, uint8_t n) {
  // The state check comes first, so an event that is not to be written costs no time lookups.
  const std::optional<int16_t> value = LogStateValue(eventId, n);
  if (!value) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceReportLine,
                       "{} of event {}: its line was never pending, no line", kind, eventId);
    return;
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  EventDateTime eventTimes;
  if (!GetEventIdTimeFields(eventId, eventTimes, configuration.get())) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceReportLine,
                       "{} of event {}: no time of the host for it, no line", kind, eventId);
    return;
  }
  const ReportNowFields now = ReportTimeFieldsNow(configuration.get());
  std::string line = kind;
  line.append(";").append(now.times.logTime.view());
  line.append(";").append(Utf16ToUtf8(text));
  line.append(";").append(eventTimes.logTime.view());
  line.append(";").append(std::to_string(*value));
  // A value above 1, meaning a line written late or again, goes out as a relog record; 1 and -1 go
  // out as event records.
  const uint32_t recordType = *value > 1 ? kRecordTypeRelog : kRecordTypeEvent;
  // The third argument is true only when the time-source code is 1.
  log.COrlendaLog::SendLine(recordType, line, now.times.code == 1, eventId);
}

}  // namespace

uint64_t PickEventTid(HostNotification* notification) { return PickEventId(notification, true); }

uint64_t PickEventPid(HostNotification* notification) { return PickEventId(notification, false); }

bool GetOperationIdsFromUid(OperationIds& ids, uint64_t uid, NotificationObjectService* notifications) {
  // False when the configuration service is absent or the session block is not yet written; ids
  // are then untouched.
  if (LogConfigService() == nullptr || !SessionBlockWritten()) return false;
  uint64_t nanoseconds = 0;
  uint64_t fileTime = 0;
  uint32_t code = 3;
  // Without a host time for the uid, ids stay as they are.
  if (!LookUpEventTimes(uid, nanoseconds, fileTime, code)) return false;
  VexoPtr<HostNotification> notification;
  if (notifications != nullptr) {
    // The object itself is let go at once; its data interface is kept.
    const VexoPtr<IVexoInterface> object = VexoPtr<IVexoInterface>::Adopt(notifications->ObjectOfEventId(uid));
    // When the query fails, notification stays null and both picks yield 0.
    if (object != nullptr) notification.QueryFrom(object.get());
  }
  const uint64_t tid = PickEventTid(notification.get());
  const uint64_t pid = PickEventPid(notification.get());
  // Refreshes the uid of the process where the sources keep one.
  ResolveLogProcessUid(pid);
  ProcessSessionSources& sources = TheProcessSessionSources();
  // The pid is cut to 32 bits for the session sources.
  std::unique_ptr<SessionProcess> process = sources.ProcessById(static_cast<uint32_t>(pid));
  // Without a known process, the ids are left untouched but true is still returned.
  if (process != nullptr) {
    // The event's own time in seconds since 1970, as the short-id table
    // keeps its times.
    const int64_t seconds = static_cast<int64_t>(nanoseconds / kReportNanosecondsPerSecond);
    ids.treeId = process->TreeId();
    if (sources.HasSessionIdTable()) ids.shortSessionId = sources.SessionShortId(process->SessionId(), seconds);
    ids.threadValue = process->ThreadValue(static_cast<uint32_t>(tid));
    ids.processUid = process->Uid();
  }
  return true;
}

void WriteReport555(COrlendaLog& log, std::u16string_view a, std::u16string_view b, std::u16string_view c, uint32_t n,
                    uint64_t uid, NotificationObjectService* notifications) {
  uint64_t nanoseconds = 0;
  uint64_t fileTime = 0;
  // Time-source code: 2 means the host held the event's own time.
  uint32_t mode = 3;
  if (!LookUpEventTimes(uid, nanoseconds, fileTime, mode)) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelWarning, kLogTraceReportLine,
                       "555 of event {}: no time of the host for it, nothing written", uid);
    return;
  }
  OperationIds ids;
  // The result is ignored, so the ids stay 0 when nothing is found.
  GetOperationIdsFromUid(ids, uid, notifications);
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const ReportNowFields now = ReportTimeFieldsNow(configuration.get());
  std::string eventIso;
  // Rebuilds a file time from whole seconds plus the remainder in 100-ns units. For example,
  // 1,500,000,250 ns gives 1 second plus 5,000,002 units.
  if (mode == 2) {
    const uint64_t eventFileTime = UnixTimeToFileTime(nanoseconds / kReportNanosecondsPerSecond) +
                                   (nanoseconds % kReportNanosecondsPerSecond) / 100;
    eventIso = FormatIsoLocalTime(false, eventFileTime);
    if (eventIso.empty()) eventIso = kReportFallbackIsoTime;
  } else {
    // Otherwise the current ISO time stands in for the event's time.
    eventIso = WithoutStampMarker(now.times.isoTime.view());
  }
  const std::string cText = Utf16ToUtf8(c);
  std::string line = "555;";
  line.append(now.times.logTime.view());
  line.append(";").append(Utf16ToUtf8(a));
  line.append(";").append(Utf16ToUtf8(b));
  line.append(";").append(eventIso);
  // c is Base64-encoded after conversion to UTF-8.
  line.append(";").append(Base64EncodeString(cText));
  line.append(";").append(now.times.isoTime.view());
  line.append(";").append(std::to_string(now.times.code));
  line.append(";").append(std::to_string(n));
  line.append(";").append(std::to_string(ids.treeId));
  line.append(";").append(std::to_string(ids.shortSessionId));
  line.append(";").append(std::to_string(ids.threadValue));
  line.append(";").append(std::to_string(ids.processUid));
  log.COrlendaLog::SendLine(kRecordTypeEvent, line, now.times.code == 1, uid);
  RequestReportDelivery(log);
  // The sent line (with its line end) and c go to the host's report sink.
  const VexoPtr<IVexoInterface> holder = log.ReportSink();
  // The line is forwarded only when there is a report sink, the configuration service is present
  // and the session block is written.
  if (holder != nullptr && configuration != nullptr && SessionBlockWritten()) {
    VexoPtr<DetectionReportSink> sink;
    if (static_cast<int32_t>(sink.QueryFrom(holder.get())) >= 0 && sink != nullptr) {
      const std::u16string lineText = Utf8ToUtf16(line);
      // The temporary std::u16string(c) lives until the call returns, so its c_str stays valid
      // during Report.
      sink->Report(uid, lineText.c_str(), nullptr, std::u16string(c).c_str(), 0, nullptr, nullptr);
    }
  }
}

void WriteReport556(COrlendaLog& log, uint64_t uid, std::u16string_view text, uint8_t n) {
  WriteEventTextLine(log, "556", uid, text, n);
}

void WriteReport1100(COrlendaLog& log, std::u16string_view a, std::u16string_view b, std::u16string_view c,
                     std::u16string_view d, uint64_t key) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const ReportNowFields now = ReportTimeFieldsNow(configuration.get());
  std::string line = "1100;";
  line.append(now.times.logTime.view());
  line.append(";").append(Utf16ToUtf8(a));
  line.append(";").append(Utf16ToUtf8(b));
  line.append(";").append(Utf16ToUtf8(c));
  line.append(";").append(Base64EncodeString(Utf16ToUtf8(d)));
  line.append(";").append(now.times.isoTime.view());
  line.append(";").append(std::to_string(now.times.code));
  // key is passed to SendLine in the place where the other writers pass an event id.
  log.COrlendaLog::SendLine(kRecordTypeEvent, line, now.times.code == 1, key);
  RequestReportDelivery(log);
  // Stores the report's stamp in nanoseconds since 1970, the same stamp that produced the line's
  // times.
  StoreReportTime(static_cast<uint64_t>(now.stamp));
}

void StoreReportTime(uint64_t nanosecondsSince1970) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  // Without the configuration service nothing is stored.
  if (configuration == nullptr) return;
  bool reportSwitch = false;
  // A failed read of the switch counts as off.
  if (static_cast<int32_t>(GetConfigBoolValue(configuration.get(), 0, kReportSwitchItem, &reportSwitch)) < 0) {
    reportSwitch = false;
  }
  const auto flag = [](bool value) { return VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(value)); };
  // Switch off: only the pending item is set to true, and no time is stored.
  if (!reportSwitch) {
    configuration->SetItem(0, 0, kReportPendingItem, flag(true).get(), 0);
    return;
  }
  const auto time =
      VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<int64_t>(static_cast<int64_t>(nanosecondsSince1970)));
  // Switch on: the time is written first, then the pending item is cleared.
  configuration->SetItem(0, 0, kReportTimeItem, time.get(), 0);
  configuration->SetItem(0, 0, kReportPendingItem, flag(false).get(), 0);
}

void ResetReportVersionGateForTesting() { ResetSessionBlockVersionForTesting(); }

}  // namespace Vexo::Controller
