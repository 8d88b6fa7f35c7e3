// The file-version rules of the data file "KVXOLGwr.dat": rules of
// conditions on a process, its event or its image's version information,
// each rule with the value the matcher answers when all its conditions hold.
//
// File (deciphered, little-endian): a 16-byte header {u32 kept, u32 rule
// count, u32 format version (5), u32 reserved}; then the rules one after
// another: {u32 condition count, u32 value, u32 reserved, u32 reserved} and
// the conditions: {u32 selector, u32 value kind, u32 comparison, u32 count,
// u32 reserved}, then for value kind 1 `count` NUL-terminated UTF-16 texts,
// for any other kind one u32 value.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace Vexo::Controller {

inline constexpr char kVersionRulesFileName[] = "KVXOLGwr.dat";
inline constexpr uint32_t kVersionRulesFormat = 5;
inline constexpr uint32_t kVersionRuleTextKind = 1;

struct VersionRuleCondition {
  uint32_t selector = 0;
  uint32_t valueKind = 0;
  uint32_t comparison = 0;
  uint32_t count = 0;
  uint32_t value = 0;                 // value kinds other than 1
  std::vector<std::u16string> texts;  // value kind 1
};

struct VersionRule {
  uint32_t value = 0;
  // In the order the matcher walks them: the reverse of the file's.
  std::vector<VersionRuleCondition> conditions;
};

class VersionRuleList {
 public:
  // Fills the list from a deciphered file. A format other than 5 gives no
  // rules. A file whose counts or texts run past its end is rejected whole:
  // no rules, and nothing read beyond `data`. Answers whether rules of
  // format 5 were taken.
  bool ParseVersionRules(std::span<const uint8_t> data);

  // Reads, deciphers (4 extra header bytes) and deletes the data file of the
  // install folder and parses it; an absent or unreadable file leaves the
  // list empty.
  void LoadFromDataFile();

  // The value of the first rule whose every condition `test` accepts; 0
  // when none does.
  using ConditionTest = std::function<bool(const VersionRuleCondition&)>;
  uint32_t FindMatchingRule(const ConditionTest& test) const;

  uint32_t HeaderWord() const { return m_headerWord; }
  uint32_t RuleCount() const { return static_cast<uint32_t>(m_rules.size()); }
  uint32_t FormatVersion() const { return m_formatVersion; }
  const std::vector<VersionRule>& Rules() const { return m_rules; }

 private:
  uint32_t m_headerWord = 0;
  uint32_t m_formatVersion = 0;
  std::vector<VersionRule> m_rules;
};

}  // namespace Vexo::Controller
