/*
 * Builds the ';'-separated text of two DNS line kinds and hands each to the log's WriteLogLine
 * with the caller's record type. WriteDnsLine starts with "46" and packs one process group's
 * domains into a single braced field. WriteDnsTunnelingLine starts with "48" and packs the
 * per-server statistics of a tunnelling item the same way. Both take their times from
 * GetEventDateTime and end with the tail built by DnsAddOperationTail, so the two kinds share a
 * trailing layout.
 */
#include "controller/log/dns_lines.h"

#include <string>

#include "controller/events/dns_records.h"
#include "controller/events/event_base.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/operations/operation_info.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {
namespace {

// Every field after the leading kind number goes through here, so each one gets exactly one ';'
// before it and the line never ends with a separator.
void DnsAdd(std::string& line, std::string_view field) {
  line.push_back(';');
  line.append(field);
}

template <typename Number>
void DnsAddNumber(std::string& line, Number value) {
  DnsAdd(line, std::to_string(value));
}

// Used for free texts such as paths, addresses and domains, so they pass EscapeLogField before
// they enter the ';'-separated line.
std::string DnsEscaped(std::u16string_view text) { return EscapeLogField(Utf16ToUtf8(text)); }

// The six fields every DNS line ends with: the event's decoration (two
// fields), its technique value and the process session block.
void DnsAddOperationTail(std::string& line, COperationInfoBase& operation, const ProcessSessionValues& session) {
  // The decoration text is appended as UTF-8 without EscapeLogField. The decoration mode and the
  // three session values follow as numbers.
  line.push_back(';');
  line.append(Utf16ToUtf8(operation.GetDecorationText()));
  DnsAddNumber(line, operation.GetDecorationMode());
  DnsAddNumber(line, session.treeId);
  DnsAddNumber(line, session.sessionShortId);
  DnsAddNumber(line, session.threadValue);
}

// An operation without an event reports event id 0 to WriteLogLine.
uint64_t DnsEventId(const COperationInfoBase& operation) {
  const CEventBase* event = operation.GetEvent();
  return event != nullptr ? event->GetEventId() : 0;
}

}  // namespace

bool WriteDnsLine(COrlendaLog& log, uint32_t recordType, uint32_t groupCount, const DnsLogGroup& group,
                  std::u16string_view canonicalPath, COperationInfoBase& operation) {
  const uint64_t uid = ResolveLogProcessUid(group.processKey);
  const EventDateTime times = GetEventDateTime(operation, LogConfigService().get());
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  // Domains become one field, such as "{a.com,3#b.com,1}" for two domains counted 3 and 1. The '#'
  // is added before the null check, so a null entry leaves an empty slot between two separators.
  std::string domains = "{";
  for (size_t index = 0; index < group.domains.size(); ++index) {
    if (index != 0) domains.push_back('#');
    const CLogDomain* domain = group.domains[index].get();
    if (domain == nullptr) continue;
    domains.append(Utf16ToUtf8(domain->name));
    domains.push_back(',');
    domains.append(std::to_string(domain->count));
  }
  domains.push_back('}');
  std::string line = "46";
  DnsAdd(line, times.logTime.view());
  DnsAddNumber(line, groupCount);
  DnsAdd(line, Utf16ToUtf8(Md5ToHexW(group.imageMd5)));
  DnsAddNumber(line, uid);
  DnsAdd(line, DnsEscaped(canonicalPath));
  DnsAddNumber(line, group.totalCount);
  // This counts domain slots, null ones included.
  DnsAddNumber(line, group.domains.size());
  // The whole braced text is escaped as one field, unlike the tunnelling servers block.
  DnsAdd(line, EscapeLogField(domains));
  DnsAdd(line, times.isoTime.view());
  DnsAddNumber(line, times.code);
  DnsAddOperationTail(line, operation, session);
  // The third argument is true only when the date-time code is 1.
  return log.WriteLogLine(recordType, line, times.code == 1, kFilterNotAsked, DnsEventId(operation));
}

bool WriteDnsTunnelingLine(COrlendaLog& log, uint32_t recordType, const CProcessTunnelingItem& item,
                           std::u16string_view imageText, COperationInfoBase& operation) {
  const uint64_t uid = ResolveLogProcessUid(item.processId);
  const EventDateTime times = GetEventDateTime(operation, LogConfigService().get());
  // Session values stay default-constructed unless the session sources keep a process history. In
  // that case they come from the process found by uid and the event's thread key, cut to 32 bits
  // (0 without an event).
  ProcessSessionValues session;
  ProcessSessionSources& sources = TheProcessSessionSources();
  if (sources.HasHistory()) {
    const CEventBase* event = operation.GetEvent();
    const uint32_t threadId = event != nullptr ? static_cast<uint32_t>(event->GetThreadKey()) : 0;
    session = GetProcessObjectSessionFields(sources.ProcessByUid(uid), threadId);
  }
  // Each server becomes its address, four numbers, its base domain, then twelve numbers, all
  // joined by ','. Servers are joined by '#', and a null server leaves an empty slot. Only the
  // address and base domain are escaped; the block itself is added without escaping.
  std::string servers = "{";
  for (size_t index = 0; index < item.servers.size(); ++index) {
    const CServerTunnelingItem* server = item.servers[index].get();
    if (index != 0) servers.push_back('#');
    if (server == nullptr) continue;
    servers.append(DnsEscaped(server->serverAddress));
    for (const uint64_t value : {uint64_t{server->serverType}, uint64_t{server->resolutionType},
                                 uint64_t{server->riskLevel}, uint64_t{server->testsMatched}}) {
      servers.push_back(',');
      servers.append(std::to_string(value));
    }
    servers.push_back(',');
    servers.append(DnsEscaped(server->baseDomain));
    for (const uint64_t value :
         {uint64_t{server->totalRequests}, server->bytesReceived, uint64_t{server->requestDomainBytesMean},
          uint64_t{server->requestDomainNameNumberPercentage}, uint64_t{server->requestTransferRate},
          uint64_t{server->requestUncommonRrPercentage}, uint64_t{server->totalResponses}, server->bytesSent,
          uint64_t{server->responseDomainBytesMean}, uint64_t{server->responseDomainNameNumberPercentage},
          uint64_t{server->responseTransferRate}, uint64_t{server->responseUncommonRrPercentage}}) {
      servers.push_back(',');
      servers.append(std::to_string(value));
    }
  }
  servers.push_back('}');
  // The item's own statistics repeat the per-server layout at the top level, followed by the
  // server count and the servers block.
  std::string line = "48";
  DnsAdd(line, times.logTime.view());
  DnsAdd(line, Md5ToHexA(item.imageMd5));
  DnsAddNumber(line, uid);
  DnsAdd(line, DnsEscaped(imageText));
  DnsAddNumber(line, item.serverType);
  DnsAddNumber(line, item.resolutionType);
  DnsAddNumber(line, item.riskLevel);
  DnsAddNumber(line, item.testsMatched);
  DnsAdd(line, DnsEscaped(item.baseDomain));
  DnsAddNumber(line, item.totalRequests);
  DnsAddNumber(line, item.bytesReceived);
  DnsAddNumber(line, item.requestDomainBytesMean);
  DnsAddNumber(line, item.requestDomainNameNumberPercentage);
  DnsAddNumber(line, item.requestTransferRate);
  DnsAddNumber(line, item.requestUncommonRrPercentage);
  DnsAddNumber(line, item.totalResponses);
  DnsAddNumber(line, item.bytesSent);
  DnsAddNumber(line, item.responseDomainBytesMean);
  DnsAddNumber(line, item.responseDomainNameNumberPercentage);
  DnsAddNumber(line, item.responseTransferRate);
  DnsAddNumber(line, item.responseUncommonRrPercentage);
  DnsAddNumber(line, item.dnsServerCount);
  DnsAdd(line, servers);
  // A constant "0" field sits between the servers block and the ISO time.
  DnsAdd(line, "0");
  DnsAdd(line, times.isoTime.view());
  DnsAddNumber(line, times.code);
  DnsAddOperationTail(line, operation, session);
  return log.WriteLogLine(recordType, line, times.code == 1, kFilterNotAsked, DnsEventId(operation));
}

}  // namespace Vexo::Controller
