/*
 * Answers the analysis service on behalf of one evidence analysis. It accepts a fixed set of event
 * types and reports the decoy source id. Each delivered event becomes either the end of the
 * analysis or a verdict passed to the owner. The constructor captures the path, remote address and
 * interception id into the state that later goes to OnEvidenceVerdict. SetFiled supplies the id
 * and the completion event that the ended status uses to remove the owner's record and wake
 * waiters.
 */
#include "decoy/evidence_analysis_behavior.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "decoy/decoy_trace.h"
#include "hostapi/evidence_analysis.h"

namespace Vexo::Decoy {

EvidenceAnalysisBehavior::EvidenceAnalysisBehavior(DecoyFilesTech* owner, std::u16string path,
                                                   std::vector<uint8_t> remoteAddress, uint32_t interceptionId)
    : m_owner(owner) {
  m_state.path = std::move(path);
  m_state.remoteAddress = std::move(remoteAddress);
  m_state.interceptionId = interceptionId;
}

bool EvidenceAnalysisBehavior::GetBoolProperty(uint32_t id, uint8_t* value) {
  // A linear scan of kEventTypes; an unlisted id returns false and leaves the output untouched.
  if (std::find(std::begin(kEventTypes), std::end(kEventTypes), id) == std::end(kEventTypes)) {
    return false;
  }
  if (value != nullptr) {
    *value = 1;
  }
  return true;
}

bool EvidenceAnalysisBehavior::GetUIntProperty(uint32_t id, uint32_t* value) {
  if (id != kSourceIdProperty) {
    return false;
  }
  if (value != nullptr) {
    *value = kDecoyReportSourceId;
  }
  return true;
}

bool EvidenceAnalysisBehavior::LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t /*reserved*/) {
  if (analysisEvent == nullptr) {
    return true;
  }
  // The status view is tried first; an event that offers it is handled only as status and is never
  // read as a verdict.
  VexoPtr<Vexo::Analysis::IAnalysisStatusView> status;
  if (Succeeded(analysisEvent->QueryInterface(Vexo::Analysis::IAnalysisStatusView::kIid, status.ReceiveVoid())) &&
      status) {
    uint32_t value = 0;
    status->GetStatus(&value);
    if (value == Vexo::Analysis::kAnalysisStatusFinished) {
      DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgAnalysis, "analysis {} ended", m_id.load());
      // An analysis never filed keeps id -1 and has nothing to remove from the owner.
      if (m_id >= 0) {
        m_owner->RemoveEvidenceAnalysis(m_id);
      }
      if (m_done) {
        m_done->Set();
      }
    }
    return true;
  }
  VexoPtr<Vexo::Evidence::IVerdictView> result;
  if (Failed(analysisEvent->QueryInterface(Vexo::Evidence::IVerdictView::kIid, result.ReceiveVoid())) || !result) {
    return true;
  }
  Vexo::Evidence::VerdictSummary summary;
  result->GetSummary(&summary);
  // Once this analysis has reported, or when the verdict has no analysed item to attach a report
  // to, the event is ignored.
  if (m_state.reported || summary.analysedNotification == nullptr) {
    return true;
  }
  std::optional<EvidenceVerdict> verdict;
  // Only the first verdict is passed on. An empty list still reaches the owner with a null
  // verdict, which it traces and drops.
  if (result->GetVerdictCount() > 0) {
    if (Vexo::Evidence::IAnalysisVerdict* first = result->GetVerdict(0)) {
      verdict = EvidenceVerdict{first->GetAction(), first->GetResultValue()};
    }
  }
  m_owner->OnEvidenceVerdict(m_state, verdict ? &*verdict : nullptr, summary.analysedNotification);
  return true;
}

}  // namespace Vexo::Decoy
