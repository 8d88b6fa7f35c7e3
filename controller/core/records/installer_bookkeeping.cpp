/*
 * Turns one operation into the facts the installer registry reads. Process uids are resolved
 * through the bookkeeping's own cache, and patch-tool ancestry is answered from the host's process
 * history. RecordInstallerProcess feeds the registry and flags the file record of an
 * installer-written file; IsInstallerOperation asks the registry with a reduced set of facts.
 */
#include "controller/core/records/installer_bookkeeping.h"

#include "controller/core/shared/library_state.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

// Ids wider than 32 bits make IsPatcherAncestry answer false instead of being cut to another id.
constexpr uint64_t kInstallerProcessIdLimit = 0xFFFFFFFFull;

ProcessHistoryService* InstallerHistoryService() {
  return static_cast<ProcessHistoryService*>(ControllerLibrary().processHistory.service.get());
}

int64_t InstallerUnixSecondsOf(uint64_t fileTime) {
  // Event time 0 counts as now. Otherwise file-time units become seconds shifted to the Unix
  // epoch, so a file time of exactly kSecondsFrom1601To1970 seconds gives 0.
  if (fileTime == 0) return Os::SystemUnixTime();
  return static_cast<int64_t>(fileTime / Os::kFileTimeUnitsPerSecond) -
         static_cast<int64_t>(Os::kSecondsFrom1601To1970);
}

InstallerOperationFacts InstallerFactsOf(COperationInfoBase& operation) {
  InstallerOperationFacts facts;
  const CEventBase* event = operation.GetEvent();
  if (event == nullptr) return facts;
  facts.type = operation.GetKind();
  facts.processId = event->GetProcessKey();
  facts.targetProcessId = event->GetTargetProcessKey();
  facts.commandLine = event->GetCommandLine();
  facts.canonicalProcessPath = operation.GetCanonicalProcessPath(false);
  facts.canonicalObjectPath = operation.GetCanonicalPath();
  facts.unixTime = InstallerUnixSecondsOf(operation.GetEventFileTime());
  facts.recordFlags = operation.GetRecordFlags();
  return facts;
}

}  // namespace

bool IsPatcherAncestry(ProcessHistoryService* service, uint64_t processId) {
  if (service == nullptr || processId > kInstallerProcessIdLimit) return false;
  VexoPtr<HostProcessObject> process = HistoryGetProcess(service, static_cast<uint32_t>(processId));
  // The walk stops at the step limit, at an unknown process, at parent 0, or at a process that is
  // its own parent. The image suffix is compared ignoring case.
  for (int step = 0; process != nullptr && step < kPatcherAncestryMostSteps; ++step) {
    const char16_t* image = process->GetImagePath();
    if (image != nullptr && EndsWithNoCase(image, u"Quellbriskern.exe")) return true;
    const uint32_t parent = process->GetParentProcessId();
    if (parent == 0 || parent == process->GetProcessId()) break;
    process = HistoryGetProcess(service, parent);
  }
  return false;
}

void InstallerBookkeeping::RecordInstallerProcess(COperationInfoBase& operation) {
  if (!m_registry.Ready() || operation.GetEvent() == nullptr) return;
  InstallerOperationFacts facts = InstallerFactsOf(operation);
  ProcessHistoryService* history = InstallerHistoryService();
  if (InstallerRegistry::NeedsUids(facts.type)) {
    // Resolved before the registry takes its lock.
    const bool refresh = facts.type == kOperationTypeCreateProcess;
    // For a create-process operation both uids are asked of the service again instead of taken
    // from the cache.
    facts.processUid = m_uids.ResolveProcessUidCached(history, facts.processId, refresh);
    facts.targetUid = m_uids.ResolveProcessUidCached(history, facts.targetProcessId, refresh);
  }
  // The registry calls this with a process id when it needs the ancestry; only the service pointer
  // is captured.
  const bool installerWritten = m_registry.RecordInstallerProcess(facts, [history](uint64_t processId) {
    return IsPatcherAncestry(history, processId);
  });
  // The flag is set only when the registry reports an installer write and the operation has a file
  // record.
  if (installerWritten && operation.GetObjectRecord() != nullptr) {
    TheOperationServices().SetFileRecordFlagBits(operation.GetObjectRecord(), kRecordFlagInstallerWritten);
  }
}

bool InstallerBookkeeping::IsInstallerOperation(COperationInfoBase& operation, uint32_t detectionCode) {
  if (operation.GetEvent() == nullptr) return false;
  InstallerOperationFacts facts;
  // Only the type, record flags and process id are filled. A uid, taken from the cache when
  // present, is added only for an on-access open under the deep-hardening detection while the
  // registry is ready.
  facts.type = operation.GetKind();
  facts.recordFlags = operation.GetRecordFlags();
  facts.processId = operation.GetEvent()->GetProcessKey();
  if (facts.type == kOperationTypeOpenOnAccessFile && detectionCode == kInstallerDeepHardeningDetection &&
      m_registry.Ready()) {
    facts.processUid = m_uids.ResolveProcessUidCached(InstallerHistoryService(), facts.processId, false);
  }
  return m_registry.IsInstallerOperation(facts, detectionCode);
}

}  // namespace Vexo::Controller
