// Process identity: a process id becomes the process history's 64-bit uid
// through the controller's id cache. A process met for the first time whose
// creation the controller did not see gets that creation rebuilt from the
// history (parent, image, command line, start time), analysed like a real
// one and logged, so that every process in the log has its creation line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/vexo_ptr.h"

class HostProcessObject;

namespace Vexo::Controller {

class COperationInfoBase;

// Operation flag of an operation rebuilt from the history.
inline constexpr uint64_t kOperationFlagRebuiltFromHistory = 0x40000000;

// The uid of `processId` (0 for id 0, without the controller's cache, or
// when the history does not know the process). A refreshed entry (a reused
// id) drops the old process's data-control state and its deep-hardening
// process entry; a new entry, unless a refresh was asked for, rebuilds the
// process's creation. `operation` (may be null) is named in the traces.
uint64_t ResolveProcessUid(bool refresh, COperationInfoBase* operation, uint64_t processId);

// Rebuilds the creation of the process and, while protection and logging
// are on, logs it.
void LogRebuiltProcessCreation(uint64_t processId);

// The parent of a history process: its id, its uid (only for agents of
// version 03.21.00.0001 or later) and its image; "SYSTEM" with id 4 when the
// history knows no parent.
struct RebuiltParentIdentity {
  uint64_t processId = 4;
  uint64_t uid = 0;
  std::u16string imagePath = u"SYSTEM";
};
RebuiltParentIdentity GetParentIdentity(HostProcessObject* process);

// The process-creation operation of a history process, analysed unless its
// file is known; null when it cannot be made or is discarded.
VexoPtr<COperationInfoBase> BuildProcessCreationFromHistory(HostProcessObject* process, COperationInfoBase* source,
                                                            uint32_t childId, bool force);

// The operation shell: its event, keys, paths, user token and file
// records; null when discarded by a user path rule or when the child's
// file record cannot be resolved.
VexoPtr<COperationInfoBase> NewHistoryProcessOperation(std::u16string_view parentImage, std::u16string_view childImage,
                                                       uint64_t parentId, uint64_t parentUid,
                                                       COperationInfoBase* source);

// Whether the rebuilt child's file is known well enough to skip its
// analysis: state 1 or 8, or for a record without state the host's answer.
bool IsRebuiltProcessKnown(COperationInfoBase& operation, std::u16string_view path, uint8_t state);

// The analysis of a rebuilt process creation.
void AnalyzeRebuiltProcess(COperationInfoBase& operation);

}  // namespace Vexo::Controller
