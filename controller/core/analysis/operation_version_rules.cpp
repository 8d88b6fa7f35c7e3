/*
 * Builds a file-version record of an operation and matches it against the library's loaded version
 * rules, returning the match value or 0. The record holds the operation's canonical path and the
 * event's image path, command line and operation type. When the event names a target, it also
 * holds the history path of that target and the target's version strings.
 */
#include "controller/core/analysis/operation_version_rules.h"

#include "controller/core/analysis/file_version_rules.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/analysis/version_rules.h"
#include "controller/operations/operation_info.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {

uint32_t MatchFileVersionRules(COperationInfoBase* operation) {
  ControllerLibraryState& library = ControllerLibrary();
  const VersionRuleList* rules = library.versionRules.get();
  // A null operation, an unloaded rule list or an empty one gives 0, the same value as no matching
  // rule.
  if (operation == nullptr || rules == nullptr || rules->RuleCount() == 0) return 0;
  CEventBase* event = operation->GetEvent();
  if (event == nullptr) return 0;

  FileVersionRecord record;
  record.canonicalPath = operation->GetCanonicalPath();
  record.imagePath = event->GetCanonicalImagePath();
  record.commandLine = event->GetCommandLine();
  record.operationType = event->GetOperationType();
  const std::u16string& target = event->GetCanonicalTargetPath();
  if (!target.empty()) {
    auto* history = static_cast<ProcessHistoryService*>(library.processHistory.service.get());
    if (history != nullptr) {
      const VexoPtr<HostHistoryObject> object = HistoryGetObject(history, target.c_str());
      // Only the first history entry is read; a null or empty text leaves historyPath unset.
      const HostHistoryEntry* entry = object != nullptr && object->GetEntryCount() != 0 ? object->GetEntry(0) : nullptr;
      if (entry != nullptr && entry->text != nullptr && entry->text[0] != 0) record.historyPath = entry->text;
    }
    // The version strings are read even without a history service or entry.
    ReadFileVersionStrings(event->GetUserToken(), target, record);
  }
  // Calls the overload that takes the list and the record, not this function again.
  return MatchFileVersionRules(*rules, record);
}

}  // namespace Vexo::Controller
