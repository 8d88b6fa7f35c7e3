/*
 * Turns one content-scan result into a data-control operation. The result block is parsed, and the
 * file's sensitivity and second-pass state are derived from that block and from two configuration
 * items. The operation's record marks are then updated, and a changed operation may be written as
 * a data-control line.
 */
#include "controller/operations/scanned_file_operation.h"

#include "controller/events/event_base.h"
#include "controller/operations/data_control_port.h"
#include "controller/operations/operation_data_control.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kScannedFileFailed = 0x80000000;
constexpr uint32_t kScannedItemMarks = 0x01012042;
constexpr uint32_t kScannedItemContent = 0x01012045;

// True only when the configuration exists, the item is read without error (result 0) and its value
// is on.
bool ScannedItemOn(uint32_t item) {
  IConfigurable* configuration = TheOperationServices().Configuration();
  bool on = false;
  return configuration != nullptr && GetConfigBoolValue(configuration, 0, item, &on) == 0 && on;
}

}  // namespace

uint32_t ProcessScannedFile(const ScannedFile& file) {
  if (file.block.empty()) return kScannedFileFailed;
  // A block too short for its fields reads as zeros.
  ConfidentialInfoBlock block;
  ReadConfidentialInfoBlock(file.block, block);
  if (block.status == kConfidentialBlockEngineDown) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelInformation, kOperationTraceDataControl,
                             "scanned file not analysed: {}", file.path);
    return kScannedFileFailed;
  }
  bool sensitive = false;
  // With both items off, the scan's score is ignored and the file is never sensitive.
  if (ScannedItemOn(kScannedItemMarks) || ScannedItemOn(kScannedItemContent)) {
    sensitive = BlockHasConfidentialScore(block) || (block.version >= 4 && block.matchedFlag != 0);
  }
  // Needs a record version of 2 or more; older records never take the second-pass mark.
  const bool secondPass =
      file.recordVersion >= 2 && (block.status == kConfidentialBlockSecondAnalysis || file.secondPass != 0);

  VexoPtr<COperationInfoDataControl> operation = COperationInfoDataControl::ForScannedFile(file.path);
  if (operation == nullptr) return kScannedFileFailed;
  CEventBase* event = operation->GetEvent();
  DataControlPort& port = TheDataControlPort();
  // Stays true when no data-control info is found, so the log decision below then rests on the
  // logging conditions alone.
  bool changed = true;
  if (OperationSucceeded(operation->FindDataControlInfo(event->GetTargetPath(), nullptr, nullptr, 0))) {
    // A sensitive file's block is attached before the marks are decided:
    // the confidential marks are read from the attached block, so the
    // scan's own block must be the one they see.
    DataControlRecord* record = operation->GetDataControlRecord();
    if (sensitive && record != nullptr) port.SetBlock(record, file.block);
    changed = operation->UpdateMarkFlags(true, sensitive, secondPass, true, nullptr) != 0;
  }
  // Set before the log check, so a sensitive file is logged only through ShouldLogDataControl,
  // since its type is no longer clipboard paste.
  if (sensitive) event->SetOperationType(kOperationTypeIcOnDemand);
  if (changed && (operation->ShouldLogDataControl() || event->GetOperationType() == kOperationTypeClipboardPaste)) {
    port.WriteDataControlLine(*operation);
  }
  return 0;
}

}  // namespace Vexo::Controller
