// The protection object's side of an evidence analysis's verdicts: the
// address-block request and the incident report.
#include "decoy/decoy_files_tech.h"
#include "decoy/decoy_trace.h"
#include "framework/serializable_list.h"

namespace Vexo::Decoy {

// Handles one verdict of one analysis. A block action with a known address first sends the block
// request. Then block and report actions file an incident report, unless this analysis or its
// interception has already reported. The reported flag is set only after a successful send, or
// when the interception was reported before, so a failed send lets a later verdict try again.
void DecoyFilesTech::OnEvidenceVerdict(EvidenceAnalysisState& state, const EvidenceVerdict* verdict,
                                       IVexoInterface* analysed) {
  if (state.reported || analysed == nullptr) {
    return;
  }
  // Verdicts delivered after the stop are dropped here, before anything is sent.
  if (!m_analyses.AcceptsVerdicts()) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelWarning, kMsgAnalysis, "verdict after the stop: dropped");
    return;
  }
  if (verdict == nullptr) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgAnalysis, "analysis result without verdict");
    return;
  }
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgAnalysis, "verdict action {}", verdict->action);
  // The block request goes out even when the report below is skipped because the interception was
  // already reported.
  if (!state.remoteAddress.empty() && verdict->action == kVerdictActionBlock) {
    BuildIpBlockRequest(state.remoteAddress);
  }
  if (verdict->action != kVerdictActionBlock && verdict->action != kVerdictActionReport) {
    return;
  }
  // Another analysis of the same interception may have reported already; marking this state as
  // reported stops its later verdicts.
  if (m_reported.IsInterceptionReported(state.interceptionId)) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgAnalysis, "interception {} reported already",
                         state.interceptionId);
    state.reported = true;
    return;
  }
  VexoPtr<HostNotification> notification;
  // The report is tied to the analysed item's notification; an item without one gets no report and
  // stays unmarked.
  analysed->QueryInterface(HostNotification::kIid, notification.ReceiveVoid());
  if (!notification) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport,
                         "incident report: analysed item without notification");
    return;
  }
  if (BuildEvidenceReport(state, *notification, *verdict)) {
    m_reported.MarkInterceptionReported(state.interceptionId);
    state.reported = true;
  }
}

// Creates the report as a child of the analysed notification, asks the service to accept it, fills
// its values and sends it. It returns false at any failure, so the caller leaves the interception
// unmarked.
bool DecoyFilesTech::BuildEvidenceReport(const EvidenceAnalysisState& state, HostNotification& analysed,
                                         const EvidenceVerdict& verdict) {
  if (!m_notifications) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport, "incident report: no notification service");
    return false;
  }
  VexoPtr<HostNotification> report = VexoPtr<HostNotification>::Adopt(
      m_notifications->CreateReport(kIncidentReportCode, kDecoyObjectId, 0, 0, &analysed));
  bool accepted = false;
  // A report that is not accepted is neither filled nor sent.
  if (!report || Failed(m_notifications->AcceptNotification(report.get(), &accepted)) || !accepted) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport, "incident report: no notification");
    return false;
  }
  AddIncidentReportValues(*report, state.path, state.remoteAddress, verdict);
  AddRemoteSessionValues(*report, m_processHistory.get(), state.remoteAddress, state.interceptionId);
  if (const uint32_t status = m_notifications->Send(report.get(), nullptr); Failed(status)) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport, "incident report refused: {}",
                         Os::Hex(status));
    return false;
  }
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgReport, "incident report sent");
  return true;
}

// Sends one request listing a single block entry. The lifetime comes from the item parameter, or
// 600 seconds when it is unset.
void DecoyFilesTech::BuildIpBlockRequest(const std::vector<uint8_t>& address) {
  VexoPtr<IVexoSerializable> entry =
      BuildBlockEntry(address, ReadUInt(kItemBlockLifetime).value_or(kDefaultBlockLifetimeSeconds));
  // An address of neither 4 nor 16 bytes yields no entry, and nothing is sent.
  if (!entry) {
    return;
  }
  auto list = VexoPtr<CVexoSerializableList>::Adopt(new CVexoSerializableList());
  list->Add(entry.get());
  VexoPtr<HostNotification> request = CreateHostNotification(kBlockRequestCode, 1);
  if (!request) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport, "block request: no notification");
    return;
  }
  // The object field carries the address of a pointer to the list, not the list itself.
  IVexoSerializable* listPointer = list.get();
  const HostValueField entries{kHostValueObject, kHostValueObjectSize, &listPointer};
  if (Failed(request->AddValue(u"EntryList", &entries))) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport, "block request: entry list refused");
    return;
  }
  uint32_t clientId = kDecoyClientId;
  const HostValueField client{kHostValueNumber32, 4, &clientId};
  if (Failed(request->AddValue(u"ClientId", &client))) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport, "block request: client id refused");
    return;
  }
  // A refused request is only traced; nothing is retried.
  if (const uint32_t status = m_notifications->Send(request.get(), nullptr); Failed(status)) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgReport, "block request refused: {}", Os::Hex(status));
  }
}

}  // namespace Vexo::Decoy
