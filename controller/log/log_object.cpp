#include "controller/log/log_object.h"

#include <atomic>

#include "controller/log/event_filter.h"
#include "controller/log/event_log_map.h"
#include "controller/log/log_line.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "framework/config_access.h"
#include "framework/controller_hooks.h"
#include "hostapi/configuration.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {

namespace {

std::atomic<COrlendaLog*> g_logObject{nullptr};
constexpr uint32_t kItemCustomerAccountId = 0x01012001;

}  // namespace

VexoPtr<IConfigurable> LogConfigService() { return LogHooks().GetConfigService(); }

COrlendaLog::COrlendaLog() = default;
COrlendaLog::~COrlendaLog() = default;

void COrlendaLog::SetStore(std::unique_ptr<CLogStore> store) { m_store = std::move(store); }

void COrlendaLog::OnConfigChanged(uint32_t, uint32_t) {}

void COrlendaLog::Purge() {
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceNotBuilt, "Purge: nothing kept to purge");
}

void COrlendaLog::Trim() {
  LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceNotBuilt, "Trim: nothing kept to trim");
}

bool COrlendaLog::SendLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, uint64_t eventId) {
  line.push_back('\n');
  if (m_sink == nullptr || m_sink->SendLine == nullptr) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelWarning, kLogTraceNoSink,
                       "no log sink: line of event {} not sent ({})", eventId, Os::Hex(kStatusNoLogSink));
    return false;
  }
  const uint32_t handedType = timeSourceIsOne ? recordType + kRecordTypeStampItemBit : recordType;
  const int32_t status = m_sink->SendLine(handedType, line.data(), static_cast<uint32_t>(line.size()));
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineSent, "line of event {} as {}: {}",
                     eventId, Os::Hex(handedType), Os::Hex(static_cast<uint32_t>(status)));
  return status >= 0;
}

std::string COrlendaLog::GetLastSentText(COperationInfoBase*) { return ";;;0"; }

bool COrlendaLog::WriteLogLine(uint32_t recordType, std::string& line, bool timeSourceIsOne, int32_t filterVerdict,
                               uint64_t eventId) {
  if (filterVerdict == kFilterNotAsked && HasEventFilter()) filterVerdict = MatchEventFilter(line);
  if (filterVerdict == kFilterBan) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                       "line of event {} banned by the event filter: {}", eventId, line);
    return false;
  }
  return ValidateAndSendLine(recordType, line, timeSourceIsOne, eventId);
}

bool COrlendaLog::ValidateAndSendLine(uint32_t recordType, std::string& line, bool timeSourceIsOne,
                                      uint64_t eventId) {
  if (ValidateLogLine(line)) return SendLine(recordType, line, timeSourceIsOne, eventId);
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelWarning, kLogTraceLineRejected,
                     "line of event {} rejected: {}", eventId, line);
  WriteWrappedLine(recordType, kLineKindRejected, line, eventId);
  return false;
}

void COrlendaLog::WriteWrappedLine(uint32_t recordType, int32_t kind, std::string_view bytes, uint64_t eventId) {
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
  SendLine(recordType, line, code == 1, eventId);
}

void COrlendaLog::SetEventFilter(EventFilterMatcher matcher) {
  std::shared_ptr<const EventFilterMatcher> held;
  if (matcher) held = std::make_shared<const EventFilterMatcher>(std::move(matcher));
  std::lock_guard hold(m_filterLock);
  m_filter = std::move(held);
}

bool COrlendaLog::HasEventFilter() const {
  std::lock_guard hold(m_filterLock);
  return m_filter != nullptr;
}

int32_t COrlendaLog::MatchEventFilter(std::string_view line) const {
  std::shared_ptr<const EventFilterMatcher> filter;
  {
    std::lock_guard hold(m_filterLock);
    filter = m_filter;
  }
  return filter != nullptr ? (*filter)(line) : kFilterNotAsked;
}

bool COrlendaLog::RememberCanonicalPath(std::u16string_view canonical, std::u16string_view realPath,
                                        std::u16string_view suffix) {
  return !m_rememberedPaths.RememberCanonicalPath(canonical, realPath, suffix);
}

void COrlendaLog::SetFlushEvent() { TraceLogNotBuilt("COrlendaLog::SetFlushEvent: the log store's flush thread"); }

void COrlendaLog::Shutdown() {
  TraceLogNotBuilt("COrlendaLog::Shutdown: the log store's flusher threads");
}

bool COrlendaLog::WriteAgentMessageLine(std::u16string_view) {
  TraceLogNotBuilt("COrlendaLog::WriteAgentMessageLine: the kind-0 agent message line");
  return false;
}

void COrlendaLog::WriteReportLine(const char* report) {
  LogTrace().Message(kLogTraceSeams, Os::kTraceLevelInformation, kLogTraceNotBuilt,
                     "COrlendaLog::{}: the report lines are not built yet, nothing done", report);
}

void COrlendaLog::GetOperationIdsFromUid(uint64_t, uint32_t*, uint16_t*, uint32_t*) {
  TraceLogNotBuilt("COrlendaLog::GetOperationIdsFromUid: the ids kept per process uid");
}

bool COrlendaLogR15::Decorate(uint64_t, std::u16string_view, std::u16string_view, bool) {
  TraceLogNotBuilt("COrlendaLogR15::Decorate: the sent-event section");
  return false;
}

void COrlendaLogR15::OpenSentEventSection() {
  TraceLogNotBuilt("COrlendaLogR15::OpenSentEventSection: the sent-event section");
}

bool COrlendaLogR16::Decorate(uint64_t, std::u16string_view, std::u16string_view, bool) {
  TraceLogNotBuilt("COrlendaLogR16::Decorate: the event-log map's decorations");
  return false;
}

COrlendaLogR16::~COrlendaLogR16() { CloseEventLogMapUse(); }

void COrlendaLogR16::OpenEventLogMap() { OpenEventLogMapUse(); }

void COrlendaLogR16::CloseEventLogMap() { CloseEventLogMapUse(); }

void UseEventFilterTable(COrlendaLog& log, std::shared_ptr<const EventFilterTable> table) {
  log.SetEventFilter([table = std::move(table)](std::string_view line) {
    std::u16string accountId;
    const VexoPtr<IConfigurable> configuration = LogConfigService();
    if (configuration == nullptr ||
        static_cast<int32_t>(GetConfigStringValue(configuration.get(), kItemCustomerAccountId, &accountId)) < 0) {
      return kFilterAllow;
    }
    return table->MatchEventFilter(line, accountId);
  });
}

std::unique_ptr<COrlendaLog> CreateLogObject(bool r16, AgentLogInterface* sink) {
  std::unique_ptr<COrlendaLog> log;
  if (r16) {
    log = std::make_unique<COrlendaLogR16>();
  } else {
    log = std::make_unique<COrlendaLogR15>();
  }
  log->SetLogSink(sink);
  log->SetStore(std::make_unique<CLogStore>(log.get()));
  // Without filters every line answers Allow, as without a table.
  std::shared_ptr<const EventFilterTable> table = EventFilterTable::Load();
  if (table->FilterCount() != 0) UseEventFilterTable(*log, std::move(table));
  return log;
}

void InstallLogObject(COrlendaLog* log) { g_logObject.store(log, std::memory_order_release); }

COrlendaLog* TheLogObject() { return g_logObject.load(std::memory_order_acquire); }

}  // namespace Vexo::Controller
