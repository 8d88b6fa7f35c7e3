// The monitoring rules: the document, the rule lists, their publication as
// filter variables and the matchers.
#include "controller/rules/monitoring_rules.h"

#include <algorithm>
#include <cstdlib>

#include "controller/rules/behaviour_hooks.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/rules/rules_config.h"
#include "controller/rules/rules_trace.h"
#include "controller/rules/detection_settings.h"
#include "controller/rules/xml_reading.h"
#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/config/enciphered_data_file.h"
#include "controller/util/config/install_path.h"
#include "controller/util/config/registry_value_text.h"
#include "controller/util/files/impersonated_call.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/files/wow64_guest_support.h"
#include "controller/util/paths/canonizer_hooks.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/text/wildcard_match.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/os/files.h"
#include "platform/os/registry.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

// The type code passed to clearVariable for every text-list variable in this file.
constexpr uint32_t kTextVariable = 4;

// Names of the filter variables the rules are published under: clearVariable empties one, then
// setVariable is called once per text.
constexpr char16_t kMonitoredPaths[] = u"MONITORED_PATHS";
constexpr char16_t kAutorunPathsBlock[] = u"AUTORUN_PATHS_BLOCK";
constexpr char16_t kAutorunPathsNotify[] = u"AUTORUN_PATHS_NOTIFY";
constexpr char16_t kMonitoredRegKeys[] = u"MONITORED_REG_KEYS";
constexpr char16_t kMonitoredRegValues[] = u"MONITORED_REG_VALUES";
constexpr char16_t kAutorunRegKeys[] = u"AUTORUN_REG_KEYS";
constexpr char16_t kAutorunRegValues[] = u"AUTORUN_REG_VALUES";
constexpr char16_t kDataHardeningExtensions[] = u"DATAHARDENING_EXTENSIONS";
constexpr char16_t kCompressedExtensions[] = u"CMP_EXTENSIONS";

// Machine rows: machine, system-folder token, registry redirection node.
struct MachineRow {
  uint16_t machine;
  const char16_t* systemToken;
  const char16_t* redirectionNode;
};
// The 0x0001 row, always in force, maps to |SYSTEM| and drops the redirection node. The other rows
// apply only where machineInForce accepts their machine code, and row order sets the order of the
// expanded texts.
constexpr MachineRow kMachineRows[] = {
    {0x0001, u"|SYSTEM|", u""},
    {0x014C, u"|SYSTEMX86|", u"Wow6432Node\\"},
    {0x01C4, u"|SYSTEMARM|", u"WowAA32Node\\"},
    {0x8664, u"|SYSTEMX8664|", u"Wow6432Node\\"},
};

constexpr std::u16string_view kSystemX86Token = u"|SYSTEMX86|";
// Matched case-sensitively by find, so only this upper-case spelling in a rule text is expanded.
constexpr std::u16string_view kRedirectionMarker = u"WOW6432Node\\";

constexpr const char16_t* kOfficeVersions[] = {u"16.0", u"15.0", u"14.0", u"12.0", u"11.0",
                                               u"10.0", u"9.0",  u"8.5",  u"8.0"};

// Actions 0 and 4 take the whole rule text as a key; every other action expects key|value[=data].
bool IsKeyClass(uint32_t action) { return action == 0 || action == 4; }

// The unit ToLowerW makes of it, without making a text per unit.
char16_t Lower(char16_t c) { return ProcessLocale::ToLower(c); }

// Copies both views because the matcher takes null-terminated texts; true when WildcardMatchW
// returns non-null.
bool WholeMatch(std::u16string_view text, std::u16string_view pattern) {
  const std::u16string textCopy(text);
  const std::u16string patternCopy(pattern);
  return WildcardMatchW(textCopy.c_str(), patternCopy.c_str(), false) != nullptr;
}

// Everything after the last backslash, or the whole path when it has none; a forward slash does
// not split.
std::u16string_view FileNameOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// Splits a registry rule text: the whole text for key classes; else key '|'
// value ['=' data]. False for a value-class text without '|'.
bool SplitRegistryText(const std::u16string& text, uint32_t action, RegistryMonitorRule* rule) {
  if (IsKeyClass(action)) {
    rule->key = text;
    return true;
  }
  // Example: "HKLM\Run|Foo=bar" gives key "HKLM\Run", value "Foo" and data "bar". Without '=', the
  // rest after the bar is all value and data stays empty.
  const size_t bar = text.find(u'|');
  if (bar == std::u16string::npos) return false;
  rule->key = text.substr(0, bar);
  // The '=' that starts the data is looked for after the '|': a key may hold
  // '=' itself.
  const size_t equals = text.find(u'=', bar + 1);
  if (equals == std::u16string::npos) {
    rule->value = text.substr(bar + 1);
  } else {
    rule->value = text.substr(bar + 1, equals - bar - 1);
    rule->data = text.substr(equals + 1);
  }
  return true;
}

// Duplicates are judged by pattern and published path together, both ignoring case.
bool ContainsSameFileRule(const std::vector<FileMonitorRule>& list, const FileMonitorRule& rule) {
  return std::any_of(list.begin(), list.end(), [&](const FileMonitorRule& other) {
    return EqualsNoCaseW(other.pattern, rule.pattern) && EqualsNoCaseW(other.publishedPath, rule.publishedPath);
  });
}

// atoi gives 0 for a missing or non-numeric attribute, so Send="x" counts as not sending and
// Action="x" as action 0.
int AttributeNumber(KvlXmlNode* node, const char* name) { return std::atoi(XmlAttribute(node, name).c_str()); }

// The installed rules object; written with release and read with acquire, so a reader sees the
// object as it was built before installation.
std::atomic<MonitoringRules*> g_monitoringRules{nullptr};

}  // namespace

// The full list or, when shortList, the same list without "TMP"; both are built once on first use.
const std::vector<std::u16string>& DataHardeningExtensions(bool shortList) {
  static const std::vector<std::u16string> full = {u"",    u"BAT",  u"DOC", u"DOCX", u"HTA", u"JS",  u"JSE",
                                                   u"PPS", u"PPSX", u"PPT", u"PPTX", u"PS1", u"PY",  u"RTF",
                                                   u"SLK", u"TMP",  u"VBE", u"VBS",  u"WSF", u"XLS", u"XLSX"};
  static const std::vector<std::u16string> shortened = [] {
    std::vector<std::u16string> list = full;
    list.erase(std::find(list.begin(), list.end(), u"TMP"));
    return list;
  }();
  return shortList ? shortened : full;
}

const std::vector<std::u16string>& CompressedExtensions() {
  static const std::vector<std::u16string> list = {
      u"ACE", u"ARC", u"ARJ", u"BZ2", u"CAB", u"F",  u"GZ",  u"HQX", u"ICE", u"LHA", u"LZH", u"LZO", u"MME",
      u"NTS", u"PAK", u"RAR", u"TAR", u"TGZ", u"UU", u"UUE", u"XX",  u"XXE", u"Z",   u"ZIP", u"ZOO", u"7Z"};
  return list;
}

const std::vector<std::u16string>& MsiCreateExtensions() {
  static const std::vector<std::u16string> list = {u"au3", u"bat", u"class", u"jar", u"cmd", u"com", u"js",
                                                   u"jse", u"ps1", u"py",    u"rb",  u"reg", u"vbe", u"vbs",
                                                   u"war", u"EXE", u"DLL",   u"SYS", u"CPL", u"COM", u"MSI"};
  return list;
}

// Returns the path up to the first segment holding '*' or '?', each segment counted with its
// leading backslash. Example: "\Dir\Sub*\x" gives "\Dir" with wildcard true. A path without
// wildcards comes back whole with wildcard false, and an empty path gives an empty text.
std::u16string GetFixedPathPrefix(std::u16string_view path, bool* wildcard) {
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(u'\\', start + 1);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view segment = path.substr(start, end - start);
    if (segment.find_first_of(u"*?") != std::u16string_view::npos) {
      if (wildcard != nullptr) *wildcard = true;
      return std::u16string(path.substr(0, start));
    }
    start = end;
  }
  if (wildcard != nullptr) *wildcard = false;
  return std::u16string(path);
}

// Three-way compare ignoring case. A '?' on either side matches any one real character, and a '*'
// on either side ends the compare as equal. Examples: "abc" vs "a?c" is 0, "ab*" vs "abz" is 0,
// "ab" vs "ac" is -1, and "ab" vs "abc" is -1 since the end counts as 0.
int CompareKeyToRule(std::u16string_view text, std::u16string_view ruleKey) {
  for (size_t i = 0;; ++i) {
    const char16_t a = i < text.size() ? Lower(text[i]) : 0;
    const char16_t b = i < ruleKey.size() ? Lower(ruleKey[i]) : 0;
    const bool equal = a == b || (a == u'?' && b != 0) || (b == u'?' && a != 0);
    if (equal) {
      if (a == 0 || a == u'*') return 0;
      continue;
    }
    if (a == u'*' || b == u'*') return 0;
    return a < b ? -1 : 1;
  }
}

// Like CompareKeyToRule but for two rule keys: '?' matches nothing and sorts before any other
// differing character, so "a?" vs "ab" is -1. A '*' at the first difference still makes them
// equal.
int CompareRuleKeys(std::u16string_view a, std::u16string_view b) {
  for (size_t i = 0;; ++i) {
    const char16_t x = i < a.size() ? Lower(a[i]) : 0;
    const char16_t y = i < b.size() ? Lower(b[i]) : 0;
    if (x == y) {
      if (x == 0 || x == u'*') return 0;
      continue;
    }
    if (x == u'*' || y == u'*') return 0;
    if (x == u'?') return -1;
    if (y == u'?') return 1;
    return x < y ? -1 : 1;
  }
}

// Lower-cased lexicographic order in which '*' comes before every other
// character. This is a strict weak ordering (a sort needs one); '?' counts
// as an ordinary character here.
bool RuleKeyBefore(std::u16string_view a, std::u16string_view b) {
  // Example: "*x" sorts before "a", and "ab" before "abc".
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const char16_t x = Lower(a[i]);
    const char16_t y = Lower(b[i]);
    if (x == y) continue;
    if (x == u'*') return true;
    if (y == u'*') return false;
    return x < y;
  }
  return a.size() < b.size();
}

// Sorts the rules stably by key, so rules with equal keys keep their insertion order, which
// decides the winner in FindRegistryRule. Keys starting with '*' sort to the front and are counted
// out of the searchable part. The rest is then indexed: keys with '*' or '?' go to wildcardRules,
// and the others go lower-cased into literalKeys with their rule position.
void RegistryRuleList::Sort() {
  std::stable_sort(rules.begin(), rules.end(), [](const RegistryMonitorRule& a, const RegistryMonitorRule& b) {
    return RuleKeyBefore(a.key, b.key);
  });
  firstSearchable = 0;
  while (firstSearchable < rules.size() && !rules[firstSearchable].key.empty() &&
         rules[firstSearchable].key[0] == u'*') {
    ++firstSearchable;
  }
  searchableCount = rules.size() - firstSearchable;
  literalKeys.clear();
  wildcardRules.clear();
  for (size_t i = firstSearchable; i < rules.size(); ++i) {
    if (rules[i].key.find_first_of(u"*?") != std::u16string::npos) {
      wildcardRules.push_back(i);
    } else {
      literalKeys.emplace_back(ToLowerW(rules[i].key), i);
    }
  }
  // Sorted by lower-cased key, then position, so FindRegistryRule can binary-search a key and walk
  // its equal entries.
  std::sort(literalKeys.begin(), literalKeys.end());
}

// Empties the rules and both indexes; Sort must run again before lookups see newly added rules.
void RegistryRuleList::Clear() {
  rules.clear();
  firstSearchable = 0;
  searchableCount = 0;
  literalKeys.clear();
  wildcardRules.clear();
}

// The path's first unit is skipped, and each non-empty folder is compared as a case-insensitive
// prefix of the rest. Empty folders and an empty path never match.
bool IsInExcludedFolder(const std::vector<std::u16string>& folders, std::u16string_view path) {
  if (path.size() < 1) return false;
  const std::u16string_view rest = path.substr(1);
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::u16string& folder) { return !folder.empty() && StartsWithNoCase(rest, folder); });
}

// Binds each environment hook to the controller's services; MonitoringRules reaches those services
// only through these hooks.
MonitoringEnvironment DefaultMonitoringEnvironment() {
  MonitoringEnvironment environment;
  environment.autorunAction = [] {
    CBehaviorBase* behaviour = TheBehaviourObject();
    // 255 when no behaviour object exists, which counts as a non-zero action wherever the rules
    // test against 0.
    return behaviour == nullptr ? uint8_t{255} : behaviour->GetDetectionAction(kAutorunDetectionId);
  };
  environment.protectionOn = [] {
    bool on = false;
    // Protection counts as on only when the status read succeeds and reports true.
    return ReadManagerBoolStatus(kItemMonitoringProtection, &on) == 0 && on;
  };
  environment.anyHitCounts = [] { return ReadManagerBool(kItemAnyMonitoredHitCounts, false); };
  environment.customerAccountId = [] { return ReadManagerString(kItemCustomerAccountId, u""); };
  environment.shortListAccountId = Utf8ToUtf16(ExcludedAccountId());
  // Machine 0x0001 is always in force; others are asked of the bound guest-machine query when it
  // exists. Without that query, only 0x014C counts, and only on a 64-bit host.
  environment.machineInForce = [](uint16_t machine) {
    if (machine == 0x0001) return true;
    if (IsWow64GuestMachineSupportedFunction supported = BoundIsWow64GuestMachineSupported(); supported != nullptr) {
      Os::BOOL answer = 0;
      return supported(machine, &answer) == 0 && answer != 0;
    }
    return machine == 0x014C && IsSixtyFourBitHost();
  };
  environment.folderExists = [](const std::u16string& path, Os::HANDLE token) {
    return RunImpersonatedNoRedirect(&GetFileAttributesCall, token, path.c_str(), nullptr) !=
           Os::INVALID_FILE_ATTRIBUTES;
  };
  // Impersonates the token when given, opens the user's hive and returns the first non-empty
  // RecentFiles value under the version keys, tried in list order. It reverts only if
  // impersonation was set, and gives an empty text when nothing is found.
  environment.officeRecentFiles = [](Os::HANDLE token) {
    std::u16string found;
    const bool impersonated = token != nullptr && Os::SetThreadToken(nullptr, token) != 0;
    Os::HKEY user = nullptr;
    if (Os::RegOpenCurrentUser(Os::KEY_READ, &user) == 0) {
      for (const char16_t* version : kOfficeVersions) {
        const std::u16string path = std::u16string(u"SOFTWARE\\Microsoft\\Office\\") + version + u"\\Common\\General";
        Os::HKEY key = nullptr;
        if (Os::RegOpenKeyExW(user, path.c_str(), 0, Os::KEY_READ, &key) != 0) continue;
        std::optional<std::u16string> value = ReadRegistryValueText(key, u"RecentFiles");
        Os::RegCloseKey(key);
        if (value.has_value() && !value->empty()) {
          found = *value;
          break;
        }
      }
      Os::RegCloseKey(user);
    }
    if (impersonated) Os::RevertToSelf();
    return found;
  };
  environment.setVariable = [](std::u16string_view name, std::u16string_view text) {
    SetFilterVariableString(name, text);
  };
  environment.clearVariable = [](std::u16string_view name, uint32_t type) { ClearFilterVariable(name, type); };
  environment.lnkHostListed = [](std::u16string_view image) {
    const DeepHardeningConfig* config = TheDeepHardeningConfig();
    // True when IsFileNameInList finds the image in the config's L1 list or IsFileNameInP2 accepts
    // it; without a config only the second test counts.
    return (config != nullptr && IsFileNameInList(image, config->L1)) || IsFileNameInP2(image);
  };
  environment.installPath = [] { return GetCachedInstallPath(); };
  return environment;
}

MonitoringRules::MonitoringRules(std::optional<std::string> rulesText, MonitoringEnvironment environment)
    : m_environment(std::move(environment)), m_rulesText(std::move(rulesText)) {}

// Reads the enciphered rules file once into an owned copy and frees the buffer. When the file is
// absent the rules text stays empty, and ApplyMonitoringRules later publishes only the extension
// lists.
std::unique_ptr<MonitoringRules> MonitoringRules::CreateFromDataFile(MonitoringEnvironment environment) {
  std::optional<std::string> text;
  if (char* plain = ReadEncipheredDataFile("KVXOLMF.dat", 0); plain != nullptr) {
    text = std::string(plain);
    Pfree(plain);
  }
  RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelInformation, kRulesTraceSettingsRead,
                       "MonitoringRules: rules file {}", text.has_value() ? "read" : "absent");
  return std::make_unique<MonitoringRules>(std::move(text), std::move(environment));
}

std::u16string MonitoringRules::GetMonitoringRulesVersion() const {
  std::lock_guard hold(m_versionLock);
  // Answers "M0" while no version has been loaded, including after a document without a Version
  // element.
  return m_version.empty() ? std::u16string(u"M0") : m_version;
}

bool MonitoringRules::Parsed() const {
  std::lock_guard hold(m_parseLock);
  return m_parsed;
}

// Only a text starting with |SYSTEMX86| (case-sensitive) is expanded, into one text per machine in
// force with the token swapped. Example: "|SYSTEMX86|\a.exe" with 0x0001 and 0x014C in force gives
// "|SYSTEM|\a.exe" and "|SYSTEMX86|\a.exe". Any other text comes back alone.
std::vector<std::u16string> MonitoringRules::ExpandSystemFolderText(const std::u16string& text) const {
  if (text.compare(0, kSystemX86Token.size(), kSystemX86Token) != 0) return {text};
  std::vector<std::u16string> texts;
  for (const MachineRow& row : kMachineRows) {
    if (m_environment.machineInForce(row.machine))
      texts.push_back(row.systemToken + text.substr(kSystemX86Token.size()));
  }
  return texts;
}

std::vector<std::u16string> MonitoringRules::ExpandRedirectionNode(const std::u16string& text) const {
  const size_t at = text.find(kRedirectionMarker);
  if (at == std::u16string::npos) return {text};
  std::vector<std::u16string> texts;
  for (const MachineRow& row : kMachineRows) {
    if (!m_environment.machineInForce(row.machine)) continue;
    std::u16string replaced = text;
    // The 0x0001 row's empty node removes the marker altogether.
    replaced.replace(at, kRedirectionMarker.size(), row.redirectionNode);
    // A second occurrence is expanded the same way (the replacement itself
    // is never searched again).
    const std::u16string head = replaced.substr(0, at + std::char_traits<char16_t>::length(row.redirectionNode));
    for (std::u16string& tail : ExpandRedirectionNode(replaced.substr(head.size()))) texts.push_back(head + tail);
  }
  return texts;
}

// Walks the Rule children of the root, collecting each Rule's entries, excluded processes and
// excluded folders before adding any entry. Exclusions therefore apply to every entry of their
// Rule, whatever the order of the children. Returns the text of the last Version element, or an
// empty text when the document is rejected or has none.
std::u16string MonitoringRules::ParseMonitoringRules(const std::string& text) {
  XmlDocument document(text);
  KvlXmlNode* root = document.Root();
  if (!document.Parsed() || root == nullptr) {
    RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelWarning, kRulesTraceDocumentRejected,
                         "MonitoringRules: the rules document is not well-formed; nothing loaded");
    return {};
  }
  // Read once per parse: when it is 0, autorun Rules add no file or key entries, while their
  // filters are still added.
  const uint8_t autorunAction = m_environment.autorunAction();
  std::u16string version;
  for (KvlXmlNode* child = XML_NodeFirstChild(root); child != nullptr; child = XML_NodeNext(child)) {
    if (XML_NodeName(child) == nullptr) continue;
    if (IsElementNamed(child, "Version")) {
      version = Utf8ToUtf16(ElementText(child));
      continue;
    }
    if (!IsElementNamed(child, "Rule")) continue;
    std::vector<FileEntry> files;
    std::vector<KeyEntry> keys;
    std::vector<KeyEntry> filters;
    std::vector<uint32_t> indexes;
    std::vector<std::u16string> folders;
    bool autorun = false;
    for (KvlXmlNode* item = XML_NodeFirstChild(child); item != nullptr; item = XML_NodeNext(item)) {
      const char* name = XML_NodeName(item);
      if (name == nullptr) continue;
      const bool monitoredFile = IsElementNamed(item, "MonitoredFile");
      const bool autorunFile = IsElementNamed(item, "AutoRunFile");
      const bool monitoredKey = IsElementNamed(item, "MonitoredKey");
      const bool autorunKey = IsElementNamed(item, "AutoRunKey");
      // Every child but "MonitoredFile" decides again whether the Rule is an
      // autorun one; the last one holds.
      if (!monitoredFile) autorun = autorunFile || autorunKey;
      const std::u16string itemText = Utf8ToUtf16(ElementText(item));
      // Empty items are skipped only after the autorun decision above, so even an empty AutoRunKey
      // still marks its Rule.
      if (itemText.empty()) continue;
      if (monitoredFile || autorunFile) {
        // A file item needs a Send attribute; only Send="1" marks it as sent.
        if (!XmlHasAttribute(item, "Send")) continue;
        const bool send = AttributeNumber(item, "Send") == 1;
        for (std::u16string& expanded : ExpandSystemFolderText(itemText)) files.push_back({expanded, send, false});
      } else if (monitoredKey || autorunKey || IsElementNamed(item, "AutoRunFilter")) {
        if (!XmlHasAttribute(item, "Action")) continue;
        uint32_t action = static_cast<uint32_t>(AttributeNumber(item, "Action"));
        // Action 2 is folded into 1, so stored rules never carry 2.
        if (action == 2) action = 1;
        auto& target = (monitoredKey || autorunKey) ? keys : filters;
        for (std::u16string& expanded : ExpandRedirectionNode(itemText)) target.push_back({expanded, action});
      } else if (IsElementNamed(item, "ExcludedProcess")) {
        // Stores the index of the name in the shared excluded-process list rather than the name.
        indexes.push_back(ExcludedProcessIndex(itemText));
      } else if (IsElementNamed(item, "ExcludedDir")) {
        folders.push_back(itemText);
      }
    }
    // Filters below are added even for autorun Rules when the autorun action is 0.
    if (autorunAction != 0 || !autorun) {
      for (const FileEntry& entry : files) AddFileEntry(entry.text, entry.send, indexes, folders, autorun);
      for (const KeyEntry& entry : keys) AddKeyEntry(entry.text, entry.action, indexes, autorun);
    }
    for (const KeyEntry& entry : filters) AddAutorunFilter(entry.text, entry.action);
  }
  return version;
}

// Runs once until reset: a second call returns false without parsing. The document is probed first
// so a malformed one keeps the old version. Either way, the three key lists are sorted and the
// rules count as parsed.
bool MonitoringRules::LoadMonitoringRules(const std::string& text) {
  std::lock_guard hold(m_parseLock);
  if (m_parsed) return false;
  XmlDocument probe(text);
  if (probe.Parsed() && probe.Root() != nullptr) {
    std::u16string version = ParseMonitoringRules(text);
    std::lock_guard versionHold(m_versionLock);
    m_version = std::move(version);
  } else {
    RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelWarning, kRulesTraceDocumentRejected,
                         "MonitoringRules: the rules document is not well-formed; the rules stay as they were");
  }
  // Sorting here, after every rule is added, builds the indexes FindRegistryRule searches; a rule
  // added after the sort is not found until the next sort.
  m_monitoredKeys.Sort();
  m_autorunKeys.Sort();
  m_autorunFilters.Sort();
  m_parsed = true;
  return true;
}

// Gives names equal ignoring case one shared index, kept in first-seen spelling: "Foo.exe" then
// "FOO.EXE" both get 0, and the list holds "Foo.exe".
uint32_t MonitoringRules::ExcludedProcessIndex(const std::u16string& name) {
  // Names equal ignoring case lower alike, so the lower-cased name finds the
  // first of them.
  const auto [at, added] =
      m_excludedProcessIndexes.try_emplace(ToLowerW(name), static_cast<uint32_t>(m_excludedProcessNames.size()));
  if (added) m_excludedProcessNames.push_back(name);
  return at->second;
}

void MonitoringRules::AddFileEntry(const std::u16string& text, bool send, const std::vector<uint32_t>& indexes,
                                   const std::vector<std::u16string>& folders, bool autorun) {
  FileMonitorRule rule;
  rule.send = send;
  rule.excludedProcesses = indexes;
  rule.excludedFolders = folders;
  size_t tokenStart = std::u16string::npos;
  size_t tokenEnd = std::u16string::npos;
  // '%' is tried before '|', and a mark needs a second occurrence: "%appdata%\x" gives
  // "?%APPDATA%\x", and "|STARTUP|\*" gives "?|STARTUP|\*".
  for (const char16_t mark : {u'%', u'|'}) {
    const size_t first = text.find(mark);
    if (first == std::u16string::npos) continue;
    const size_t second = text.find(mark, first + 1);
    if (second == std::u16string::npos) continue;
    tokenStart = first;
    tokenEnd = second + 1;
    break;
  }
  if (tokenStart != std::u16string::npos) {
    rule.pattern =
        u"?" + ToUpperW(std::u16string_view(text).substr(tokenStart, tokenEnd - tokenStart)) + text.substr(tokenEnd);
    (autorun ? m_pendingAutorunFiles : m_pendingMonitoredFiles).push_back(std::move(rule));
    return;
  }
  // Example: "C:\dir\*" becomes "\\?\C:\dir\*", while "*.lnk" stays as it is; the published path
  // equals the pattern.
  rule.pattern = (!text.empty() && text[0] == u'*') ? text : u"\\\\?\\" + text;
  rule.publishedPath = rule.pattern;
  if (autorun) {
    PublishAutorunFileRule(rule, true);
  } else {
    PublishMonitoredFileRule(rule, true);
  }
}

// Splits the text by action, records the Rule's excluded processes and appends the rule to the
// autorun or monitored list. The list stays unsorted until LoadMonitoringRules sorts it.
void MonitoringRules::AddKeyEntry(const std::u16string& text, uint32_t action, const std::vector<uint32_t>& indexes,
                                  bool autorun) {
  RegistryMonitorRule rule;
  if (!SplitRegistryText(text, action, &rule)) return;
  rule.action = action;
  rule.excludedProcesses = indexes;
  RegistryRuleList& list = autorun ? m_autorunKeys : m_monitoredKeys;
  // A key is published once per class and text ignoring case: the class
  // goes in front of the lower-cased key.
  std::u16string classKey = ToLowerW(rule.key);
  // The 32-bit action's high and low 16 bits go in front. Example: action 1 with key "HKLM\Run"
  // gives units 0 and 1, then "hklm\run".
  classKey.insert(classKey.begin(), {static_cast<char16_t>(action >> 16), static_cast<char16_t>(action & 0xFFFF)});
  const bool known = !(autorun ? m_autorunKeyClasses : m_monitoredKeyClasses).insert(std::move(classKey)).second;
  // Only the first text of a class and key is published; duplicates still join the rule list. Key
  // classes publish to the REG_KEYS variables and others to REG_VALUES, each with the key alone.
  if (!known) {
    const char16_t* name = IsKeyClass(action) ? (autorun ? kAutorunRegKeys : kMonitoredRegKeys)
                                              : (autorun ? kAutorunRegValues : kMonitoredRegValues);
    m_environment.setVariable(name, rule.key);
  }
  list.rules.push_back(std::move(rule));
}

void MonitoringRules::AddAutorunFilter(const std::u16string& text, uint32_t action) {
  RegistryMonitorRule rule;
  // Action 0 keeps the whole text as key; any other action goes through SplitRegistryText, which
  // does the same for 4.
  if (action == 0) {
    rule.key = text;
  } else if (!SplitRegistryText(text, action, &rule)) {
    return;
  }
  rule.action = action;
  // The first filter of a key (exact case) stays; later ones add nothing.
  if (!m_autorunFilterKeys.insert(rule.key).second) return;
  m_autorunFilters.rules.push_back(std::move(rule));
}

// The rule is recorded as published even when publish is false, so matching sees it while the
// variable gets no duplicate text.
void MonitoringRules::PublishMonitoredFileRule(const FileMonitorRule& rule, bool publish) {
  if (publish) m_environment.setVariable(kMonitoredPaths, rule.publishedPath);
  m_publishedMonitoredFiles.push_back(rule);
}

// Autorun action 1 publishes to the block variable, and any other non-zero action, including 255,
// to the notify one. With action 0 nothing is published, but the rule is still recorded.
void MonitoringRules::PublishAutorunFileRule(const FileMonitorRule& rule, bool publish) {
  if (publish) {
    const uint8_t action = m_environment.autorunAction();
    if (action != 0)
      m_environment.setVariable(action == 1 ? kAutorunPathsBlock : kAutorunPathsNotify, rule.publishedPath);
  }
  m_publishedAutorunFiles.push_back(rule);
}

void MonitoringRules::ClearAutorunRegistryVariables() {
  m_environment.clearVariable(kAutorunRegKeys, kTextVariable);
  m_environment.clearVariable(kAutorunRegValues, kTextVariable);
}

void MonitoringRules::ClearAutorunPathVariables() {
  m_environment.clearVariable(kAutorunPathsBlock, kTextVariable);
  m_environment.clearVariable(kAutorunPathsNotify, kTextVariable);
}

// Publishes the extension lists and, when a rules text exists, clears every rules variable, loads
// the document and marks the rules applied. The applied flag is checked before and after taking
// the exclusive lock, so concurrent callers apply once. Without a rules text the flag stays false,
// so every call publishes the extension lists again. Always returns 0.
uint32_t MonitoringRules::ApplyMonitoringRules() {
  if (m_applied.load()) return 0;
  if (!m_environment.protectionOn()) return 0;
  std::unique_lock hold(m_rulesLock);
  if (m_applied.load()) return 0;
  const std::u16string account = m_environment.customerAccountId();
  // The short extension list is used only for a non-empty account equal to the configured one.
  const bool shortList = !account.empty() && account == m_environment.shortListAccountId;
  m_environment.clearVariable(kDataHardeningExtensions, kTextVariable);
  for (const std::u16string& extension : DataHardeningExtensions(shortList)) {
    m_environment.setVariable(kDataHardeningExtensions, extension);
  }
  m_environment.clearVariable(kCompressedExtensions, kTextVariable);
  for (const std::u16string& extension : CompressedExtensions()) {
    m_environment.setVariable(kCompressedExtensions, extension);
  }
  if (m_rulesText.has_value()) {
    m_environment.clearVariable(kMonitoredPaths, kTextVariable);
    m_environment.clearVariable(kMonitoredRegKeys, kTextVariable);
    m_environment.clearVariable(kMonitoredRegValues, kTextVariable);
    ClearAutorunRegistryVariables();
    ClearAutorunPathVariables();
    LoadMonitoringRules(*m_rulesText);
    m_applied.store(true);
  }
  return 0;
}

// Empties the rule lists and class sets and marks the rules unapplied and unparsed, so the next
// ApplyMonitoringRules parses again. Only the autorun variables are cleared here; the others are
// cleared by that apply.
uint32_t MonitoringRules::ResetMonitoringRules() {
  if (!m_applied.load()) return 0;
  std::unique_lock hold(m_rulesLock);
  if (!m_applied.load()) return 0;
  m_pendingMonitoredFiles.clear();
  m_publishedMonitoredFiles.clear();
  m_monitoredKeys.Clear();
  m_pendingAutorunFiles.clear();
  m_publishedAutorunFiles.clear();
  m_autorunKeys.Clear();
  m_monitoredKeyClasses.clear();
  m_autorunKeyClasses.clear();
  m_excludedProcessNames.clear();
  m_excludedProcessIndexes.clear();
  // The startup folders are published again after the next apply: their
  // count starts again with the emptied lists.
  m_startupFolderCount = 0;
  ClearAutorunRegistryVariables();
  ClearAutorunPathVariables();
  m_applied.store(false);
  std::lock_guard parse(m_parseLock);
  // The parse flag has its own lock, taken after the rules lock as in ApplyMonitoringRules.
  m_parsed = false;
  return 0;
}

// Acts only when the autorun action differs from the last one seen. The autorun variables are
// cleared, and for action 1 or 2 the rules are reset and applied again, so autorun entries are
// republished under the matching variable.
void MonitoringRules::OnAutorunDetectionChanged() {
  const uint8_t action = m_environment.autorunAction();
  if (action == m_lastAutorunAction.load()) return;
  ClearAutorunRegistryVariables();
  ClearAutorunPathVariables();
  // Any other action, such as 0, leaves the autorun variables empty until a later change.
  if (action == 1 || action == 2) {
    ResetMonitoringRules();
    ApplyMonitoringRules();
  }
  m_lastAutorunAction.store(action);
}

void MonitoringRules::RefreshStartupFolderRules(const std::u16string& folderPath, const std::u16string& token,
                                                Os::HANDLE userToken) {
  // Autorun pending rules are resolved before monitored ones.
  ResolveTokenFileRules(folderPath, token, userToken, true);
  ResolveTokenFileRules(folderPath, token, userToken, false);
}

// Resolves pending |token| patterns for one folder. Candidates are collected under a shared lock,
// each folder is checked without a lock, and each candidate is checked again under the exclusive
// lock before it is published. Does nothing before the rules are applied.
void MonitoringRules::ResolveTokenFileRules(const std::u16string& folderPath, const std::u16string& token,
                                            Os::HANDLE userToken, bool autorun) {
  if (!m_applied.load()) return;
  // The token is compared exactly with the upper-cased pattern, so it must arrive in upper case;
  // %...% patterns never match this head.
  const std::u16string head = u"?|" + token + u"|";
  struct Candidate {
    size_t index;
    std::u16string pattern;
  };
  std::vector<Candidate> candidates;
  {
    std::shared_lock hold(m_rulesLock);
    const auto& pending = autorun ? m_pendingAutorunFiles : m_pendingMonitoredFiles;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (pending[i].publishedPath.empty() && pending[i].pattern.compare(0, head.size(), head) == 0) {
        candidates.push_back({i, pending[i].pattern});
      }
    }
  }
  // Only autorun STARTUP and COMMON_STARTUP rules publish the folder's own path and stay pending
  // for the next folder.
  const bool startupToken = autorun && (token == u"STARTUP" || token == u"COMMON_STARTUP");
  for (const Candidate& candidate : candidates) {
    bool wildcard = false;
    // Example: pattern "?|STARTUP|\*" leaves "\*", whose prefix is empty with wildcard true. The
    // generic published path is then "*\*", and the startup one is "\\?\" plus the folder plus
    // "\*".
    const std::u16string prefix =
        GetFixedPathPrefix(std::u16string_view(candidate.pattern).substr(head.size()), &wildcard);
    // An empty folder with an empty prefix gives nothing to check, so the rule stays pending.
    const std::u16string folderText = folderPath + prefix;
    // The folder is looked at without the lock: it may take a while.
    if (folderText.empty() || !m_environment.folderExists(folderText, userToken)) continue;
    std::unique_lock hold(m_rulesLock);
    auto& pending = autorun ? m_pendingAutorunFiles : m_pendingMonitoredFiles;
    auto& published = autorun ? m_publishedAutorunFiles : m_publishedMonitoredFiles;
    // A reset while the folder was looked at empties the lists.
    if (candidate.index >= pending.size() || pending[candidate.index].pattern != candidate.pattern ||
        !pending[candidate.index].publishedPath.empty()) {
      continue;
    }
    FileMonitorRule& rule = pending[candidate.index];
    FileMonitorRule resolved;
    resolved.pattern = rule.pattern;
    resolved.send = rule.send;
    resolved.excludedProcesses = rule.excludedProcesses;
    resolved.excludedFolders = rule.excludedFolders;
    resolved.fromToken = true;
    resolved.publishedPath = u"*" + prefix + (wildcard ? u"\\*" : u"");
    // A rule already published with the same pattern and path is not added twice.
    if (ContainsSameFileRule(published, resolved)) continue;
    if (startupToken) {
      // Caps the number of startup folders published until the next reset resets the count.
      if (m_startupFolderCount >= kMostStartupFolders) continue;
      resolved.publishedPath = u"\\\\?\\" + folderPath + prefix + u"\\*";
      if (ContainsSameFileRule(published, resolved)) continue;
      ++m_startupFolderCount;
    }
    // The variable is written only when no pending rule already holds this published path; the
    // rule is recorded either way.
    const bool publish = std::none_of(pending.begin(), pending.end(), [&](const FileMonitorRule& other) {
      return EqualsNoCaseW(other.publishedPath, resolved.publishedPath);
    });
    if (autorun) {
      PublishAutorunFileRule(resolved, publish);
    } else {
      PublishMonitoredFileRule(resolved, publish);
    }
    // A startup rule stays pending so that the next user's folder is added.
    if (!startupToken) rule.publishedPath = resolved.publishedPath;
  }
}

// Only image states 1 and 8 can be excluded. The image's file name is compared, ignoring case,
// with the named processes; indexes outside the list are skipped.
bool MonitoringRules::IsExcludedProcess(const std::vector<uint32_t>& indexes, std::u16string_view imagePath,
                                        uint8_t state) const {
  if (state != 1 && state != 8) return false;
  const std::u16string_view name = FileNameOf(imagePath);
  for (const uint32_t index : indexes) {
    if (index < m_excludedProcessNames.size() && EqualsNoCaseW(m_excludedProcessNames[index], name)) return true;
  }
  return false;
}

// Keeps the first non-empty recent-files folder, built under |APPDATA| from the value, and later
// calls return early. The folder is added to the excluded folders of the first published rule
// whose pattern is *.lnk.
void MonitoringRules::LoadOfficeRecentFolder(Os::HANDLE userToken) {
  const std::u16string value = m_environment.officeRecentFiles(userToken);
  if (value.empty()) return;
  const std::u16string folder = u"|APPDATA|\\Microsoft\\Office\\" + value;
  {
    std::lock_guard hold(m_officeLock);
    if (!m_officeRecentFolder.empty()) return;
    m_officeRecentFolder = folder;
  }
  // Takes the exclusive lock itself, so a caller must not hold m_rulesLock.
  std::unique_lock hold(m_rulesLock);
  for (FileMonitorRule& rule : m_publishedMonitoredFiles) {
    if (EqualsNoCaseW(rule.pattern, u"*.lnk")) {
      rule.excludedFolders.push_back(folder);
      break;
    }
  }
}

std::u16string MonitoringRules::OfficeRecentFolder() const {
  std::lock_guard hold(m_officeLock);
  return m_officeRecentFolder;
}

// The first published rule whose pattern matches decides. With anyHitCounts on, any match counts
// at once. Otherwise an excluded process or folder passes on to the next rule, and a *.lnk match
// from an unlisted image answers false outright. Targets ending in .sdb never match.
bool MonitoringRules::MatchMonitoredFileRule(const MonitoredFileQuery& query) {
  if (!m_applied.load()) return false;
  // Loaded before the shared lock is taken, since LoadOfficeRecentFolder needs the exclusive one.
  if (OfficeRecentFolder().empty()) LoadOfficeRecentFolder(query.userToken);
  if (EndsWithNoCase(query.targetPath, u".sdb")) return false;
  std::shared_lock hold(m_rulesLock);
  for (const FileMonitorRule& rule : m_publishedMonitoredFiles) {
    // Rules resolved from a token match the canonical path, the others the target path.
    if (!WholeMatch(rule.fromToken ? query.canonicalPath : query.targetPath, rule.pattern)) continue;
    if (m_environment.anyHitCounts()) return true;
    if (IsExcludedProcess(rule.excludedProcesses, query.imagePath, query.imageState)) {
      RulesTrace().Message(kRulesTracePolicies, Os::kTraceLevelVerbose, kRulesTracePolicyDecision,
                           "MonitoringRules: excluded process");
      continue;
    }
    if (IsInExcludedFolder(rule.excludedFolders, query.canonicalPath)) {
      RulesTrace().Message(kRulesTracePolicies, Os::kTraceLevelVerbose, kRulesTracePolicyDecision,
                           "MonitoringRules: excluded folder");
      continue;
    }
    if (EqualsNoCaseW(rule.pattern, u"*.lnk") && !m_environment.lnkHostListed(query.imagePath)) {
      RulesTrace().Message(kRulesTracePolicies, Os::kTraceLevelVerbose, kRulesTracePolicyDecision,
                           "MonitoringRules: *.lnk hit of an unlisted process");
      return false;
    }
    return true;
  }
  return false;
}

// True for the first published autorun rule that matches and whose process is not excluded;
// excluded folders are not checked here.
bool MonitoringRules::MatchAutorunFileRule(std::u16string_view targetPath, std::u16string_view objectPath,
                                           std::u16string_view imagePath, uint8_t imageState) const {
  if (!m_applied.load()) return false;
  std::shared_lock hold(m_rulesLock);
  for (const FileMonitorRule& rule : m_publishedAutorunFiles) {
    if (WholeMatch(rule.fromToken ? objectPath : targetPath, rule.pattern) &&
        !IsExcludedProcess(rule.excludedProcesses, imagePath, imageState)) {
      return true;
    }
  }
  return false;
}

// Looks only at the searchable part: literal keys equal ignoring case through the sorted index,
// then every wildcard rule. A rule qualifies when its action equals the given one and its key,
// value and data patterns match. An empty value or data pattern matches anything, and a non-empty
// value pattern needs a non-empty value.
const RegistryMonitorRule* MonitoringRules::FindRegistryRule(const RegistryRuleList& list, std::u16string_view key,
                                                             std::u16string_view value, std::u16string_view data,
                                                             uint32_t action) const {
  if (list.searchableCount == 0) return nullptr;
  const auto qualifies = [&](const RegistryMonitorRule& rule) {
    return rule.action == action && WholeMatch(key, rule.key) &&
           (rule.value.empty() || (!value.empty() && WholeMatch(value, rule.value))) &&
           (rule.data.empty() || WholeMatch(data, rule.data));
  };
  // Of the qualifying rules, the one sorted last decides.
  const RegistryMonitorRule* hit = nullptr;
  size_t hitPosition = 0;
  const std::u16string lowered = ToLowerW(key);
  auto found = std::lower_bound(list.literalKeys.begin(), list.literalKeys.end(), lowered,
                                [](const auto& entry, const std::u16string& text) { return entry.first < text; });
  // Walks every index entry of the same lowered key, since several rules may share it.
  for (; found != list.literalKeys.end() && found->first == lowered; ++found) {
    if (qualifies(list.rules[found->second]) && (hit == nullptr || found->second > hitPosition)) {
      hit = &list.rules[found->second];
      hitPosition = found->second;
    }
  }
  for (const size_t position : list.wildcardRules) {
    if (qualifies(list.rules[position]) && (hit == nullptr || position > hitPosition)) {
      hit = &list.rules[position];
      hitPosition = position;
    }
  }
  return hit;
}

// True only for image states 1 and 8, one of the two launcher file names, and an image path under
// the install path ignoring case. An empty install path never matches.
bool MonitoringRules::IsLauncherFromInstallFolder(std::u16string_view imagePath, uint8_t state) const {
  if (state != 1 && state != 8) return false;
  const std::u16string_view name = FileNameOf(imagePath);
  if (!EqualsNoCaseW(name, u"KVIVexoRun.exe") && !EqualsNoCaseW(name, u"KVIVexoRun64.exe")) return false;
  const std::u16string installPath = m_environment.installPath ? m_environment.installPath() : u"";
  if (installPath.empty()) return false;
  // A raw image path carries "\\?\" in front of the drive path.
  const std::u16string_view path = StartsWithW(imagePath, u"\\\\?\\") ? imagePath.substr(4) : imagePath;
  return StartsWithNoCase(path, installPath);
}

// For monitored keys, the answer is whether the matching rule's process is not excluded. Autorun
// keys instead skip the launcher from the install folder and are cancelled by a matching autorun
// filter.
bool MonitoringRules::MatchMonitoredRegistryRule(std::u16string_view key, std::u16string_view value,
                                                 std::u16string_view data, std::u16string_view imagePath,
                                                 uint32_t action, uint8_t imageState, bool autorun) const {
  if (!m_applied.load()) return false;
  std::shared_lock hold(m_rulesLock);
  const RegistryMonitorRule* rule =
      FindRegistryRule(autorun ? m_autorunKeys : m_monitoredKeys, key, value, data, action);
  if (rule == nullptr) return false;
  if (!autorun) return !IsExcludedProcess(rule->excludedProcesses, imagePath, imageState);
  if (IsLauncherFromInstallFolder(imagePath, imageState)) return false;
  return FindRegistryRule(m_autorunFilters, key, value, data, action) == nullptr;
}

// Unlike the other matchers, this one answers even before the rules are applied.
bool MonitoringRules::MatchAutorunFilter(std::u16string_view key, std::u16string_view value, std::u16string_view data,
                                         uint32_t action) const {
  std::shared_lock hold(m_rulesLock);
  return FindRegistryRule(m_autorunFilters, key, value, data, action) != nullptr;
}

// Each accessor below returns a copy taken under the shared lock.
std::vector<FileMonitorRule> MonitoringRules::PendingMonitoredFileRules() const {
  std::shared_lock hold(m_rulesLock);
  return m_pendingMonitoredFiles;
}
std::vector<FileMonitorRule> MonitoringRules::PublishedMonitoredFileRules() const {
  std::shared_lock hold(m_rulesLock);
  return m_publishedMonitoredFiles;
}
std::vector<FileMonitorRule> MonitoringRules::PendingAutorunFileRules() const {
  std::shared_lock hold(m_rulesLock);
  return m_pendingAutorunFiles;
}
std::vector<FileMonitorRule> MonitoringRules::PublishedAutorunFileRules() const {
  std::shared_lock hold(m_rulesLock);
  return m_publishedAutorunFiles;
}
std::vector<RegistryMonitorRule> MonitoringRules::MonitoredKeyRules() const {
  std::shared_lock hold(m_rulesLock);
  return m_monitoredKeys.rules;
}
std::vector<RegistryMonitorRule> MonitoringRules::AutorunKeyRules() const {
  std::shared_lock hold(m_rulesLock);
  return m_autorunKeys.rules;
}
std::vector<RegistryMonitorRule> MonitoringRules::AutorunFilters() const {
  std::shared_lock hold(m_rulesLock);
  return m_autorunFilters.rules;
}
std::vector<std::u16string> MonitoringRules::ExcludedProcessNames() const {
  std::shared_lock hold(m_rulesLock);
  return m_excludedProcessNames;
}
size_t MonitoringRules::SearchableMonitoredKeyCount() const {
  std::shared_lock hold(m_rulesLock);
  return m_monitoredKeys.searchableCount;
}

namespace {

// The canonizer's hooks while rules are installed: a folder registered for
// a user resolves the rules that name its token.
class MonitoringCanonizerHooks final : public CanonizerHooks {
 public:
  // Hands the folder to the installed rules; with none installed it falls back to the base hooks.
  void RefreshStartupFolderRules(std::u16string_view folders, std::u16string_view tokenText,
                                 Os::HANDLE token) override {
    MonitoringRules* rules = TheMonitoringRules();
    if (rules == nullptr) {
      CanonizerHooks::RefreshStartupFolderRules(folders, tokenText, token);
      return;
    }
    rules->RefreshStartupFolderRules(std::u16string(folders), std::u16string(tokenText), token);
  }
};

MonitoringCanonizerHooks g_monitoringCanonizerHooks;

}  // namespace

MonitoringRules* TheMonitoringRules() { return g_monitoringRules.load(std::memory_order_acquire); }
// Installing rules installs these canonizer hooks. Uninstalling removes the hooks only while they
// are still these, so hooks installed elsewhere stay.
void InstallMonitoringRules(MonitoringRules* rules) {
  g_monitoringRules.store(rules, std::memory_order_release);
  if (rules != nullptr) {
    InstallCanonizerHooks(&g_monitoringCanonizerHooks);
  } else if (&TheCanonizerHooks() == &g_monitoringCanonizerHooks) {
    InstallCanonizerHooks(nullptr);
  }
}

}  // namespace Vexo::Controller
