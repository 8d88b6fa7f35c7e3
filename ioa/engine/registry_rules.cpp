/*
 * Loads registry monitoring rules from an XML text and answers whether a registry key, value name
 * and data hit one of them. Publish parses once, under the exclusive lock and only when monitoring
 * is enabled. While parsing it expands each "WOW6432Node\" placeholder into the views the machine
 * offers, splits each rule text into key, value name and data, and adds every new (action, key)
 * pair to the monitored-keys filter variable. Load then sorts the rules by a wildcard-aware key
 * order and indexes them: literal keys go into a sorted list searched by lowered text, and
 * wildcard keys into a list tested one by one. Match publishes on first use and reads both indexes
 * under the shared lock; Clear empties the rules and the filter variable.
 */
#include "ioa/engine/registry_rules.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "controller/util/files/wow64_guest_support.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/wildcard_match.h"
#include "ioa/engine/engine_trace.h"
#include "platform/maker/kvlutil/charconv.h"
#include "platform/maker/kvlxml/kvlxml.h"
#include "platform/text/text.h"

namespace Vexo::Ioa {

namespace {

constexpr uint32_t kTraceFlagMonitoringRules = 0x10;
constexpr uint32_t kTraceRegistryRulesPublished = 40;
constexpr uint32_t kTraceRegistryRulesFailed = 41;

constexpr std::u16string_view kViewPlaceholder = u"WOW6432Node\\";

constexpr uint16_t kMachineAny = 1;
constexpr uint16_t kMachineX86 = 0x14C;
constexpr uint16_t kMachineArmThumb2 = 0x1C4;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMachineArm64 = 0xAA64;

// The kMachineAny row replaces the placeholder with nothing, giving the native view, and
// MachineOffersView always offers it.
struct ViewRow {
  uint16_t machine;
  std::u16string_view replacement;
};

// What "WOW6432Node\" stands for on each machine that offers the view.
constexpr ViewRow kViewRows[] = {
    // clang-format off
    {kMachineAny,       u""},
    {kMachineX86,       u"Wow6432Node\\"},
    {kMachineArmThumb2, u"WowAA32Node\\"},
    {kMachineX64,       u"Wow6432Node\\"},
    // clang-format on
};

// Text::ToLower drives the sort order and the published-key set, while LowerKey folds with the
// process locale instead.
char16_t Lower(char16_t unit) { return Text::ToLower(unit); }

// The element text: the content of the element's first child node.
std::u16string ReadElementText(KvlXmlNode* element) {
  // Any missing piece (no child, no content, failed conversion) yields empty text, which leaves
  // the version empty or makes the parser skip the rule.
  KvlXmlNode* child = XML_NodeFirstChild(element);
  if (child == nullptr) return {};
  char* content = XML_NodeGetContent(child);
  if (content == nullptr) return {};
  char16_t* wide = charconv_UTF8ToUTF16(content, -1, 0);
  XML_Free(content);
  if (wide == nullptr) return {};
  std::u16string text(wide);
  charconv_FreeBuffer(&wide);
  return text;
}

bool IsElement(KvlXmlNode* node, const char* name) { return XML_Strcmp(XML_NodeName(node), name) == 0; }

bool WholeMatch(std::u16string_view text, std::u16string_view pattern) {
  // The copies give WildcardMatchW NUL-terminated strings; a non-null result counts as a match.
  const std::u16string textCopy(text);
  const std::u16string patternCopy(pattern);
  return Controller::WildcardMatchW(textCopy.c_str(), patternCopy.c_str(), false) != nullptr;
}

// The value-name and data tests of one rule.
bool PatternAllows(std::u16string_view pattern, std::u16string_view text) {
  // An empty pattern, as in a rule with no "|" or no "=" part, lets any text through. An empty
  // text passes only the pattern "*": pattern "a*" with empty data fails without calling the
  // matcher.
  if (pattern.empty()) return true;
  if (text.empty() && pattern != u"*") return false;
  return WholeMatch(text, pattern);
}

// Folded keys pair with the action in the published set, so "HKLM\Run" and "hklm\run" with the
// same action add one filter text.
std::u16string RegistryKeyFolded(std::u16string_view key) {
  std::u16string folded(key);
  for (char16_t& unit : folded) unit = Lower(unit);
  return folded;
}

bool HasWildcard(std::u16string_view key) { return key.find_first_of(u"*?") != std::u16string_view::npos; }

// Lower-cased as the wildcard matcher compares, so that a literal key found
// by the search is one the matcher takes.
std::u16string LowerKey(std::u16string_view key) {
  std::u16string lowered(key);
  for (char16_t& unit : lowered) unit = Controller::ProcessLocale::ToLower(unit);
  return lowered;
}

}  // namespace

// A '?' on either side counts as equal to any unit, and where the lowered units differ a '*' sorts
// first, so "a*" comes before "ab". A key that is a prefix of the other also sorts first. Because
// '?' equals everything, the order is not transitive, which is why Load uses a stable sort.
bool WildcardKeyLess(std::u16string_view a, std::u16string_view b) {
  for (size_t i = 0;; ++i) {
    const bool aEnded = i >= a.size();
    const bool bEnded = i >= b.size();
    if (aEnded && bEnded) return false;
    if (aEnded) return true;
    if (bEnded) return false;
    if (a[i] == u'?' || b[i] == u'?') continue;
    const char16_t la = Lower(a[i]);
    const char16_t lb = Lower(b[i]);
    if (la == lb) continue;
    if (a[i] == u'*') return true;
    if (b[i] == u'*') return false;
    return la < lb;
  }
}

// Compares only over the length of key: once key ends, or a '*' is met on either side, the answer
// is 0. Past the end of ruleKey the rule unit reads as NUL, so "ab" against "a" gives 1 while "a"
// against "ab" gives 0. A '?' counts as equal only while ruleKey still has a unit.
int WildcardKeyCompare(std::u16string_view key, std::u16string_view ruleKey) {
  for (size_t i = 0;; ++i) {
    if (i >= key.size()) return 0;
    const char16_t k = key[i];
    const char16_t r = i < ruleKey.size() ? ruleKey[i] : u'\0';
    if (r != u'\0' && (k == u'?' || r == u'?')) continue;
    const char16_t lk = Lower(k);
    const char16_t lr = Lower(r);
    if (lk == lr) {
      if (k == u'*') return 0;
      continue;
    }
    if (k == u'*' || r == u'*') return 0;
    return lk < lr ? -1 : 1;
  }
}

// Same answer as WildcardKeyCompare, with a as the key.
int WildcardKeyDiffers(std::u16string_view a, std::u16string_view b) { return WildcardKeyCompare(a, b); }

// When the WOW64 guest-support query is bound, its answer decides: the view is offered on a
// non-negative result with a non-zero flag. Without the query, only the x86 view is offered, and
// only on x64 or ARM64 native machines.
bool MachineOffersView(uint16_t machine) {
  if (machine == kMachineAny) return true;
  if (Controller::IsWow64GuestMachineSupportedFunction test = Controller::BoundIsWow64GuestMachineSupported()) {
    Os::BOOL supported = 0;
    return test(machine, &supported) >= 0 && supported != 0;
  }
  const uint16_t native = Controller::GetNativeMachine();
  return (native == kMachineX64 || native == kMachineArm64) && machine == kMachineX86;
}

// Example: with kMachineAny and x86 offered, "HKLM\Software\WOW6432Node\Run" gives
// "HKLM\Software\Run" and "HKLM\Software\Wow6432Node\Run". A second placeholder is replaced by
// every offered row in turn, so two offered views and two placeholders give four texts. The x86
// and x64 rows share a replacement, so offering both yields the same text twice.
std::vector<std::u16string> ExpandRegistryRuleText(std::u16string_view text, const MachineViewTest& offersView) {
  const size_t first = text.find(kViewPlaceholder);
  if (first == std::u16string_view::npos) return {std::u16string(text)};
  std::vector<std::u16string> texts;
  for (const ViewRow& row : kViewRows) {
    if (!offersView(row.machine)) continue;
    std::u16string once(text);
    once.replace(first, kViewPlaceholder.size(), row.replacement);
    const size_t second = once.find(kViewPlaceholder);
    if (second == std::u16string::npos) {
      texts.push_back(std::move(once));
      continue;
    }
    for (const ViewRow& inner : kViewRows) {
      if (!offersView(inner.machine)) continue;
      std::u16string twice = once;
      twice.replace(second, kViewPlaceholder.size(), inner.replacement);
      texts.push_back(std::move(twice));
    }
  }
  return texts;
}

RegistryRuleSet::RegistryRuleSet(std::optional<std::string> rulesText, IRulesConfiguration& configuration,
                                 IFilterVariables& variables, MachineViewTest offersView)
    : m_configuration(configuration),
      m_variables(variables),
      m_offersView(std::move(offersView)),
      m_rulesText(std::move(rulesText)) {}

RegistryRuleSet::~RegistryRuleSet() = default;

// The state is checked before and after taking the exclusive lock, so concurrent callers parse
// once. The filter variable is cleared before Load refills it, and the result is 0 whatever
// happens.
uint32_t RegistryRuleSet::Publish() {
  if (IsPublished()) return 0;
  if (!m_configuration.MonitoringEnabled()) return 0;
  ExclusiveLock hold(m_lock);
  if (IsPublished()) return 0;
  try {
    if (m_rulesText) {
      m_variables.ClearTexts(kMonitoredRegistryKeysVariable);
      Load();
    }
    // Published is set even when Load finds no version or no rules; only an exception leaves it
    // unset, so the next Match calls Publish again.
    m_published.store(true, std::memory_order_release);
    EngineTrace().Message(kTraceFlagMonitoringRules, Os::kTraceLevelInformation, kTraceRegistryRulesPublished,
                          "registry rules published: {} rules, version {}", m_rules.size(), m_version);
  } catch (const std::exception& error) {
    EngineTrace().Message(kTraceFlagMonitoringRules, Os::kTraceLevelError, kTraceRegistryRulesFailed,
                          "registry rules not published: {}", error.what());
  }
  return 0;
}

bool RegistryRuleSet::Load() {
  std::lock_guard parse(m_parseLock);
  // Once a parse has found a version, later calls return false without reparsing; an empty version
  // leaves m_parsed false.
  if (m_parsed) return false;
  m_version = m_rulesText ? ParseRegistryRulesXml(*m_rulesText) : std::u16string();
  m_parsed = !m_version.empty();
  if (!m_rules.empty()) {
    // The order is not a strict weak order ('?' equals everything), so a
    // stable merge sort, which stays within the vector whatever the
    // comparisons answer, sorts it.
    std::stable_sort(m_rules.begin(), m_rules.end(),
                     [](const RegistryRule& a, const RegistryRule& b) { return WildcardKeyLess(a.key, b.key); });
    // After the sort, m_searchStart is the first rule whose key is empty or does not start with
    // '*', and IndexRules indexes only the rules from there on.
    const auto firstSearchable = std::find_if(m_rules.begin(), m_rules.end(), [](const RegistryRule& rule) {
      return rule.key.empty() || rule.key.front() != u'*';
    });
    m_searchStart = static_cast<size_t>(firstSearchable - m_rules.begin());
  }
  IndexRules();
  return m_parsed;
}

void RegistryRuleSet::IndexRules() {
  m_literalKeys.clear();
  m_wildcardRules.clear();
  for (size_t i = m_searchStart; i < m_rules.size(); ++i) {
    if (HasWildcard(m_rules[i].key)) {
      m_wildcardRules.push_back(i);
    } else {
      m_literalKeys.emplace_back(LowerKey(m_rules[i].key), i);
    }
  }
  // Pairs sort by lowered text, then by index, so rules sharing a key stay in their sorted order,
  // which Match walks from lower_bound.
  std::sort(m_literalKeys.begin(), m_literalKeys.end());
}

std::u16string RegistryRuleSet::ParseRegistryRulesXml(const std::string& text) {
  KvlXmlDoc* document = XML_ParseMemory(text.data(), static_cast<int>(text.size()));
  if (document == nullptr) return {};
  // A set rather than a walk over every rule added before: a document of
  // many rules would otherwise take a time that grows with their square.
  PublishedRuleKeys published;
  // The set is seeded with the rules already held, so a key added to the filter variable earlier
  // is not added again.
  for (const RegistryRule& rule : m_rules) published.emplace(rule.action, RegistryKeyFolded(rule.key));
  std::u16string version;
  try {
    for (KvlXmlNode* node = XML_NodeFirstChild(XML_DocGetRootElement(document)); node != nullptr;
         node = XML_NodeNext(node)) {
      // A later Version element replaces an earlier one.
      if (IsElement(node, "Version")) {
        version = ReadElementText(node);
      } else if (IsElement(node, "Rule")) {
        // The RegRule texts of one Rule element are expanded and collected before any is added, so
        // an exception during expansion adds none of that element's rules.
        std::vector<std::pair<std::u16string, uint32_t>> rules;
        for (KvlXmlNode* child = XML_NodeFirstChild(node); child != nullptr; child = XML_NodeNext(child)) {
          if (!IsElement(child, "RegRule")) continue;
          char* action = XML_GetProp(child, "Action");
          if (action == nullptr) continue;
          // atoi gives 0 for a non-numeric action.
          const auto actionNumber = static_cast<uint32_t>(std::atoi(action));
          XML_Free(action);
          const std::u16string ruleText = ReadElementText(child);
          if (ruleText.empty()) continue;
          for (std::u16string& expanded : ExpandRegistryRuleText(ruleText, m_offersView)) {
            rules.emplace_back(std::move(expanded), actionNumber);
          }
        }
        for (const auto& [ruleText, action] : rules) AddRule(ruleText, action, published);
      }
    }
  } catch (...) {
    // The document is freed before rethrowing, so a failure during the walk does not leak it.
    XML_FreeDoc(document);
    throw;
  }
  XML_FreeDoc(document);
  return version;
}

void RegistryRuleSet::AddRule(std::u16string_view text, uint32_t action, PublishedRuleKeys& published) {
  RegistryRule rule;
  rule.action = action;
  // A rule text is "key|valueName=data", split at the first '|' and then at the first '='.
  // Example: "HKLM\Run|Evil=a=b" gives key "HKLM\Run", value name "Evil" and data "a=b". With no
  // '|', both tests stay empty and allow anything.
  const size_t bar = text.find(u'|');
  rule.key = std::u16string(text.substr(0, bar));
  if (bar != std::u16string_view::npos) {
    const std::u16string_view rest = text.substr(bar + 1);
    const size_t equals = rest.find(u'=');
    rule.valueName = std::u16string(rest.substr(0, equals));
    if (equals != std::u16string_view::npos) rule.data = std::u16string(rest.substr(equals + 1));
  }
  // The filter variable gets a key only for a new (action, folded key) pair, while the rule itself
  // is stored every time.
  if (published.emplace(action, RegistryKeyFolded(rule.key)).second) {
    m_variables.AddText(kMonitoredRegistryKeysVariable, rule.key);
  }
  m_rules.push_back(std::move(rule));
}

uint32_t RegistryRuleSet::Clear() {
  // The same double check as Publish applies here. A failure to clear the filter variable is
  // traced, but the rules are still dropped and the set is marked unpublished.
  if (!IsPublished()) return 0;
  ExclusiveLock hold(m_lock);
  if (!IsPublished()) return 0;
  try {
    m_variables.ClearTexts(kMonitoredRegistryKeysVariable);
  } catch (const std::exception& error) {
    EngineTrace().Message(kTraceFlagMonitoringRules, Os::kTraceLevelError, kTraceRegistryRulesFailed,
                          "registry rules not cleared from the filter: {}", error.what());
  }
  m_rules.clear();
  m_searchStart = 0;
  m_literalKeys.clear();
  m_wildcardRules.clear();
  m_published.store(false, std::memory_order_release);
  return 0;
}

bool RegistryRuleSet::Match(std::u16string_view key, std::u16string_view valueName, std::u16string_view data) {
  // Publish returns without parsing when monitoring is disabled; Match then searches the indexes
  // as they are.
  if (!IsPublished()) Publish();
  SharedLock hold(m_lock);
  const auto allows = [&](const RegistryRule& rule) {
    // Only rules with the match action count. The key must match the rule key as a wildcard
    // pattern, and the value-name and data tests follow PatternAllows.
    return rule.action == kRegistryRuleActionMatch && WholeMatch(key, rule.key) &&
           PatternAllows(rule.valueName, valueName) && PatternAllows(rule.data, data);
  };
  // The rules whose key is the key itself, ignoring case.
  if (!m_literalKeys.empty()) {
    // The lowered key finds its first equal entry by binary search; each entry with equal text is
    // tried in turn, and the first allowing rule ends the search.
    const std::u16string lowered = LowerKey(key);
    auto found = std::lower_bound(m_literalKeys.begin(), m_literalKeys.end(), lowered,
                                  [](const auto& entry, const std::u16string& text) { return entry.first < text; });
    for (; found != m_literalKeys.end() && found->first == lowered; ++found) {
      if (allows(m_rules[found->second])) return true;
    }
  }
  // Then every rule whose key holds a wildcard.
  for (const size_t index : m_wildcardRules) {
    // Wildcard rules are tried in sorted order, and the first that allows ends the search.
    if (allows(m_rules[index])) return true;
  }
  return false;
}

bool RegistryRuleSet::IsLoaded() const {
  // The parse state and version are read under the parse lock rather than m_lock, because Load
  // sets them under it.
  std::lock_guard parse(m_parseLock);
  return m_parsed;
}

std::u16string RegistryRuleSet::Version() const {
  std::lock_guard parse(m_parseLock);
  return m_version;
}

std::vector<RegistryRule> RegistryRuleSet::Rules() const {
  SharedLock hold(m_lock);
  // A copy is taken under the shared lock, so the caller can use it after the lock is released.
  return m_rules;
}

}  // namespace Vexo::Ioa
