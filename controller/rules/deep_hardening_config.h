// The deep-hardening configuration ("KVXOLCfg.dat"): the launcher, script
// host and folder lists, the listed extensions, the command rules and the
// positional rule switches, plus the table of tracked processes that the
// controller fills while it runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/maker/kvlxml/kvlxml.h"
#include "platform/os/win_types.h"

class IConfigurable;

namespace Vexo::Controller {

inline constexpr uint32_t kDetectionScriptDrop = 0x01912EA4;
inline constexpr uint32_t kDetectionCommandRule = 0x01243A70;
inline constexpr uint32_t kDeepHardeningExceptionDetection = 0x014B8F5C;
inline constexpr uint32_t kDeepHardeningExceptionReason = 0x014B66B9;
// The flag of a path record whose file arrived by a tracked road.
inline constexpr uint32_t kPathFlagTrackedOrigin = 0x10;

// One command rule: a process image name and the texts of its command lines
// that the rule names, with exclusions over the object path.
struct CmdRule {
  int32_t op = 556;  // kept with the rule; matching does not read it
  bool vindex = false;
  bool temp = false;
  std::u16string name;
  std::vector<std::u16string> str;
  std::vector<std::u16string> exclude;  // wildcard patterns
  uint8_t active = 0;                   // 0 off, 1 on, 2 on in the stronger mode
};

class DeepHardeningConfig {
 public:
  DeepHardeningConfig() = default;
  DeepHardeningConfig(const DeepHardeningConfig& other);
  DeepHardeningConfig& operator=(const DeepHardeningConfig&) = delete;

  std::u16string version = u"D0";
  std::vector<std::u16string> L2;
  std::vector<std::u16string> L1;
  std::vector<std::u16string> E1;
  std::vector<CmdRule> cmdRules;
  std::vector<std::u16string> P1;
  std::vector<std::u16string> scriptHosts;  // P1 and the built-in hosts, once a file was read
  std::vector<std::u16string> P2;
  std::vector<std::u16string> DeepHardeningRules;
  // Whether "KVXOLCfg.dat" was read into the configuration.
  bool loaded = false;

  // The first character of the rule switch at `position`; '0' when the
  // document does not supply it.
  char16_t RuleSwitch(size_t position) const;

  bool IsListedExtension(std::u16string_view path) const;
  bool IsTrackedProcess(uint64_t processKey) const;
  // The tracked-origin test of a written file (Algorithms of the
  // configuration): listed extension, then a tracked writer, a launcher
  // image, a temporary archive folder, or a shared file of another owner.
  bool IsTrackedOrigin(uint64_t processKey, std::u16string_view targetPath, std::u16string_view canonicalPath,
                       std::u16string_view canonicalImagePath, std::u16string_view user, Os::HANDLE token) const;

  // The tracked-process table, one lookup or update under its lock each.
  void AddProcessToList(uint64_t processKey, uint32_t flags);
  void SetProcessMapValue(uint64_t processKey, uint32_t value);
  // With mask 0: whether the key is present; otherwise whether its flags
  // have any bit of the mask.
  bool TestProcessFlags(uint64_t processKey, uint32_t mask) const;
  void EraseProcessKey(uint64_t processKey);

 private:
  mutable std::mutex m_processLock;
  std::map<uint64_t, uint32_t> m_processes;
};

// The 21 built-in script hosts appended after P1.
const std::vector<std::u16string>& BuiltInScriptHosts();
// The 24 temporary-archive patterns and the 15 script extensions.
const std::vector<std::u16string>& TemporaryArchivePatterns();
const std::vector<std::u16string>& ScriptExtensions();

// Parses the document into the lists and command rules of `config` and
// answers its last non-empty "Version" text. A document that does not parse or has
// another root is refused whole: `config` is unchanged and the answer
// empty. `configuration` (may be null) gives the agent version that turns
// active="2" into 1 from version 10 on.
std::u16string LoadDeepHardeningConfiguration(DeepHardeningConfig& config, std::string_view text,
                                              IConfigurable* configuration = nullptr);
void AppendPipeSeparatedList(std::string_view text, std::vector<std::u16string>& list);
void LoadCmdRules(DeepHardeningConfig& config, KvlXmlNode* element, IConfigurable* configuration = nullptr);

// Whether the file name of the path (after its last '\') equals an entry;
// false for a path without '\'.
bool IsFileNameInList(std::u16string_view path, const std::vector<std::u16string>& list);
// The text after the last '\', or the whole text without one.
std::u16string_view PolicyFileName(std::u16string_view path);

// What the controller's constructor does: reads "KVXOLCfg.dat" (deleted by
// the reader) into a new configuration; without a file, version "D0" and
// nothing else.
void LoadDeepHardeningFile(DeepHardeningConfig& config, IConfigurable* configuration);

// The controller's configuration: null before the controller made it and
// after it destroyed it.
DeepHardeningConfig* TheDeepHardeningConfig();
void InstallDeepHardeningConfig(DeepHardeningConfig* config);

// P2 of the controller's configuration; false without one.
bool IsFileNameInP2(std::u16string_view path);
// The version text of the controller's configuration; empty without one.
std::u16string GetDeepHardeningVersion();
// What the log lines carry: the version text and the rule text of a
// detection code of a configuration read from its file; empty while none
// was read.
std::u16string GetLoggedDeepHardeningVersion();
std::u16string GetDeepHardeningRuleText(uint32_t detectionCode);

// Deployment values of the built-in exception table, empty by default
// (an empty value never matches).
struct DeepHardeningDeploymentValues {
  std::u16string logonSharePath;         // row 1
  std::u16string migrationScriptPath;    // row 5
  std::u16string javaLauncherSharePath;  // row 10, the parent with a parent
  std::u16string javaRuntimeSharePath;   // row 10, the parent without one
  std::u16string printerServerAddress;   // row 13
};
DeepHardeningDeploymentValues TheDeepHardeningDeploymentValues();
void SetDeepHardeningDeploymentValues(DeepHardeningDeploymentValues values);

}  // namespace Vexo::Controller
