/*
 * Reads the deep-hardening configuration from an enciphered data file, parses its XML into name
 * lists, command rules and positional rule switches, and answers lookups against one published
 * configuration. LoadDeepHardeningFile decrypts the file and hands the text to
 * LoadDeepHardeningConfiguration, which reads into a side copy and commits only once the whole
 * document has been read. InstallDeepHardeningConfig publishes the configuration through an atomic
 * pointer and installs the hooks that give its active command rules to the command-line analysis.
 * The tracked-process table and the deployment values each sit behind their own mutex.
 */
#include "controller/rules/deep_hardening_config.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "controller/rules/rules_trace.h"
#include "controller/rules/xml_reading.h"
#include "controller/util/config/agent_version.h"
#include "controller/util/config/enciphered_data_file.h"
#include "controller/util/files/file_owner.h"
#include "controller/util/files/impersonated_call.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/system/command_line_analysis.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/text/wildcard_match.h"
#include "platform/maker/kvlalloc/allocator.h"

namespace Vexo::Controller {

namespace {

constexpr char kConfigurationFile[] = "KVXOLCfg.dat";
// The agent-version item that LoadCmdRules checks before reading active="2" as 1.
constexpr uint32_t kItemAgentVersion = 0x01012019;
// Detection codes whose rule text names the third switch.
constexpr uint32_t kGroupRuleFirst = 0x0160E859;
// Both ends are inclusive in GetDeepHardeningRuleText.
constexpr uint32_t kGroupRuleLast = 0x0160E8C6;

// Not owned here; the release store in InstallDeepHardeningConfig pairs with the acquire load in
// TheDeepHardeningConfig.
std::atomic<DeepHardeningConfig*> g_config{nullptr};

std::mutex g_deploymentLock;
// Read and written only under g_deploymentLock, and handed out by copy.
DeepHardeningDeploymentValues g_deployment;

// The decimal value of an attribute ("atoi" rules); `absent` without it.
int32_t AttributeInteger(KvlXmlNode* element, const char* name, int32_t absent) {
  if (!XmlHasAttribute(element, name)) return absent;
  // strtol reads only the leading decimal digits: "12x" gives 12, and "abc" or an empty attribute
  // gives 0 rather than `absent`.
  return static_cast<int32_t>(std::strtol(XmlAttribute(element, name).c_str(), nullptr, 10));
}

bool AttributeStartsWithOne(KvlXmlNode* element, const char* name) {
  const std::string value = XmlAttribute(element, name);
  // Only the first character counts: "1" and "10" are true, while "true", "0" and a missing
  // attribute are false.
  return !value.empty() && value[0] == '1';
}

}  // namespace

// Written out because the mutex cannot be copied; the copy gets a fresh unlocked mutex. Only the
// process table is read under the other object's lock, not the public fields.
DeepHardeningConfig::DeepHardeningConfig(const DeepHardeningConfig& other)
    : version(other.version),
      L2(other.L2),
      L1(other.L1),
      E1(other.E1),
      cmdRules(other.cmdRules),
      P1(other.P1),
      scriptHosts(other.scriptHosts),
      P2(other.P2),
      DeepHardeningRules(other.DeepHardeningRules),
      loaded(other.loaded) {
  std::lock_guard hold(other.m_processLock);
  m_processes = other.m_processes;
}

const std::vector<std::u16string>& BuiltInScriptHosts() {
  // A function-local static, built once on first call even when threads race.
  static const std::vector<std::u16string> hosts = {
      u"javaw.exe",
      u"javaws.exe",
      u"jusched.exe",
      u"javacpl.exe",
      u"jucheck.exe",
      u"jp2launcher.exe",
      u"jaureg.exe",
      u"fxreg.exe",
      u"rundll32.exe",
      u"regsvr32.exe",
      u"totalcmd.exe",
      u"Pythonw.exe",
      u"SyncAppvPublishingServer.exe",
      u"installutil.exe",
      u"Picus.Agent.Service.exe",
      u"wmic.exe",
      u"scrcons.exe",
      u"msbuild.exe",
      u"Bginfo.exe",
      u"Runscripthelper.exe",
      u"Microsoft.Workflow.Compiler.exe",
  };
  return hosts;
}

const std::vector<std::u16string>& TemporaryArchivePatterns() {
  // Wildcard patterns that IsTrackedOrigin matches against a canonical path whose second to
  // seventh characters are "|TEMP|".
  static const std::vector<std::u16string> patterns = {
      u"*\\Temp*.zip\\*",
      u"*\\director*temp*.zip\\*",
      u"*\\katalog tymczasowy*.zip\\*",
      u"*\\tempor\u00e4res verzeichnis*.zip\\*",
      u"*\\rar$ex*\\*",
      u"*\\7z*.tmp\\*",
      u"*\\wz*\\*",
      u"*\\ARC*\\*",
      u"*\\$$_*\\*",
      u"*\\_AZTMP*\\*",
      u"*\\ZGTemp\\*",
      u"*\\tz_exec.tmp*\\*",
      u"*\\.ptmp*\\*",
      u"*\\_tc*\\*",
      u"*\\wze*.tmp\\*",
      u"*\\bnz.*\\*",
      u"*\\expresszip-*\\*",
      u"*\\B1FreeArchiver-{\\*",
      u"*\\_PA*\\*",
      u"*\\jzip\\jzip*\\jzip*\\*",
      u"*\\kuaizip\\kuaizip*\\kuaizip*.tmp\\*",
      u"*\\fuze zip\\fuze zip*\\fuze zip*",
      u"*\\FreeCommander*\\*",
      u"*\\_AZTMP*_\\Exec\\*",
  };
  return patterns;
}

const std::vector<std::u16string>& ScriptExtensions() {
  // Entries carry no leading dot.
  static const std::vector<std::u16string> extensions = {u"au3", u"bat", u"class", u"jar", u"cmd",
                                                         u"com", u"js",  u"jse",   u"ps1", u"py",
                                                         u"rb",  u"reg", u"vbe",   u"vbs", u"war"};
  return extensions;
}

char16_t DeepHardeningConfig::RuleSwitch(size_t position) const {
  // A missing position and an empty entry both read as '0': with rules {"1", "", "2x"}, position 1
  // gives '0' and position 2 gives '2'.
  if (position >= DeepHardeningRules.size() || DeepHardeningRules[position].empty()) return u'0';
  return DeepHardeningRules[position][0];
}

std::u16string_view PolicyFileName(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  // "C:\\a\\b.exe" gives "b.exe"; "b.exe" is returned whole.
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

bool IsFileNameInList(std::u16string_view path, const std::vector<std::u16string>& list) {
  const size_t slash = path.rfind(u'\\');
  // Unlike PolicyFileName, a path without '\' is false here. A trailing '\' leaves an empty name,
  // which only an empty entry matches.
  if (path.empty() || slash == std::u16string_view::npos) return false;
  const std::u16string_view name = path.substr(slash + 1);
  for (const std::u16string& entry : list) {
    if (EqualsNoCaseW(name, entry)) return true;
  }
  return false;
}

bool DeepHardeningConfig::IsListedExtension(std::u16string_view path) const {
  // An empty E1 switches off the whole tracked-origin test, because IsTrackedOrigin starts here.
  if (E1.empty()) return false;
  const std::u16string_view extension = FileExtensionView(path);
  for (const std::u16string& entry : E1) {
    if (EqualsNoCaseW(extension, entry)) return true;
  }
  return false;
}

void DeepHardeningConfig::AddProcessToList(uint64_t processKey, uint32_t flags) {
  std::lock_guard hold(m_processLock);
  // operator[] inserts 0 before the OR, so even flags 0 creates an entry and makes the key
  // tracked.
  m_processes[processKey] |= flags;
}

void DeepHardeningConfig::SetProcessMapValue(uint64_t processKey, uint32_t value) {
  std::lock_guard hold(m_processLock);
  m_processes[processKey] = value;
}

bool DeepHardeningConfig::TestProcessFlags(uint64_t processKey, uint32_t mask) const {
  std::lock_guard hold(m_processLock);
  const auto found = m_processes.find(processKey);
  if (found == m_processes.end()) return false;
  // Mask 0 is the presence test behind IsTrackedProcess; a present key with flags 0 fails any
  // non-zero mask.
  return mask == 0 || (found->second & mask) != 0;
}

void DeepHardeningConfig::EraseProcessKey(uint64_t processKey) {
  std::lock_guard hold(m_processLock);
  m_processes.erase(processKey);
}

bool DeepHardeningConfig::IsTrackedProcess(uint64_t processKey) const { return TestProcessFlags(processKey, 0); }

bool DeepHardeningConfig::IsTrackedOrigin(uint64_t processKey, std::u16string_view targetPath,
                                          std::u16string_view canonicalPath, std::u16string_view canonicalImagePath,
                                          std::u16string_view user, Os::HANDLE token) const {
  // The order runs from cheap table lookups to the impersonated ownership check, which only runs
  // when none of the earlier tests matched.
  if (!IsListedExtension(targetPath)) return false;
  if (IsTrackedProcess(processKey)) return true;
  if (IsFileNameInList(canonicalImagePath, L1)) return true;
  // The size check keeps substr(1, 6) from being cut short; the first character is not compared.
  if (canonicalPath.size() >= 7 && canonicalPath.substr(1, 6) == u"|TEMP|") {
    // Copied so that WildcardMatchW gets a zero-terminated string; a non-null answer means a
    // match.
    const std::u16string text(canonicalPath);
    for (const std::u16string& pattern : TemporaryArchivePatterns()) {
      if (WildcardMatchW(text.c_str(), pattern.c_str(), true) != nullptr) return true;
    }
  }
  const std::u16string target(targetPath);
  // A mutable copy, because the call takes a non-const pointer to the user text.
  std::u16string userText(user);
  return RunImpersonatedNoRedirect(&IsFileOwnedByOtherUserCall, token, target.c_str(), userText.data()) != 0;
}

void AppendPipeSeparatedList(std::string_view text, std::vector<std::u16string>& list) {
  size_t start = 0;
  while (true) {
    const size_t bar = text.find('|', start);
    const std::string_view piece =
        text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    // Appends to what the list already holds and never clears it.
    list.push_back(Utf8ToUtf16(piece));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
}

void LoadCmdRules(DeepHardeningConfig& config, KvlXmlNode* element, IConfigurable* configuration) {
  for (KvlXmlNode* child = XML_NodeFirstChild(element); child != nullptr; child = XML_NodeNext(child)) {
    // Other child elements are skipped.
    if (!IsElementNamed(child, "CmdRule")) continue;
    CmdRule rule;
    rule.temp = AttributeStartsWithOne(child, "temp");
    rule.vindex = AttributeStartsWithOne(child, "vindex");
    rule.name = Utf8ToUtf16(XmlAttribute(child, "name"));
    // 556 is the default when the attribute is missing; a present but non-numeric value reads as
    // 0.
    rule.op = AttributeInteger(child, "op", 556);
    // Only the low byte is kept: "258" becomes 2 and "-1" becomes 255.
    rule.active = static_cast<uint8_t>(AttributeInteger(child, "active", 0) & 0xFF);
    for (KvlXmlNode* item = XML_NodeFirstChild(child); item != nullptr; item = XML_NodeNext(item)) {
      if (IsElementNamed(item, "str")) {
        rule.str.push_back(Utf8ToUtf16(ElementText(item)));
      } else if (IsElementNamed(item, "Exclude")) {
        rule.exclude.push_back(Utf8ToUtf16(ElementText(item)));
      }
    }
    // The stronger mode is the ordinary one on agents from version 10 on.
    if (rule.active == 2 && configuration != nullptr &&
        IsAgentVersionAtLeast(u"10.00.00.0000", configuration, kItemAgentVersion)) {
      rule.active = 1;
      RulesTrace().Message(kRulesTracePolicies, Os::kTraceLevelVerbose, kRulesTracePolicyLoaded,
                           "command rule {}: active 2 read as 1", Utf16ToUtf8(rule.name));
    }
    // Appended after any rules the configuration already held.
    config.cmdRules.push_back(std::move(rule));
  }
}

std::u16string LoadDeepHardeningConfiguration(DeepHardeningConfig& config, std::string_view text,
                                              IConfigurable* configuration) {
  XmlDocument document(text);
  KvlXmlNode* root = document.Root();
  // A refused document leaves `config` untouched and answers an empty version.
  if (root == nullptr || !IsElementNamed(root, "DeepHardeningConfiguration")) return {};
  // The lists are read aside and taken over only once the whole document
  // has been read.
  DeepHardeningConfig read;
  // The side copy starts from the current lists, so the document adds to them. version and loaded
  // are not copied, and the version read is returned rather than stored.
  read.L2 = config.L2;
  read.L1 = config.L1;
  read.E1 = config.E1;
  read.cmdRules = config.cmdRules;
  read.P1 = config.P1;
  read.P2 = config.P2;
  read.DeepHardeningRules = config.DeepHardeningRules;
  std::u16string version;
  for (KvlXmlNode* child = XML_NodeFirstChild(root); child != nullptr; child = XML_NodeNext(child)) {
    // Children without a name are skipped before their text is read.
    if (XML_NodeName(child) == nullptr) continue;
    if (IsElementNamed(child, "CmdRules")) {
      LoadCmdRules(read, child, configuration);
      continue;
    }
    // An element without text contributes nothing: an empty "Version" keeps
    // the one read before it.
    const std::string value = ElementText(child);
    if (value.empty()) continue;
    if (IsElementNamed(child, "Version")) {
      version = Utf8ToUtf16(value);
    } else if (IsElementNamed(child, "L1")) {
      AppendPipeSeparatedList(value, read.L1);
    } else if (IsElementNamed(child, "L2")) {
      AppendPipeSeparatedList(value, read.L2);
    } else if (IsElementNamed(child, "E1")) {
      AppendPipeSeparatedList(value, read.E1);
    } else if (IsElementNamed(child, "P1")) {
      AppendPipeSeparatedList(value, read.P1);
    } else if (IsElementNamed(child, "P2")) {
      AppendPipeSeparatedList(value, read.P2);
    } else if (IsElementNamed(child, "DeepHardeningRules")) {
      AppendPipeSeparatedList(value, read.DeepHardeningRules);
    }
  }
  // The commit happens only after every child has been read, moving all seven lists over at once.
  config.L2 = std::move(read.L2);
  config.L1 = std::move(read.L1);
  config.E1 = std::move(read.E1);
  config.cmdRules = std::move(read.cmdRules);
  config.P1 = std::move(read.P1);
  config.P2 = std::move(read.P2);
  config.DeepHardeningRules = std::move(read.DeepHardeningRules);
  return version;
}

void LoadDeepHardeningFile(DeepHardeningConfig& config, IConfigurable* configuration) {
  char* plain = ReadEncipheredDataFile(kConfigurationFile, 0);
  // Without a file, the configuration keeps its defaults and loaded stays false.
  if (plain == nullptr) return;
  const std::u16string version = LoadDeepHardeningConfiguration(config, std::string_view(plain), configuration);
  // The text is freed only after parsing, because the string_view points into this buffer.
  Pfree(plain);
  config.loaded = true;
  // scriptHosts is rebuilt on every load: P1 first, then the built-in hosts.
  config.scriptHosts = config.P1;
  const std::vector<std::u16string>& builtIn = BuiltInScriptHosts();
  config.scriptHosts.insert(config.scriptHosts.end(), builtIn.begin(), builtIn.end());
  // An empty version keeps the earlier one, which is "D0" on a fresh configuration.
  if (!version.empty()) config.version = version;
  RulesTrace().Message(kRulesTracePolicies, Os::kTraceLevelInformation, kRulesTracePolicyLoaded,
                       "{}: version {}, {} command rules", kConfigurationFile, Utf16ToUtf8(config.version),
                       config.cmdRules.size());
}

DeepHardeningConfig* TheDeepHardeningConfig() { return g_config.load(std::memory_order_acquire); }

namespace {

// Hands the command rules of the installed configuration to the command-line
// analysis (the rules that name a whole command line); a rule switched off
// names nothing. The script and program arguments it resolves are seen
// through the controller's canonizer (none while there is no canonizer).
class DeepHardeningCommandLineHooks final : public CommandLineAnalysisHooks {
 public:
  // Answers an empty path while no canonizer exists.
  std::u16string Canonicalize(std::u16string_view path, Os::HANDLE token) override {
    CCanonizer* canonizer = TheCanonizer();
    return canonizer != nullptr ? canonizer->Canonicalize(path, token) : std::u16string();
  }
  // Rules with active 1 or 2 are passed on, each as its name and its texts; the exclusions and the
  // other fields stay behind.
  std::vector<CommandRule> CommandRules() override {
    std::vector<CommandRule> rules;
    const DeepHardeningConfig* config = TheDeepHardeningConfig();
    if (config == nullptr) return rules;
    for (const CmdRule& rule : config->cmdRules) {
      if (rule.active != 0) rules.push_back(CommandRule{rule.name, rule.str});
    }
    return rules;
  }
};

// One static instance; InstallDeepHardeningConfig recognises its own hooks by this address.
DeepHardeningCommandLineHooks g_commandLineHooks;

}  // namespace

void InstallDeepHardeningConfig(DeepHardeningConfig* config) {
  g_config.store(config, std::memory_order_release);
  if (config != nullptr) {
    InstallCommandLineAnalysisHooks(&g_commandLineHooks);
    return;
  }
  // Withdrawn: back to the default, unless someone else's hooks came since.
  CommandLineAnalysisHooks* previous = InstallCommandLineAnalysisHooks(nullptr);
  if (previous != nullptr && previous != &g_commandLineHooks) InstallCommandLineAnalysisHooks(previous);
}

bool IsFileNameInP2(std::u16string_view path) {
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  return config != nullptr && IsFileNameInList(path, config->P2);
}

std::u16string GetDeepHardeningVersion() {
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  return config != nullptr ? config->version : std::u16string();
}

std::u16string GetLoggedDeepHardeningVersion() {
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  // Before a file was read, this answers empty even though version holds "D0".
  return config != nullptr && config->loaded ? config->version : std::u16string();
}

std::u16string GetDeepHardeningRuleText(uint32_t detectionCode) {
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  if (config == nullptr || !config->loaded) return {};
  // The values are the decimal readings of the rule switches.
  auto value = [config](size_t position) -> int32_t {
    // A missing position reads as 0, so an empty rule list gives "G1".
    if (position >= config->DeepHardeningRules.size()) return 0;
    // Unlike RuleSwitch, the whole entry is read as a number: "12" gives 12, and text that is not
    // a number gives 0.
    return static_cast<int32_t>(std::strtol(Utf16ToUtf8(config->DeepHardeningRules[position]).c_str(), nullptr, 10));
  };
  if (value(0) == 0) return u"G1";
  if (detectionCode >= kGroupRuleFirst && detectionCode <= kGroupRuleLast) {
    // With rules {"1", "x", "3"}, a code inside the range gives "G3" and a code outside it gives
    // an empty answer.
    return u"G" + Utf8ToUtf16(std::to_string(value(2)));
  }
  return {};
}

DeepHardeningDeploymentValues TheDeepHardeningDeploymentValues() {
  std::lock_guard hold(g_deploymentLock);
  // Returns a copy, so callers never hold the lock.
  return g_deployment;
}

void SetDeepHardeningDeploymentValues(DeepHardeningDeploymentValues values) {
  std::lock_guard hold(g_deploymentLock);
  g_deployment = std::move(values);
}

}  // namespace Vexo::Controller
