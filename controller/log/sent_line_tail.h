// The decoration group of a sent line and the rules of the lines the R15 log
// object keeps per event id.
//
// Every line kind that can be decorated carries a group of three fields, the
// text GetLastSentText handed to its writer: a '|'-list of first decoration
// texts, a '|'-list of second decoration texts and a flag ("0" not
// decorated, "1" decorated). The group sits at a fixed field of each kind,
// and most writers append further fields after it (session values, the
// pairing value of kind 1, the network fields of kind 22), so it is found by
// its field number, never by counting from the end of the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vexo::Controller {

// Whether a line that is being sent is kept as the newest line of its event:
// kind 1 (unless its line operation type is 55) and kinds 14, 15, 22, 26,
// 27, 30, 31, 42, 45, 46, 47, 48 and 52. A kind (or the kind-1 operation
// type) that is not a decimal number in the 32-bit range is not kept.
bool ShouldStoreLine(std::string_view line);

// The leading integer of a field as a decimal conversion reads it: white
// space skipped, an optional sign, then digits up to the first other
// character. False when there is no digit or the value is outside the
// 32-bit signed range.
bool ParseLeadingInt32(std::string_view field, int32_t* value);

// Where the decoration group of a stored line lies: `begin` is the offset of
// the ';' in front of its first field, `end` the offset just after its flag
// field (the ';' that follows it, or the line's end). False when the line's
// kind carries no group or the line ends before its group is complete.
struct DecorationGroupSpan {
  size_t begin = 0;
  size_t end = 0;
};
bool LocateDecorationGroup(std::string_view line, DecorationGroupSpan* span);

// The three fields of a group and the merge of new decoration texts into
// them.
struct DecorationTail {
  std::string firstList;   // field A
  std::string secondList;  // field B
  std::string flag;
  bool changed = false;

  // ";" A ";" B ";" flag.
  std::string Rebuilt() const;
  // ";" A ";" B ";1": the pending form of the group.
  std::string Pending() const;
};

// The group read from ";A;B;flag" (the last three ';'-fields of `text`; a
// field the text does not have stays empty).
DecorationTail ReadDecorationTail(std::string_view text);

// Merges the UTF-8 decoration texts: a non-empty text that differs from its
// field is merged into it as a '|'-list (the last ten items kept) and sets
// `changed`; a flag of "0" becomes "1" without setting `changed`.
void MergeDecoration(DecorationTail& tail, std::string_view first, std::string_view second);

}  // namespace Vexo::Controller
