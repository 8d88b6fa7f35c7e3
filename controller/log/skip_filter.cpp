/*
 * Decides whether an operation's line is dropped before any line is composed. ShouldSkipLogging
 * takes the operation's event and runs Decide, which checks in order: the agent's own process,
 * out-of-range or never-logged types, and image loads by their verdict record state. Only when the
 * acting process's record passes MatchesClassificationSetA does it go on to the per-type path and
 * name rules of SkipByType. The product constants sit in one shared pointer behind a mutex that
 * SetSkipFilterConstants swaps whole, so a decision in progress keeps the set it took. Every text
 * comparison goes through the process locale's upper-cased equality.
 */
#include "controller/log/skip_filter.h"

#include <memory>
#include <mutex>
#include <string_view>

#include "controller/events/event_base.h"
#include "controller/log/log_trace.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/config/install_path.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/processes.h"

namespace Vexo::Controller {

namespace {

// A detection code equal to this keeps a state-1 image load from the first image-load skip.
constexpr uint32_t kDetectionLibraryRule = 0x1283A38;
constexpr uint32_t kSelfProtectionProcessKill = 21;
// Bit of the operation's flags word tested by the second image-load skip.
constexpr uint32_t kFlagNotLibraryImage = 0x2;
// Record flag that, with the global switch and behaviour switch "1000" both on, stops state 8 from
// passing MatchesClassificationSetA.
constexpr uint64_t kFlagSetAUnlessSwitched = 0x10;

// Types that never produce a line here.
constexpr uint32_t kNeverLogged[] = {13, 14, 36, 37, 41, 44, 46, 47, 48, 49, 50, 51, 71, 72, 80, 81, 83, 206, 211};

constexpr char16_t kTrustedInstaller[] = u"3|WINDOWS|\\SERVICING\\TRUSTEDINSTALLER.EXE";
constexpr char16_t kDotNetFramework[] = u"3|WINDOWS|\\Microsoft.NET\\Framework";
constexpr char16_t kOneDrive[] = u"3|LOCAL_APPDATA|\\Microsoft\\OneDrive\\OneDrive.exe";
constexpr char16_t kInstallerUserData[] = u"\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\";

// The constants in force, shared by the deciders that read them: a decision
// holds them by a counted pointer instead of copying their texts per event.
std::mutex g_constantsLock;
// Callers take g_constantsLock around every read and swap of this pointer; the default set has
// empty texts, which match nothing.
std::shared_ptr<const SkipFilterConstants>& Constants() {
  static std::shared_ptr<const SkipFilterConstants> constants = std::make_shared<const SkipFilterConstants>();
  return constants;
}

// Copies the pointer under the lock, so a concurrent replacement cannot free the set this caller
// reads.
std::shared_ptr<const SkipFilterConstants> HeldSkipFilterConstants() {
  std::lock_guard hold(g_constantsLock);
  return Constants();
}

bool Equals(std::u16string_view a, std::u16string_view b) { return ProcessLocale::EqualsUpperCased(a, b); }

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  // A prefix longer than the text never matches.
  return text.size() >= prefix.size() && Equals(text.substr(0, prefix.size()), prefix);
}

bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
  // An empty suffix never matches.
  return !suffix.empty() && text.size() >= suffix.size() && Equals(text.substr(text.size() - suffix.size()), suffix);
}

// A place whose first unit differs is passed over before the rest is
// compared.
bool Contains(std::u16string_view text, std::u16string_view part) {
  if (part.empty() || part.size() > text.size()) return false;
  const char16_t first = ProcessLocale::ToUpper(part.front());
  // Example: in "AB\spool\X", looking for "\spool\", indexes 0 and 1 are passed over on their
  // first unit, and index 2 matches.
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (ProcessLocale::ToUpper(text[at]) == first && Equals(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

std::u16string_view FileNameOf(std::u16string_view path) {
  // A path with no backslash is its own name; a trailing backslash gives an empty name.
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

bool IsNeverLogged(uint32_t type) {
  for (const uint32_t listed : kNeverLogged) {
    if (listed == type) return true;
  }
  return false;
}

// A cached state of 2, 3, 6 or 7 keeps a load out of the second image-load skip.
bool IsAlertState(uint8_t state) { return state == 2 || state == 3 || state == 6 || state == 7; }

// The record the verdict of an image load is kept in: the own file-object
// record when the operation prefers it, else the object record.
FileRecord* VerdictRecord(COperationInfoBase& operation) {
  // An own record that the operation does not prefer is passed over.
  if (FileRecord* own = operation.GetOwnRecord(); own != nullptr && operation.PrefersOwnRecord()) return own;
  return operation.GetObjectRecord();
}

// Known good: state 1, or state 8 unless the record is marked for the
// behaviour and its switches are on.
bool MatchesClassificationSetA(uint8_t state, uint64_t flags) {
  if (state == 1) return true;
  if (state != 8) return false;
  OperationServices& services = TheOperationServices();
  // Example: state 8 with flag 0x10 and both switches on gives false; clearing the flag or either
  // switch gives true.
  const bool switched =
      (flags & kFlagSetAUnlessSwitched) != 0 && services.IsGlobalSwitchOn() && services.IsBehaviourSwitchOn(u"1000");
  return !switched;
}

// The drive-encryption tool's own operations.
bool IsEncryptionTool(std::u16string_view imageName, std::u16string_view image, const SkipFilterConstants& constants) {
  return !constants.encryptionToolName.empty() && Equals(imageName, constants.encryptionToolName) &&
         EndsWith(image, constants.encryptionToolSuffix);
}

bool SkipByType(COperationInfoBase& operation, CEventBase& event, uint32_t type) {
  // Holding the pointer for the whole switch keeps `constants` valid even if the set is replaced
  // meanwhile.
  const std::shared_ptr<const SkipFilterConstants> held = HeldSkipFilterConstants();
  const SkipFilterConstants& constants = *held;
  const std::u16string& objectPath = operation.GetCanonicalPath();           // P
  const std::u16string& image = operation.GetCanonicalProcessPath(false);    // I
  const bool systemImage = StartsWithSystemMacro(image);                     // S
  const std::u16string_view imageName = FileNameOf(event.GetImagePath());    // N
  const std::u16string_view targetName = FileNameOf(event.GetTargetPath());  // T
  switch (type) {
    case kOperationTypeCreateProcess:
      // A relay image skips only creations of CMD.EXE; its other creations are never tested
      // against the marker text.
      if (!constants.relayProgramPath.empty() && Contains(image, constants.relayProgramPath)) {
        return Equals(targetName, u"CMD.EXE");
      }
      if (IsEncryptionTool(imageName, image, constants)) {
        return Equals(targetName, u"dism.exe") || Equals(targetName, u"dismhost.exe");
      }
      // An empty marker text matches nothing, so the creation is logged.
      return Contains(objectPath, constants.markerText);
    case kOperationTypePeCreated:
    case kOperationTypePeModified:
    case kOperationTypePeRenamed:
      if (Equals(image, kTrustedInstaller)) return true;
      return IsEncryptionTool(imageName, image, constants);
    case kOperationTypePeDeleted:
      // imageName comes from the event's image path, while systemImage tests the operation's
      // canonical process path.
      if (systemImage && Equals(imageName, u"MIRDEX.EXE")) return true;
      if (Equals(image, kTrustedInstaller)) return true;
      if (systemImage && Equals(imageName, u"MSIEXEC.EXE")) return true;
      // MSCORSVW.EXE decides alone: outside the .NET Framework folder it is logged, and the
      // encryption-tool rule is not consulted.
      if (Equals(imageName, u"MSCORSVW.EXE")) return StartsWith(image, kDotNetFramework);
      return IsEncryptionTool(imageName, image, constants);
    case kOperationTypeDirectoryCreated:
      return !objectPath.empty() && objectPath.back() == u'|' && Equals(imageName, u"winlogon.exe");
    case kOperationTypeCompoundOpened: {
      // A spooler image under this branch returns its own answer; any other image still reaches
      // the OneDrive rule.
      if (systemImage && StartsWithSystemMacro(objectPath)) {
        if (Equals(imageName, u"PRINTISOLATIONHOST.EXE")) return Contains(objectPath, u"\\spool\\");
        if (Equals(imageName, u"SPOOLSV.EXE")) {
          return Contains(objectPath, u"\\spool\\") || Contains(objectPath, u"DriverStore");
        }
      }
      if (!Equals(image, kOneDrive)) return false;
      // Only the text from the last '.' on is tested: "A.ZIP" matches, "A.ZIP.TMP" does not, and a
      // path without a dot is logged.
      const size_t dot = objectPath.rfind(u'.');
      return dot != std::u16string::npos && Equals(std::u16string_view(objectPath).substr(dot), u".ZIP");
    }
    case kOperationTypeRegistryKeyExeCreated:
    case kOperationTypeRegistryKeyExeModified: {
      std::u16string read;
      const std::u16string_view installPath = CachedInstallPathView(read);
      // An empty install path skips nothing here.
      if (!installPath.empty() && StartsWith(event.GetImagePath(), installPath)) return true;
      if (Contains(event.GetTargetPath(), kInstallerUserData)) return true;
      return IsEncryptionTool(imageName, image, constants);
    }
    case kOperationTypeAttackProduct:
      // Only action code 21 is filtered; any other attack-product action is not skipped here.
      if (event.GetActionCode() != kSelfProtectionProcessKill) return false;
      if (systemImage && Equals(imageName, u"taskmgr.exe")) return true;
      return Equals(imageName, u"procexp64.exe");
    default:
      return false;
  }
}

bool Decide(COperationInfoBase& operation, CEventBase& event, bool dispatcherFlag, uint32_t detectionCode) {
  const uint32_t type = event.GetOperationType();
  // 1. The agent's own process.
  const uint64_t processKey = event.GetProcessKey();
  // All three must hold: a detection code, or a key with any high 32 bits set, keeps the own
  // process's operation.
  if (detectionCode == 0 && (processKey >> 32) == 0 && processKey == Os::GetCurrentProcessId()) return true;
  // 2, 3. Types that leave no line.
  if (type >= kOperationLast || IsNeverLogged(type)) return true;
  OperationServices& services = TheOperationServices();
  // 4. Image loads of known-good images, unless the load waited too long.
  if (type == kOperationTypeLibraryLoaded) {
    FileRecord* record = VerdictRecord(operation);
    // Record state 1 skips the load unless the detection code is the library rule, a log action is
    // set, or the load waited too long.
    if (record != nullptr && services.FileRecordState(record) == 1 && detectionCode != kDetectionLibraryRule &&
        operation.GetLogAction() == 0 && (operation.GetOperationFlags() & kOperationWaitedTooLong) == 0) {
      return true;
    }
    // Without the dispatcher flag, a load flagged by kFlagNotLibraryImage is skipped while its
    // cached state is no alert state and there is no detection.
    if (!dispatcherFlag && (operation.GetFlagsWord() & kFlagNotLibraryImage) != 0 &&
        !IsAlertState(CachedLogRecordState(operation)) && detectionCode == 0) {
      return true;
    }
  }
  // 5. The rest only for an acting process whose image is known good.
  FileRecord* acting = operation.GetProcessRecord();
  // Without a process record, or with one failing set A, nothing past this point is skipped.
  if (acting == nullptr ||
      !MatchesClassificationSetA(services.FileRecordState(acting), services.FileRecordFlags(acting))) {
    return false;
  }
  // 6. Noisy operations by type.
  return type <= kOperationTypeAttackProduct && SkipByType(operation, event, type);
}

}  // namespace

void SetSkipFilterConstants(SkipFilterConstants constants) {
  // The new set is built before the lock is taken, so the allocation happens outside it.
  auto replacement = std::make_shared<const SkipFilterConstants>(std::move(constants));
  std::lock_guard hold(g_constantsLock);
  // The old set is released once the last decision holding it finishes.
  Constants() = std::move(replacement);
}

// Answers a copy, so a later replacement does not change it.
SkipFilterConstants GetSkipFilterConstants() { return *HeldSkipFilterConstants(); }

uint8_t CachedLogRecordState(COperationInfoBase& operation) {
  // Once taken, the cached byte is returned even if the record's state has changed since.
  if (operation.IsLogStateTaken()) return operation.GetLogState();
  FileRecord* record = VerdictRecord(operation);
  const uint8_t state = record != nullptr ? TheOperationServices().FileRecordState(record) : 0;
  // A missing record caches 0.
  operation.SetLogState(state);
  return state;
}

bool ShouldSkipLogging(COperationInfoBase& operation, bool dispatcherFlag, uint32_t detectionCode) {
  CEventBase* event = operation.GetEvent();
  // An operation without an event is never skipped.
  if (event == nullptr) return false;
  if (!Decide(operation, *event, dispatcherFlag, detectionCode)) return false;
  // Written only for a dropped line; both paths are converted to UTF-8 for each skip.
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                     "operation type {} of event {} skipped ({} / {})", event->GetOperationType(), event->GetEventId(),
                     Utf16ToUtf8(operation.GetCanonicalProcessPath(false)), Utf16ToUtf8(operation.GetCanonicalPath()));
  return true;
}

}  // namespace Vexo::Controller
