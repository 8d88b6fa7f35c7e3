/*
 * Decides which deep-hardening detection an operation triggers, if any. The rules run in a fixed
 * order: the autorun rule, then the executable rule for process creation, library loads and
 * special-process opens, then the command rules for process creation, and last the open-on-access
 * rule. Each rule takes its level from a character switch of the configuration, where '1' or
 * higher turns it on and '2' asks for notify. The command and on-access paths call
 * EvaluateDeepHardeningRules and then ask the host for analysis answers. Those answers can drop
 * the hit, replace its id with a stored detection or mark the operation exempt.
 */
#include "controller/rules/deep_hardening_evaluation.h"

#include "controller/rules/deep_hardening_rules.h"
#include "controller/rules/profile_reader.h"
#include "controller/util/config/classification_codes.h"
#include "controller/util/config/classification_sets.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {

namespace {

// Objects of this size or larger skip the executable rule. An unreadable size reads as 0, so it
// passes this test.
constexpr uint64_t kExecutableSizeLimit = 0x3200000;
// When this record-flag bit is set, the executable rule fires without the MD5 lookup and marks the
// process record itself.
constexpr uint32_t kRecordMarkTracked = 0x10;
// ReportsVerdict treats these two verdict detections like 0, so the rule's own id is returned
// instead of them.
constexpr uint32_t kVerdictIgnoredA = 0x00796ED8;
constexpr uint32_t kVerdictIgnoredB = 0x014E70A2;

// Rule positions of the configuration's switches.
constexpr size_t kSwitchExecutable = 0;
// MatchCmdRules reads the same position by its literal index 1, so the two must change together.
constexpr size_t kSwitchCommand = 1;
constexpr size_t kSwitchAutorun = 3;

// An answer in one of these classes clears notify, overrides the state and supplies the stored
// detection in place of the rule's id.
bool IsDetectedClass(uint8_t c) { return c == 2 || c == 3 || c == 6 || c == 7; }

// A verdict detection overrides a rule's id only when it is nonzero and is not one of the two
// ignored ids.
bool ReportsVerdict(uint32_t detection) {
  return detection != 0 && detection != kVerdictIgnoredA && detection != kVerdictIgnoredB;
}

// Folds an answer's kind and sub-kind into the single classification code that the class tests
// compare.
uint8_t AnswerClass(const PolicyAnalysisAnswer& answer) {
  return MapClassificationSource(answer.classificationKind, answer.classificationSub);
}

// When the MD5 belongs to a registered script host, returns that host's path canonized for the
// token, user and event process, so the rules judge the host. Otherwise returns `otherwise`
// unchanged.
std::u16string Subject(DeepHardeningOperation& operation, const PolicyMd5& md5, const std::u16string& otherwise,
                       Os::HANDLE token) {
  const std::u16string host = operation.ScriptHostByMd5(md5);
  if (host.empty()) return otherwise;
  return operation.CanonizeForProcess(host, token, operation.UserName(), operation.EventProcessKey());
}

// Fires only when all of these hold: the autorun switch is '1' or higher, the kind is executable,
// the canonical path starts with "2", and the drive's autorun.inf launches the target. Notify is 1
// only for switch '2'.
uint32_t AutorunRule(const DeepHardeningConfig& config, DeepHardeningOperation& operation, uint32_t kind,
                     uint8_t& notify) {
  if (config.RuleSwitch(kSwitchAutorun) < u'1') return 0;
  if (kind != kOperationTypeCreateProcess && kind != kOperationTypeLibraryLoaded &&
      kind != kOperationTypeExeOpenedSpecialProcess) {
    return 0;
  }
  if (!operation.CanonicalPath().starts_with(u"2")) return 0;
  std::u16string target = ToUpperW(operation.EventTargetPath());
  if (target.starts_with(u"\\\\?\\") || target.starts_with(u"\\??\\")) target = target.substr(4);
  if (target.size() < 2) return 0;
  if (!ReadAutorunInf(target.substr(0, 2) + u"\\autorun.inf", target)) return 0;
  notify = config.RuleSwitch(kSwitchAutorun) == u'2' ? 1 : 0;
  return kDetectionAutorun;
}

// The command rule for an operation without a command-line target class.
uint32_t CommandRuleOfSecondPath(const DeepHardeningConfig& config, DeepHardeningOperation& operation, bool n,
                                 uint8_t& extra, uint8_t& notify) {
  // Prefers the launched process's token so that the rules and the analysis requests use that
  // user.
  Os::HANDLE token =
      operation.EventTargetUserToken() != nullptr ? operation.EventTargetUserToken() : operation.EventUserToken();
  const std::u16string second = operation.CanonicalSecondPath();
  if (second.empty()) return 0;
  const std::u16string subject = Subject(operation, operation.VerdictMd5(), operation.CanonicalPath(), token);
  uint8_t level = 0;
  uint32_t rule = 0;
  // On a hit, level holds the hit's mode (1 block, 2 notify) and rule holds the detection id.
  if (!EvaluateDeepHardeningRules(config, subject, second, operation.EventCommandLine(), operation, token, level,
                                  rule)) {
    return 0;
  }
  // notify and extra are written here, before the analysis below can still return 0.
  notify = (n || level == 2) ? 1 : 0;
  extra = 1;
  // A reportable verdict detection wins before any host analysis is asked for.
  if (ReportsVerdict(operation.VerdictDetection())) return operation.VerdictDetection();
  const std::u16string raw = operation.SecondPath();
  if (raw.empty()) return rule;
  // A known hash keeps the hit but marks the operation exempt.
  if (operation.IsHashKnown(raw, token)) {
    operation.SetExempt();
    return rule;
  }
  const uint32_t flags = static_cast<uint32_t>(operation.RecordFlags());
  // The requests run in order: 0x17 first, then 0x13 only for a level-1 hit, then 2. Each later
  // request runs only when the earlier class settled nothing.
  const PolicyAnalysisAnswer first = operation.RequestHostAnalysis(raw, 0x17, 4, token);
  uint8_t c = AnswerClass(first);
  uint32_t result = 0;
  // Class 1 records state 1 and drops the hit. This return skips the SetHostAnswerState call
  // further down.
  if (c == 1) {
    operation.SetHostAnswerState(1);
    return 0;
  }
  if (IsDetectedClass(c)) {
    notify = 0;
    operation.SetStateOverride(c);
    result = first.storedDetection;
  } else {
    if (level == 1) {
      c = AnswerClass(operation.RequestHostAnalysis(raw, 0x13, 4, token));
    }
    // A set-A class for these record flags records that class and drops the hit.
    if (MatchesClassificationSetA(c, flags)) {
      operation.SetHostAnswerState(c);
      return 0;
    }
    if (IsDetectedClass(c)) {
      notify = 0;
      operation.SetStateOverride(c);
      result = first.storedDetection;
    } else {
      // On the last request, a set-A class turns the result into 0 and any other class keeps the
      // rule's id.
      c = AnswerClass(operation.RequestHostAnalysis(raw, 2, 4, token));
      result = MatchesClassificationSetA(c, flags) ? 0 : rule;
    }
  }
  // Every path that reaches this line records its final class, including paths whose result is 0.
  operation.SetHostAnswerState(c);
  // A nonzero result is still returned for a file with a known hash, but the operation is marked
  // exempt.
  if (result != 0 && operation.IsFileHashKnown(raw, token)) operation.SetExempt();
  return result;
}

// Judges an on-access open by the acting process. The subject is the process, or its script host,
// and the command comes from ArgumentAfterSwitch applied to the subject and the target path. extra
// is 0 for this path.
uint32_t OpenOnAccessRule(const DeepHardeningConfig& config, DeepHardeningOperation& operation, bool n, uint8_t& extra,
                          uint8_t& notify) {
  const uint8_t state = operation.VerdictState();
  // State 7 is a detected class but is excluded here. It stops the rule together with state 1 on
  // the next line.
  if (IsDetectedClass(state) && state != 7) {
    notify = 0;
    operation.SetStateOverride(state);
    return operation.VerdictDetection();
  }
  if (state == 1 || state == 7) return 0;
  Os::HANDLE token = operation.EventUserToken();
  const std::u16string subject =
      Subject(operation, operation.ProcessImageMd5(), operation.CanonicalProcessPath(), token);
  const std::u16string command = operation.ArgumentAfterSwitch(subject, operation.EventTargetPath());
  uint8_t level = 0;
  uint32_t rule = 0;
  if (!EvaluateDeepHardeningRules(config, subject, operation.CanonicalPath(), command, operation, token, level, rule)) {
    return 0;
  }
  uint8_t c = state;
  uint32_t stored = 0;
  // Only a level-1 hit asks the host for analysis. Otherwise the class stays the verdict state,
  // which cannot be a detected class at this point, and the stored detection stays 0.
  if (level == 1) {
    const PolicyAnalysisAnswer answer = operation.RequestHostAnalysis(operation.EventTargetPath(), 0x13, 4, nullptr);
    c = AnswerClass(answer);
    stored = answer.storedDetection;
  }
  if (MatchesClassificationSetA(c, static_cast<uint32_t>(operation.RecordFlags()))) return 0;
  if (IsDetectedClass(c)) {
    notify = 0;
    operation.SetStateOverride(c);
    return stored;
  }
  // A script-drop hit notifies only at level 2, while other rules also notify when the switch
  // asked for it. Example: level 1 with n true gives 1 for the command rule but 0 for script drop.
  notify = (rule == kDetectionScriptDrop ? level == 2 : (level == 2 || n)) ? 1 : 0;
  extra = 0;
  return ReportsVerdict(operation.VerdictDetection()) ? operation.VerdictDetection() : rule;
}

}  // namespace

// Reads the AutoRun.x86 section before AutoRun. Returns true on the first Open, ShellExecute or
// Shell value whose command is a suffix of the target. Example: the value "SETUP.EXE" /x, with the
// quotes, yields SETUP.EXE, which E:\SETUP.EXE ends with.
bool ReadAutorunInf(const std::u16string& autorunPath, const std::u16string& upperTargetPath) {
  const std::optional<ProfileFile> profile = ProfileFile::Open(autorunPath);
  if (!profile.has_value()) return false;
  for (const char16_t* section : {u"AutoRun.x86", u"AutoRun"}) {
    size_t returned = 0;
    const std::vector<std::u16string> keys = profile->KeyNames(section, 512, &returned);
    // Sections whose key listing reports fewer than 3 are skipped.
    if (returned < 3) continue;
    for (const std::u16string& key : keys) {
      if (!EqualsNoCaseW(key, u"Open") && !EqualsNoCaseW(key, u"ShellExecute") && !EqualsNoCaseW(key, u"Shell")) {
        continue;
      }
      const std::u16string value = profile->Value(section, key, u"", 260);
      // Values of three characters or fewer are skipped.
      if (value.size() <= 3) continue;
      std::u16string command;
      if (value[0] == u'"') {
        const size_t close = value.find(u'"', 1);
        // A quoted command runs to the closing quote, or to the end when no quote closes it. An
        // unquoted command ends at its first space.
        command = value.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
      } else {
        command = value.substr(0, value.find(u' '));
      }
      // One leading parent-directory step is dropped so that a relative command can still match as
      // a suffix.
      if (command.starts_with(u"..\\") || command.starts_with(u"../")) command = command.substr(3);
      if (!command.empty() && upperTargetPath.ends_with(command)) return true;
    }
  }
  return false;
}

// Returns the first nonzero id in rule order. The autorun rule is tried for every operation, and
// kinds that reach the command block never reach the on-access rule.
uint32_t EvaluateDeepHardening(const DeepHardeningConfig& config, DeepHardeningOperation& operation, uint8_t& extra,
                               uint8_t& notify) {
  const uint32_t kind = static_cast<uint32_t>(operation.Kind());
  if (const uint32_t autorun = AutorunRule(config, operation, kind, notify); autorun != 0) return autorun;

  const bool global = operation.GlobalSwitch();
  const bool executableKind = kind == kOperationTypeCreateProcess || kind == kOperationTypeLibraryLoaded ||
                              kind == kOperationTypeExeOpenedSpecialProcess;
  if (executableKind && (global || config.RuleSwitch(kSwitchExecutable) >= u'1')) {
    const uint32_t flags = static_cast<uint32_t>(operation.RecordFlags());
    if (MatchesClassificationSetB(operation.VerdictState(), flags) &&
        operation.ObjectFileSize() < kExecutableSizeLimit) {
      const PolicyMd5 md5 = operation.VerdictMd5();
      const bool fromFlags = (flags & kRecordMarkTracked) != 0;
      // The record counts as marked by the tracked flag bit, or by an earlier marking of the
      // process record under the same MD5.
      const bool marked = fromFlags || operation.IsProcessRecordMarked(md5);
      // Status 4 skips the rule even for a marked record.
      if (marked && operation.VerdictStatus() != 4) {
        // Only a mark that comes from the flags is written, so that later operations with this MD5
        // match through IsProcessRecordMarked.
        if (fromFlags) operation.MarkProcessRecord(md5);
        // Under the global switch notify is 0. Otherwise only switch '2' notifies.
        notify = global ? 0 : (config.RuleSwitch(kSwitchExecutable) == u'2' ? 1 : 0);
        return operation.ActingProcessInjected() ? kDetectionExecutableRuleInjected : kDetectionExecutableRule;
      }
    }
  }

  if ((kind == kOperationTypeCreateProcess || kind == kOperationTypeExeOpenedSpecialProcess) &&
      config.RuleSwitch(kSwitchCommand) >= u'1') {
    bool n = config.RuleSwitch(kSwitchCommand) == u'2';
    // When the global and rule-four switches are both on, notify follows the script-drop action
    // instead, and action 2 notifies.
    if (global && operation.RuleFourSwitch()) n = operation.DetectionAction(kDetectionScriptDrop) == 2;
    const uint32_t targetClass = operation.CommandLineTargetClass();
    // A nonzero target class decides without running the rules. Classes 1 to 3 always notify with
    // extra 1, classes 4 and 5 keep n with extra 0, and any other class returns 0 after writing
    // both outputs.
    if (targetClass != 0) {
      extra = 1;
      notify = n ? 1 : 0;
      switch (targetClass) {
        case 1:
          notify = 1;
          return kDetectionPowerShellCommand;
        case 2:
          notify = 1;
          return kDetectionInterpreterCommand;
        case 3:
          notify = 1;
          return kDetectionPerlScript;
        case 4:
          extra = 0;
          return kDetectionCommandRule;
        case 5:
          extra = 0;
          return kDetectionWebAddress;
        default:
          return 0;
      }
    }
    return CommandRuleOfSecondPath(config, operation, n, extra, notify);
  }

  // Only on-access file opens remain; any other kind gets 0.
  if (kind != kOperationTypeOpenOnAccessFile) return 0;
  bool n = config.RuleSwitch(kSwitchCommand) == u'2';
  if (global && operation.RuleFourSwitch()) n = operation.DetectionAction(kDetectionScriptDrop) == 2;
  return OpenOnAccessRule(config, operation, n, extra, notify);
}

// Without a configuration this returns 0 and leaves extra and notify untouched.
uint32_t EvaluateDeepHardening(DeepHardeningOperation& operation, uint8_t& extra, uint8_t& notify) {
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  if (config == nullptr) return 0;
  return EvaluateDeepHardening(*config, operation, extra, notify);
}

}  // namespace Vexo::Controller
