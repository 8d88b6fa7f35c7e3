// The inventory and file-transfer lines (record type 0x667): a program
// installed (kind 12) or uninstalled (kind 13), the whole installed-software
// list (kind 12, one line per program), the critical-software search result
// (kind 5) and a file sent for analysis whose MD5 came back different
// (kind 4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vexo::Controller {

class COrlendaLog;
struct InstalledSoftwareRecord;

// Each answers true when the sink accepted its line.
bool WriteInstalledSoftwareLine(COrlendaLog& log, std::u16string_view keyPath, const InstalledSoftwareRecord& record);
bool WriteUninstalledSoftwareLine(COrlendaLog& log, std::u16string_view keyPath);
// One line per installed program, without validation or drop decision;
// answers how many the sink accepted.
uint32_t WriteSoftwareInventoryLine(COrlendaLog& log);
bool WriteCriticalSoftwareLine(COrlendaLog& log, std::string_view resultText);
// `status` 4 when the analysis result's state is 2, else 0.
bool WriteFileSentLine(COrlendaLog& log, std::u16string_view requestedMd5, std::u16string_view reportedMd5,
                       uint32_t status, uint32_t resultCode);

}  // namespace Vexo::Controller
