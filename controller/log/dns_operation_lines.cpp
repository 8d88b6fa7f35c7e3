/*
 * Walks the process groups of a DNS statistics event and the items of a DNS tunnelling report,
 * writing one line per entry through the writers of dns_lines. It binds the first-time and re-log
 * entry points to those two walks. The group's image path is canonicalised here with a user token;
 * the tunnelling path comes from GetTunnelingItemProcessPath.
 */
#include "controller/log/dns_operation_lines.h"

#include <string>

#include "controller/events/dns_records.h"
#include "controller/events/event_base.h"
#include "controller/log/dns_lines.h"
#include "controller/log/log_line.h"
#include "controller/operations/log_domains.h"
#include "controller/operations/operation_info.h"
#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {
namespace {

// The canonical path of a DNS group's image, for the group's user: the
// canonizer's token of that user, else an impersonation token of the
// group's process (closed here).
std::u16string DnsGroupCanonicalPath(const DnsLogGroup& group) {
  // Without a canonizer the path field falls back to "0|UNKNOWN".
  CCanonizer* canonizer = TheCanonizer();
  if (canonizer == nullptr) return u"0|UNKNOWN";
  Os::HANDLE token = canonizer->GetUserToken(group.userName);
  Os::HANDLE opened = nullptr;
  // When the canonizer has no token for the group's user, the process's impersonation token is
  // opened instead. Only that opened handle is closed below; the canonizer's own token is not
  // closed here.
  if (token == nullptr) {
    opened = OpenProcessImpersonationToken(group.processKey);
    token = opened;
  }
  std::u16string canonical =
      canonizer->CanonicalizeForProcess(group.processPath, token, group.userName, group.processKey);
  if (opened != nullptr) Os::CloseHandle(opened);
  return canonical;
}

}  // namespace

bool WriteDnsLines(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  const CEventBase* event = operation.GetEvent();
  const CDNSStatistics* statistics = event != nullptr ? event->GetDnsStatistics() : nullptr;
  // An event without statistics writes nothing and still answers true.
  if (statistics == nullptr) return true;
  const uint32_t groupCount = static_cast<uint32_t>(statistics->groups.size());
  for (const DnsLogGroup& group : statistics->groups) {
    // The writer's answer is ignored, so one refused group does not stop the rest.
    WriteDnsLine(log, recordType, groupCount, group, DnsGroupCanonicalPath(group), operation);
  }
  return true;
}

bool WriteDnsTunnelingLines(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  const CEventBase* event = operation.GetEvent();
  const CDNSTunnelingReport* report = event != nullptr ? event->GetDnsTunneling() : nullptr;
  if (report == nullptr) return true;
  for (const std::unique_ptr<CProcessTunnelingItem>& item : report->items) {
    // Null items are skipped without a line.
    if (item != nullptr) WriteDnsTunnelingLine(log, recordType, *item, GetTunnelingItemProcessPath(*item), operation);
  }
  return true;
}

// First-time writing always uses kRecordTypeEvent; the re-log entries pass their caller's record
// type instead.
bool WriteDnsOperationLines(COrlendaLog& log, COperationInfoBase& operation) {
  return WriteDnsLines(log, kRecordTypeEvent, operation);
}

bool WriteDnsTunnelingOperationLines(COrlendaLog& log, COperationInfoBase& operation) {
  return WriteDnsTunnelingLines(log, kRecordTypeEvent, operation);
}

bool RelogDnsLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  return WriteDnsLines(log, recordType, operation);
}

bool RelogDnsTunnelingLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation) {
  return WriteDnsTunnelingLines(log, recordType, operation);
}

}  // namespace Vexo::Controller
