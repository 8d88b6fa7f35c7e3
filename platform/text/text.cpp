/*
 * Implements the text module on ICU. The UTF conversions first check the length so ICU's int32_t
 * counts cannot overflow, take a direct copy when the input is pure ASCII, and otherwise call
 * ICU's substituting converters; the ANSI conversion uses a windows-1252 converter. Case mapping
 * handles ASCII directly and passes other units to ICU's simple mappings through KeepIfOneUnit, so
 * a unit always maps to one unit. Both comparisons share CompareFolded and differ only in the fold
 * applied to each unit. Character classes read ICU's general category and binary properties after
 * surrogates are ruled out, and WideTextToInt parses by hand without ICU.
 */
#include "platform/text/text.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Vexo::Text {
namespace {

// Passed to both ICU UTF converters as the substitute, so ill-formed input is written as this code
// point instead of making the call fail.
constexpr UChar32 kReplacementCharacter = 0xFFFD;

// ICU counts in int32_t; the worst-case output (3 UTF-8 bytes per UTF-16
// unit) must fit in it.
constexpr size_t kLongestConvertibleText = INT32_MAX / 3;

// Called before any buffer is sized. The limit is INT32_MAX / 3 = 715827882, and 715827882 * 3 =
// 2147483646, so even the largest Utf16ToUtf8 buffer still fits in int32_t.
void CheckConvertibleLength(size_t length) {
  if (length > kLongestConvertibleText) {
    throw std::length_error("text too long to convert");
  }
}

// Keeps a one-unit mapping only: a BMP unit whose simple mapping lies outside
// the BMP stays as it is, so the length of a mapped text never changes.
char16_t KeepIfOneUnit(char16_t unit, UChar32 mapped) {
  // Rejects a negative result, one above 0xFFFF and a surrogate result; any of these leaves the
  // input unit unchanged.
  return mapped >= 0 && mapped <= 0xFFFF && !U16_IS_SURROGATE(mapped) ? static_cast<char16_t>(mapped) : unit;
}

bool IsAscii(std::string_view text) {
  // ORs every byte together, so one byte with its top bit set pushes the total to 0x80 or more.
  // For "caf\xC3\xA9" the OR has 0x80 set and the ICU path is taken.
  uint8_t high = 0;
  for (const char byte : text) {
    high |= static_cast<uint8_t>(byte);
  }
  return high < 0x80;
}

bool IsAscii(std::u16string_view text) {
  // Same test over 16-bit units: any unit of 0x80 or above, including a surrogate, rules out the
  // direct copy.
  char16_t high = 0;
  for (const char16_t unit : text) {
    high |= unit;
  }
  return high < 0x80;
}

// Folds only 'A' to 'Z'. It is shared by ToLower's ASCII branch and by CompareNoCaseAscii, which
// is why both lower-case rather than upper-case.
char16_t FoldAscii(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

template <typename Fold>
int CompareFolded(std::u16string_view a, std::u16string_view b, Fold fold) {
  // Compares folded units as unsigned char16_t values, and the first difference decides. "_"
  // against "A" compares 0x5F with 'a' 0x61 and gives -1.
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const char16_t left = fold(a[i]);
    const char16_t right = fold(b[i]);
    if (left != right) {
      return left < right ? -1 : 1;
    }
  }
  if (a.size() == b.size()) {
    return 0;
  }
  // All common units are equal, so the shorter text orders first: "ab" against "ABC" gives -1.
  return a.size() < b.size() ? -1 : 1;
}

bool IsPunctuationOrSymbolCategory(int8_t category) {
  switch (category) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
    // Other-number is in this list, so superscripts and fractions fall under IsPunct and never
    // under IsDigit.
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  CheckConvertibleLength(text.size());
  // Every byte is below 0x80, so widening a possibly signed char to a unit cannot sign-extend.
  if (IsAscii(text)) {  // one unit per byte, unchanged
    return std::u16string(text.begin(), text.end());
  }
  // Every UTF-8 byte sequence, well-formed or replaced, gives at most one
  // UTF-16 unit per byte.
  std::u16string result(text.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(result.data(), static_cast<int32_t>(result.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), kReplacementCharacter, nullptr, &status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("UTF-8 conversion failed");
  }
  // Shrinks the buffer to the unit count ICU reported; the buffer was sized to the byte count,
  // which is never smaller.
  result.resize(static_cast<size_t>(length));
  return result;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  if (text.empty()) {
    return {};
  }
  CheckConvertibleLength(text.size());
  // Every unit is below 0x80, so narrowing each one to a char loses nothing.
  if (IsAscii(text)) {  // one byte per unit, unchanged
    std::string result(text.size(), '\0');
    std::transform(text.begin(), text.end(), result.begin(), [](char16_t unit) { return static_cast<char>(unit); });
    return result;
  }
  // At most 3 bytes per unit (a surrogate pair gives 4 bytes for 2 units).
  std::string result(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(result.data(), static_cast<int32_t>(result.size()), &length, text.data(),
                     static_cast<int32_t>(text.size()), kReplacementCharacter, nullptr, &status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("UTF-16 conversion failed");
  }
  result.resize(static_cast<size_t>(length));
  return result;
}

std::u16string AnsiToUtf16(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  CheckConvertibleLength(text.size());
  UErrorCode status = U_ZERO_ERROR;
  // A new converter is opened on each call, and unique_ptr closes it on every exit, including the
  // throw paths below.
  const std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open("windows-1252", &status), &ucnv_close);
  if (U_FAILURE(status)) {
    throw std::runtime_error("ANSI code page not available");
  }
  // A single-byte code page gives exactly one unit per byte.
  std::u16string result(text.size(), u'\0');
  // Reset so that a warning left in status by ucnv_open is not carried into the conversion call.
  status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(converter.get(), result.data(), static_cast<int32_t>(result.size()), text.data(),
                                       static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {  // the missing terminator is only a warning
    throw std::runtime_error("ANSI conversion failed");
  }
  result.resize(static_cast<size_t>(length));
  return result;
}

// ASCII maps only its letters, as the Unicode data says; the common case
// needs no lookup.
char16_t ToUpper(char16_t unit) {
  if (unit < 0x80) {
    // Subtracting 0x20 maps 'a' to 'z' onto 'A' to 'Z'; every other ASCII unit is returned
    // unchanged.
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
  }
  // Surrogates are returned before ICU is asked, so a unit from a pair is never mapped on its own.
  return U16_IS_SURROGATE(unit) ? unit : KeepIfOneUnit(unit, u_toupper(unit));
}

char16_t ToLower(char16_t unit) {
  if (unit < 0x80) {
    return FoldAscii(unit);
  }
  return U16_IS_SURROGATE(unit) ? unit : KeepIfOneUnit(unit, u_tolower(unit));
}

std::u16string ToUpper(std::u16string_view text) {
  std::u16string result(text);
  // Maps unit by unit, so both halves of a surrogate pair stay unchanged even when the pair
  // encodes a lower-case letter; the length is kept.
  for (char16_t& unit : result) {
    unit = ToUpper(unit);
  }
  return result;
}

std::u16string ToLower(std::u16string_view text) {
  std::u16string result(text);
  for (char16_t& unit : result) {
    unit = ToLower(unit);
  }
  return result;
}

std::string ToUpperNarrow(std::string_view text) {
  std::string result(text);
  for (char& byte : result) {
    // Bytes of 0x80 and above fall outside 'a' to 'z' whether char is signed or unsigned, so UTF-8
    // lead and continuation bytes are never changed.
    if (byte >= 'a' && byte <= 'z') {
      byte = static_cast<char>(byte - ('a' - 'A'));
    }
  }
  return result;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  // The lambda picks ToLower(char16_t); the overloaded name alone could not be deduced as
  // CompareFolded's Fold.
  return CompareFolded(a, b, [](char16_t unit) { return ToLower(unit); });
}

// CompareNoCase(a, b) == 0, unit by unit: equal units map alike, so only
// units that differ are mapped.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // ToLower maps one unit to one unit, so texts of different lengths can never compare equal, and
  // no mapping is needed to decide that.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal units are skipped without the ToLower call, which saves ICU lookups for the common
    // matching case.
    if (a[i] != b[i] && ToLower(a[i]) != ToLower(b[i])) {
      return false;
    }
  }
  return true;
}

int CompareNoCaseAscii(std::u16string_view a, std::u16string_view b) { return CompareFolded(a, b, FoldAscii); }

bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b) {
  // The size check runs first, so texts of different lengths are rejected without walking them.
  return a.size() == b.size() && CompareNoCaseAscii(a, b) == 0;
}

bool IsDigit(char16_t unit) { return !U16_IS_SURROGATE(unit) && u_charType(unit) == U_DECIMAL_DIGIT_NUMBER; }

bool IsPunct(char16_t unit) {
  // The Alphabetic exclusion keeps symbols such as the circled capital A (U+24B6) out of punct,
  // because IsAlpha claims them.
  return !U16_IS_SURROGATE(unit) && IsPunctuationOrSymbolCategory(u_charType(unit)) &&
         !u_hasBinaryProperty(unit, UCHAR_ALPHABETIC);
}

bool IsSpace(char16_t unit) { return !U16_IS_SURROGATE(unit) && u_hasBinaryProperty(unit, UCHAR_WHITE_SPACE); }

bool IsAlpha(char16_t unit) { return !U16_IS_SURROGATE(unit) && u_hasBinaryProperty(unit, UCHAR_ALPHABETIC); }

// Derived from the two predicates above, so alnum can never disagree with them.
bool IsAlnum(char16_t unit) { return IsAlpha(unit) || IsDigit(unit); }

int32_t WideTextToInt(std::u16string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) ++at;
  bool negative = false;
  // Only one sign is taken: in "+-3" the '-' is not a digit, so parsing stops and the result is 0.
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
    negative = text[at] == u'-';
    ++at;
  }
  // Held at one past the largest int32_t: the negative side reaches INT32_MIN.
  int64_t value = 0;
  // kLimit is 2147483648, which is one past INT32_MAX; its negation is exactly INT32_MIN.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
    value = value * 10 + (text[at] - u'0');
    // Clamping on every digit keeps a run of any length at 2147483648, so value * 10 can never
    // overflow int64_t.
    if (value > kLimit) value = kLimit;
  }
  if (negative) {
    // "-2147483648" and "-2147483649" both reach kLimit, and both negate to INT32_MIN.
    return static_cast<int32_t>(-value);
  }
  // A positive value at kLimit, from "2147483648" or longer, is held to INT32_MAX.
  return value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(value);
}

}  // namespace Vexo::Text
