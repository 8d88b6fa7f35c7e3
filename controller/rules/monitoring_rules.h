// The monitoring rules of "KVXOLMF.dat": the files and registry keys the
// customer asks to watch (every operation on them is logged) and the autorun
// locations (a write there is detection 0x0190E882). The object holds the
// document for its whole life, parses it when the rules are applied,
// publishes what the host's filter must let through as filter variables, and
// answers whether an operation falls under a rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

inline constexpr uint32_t kAutorunDetectionId = 0x0190E882;
inline constexpr uint32_t kItemMonitoringProtection = 0x01012011;
inline constexpr uint32_t kItemAnyMonitoredHitCounts = 0x01012029;
inline constexpr uint32_t kItemCustomerAccountId = 0x01012001;
inline constexpr size_t kMostStartupFolders = 21;

struct FileMonitorRule {
  std::u16string pattern;        // matched against the operation's path
  std::u16string publishedPath;  // handed to the host's filter; empty while pending
  bool send = false;
  bool fromToken = false;                   // matched against the operation's canonical path
  std::vector<uint32_t> excludedProcesses;  // indexes into the excluded process names
  std::vector<std::u16string> excludedFolders;
};

struct RegistryMonitorRule {
  std::u16string key;    // wildcard pattern over the key text
  std::u16string value;  // wildcard pattern over the value name; empty: any
  std::u16string data;   // wildcard pattern over the value data; empty: any
  uint32_t action = 0;   // registry class (0 and 4 key classes, others value classes)
  std::vector<uint32_t> excludedProcesses;
};

// One sorted registry list with its search aids. Rules whose key begins with
// '*' sort first and are never matched. The others are found in two ways: a
// key without wildcards by binary search over its lower-cased text, a key with
// '*' or '?' by trying each in turn (the wildcard comparison is no ordering,
// so a binary search over it could step past a matching rule).
struct RegistryRuleList {
  std::vector<RegistryMonitorRule> rules;
  size_t firstSearchable = 0;
  size_t searchableCount = 0;
  std::vector<std::pair<std::u16string, size_t>> literalKeys;  // lower-cased key, position
  std::vector<size_t> wildcardRules;                           // positions, ascending

  void Sort();
  void Clear();
};

// What the rules ask of the rest of the controller, replaceable by tests.
struct MonitoringEnvironment {
  std::function<uint8_t()> autorunAction;             // action of 0x0190E882; 255 when not set
  std::function<bool()> protectionOn;                 // item 0x01012011
  std::function<bool()> anyHitCounts;                 // item 0x01012029
  std::function<std::u16string()> customerAccountId;  // item 0x01012001
  std::u16string shortListAccountId;                  // the account for which list A has no "TMP"
  std::function<bool(uint16_t machine)> machineInForce;
  std::function<bool(const std::u16string& path, Os::HANDLE userToken)> folderExists;
  // The "RecentFiles" value of the user's Office settings; empty when none.
  std::function<std::u16string(Os::HANDLE userToken)> officeRecentFiles;
  std::function<void(std::u16string_view name, std::u16string_view text)> setVariable;
  std::function<void(std::u16string_view name, uint32_t type)> clearVariable;
  // Whether the image's file name is in the deep-hardening lists L1 or P2.
  std::function<bool(std::u16string_view image)> lnkHostListed;
  std::function<std::u16string()> installPath;  // the agent's install folder
};

// The controller's environment: the behaviour object, the configuration
// manager, the machine, the filter-variable channel, the deep-hardening lists.
MonitoringEnvironment DefaultMonitoringEnvironment();

// The built-in extension lists.
const std::vector<std::u16string>& DataHardeningExtensions(bool shortList);
const std::vector<std::u16string>& CompressedExtensions();
const std::vector<std::u16string>& MsiCreateExtensions();

// The fixed part of a path before its first segment with a wildcard.
std::u16string GetFixedPathPrefix(std::u16string_view path, bool* wildcard);

// The two comparisons over registry keys ('?' equals any character, '*' ends
// the comparison).
int CompareKeyToRule(std::u16string_view text, std::u16string_view ruleKey);
int CompareRuleKeys(std::u16string_view a, std::u16string_view b);
// The sort order of registry rule keys.
bool RuleKeyBefore(std::u16string_view a, std::u16string_view b);

bool IsInExcludedFolder(const std::vector<std::u16string>& folders, std::u16string_view path);

// What the monitored-file test reads of an operation.
struct MonitoredFileQuery {
  std::u16string_view targetPath;     // the event's canonical target path
  std::u16string_view canonicalPath;  // the operation's canonical path
  std::u16string_view imagePath;      // the event's canonical image path
  uint8_t imageState = 0;             // state of the acting process's image record
  Os::HANDLE userToken = nullptr;
};

class MonitoringRules {
 public:
  // rulesText: the deciphered document, none when the file was missing.
  MonitoringRules(std::optional<std::string> rulesText, MonitoringEnvironment environment);
  // Reads "KVXOLMF.dat" through the enciphered data-file reader (which
  // deletes it).
  static std::unique_ptr<MonitoringRules> CreateFromDataFile(MonitoringEnvironment environment);

  bool HasRulesText() const { return m_rulesText.has_value(); }

  // Publication and life cycle.
  uint32_t ApplyMonitoringRules();
  uint32_t ResetMonitoringRules();
  void OnAutorunDetectionChanged();
  void RefreshStartupFolderRules(const std::u16string& folderPath, const std::u16string& token, Os::HANDLE userToken);
  void ResolveTokenFileRules(const std::u16string& folderPath, const std::u16string& token, Os::HANDLE userToken,
                             bool autorun);

  // The parse: once while not parsed; true when it ran now. The caller holds
  // the rules lock exclusively. A document that is not well-formed is refused
  // whole: nothing is added and the version stays as it was.
  bool LoadMonitoringRules(const std::string& text);
  std::u16string ParseMonitoringRules(const std::string& text);

  // "M0" while no version was read.
  std::u16string GetMonitoringRulesVersion() const;

  // Matching.
  bool MatchMonitoredFileRule(const MonitoredFileQuery& query);
  bool MatchAutorunFileRule(std::u16string_view targetPath, std::u16string_view objectPath,
                            std::u16string_view imagePath, uint8_t imageState) const;
  bool MatchMonitoredRegistryRule(std::u16string_view key, std::u16string_view value, std::u16string_view data,
                                  std::u16string_view imagePath, uint32_t action, uint8_t imageState,
                                  bool autorun) const;
  bool MatchAutorunFilter(std::u16string_view key, std::u16string_view value, std::u16string_view data,
                          uint32_t action) const;
  bool IsExcludedProcess(const std::vector<uint32_t>& indexes, std::u16string_view imagePath, uint8_t state) const;
  void LoadOfficeRecentFolder(Os::HANDLE userToken);

  // Copies for readers and tests.
  bool Applied() const { return m_applied.load(); }
  bool Parsed() const;
  std::vector<FileMonitorRule> PendingMonitoredFileRules() const;
  std::vector<FileMonitorRule> PublishedMonitoredFileRules() const;
  std::vector<FileMonitorRule> PendingAutorunFileRules() const;
  std::vector<FileMonitorRule> PublishedAutorunFileRules() const;
  std::vector<RegistryMonitorRule> MonitoredKeyRules() const;
  std::vector<RegistryMonitorRule> AutorunKeyRules() const;
  std::vector<RegistryMonitorRule> AutorunFilters() const;
  std::vector<std::u16string> ExcludedProcessNames() const;
  size_t SearchableMonitoredKeyCount() const;
  std::u16string OfficeRecentFolder() const;

 private:
  struct FileEntry {
    std::u16string text;
    bool send;
    bool autorun;
  };
  struct KeyEntry {
    std::u16string text;
    uint32_t action;
  };

  void AddFileEntry(const std::u16string& text, bool send, const std::vector<uint32_t>& indexes,
                    const std::vector<std::u16string>& folders, bool autorun);
  void AddKeyEntry(const std::u16string& text, uint32_t action, const std::vector<uint32_t>& indexes, bool autorun);
  void AddAutorunFilter(const std::u16string& text, uint32_t action);
  // The index of the excluded process name, appended when it is new.
  uint32_t ExcludedProcessIndex(const std::u16string& name);
  void PublishMonitoredFileRule(const FileMonitorRule& rule, bool publish);
  void PublishAutorunFileRule(const FileMonitorRule& rule, bool publish);
  void ClearAutorunRegistryVariables();
  void ClearAutorunPathVariables();
  std::vector<std::u16string> ExpandSystemFolderText(const std::u16string& text) const;
  std::vector<std::u16string> ExpandRedirectionNode(const std::u16string& text) const;
  const RegistryMonitorRule* FindRegistryRule(const RegistryRuleList& list, std::u16string_view key,
                                              std::u16string_view value, std::u16string_view data,
                                              uint32_t action) const;
  bool IsLauncherFromInstallFolder(std::u16string_view imagePath, uint8_t state) const;

  MonitoringEnvironment m_environment;
  mutable std::mutex m_parseLock;
  std::optional<std::string> m_rulesText;
  bool m_parsed = false;  // under the parse lock
  mutable std::mutex m_versionLock;
  std::u16string m_version;
  std::atomic<bool> m_applied{false};
  mutable std::shared_mutex m_rulesLock;
  std::vector<std::u16string> m_excludedProcessNames;
  // What the parse looks up for each new entry, beside the lists it fills
  // (so that a document of many entries parses in linear time): the index of
  // each lower-cased excluded process name, the class and lower-cased key of
  // each published monitored and autorun key, and the exact keys of the
  // autorun filters (which outlive a reset, as the filters do).
  std::unordered_map<std::u16string, uint32_t> m_excludedProcessIndexes;
  std::unordered_set<std::u16string> m_monitoredKeyClasses;
  std::unordered_set<std::u16string> m_autorunKeyClasses;
  std::unordered_set<std::u16string> m_autorunFilterKeys;
  std::vector<FileMonitorRule> m_pendingMonitoredFiles;
  std::vector<FileMonitorRule> m_publishedMonitoredFiles;
  RegistryRuleList m_monitoredKeys;
  std::atomic<uint8_t> m_lastAutorunAction{255};
  std::vector<FileMonitorRule> m_pendingAutorunFiles;
  std::vector<FileMonitorRule> m_publishedAutorunFiles;
  RegistryRuleList m_autorunKeys;
  size_t m_startupFolderCount = 0;
  RegistryRuleList m_autorunFilters;
  mutable std::mutex m_officeLock;
  std::u16string m_officeRecentFolder;
};

// The controller's rules: null before the controller made them and after it
// destroyed them.
MonitoringRules* TheMonitoringRules();
void InstallMonitoringRules(MonitoringRules* rules);

}  // namespace Vexo::Controller
