// The host's analysis service in the shape the decoy-files plug-in uses for
// evidence analyses (hostapi/evidence_analysis.h), scriptable per subject
// (the request's text 10): each started analysis answers on its own thread
// at once, some milliseconds of the process clock later, or never, with
// scripted results (verdicts of an action and a result value, with or
// without an analysed item's notification) and then the ended status. When
// the host stops its analyses (EndAll), those still waiting deliver the ended
// status alone.
//
// Calls are recorded as "IAnalysisService::CreateAnalysis" (the type) and
// "IAnalysisRequest::<operation>" (numbers; texts as the name, keyed texts as
// "<key in hexadecimal>=<text>"). Evidence records handed over are kept.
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
#include "hostapi/evidence_analysis.h"

namespace Vexo::Host {

class EvidenceAnalysis;

struct ScriptedVerdict {
  uint32_t action = 0;
  uint32_t result = 0;
};

struct EvidenceResultScript {
  std::vector<ScriptedVerdict> verdicts;
  bool analysedItem = true;  // the result names an analysed item's notification
};

struct EvidenceAnalysisScript {
  using Timing = AnswerTiming;
  std::vector<EvidenceResultScript> results;
  bool reportEnded = true;  // the ended status after the results
  Timing timing = Timing::AtOnce;
  uint32_t lateMs = 0;  // for Late, on the process clock
  bool refuseStart = false;
};

// One started analysis as the service saw it.
struct EvidenceRequestRecord {
  std::u16string subject;
  std::u16string imagePath;    // the keyed image path, when set
  std::u16string commandLine;  // the keyed command line, when set
  std::vector<uint8_t> evidence;
  uint32_t mode = 0;
};

class EvidenceAnalysisService final
    : public Vexo::VexoObject<EvidenceAnalysisService, Vexo::Evidence::IAnalysisService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<Vexo::Evidence::IAnalysisService>>;

  static VexoPtr<EvidenceAnalysisService> Create(std::shared_ptr<CallLog> log);

  // The answer for analyses of `subject` (compared exactly); the empty
  // subject scripts every analysis without a script of its own. Unscripted
  // analyses end at once without a result.
  void Script(std::u16string subject, EvidenceAnalysisScript script);
  // CreateAnalysis answers null.
  void SetRefuse(bool refuse);
  // The analysis objects made from now on offer no request interface.
  void SetWithoutRequest(bool without);

  IVexoInterface* CreateAnalysis(uint32_t type, Vexo::Analysis::IAnalysisBehaviour* behaviour) override;

  // Waits (real time, bounded) until no analysis has work to do at the
  // process clock's present moment: each has ended, or waits for a later
  // moment or for ever. False when that did not happen within seconds.
  bool AwaitIdle();
  // The host stops its analyses: each one that has not answered yet (late or
  // never) delivers the ended status alone, at once.
  void EndAll();
  // Stops every analysis (one that has not answered never will) and lets
  // go of their behaviours.
  void Shutdown();

  // The analyses that were started, in order.
  std::vector<EvidenceRequestRecord> Started() const;

  // What the service and its analyses share.
  struct Shared {
    std::shared_ptr<CallLog> log;
    mutable std::mutex mutex;
    std::map<std::u16string, EvidenceAnalysisScript> scripts;
    std::vector<EvidenceRequestRecord> started;

    EvidenceAnalysisScript ScriptOf(const std::u16string& subject) const;
  };

 private:
  explicit EvidenceAnalysisService(std::shared_ptr<CallLog> log);
  ~EvidenceAnalysisService() override;

  std::shared_ptr<Shared> m_shared;
  mutable std::mutex m_mutex;  // guards the two switches
  bool m_refuse = false;
  bool m_withoutRequest = false;
  StartedAnalyses<EvidenceAnalysis> m_analyses;
};

}  // namespace Vexo::Host
