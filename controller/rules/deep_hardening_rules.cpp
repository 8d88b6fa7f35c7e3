/*
 * Runs the deep-hardening rules for one operation. The script-drop rule is tried before the
 * command rules, and the first match gives a candidate detection id and level. The hit is then
 * dropped when the target file's hash is known, or when one of FilterDeepHardeningHit's built-in
 * exception rows applies. Those rows compare process names, object path suffixes and command-line
 * fragments, read deployment-specific paths and addresses, and may consult the target process
 * lineage and related source texts. Some rows also write classification, detection, reason or
 * result values to the operation. The caller's mode changes only when a hit stands.
 */
#include "controller/rules/deep_hardening_rules.h"

#include <vector>

#include "controller/rules/rules_trace.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/text/name_list_match.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/text/wildcard_match.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {

namespace {

// Scripts of this size or smaller fail the script-drop rule, since the test is <=.
constexpr uint32_t kScriptSizeFloor = 10;
// The classification written for every row-14 batch file, whether its hit stands or is excepted.
constexpr uint8_t kClassificationExcepted = 10;

// Writer image names for row 14, separated by '|'. A batch file written by one of these keeps its
// hit.
constexpr char16_t kBatchParents[] =
    u"browser.exe|browser_broker.exe|chrome.exe|dragon.exe|fbserver.exe|firefox.exe|icecast2.exe|idman.exe|"
    u"iexplore.exe|mark5.exe|microsoftedge.exe|microsoftedgecp.exe|msedge.exe|nlnotes.exe|opera.exe|outlook.exe|"
    u"psftp.exe|putty.exe|safari.exe|skype.exe|thunderbird.exe|torch.exe|wlmail.exe|yandex.exe|zdclient.exe|"
    u"zdesktop.exe|ezvit.exe";

void Trace(const char* text, const std::u16string& subject) {
  RulesTrace().Message(kRulesTracePolicies, Os::kTraceLevelVerbose, kRulesTracePolicyDecision, "deep hardening: {} {}",
                       text, Utf16ToUtf8(subject));
}

// Compares case-insensitively by upper-casing both sides. An empty part never matches, so an empty
// deployment value drops no hit.
bool Contains(const std::u16string& text, std::u16string_view part) {
  if (part.empty()) return false;
  return ToUpperW(text).find(ToUpperW(part)) != std::u16string::npos;
}

// Copies the view into a string so that EndsWithNoCase receives a terminated buffer. An empty
// suffix never matches.
bool EndsWith(const std::u16string& text, std::u16string_view suffix) {
  if (suffix.empty()) return false;
  const std::u16string zero(suffix);
  return EndsWithNoCase(text, zero.c_str());
}

bool Is(const std::u16string& name, std::u16string_view expected) { return EqualsNoCaseW(name, expected); }

// The pointer array points into the strings of ScriptExtensions, so it is valid only while that
// vector is unchanged during the call.
bool HasScriptExtension(const std::u16string& object) {
  const std::vector<std::u16string>& extensions = ScriptExtensions();
  std::vector<const char16_t*> items;
  items.reserve(extensions.size());
  for (const std::u16string& extension : extensions) items.push_back(extension.c_str());
  return HasExtensionInList(object.c_str(), items.data(), static_cast<int32_t>(items.size()));
}

// Row 13: a .vbs script that came from the deployment's printer server.
bool ScriptFromPrinterServer(PolicyOperation& operation, Os::HANDLE token, const std::u16string& address) {
  // On-access opens hash the canonical target path; other kinds hash the raw target path.
  const bool onAccess = static_cast<uint32_t>(operation.Kind()) == kOperationTypeOpenOnAccessFile;
  const std::u16string file = onAccess ? operation.EventCanonicalTargetPath() : operation.EventTargetPath();
  if (file.empty()) return false;
  const std::optional<PolicyMd5> md5 = operation.ComputeScriptHashes(file, token, onAccess);
  if (!md5.has_value() || *md5 == PolicyMd5{}) return false;
  if (address.empty()) return false;
  const std::vector<std::u16string> sources = operation.RelatedSourceTexts(*md5);
  for (size_t i = 0; i < sources.size(); ++i) {
    // The first related source that starts with the address supplies the operation's result
    // through TakeResultFromRelated, and the hit is dropped.
    if (StartsWithNoCase(sources[i], address)) {
      operation.TakeResultFromRelated(i);
      return true;
    }
  }
  return false;
}

// Row 14: a batch file of tracked origin run by cmd.exe. True when the hit
// stands (a browser or mail program wrote it); false excepts it.
bool BatchFileHitStands(PolicyOperation& operation) {
  const std::u16string target = operation.EventTargetPath();
  // The writer is the image recorded in history for the target; only its file name is compared.
  const std::u16string writer = operation.HistoryObjectImage(target);
  const std::u16string_view writerName = PolicyFileName(writer);
  bool listed = false;
  if (!writer.empty()) {
    const std::u16string_view list(kBatchParents);
    size_t start = 0;
    // Walks the list piece by piece. The last piece has no bar after it and ends the loop.
    while (start <= list.size() && !listed) {
      const size_t bar = list.find(u'|', start);
      const std::u16string_view piece = list.substr(start, bar == std::u16string_view::npos ? list.npos : bar - start);
      if (!piece.empty() && EqualsNoCaseW(writerName, piece)) listed = true;
      if (bar == std::u16string_view::npos) break;
      start = bar + 1;
    }
  }
  // Both outcomes set classification 10. A listed writer then gets the exception detection, and
  // any other writer gets the exception reason.
  operation.SetClassificationCode(kClassificationExcepted);
  if (listed) {
    operation.SetDetectionCode(kDeepHardeningExceptionDetection);
    return true;
  }
  operation.SetReasonCode(kDeepHardeningExceptionReason);
  return false;
}

}  // namespace

// Index 0 of the lineage is the target itself, so the walk starts at 1. Setting the tracked-origin
// flag lets later MatchCmdRules calls pass the path test without walking the lineage again.
bool HasListedAncestor(const DeepHardeningConfig& config, PolicyOperation& operation) {
  const std::vector<std::u16string> lineage = operation.TargetProcessLineage();
  for (size_t i = 1; i < lineage.size(); ++i) {
    if (IsFileNameInList(lineage[i], config.L1)) {
      operation.SetPathRecordFlags(kPathFlagTrackedOrigin);
      Trace("listed ancestor", lineage[i]);
      return true;
    }
  }
  return false;
}

// Matches only on-access opens with the global and rule-four switches on, a nonzero script-drop
// action, an image listed as a script host, a script extension and a readable size above the
// floor. Mode becomes 2 for action 2 and 1 for any other action.
bool MatchScriptDropRule(const DeepHardeningConfig& config, const std::u16string& image, const std::u16string& object,
                         PolicyOperation& operation, Os::HANDLE token, uint8_t& mode) {
  if (static_cast<uint32_t>(operation.Kind()) != kOperationTypeOpenOnAccessFile) return false;
  if (!operation.GlobalSwitch() || !operation.RuleFourSwitch()) return false;
  const uint8_t action = operation.DetectionAction(kDetectionScriptDrop);
  if (action == 0) return false;
  if (!IsFileNameInList(image, config.scriptHosts)) return false;
  if (!HasScriptExtension(object)) return false;
  const std::optional<uint64_t> size = operation.DirectoryFileSize(operation.EventCanonicalTargetPath(), token);
  if (!size.has_value() || *size <= kScriptSizeFloor) {
    Trace("script too small or unreadable", operation.EventCanonicalTargetPath());
    return false;
  }
  mode = action == 2 ? 2 : 1;
  return true;
}

// Walks the command rules in order. It stops at the first active rule that names the image, passes
// the path and text tests, and has no exclude pattern matching the object. That rule's active
// value becomes mode.
bool MatchCmdRules(const DeepHardeningConfig& config, const std::u16string& image, const std::u16string& object,
                   const std::u16string& command, PolicyOperation& operation, uint8_t& mode) {
  if (config.RuleSwitch(1) < u'1') {
    Trace("command rules off", image);
    return false;
  }
  const uint32_t flags = operation.PathRecordFlags();
  const std::u16string name(PolicyFileName(image));
  bool matched = false;
  for (const CmdRule& rule : config.cmdRules) {
    if (matched) break;
    if (rule.active == 0 || !EqualsNoCaseW(rule.name, name)) continue;
    // A rule with neither vindex nor temp passes the path test outright. vindex needs tracked
    // origin or a listed ancestor, and temp is tried only when vindex failed and needs a 3|TEMP|
    // object.
    bool path = !rule.vindex && !rule.temp;
    if (rule.vindex) path = (flags & kPathFlagTrackedOrigin) != 0 || HasListedAncestor(config, operation);
    if (!path && rule.temp) path = object.starts_with(u"3|TEMP|");
    bool text = false;
    if (path) {
      // After a passed path test, an empty str accepts any command. Otherwise ContainsAnyNoCase
      // must match str against the command.
      text = rule.str.empty() || ContainsAnyNoCase(rule.str, command);
    } else {
      // A rule whose path test failed still matches a powershell command line that both bypasses
      // the execution policy and downloads a file.
      text = Is(name, u"powershell.exe") && Contains(command, u"-ExecutionPolicy bypass") &&
             Contains(command, u"(New-Object System.Net.WebClient).DownloadFile");
    }
    if (!text) continue;
    bool excluded = false;
    for (const std::u16string& pattern : rule.exclude) {
      if (WildcardMatchW(object.c_str(), pattern.c_str(), false) != nullptr) {
        excluded = true;
        break;
      }
    }
    if (excluded) continue;
    matched = true;
    mode = rule.active;
    // These two scripts cancel the match and the loop goes on to later rules. mode keeps the
    // cancelled rule's level unless a later rule overwrites it.
    if ((Is(name, u"cscript.exe") && EndsWith(object, u"printmonitor\\GeneratePcl.vbs")) ||
        (Is(name, u"wscript.exe") && EndsWith(object, u"gis-sw\\smartermaps\\app\\makeShortcut.vbs"))) {
      matched = false;
    }
  }
  return matched;
}

// Checks the exception rows in order and returns false at the first one that applies. Only row 14
// can return either value, and a hit that no row catches stands.
bool FilterDeepHardeningHit(const std::u16string& image, const std::u16string& object, const std::u16string& command,
                            const std::u16string& imageName, PolicyOperation& operation) {
  (void)image;
  const DeepHardeningDeploymentValues deployment = TheDeepHardeningDeploymentValues();
  const bool onAccess = static_cast<uint32_t>(operation.Kind()) == kOperationTypeOpenOnAccessFile;
  const uint32_t flags = operation.PathRecordFlags();
  Os::HANDLE token = operation.EventUserToken();
  // On-access opens keep the event's token. Other kinds prefer the target process's token when
  // there is one.
  if (!onAccess && operation.EventTargetUserToken() != nullptr) token = operation.EventTargetUserToken();
  const std::u16string& name = imageName;

  // Rows 1 and 2.
  if (Contains(command, deployment.logonSharePath)) return false;
  if (Contains(command, u"\\TEMP\\Centennial.Detection.IsCentennialOfficeInstalled.scratch")) return false;
  // Rows 3 to 8.
  if (Is(name, u"zdclient.exe") && EndsWith(object, u"Zimbra\\Zimbra Desktop\\bin\\zdctl-wrapper.vbs start")) {
    return false;
  }
  if (Is(name, u"perl.exe") && (EndsWith(object, u"Kernel/etc/Remotizer.pl") ||
                                (Contains(object, u".\\host.pl") && Contains(command, u"SWIFT Token Client")))) {
    return false;
  }
  if (Is(name, u"wscript.exe") && (EndsWith(object, u"winmigrate\\CopiaDatos\\CopiaDatos.vbs") ||
                                   EndsWith(object, u"gis-sw\\smartermaps\\app\\makeShortcut.vbs") ||
                                   EndsWith(object, deployment.migrationScriptPath))) {
    return false;
  }
  if (Is(name, u"cscript.exe") && EndsWith(object, u"printmonitor\\GeneratePcl.vbs")) return false;
  // jwmi.vbs is excepted only in the temp locations, either in the 3|TEMP| form or under the
  // WINDOWS temp folder.
  if (Is(name, u"cscript.exe") && EqualsNoCaseW(PolicyFileName(object), u"jwmi.vbs") &&
      (object.starts_with(u"3|TEMP|") || StartsWithNoCase(object, u"3|WINDOWS|\\temp\\"))) {
    return false;
  }
  // On-access opens look for the policy test file in the object path; other kinds look for it in
  // the command line.
  if (Is(name, u"powershell.exe") && (onAccess ? Contains(object, u"TEMP|\\__PSScriptPolicyTest")
                                               : Contains(command, u"\\TEMP\\__PSScriptPolicyTest"))) {
    return false;
  }
  // Row 9.
  if (Contains(command, u"VMWARE-DATASERVICE-SCA") || Contains(command, u"SERVICE-CONTROL\\\" --STATUS VPXD")) {
    return false;
  }
  // Rows 10 to 12 read the process history: target, parent, grandparent.
  if (operation.HasProcessHistory() && (Is(name, u"wscript.exe") || Is(name, u"cscript.exe"))) {
    // Lineage index 1 is the parent and index 2 the grandparent. A missing entry switches off the
    // rows that need it.
    const std::vector<std::u16string> lineage = operation.TargetProcessLineage();
    const bool hasParent = lineage.size() >= 2;
    const std::u16string parent = hasParent ? lineage[1] : std::u16string();
    const bool hasGrandparent = lineage.size() >= 3;
    // With a grandparent, row 10 tests the grandparent's path; without one, it tests the parent's
    // own path.
    if (Is(name, u"wscript.exe") && hasParent && Is(std::u16string(PolicyFileName(parent)), u"javaw.exe") &&
        ((hasGrandparent && EndsWith(lineage[2], deployment.javaLauncherSharePath)) ||
         (!hasGrandparent && EndsWith(parent, deployment.javaRuntimeSharePath)))) {
      return false;
    }
    if (Is(name, u"cscript.exe") && hasParent && Is(std::u16string(PolicyFileName(parent)), u"java.exe") &&
        EndsWith(parent, u"Soft\\em\\Setup_files\\JRE_windows_x86_64\\bin\\java.exe")) {
      return false;
    }
    if (Is(name, u"cscript.exe") && Contains(command, u"\\TEMP\\xxx") && EndsWith(object, u".vbs") && hasParent &&
        EndsWith(parent, u"\\dc_fw\\IAPJRE-1_6_0_32\\bin\\javaw.exe")) {
      return false;
    }
  }
  // Row 13.
  if ((EndsWith(object, u".vbs") || EndsWith(object, u".vbs\"")) &&
      ScriptFromPrinterServer(operation, token, deployment.printerServerAddress)) {
    return false;
  }
  // Row 14.
  if (Is(name, u"cmd.exe") && (flags & kPathFlagTrackedOrigin) != 0 &&
      EndsWith(std::u16string(PolicyFileName(object)), u".bat")) {
    return BatchFileHitStands(operation);
  }
  return true;
}

bool EvaluateDeepHardeningRules(const DeepHardeningConfig& config, const std::u16string& image,
                                const std::u16string& object, const std::u16string& command, PolicyOperation& operation,
                                Os::HANDLE token, uint8_t& mode, uint32_t& detectionId) {
  detectionId = 0;
  // Matching works on a copy, so mode changes only when the hit survives the known-hash and
  // exception checks.
  uint8_t working = mode;
  uint32_t candidate = 0;
  if (MatchScriptDropRule(config, image, object, operation, token, working)) {
    candidate = kDetectionScriptDrop;
  } else if (MatchCmdRules(config, image, object, command, operation, working)) {
    candidate = kDetectionCommandRule;
  } else {
    return false;
  }
  detectionId = candidate;
  // The known-hash check comes before the exceptions, so a known file never triggers the
  // exceptions' writes to the operation.
  if (operation.IsHashKnown(operation.EventCanonicalTargetPath(), token)) {
    Trace("known file", operation.EventCanonicalTargetPath());
    detectionId = 0;
    return false;
  }
  if (!FilterDeepHardeningHit(image, object, command, std::u16string(PolicyFileName(image)), operation)) {
    Trace("built-in exception", object);
    detectionId = 0;
    return false;
  }
  mode = working;
  return true;
}

// Without a configuration this returns false with detectionId 0 and mode unchanged.
bool EvaluateDeepHardeningRules(const std::u16string& image, const std::u16string& object,
                                const std::u16string& command, PolicyOperation& operation, Os::HANDLE token,
                                uint8_t& mode, uint32_t& detectionId) {
  detectionId = 0;
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  if (config == nullptr) return false;
  return EvaluateDeepHardeningRules(*config, image, object, command, operation, token, mode, detectionId);
}

}  // namespace Vexo::Controller
