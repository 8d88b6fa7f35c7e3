// Regular expressions run on Boost.Regex with its ICU back end
// (boost::u32regex), compiled in the ECMAScript grammar with ^ and $ bound to
// the ends of the text and . not matching line ends, as ECMAScript has them.
//
// Why not std::wregex: its libstdc++ matcher recurses once per character of
// the text, so a long command line or script buffer under a pattern such as
// ".*x" can exhaust the stack (an 8 MB stack overflows near 30,000
// characters), and it ran 8 to 19 times slower on command lines of 64 to
// 16,384 units (bench/ioa_engine_bench.cpp). Boost's matcher keeps its state
// on the heap, bounds its work and reports a pattern it cannot decide by an
// exception, which is answered as no match.
//
// The text is matched as code points: UTF-16 surrogate pairs are joined and
// a lone surrogate stands for itself (ICU's U16_NEXT), so no text is refused.
#include "ioa/engine/rule_regex.h"

#include <boost/regex/icu.hpp>
#include <unicode/utf16.h>

#include <regex>
#include <vector>

#include "ioa/engine/engine_trace.h"

namespace Vexo::Ioa {

struct MyRegEx::Compiled {
  boost::u32regex expression;
};

namespace {

// Elements after a pattern's end that the parser may look at.
constexpr size_t kPatternPadding = 4;

struct ErrorCodeRow {
  boost::regex_constants::error_type boostCode;
  std::regex_constants::error_type standardCode;
};

// Boost's pattern errors and the standard codes of the same meaning.
const ErrorCodeRow kErrorCodes[] = {
    {boost::regex_constants::error_collate, std::regex_constants::error_collate},
    {boost::regex_constants::error_ctype, std::regex_constants::error_ctype},
    {boost::regex_constants::error_escape, std::regex_constants::error_escape},
    {boost::regex_constants::error_backref, std::regex_constants::error_backref},
    {boost::regex_constants::error_brack, std::regex_constants::error_brack},
    {boost::regex_constants::error_paren, std::regex_constants::error_paren},
    {boost::regex_constants::error_right_paren, std::regex_constants::error_paren},
    {boost::regex_constants::error_brace, std::regex_constants::error_brace},
    {boost::regex_constants::error_badbrace, std::regex_constants::error_badbrace},
    {boost::regex_constants::error_range, std::regex_constants::error_range},
    {boost::regex_constants::error_space, std::regex_constants::error_space},
    {boost::regex_constants::error_badrepeat, std::regex_constants::error_badrepeat},
    {boost::regex_constants::error_complexity, std::regex_constants::error_complexity},
    {boost::regex_constants::error_stack, std::regex_constants::error_stack},
};

std::regex_constants::error_type StandardErrorCode(boost::regex_constants::error_type code) {
  for (const ErrorCodeRow& row : kErrorCodes) {
    if (row.boostCode == code) return row.standardCode;
  }
  // Other malformed patterns (an empty alternative, a bad extension...) have
  // no standard code of their own.
  return std::regex_constants::error_badrepeat;
}

std::vector<UChar32> CodePoints(std::u16string_view text) {
  std::vector<UChar32> points;
  points.reserve(text.size());
  const auto* units = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    UChar32 point = 0;
    U16_NEXT(units, i, length, point);
    points.push_back(point);
  }
  return points;
}

template <class Run>
bool RunGuarded(const std::u16string& pattern, Run run) {
  try {
    return run();
  } catch (const std::runtime_error& error) {
    EngineTrace().Message(kTraceFlagEvaluation, Os::kTraceLevelWarning, kTraceRegexNotDecided,
                          "regular expression {} not decided: {}", pattern, error.what());
    return false;
  }
}

}  // namespace

MyRegEx::MyRegEx(std::u16string pattern, bool caseInsensitive) : m_pattern(std::move(pattern)) {
  auto flags = boost::regex_constants::ECMAScript | boost::regex_constants::no_mod_m | boost::regex_constants::no_mod_s;
  if (caseInsensitive) flags |= boost::regex_constants::icase;
  // Boost's parser looks at the element after a pattern that ends inside a
  // set ("[a-b", "[\\") before it notices the end. The pattern lies in a
  // buffer with NUL elements after its end, which it takes for a plain
  // character that neither closes nor continues anything, and then stops.
  // make_u32regex, and the constructor from iterators other than const
  // pointers, would parse a copy of their own, without them.
  std::vector<UChar32> points = CodePoints(m_pattern);
  const size_t length = points.size();
  points.resize(length + kPatternPadding, 0);
  const UChar32* begin = points.data();
  try {
    m_compiled = std::make_shared<const Compiled>(Compiled{boost::u32regex(begin, begin + length, flags)});
  } catch (const boost::regex_error& error) {
    EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelError, kTraceInvalidPattern,
                          "invalid regular expression {}: {}", m_pattern, error.what());
    throw std::regex_error(StandardErrorCode(error.code()));
  }
}

bool MyRegEx::Matches(std::u16string_view text) const {
  return RunGuarded(m_pattern, [&] {
    const std::vector<UChar32> points = CodePoints(text);
    return boost::u32regex_match(points.data(), points.data() + points.size(), m_compiled->expression);
  });
}

bool MyRegEx::Search(std::u16string_view text) const {
  return RunGuarded(m_pattern, [&] {
    const std::vector<UChar32> points = CodePoints(text);
    return boost::u32regex_search(points.data(), points.data() + points.size(), m_compiled->expression);
  });
}

}  // namespace Vexo::Ioa
