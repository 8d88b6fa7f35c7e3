// A file the data-control content scan analysed becomes a data-control
// operation: its record takes the outcome (discovery, second analysis), a
// sensitive file keeps the scan's confidential-information block, and a
// changed record is logged as a data-control line.
#pragma once

#include <cstdint>

#include "controller/rules/data_control_manager.h"

namespace Vexo::Controller {

// 0 once handled; 0x80000000 for a file without a result block, a result
// whose analysis failed, or no operation.
uint32_t ProcessScannedFile(const ScannedFile& file);

}  // namespace Vexo::Controller
