/*
 * Builds the semicolon-separated network log lines and hands them to the log object: kind-22 lines
 * for socket activity and network matches, and kind-42 lines for closed-connection traffic.
 * BuildNetworkLogRecord turns an operation into a NetworkLogRecord. WriteNetworkLineHead and
 * WriteNetworkLineCounters write the fields that live lines and flushed lines share. The live
 * writers first ask the controller's NetworkActivityTracker whether this occurrence is written now
 * or merged for a later flush. The flush outlets WriteNetworkActivityLine, WriteNetworkSummaryLine
 * and WriteConnectionTrafficLine write the tracker's merged entries through the global log object,
 * and return false when there is none. Fields 30 to 39 are appended only when NetLongLines answers
 * true.
 */
#include "controller/log/network_lines.h"

#include <nlohmann/json.hpp>

#include <type_traits>

#include "controller/events/event_base.h"
#include "controller/log/app_control_line.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_line_writer.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/network_activity_tracker.h"
#include "controller/operations/customer_exclusions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/system/rdp_port.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "controller/util/time/time_text.h"
#include "controller/util/time/version_flag_cache.h"
#include "managers/derived_config.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

namespace NetworkLines {

constexpr int32_t kNetLineKindSocket = 22;
constexpr int32_t kNetLineKindTraffic = 42;
constexpr uint32_t kNetRecordTypeEvent = 0x666;
constexpr uint32_t kNetRecordTypeRelog = 0x66C;
constexpr uint32_t kNetUntrackedRuleType = 3;
constexpr uint32_t kNetDirectionOutbound = 2;
constexpr uint32_t kNetRdpProtocol = 12;
constexpr uint16_t kNetDnsServerPortCap = 20000;
constexpr uint16_t kNetDirectoryPort = 389;
constexpr int32_t kNetModeFlushed = kFilterNotAsked;
constexpr uint32_t kNetFirewallActionRefused = 5;
constexpr char16_t kNetUnknownPath[] = u"UNKNOWN_PATH";
constexpr char16_t kNetEmptyPath[] = u"0|EMPTY";
constexpr char16_t kNetDnsServerPath[] = u"3|SYSTEM|\\DNS.EXE";

// Every field carries its own leading ';', so an empty field still adds its separator and the
// fields after it keep their positions.
void NetAdd(std::string& line, std::string_view field) {
  line.push_back(';');
  line.append(field);
}
// The wide fields are narrowed (and escaped) straight into the line, as
// EscapeLogField(Utf16ToUtf8(text)) and Utf16ToUtf8(text) would give them.
void NetAddEscaped(std::string& line, std::u16string_view text) {
  LogLineWriter writer(line);
  // The room reserved is the separator plus the writer's bound for the text; the escaped bytes
  // follow the ';', and Commit is given the write position that PutEscaped returns.
  char* out = writer.Reserve(1 + LogLineWriter::Bound(text));
  *out++ = ';';
  writer.Commit(PutEscaped(out, text));
}
void NetAddPlain(std::string& line, std::u16string_view text) {
  LogLineWriter writer(line);
  char* out = writer.Reserve(1 + LogLineWriter::Bound(text));
  *out++ = ';';
  writer.Commit(PutText(out, text));
}
// The decimal digits std::to_string gives.
template <typename Number>
void NetAddNumber(std::string& line, Number value) {
  // Only integers are accepted; signed types go through PutSigned so that a negative value keeps
  // its minus sign.
  static_assert(std::is_integral_v<Number>);
  LogLineWriter writer(line);
  char* out = writer.Reserve(1 + LogLineWriter::kNumberBound);
  *out++ = ';';
  if constexpr (std::is_signed_v<Number>) {
    writer.Commit(PutSigned(out, value));
  } else {
    writer.Commit(PutUnsigned(out, value));
  }
}
// Room for a whole line of the usual length, made once.
constexpr size_t kNetLineRoom = 512;

// Fields 30 to 39 are written from agent version 03.20.00.0000 on: the
// answer kept once per process for the long log stamps.
bool NetLongLines() {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  return VersionFlagCache::Get(configuration.get());
}

bool NetEndsWithLsass(std::u16string_view path) {
  constexpr std::u16string_view kLsass = u"lsass.exe";
  // A path shorter than the suffix returns early, so the substr offset never wraps.
  // "C:\\WINDOWS\\SYSTEM32\\LSASS.EXE" matches because the comparison ignores case.
  if (path.size() < kLsass.size()) return false;
  return EqualsNoCaseW(path.substr(path.size() - kLsass.size()), kLsass);
}

// Traces the reason at verbose level and answers false, so a writer can return the call's value in
// one statement.
bool NetNotWritten(const char* why) {
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped, "network line not written: {}", why);
  return false;
}

// ";", the event's decoration (";" without one; taken once), ";", the flag.
std::string NetDecorationGroup(COperationInfoBase& operation) {
  std::string group = ";";
  group.append(Utf16ToUtf8(operation.GetDecorationText()));
  group.push_back(';');
  // The mode goes through std::to_string, so a negative mode keeps its sign; relog lines use this
  // group where live lines use the log's last-sent text.
  group.append(std::to_string(operation.GetDecorationMode()));
  return group;
}

// Fields 30 to 39 of an operation's kind-22 line.
void NetAddOperationTail(std::string& line, COperationInfoBase& operation, const NetworkLogRecord& record,
                         bool entropyField, bool fingerprints) {
  // With the flag off, the line ends at field 29 and none of the ten tail fields is written.
  if (!NetLongLines()) return;
  CEventBase* event = operation.GetEvent();
  // Without an event, each event field is still written as "0" or as empty text, so the tail
  // always has ten fields.
  NetAdd(line, event != nullptr && event->IsRedirected() ? "1" : "0");
  NetAddPlain(line, event != nullptr ? std::u16string_view(event->GetRedirectionParent()) : std::u16string_view());
  NetAddNumber(line, event != nullptr ? static_cast<uint32_t>(event->GetHttpMethod()) : 0u);
  NetAddPlain(line, event != nullptr ? std::u16string_view(event->GetHttpHeader()) : std::u16string_view());
  NetAddNumber(line, event != nullptr ? event->GetIdsRuleId() : 0u);
  // WriteDpifMatchLine passes entropyField false, so on match lines this field is always 0.
  NetAddNumber(line, entropyField && event != nullptr ? event->GetEntropyPostValue() : 0u);
  NetAddNumber(line, record.treeId);
  NetAddNumber(line, record.sessionShortId);
  NetAddNumber(line, record.threadValue);
  // The last field stays empty unless fingerprints are asked for and the record holds at least two
  // of them; NetAdd still writes its ';'.
  std::string field;
  if (fingerprints) BuildFingerprintsJson(field, record);
  NetAdd(line, field);
}

// Fields 30 to 39 of a flushed kind-22 line.
void NetAddFlushedTail(std::string& line, const NetworkLogRecord& record, bool fingerprints) {
  if (!NetLongLines()) return;
  // The six event-derived fields are written as fixed text, because a flushed entry has no event.
  line.append(";0;;0;;;0");
  NetAddNumber(line, record.treeId);
  NetAddNumber(line, record.sessionShortId);
  NetAddNumber(line, record.threadValue);
  std::string field;
  if (fingerprints) BuildFingerprintsJson(field, record);
  NetAdd(line, field);
}

// The kind-22 line of a socket operation from its head to its end: the
// shared layout of WriteSocketLine and RelogSocketLine.
std::string NetSocketLine(COperationInfoBase& operation, const NetworkLogRecord& record, const EventDateTime& times,
                          uint32_t activityMark, std::string_view group) {
  std::string line;
  // Reserving once keeps a line of usual length from reallocating while dozens of fields are
  // appended.
  line.reserve(kNetLineRoom);
  // alwaysSourcePort true: field 15 carries the remote port whatever the direction.
  WriteNetworkLineHead(line, record, true, times.logTime.view());
  NetAddNumber(line, activityMark);
  // A live line reports one occurrence in this field; flushed lines write the merged matchCounter
  // here.
  NetAdd(line, "1");
  NetAdd(line, times.isoTime.view());
  NetAddNumber(line, times.code);
  NetAdd(line, "0");
  WriteNetworkLineCounters(line, record);
  line.append(group);
  NetAddOperationTail(line, operation, record, true, true);
  return line;
}

// The kind-22 line of a flushed entry: the current log time, the date of
// the entry's time.
std::string NetFlushedLine(const NetworkLogRecord& record, uint32_t activityMark, bool fingerprints,
                           bool* timeSourceIsOne) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  // The date fields come from the entry's eventTime in whole seconds, converted to file time; no
  // operation is passed.
  const EventDateTime times =
      GetOperationLogTimeFields(nullptr, UnixTimeToFileTime(record.eventTime), configuration.get());
  std::string line;
  WriteNetworkLineHead(line, record, false, times.logTime.view());
  NetAddNumber(line, activityMark);
  // The tracker's merged repeat count takes the place of a live line's "1".
  NetAddNumber(line, record.matchCounter);
  NetAdd(line, times.isoTime.view());
  NetAddNumber(line, times.code);
  NetAdd(line, "0");
  WriteNetworkLineCounters(line, record);
  line.append(";;;0");
  NetAddFlushedTail(line, record, fingerprints);
  *timeSourceIsOne = times.code == 1;
  return line;
}

// Fields 14 to 16 of a kind-42 line: only while item 0x0101600A is on.
void NetAddTrafficRemote(std::string& line, const ClosedConnectionRecord& record) {
  if (!IsItem0101600AEnabled()) {
    // Three separators keep field 17 onward in place when the remote fields are not written.
    line.append(";;;");
    return;
  }
  NetAddEscaped(line, record.remoteHost);
  NetAddNumber(line, record.destinationPort);
  NetAddEscaped(line, record.remoteAddress);
}

}  // namespace NetworkLines

using namespace NetworkLines;

void BuildNetworkLogRecord(NetworkLogRecord& record, COperationInfoBase& operation) {
  // Resetting first means no value from an earlier use survives, and a null event leaves an
  // all-default record.
  record = NetworkLogRecord{};
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const uint32_t type = event->GetOperationType();
  record.operationKind = type;
  record.canonicalImagePath = operation.GetCanonicalProcessPath(false);
  // An empty path becomes kNetEmptyPath, so the path field, and any key built from it, is never
  // empty.
  if (record.canonicalImagePath.empty()) record.canonicalImagePath = kNetEmptyPath;
  record.processUid = ResolveLogProcessUid(event->GetProcessKey());
  record.processMd5 = std::u16string(operation.GetProcessMd5Text());
  record.protocol = static_cast<int32_t>(event->GetTransportProtocol());
  record.direction = static_cast<int32_t>(event->GetDirection());
  record.detectionCode = GetEffectiveDetectionCode(operation);
  // The destination port; the DNS server's high ports are written as 20000.
  uint16_t port = event->GetDestinationPort();
  // Example: for the DNS server path, destination port 53000 with source port 40000 becomes 20000;
  // with source port 5000 the port stays 53000. The path comparison ignores case.
  if (port > kNetDnsServerPortCap && EqualsNoCaseW(record.canonicalImagePath, kNetDnsServerPath) &&
      event->GetSourcePort() > kNetDnsServerPortCap) {
    port = kNetDnsServerPortCap;
  }
  record.localPort = port;
  record.remotePort = event->GetSourcePort();
  // Nanoseconds are truncated to whole seconds: 5'999'999'999 becomes 5.
  record.eventTime = operation.GetEventUnixNanoseconds() / 1'000'000'000ull;
  record.user = GetLogUserName(operation.GetUserName(), configuration.get());
  record.connectionDenyReason = event->GetConnectionDenyReason();
  record.ruleId = event->GetRuleId();
  record.matchCounter = event->GetMatchCounter();
  // Field 9 is the far end, field 14 this machine's end.
  const bool outbound = static_cast<uint32_t>(record.direction) == kNetDirectionOutbound;
  // For direction 2 the event's destination is the far end, so source and destination are swapped.
  record.sourceAddress = outbound ? event->GetDestinationAddress() : event->GetSourceAddress();
  record.destinationAddress = outbound ? event->GetSourceAddress() : event->GetDestinationAddress();
  // Match and NAC reports swap the addresses whatever the direction, overriding the choice above.
  if (type == kOperationTypeDpifMatch || type == kOperationTypeNacReport) {
    record.sourceAddress = event->GetDestinationAddress();
    record.destinationAddress = event->GetSourceAddress();
    record.action = event->GetFirewallAction();
    record.dpifRuleType = event->GetIdsRuleType();
    record.sessionDirection = event->GetMatchedSessionDirection();
  } else if (type == kOperationTypeOpenListenPort) {
    record.sourceAddress = u"0.0.0.0";
    record.destinationAddress = event->GetSourceAddress();
    // A listening port has no far end; with localPort set to 0, the RDP check below cannot match
    // either.
    record.localPort = 0;
  }
  // This runs after the DNS and listen-port adjustments, so it sees the port that will actually be
  // written; port 0 never counts as RDP.
  if (record.localPort != 0 && record.localPort == GetRdpPortNumber()) record.protocol = kNetRdpProtocol;
  record.classification = operation.GetClassification();
  record.attacker = event->GetAttacker();
  record.remoteMachineDeviceId = event->GetRemoteMachineDeviceId();
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  record.treeId = session.treeId;
  record.sessionShortId = session.sessionShortId;
  record.threadValue = session.threadValue;
  record.item42Count = event->GetFingerprintCount();
  record.item42Text2 = event->GetJa4Fingerprint();
  record.item42Text3 = event->GetJa4sFingerprint();
}

std::string& WriteNetworkLineHead(std::string& line, const NetworkLogRecord& record, bool alwaysSourcePort,
                                  std::string_view timeText) {
  // The kind comes first without a separator; fields 1 to 15 follow, each led by ';'.
  line += "22";
  NetAdd(line, timeText);
  NetAddNumber(line, record.processUid);
  NetAddPlain(line, record.processMd5);
  NetAddEscaped(line, record.canonicalImagePath);
  NetAddNumber(line, record.protocol);
  NetAddNumber(line, record.localPort);
  NetAddNumber(line, record.direction);
  NetAddPlain(line, record.sourceAddress);
  NetAddEscaped(line, record.user);
  // Any nonzero flag is written as 1.
  NetAddNumber(line, static_cast<uint32_t>(record.item2FFlag != 0 ? 1 : 0));
  NetAddNumber(line, record.detectionCode);
  NetAddEscaped(line, record.extraText);
  NetAddPlain(line, record.destinationAddress);
  // Flushed heads pass false: the remote port is written only for direction 0. Example: direction
  // 2 with remotePort 5000 writes 0.
  NetAddNumber(line, !alwaysSourcePort && record.direction != 0 ? 0u : static_cast<uint32_t>(record.remotePort));
  return line;
}

std::string& WriteNetworkLineCounters(std::string& line, const NetworkLogRecord& record) {
  NetAddNumber(line, record.item40Value);
  NetAddNumber(line, record.item41Value);
  NetAddNumber(line, record.item42Value1);
  NetAddNumber(line, record.item3FValue);
  NetAdd(line, record.item3EFlag != 0 ? "1" : "0");
  NetAddNumber(line, record.item42Value2);
  return line;
}

void BuildFingerprintsJson(std::string& out, const NetworkLogRecord& record) {
  out.clear();
  // With fewer than two fingerprints, out stays cleared and the field is empty.
  if (record.item42Count < 2) return;
  // ordered_json keeps insertion order, so FingerprintsCount always precedes Fingerprints; the
  // compact dump is then Base64-encoded so the JSON's ';' characters cannot split the field.
  nlohmann::ordered_json document;
  document["FingerprintsCount"] = static_cast<uint32_t>(record.item42Count);
  nlohmann::ordered_json first;
  first["SignatureType"] = 0;
  first["Fingerprint"] = Utf16ToUtf8(record.item42Text2);
  nlohmann::ordered_json second;
  second["SignatureType"] = 1;
  second["Fingerprint"] = Utf16ToUtf8(record.item42Text3);
  document["Fingerprints"] = nlohmann::ordered_json::array({std::move(first), std::move(second)});
  // Invalid UTF-8 is replaced rather than thrown on: a line is never lost
  // for a fingerprint's bytes.
  const std::string text = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out = Base64EncodeString(text);
}

bool WriteSocketLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  // The times are taken before the exclusion check, and the record is built only for processes
  // that are not excluded.
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  if (IsCustomerProcessExcluded(operation, kNetLineKindSocket)) return NetNotWritten("an excluded process");
  NetworkLogRecord record;
  BuildNetworkLogRecord(record, operation);

  int32_t filterAnswer = 0;
  // The event filter sees only the head (fields 1 to 15, with the remote port always written). A
  // ban drops the line; a filterable answer marks the record and is passed on to WriteLogLine.
  if (log.HasEventFilter()) {
    std::string head;
    WriteNetworkLineHead(head, record, true, times.logTime.view());
    const int32_t answer = log.MatchEventFilter(head);
    if (answer == kFilterBan) return NetNotWritten("banned by the event filter");
    if (answer == kFilterFilterable) {
      record.filterMark = 1;
      filterAnswer = kFilterFilterable;
    }
  }
  // Read before the tracker call, because AddSocketActivity may move the record out and leave it
  // empty.
  const bool filterMark = record.filterMark != 0;
  // The tracker keeps the record for the periodic activity lines: moved
  // into its copy, which the line is then written from.
  std::shared_ptr<const NetworkLogRecord> kept;
  if (NetworkActivityTracker* tracker = TheNetworkActivityTracker();
      tracker != nullptr && event->GetEntropyPostValue() == 0) {
    // False means the key was already seen within the last day; the repeat is reported by a later
    // flush instead of here.
    if (!tracker->AddSocketActivity(record, nullptr, nullptr, event->GetOperationType() == kOperationTypeSocketUsed,
                                    &kept)) {
      return NetNotWritten("the same activity was seen already");
    }
  }
  // When the tracker took the record, only its kept copy still holds the fields.
  const NetworkLogRecord& written = kept != nullptr ? *kept : record;
  if (const auto store = log.Store()) {
    store->ShouldDropLine(u"", kNetLineKindSocket, static_cast<int32_t>(event->GetOperationType()), nullptr);
  }
  // This uses the event's image path, not the canonical path; directory-port traffic from
  // lsass.exe, or a filter mark, gives activity mark 2, otherwise 0.
  const bool lsassDirectory = NetEndsWithLsass(event->GetImagePath()) && written.localPort == kNetDirectoryPort;
  const uint32_t mark = filterMark || lsassDirectory ? 2u : 0u;
  std::string line = NetSocketLine(operation, written, times, mark, log.GetLastSentText(&operation));
  return log.WriteLogLine(kNetRecordTypeEvent, line, times.code == 1, filterAnswer, event->GetEventId());
}

bool RelogSocketLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  NetworkLogRecord record;
  BuildNetworkLogRecord(record, operation);
  // A relog line bypasses the filter and the tracker and always carries activity mark 2 and the
  // decoration group.
  std::string line = NetSocketLine(operation, record, times, 2, NetDecorationGroup(operation));
  return log.WriteLogLine(recordType, line, times.code == 1, kNetModeFlushed, event->GetEventId());
}

bool WriteDpifMatchLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  NetworkLogRecord record;
  BuildNetworkLogRecord(record, operation);
  // The tracker answers false for a repeat of a tracked match key; records of rule type 3 are
  // always written.
  if (NetworkActivityTracker* tracker = TheNetworkActivityTracker();
      tracker != nullptr && !tracker->AddDpifMatchActivity(record)) {
    return NetNotWritten("a repeated pattern match, merged");
  }
  std::string line;
  WriteNetworkLineHead(line, record, true, times.logTime.view());
  NetAdd(line, "0");
  NetAdd(line, "1");
  NetAdd(line, times.isoTime.view());
  NetAddNumber(line, times.code);
  NetAdd(line, "0");
  WriteNetworkLineCounters(line, record);
  line.append(log.GetLastSentText(&operation));
  // Match lines get neither the entropy value nor the fingerprint field.
  NetAddOperationTail(line, operation, record, false, false);
  // Untracked rule-type-3 matches are written with the relog record type, all others with the
  // event type.
  const uint32_t recordType = record.dpifRuleType == kNetUntrackedRuleType ? kNetRecordTypeRelog : kNetRecordTypeEvent;
  const bool written = log.WriteLogLine(recordType, line, times.code == 1, kNetModeFlushed, event->GetEventId());
  // The app-control line is written even when the network line was not, but only the network
  // line's result is returned.
  WriteAppControlLine(log, operation);
  return written;
}

bool WriteNetworkActivityLine(const NetworkLogRecord& record, bool secondTable) {
  COrlendaLog* log = TheLogObject();
  if (log == nullptr) return false;
  if (const auto store = log->Store()) {
    store->ShouldDropLine(u"", kNetLineKindSocket, static_cast<int32_t>(kOperationTypeSocketUsed), nullptr);
  }
  const bool lsassDirectory = NetEndsWithLsass(record.canonicalImagePath) && record.localPort == kNetDirectoryPort;
  // Entries of table 0 always get mark 2; table 1 entries get it only through a filter mark or
  // lsass.exe on the directory port, checked against the canonical path since no event exists.
  const uint32_t mark = !secondTable || record.filterMark != 0 || lsassDirectory ? 2u : 0u;
  bool timeSourceIsOne = false;
  std::string line = NetFlushedLine(record, mark, true, &timeSourceIsOne);
  // Event id 0: a flushed line belongs to no single event.
  return log->WriteLogLine(kNetRecordTypeEvent, line, timeSourceIsOne, kNetModeFlushed, 0);
}

bool WriteNetworkSummaryLine(const NetworkLogRecord& record) {
  COrlendaLog* log = TheLogObject();
  if (log == nullptr) return false;
  bool timeSourceIsOne = false;
  // Match summaries carry activity mark 0 and no fingerprint field.
  std::string line = NetFlushedLine(record, 0, false, &timeSourceIsOne);
  const uint32_t recordType = record.dpifRuleType == kNetUntrackedRuleType ? kNetRecordTypeRelog : kNetRecordTypeEvent;
  return log->WriteLogLine(recordType, line, timeSourceIsOne, kNetModeFlushed, 0);
}

bool WriteConnectionTrafficLine(uint32_t recordType, const ClosedConnectionRecord& record) {
  COrlendaLog* log = TheLogObject();
  if (log == nullptr) return false;
  if (const auto store = log->Store();
      store != nullptr && store->ShouldDropLine(record.canonicalImagePath, kNetLineKindTraffic, 0, nullptr)) {
    return NetNotWritten("dropped by the log store");
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  std::string logTime;
  std::string isoTime;
  // The line's times are the current time, not the connection's.
  const uint32_t code = GetCurrentLogTimeFields(logTime, isoTime, configuration.get());
  // This is checked after the store call, so a line without a known image or MD5 is never written.
  if (record.canonicalImagePath == kNetUnknownPath || record.imageMd5.empty()) {
    return NetNotWritten("a connection of no known image");
  }
  std::string line = "42";
  NetAdd(line, logTime);
  NetAddNumber(line, record.processUid);
  NetAddPlain(line, record.imageMd5);
  NetAddEscaped(line, record.canonicalImagePath);
  NetAddNumber(line, record.bytesSent);
  NetAddNumber(line, record.bytesReceived);
  NetAddEscaped(line, GetLogUserName(record.user, configuration.get()));
  NetAdd(line, isoTime);
  NetAddNumber(line, code);
  line.append(";;;0");
  NetAddTrafficRemote(line, record);
  ProcessSessionValues session;
  // Without process history, the three session fields are written as default ProcessSessionValues.
  if (ProcessSessionSources& sources = TheProcessSessionSources(); sources.HasHistory()) {
    session =
        GetProcessObjectSessionFields(sources.ProcessByUid(record.processUid), static_cast<uint32_t>(record.threadKey));
  }
  NetAddNumber(line, session.treeId);
  NetAddNumber(line, session.sessionShortId);
  NetAddNumber(line, session.threadValue);
  return log->WriteLogLine(recordType, line, code == 1, kNetModeFlushed, 0);
}

bool RelogConnectionTrafficLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  NetworkActivityTracker* tracker = TheNetworkActivityTracker();
  CEventBase* event = operation.GetEvent();
  // Both a tracker and an event are required; otherwise nothing is written.
  if (tracker == nullptr || event == nullptr) return false;
  const ClosedConnectionRecord* connection = event->GetClosedConnection();
  if (connection == nullptr) return false;
  // AddConnectionTraffic answers true only for relog with a new key, so with item 0x0101600A off
  // this path never writes; the flusher writes table 0's sums instead.
  if (!tracker->AddConnectionTraffic(*connection, IsItem0101600AEnabled())) {
    return NetNotWritten("a connection the flusher writes");
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  std::string line = "42";
  NetAdd(line, times.logTime.view());
  NetAddNumber(line, ResolveLogProcessUid(event->GetProcessKey()));
  NetAddPlain(line, operation.GetProcessMd5Text());
  NetAddEscaped(line, operation.GetCanonicalProcessPath(false));
  // The byte counts come from the event, not from the closed-connection record.
  NetAddNumber(line, event->GetBytesSent());
  NetAddNumber(line, event->GetBytesReceived());
  NetAddEscaped(line, GetLogUserName(connection->user, configuration.get()));
  NetAdd(line, times.isoTime.view());
  NetAddNumber(line, times.code);
  line.append(NetDecorationGroup(operation));
  NetAddTrafficRemote(line, *connection);
  NetAddNumber(line, session.treeId);
  NetAddNumber(line, session.sessionShortId);
  NetAddNumber(line, session.threadValue);
  return log.WriteLogLine(recordType, line, times.code == 1, kNetModeFlushed, event->GetEventId());
}

bool WriteNacReportLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  // Only refused connections (action 5) or those with a nonzero deny reason are reported; all
  // others answer false.
  if (event->GetFirewallAction() != kNetFirewallActionRefused && event->GetConnectionDenyReason() == 0) return false;
  NetworkLogRecord record;
  BuildNetworkLogRecord(record, operation);
  NetworkActivityTracker* tracker = TheNetworkActivityTracker();
  // Repeats are merged by the tracker; only a first occurrence, or an untracked rule type, writes
  // the app-control line, and this path writes no network line.
  if (tracker != nullptr && !tracker->AddDpifMatchActivity(record)) return false;
  return WriteAppControlLine(log, operation);
}

}  // namespace Vexo::Controller
