// The file rules of the IOA controller: the extensions of files that must
// never be deleted, published to the host's filter variable
// IOA_NOPE_DELETE_EXTENSIONS, and the file-rule exclusions, entries that
// pair a set of extensions with paths, read from an XML text of the
// configuration. A path is excluded when its extension is in an entry's set
// and it matches one of the entry's paths (wildcards, or a case-insensitive
// prefix). Paths that begin with %TEMP%, %LOCALAPPDATA% or %APPDATA% are
// kept in canonical form and matched against the canonical text of the path.
//
// Exclusions XML: the root's element children in order; "Version" (decimal;
// while it is 0 or not yet met, "Exclusions" is skipped); "Exclusions" with
// "Extensions" (texts separated by ',') each directly followed by "Paths"
// (texts separated by ';'). Extensions not directly followed by Paths are
// dropped; Paths not directly after Extensions make an entry without
// extensions. Empty items are left out (a trailing ';' would otherwise give
// an empty path, the prefix of every path).
//
// Threads: loading and configuration changes take the lock exclusively and
// swap in a new set of entries; IsExcluded takes the current set under the
// lock shared and matches without holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ioa/engine/rules_configuration.h"
#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Ioa {

inline constexpr std::u16string_view kNoDeleteExtensionsVariable = u"IOA_NOPE_DELETE_EXTENSIONS";
inline constexpr uint32_t kItemNoDeleteExtensions = 0x0101600C;
inline constexpr uint32_t kItemFileRuleExclusions = 0x0101600D;

struct ExclusionEntry {
  std::set<std::u16string> extensions;  // compared exactly
  std::vector<std::u16string> plainPaths;
  std::vector<std::u16string> macroPaths;  // with the macro replaced by its canonical token
};

// What IsExcluded asks of the host.
class IFileRulesLookups {
 public:
  virtual ~IFileRulesLookups() = default;
  // Whether the host's process-history service is there (the canonical
  // test of the macro paths runs only then).
  virtual bool ProcessHistoryPresent() = 0;
  // The canonical text of a path for a process through the host's path
  // canonizer (the token value handed through); empty without a canonizer.
  virtual std::u16string CanonicalizePathWithKey(std::u16string_view path, uint32_t userToken, uint64_t processKey) = 0;
};

// Parses an exclusions document: its version (0 when absent) and entries.
struct ParsedExclusions {
  uint32_t version = 0;
  std::vector<ExclusionEntry> entries;
};
ParsedExclusions ParseFileRulesXml(std::string_view text);

// The entry of an extension set and its paths, each path sorted by whether
// it begins with a folder macro.
ExclusionEntry ExpandPathMacros(std::set<std::u16string> extensions, const std::vector<std::u16string>& paths);

class CFileRules {
 public:
  // The configuration, the variables and the lookups outlive the rules.
  CFileRules(IRulesConfiguration& configuration, IFilterVariables& variables, IFileRulesLookups& lookups);
  // Clears the no-delete extensions when loaded.
  ~CFileRules();
  CFileRules(const CFileRules&) = delete;
  CFileRules& operator=(const CFileRules&) = delete;

  // While item 0x01016002 is on and not yet loaded: marks the rules loaded
  // and loads the no-delete extensions and the exclusions. 0.
  uint32_t Load();
  // When loaded: clears the variable and marks the rules unloaded. 0.
  uint32_t ClearNoDeleteExtensions();
  // While item 0x01016002 is on and the rules are loaded: reloads the
  // extensions (0x0101600C) or the exclusions (0x0101600D).
  void OnConfigChanged(uint32_t item);

  bool IsExcluded(std::u16string_view path, uint64_t processKey, uint32_t userToken);

  bool IsLoaded() const;
  uint32_t Version() const;
  std::shared_ptr<const std::vector<ExclusionEntry>> Entries() const;

 private:
  // Both run under the exclusive lock, only while loaded.
  void LoadNoDeleteExtensions();
  void LoadExclusions();

  IRulesConfiguration& m_configuration;
  IFilterVariables& m_variables;
  IFileRulesLookups& m_lookups;

  mutable CSyncElement m_lock;
  uint32_t m_version = 0;
  bool m_loaded = false;
  std::shared_ptr<const std::vector<ExclusionEntry>> m_entries;
};

}  // namespace Vexo::Ioa
