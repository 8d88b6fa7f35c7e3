// Update and servicing exclusions: Windows servicing (the trusted installer,
// its worker and the image-servicing tools the agent's drive-encryption tool
// starts) writes thousands of files in system folders. The children such
// processes create are remembered, and their writes there are kept out of
// analysis once they are plainly servicing work; processes the process
// history marks as installers or updates are recognised with their
// descendants.
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

class COperationInfoBase;

// The servicing-process map keeps at most this many children: registering
// one more drops the oldest half.
inline constexpr size_t kServicingChildrenMost = 14;
inline constexpr size_t kServicingChildrenDropped = 7;
// From this counted write on, a servicing child's writes are excluded.
inline constexpr uint16_t kServicingCountedWritesExcluded = 15;
// The agent's drive-encryption tool.
inline constexpr char16_t kDriveEncryptionToolName[] = u"vxdiskcrypt.exe";
inline constexpr char16_t kDriveEncryptionToolPath[] = u"\\Vexo\\Disk Encryption\\vxdiskcrypt.exe";

// The trusted installer, or a trusted servicing worker.
bool IsServicingProcess(COperationInfoBase& operation);
// For a process creation: enters the child into the servicing and
// drive-encryption child maps when its creator (or the child itself, for a
// servicing worker) is a trusted servicing process.
void RegisterServicingChildren(COperationInfoBase& operation);
// For the end of a process: a child of either map under the ending
// process's key and with its image path (compared without regard to case)
// is forgotten, so that a new process reusing the id is not excluded.
void ForgetEndedServicingChild(COperationInfoBase& operation);
// The two parts of the exclusion test.
bool IsServicingWriteExcluded(COperationInfoBase& operation);
bool IsDriveEncryptionChildExcluded(COperationInfoBase& operation);
// Whether the acting process (for a process creation also the created one)
// or an ancestor below the first service or session root is marked by the
// process history as an installer or update process.
bool IsUpdateProcessInvolved(COperationInfoBase& operation);
// Whether a registry value is written with the data text it was last seen
// with (the same operation type, key and value name); the data is kept
// for the next write otherwise.
bool IsRepeatedRegistryValue(COperationInfoBase& operation);
// Forgets every kept value (for tests).
void ClearRegistryValueMemory();
// Empties both child maps.
void ClearServicingMaps();
// The number of servicing children remembered (for tests).
size_t ServicingChildCount();

}  // namespace Vexo::Controller
