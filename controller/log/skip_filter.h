// The log skip filter: before the dispatcher composes any line for an
// operation it asks whether the operation must leave no line at all
// (operations of the agent's own process, types that never produce a line
// here, image loads of known-good images and a fixed list of noisy system
// operations whose acting process's image is known good).
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

class COperationInfoBase;

// Product constants of the filter: the maker's drive-encryption tool (its
// executable name and the path suffix its image ends with, below the
// maker's agent program folder), the program path of an outside vendor's
// network-agent relay and one marker text of an object path. Empty texts
// never match.
struct SkipFilterConstants {
  std::u16string encryptionToolName;
  std::u16string encryptionToolSuffix;
  std::u16string relayProgramPath;
  std::u16string markerText;
};

// Replaces the constants (for deployments and tests) and answers the
// ones in force.
void SetSkipFilterConstants(SkipFilterConstants constants);
SkipFilterConstants GetSkipFilterConstants();

// True when the operation must leave no line. `dispatcherFlag` is the
// dispatcher's flag and `detectionCode` its effective detection code.
bool ShouldSkipLogging(COperationInfoBase& operation, bool dispatcherFlag, uint32_t detectionCode);

// The record state a line reports: the verdict byte cached in the operation
// when it is taken, else worked out now from its own file-object record
// (when it prefers it), else its object record, else 0, and cached.
uint8_t CachedLogRecordState(COperationInfoBase& operation);

}  // namespace Vexo::Controller
