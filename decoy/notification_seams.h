// Seams where the notification side leans on host services not built yet:
// the start of the evidence analysis of an offending process (the host's
// analysis service offers no evidence request or verdict events yet) and the
// remote session behind an interception. Each seam does nothing and says so in a trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vexo::Decoy {

// The evidence analysis of an offending process: not started.
void EvidenceAnalysisSeam(const std::u16string& imagePath, const std::vector<uint8_t>& record,
                          const std::u16string& commandLine, const std::u16string& targetPath,
                          const std::vector<uint8_t>& remoteAddress, uint32_t interceptionId);

// The remote session behind an interception ("RemoteUser",
// "InterceptionHostname" of the incident report): not looked up.
void RemoteSessionInfoSeam(uint32_t interceptionId);

}  // namespace Vexo::Decoy
