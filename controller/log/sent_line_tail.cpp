#include "controller/log/sent_line_tail.h"

#include <limits>

#include "controller/util/text/text_list.h"

namespace Vexo::Controller {

namespace {

constexpr int32_t kGenericLineKind = 1;
// The kind-1 line operation type of the attacked-product line, never kept.
constexpr int32_t kAttackProductLineType = 55;

// Per kept line kind, the field (counted from 0, the kind being field 0)
// that opens its decoration group.
struct DecorationGroupRow {
  int32_t kind;
  size_t firstField;
};
constexpr DecorationGroupRow kDecorationGroups[] = {
    {1, 36},   // after the time-source code; session values and pairing value follow
    {14, 11},  // after the process uid
    {15, 8},   // after the time-source code
    {22, 26},  // after the six counters; the newer agents' network fields follow
    {26, 12},  // after the time-source code
    {27, 13},  // after the time-source code
    {30, 15},  // after the time-source code
    {31, 15},  // after the time-source code
    {42, 10},  // after the time-source code; the remote host follows
    {45, 17},  // after the repeat count
    {46, 11},  // the operation tail after the time-source code
    {47, 14},  // after the time-source code; the line ends with it
    {48, 27},  // the operation tail after the time-source code
    {52, 13},  // after the fixed "1"
};

const DecorationGroupRow* FindDecorationGroup(int32_t kind) {
  for (const DecorationGroupRow& row : kDecorationGroups) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool ParseLeadingInt32(std::string_view field, int32_t* value) {
  size_t at = 0;
  while (at < field.size() && IsSpace(field[at])) ++at;
  bool negative = false;
  if (at < field.size() && (field[at] == '+' || field[at] == '-')) {
    negative = field[at] == '-';
    ++at;
  }
  const size_t digitsStart = at;
  int64_t magnitude = 0;
  constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
    magnitude = magnitude * 10 + (field[at] - '0');
    if (magnitude > kLimit) return false;
  }
  if (at == digitsStart) return false;
  const int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > std::numeric_limits<int32_t>::max()) return false;
  *value = static_cast<int32_t>(signedValue);
  return true;
}

bool ShouldStoreLine(std::string_view line) {
  const size_t firstSeparator = line.find(';');
  if (line.empty() || firstSeparator == std::string_view::npos) return false;
  int32_t kind = 0;
  if (!ParseLeadingInt32(line.substr(0, firstSeparator), &kind)) return false;
  if (kind == kGenericLineKind) {
    const std::string_view rest = line.substr(firstSeparator + 1);
    const size_t secondSeparator = rest.find(';');
    if (secondSeparator == std::string_view::npos) return true;
    int32_t lineType = 0;
    if (!ParseLeadingInt32(rest.substr(0, secondSeparator), &lineType)) return false;
    return lineType != kAttackProductLineType;
  }
  return FindDecorationGroup(kind) != nullptr;
}

bool LocateDecorationGroup(std::string_view line, DecorationGroupSpan* span) {
  const size_t firstSeparator = line.find(';');
  int32_t kind = 0;
  if (firstSeparator == std::string_view::npos || !ParseLeadingInt32(line.substr(0, firstSeparator), &kind)) {
    return false;
  }
  const DecorationGroupRow* row = FindDecorationGroup(kind);
  if (row == nullptr) return false;
  // The ';' in front of the group's first field is the line's
  // firstField-th separator; the group needs two more after it.
  size_t separator = firstSeparator;
  for (size_t i = 1; i < row->firstField; ++i) {
    separator = line.find(';', separator + 1);
    if (separator == std::string_view::npos) return false;
  }
  size_t last = separator;
  for (int i = 0; i < 2; ++i) {
    last = line.find(';', last + 1);
    if (last == std::string_view::npos) return false;
  }
  const size_t after = line.find(';', last + 1);
  span->begin = separator;
  span->end = after == std::string_view::npos ? line.size() : after;
  return true;
}

std::string DecorationTail::Rebuilt() const { return ";" + firstList + ";" + secondList + ";" + flag; }

std::string DecorationTail::Pending() const { return ";" + firstList + ";" + secondList + ";1"; }

DecorationTail ReadDecorationTail(std::string_view text) {
  DecorationTail tail;
  std::string* fields[] = {&tail.flag, &tail.secondList, &tail.firstList};
  size_t end = text.size();
  for (std::string* field : fields) {
    const size_t separator = text.rfind(';', end == 0 ? std::string_view::npos : end - 1);
    if (end == 0 || separator == std::string_view::npos) break;
    *field = std::string(text.substr(separator + 1, end - separator - 1));
    end = separator;
  }
  return tail;
}

void MergeDecoration(DecorationTail& tail, std::string_view first, std::string_view second) {
  if (!first.empty() && first != tail.firstList) {
    tail.firstList = MergeBarListsA(tail.firstList, first);
    tail.changed = true;
  }
  if (!second.empty() && second != tail.secondList) {
    tail.secondList = MergeBarListsA(tail.secondList, second);
    tail.changed = true;
  }
  if (tail.flag == "0") tail.flag = "1";
}

}  // namespace Vexo::Controller
