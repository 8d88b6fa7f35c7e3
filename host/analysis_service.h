// The host's analysis service, scriptable per path: the answer of a request
// for a file (its hash, or an answer without one) comes on the service's own
// thread at once, after some milliseconds of the process clock, or never
// (until the request is cancelled). Calls are recorded as
// "HostAnalysisService::CreateRequest" (kind) and, per request,
// "HostAnalysisRequest::<operation>" with its arguments (the path as the
// name of SetTextItem, the kind id as the name of SetAnalysisKind).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "host/scripted_answers.h"
#include "hostapi/host_analysis_service.h"

namespace Vexo::Host {

struct AnalysisScript {
  using Timing = AnswerTiming;
  std::optional<std::array<uint8_t, 16>> fileHash;  // none: an answer without a hash
  Timing timing = Timing::AtOnce;
  uint32_t lateMs = 0;  // for Late, on the process clock
};

class AnalysisService final : public Vexo::VexoObject<AnalysisService, HostAnalysisService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostAnalysisService>>;

  static VexoPtr<AnalysisService> Create(std::shared_ptr<CallLog> log);

  // The answer for requests about `path` (compared exactly); paths without
  // a script are answered at once without a hash.
  void Script(std::u16string path, AnalysisScript script);
  // CreateRequest answers null.
  void SetRefuse(bool refuse);

  HostAnalysisRequest* CreateRequest(uint32_t kind, IAnalysisBehaviour* behaviour) override;

  // The script for a path.
  AnalysisScript ScriptOf(const std::u16string& path) const;
  const std::shared_ptr<CallLog>& Log() const { return m_log; }

 private:
  explicit AnalysisService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~AnalysisService() override = default;

  std::shared_ptr<CallLog> m_log;
  mutable std::mutex m_mutex;
  std::map<std::u16string, AnalysisScript> m_scripts;
  bool m_refuse = false;
};

}  // namespace Vexo::Host
