// EvidenceAnalysisBehavior: the plug-in's behaviour attached to the host's
// evidence analysis of an offending process. The analysis service calls it
// back, on its own threads and one event at a time, with verdict events and
// finally the ended status; each verdict goes to the protection object
// (block request, incident report) until this analysis has reported, and the
// ended status takes the analysis off the running analyses.
//
// The behaviour holds its protection object by a counted reference: a host
// that delivers after the guest's stop gave up waiting reaches a live object,
// which then drops the verdict.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoy/decoy_files_tech.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/analysis_objects.h"
#include "platform/os/clock_event.h"

namespace Vexo::Decoy {

class EvidenceAnalysisBehavior final
    : public Vexo::VexoObject<EvidenceAnalysisBehavior, Vexo::Analysis::IAnalysisBehaviour> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<Vexo::Analysis::IAnalysisBehaviour>>;

  // Event types the behaviour takes (the service asks before it delivers).
  static constexpr uint32_t kEventTypes[] = {2, 3, 4};
  // The property that asks for the source id of the report.
  static constexpr uint32_t kSourceIdProperty = 24;

  EvidenceAnalysisBehavior(DecoyFilesTech* owner, std::u16string path, std::vector<uint8_t> remoteAddress,
                           uint32_t interceptionId);

  // The key under which the owner filed the analysis (-1 until filed) and
  // the completion event, set when the analysis ends.
  void SetFiled(int32_t id, std::shared_ptr<Os::ClockEvent> done) {
    m_done = std::move(done);
    m_id = id;
  }
  int32_t Id() const { return m_id; }
  bool Reported() const { return m_state.reported; }

  // Types 2, 3 and 4: true with 1 written; others false, out untouched.
  bool GetBoolProperty(uint32_t id, uint8_t* value) override;
  bool SetBoolProperty(uint32_t, uint8_t) override { return false; }
  // Property 24: true with 3023 written; others false.
  bool GetUIntProperty(uint32_t id, uint32_t* value) override;
  bool SetUIntProperty(uint32_t, uint32_t) override { return false; }
  bool ReservedOperationA(uint32_t, uint32_t, uint32_t) override { return false; }
  bool ReservedOperationB(uint32_t, uint32_t) override { return false; }
  // One analysis event; always true.
  bool LoadAnalysisResult(IVexoInterface* analysisEvent, uint32_t reserved) override;

 private:
  ~EvidenceAnalysisBehavior() override = default;

  VexoPtr<DecoyFilesTech> m_owner;
  std::atomic<int32_t> m_id{-1};
  std::shared_ptr<Os::ClockEvent> m_done;  // set before the analysis starts
  // Changed only by the service's deliveries, which come one at a time.
  DecoyFilesTech::EvidenceAnalysisState m_state;
};

}  // namespace Vexo::Decoy
