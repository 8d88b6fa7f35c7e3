// The autorun check of the analysis chain (a write into a watched autorun
// file path or registry key is detection 0x0190E882) and the hashes of the
// programs registered to run script files, by which the operation records
// know a script interpreter.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;
class MonitoringRules;

// The program of a shell command registered under HKEY_CLASSES_ROOT: the
// quoted text of its default value, or the text before its first blank;
// empty when the key or value is missing, a quote is not closed or an
// unquoted command has no blank.
std::u16string ReadRegistryCommandProgram(std::u16string_view subKey);

// Hashes the command program of `subKey` and keeps MD5 -> its extended-length
// path in `table` (a new entry, or the existing one's path replaced). False,
// with the table untouched, when there is no program or it cannot be hashed.
bool RecordInterpreterHash(std::map<std::array<uint8_t, 16>, std::u16string>& table, std::u16string_view subKey);

// The autorun check of an operation with the action configured for
// detection 0x0190E882 (255: not configured). File types 66 and 67 are
// matched against the autorun file rules, registry types 68 and 69 against
// the autorun key rules; 0x0190E882 on a match, with `notify` set when the
// action is 2 (notify). 0 for other types, action 0 or no rules.
uint32_t CheckAutorunDetection(COperationInfoBase& operation, uint8_t action, const MonitoringRules* rules,
                               bool& notify);
uint32_t CheckAutorunRegistry(COperationInfoBase& operation, const MonitoringRules* rules);

}  // namespace Vexo::Controller
