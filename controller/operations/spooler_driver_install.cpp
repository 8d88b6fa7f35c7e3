/*
 * Recognizes printer-driver installs by the print spooler in two steps that share the process-wide
 * recent-path list. NoteSpoolerDriverWrite runs on the spooler's files-outside writes and
 * remembers a target that matches the staging pattern. IsSpoolerDriverInstall runs on the
 * spooler's library loads: it resolves the loaded file's record, passes the record's state and
 * flags to SpoolerDriverLoadDetection, and releases the record once it has been resolved.
 * SpoolerDriverLoadDetection reports a non-executable driver-folder file outright, and an
 * executable one only when its file name equals that of the remembered path, which it then
 * forgets.
 */
#include "controller/operations/spooler_driver_install.h"

#include <string>

#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/rules/path_pattern.h"
#include "controller/util/config/classification_sets.h"
#include "controller/util/paths/recent_path_list.h"
#include "controller/util/text/name_list_match.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

// The spooler's image in canonical form, compared without regard to case against the acting
// process's canonical path.
constexpr char16_t kSpoolerImage[] = u"3|SYSTEM|\\spoolsv.exe";
// Only writes whose canonical target matches this staging pattern are remembered for a later load
// to match.
constexpr char16_t kSpoolerStagingPattern[] = u"3|SYSTEM|/spool/drivers/x64/**/New/*";
// Every reported load must match this pattern, which covers all driver folders and not only the
// x64 staging folders.
constexpr char16_t kSpoolerDriverPattern[] = u"3|SYSTEM|/spool/drivers/**/*";
// Passed with its element count to HasExtensionInList; a load whose file has none of these
// extensions is reported without consulting the remembered paths.
constexpr const char16_t* kSpoolerExecutableExtensions[] = {u"EXE", u"DLL", u"SYS", u"CPL", u"COM"};

// The comparison ignores case, so a process path ending in SPOOLSV.EXE also counts as the spooler.
bool ActsAsSpooler(COperationInfoBase& operation) {
  return ProcessLocale::CompareNoCase(operation.GetCanonicalProcessPath(false), kSpoolerImage) == 0;
}

// Keeps the text after the last backslash, or the whole path when there is none; for
// u"C:\\x\\a.dll" the result is u"a.dll".
std::u16string SpoolerFileNameOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The event check comes first, and IsSpoolerDriverInstall relies on it before it dereferences
// GetEvent().
bool IsSpoolerLibraryLoad(COperationInfoBase& operation) {
  return operation.GetEvent() != nullptr && operation.GetKind() == kOperationTypeLibraryLoaded &&
         ActsAsSpooler(operation);
}

// Any write that lacks an event, is not a files-outside write, or does not come from the spooler
// leaves the recent-path list untouched.
void NoteSpoolerDriverWrite(COperationInfoBase& operation) {
  if (operation.GetEvent() == nullptr || operation.GetKind() != kOperationTypeFilesOutside ||
      !ActsAsSpooler(operation)) {
    return;
  }
  const std::u16string target = operation.GetCanonicalPath();
  // The canonical target is stored, so the later name comparison is made against the canonical
  // form.
  if (MatchPathPattern(target, kSpoolerStagingPattern)) RememberRecentPath(target);
}

// Returns 0 both for an operation that is not a spooler library load and for a file record that
// cannot be resolved.
uint32_t IsSpoolerDriverInstall(COperationInfoBase& operation) {
  if (!IsSpoolerLibraryLoad(operation)) return 0;
  // Not null here: IsSpoolerLibraryLoad has already required an event.
  const std::u16string objectPath = operation.GetEvent()->GetTargetPath();
  FileRecord* record = nullptr;
  uint8_t found = 0;
  OperationServices& services = TheOperationServices();
  // The status is read as signed, and any negative value counts as a failure.
  const uint32_t status = operation.ResolveFileRecord(objectPath, &record, &found, 0);
  // The record may come back even when the status reports failure, so it is released before
  // returning 0.
  if (static_cast<int32_t>(status) < 0 || record == nullptr) {
    // A lookup that failed after the record was found still gives it back.
    if (record != nullptr) services.ReleaseFileRecord(record, 0);
    return 0;
  }
  // The event's path and the canonical path are both passed on: the extension is checked on the
  // first, and the pattern and file name on the second.
  const uint32_t detection =
      SpoolerDriverLoadDetection(objectPath, operation.GetCanonicalPath(), services.FileRecordState(record),
                                 services.FileRecordFlags(record));
  // Released only after its state and flags have been read; the detection value holds no reference
  // to the record.
  services.ReleaseFileRecord(record, 0);
  return detection;
}

uint32_t SpoolerDriverLoadDetection(std::u16string_view objectPath, const std::u16string& canonicalObjectPath,
                                    uint8_t recordState, uint64_t recordFlags) {
  // The flags are cut to their low 32 bits for the classification test, and a record outside set B
  // or a path outside the driver folders yields 0.
  if (!MatchesClassificationSetB(recordState, static_cast<uint32_t>(recordFlags)) ||
      !MatchPathPattern(canonicalObjectPath, kSpoolerDriverPattern)) {
    return 0;
  }
  // A null-terminated copy, because HasExtensionInList takes a C string.
  const std::u16string path(objectPath);
  if (!HasExtensionInList(path.c_str(), kSpoolerExecutableExtensions,
                          static_cast<int32_t>(std::size(kSpoolerExecutableExtensions)))) {
    // A non-executable file loaded from a driver folder is reported without needing an earlier
    // staging write.
    return kDetectionSpoolerDriverFile;
  }
  const std::u16string recent = GetRecentPath();
  // An empty result means nothing is remembered. Otherwise the file names are compared ignoring
  // case, so a remembered u"...\\New\\A.DLL" matches a load of u"...\\a.dll" from any driver
  // folder.
  if (recent.empty() ||
      ProcessLocale::CompareNoCase(SpoolerFileNameOf(recent), SpoolerFileNameOf(canonicalObjectPath)) != 0) {
    return 0;
  }
  // The remembered paths are forgotten before the install is reported, so a later load with the
  // same name needs a new staging write before it matches again.
  ForgetRecentPaths();
  return kDetectionSpoolerDriverInstall;
}

}  // namespace Vexo::Controller
