/*
 * Defines the tests that compare an event value against a rule parameter, and picks, for an
 * operator code and a parameter's class, which test runs. Each test reads the value through the
 * evaluation context, takes the parameter in the typed form its class implies, and answers false
 * when the value lacks the text, number or tag store the test needs. Text tests may upper-case the
 * value as the parameter asks, and most of them treat a NUL as the end of a text. SelectOperator
 * looks the pair up in kOperators and falls back to AlwaysFalse.
 */
#include "ioa/engine/rule_operators.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ioa/engine/engine_text.h"

namespace Vexo::Ioa {

namespace {

using Texts = std::vector<std::u16string>;

// An unchecked downcast: the caller must ask for the T that the parameter's class holds, since a
// wrong T reads the parameter as another type. Each row of kOperators pairs a class with tests
// that ask for its T, for example Text with std::u16string and TagIdList with
// std::vector<int32_t>.
template <class T>
const T& ParameterOf(const CParam& parameter) {
  return static_cast<const CTParam<T>&>(parameter).Parameter();
}

// The value's text, upper-cased when asked; null for a value of another type.
const std::u16string* ReadText(IEvalContext& context, CIValue& value, bool upper) {
  // AsValue yields null for a value that is not text, and every text test turns that into false.
  // Only the value is upper-cased; the parameter text is compared as it is stored.
  CValue<std::u16string>* text = AsValue<std::u16string>(value);
  return text != nullptr ? &text->GetValue(context, upper) : nullptr;
}

// ---- text tests ----------------------------------------------------------

bool TextEquals(std::u16string_view value, std::u16string_view parameter) { return value == parameter; }

// Compares code units exactly, NULs included; only the single-text EndsWith row uses it, while the
// list row uses TextEndsWithWide.
bool TextEndsWith(std::u16string_view value, std::u16string_view parameter) { return value.ends_with(parameter); }

// The tail of the value against the element as the platform's wide
// comparison sees them: both end at their first NUL.
bool TextEndsWithWide(std::u16string_view value, std::u16string_view parameter) {
  // The size check keeps the start of the tail from going below zero, and the tail is taken before
  // the NUL cut. Example: value "xa\0b" and element "a\0c" both cut to "a" and match here, though
  // TextEndsWith would reject them.
  return value.size() >= parameter.size() &&
         UpToNul(value.substr(value.size() - parameter.size())) == UpToNul(parameter);
}

// The first len(p) units compared, stopping at a NUL that both share.
bool TextStartsWith(std::u16string_view value, std::u16string_view parameter) {
  // The value must be at least as long as the whole parameter, even past the parameter's NUL:
  // value "ab" against "a\0x" fails here.
  if (value.size() < parameter.size()) return false;
  for (size_t i = 0; i < parameter.size(); ++i) {
    if (value[i] != parameter[i]) return false;
    // A NUL in the same place in both ends the test as a match: value "a\0yz" against "a\0x"
    // matches at the second unit. An empty parameter matches any value.
    if (value[i] == u'\0') return true;
  }
  return true;
}

// Substring search on NUL-terminated texts; the empty text is in every text.
size_t FindFrom(std::u16string_view value, std::u16string_view parameter, size_t from) {
  // `from` is a position in the NUL-cut value, and past its end the search answers npos. An empty
  // element is found at `from` itself whenever `from` lies within the value.
  return UpToNul(value).find(UpToNul(parameter), from);
}

bool TextContains(std::u16string_view value, std::u16string_view parameter) {
  return FindFrom(value, parameter, 0) != std::u16string_view::npos;
}

template <bool (*Test)(std::u16string_view, std::u16string_view)>
bool TextOperator(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const std::u16string* text = ReadText(context, value, parameter.UpperCase());
  return text != nullptr && Test(*text, ParameterOf<std::u16string>(parameter));
}

template <bool (*Test)(std::u16string_view, std::u16string_view)>
bool TextListAny(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const std::u16string* text = ReadText(context, value, parameter.UpperCase());
  if (text == nullptr) return false;
  const Texts& list = ParameterOf<Texts>(parameter);
  // any_of stops at the first element that matches; an empty list answers false.
  return std::any_of(list.begin(), list.end(), [&](const std::u16string& element) { return Test(*text, element); });
}

bool TextListContainsAll(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const std::u16string* text = ReadText(context, value, parameter.UpperCase());
  if (text == nullptr) return false;
  const Texts& list = ParameterOf<Texts>(parameter);
  // all_of over an empty list answers true, so any text value passes an empty ContainsAll list; a
  // value that is not text still fails.
  return std::all_of(list.begin(), list.end(),
                     [&](const std::u16string& element) { return TextContains(*text, element); });
}

// Each element is searched from where the previous one was found (overlaps
// allowed): {ab, b} is in "ab", {a, b} is not in "xbxa".
bool TextListInOrder(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const std::u16string* text = ReadText(context, value, parameter.UpperCase());
  if (text == nullptr) return false;
  // position keeps where the last element was found, not where it ended, so the next element may
  // start inside it: {aa, a} in "aa" finds aa at 0 and then a at 0 again, and matches. An empty
  // list matches any text.
  size_t position = 0;
  for (const std::u16string& element : ParameterOf<Texts>(parameter)) {
    position = FindFrom(*text, element, position);
    if (position == std::u16string_view::npos) return false;
  }
  return true;
}

// ---- numbers ---------------------------------------------------------------

template <class P>
bool NumberEquals(P value, P parameter) {
  return value == parameter;
}
template <class P>
bool NumberAnyBit(P value, P parameter) {
  // The parameter acts as a mask: value 0b0110 against 0b0011 passes here but fails NumberAllBits,
  // which needs every mask bit; a zero mask fails here and always passes there.
  return (value & parameter) != 0;
}
template <class P>
bool NumberAllBits(P value, P parameter) {
  return (value & parameter) == parameter;
}
template <class P>
bool NumberGreater(P value, P parameter) {
  return value > parameter;
}
template <class P>
bool NumberGreaterEqual(P value, P parameter) {
  return value >= parameter;
}
template <class P>
bool NumberLess(P value, P parameter) {
  return value < parameter;
}
template <class P>
bool NumberLessEqual(P value, P parameter) {
  return value <= parameter;
}

// The value compared at the parameter's width, unsigned.
template <class P, bool (*Test)(P, P)>
bool NumberOperator(IEvalContext& context, const CParam& parameter, CIValue& value) {
  // A value that GetNumber cannot read fails the test. The number is cut to the parameter's width
  // before comparing: under uint16_t, 65541 becomes 5 and equals a parameter of 5.
  const std::optional<uint64_t> number = value.GetNumber(context);
  return number && Test(static_cast<P>(*number), ParameterOf<P>(parameter));
}

// The value read as a byte against 0 or 1.
bool BoolEquals(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const std::optional<uint64_t> number = value.GetNumber(context);
  // Only the low byte counts: 1 and 257 both equal true, while 256 equals false.
  return number && static_cast<uint8_t>(*number) == (ParameterOf<bool>(parameter) ? 1 : 0);
}

template <class P>
bool NumberListEquals(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const std::optional<uint64_t> number = value.GetNumber(context);
  if (!number) return false;
  const std::vector<P>& list = ParameterOf<std::vector<P>>(parameter);
  // The same cut to width as in NumberOperator applies here; an empty list matches nothing.
  return std::find(list.begin(), list.end(), static_cast<P>(*number)) != list.end();
}

// ---- tags ------------------------------------------------------------------

// The value's tag store; null for no store or a value of another type.
TagSet ReadTags(IEvalContext& context, CIValue& value) {
  CValue<TagSet>* tags = AsValue<TagSet>(value);
  return tags != nullptr ? tags->Get(context) : nullptr;
}

bool TagHeld(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const TagSet tags = ReadTags(context, value);
  // The tag id is stored as int32_t and reinterpreted as uint32_t, so -1 asks for tag 4294967295.
  // TagHeld serves both Contains and ContainsAll, which mean the same thing for a single id.
  return tags && context.TagSetHolds(*tags, static_cast<uint32_t>(ParameterOf<int32_t>(parameter)));
}

bool TagListAnyHeld(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const TagSet tags = ReadTags(context, value);
  if (!tags) return false;
  for (int32_t tagId : ParameterOf<std::vector<int32_t>>(parameter)) {
    if (context.TagSetHolds(*tags, static_cast<uint32_t>(tagId))) return true;
  }
  return false;
}

bool TagListAllHeld(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const TagSet tags = ReadTags(context, value);
  const std::vector<int32_t>& tagIds = ParameterOf<std::vector<int32_t>>(parameter);
  // An empty id list fails here rather than passing, unlike TextListContainsAll.
  if (!tags || tagIds.empty()) return false;
  for (int32_t tagId : tagIds) {
    if (!context.TagSetHolds(*tags, static_cast<uint32_t>(tagId))) return false;
  }
  return true;
}

// ---- regular expressions -----------------------------------------------------

bool RegexMatches(IEvalContext& context, const CParam& parameter, CIValue& value) {
  // The expression runs on the value as stored, and the parameter's upper-case flag is not
  // applied; Equals uses Matches and Contains uses Search.
  const std::u16string* text = ReadText(context, value, false);
  return text != nullptr && ParameterOf<MyRegEx>(parameter).Matches(*text);
}

bool RegexFinds(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const std::u16string* text = ReadText(context, value, false);
  return text != nullptr && ParameterOf<MyRegEx>(parameter).Search(*text);
}

// ---- second value ------------------------------------------------------------

CIValue& SecondValueOf(const CParam& parameter) { return *ParameterOf<std::unique_ptr<CIValue>>(parameter); }

// Both sides are read with the same upper-case flag. The comparison is of whole strings, NULs
// included, unlike SecondTextContained, which cuts at the first NUL.
bool SecondTextEquals(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const std::u16string* first = ReadText(context, value, parameter.UpperCase());
  const std::u16string* second = ReadText(context, SecondValueOf(parameter), parameter.UpperCase());
  return first != nullptr && second != nullptr && *first == *second;
}

bool SecondNumberEquals(IEvalContext& context, const CParam& parameter, CIValue& value) {
  // Only values of uint32_t type take part, since AsValue answers null for any other type, so a
  // UInt16 value fails; the numbers are read with Get, not GetNumber.
  CValue<uint32_t>* first = AsValue<uint32_t>(value);
  CValue<uint32_t>* second = AsValue<uint32_t>(SecondValueOf(parameter));
  return first != nullptr && second != nullptr && first->Get(context) == second->Get(context);
}

bool SecondTextContained(IEvalContext& context, const CParam& parameter, CIValue& value) {
  const std::u16string* first = ReadText(context, value, parameter.UpperCase());
  const std::u16string* second = ReadText(context, SecondValueOf(parameter), parameter.UpperCase());
  return first != nullptr && second != nullptr && TextContains(*first, *second);
}

// The second value's type decides the equality: texts, u32 numbers, or none.
bool SecondValueEquals(IEvalContext& context, const CParam& parameter, CIValue& value) {
  // The first value must be of the second value's type too, since each helper fails on a mismatch;
  // a second value of any other type never matches.
  switch (SecondValueOf(parameter).Type()) {
    case ValueType::Text:
      return SecondTextEquals(context, parameter, value);
    case ValueType::UInt32:
      return SecondNumberEquals(context, parameter, value);
    default:
      return false;
  }
}

struct OperatorRow {
  ParamClass parameterClass;
  uint32_t code;
  OperatorFunction function;
};

using enum ParamClass;

// clang-format off
constexpr OperatorRow kOperators[] = {
  {Text,        kOperatorEquals,       &TextOperator<&TextEquals>},
  {Text,        kOperatorEndsWith,     &TextOperator<&TextEndsWith>},
  {Text,        kOperatorStartsWith,   &TextOperator<&TextStartsWith>},
  {Text,        kOperatorContains,     &TextOperator<&TextContains>},
  {TextList,    kOperatorEquals,       &TextListAny<&TextEquals>},
  {TextList,    kOperatorEndsWith,     &TextListAny<&TextEndsWithWide>},
  {TextList,    kOperatorStartsWith,   &TextListAny<&TextStartsWith>},
  {TextList,    kOperatorContains,     &TextListAny<&TextContains>},
  {TextList,    kOperatorContainsAll,  &TextListContainsAll},
  {TextList,    kOperatorInOrder,      &TextListInOrder},
  {UInt16,      kOperatorEquals,       &NumberOperator<uint16_t, &NumberEquals<uint16_t>>},
  {UInt16,      kOperatorContains,     &NumberOperator<uint16_t, &NumberAnyBit<uint16_t>>},
  {UInt16,      kOperatorContainsAll,  &NumberOperator<uint16_t, &NumberAllBits<uint16_t>>},
  {UInt16,      kOperatorGreater,      &NumberOperator<uint16_t, &NumberGreater<uint16_t>>},
  {UInt16,      kOperatorGreaterEqual, &NumberOperator<uint16_t, &NumberGreaterEqual<uint16_t>>},
  {UInt16,      kOperatorLess,         &NumberOperator<uint16_t, &NumberLess<uint16_t>>},
  {UInt16,      kOperatorLessEqual,    &NumberOperator<uint16_t, &NumberLessEqual<uint16_t>>},
  {UInt32,      kOperatorEquals,       &NumberOperator<uint32_t, &NumberEquals<uint32_t>>},
  {UInt32,      kOperatorContains,     &NumberOperator<uint32_t, &NumberAnyBit<uint32_t>>},
  {UInt32,      kOperatorContainsAll,  &NumberOperator<uint32_t, &NumberAllBits<uint32_t>>},
  {UInt32,      kOperatorGreater,      &NumberOperator<uint32_t, &NumberGreater<uint32_t>>},
  {UInt32,      kOperatorGreaterEqual, &NumberOperator<uint32_t, &NumberGreaterEqual<uint32_t>>},
  {UInt32,      kOperatorLess,         &NumberOperator<uint32_t, &NumberLess<uint32_t>>},
  {UInt32,      kOperatorLessEqual,    &NumberOperator<uint32_t, &NumberLessEqual<uint32_t>>},
  {UInt64,      kOperatorEquals,       &NumberOperator<uint64_t, &NumberEquals<uint64_t>>},
  {UInt64,      kOperatorContains,     &NumberOperator<uint64_t, &NumberAnyBit<uint64_t>>},
  {UInt64,      kOperatorContainsAll,  &NumberOperator<uint64_t, &NumberAllBits<uint64_t>>},
  {UInt64,      kOperatorGreater,      &NumberOperator<uint64_t, &NumberGreater<uint64_t>>},
  {UInt64,      kOperatorGreaterEqual, &NumberOperator<uint64_t, &NumberGreaterEqual<uint64_t>>},
  {UInt64,      kOperatorLess,         &NumberOperator<uint64_t, &NumberLess<uint64_t>>},
  {UInt64,      kOperatorLessEqual,    &NumberOperator<uint64_t, &NumberLessEqual<uint64_t>>},
  {Bool,        kOperatorEquals,       &BoolEquals},
  {UInt16List,  kOperatorEquals,       &NumberListEquals<uint16_t>},
  {UInt32List,  kOperatorEquals,       &NumberListEquals<uint32_t>},
  {UInt64List,  kOperatorEquals,       &NumberListEquals<uint64_t>},
  {TagId,       kOperatorContains,     &TagHeld},
  {TagId,       kOperatorContainsAll,  &TagHeld},
  {TagIdList,   kOperatorContains,     &TagListAnyHeld},
  {TagIdList,   kOperatorContainsAll,  &TagListAllHeld},
  {Regex,       kOperatorEquals,       &RegexMatches},
  {Regex,       kOperatorContains,     &RegexFinds},
  {SecondValue, kOperatorEquals,       &SecondValueEquals},
  {SecondValue, kOperatorContains,     &SecondTextContained},
};
// clang-format on

}  // namespace

bool AlwaysFalse(IEvalContext&, const CParam&, CIValue&) { return false; }

// The first row matching both class and code wins. A pair with no row, such as Bool with
// kOperatorContains, gets AlwaysFalse, so the result is never null and can be called without a
// check.
OperatorFunction SelectOperator(uint32_t operatorCode, const CParam& parameter) {
  for (const OperatorRow& row : kOperators) {
    if (row.parameterClass == parameter.Class() && row.code == operatorCode) return row.function;
  }
  return &AlwaysFalse;
}

}  // namespace Vexo::Ioa
