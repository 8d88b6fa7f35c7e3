// The stored verdict of a file asked of the host's analysis service: the
// classification source of its answer, as the verdict class.
#pragma once

#include <cstdint>
#include <string>

#include "controller/events/analysis_requests.h"

namespace Vexo::Controller {

// True with the verdict class when the service answered and the answer
// could be read; false with class 0 when the service is absent or stopping,
// the request fails or the answer cannot be read.
bool RequestHostVerdict(const SharedAnalysisServiceHolder& holder, const std::u16string& path, uint32_t context,
                        uint8_t flag, uint8_t& verdictClass);

}  // namespace Vexo::Controller
