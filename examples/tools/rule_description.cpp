/*
 * Compiles a JSON rule description into a signature stream. The version record comes first, then
 * one condition record per entry of "conditions", then one rule record per entry of "rules", then
 * the end record, all in list order. Every error is thrown as RuleDescriptionError, prefixed with
 * a path such as "conditions[2].operator".
 */
#include "examples/tools/rule_description.h"

#include <array>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "ioa/engine/rule_field_table.h"
#include "ioa/engine/rule_operators.h"
#include "ioa/engine/tests/stream_writer.h"
#include "platform/text/text.h"

namespace Vexo::Examples {

namespace {

using Ioa::Testing::StreamWriter;
using nlohmann::json;

struct OperatorName {
  std::string_view name;
  uint32_t code;
};

// The operator name is compared against every row of this table. A name with no row, or a non-text
// name, fails as an unknown operator.
constexpr OperatorName kOperators[] = {
    {"equals", Ioa::kOperatorEquals},
    {"ends_with", Ioa::kOperatorEndsWith},
    {"starts_with", Ioa::kOperatorStartsWith},
    {"contains", Ioa::kOperatorContains},
    {"contains_all", Ioa::kOperatorContainsAll},
    {"greater", Ioa::kOperatorGreater},
    {"greater_equal", Ioa::kOperatorGreaterEqual},
    {"less", Ioa::kOperatorLess},
    {"less_equal", Ioa::kOperatorLessEqual},
    {"in_order", Ioa::kOperatorInOrder},
};

// Parameter kinds of the stream, by the member that gives the parameter.
struct ParameterKind {
  std::string_view member;
  uint32_t kind;
};

// The one parameter member found in a condition chooses the kind code written for it. A condition
// with none of these members, or with more than one, is refused.
constexpr ParameterKind kParameterKinds[] = {
    // clang-format off
    {"number", 0},
    {"text", 4},
    {"texts", 5},
    {"pattern", 7},
    {"tag", 8},
    // clang-format on
};

[[noreturn]] void Fail(const std::string& place, const std::string& fault) {
  throw RuleDescriptionError(place + ": " + fault);
}

const json& Require(const json& object, const char* name, const std::string& place) {
  auto found = object.find(name);
  if (found == object.end()) Fail(place, std::string("missing member \"") + name + "\"");
  return *found;
}

uint32_t ReadNumber(const json& value, const std::string& place) {
  // Negative numbers and fractions are not unsigned and fail here. The 64-bit read is checked
  // before narrowing, so 4294967296 fails instead of wrapping to 0.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    Fail(place, "must be a number from 0 to 4294967295");
  }
  return value.get<uint32_t>();
}

std::u16string ReadText(const json& value, const std::string& place) {
  if (!value.is_string()) Fail(place, "must be a text");
  return Text::Utf8ToUtf16(value.get<std::string>());
}

// A value reference: the row id, and the side selector of a row that has one.
StreamWriter ValueReference(const json& field, const json* side, const std::string& place) {
  const Ioa::RuleField* row = nullptr;
  uint32_t sideSelector = 0;
  // A name is matched against rows with a non-empty name, and the first match wins. An id is
  // matched by scanning the whole table, and the last match wins.
  if (field.is_string()) {
    const std::u16string name = ReadText(field, place);
    for (const Ioa::RuleField& candidate : Ioa::RuleFieldTable()) {
      if (!candidate.name.empty() && candidate.name == name) {
        row = &candidate;
        break;
      }
    }
    if (row == nullptr) Fail(place, "no rule field is named \"" + field.get<std::string>() + "\"");
  } else {
    const uint32_t id = ReadNumber(field, place);
    for (const Ioa::RuleField& candidate : Ioa::RuleFieldTable()) {
      if (candidate.id == id) row = &candidate;
    }
    if (row == nullptr) Fail(place, "no rule field has id " + std::to_string(id));
  }

  uint32_t id = row->id;
  // An id at or above kOtherSideOffset names the other side of a row: kOtherSideOffset + 5 is
  // written as row 5 with side 1.
  if (id >= Ioa::kOtherSideOffset) {
    // The other side of a row is written as the row with side 1.
    id -= Ioa::kOtherSideOffset;
    sideSelector = 1;
  }
  const Ioa::RuleField* base = Ioa::FindRuleField(id);
  // For a row without sides a "side" member is an error. A plain field reference is written, and
  // any side selector found above is dropped.
  if (base == nullptr || !base->side) {
    if (side != nullptr) Fail(place, "the field has no side");
    return StreamWriter().Field(id);
  }
  // An explicit "side" overrides the side selector derived from an other-side id.
  if (side != nullptr) sideSelector = ReadNumber(*side, place + " side");
  return StreamWriter().SideField(id, sideSelector);
}

void WriteCondition(StreamWriter& stream, const json& condition, const std::string& place) {
  if (!condition.is_object()) Fail(place, "must be a JSON object");
  const uint32_t id = ReadNumber(Require(condition, "id", place), place + ".id");
  auto side = condition.find("side");
  const json* sideMember = side == condition.end() ? nullptr : &*side;
  const StreamWriter value = ValueReference(Require(condition, "field", place), sideMember, place + ".field");

  const json& operatorName = Require(condition, "operator", place);
  uint32_t word = std::numeric_limits<uint32_t>::max();
  for (const OperatorName& row : kOperators) {
    if (operatorName.is_string() && operatorName.get<std::string>() == row.name) word = row.code;
  }
  if (word == std::numeric_limits<uint32_t>::max()) Fail(place + ".operator", "unknown operator");
  auto caseSensitive = condition.find("case_sensitive");
  // Only a true boolean sets the bit. A missing member, a false value or a value of another type
  // leaves the comparison case-insensitive.
  if (caseSensitive != condition.end() && caseSensitive->is_boolean() && caseSensitive->get<bool>()) {
    word |= Ioa::kCaseSensitiveBit;
  }

  const ParameterKind* kind = nullptr;
  for (const ParameterKind& row : kParameterKinds) {
    if (condition.contains(row.member)) {
      if (kind != nullptr) Fail(place, "has more than one parameter");
      kind = &row;
    }
  }
  if (kind == nullptr) Fail(place, "has no parameter (number, text, texts, pattern or tag)");
  const json& given = condition.at(kind->member);
  const std::string parameterPlace = place + "." + std::string(kind->member);
  StreamWriter parameter;
  if (kind->member == "number" || kind->member == "tag") {
    parameter.Varint(ReadNumber(given, parameterPlace));
  } else if (kind->member == "texts") {
    if (!given.is_array()) Fail(parameterPlace, "must be a list of texts");
    // A list of texts is written as its count followed by each text. "number" and "tag" are
    // written as one varint, and "text" and "pattern" as one string.
    parameter.Varint(given.size());
    for (size_t index = 0; index < given.size(); ++index) {
      parameter.WString(ReadText(given[index], parameterPlace + "[" + std::to_string(index) + "]"));
    }
  } else {
    parameter.WString(ReadText(given, parameterPlace));
  }
  stream.ConditionRecord(id, value, word, kind->kind, parameter);
}

// "4F1C0001-0000-0000-0000-000000000001": the 16 bytes in the order written.
Ioa::Testing::TestRuleId ReadRuleId(const json& value, const std::string& place) {
  if (!value.is_string()) Fail(place, "must be a text");
  const std::string text = value.get<std::string>();
  Ioa::Testing::TestRuleId id{};
  size_t byte = 0;
  int pending = -1;
  for (char c : text) {
    // A '-' is skipped wherever it appears. Every other character must be a hexadecimal digit, and
    // each pair of digits fills the next byte, high digit first.
    if (c == '-') continue;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    // The byte check stops a 33rd digit before it would be written past the end of the id.
    if (digit < 0 || byte == id.size()) Fail(place, "must be 32 hexadecimal digits in groups of 8-4-4-4-12");
    if (pending < 0) {
      pending = digit;
    } else {
      id[byte++] = static_cast<uint8_t>(pending * 16 + digit);
      pending = -1;
    }
  }
  // An odd number of digits leaves a digit pending and fails here. Requiring 36 characters with 32
  // digits means exactly four dashes.
  if (byte != id.size() || pending >= 0 || text.size() != 36) {
    Fail(place, "must be 32 hexadecimal digits in groups of 8-4-4-4-12");
  }
  return id;
}

StreamWriter ReportAction(const json& report, const std::string& place) {
  const Ioa::Testing::TestRuleId id = ReadRuleId(Require(report, "rule_id", place), place + ".rule_id");
  StreamWriter action;
  action.Varint(1).Raw(std::span<const uint8_t>(id));
  auto outputs = report.find("outputs");
  // Without "outputs" the count is written as 0. Output references take no "side" member.
  if (outputs == report.end()) return action.Varint(0);
  if (!outputs->is_array()) Fail(place + ".outputs", "must be a list of fields");
  action.Varint(outputs->size());
  for (size_t index = 0; index < outputs->size(); ++index) {
    action.Append(ValueReference((*outputs)[index], nullptr, place + ".outputs[" + std::to_string(index) + "]"));
  }
  return action;
}

StreamWriter TagAction(const json& tag, const std::string& place) {
  return Ioa::Testing::WriteTagAction(ReadNumber(Require(tag, "entity", place), place + ".entity"),
                                      ReadNumber(Require(tag, "tag", place), place + ".tag"),
                                      ReadNumber(Require(tag, "lifetime_s", place), place + ".lifetime_s"));
}

void WriteRule(StreamWriter& stream, const json& rule, const std::string& place) {
  if (!rule.is_object()) Fail(place, "must be a JSON object");
  const json& when = Require(rule, "when", place);
  if (!when.is_string()) Fail(place + ".when", "must be a condition text such as \"1&(2|3)\"");
  const bool reports = rule.contains("report");
  // Comparing the two presence tests refuses both a rule with both actions and a rule with
  // neither.
  if (reports == rule.contains("tag")) Fail(place, "needs exactly one action: report or tag");
  const StreamWriter action =
      reports ? ReportAction(rule.at("report"), place + ".report") : TagAction(rule.at("tag"), place + ".tag");
  stream.RuleRecord(when.get<std::string>(), action);
}

}  // namespace

std::vector<uint8_t> CompileRuleDescription(std::string_view jsonText) {
  json description;
  try {
    // Only JSON parse errors are rewrapped here. Structural faults found later are reported
    // through Fail.
    description = json::parse(jsonText);
  } catch (const json::parse_error& error) {
    throw RuleDescriptionError(std::string("description: not valid JSON: ") + error.what());
  }
  if (!description.is_object()) Fail("description", "must be a JSON object");

  StreamWriter stream;
  stream.VersionRecord(ReadNumber(Require(description, "version", "description"), "version"));
  const json& conditions = Require(description, "conditions", "description");
  if (!conditions.is_array()) Fail("conditions", "must be a list");
  for (size_t index = 0; index < conditions.size(); ++index) {
    WriteCondition(stream, conditions[index], "conditions[" + std::to_string(index) + "]");
  }
  const json& rules = Require(description, "rules", "description");
  if (!rules.is_array()) Fail("rules", "must be a list");
  for (size_t index = 0; index < rules.size(); ++index) {
    WriteRule(stream, rules[index], "rules[" + std::to_string(index) + "]");
  }
  stream.EndRecord();
  return stream.Bytes();
}

}  // namespace Vexo::Examples
