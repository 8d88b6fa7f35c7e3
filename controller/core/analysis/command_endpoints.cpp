/*
 * Exempts an operation from blocking when the process history ties its file's MD5 to a record
 * whose text begins with one of the two fixed command endpoints. CheckCommandEndpoints takes the
 * verdict MD5, computing it from the target file when the verdict holds none. It checks that hash
 * through MatchesFixedEndpoints against the history's related records, and on a match writes the
 * log state and action.
 */
#include "controller/core/analysis/command_endpoints.h"

#include <algorithm>
#include <vector>

#include "controller/core/records/cached_file_hashes.h"
#include "controller/core/analysis/operation_analysis.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/util/text/text_compare.h"

namespace Vexo::Controller {
namespace {

bool CommandEndpointMd5IsZero(const std::array<uint8_t, 16>& md5) {
  return std::all_of(md5.begin(), md5.end(), [](uint8_t byte) { return byte == 0; });
}

}  // namespace

bool IsCommandEndpointText(std::u16string_view text) {
  return StartsWithNoCase(text, kCommandEndpointByName) || StartsWithNoCase(text, kCommandEndpointByAddress);
}

bool MatchesFixedEndpoints(ProcessHistoryService* history, const std::array<uint8_t, 16>& md5) {
  std::vector<HistoryRecordItem> related;
  // A nonzero answer from the history is a failed lookup and counts as no match.
  if (HistoryCollectRelated(history, md5.data(), related) != 0) return false;
  return std::any_of(related.begin(), related.end(),
                     [](const HistoryRecordItem& item) { return IsCommandEndpointText(item.textA); });
}

bool CheckCommandEndpoints(COperationInfoBase& operation, ProcessHistoryService* history, RecordTableSet* tables) {
  std::array<uint8_t, 16> md5 = VerdictMd5(operation);
  // With an all-zero verdict MD5, the hash is computed here from the target path under the event's
  // user token.
  if (CommandEndpointMd5IsZero(md5)) {
    CEventBase* event = operation.GetEvent();
    if (event == nullptr) return false;
    // ComputeFileHashes answers true when a requested hash is missing.
    if (ComputeFileHashes(tables, event->GetTargetPath(), md5.data(), nullptr, nullptr, event->GetUserToken(), false)) {
      return false;
    }
    // The computed hash may still be all zero, and that is treated as no match.
    if (CommandEndpointMd5IsZero(md5)) return false;
  }
  if (!MatchesFixedEndpoints(history, md5)) return false;
  operation.SetLogState(VerdictState(operation));
  // The log state comes from the verdict unchanged, and only the action is forced to 3.
  operation.SetLogAction(3);
  return true;
}

}  // namespace Vexo::Controller
