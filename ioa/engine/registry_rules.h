// The registry monitoring rules of the IOA controller: an XML document of
// rules "key|value-name=data" with an action each. Every rule key is
// published to the host's filter variable IOA_MONITORED_REG_KEYS, which
// tells the registry monitor which keys to report, and registry events are
// matched against the rules of action 3. Keys and patterns may hold '*' and
// '?'; the placeholder "WOW6432Node\" stands for the machine's 32-bit
// registry views.
//
// Document: the root's element children in order; "Version" (its text is
// the version); "Rule" with "RegRule" children, each a rule text with an
// attribute "Action" (decimal). A RegRule without an action or with an empty
// text is skipped.
//
// Threads: publication and clearing take the sync element exclusively;
// matching holds it shared while it reads the rules, so that a clearing on
// another thread never frees a rule a match is reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ioa/engine/rules_configuration.h"
#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Ioa {

inline constexpr std::u16string_view kMonitoredRegistryKeysVariable = u"IOA_MONITORED_REG_KEYS";
// The action of the rules that registry events are matched against.
inline constexpr uint32_t kRegistryRuleActionMatch = 3;

// The order the rules are sorted in: characters compared lower-cased, '?'
// on either side equal; at the first difference a key that ended sorts
// first, then a key with '*' there, then the smaller character.
bool WildcardKeyLess(std::u16string_view a, std::u16string_view b);
// The wildcard-aware comparison of two keys: as above, but a '*' on either
// side at a difference, a '*' just passed in `key`, or the end of `key` ends
// the comparison as equal. -1, 0 or 1. Not an ordering: the rule search does
// not use it.
int WildcardKeyCompare(std::u16string_view key, std::u16string_view ruleKey);
// 0 when the two rule keys compare equal as above.
int WildcardKeyDiffers(std::u16string_view a, std::u16string_view b);

// Whether the machine offers the registry view of an image machine type
// (0x14C x86, 0x1C4 ARM Thumb-2, 0x8664 x64).
using MachineViewTest = std::function<bool(uint16_t machine)>;
// The test of this machine: IsWow64GuestMachineSupported when the system
// has it, else an x64 or ARM64 machine offers the x86 view.
bool MachineOffersView(uint16_t machine);

// The rule texts one rule text stands for, with "WOW6432Node\" replaced by
// each view the machine offers (the 64-bit view first).
std::vector<std::u16string> ExpandRegistryRuleText(std::u16string_view text, const MachineViewTest& offersView);

struct RegistryRule {
  std::u16string key;
  std::u16string valueName;  // may be empty
  std::u16string data;       // may be empty
  uint32_t action = 0;
};

class RegistryRuleSet {
 public:
  // rulesText: the deciphered document, or none when the data file was
  // absent. The configuration and the filter variables outlive the set.
  RegistryRuleSet(std::optional<std::string> rulesText, IRulesConfiguration& configuration, IFilterVariables& variables,
                  MachineViewTest offersView = MachineOffersView);
  ~RegistryRuleSet();
  RegistryRuleSet(const RegistryRuleSet&) = delete;
  RegistryRuleSet& operator=(const RegistryRuleSet&) = delete;

  // Publishes the rules once, while monitoring is enabled: clears the
  // variable, parses the document (once in the set's life) and adds each
  // new key. Without a document, only marks the set published. 0.
  uint32_t Publish();
  // Clears the variable and drops the rules; 0. The document is not parsed
  // again: a later publication publishes nothing.
  uint32_t Clear();
  // The one-time parse and sort; true when this call parsed a document with
  // a non-empty version. Callers hold the sync element exclusively.
  bool Load();
  // True when a rule of action 3 matches the key, the value name and the
  // data. Publishes first when the set is not published.
  bool Match(std::u16string_view key, std::u16string_view valueName, std::u16string_view data);

  bool IsPublished() const { return m_published.load(std::memory_order_acquire); }
  // Whether a document with a version was parsed (rules were loaded).
  bool IsLoaded() const;
  std::u16string Version() const;
  // The rules in their order (sorted once loaded).
  std::vector<RegistryRule> Rules() const;

 private:
  // The rule keys published so far, by action, lower-cased unit by unit (two
  // keys are equal ignoring case exactly when these texts are).
  using PublishedRuleKeys = std::set<std::pair<uint32_t, std::u16string>>;

  // Parses the document, adding its rules; the version text.
  std::u16string ParseRegistryRulesXml(const std::string& text);
  void AddRule(std::u16string_view text, uint32_t action, PublishedRuleKeys& published);

  IRulesConfiguration& m_configuration;
  IFilterVariables& m_variables;
  MachineViewTest m_offersView;

  mutable std::mutex m_parseLock;  // the one-time parse
  std::optional<std::string> m_rulesText;
  std::u16string m_version;
  bool m_parsed = false;

  // Builds the search tables below from the sorted rules.
  void IndexRules();

  mutable CSyncElement m_lock;  // publication and the rules
  std::vector<RegistryRule> m_rules;
  size_t m_searchStart = 0;  // the first rule whose key does not begin with '*'
  // The searchable rules split by their key: keys without '*' or '?' as
  // lower-cased texts in order (found by binary search), with the rule's
  // index; the indexes of the keys with wildcards (each tried in turn).
  // The wildcard order above is not an ordering ('?' equals every
  // character), so no binary search over it can find a wildcard key.
  std::vector<std::pair<std::u16string, size_t>> m_literalKeys;
  std::vector<size_t> m_wildcardRules;
  std::atomic<bool> m_published{false};
};

}  // namespace Vexo::Ioa
