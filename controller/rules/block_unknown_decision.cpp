/*
 * Decides whether an operation on an unknown executable or script is blocked under the
 * block-unknown settings. It returns a detection code, or 0 to allow, and sets notify when the
 * matched check should only notify. CheckBlockUnknownOperation tries the checks in order:
 * IsBlockedUnknown for script hosts given risky, unknown script arguments; then
 * CheckRundll32Target for the library named by a rundll32 start; then CheckUnknownExecutable for
 * the target itself. The first nonzero result ends the chain. Each check reads the operation's
 * records, canonical paths and host analysis answers, while the per-position state switches in the
 * settings decide whether a check is on and whether it only notifies.
 */
#include "controller/rules/block_unknown_decision.h"

#include <vector>

#include "controller/rules/deep_hardening_config.h"
#include "controller/rules/deep_hardening_rules.h"
#include "controller/rules/path_pattern.h"
#include "controller/rules/rules_trace.h"
#include "controller/util/config/classification_codes.h"
#include "controller/util/config/classification_sets.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/time_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {

namespace {

// A record with this bit set in its flags counts as flagged, and so does an absent record.
constexpr uint64_t kRecordFlagUnclassified = 0x20;
constexpr uint32_t kStatusExcluded = 4;

void Trace(const char* text, const std::u16string& path, uint32_t value) {
  RulesTrace().Message(kRulesTracePolicies, Os::kTraceLevelVerbose, kRulesTracePolicyDecision,
                       "block unknown: {} {} {}", text, Utf16ToUtf8(path), value);
}

// For example, "3|SYSTEM|..." and "4|/..." are in digit form, while "7|..." or a one-character
// string are not. Folder and unit patterns are only matched against paths in digit form.
bool IsDigitForm(const std::u16string& canon) {
  return canon.size() >= 2 && canon[0] >= u'1' && canon[0] <= u'6' && canon[1] == u'|';
}

// S(i): the check at position i is on.
bool CheckOn(const BlockUnknownSettings& settings, PolicyOperation& operation, size_t position) {
  // The global switch turns every check on; without it, any state character other than '0' at that
  // position does.
  return operation.GlobalSwitch() || settings.StateSwitch(position) != u'0';
}

// N(i): the check at position i only notifies.
bool NotifyOnly(const BlockUnknownSettings& settings, PolicyOperation& operation, size_t position) {
  // Under the global switch nothing is notify-only; otherwise state '2' is notify-only and any
  // other on value blocks.
  return !operation.GlobalSwitch() && settings.StateSwitch(position) == u'2';
}

// The record the decision reads its state and status from.
std::optional<PolicyFileRecord> VerdictRecord(PolicyOperation& operation, bool scriptHostCase) {
  // The file-kind record is used when present, with the object record as the fallback; both may be
  // absent.
  std::optional<PolicyFileRecord> record = operation.FileKindRecord(scriptHostCase);
  return record.has_value() ? record : operation.ObjectRecord();
}

uint32_t StatusWord(const std::optional<PolicyFileRecord>& record) {
  // A missing record, or a status of 15 or above, reads as 0 and so never equals the excluded
  // status.
  if (!record.has_value() || record->status >= 15) return 0;
  return record->status;
}

bool IsUnclassified(const PolicyFileRecord& record) {
  return MatchesClassificationSetB(record.state, static_cast<uint32_t>(record.flags));
}

}  // namespace

bool IsBuiltInBlockUnknownExclusion(const std::u16string& processPath, const std::u16string& scriptPath) {
  // Scripts under netlogon or anywhere below SysVol are never treated as blocked unknowns, and
  // neither are three fixed host paths compared without case or one further host path matched by
  // pattern.
  if (MatchPathPattern(scriptPath, u"4|/*/netlogon/*")) return true;
  if (MatchPathPattern(scriptPath, u"4|/*/SysVol/**/*")) return true;
  for (const char16_t* path : {u"3|SYSTEM|\\gpscript.exe", u"3|COMMON_APPDATA|\\CentraStage\\AEMAgent\\AEMAgent.exe",
                               u"3|PROGRAM_FILESX86|\\Navision\\Axapta Client\\Bin\\ax32.exe"}) {
    if (EqualsNoCaseW(processPath, path)) return true;
  }
  return MatchPathPattern(processPath, u"3|*/Meraki/**/m_agent_service.exe");
}

bool CheckScriptArguments(const BlockUnknownSettings& settings, const std::u16string& hostText,
                          const std::u16string& command, PolicyOperation& operation, uint64_t processKey,
                          Os::HANDLE token, const std::u16string& user, bool& unitRisk, uint8_t& classification,
                          uint32_t& analysisResult) {
  const std::vector<std::u16string> arguments =
      operation.InterpreterArguments(std::u16string(PolicyFileName(hostText)), command, token, processKey);
  // The outputs are reset first. unitRisk ends up describing the last non-empty argument, while
  // classification and analysisResult come from the last argument that reached host analysis.
  unitRisk = false;
  classification = 0;
  analysisResult = 0;
  uint32_t risky = 0;
  uint32_t known = 0;
  uint32_t good = 0;
  const uint32_t recordFlags = static_cast<uint32_t>(operation.RecordFlags());
  for (const std::u16string& argument : arguments) {
    if (argument.empty()) continue;
    const std::u16string canon = operation.CanonizeForProcess(argument, token, user, processKey);
    const bool digitForm = IsDigitForm(canon);
    // An argument is risky when its canonical path lies on a risky unit or in a high- or
    // medium-risk folder, starts with "4|", or lies in the desktop directory.
    unitRisk = (digitForm && MatchAnyPathPattern(settings.UnitRisk, canon)) || StartsWithNoCase(canon, u"4|");
    const bool isRisky = unitRisk ||
                         (digitForm && (MatchAnyPathPattern(settings.FoldersHrisk, canon) ||
                                        MatchAnyPathPattern(settings.FoldersMrisk, canon))) ||
                         StartsWithNoCase(canon, u"3|DESKTOPDIRECTORY|");
    if (!isRisky) continue;
    ++risky;
    // An argument already known by hash counts as known and skips host analysis.
    if (operation.IsHashKnown(argument, token)) {
      ++known;
      continue;
    }
    const PolicyAnalysisAnswer answer = operation.RequestHostAnalysis(argument, 23, 4, token);
    analysisResult = answer.result;
    classification = MapClassificationSource(answer.classificationKind, answer.classificationSub);
    if (MatchesClassificationSetA(classification, recordFlags)) {
      ++good;
      Trace("script known good", argument, classification);
    }
  }
  // Example: with 3 risky, 1 good and 1 known, 3 > 2 returns true and the caller goes on. When
  // every risky argument is covered, including when none is risky, the result is false unless at
  // least one was known by hash; in that case the operation is marked known by hash and the result
  // is true.
  if (risky > good + known) return true;
  if (known == 0) return false;
  operation.SetKnownByHash();
  return true;
}

uint32_t IsBlockedUnknown(const BlockUnknownSettings& settings, PolicyOperation& operation, bool& notify) {
  // Both the global switch and the rule four switch must be on, and the risky-unit script
  // detection must have a nonzero action.
  if (!operation.GlobalSwitch() || !operation.RuleFourSwitch()) return 0;
  const uint8_t action = operation.DetectionAction(kDetectionScriptOnRiskyUnit);
  if (action == 0) return 0;
  const uint32_t kind = static_cast<uint32_t>(operation.Kind());
  Os::HANDLE token = nullptr;
  std::u16string user;
  uint64_t key = 0;
  std::u16string hostText;
  std::u16string hostPath;
  std::u16string command;
  if (kind == kOperationTypeOpenOnAccessFile) {
    const std::optional<PolicyFileRecord> record = VerdictRecord(operation, true);
    // For a file open, a verdict state of 1 on the file ends the check, and the opening process is
    // taken as the host.
    if (record.has_value() && record->state == 1) return 0;
    token = operation.EventUserToken();
    user = operation.UserName();
    key = operation.EventProcessKey();
    const std::optional<PolicyFileRecord> image = operation.ProcessImageRecord();
    // When a registered analysis text exists for the image's MD5, it replaces the event's image
    // path as the host, canonized in the opening process's context.
    const std::u16string registered = operation.LookupAnalysisResultText(image.has_value() ? image->md5 : PolicyMd5{});
    hostText = registered.empty() ? operation.EventCanonicalImagePath() : registered;
    hostPath = registered.empty() ? operation.CanonicalProcessPath()
                                  : operation.CanonizeForProcess(registered, token, user, key);
    // The command is the argument that follows a switch in the host text, matched against the
    // opened file's path.
    command = operation.ArgumentAfterSwitch(hostText, operation.EventCanonicalTargetPath());
  } else if (kind == kOperationTypeCreateProcess) {
    // For a process start, the target's token is used when it has one, and the creator's token
    // otherwise.
    token = operation.EventTargetUserToken() != nullptr ? operation.EventTargetUserToken() : operation.EventUserToken();
    user = operation.TargetUserName();
    key = operation.EventTargetProcessKey();
    const std::optional<PolicyFileRecord> record = VerdictRecord(operation, true);
    const std::u16string registered =
        operation.LookupAnalysisResultText(record.has_value() ? record->md5 : PolicyMd5{});
    hostText = registered.empty() ? operation.EventCanonicalTargetPath() : registered;
    hostPath = registered.empty() ? operation.CanonicalPath()
                                  : operation.CanonizeForProcess(registered, operation.EventUserToken(),
                                                                 operation.UserName(), operation.EventProcessKey());
    command = operation.EventCommandLine();
  } else {
    return 0;
  }
  // The host text, host path and command must all be non-empty, and the host path must be a listed
  // script host.
  if (hostText.empty() || hostPath.empty() || command.empty() || !settings.IsFileScriptHost(hostPath)) return 0;

  bool unitRisk = false;
  uint8_t classification = 0;
  uint32_t analysisResult = 0;
  if (!CheckScriptArguments(settings, hostText, command, operation, key, token, user, unitRisk, classification,
                            analysisResult)) {
    // A false answer returns the analysis result of the last analysed argument, which is 0 when no
    // argument reached host analysis.
    return analysisResult;
  }
  if (kind == kOperationTypeCreateProcess) operation.StoreClassification(classification);
  // A nonzero analysis result is itself the decision; otherwise only an argument on a risky unit
  // leads on.
  if (analysisResult != 0) return analysisResult;
  if (!unitRisk) return 0;

  const std::u16string scriptPath =
      kind == kOperationTypeCreateProcess ? operation.CanonicalTargetPath() : operation.CanonicalPath();
  const std::u16string sizePath =
      kind == kOperationTypeCreateProcess ? operation.SecondPath() : operation.EventCanonicalTargetPath();
  const uint64_t size = operation.FileSizeByPath(sizePath, token);
  // Files of 1 to 9 bytes are let through, while sizes of 0 and of 10 or more go on to the
  // remaining checks.
  if (size >= 1 && size <= 9) return 0;
  if (IsBuiltInBlockUnknownExclusion(operation.CanonicalProcessPath(), scriptPath)) return 0;
  if (operation.IsHashKnown(ToUpperW(sizePath), token)) return 0;
  // Only file opens are passed through the deep hardening filter.
  if (kind == kOperationTypeOpenOnAccessFile &&
      !FilterDeepHardeningHit(hostPath, scriptPath, command, std::u16string(PolicyFileName(hostPath)), operation)) {
    return 0;
  }
  // An action of 2 means notify only, and any other nonzero action blocks.
  notify = action == 2;
  return kDetectionScriptOnRiskyUnit;
}

uint32_t CheckUnknownExecutable(const BlockUnknownSettings& settings, PolicyOperation& operation, Os::HANDLE token,
                                uint64_t processKey, const std::u16string& user, const std::u16string& path,
                                const std::optional<PolicyFileRecord>& record, bool& notify) {
  // A file counts as new when neither age check is on, when Fileage is 0, or when its age is under
  // Fileage seconds; a negative Fileage makes no file new. Example: with Fileage 3600, a file
  // written 600 seconds ago is new, and a file with no record has age 0.
  bool isNew = true;
  if (CheckOn(settings, operation, kBlockUnknownMediumRisk) || CheckOn(settings, operation, kBlockUnknownLowRisk)) {
    const uint64_t age = record.has_value() ? SecondsSinceFileTime(record->time) : 0;
    isNew = settings.Fileage == 0 || (settings.Fileage > 0 && age < static_cast<uint64_t>(settings.Fileage));
  }
  const uint64_t size = operation.FileSizeByPath(path, token);
  // A file of LimitSizeRules bytes or more is never blocked by these checks.
  if (size >= settings.LimitSizeRules) {
    Trace("too large", path, static_cast<uint32_t>(size));
    return 0;
  }
  const std::u16string canon = operation.CanonizeForProcess(path, token, user, processKey);
  const bool digitForm = IsDigitForm(canon);
  const bool flagged = !record.has_value() || (record->flags & kRecordFlagUnclassified) != 0;

  // The checks run from high risk down to low risk, and the first match wins. Only the high-risk
  // folder check needs neither newness nor the flag, and it is skipped for NTVDM boot file access.
  if (CheckOn(settings, operation, kBlockUnknownHighRisk) && digitForm &&
      MatchAnyPathPattern(settings.FoldersHrisk, canon) && !operation.IsNtvdmBootFileAccess()) {
    notify = NotifyOnly(settings, operation, kBlockUnknownHighRisk);
    Trace("high-risk folder", canon, kDetectionHighRiskFolder);
    return kDetectionHighRiskFolder;
  }
  if (CheckOn(settings, operation, kBlockUnknownMediumRisk) && isNew && flagged && digitForm &&
      MatchAnyPathPattern(settings.FoldersMrisk, canon)) {
    notify = NotifyOnly(settings, operation, kBlockUnknownMediumRisk);
    Trace("medium-risk folder", canon, kDetectionMediumRiskFolder);
    return kDetectionMediumRiskFolder;
  }
  if (CheckOn(settings, operation, kBlockUnknownUnits) && flagged && digitForm &&
      MatchAnyPathPattern(settings.UnitRisk, canon)) {
    notify = NotifyOnly(settings, operation, kBlockUnknownUnits);
    Trace("risky unit", canon, kDetectionRiskyUnit);
    return kDetectionRiskyUnit;
  }
  // A low-risk folder hit counts only when the process opening the file is named in L5, or when
  // its own image is unclassified and has the unclassified flag set.
  if (CheckOn(settings, operation, kBlockUnknownLowRisk) && isNew && flagged && digitForm &&
      MatchAnyPathPattern(settings.FoldersLrisk, canon)) {
    const std::u16string hostImage = operation.EventCanonicalImagePath();
    const std::u16string_view hostName = PolicyFileName(hostImage);
    bool listedHost = false;
    for (const std::u16string& name : settings.L5) {
      if (EqualsNoCaseW(hostName, name)) listedHost = true;
    }
    const std::optional<PolicyFileRecord> image = operation.ProcessImageRecord();
    const bool unknownHost =
        image.has_value() && IsUnclassified(*image) && (image->flags & kRecordFlagUnclassified) != 0;
    if (listedHost || unknownHost) {
      notify = NotifyOnly(settings, operation, kBlockUnknownLowRisk);
      Trace("low-risk folder", canon, kDetectionLowRiskFolder);
      return kDetectionLowRiskFolder;
    }
  }
  return 0;
}

uint32_t CheckRundll32Target(const BlockUnknownSettings& settings, PolicyOperation& operation, bool& notify) {
  // Only the first two arguments are examined. The first one with exactly one comma, such as
  // "foo.dll,Entry", names the library, and the function returns after handling it.
  const std::vector<std::u16string> arguments = operation.SplitCommandLine(operation.EventCommandLine());
  for (size_t i = 0; i < arguments.size() && i < 2; ++i) {
    std::u16string argument = arguments[i];
    size_t commas = 0;
    for (char16_t& c : argument) {
      if (c == u'/') c = u'\\';
      if (c == u',') ++commas;
    }
    if (commas != 1) continue;
    Os::HANDLE token =
        operation.EventTargetUserToken() != nullptr ? operation.EventTargetUserToken() : operation.EventUserToken();
    const uint64_t key = operation.EventTargetProcessKey();
    const std::u16string user = operation.TargetUserName();
    const std::u16string text = operation.Canonize(argument.substr(0, argument.find(u',')), token);
    // When the library part does not canonize, the check ends with 0 without trying the second
    // argument.
    if (text.empty()) return 0;
    std::u16string library;
    if (text.find(u'\\') == std::u16string::npos) {
      // The library beside rundll32 (a root folder keeps its one separator).
      const std::u16string image = operation.EventCanonicalImagePath();
      const size_t slash = image.rfind(u'\\');
      library = (slash == std::u16string::npos ? std::u16string(u"\\") : image.substr(0, slash + 1)) + text;
    } else {
      library = u"\\\\?\\" + text;
    }
    uint32_t result = 0;
    const std::optional<PolicyFileRecord> record = operation.ResolveLibraryRecord(library);
    // Only an unclassified library is checked as an unknown executable, and only when the
    // operation's verdict status is not the excluded status.
    if (record.has_value() && IsUnclassified(*record) &&
        StatusWord(VerdictRecord(operation, false)) != kStatusExcluded) {
      result = CheckUnknownExecutable(settings, operation, token, key, user, library, record, notify);
    }
    return result;
  }
  return 0;
}

uint32_t CheckBlockUnknownOperation(const BlockUnknownSettings& settings, PolicyOperation& operation, bool& notify) {
  const std::optional<PolicyFileRecord> verdict = VerdictRecord(operation, false);
  const uint8_t state = verdict.has_value() ? verdict->state : 0;
  const uint32_t kind = static_cast<uint32_t>(operation.Kind());
  uint32_t result = IsBlockedUnknown(settings, operation, notify);
  if (result == 0) {
    const std::u16string canonicalPath = operation.CanonicalPath();
    // The rundll32 branch applies only to process starts with verdict state 1 whose canonical path
    // starts with a system macro and ends in |\rundll32.exe.
    if (kind == kOperationTypeCreateProcess && state == 1 && StartsWithSystemMacro(canonicalPath) &&
        EndsWithNoCase(canonicalPath, u"|\\rundll32.exe")) {
      result = CheckRundll32Target(settings, operation, notify);
    }
    // Otherwise the check falls back to the target itself for process starts, library loads and
    // executables opened by special processes, provided its state and record flags fall in
    // classification set B and its status is not excluded.
    if (result == 0 &&
        (kind == kOperationTypeCreateProcess || kind == kOperationTypeLibraryLoaded ||
         kind == kOperationTypeExeOpenedSpecialProcess) &&
        MatchesClassificationSetB(state, static_cast<uint32_t>(operation.RecordFlags())) &&
        StatusWord(verdict) != kStatusExcluded) {
      result = CheckUnknownExecutable(settings, operation, operation.EventUserToken(), operation.EventProcessKey(),
                                      operation.UserName(), operation.EventCanonicalTargetPath(),
                                      operation.ObjectRecord(), notify);
    }
  }
  Trace("decision", operation.EventCanonicalTargetPath(), result);
  return result;
}

uint32_t CheckBlockUnknownOperation(PolicyOperation& operation, bool& notify) {
  const BlockUnknownSettings* settings = TheBlockUnknownSettings();
  // When no settings are loaded, every operation is allowed.
  if (settings == nullptr) return 0;
  return CheckBlockUnknownOperation(*settings, operation, notify);
}

}  // namespace Vexo::Controller
