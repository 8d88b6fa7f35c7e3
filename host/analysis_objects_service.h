// The host's analysis service in the shape the behaviour-monitoring
// controller uses (hostapi/analysis_objects.h), scriptable per request kind
// and subject (the text of item 10): each started analysis answers on its
// own thread at once, after some milliseconds of the process clock, or never
// (until it is cancelled), with scripted results (named values) and then the
// finished status. Calls are recorded as "IHostAnalysisService::<operation>"
// and "IHostAnalysis::<operation>" with their numbers; 16-byte ids are
// recorded as hexadecimal text in the call's name (with "=" and the text for
// SetIdText, and the text for SetText). Buffers handed over are kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "host/scripted_answers.h"
#include "hostapi/analysis_objects.h"

namespace Vexo::Host {

class ScriptedAnalysis;

struct ScriptedAnalysisResult {
  std::map<std::u16string, std::vector<uint8_t>> values;  // the result's named values
  uint32_t itemCount = 0;                                 // items the result view offers
};

struct AnalysisObjectsScript {
  using Timing = AnswerTiming;
  std::vector<ScriptedAnalysisResult> results;
  bool reportFinished = true;  // the finished status after the results
  Timing timing = Timing::AtOnce;
  uint32_t lateMs = 0;  // for Late, on the process clock
  bool refuseStart = false;
  bool acceptCancel = true;
  bool endOnCancel = true;  // a cancelled analysis reports state 4
};

class AnalysisObjectsService final
    : public Vexo::VexoObject<AnalysisObjectsService, Vexo::Analysis::IHostAnalysisService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<Vexo::Analysis::IHostAnalysisService>>;

  static VexoPtr<AnalysisObjectsService> Create(std::shared_ptr<CallLog> log);

  // The answer for analyses of `kind` about `subject` (compared exactly);
  // an empty subject scripts every analysis of the kind without its own.
  // Unscripted analyses finish at once without a result.
  void Script(uint32_t kind, std::u16string subject, AnalysisObjectsScript script);
  // CreateAnalysis answers null.
  void SetRefuse(bool refuse);

  Vexo::Analysis::IHostAnalysis* CreateAnalysis(uint32_t kind, Vexo::Analysis::IAnalysisBehaviour* behaviour) override;

  // Waits (real time, bounded) until every started analysis has delivered
  // or ended; false when that did not happen within a few seconds.
  bool AwaitDelivered();
  // Cancels and joins every analysis and lets go of their behaviours.
  void Shutdown();

  // The bytes of every SetBuffer, in call order.
  std::vector<std::vector<uint8_t>> Buffers() const;

  // What the service and its analyses share; analyses may outlive the
  // service in their callers' hands.
  struct Shared {
    std::shared_ptr<CallLog> log;
    mutable std::mutex mutex;
    std::map<std::pair<uint32_t, std::u16string>, AnalysisObjectsScript> scripts;
    std::vector<std::vector<uint8_t>> buffers;

    AnalysisObjectsScript ScriptOf(uint32_t kind, const std::u16string& subject) const;
  };

 private:
  explicit AnalysisObjectsService(std::shared_ptr<CallLog> log);
  ~AnalysisObjectsService() override;

  std::shared_ptr<Shared> m_shared;
  mutable std::mutex m_mutex;  // guards m_refuse
  bool m_refuse = false;
  StartedAnalyses<ScriptedAnalysis> m_analyses;
};

}  // namespace Vexo::Host
