// Seams where the notification side leans on parts built separately: the
// evidence analysis of an offending process and the attribution of the
// process tree to kill. Each seam does nothing and says so in a trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vexo::Decoy {

// The evidence analysis of an offending process: not started.
void EvidenceAnalysisSeam(const std::u16string& imagePath, const std::vector<uint8_t>& record,
                          const std::u16string& commandLine, const std::u16string& targetPath,
                          const std::vector<uint8_t>& remoteAddress, uint32_t interceptionId);

}  // namespace Vexo::Decoy
