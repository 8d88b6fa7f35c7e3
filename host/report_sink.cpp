/*
 * Collects the detection reports and forwarded event ids that components hand to the sink. Report
 * copies the texts and arrays into a DetectionReport before locking. It then logs the call, stores
 * the report and returns the scripted answer. Forward appends the id and wakes every thread
 * blocked in AwaitForwarded. The mutex guards all stored state, and the condition variable is
 * signalled only from Forward.
 */
#include "host/report_sink.h"

#include <algorithm>

namespace Vexo::Host {

namespace {

std::u16string CopyText(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

std::vector<uint64_t> CopyArray(const uint64_t* values, uint32_t count) {
  if (values == nullptr) return {};
  // Both arrays are taken as count long. A null pointer gives an empty array whatever count says.
  return std::vector<uint64_t>(values, values + count);
}

}  // namespace

VexoPtr<ReportSink> ReportSink::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<ReportSink>::Adopt(new ReportSink(std::move(log)));
}

void ReportSink::SetAnswer(uint32_t code) {
  std::lock_guard lock(m_mutex);
  m_answer = code;
}

std::vector<DetectionReport> ReportSink::Reports() const {
  std::lock_guard lock(m_mutex);
  return m_reports;
}

size_t ReportSink::ReportCount() const {
  std::lock_guard lock(m_mutex);
  return m_reports.size();
}

void ReportSink::Clear() {
  std::lock_guard lock(m_mutex);
  m_reports.clear();
}

uint32_t ReportSink::Report(uint64_t eventId, const char16_t* ruleId, const char16_t* ioaId, const char16_t* json,
                            uint32_t count, const uint64_t* processIds, const uint64_t* eventIds) {
  DetectionReport report{eventId,
                         CopyText(ruleId),
                         CopyText(ioaId),
                         CopyText(json),
                         CopyArray(processIds, count),
                         CopyArray(eventIds, count)};
  // The call is logged before the lock is taken, and the rule id is passed as the record's name.
  m_log->Record(HostCall{"DetectionReportSink::Report",
                         {static_cast<int64_t>(eventId), static_cast<int64_t>(count)},
                         report.ruleId,
                         nullptr});
  std::lock_guard lock(m_mutex);
  m_reports.push_back(std::move(report));
  // The report is stored whatever answer is scripted.
  return m_answer;
}

uint32_t ReportSink::Forward(uint64_t eventId) {
  m_log->Record(HostCall{"DetectionReportSink::Forward", {static_cast<int64_t>(eventId)}, {}, nullptr});
  std::lock_guard lock(m_mutex);
  m_forwarded.push_back(eventId);
  // Notified while the lock is held, so a waiter cannot miss an id appended between its check and
  // its wait.
  m_forwardedChanged.notify_all();
  return VEXO_OK;
}

bool ReportSink::AwaitForwarded(uint64_t eventId, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  // The predicate is checked before waiting and after every wakeup. An id forwarded earlier
  // answers true at once, and the result after the time limit is the predicate's final value.
  return m_forwardedChanged.wait_for(lock, limit, [&] {
    return std::find(m_forwarded.begin(), m_forwarded.end(), eventId) != m_forwarded.end();
  });
}

std::vector<uint64_t> ReportSink::Forwarded() const {
  std::lock_guard lock(m_mutex);
  return m_forwarded;
}

}  // namespace Vexo::Host
