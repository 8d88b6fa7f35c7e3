// The lines of the customer's monitoring rules: kind 26 for a file
// operation a file rule matches, kind 27 for a registry operation a key rule
// matches (and for every technique-tagged registry operation). The
// first-time writers decide whether a line goes at all (rules, customer
// exclusion, shortcut files, 51 lines per process and extension, lines
// already written, the line store); the re-log writers write the line again
// without any test.
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// Unsigned item 0x0101201F: 1 makes file lines carry the extension alone.
inline constexpr uint32_t kItemExtensionOnlyFileLines = 0x0101201F;

// First-time writers (operation types 26, and 33 and 205). The detection
// code does not enter the lines. True when the line was sent.
bool WriteMonitoredFileLine(COrlendaLog& log, COperationInfoBase& operation, uint32_t detectionCode);
bool WriteMonitoredRegistryLine(COrlendaLog& log, COperationInfoBase& operation, uint32_t detectionCode);

// Re-log writers of kinds 26 and 27, with the caller's record type.
bool RelogMonitoredFileLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);
bool RelogMonitoredRegistryLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

// The registry value field of a kind-27 line: the value type as two
// upper-case hexadecimal digits ("FF" above 11), ':' and the Base64 of the
// value: of the UTF-8 of its text for string and number types, of its raw
// bytes for the others; nothing after ':' without a value.
std::string FormatRegistryValueField(COperationInfoBase& operation);

}  // namespace Vexo::Controller
