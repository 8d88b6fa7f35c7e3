/*
 * Two entry points that each write one information trace line naming the interception id. Neither
 * uses its other arguments or returns a result.
 */
#include "decoy/notification_seams.h"

#include "decoy/decoy_trace.h"

namespace Vexo::Decoy {

void EvidenceAnalysisSeam(const std::u16string& /*imagePath*/, const std::vector<uint8_t>& /*record*/,
                          const std::u16string& /*commandLine*/, const std::u16string& /*targetPath*/,
                          const std::vector<uint8_t>& /*remoteAddress*/, uint32_t interceptionId) {
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgSeam,
                       "seam: evidence analysis is not built yet (interception {})", interceptionId);
}

void RemoteSessionInfoSeam(uint32_t interceptionId) {
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgSeam,
                       "seam: the remote session of interception {} is not looked up yet", interceptionId);
}

}  // namespace Vexo::Decoy
