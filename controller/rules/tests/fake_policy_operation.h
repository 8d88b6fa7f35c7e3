// An operation for the policy tests: every fact is a field, every service
// answers from a table, and the calls that change the operation are kept.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/rules/deep_hardening_evaluation.h"

namespace RulesTest {

using namespace Vexo::Controller;

// Each query override returns its public field unchanged. Each table lookup falls back to a fixed
// default when the key is missing. Each setter writes into the fields under "What the policies
// wrote", so a test sets the facts, runs a policy and then reads back what the policy changed.
class FakePolicyOperation : public DeepHardeningOperation {
 public:
  // Returned by Kind() unchanged; zero unless a test sets it.
  int32_t kind = 0;
  std::u16string eventImage, eventCanonicalTarget, eventTarget, commandLine;
  // The two process keys differ by default, so a test can tell which one a policy passed on.
  uint64_t processKey = 0x100, targetProcessKey = 0x200;
  Vexo::Os::HANDLE userToken = nullptr, targetToken = nullptr;
  // Both names start out as the same account, so a policy comparing acting user and target user
  // sees one user unless a test changes one of them.
  std::u16string user = u"WS\\bob", targetUser = u"WS\\bob";
  std::u16string canonicalPath, canonicalProcessPath, canonicalTargetPath, secondPath, canonicalSecondPath;
  uint64_t recordFlags = 0;
  // A disengaged optional makes the matching record query answer "no record".
  std::optional<PolicyFileRecord> objectRecord, fileKindRecord, imageRecord;
  bool ntvdm = false;
  bool globalSwitch = false, ruleFour = false;
  // Read by DetectionAction; an ID missing from the table yields 255.
  std::map<uint32_t, uint8_t> actions;
  std::map<std::u16string, std::u16string> canonical;  // path -> canonical form (identity otherwise)
  // Shared by FileSizeByPath, which gives 0 for a missing path, and DirectoryFileSize, which gives
  // nullopt. Only the second can tell a missing entry from a zero size.
  std::map<std::u16string, uint64_t> sizes;
  std::set<std::u16string> knownHashes;
  // Keyed by path; RequestHostAnalysis gives a default-constructed answer for any path not listed.
  std::map<std::u16string, PolicyAnalysisAnswer> answers;
  std::vector<std::u16string> interpreterArguments;
  std::vector<std::u16string> argv;
  std::map<std::u16string, PolicyFileRecord> libraries;
  std::u16string registeredHost;
  // Also drives HasProcessHistory, which is true exactly when this list is nonempty; there is no
  // separate history flag.
  std::vector<std::u16string> lineage;
  std::u16string historyWriter;
  uint32_t pathFlags = 0;
  uint8_t verdictState = 0;
  uint32_t verdictStatus = 0, verdictDetection = 0, targetClass = 0;
  // Nonzero by default, so a size check on the object sees a real file unless a test sets 0.
  uint64_t objectSize = 1000;
  bool processMarked = false, injected = false;

  // What the policies wrote.
  std::optional<uint8_t> storedClassification;
  // Only ever set to true, by SetKnownByHash, SetExempt and MarkProcessRecord. Nothing clears
  // them, so each test needs a fresh fake.
  bool knownByHash = false, exempt = false, markedProcessRecord = false;
  uint32_t classificationCode = 0, reasonCode = 0, detectionCode = 0;
  // Left empty until the policy calls the matching setter, so a test can tell "never set" from
  // "set to 0".
  std::optional<uint8_t> hostAnswerState, stateOverride;
  // One entry per RequestHostAnalysis call, in call order, recorded even when no answer is listed
  // for the path.
  std::vector<std::pair<std::u16string, uint32_t>> requests;
  // Every path asked of ResolveLibraryRecord, whether or not it is in libraries.
  std::vector<std::u16string> resolvedLibraries;

  int32_t Kind() override { return kind; }
  std::u16string EventCanonicalImagePath() override { return eventImage; }
  std::u16string EventCanonicalTargetPath() override { return eventCanonicalTarget; }
  std::u16string EventTargetPath() override { return eventTarget; }
  std::u16string EventCommandLine() override { return commandLine; }
  uint64_t EventProcessKey() override { return processKey; }
  uint64_t EventTargetProcessKey() override { return targetProcessKey; }
  Vexo::Os::HANDLE EventUserToken() override { return userToken; }
  Vexo::Os::HANDLE EventTargetUserToken() override { return targetToken; }
  std::u16string UserName() override { return user; }
  std::u16string TargetUserName() override { return targetUser; }
  std::u16string CanonicalPath() override { return canonicalPath; }
  std::u16string CanonicalProcessPath() override { return canonicalProcessPath; }
  std::u16string CanonicalTargetPath() override { return canonicalTargetPath; }
  std::u16string SecondPath() override { return secondPath; }
  std::u16string CanonicalSecondPath() override { return canonicalSecondPath; }
  uint64_t RecordFlags() override { return recordFlags; }
  std::optional<PolicyFileRecord> ObjectRecord() override { return objectRecord; }
  std::optional<PolicyFileRecord> FileKindRecord(bool) override { return fileKindRecord; }
  std::optional<PolicyFileRecord> ProcessImageRecord() override { return imageRecord; }
  bool IsNtvdmBootFileAccess() override { return ntvdm; }
  void StoreClassification(uint8_t c) override { storedClassification = c; }
  void SetKnownByHash() override { knownByHash = true; }
  void SetClassificationCode(uint32_t code) override { classificationCode = code; }
  void SetReasonCode(uint32_t code) override { reasonCode = code; }
  void SetDetectionCode(uint32_t code) override { detectionCode = code; }
  uint32_t PathRecordFlags() override { return pathFlags; }
  // ORs into pathFlags instead of replacing it, so successive calls add up: 0x1 and then 0x4 leave
  // PathRecordFlags at 0x5.
  void SetPathRecordFlags(uint32_t flags) override { pathFlags |= flags; }
  bool GlobalSwitch() override { return globalSwitch; }
  bool RuleFourSwitch() override { return ruleFour; }
  // Same 255 fallback as for an unknown detection; a test lists only the IDs whose action matters.
  uint8_t DetectionAction(uint32_t id) override {
    const auto found = actions.find(id);
    return found == actions.end() ? 255 : found->second;
  }
  // The hash is ignored; every lookup returns registeredHost.
  std::u16string LookupAnalysisResultText(const PolicyMd5&) override { return registeredHost; }
  // Only the path is used; token, second string and key are ignored. A path not in canonical comes
  // back as given, so tests list only the paths whose canonical form differs.
  std::u16string CanonizeForProcess(const std::u16string& path, Vexo::Os::HANDLE, const std::u16string&,
                                    uint64_t) override {
    const auto found = canonical.find(path);
    return found == canonical.end() ? path : found->second;
  }
  // Delegates with empty extras, so both canonizing calls read the same canonical table.
  std::u16string Canonize(const std::u16string& path, Vexo::Os::HANDLE token) override {
    return CanonizeForProcess(path, token, u"", 0);
  }
  // Takes the text after the last backslash; when there is none, npos + 1 wraps to 0 and the whole
  // host is the name. The comparison is case-sensitive. Host "C:\W\cmd.exe" with target "x.bat"
  // gives "/C x.bat"; any other host gives the target alone.
  std::u16string ArgumentAfterSwitch(const std::u16string& host, const std::u16string& target) override {
    const std::u16string name = host.substr(host.rfind(u'\\') + 1);
    if (name == u"powershell.exe") return u"-File " + target;
    if (name == u"cmd.exe") return u"/C " + target;
    return target;
  }
  // Returns the same list whatever the host, script, token or key.
  std::vector<std::u16string> InterpreterArguments(const std::u16string&, const std::u16string&, Vexo::Os::HANDLE,
                                                   uint64_t) override {
    return interpreterArguments;
  }
  // Returns argv for any command line.
  std::vector<std::u16string> SplitCommandLine(const std::u16string&) override { return argv; }
  uint64_t FileSizeByPath(const std::u16string& path, Vexo::Os::HANDLE) override {
    const auto found = sizes.find(path);
    return found == sizes.end() ? 0 : found->second;
  }
  std::optional<uint64_t> DirectoryFileSize(const std::u16string& path, Vexo::Os::HANDLE) override {
    const auto found = sizes.find(path);
    if (found == sizes.end()) return std::nullopt;
    return found->second;
  }
  // Membership by path only; the token is ignored.
  bool IsHashKnown(const std::u16string& path, Vexo::Os::HANDLE) override { return knownHashes.count(path) != 0; }
  // Logs the call before the lookup, so unanswered requests appear in requests as well.
  PolicyAnalysisAnswer RequestHostAnalysis(const std::u16string& path, uint32_t requestKind, uint32_t,
                                           Vexo::Os::HANDLE) override {
    requests.emplace_back(path, requestKind);
    const auto found = answers.find(path);
    return found == answers.end() ? PolicyAnalysisAnswer{} : found->second;
  }
  // Logs the path first, as RequestHostAnalysis does, then looks it up.
  std::optional<PolicyFileRecord> ResolveLibraryRecord(const std::u16string& path) override {
    resolvedLibraries.push_back(path);
    const auto found = libraries.find(path);
    if (found == libraries.end()) return std::nullopt;
    return found->second;
  }
  // Derived from lineage, so the two queries always agree.
  bool HasProcessHistory() override { return !lineage.empty(); }
  std::vector<std::u16string> TargetProcessLineage() override { return lineage; }
  std::u16string HistoryObjectImage(const std::u16string&) override { return historyWriter; }
  // Never yields hashes, and the related-text queries below give nothing, so any script-hash
  // branch of a policy finds no match here.
  std::optional<PolicyMd5> ComputeScriptHashes(const std::u16string&, Vexo::Os::HANDLE, bool) override {
    return std::nullopt;
  }
  std::vector<std::u16string> RelatedSourceTexts(const PolicyMd5&) override { return {}; }
  void TakeResultFromRelated(size_t) override {}

  uint8_t VerdictState() override { return verdictState; }
  uint32_t VerdictStatus() override { return verdictStatus; }
  uint32_t VerdictDetection() override { return verdictDetection; }
  // Fixed digests {1} and {2}, so the verdict hash and the image hash never compare equal.
  PolicyMd5 VerdictMd5() override { return PolicyMd5{1}; }
  PolicyMd5 ProcessImageMd5() override { return PolicyMd5{2}; }
  uint32_t CommandLineTargetClass() override { return targetClass; }
  uint64_t ObjectFileSize() override { return objectSize; }
  bool IsProcessRecordMarked(const PolicyMd5&) override { return processMarked; }
  void MarkProcessRecord(const PolicyMd5&) override { markedProcessRecord = true; }
  bool ActingProcessInjected() override { return injected; }
  std::u16string ScriptHostByMd5(const PolicyMd5&) override { return {}; }
  // Forwards to IsHashKnown, so both hash queries read knownHashes.
  bool IsFileHashKnown(const std::u16string& path, Vexo::Os::HANDLE token) override { return IsHashKnown(path, token); }
  void SetExempt() override { exempt = true; }
  void SetHostAnswerState(uint8_t state) override { hostAnswerState = state; }
  void SetStateOverride(uint8_t state) override { stateOverride = state; }
};

}  // namespace RulesTest
