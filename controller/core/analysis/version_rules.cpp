/*
 * Reads the deciphered version-rule data into a list of rules, then answers the value of the first
 * rule whose conditions all pass a caller's test. A bounds-checked little-endian reader walks the
 * header, then each rule and its conditions. Every count is checked against the bytes left before
 * it sizes anything, and any short read throws away every rule parsed so far. LoadFromDataFile
 * feeds the deciphered buffer to the parser and frees it afterwards.
 */
#include "controller/core/analysis/version_rules.h"

#include <algorithm>

#include "controller/core/shared/core_trace.h"
#include "controller/util/config/enciphered_data_file.h"
#include "platform/maker/kvlalloc/allocator.h"

namespace Vexo::Controller {
namespace {

constexpr size_t kHeaderSize = 16;
constexpr size_t kRuleHeaderSize = 16;
constexpr size_t kConditionHeaderSize = 20;
constexpr uint32_t kDataFileExtraBytes = 4;

// A reader that knows the end of its bytes: every read fails cleanly past it.
class BoundedReader {
 public:
  explicit BoundedReader(std::span<const uint8_t> data) : m_data(data) {}

  bool ReadU32(uint32_t& value) {
    // m_position never passes the size, so the subtraction cannot wrap. With fewer than 4 bytes
    // left, the read fails without moving.
    if (m_data.size() - m_position < 4) return false;
    value = static_cast<uint32_t>(m_data[m_position]) | static_cast<uint32_t>(m_data[m_position + 1]) << 8 |
            static_cast<uint32_t>(m_data[m_position + 2]) << 16 | static_cast<uint32_t>(m_data[m_position + 3]) << 24;
    m_position += 4;
    return true;
  }

  // A NUL-terminated UTF-16 text; false when its NUL lies past the end.
  bool ReadText(std::u16string& text) {
    text.clear();
    while (m_data.size() - m_position >= 2) {
      // The low byte comes first: bytes 0x41 0x00 give u'A'.
      const auto unit = static_cast<char16_t>(m_data[m_position] | m_data[m_position + 1] << 8);
      m_position += 2;
      if (unit == u'\0') return true;
      text.push_back(unit);
    }
    // An unterminated text fails, leaving the units read so far in text.
    return false;
  }

  bool Skip(size_t bytes) {
    if (m_data.size() - m_position < bytes) return false;
    m_position += bytes;
    return true;
  }

  size_t Remaining() const { return m_data.size() - m_position; }

 private:
  std::span<const uint8_t> m_data;
  size_t m_position = 0;
};

bool ParseCondition(BoundedReader& reader, VersionRuleCondition& condition) {
  if (!reader.ReadU32(condition.selector) || !reader.ReadU32(condition.valueKind) ||
      !reader.ReadU32(condition.comparison) || !reader.ReadU32(condition.count) || !reader.Skip(4)) {
    return false;
  }
  // Non-text kinds carry a single u32, and the count read above is not used for them.
  if (condition.valueKind != kVersionRuleTextKind) return reader.ReadU32(condition.value);
  // Each text takes at least its NUL: a count beyond the bytes left is
  // refused before anything is sized by it.
  if (condition.count > reader.Remaining() / 2) return false;
  condition.texts.reserve(condition.count);
  for (uint32_t index = 0; index < condition.count; ++index) {
    std::u16string text;
    if (!reader.ReadText(text)) return false;
    condition.texts.push_back(std::move(text));
  }
  return true;
}

}  // namespace

bool VersionRuleList::ParseVersionRules(std::span<const uint8_t> data) {
  m_rules.clear();
  // Reset first, so that any failure below leaves an empty list. The header fields then keep
  // whatever was read before the failure.
  m_headerWord = 0;
  m_formatVersion = 0;
  BoundedReader reader(data);
  uint32_t ruleCount = 0;
  if (!reader.ReadU32(m_headerWord) || !reader.ReadU32(ruleCount) || !reader.ReadU32(m_formatVersion) ||
      !reader.Skip(4)) {
    CoreTrace().Message(kCoreTraceLifecycle, Os::kTraceLevelError, kCoreTraceVersionRules,
                        "version rules: the header is cut short ({} bytes)", data.size());
    return false;
  }
  // A wrong format is refused before any rule is read, and FormatVersion() still reports the value
  // found.
  if (m_formatVersion != kVersionRulesFormat) {
    CoreTrace().Message(kCoreTraceLifecycle, Os::kTraceLevelWarning, kCoreTraceVersionRules,
                        "version rules: format {} is not read", m_formatVersion);
    return false;
  }
  std::vector<VersionRule> rules;
  // Every rule takes at least its 16-byte header.
  bool intact = ruleCount <= reader.Remaining() / kRuleHeaderSize;
  for (uint32_t ruleIndex = 0; intact && ruleIndex < ruleCount; ++ruleIndex) {
    VersionRule rule;
    uint32_t conditionCount = 0;
    intact = reader.ReadU32(conditionCount) && reader.ReadU32(rule.value) && reader.Skip(8) &&
             conditionCount <= reader.Remaining() / kConditionHeaderSize;
    for (uint32_t conditionIndex = 0; intact && conditionIndex < conditionCount; ++conditionIndex) {
      VersionRuleCondition condition;
      intact = ParseCondition(reader, condition);
      if (intact) rule.conditions.push_back(std::move(condition));
    }
    // The matcher walks a rule's conditions newest first.
    std::reverse(rule.conditions.begin(), rule.conditions.end());
    if (intact) rules.push_back(std::move(rule));
  }
  if (!intact) {
    CoreTrace().Message(kCoreTraceLifecycle, Os::kTraceLevelError, kCoreTraceVersionRules,
                        "version rules: the file's counts run past its {} bytes; no rules taken", data.size());
    return false;
  }
  // Rules collect in a local vector and replace m_rules only after the whole file has parsed.
  m_rules = std::move(rules);
  CoreTrace().Message(kCoreTraceLifecycle, Os::kTraceLevelInformation, kCoreTraceVersionRules,
                      "version rules: {} rules", m_rules.size());
  return true;
}

void VersionRuleList::LoadFromDataFile() {
  uint32_t length = 0;
  char* plain = ReadEncipheredDataFile(kVersionRulesFileName, kDataFileExtraBytes, &length);
  if (plain == nullptr) {
    CoreTrace().Message(kCoreTraceLifecycle, Os::kTraceLevelInformation, kCoreTraceVersionRules,
                        "version rules: no data file");
    return;
  }
  // The result is not checked here. A rejected file leaves the list empty, because
  // ParseVersionRules cleared it first.
  ParseVersionRules(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain), length));
  // The buffer is freed after parsing. The rules hold their own strings and values, so nothing
  // points into it.
  Pfree(plain);
}

uint32_t VersionRuleList::FindMatchingRule(const ConditionTest& test) const {
  // An empty std::function matches nothing instead of being called.
  if (!test) return 0;
  for (const VersionRule& rule : m_rules) {
    // Rules are tried in file order. A rule with no conditions passes all_of at once. A rule whose
    // value is 0 cannot be told apart from no match.
    if (std::all_of(rule.conditions.begin(), rule.conditions.end(), test)) return rule.value;
  }
  return 0;
}

}  // namespace Vexo::Controller
