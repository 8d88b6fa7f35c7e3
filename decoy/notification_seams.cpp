#include "decoy/notification_seams.h"

#include "decoy/decoy_trace.h"

namespace Vexo::Decoy {

void EvidenceAnalysisSeam(const std::u16string& /*imagePath*/, const std::vector<uint8_t>& /*record*/,
                          const std::u16string& /*commandLine*/, const std::u16string& /*targetPath*/,
                          const std::vector<uint8_t>& /*remoteAddress*/, uint32_t interceptionId) {
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgSeam,
                       "seam: evidence analysis is not built yet (interception {})", interceptionId);
}

}  // namespace Vexo::Decoy
