// Printer-driver installs through the print spooler: the spooler writing
// executables into a driver staging "New" folder is remembered on the
// process-wide recent-path list, and the spooler loading, shortly after, a
// library of the same file name from its driver folders is reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;

inline constexpr uint32_t kDetectionSpoolerDriverFile = 0x01EB2F93;
inline constexpr uint32_t kDetectionSpoolerDriverInstall = 0x01EB2F94;

// A library load (kind 3) by the spooler.
bool IsSpoolerLibraryLoad(COperationInfoBase& operation);

// A files-outside write (kind 71) of the spooler into a driver staging
// folder: its canonical target path is remembered.
void NoteSpoolerDriverWrite(COperationInfoBase& operation);

// The detection of a spooler library load from its driver folders, 0 for
// none: 0x01EB2F93 for a file that is no executable, 0x01EB2F94 for an
// executable named as the newest of the staging files remembered.
uint32_t IsSpoolerDriverInstall(COperationInfoBase& operation);

// The decision of a spooler library load once its file record is known:
// the load's object path as the event gives it, its canonical form, and the
// record's state byte and flags.
uint32_t SpoolerDriverLoadDetection(std::u16string_view objectPath, const std::u16string& canonicalObjectPath,
                                    uint8_t recordState, uint64_t recordFlags);

}  // namespace Vexo::Controller
