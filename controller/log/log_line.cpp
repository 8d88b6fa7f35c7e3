#include "controller/log/log_line.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <cstring>

namespace Vexo::Controller {

namespace {

// Field bounds over the line's text; no copy per field. At most as many
// fields as a rule looks at are kept, and the count of all of them, or of
// the first `limit` when the rule looks no further.
struct FieldBounds {
  static constexpr size_t kKept = 24;
  std::array<std::string_view, kKept> fields{};
  size_t count = 0;
  bool complete = true;  // last field not empty and no ";;" (of a whole count)

  explicit FieldBounds(std::string_view text, size_t limit = SIZE_MAX) {
    const char* at = text.data();
    const char* const end = at + text.size();
    while (count < limit) {
      const auto* separator = static_cast<const char*>(std::memchr(at, ';', static_cast<size_t>(end - at)));
      const char* const fieldEnd = separator != nullptr ? separator : end;
      if (count < kKept) fields[count] = std::string_view(at, static_cast<size_t>(fieldEnd - at));
      ++count;
      if (fieldEnd == at) complete = false;
      if (separator == nullptr) break;
      at = separator + 1;
    }
  }
  bool Filled(size_t index) const { return index < count && index < kKept && !fields[index].empty(); }
  bool FilledRange(size_t first, size_t last) const {
    for (size_t index = first; index <= last; ++index) {
      if (!Filled(index)) return false;
    }
    return true;
  }
};

// One row per kind with a rule: the least field count and the fields that
// must not be empty.
struct KindRule {
  int32_t kind;
  uint8_t minFields;
  uint8_t firstFilled;   // a range of fields that must be filled
  uint8_t lastFilled;    // 0xFF: no range
  std::array<int8_t, 4> alsoFilled;  // further single fields, -1 ends
};

constexpr KindRule kKindRules[] = {
    {1, 8, 1, 1, {4, 6, 7, -1}},
    {5, 14, 0, 7, {13, -1, -1, -1}},
    {12, 4, 1, 3, {-1, -1, -1, -1}},
    {14, 7, 4, 4, {6, -1, -1, -1}},
    {15, 6, 0, 5, {-1, -1, -1, -1}},
    {22, 9, 0, 8, {-1, -1, -1, -1}},
    {26, 9, 0, 8, {-1, -1, -1, -1}},
    {27, 7, 0, 6, {-1, -1, -1, -1}},
    {42, 11, 0, 9, {-1, -1, -1, -1}},
    {99, 21, 0, 15, {17, 18, 19, 20}},
    {199, 21, 0, 15, {17, 18, 19, 20}},
};

// Whether the line meets its kind's row (true for a kind without one): the
// fields are split only as far as the row looks (its least count or its
// last field, whichever is later).
bool MatchesKindRule(std::string_view line, int32_t kind) {
  for (const KindRule& rule : kKindRules) {
    if (rule.kind != kind) continue;
    size_t looked = rule.minFields;
    if (rule.lastFilled != 0xFF) looked = std::max<size_t>(looked, size_t{rule.lastFilled} + 1);
    for (const int8_t index : rule.alsoFilled) {
      if (index >= 0) looked = std::max<size_t>(looked, static_cast<size_t>(index) + 1);
    }
    const FieldBounds fields(line, looked);
    if (fields.count < rule.minFields) return false;
    if (rule.lastFilled != 0xFF && !fields.FilledRange(rule.firstFilled, rule.lastFilled)) return false;
    for (const int8_t index : rule.alsoFilled) {
      if (index >= 0 && !fields.Filled(static_cast<size_t>(index))) return false;
    }
    return true;
  }
  return true;
}

}  // namespace

int32_t LineKindOf(std::string_view line) {
  // The C library's decimal reading: blanks, a sign, then digits.
  size_t at = 0;
  const size_t end = line.find(';');
  const std::string_view field = line.substr(0, end);
  while (at < field.size() && (field[at] == ' ' || field[at] == '\t')) ++at;
  bool negative = false;
  if (at < field.size() && (field[at] == '-' || field[at] == '+')) negative = field[at++] == '-';
  int64_t value = 0;
  while (at < field.size() && field[at] >= '0' && field[at] <= '9' && value < 0x80000000LL) {
    value = value * 10 + (field[at++] - '0');
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool ValidateLogLine(std::string_view line) {
  const int32_t kind = LineKindOf(line);
  if (kind < 1 || kind > 199) return true;
  const bool wholeLine = kind == 4 || kind == 13 || kind == 25 || kind == 40 || kind == 41 || kind == 50;
  if (!wholeLine) return MatchesKindRule(line, kind);

  const FieldBounds fields(line);
  if (kind == 4) {
    for (size_t index = 0; index < fields.count && index < FieldBounds::kKept; ++index) {
      if (index != 4 && fields.fields[index].empty()) return false;
    }
    // Fields beyond the kept ones: any empty one shows as ";;" or a trailing ';'.
    if (fields.count > FieldBounds::kKept) {
      size_t start = 0;
      for (size_t index = 0; index < FieldBounds::kKept; ++index) start = line.find(';', start) + 1;
      const std::string_view rest = line.substr(start - 1);
      if (rest.find(";;") != std::string_view::npos || line.back() == ';') return false;
    }
    return true;
  }
  return fields.complete;
}

}  // namespace Vexo::Controller
