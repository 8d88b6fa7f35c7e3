/*
 * For process starts, extracts the target a command line names and records it as the operation's
 * second path with its kind. When that target is a file and the starting process key is above the
 * system process, the file's path record becomes the second path record. That record learns
 * whether the content hash marks a tracked write or the file has a remote writer. It also gets the
 * file's latest time when it has no write stamp. Write-back is requested only when something
 * changed.
 */
#include "controller/operations/command_line_target.h"

#include <algorithm>
#include <array>

#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/system/command_line_analysis.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

constexpr uint64_t kCommandTargetSystemProcessKey = 4;
constexpr uint32_t kCommandTargetTrackedWrite = 0x10;
// Files of this size or more are not hashed for the mark.
constexpr uint64_t kCommandTargetHashedSizeLimit = 52428800;

// The named file's path record becomes the operation's second: it learns
// whether the file came from a tracked writer (the content's hash state) or
// from another machine, and the file's time when it has none.
void KeepCommandTargetPathRecord(COperationInfoBase& operation, const std::u16string& target, Os::HANDLE token) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = operation.GetEvent();
  // An existing second path record is kept and not replaced.
  if (operation.GetSecondPathRecord() != nullptr) return;
  PathRecord* record = nullptr;
  uint8_t found = 0;
  if (services.FindOrCreatePathRecordByText(target, &record, &found) < 0 || record == nullptr) return;
  // The first path record stays as it is; only the second slot is filled.
  operation.SetPathRecords(operation.GetPathRecord(), record);
  // A record created now always needs writing back.
  bool changed = found == 0;
  if ((services.PathRecordFlags(record) & kCommandTargetTrackedWrite) == 0) {
    const uint64_t size = GetFileSizeByPath(target, token);
    std::array<uint8_t, 16> md5{};
    // The hash is used only when ComputeFileHashes returns false and the MD5 is not all zero.
    if (size >= 1 && size < kCommandTargetHashedSizeLimit &&
        !services.ComputeFileHashes(target, md5.data(), nullptr, nullptr, token, false) &&
        std::any_of(md5.begin(), md5.end(), [](uint8_t byte) { return byte != 0; })) {
      // A hash state whose test answers 0 marks the path as a tracked write; otherwise a remote
      // writer is tried.
      if (services.HashStatesAvailable() &&
          services.TestHashStateFlags(md5.data(), kCommandTargetTrackedWrite, 0) == 0) {
        services.SetPathRecordFlagBits(record, kCommandTargetTrackedWrite, 0);
        changed = true;
      } else if (event->ResolveRemoteWriterForRecord(md5, target, record, false)) {
        changed = true;
      }
    }
  }
  if (services.PathRecordWriteTime(record) == 0) {
    if (const uint64_t latest = GetFileLatestTime(target, token); latest != 0) {
      services.SetPathRecordWriteTime(record, latest);
      changed = true;
    }
  }
  // The operation, not this helper, writes the record back later.
  if (changed) operation.SetSecondPathWriteBack();
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceTrackedWriter,
                           "command-line target {} of kind {}: path record flags {}", target, operation.GetKind(),
                           Os::Hex(services.PathRecordFlags(record)));
}

}  // namespace

void TakeCommandLineTarget(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr || operation.GetKind() != kOperationTypeCreateProcess) return;
  // A second path already set, or an empty command line, leaves the operation as it is.
  if (!operation.GetSecondPath().empty() || event->GetCommandLine().empty()) return;
  // The started process's token is preferred, as in the path expansion of the rundll32 rule.
  Os::HANDLE token = event->GetTargetUserToken() != nullptr ? event->GetTargetUserToken() : event->GetUserToken();
  uint32_t targetKind = kTargetFile;
  const std::u16string target = ExtractCommandLineTargets(event->GetTargetPath(), event->GetCommandLine(), token,
                                                          targetKind, event->GetTargetProcessKey());
  // An empty target of file kind means nothing was named; a non-file kind is recorded even with
  // empty text.
  if (target.empty() && targetKind == kTargetFile) return;
  operation.SetSecondPath(target, targetKind);
  // Non-file targets and starts by keys up to the system process get no path record.
  if (target.empty() || targetKind != kTargetFile || event->GetProcessKey() <= kCommandTargetSystemProcessKey) return;
  KeepCommandTargetPathRecord(operation, target, token);
}

}  // namespace Vexo::Controller
