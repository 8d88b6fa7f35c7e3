#include "controller/operations/command_line_target.h"

#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/system/command_line_analysis.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kCommandTargetKindCreateProcess = 0;
constexpr uint64_t kCommandTargetSystemProcessKey = 4;

// Seam: the path record of the named file (found or created by its text,
// its tracked-origin flag from the content's hash state or its remote
// writer, its time) waits for the path records by text; nothing is kept.
void KeepCommandTargetPathRecord(COperationInfoBase& operation, const std::u16string& target) {
  OperationTrace().Message(kOperationTraceSeams, Os::kTraceLevelVerbose, kOperationTraceNotBuilt,
                           "command-line target {} of kind {}: its path record is not built; nothing kept", target,
                           operation.GetKind());
}

}  // namespace

void TakeCommandLineTarget(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr || operation.GetKind() != kCommandTargetKindCreateProcess) return;
  if (!operation.GetSecondPath().empty() || event->GetCommandLine().empty()) return;
  Os::HANDLE token = event->GetTargetUserToken() != nullptr ? event->GetTargetUserToken() : event->GetUserToken();
  uint32_t targetKind = kTargetFile;
  const std::u16string target = ExtractCommandLineTargets(event->GetTargetPath(), event->GetCommandLine(), token,
                                                          targetKind, event->GetTargetProcessKey());
  if (target.empty() && targetKind == kTargetFile) return;
  operation.SetSecondPath(target, targetKind);
  if (target.empty() || targetKind != kTargetFile || event->GetProcessKey() <= kCommandTargetSystemProcessKey) return;
  KeepCommandTargetPathRecord(operation, target);
}

}  // namespace Vexo::Controller
