// The host's detection-report sink: keeps a copy of every report a component
// sends, in arrival order, for tests and for the main job's output. Every call
// is recorded as "DetectionReportSink::Report" with the event id and the
// evidence count (the rule-id text as the name); the answer can be scripted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/detection_report_sink.h"

namespace Vexo::Host {

// One report as the sink received it.
struct DetectionReport {
  uint64_t eventId = 0;
  std::u16string ruleId;
  std::u16string ioaId;
  std::u16string json;
  std::vector<uint64_t> processIds;
  std::vector<uint64_t> eventIds;
};

class ReportSink final : public Vexo::VexoObject<ReportSink, DetectionReportSink> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<DetectionReportSink>>;

  static VexoPtr<ReportSink> Create(std::shared_ptr<CallLog> log);

  // The answer of the following Report calls.
  void SetAnswer(uint32_t code);

  std::vector<DetectionReport> Reports() const;
  // The event ids forwarded, in order.
  std::vector<uint64_t> Forwarded() const;
  // Waits until the id was forwarded (a component's worker thread forwards
  // on its own time); false when `limit` of real time passed first.
  bool AwaitForwarded(uint64_t eventId, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  size_t ReportCount() const;
  void Clear();

  // Null texts are kept as empty texts, null arrays as empty ones.
  uint32_t Report(uint64_t eventId, const char16_t* ruleId, const char16_t* ioaId, const char16_t* json, uint32_t count,
                  const uint64_t* processIds, const uint64_t* eventIds) override;
  // Recorded as "DetectionReportSink::Forward" (event id); answers 0.
  uint32_t Forward(uint64_t eventId) override;

 private:
  explicit ReportSink(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~ReportSink() override = default;

  std::shared_ptr<CallLog> m_log;
  mutable std::mutex m_mutex;
  std::vector<DetectionReport> m_reports;
  std::vector<uint64_t> m_forwarded;
  mutable std::condition_variable m_forwardedChanged;
  uint32_t m_answer = 0;
};

}  // namespace Vexo::Host
