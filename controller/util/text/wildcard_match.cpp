#include "controller/util/text/wildcard_match.h"

#include <vector>

#include "controller/util/text/process_locale.h"

namespace Vexo::Controller {

const char16_t* WildcardMatchW(const char16_t* text, const char16_t* pattern, bool allowPrefix) {
  if (text == nullptr || pattern == nullptr) {
    return nullptr;
  }
  const char16_t* t = text;
  const char16_t* p = pattern;
  const char16_t* starText = nullptr;     // text position when the last '*' was met
  const char16_t* afterStar = nullptr;    // pattern position after that '*'
  while (*t != u'\0') {
    if (*p == u'*') {
      if (p[1] == u'\0') {
        return t;
      }
      starText = t;
      afterStar = ++p;
      continue;
    }
    bool mismatch = false;
    if (*p == u'\0') {
      if (allowPrefix) {
        return t;
      }
      mismatch = true;
    } else if (*p == u'?' || ProcessLocale::ToLower(*p) == ProcessLocale::ToLower(*t)) {
      ++t;
      ++p;
    } else {
      mismatch = true;
    }
    if (mismatch) {
      if (afterStar == nullptr || *starText == u'\0') {
        return nullptr;
      }
      t = ++starText;
      p = afterStar;
    }
  }
  while (*p == u'*') {
    ++p;
  }
  return *p == u'\0' ? t : nullptr;
}

// The answers are those of trying every position for each '*' in turn, but
// found bottom-up, so the cost stays within text length x pattern length
// whatever the input: the pattern is cut into literal segments at its '*'s,
// and for each segment start (last first) the table says for every text
// position whether the rest of the text matches the rest of the pattern.
bool WildcardMatchRecursiveW(std::u16string_view text, std::u16string_view pattern) {
  if (pattern.empty()) {
    return text.empty();
  }
  const size_t n = text.size();

  // Starts of the pattern suffixes that are ever matched: 0 and each position
  // after a '*' that is not the last unit.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == u'*') starts.push_back(i + 1);
  }

  // The segment from start to the next '*' matches the text at t: literals
  // compare equal in upper case; a '?' takes its position even past the end.
  auto segmentMatches = [&](size_t start, size_t length, size_t t) {
    for (size_t j = 0; j < length; ++j) {
      const char16_t unit = pattern[start + j];
      if (unit == u'?') continue;
      if (t + j >= n || ProcessLocale::ToUpper(text[t + j]) != ProcessLocale::ToUpper(unit)) return false;
    }
    return true;
  };

  // anyFrom[k]: the suffix after the next '*' matches the text from some
  // position at or after k (an "or" over the rest of the text).
  std::vector<char> anyFrom(n + 2, 0);
  std::vector<char> matches(n + 1, 0);
  for (size_t s = starts.size(); s-- > 0;) {
    const size_t start = starts[s];
    const size_t star = pattern.find(u'*', start);
    const size_t length = (star == std::u16string_view::npos ? pattern.size() : star) - start;
    for (size_t t = 0; t <= n; ++t) {
      bool result = false;
      if (star == std::u16string_view::npos) {
        result = n - t == pattern.size() - start && segmentMatches(start, length, t);
      } else if (segmentMatches(start, length, t)) {
        if (star + 1 == pattern.size()) {
          result = true;
        } else {
          result = t + length <= n && anyFrom[t + length] != 0;
        }
      }
      matches[t] = result ? 1 : 0;
    }
    if (s == 0) return matches[0] != 0;
    anyFrom[n + 1] = 0;
    for (size_t k = n + 1; k-- > 0;) anyFrom[k] = static_cast<char>(matches[k] || anyFrom[k + 1]);
  }
  return false;
}

}  // namespace Vexo::Controller
