/*
 * Matches a file name against a ';'-separated list of wildcard patterns. PathMatchSpecW splits the
 * list and trims leading blanks, and MatchOne tests each piece, comparing case-folded through
 * Text::ToUpper.
 */
#include "platform/os/shell_paths.h"

#include <string_view>

#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

bool SameUnit(char16_t a, char16_t b) { return Vexo::Text::ToUpper(a) == Vexo::Text::ToUpper(b); }

// Iterative matching with one backtrack point: the text position after the
// last '*' moves on by one on every mismatch.
bool MatchOne(std::u16string_view text, std::u16string_view pattern) {
  if (pattern == u"*.*") {
    return true;
  }
  size_t t = 0;
  size_t p = 0;
  size_t starPattern = std::u16string_view::npos;
  size_t starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || (pattern[p] != u'*' && SameUnit(pattern[p], text[t])))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starPattern = p++;
      starText = t;
    } else if (starPattern != std::u16string_view::npos) {
      p = starPattern + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  // Trailing stars match an empty rest, so "abc" matches "abc*".
  while (p < pattern.size() && pattern[p] == u'*') {
    ++p;
  }
  return p == pattern.size();
}

}  // namespace

BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR pattern) {
  if (file == nullptr || pattern == nullptr) {
    return 0;
  }
  const std::u16string_view text(file);
  std::u16string_view rest(pattern);
  while (true) {
    while (!rest.empty() && rest.front() == u' ') {
      rest.remove_prefix(1);
    }
    const size_t separator = rest.find(u';');
    // substr with npos takes the whole remainder, so the last piece needs no separator. An empty
    // piece, as after a trailing ';', matches only an empty name.
    if (MatchOne(text, rest.substr(0, separator))) {
      return 1;
    }
    if (separator == std::u16string_view::npos) {
      return 0;
    }
    rest.remove_prefix(separator + 1);
  }
}

}  // namespace Vexo::Os
