#include "controller/log/log_line.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace Vexo::Controller {

namespace {

// The fields of a line's text, counted between its separators in one pass
// over the text, with a bit for each empty one; no copy per field. Only the
// first `limit` fields are looked at when a rule looks no further. Each
// separator is found with memchr: hashes, paths and command lines make
// long fields, which the C library's search crosses many bytes at a time.
struct FieldBounds {
  static constexpr size_t kKept = 32;  // fields whose emptiness is kept
  uint32_t emptyFields = 0;            // bit i: field i is empty
  size_t count = 0;
  bool complete = true;  // last field not empty and no ";;" (of a whole count)

  explicit FieldBounds(std::string_view text, size_t limit = SIZE_MAX) {
    if (limit == 0) return;
    const char* const data = text.data();
    const char* const end = data + text.size();
    for (const char* at = data; at != end;) {
      const char* const separator = static_cast<const char*>(std::memchr(at, ';', static_cast<size_t>(end - at)));
      if (separator == nullptr) break;
      if (!EndField(static_cast<size_t>(separator - data), limit)) return;
      at = separator + 1;
    }
    EndField(text.size(), limit);  // the last field runs to the end
  }
  // Bit i: field i exists and is not empty (fields below kKept).
  uint32_t FilledFields() const {
    const uint32_t present = count >= kKept ? ~uint32_t{0} : (uint32_t{1} << count) - 1;
    return present & ~emptyFields;
  }
  bool Empty(size_t index) const { return index < kKept && (emptyFields >> index & 1) != 0; }

 private:
  // Counts the field that ends at `end`; false once `limit` fields are.
  bool EndField(size_t end, size_t limit) {
    if (end == m_fieldStart) {
      complete = false;
      if (count < kKept) emptyFields |= uint32_t{1} << count;
    }
    ++count;
    m_fieldStart = end + 1;
    return count < limit;
  }

  size_t m_fieldStart = 0;
};

// One row per kind with a rule: the least field count and the fields that
// must not be empty.
struct KindRule {
  int32_t kind;
  uint8_t minFields;
  uint8_t firstFilled;               // a range of fields that must be filled
  uint8_t lastFilled;                // 0xFF: no range
  std::array<int8_t, 4> alsoFilled;  // further single fields, -1 ends
};

constexpr KindRule kKindRules[] = {
    // clang-format off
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
    // clang-format on
};

// The fields a row wants filled, one bit each.
constexpr uint32_t FilledFieldsOf(const KindRule& rule) {
  uint32_t fields = 0;
  if (rule.lastFilled != 0xFF) {
    for (uint32_t index = rule.firstFilled; index <= rule.lastFilled; ++index) fields |= uint32_t{1} << index;
  }
  for (const int8_t index : rule.alsoFilled) {
    if (index >= 0) fields |= uint32_t{1} << index;
  }
  return fields;
}

// Whether the line meets its kind's row (true for a kind without one): the
// fields are split only as far as the row looks (its least count or its
// last field, whichever is later).
bool MatchesKindRule(std::string_view line, int32_t kind) {
  // Each row's wanted fields, worked out when compiling.
  static constexpr auto kWanted = [] {
    std::array<uint32_t, std::size(kKindRules)> wanted{};
    for (size_t index = 0; index < wanted.size(); ++index) wanted[index] = FilledFieldsOf(kKindRules[index]);
    return wanted;
  }();
  for (size_t index = 0; index < std::size(kKindRules); ++index) {
    const KindRule& rule = kKindRules[index];
    if (rule.kind != kind) continue;
    const uint32_t wanted = kWanted[index];
    const size_t looked = std::max<size_t>(rule.minFields, static_cast<size_t>(std::bit_width(wanted)));
    const FieldBounds fields(line, looked);
    return fields.count >= rule.minFields && (wanted & ~fields.FilledFields()) == 0;
  }
  return true;
}

}  // namespace

int32_t LineKindOf(std::string_view line) {
  // The C library's decimal reading of the first field: blanks, a sign,
  // then digits. The reading stops at the field's ';' by itself (neither a
  // blank, a sign nor a digit), so the field's end is not searched first.
  size_t at = 0;
  const std::string_view field = line;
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
      if (index != 4 && fields.Empty(index)) return false;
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
