// The plain backtracking wildcard matcher: on a mismatch, go back to the last
// '*' and try one position further. Its cost is path length x segment length
// on hostile input. The tests check the real matcher's answers against it and
// the wildcard benchmark times it beside the real one.
#pragma once

#include "controller/util/text/process_locale.h"

namespace Vexo::Controller::Testing {

// Where in `text` a match of `pattern` ended (`allowPrefix`: the pattern may
// match a prefix of the text), or null for no match.
inline const char16_t* BacktrackToLastStar(const char16_t* text, const char16_t* pattern, bool allowPrefix) {
  const char16_t* t = text;
  const char16_t* p = pattern;
  const char16_t* starText = nullptr;
  const char16_t* afterStar = nullptr;
  while (*t != u'\0') {
    if (*p == u'*') {
      if (p[1] == u'\0') return t;
      starText = t;
      afterStar = ++p;
      continue;
    }
    if (*p == u'\0' && allowPrefix) return t;
    if (*p != u'\0' && (*p == u'?' || ProcessLocale::ToLower(*p) == ProcessLocale::ToLower(*t))) {
      ++t;
      ++p;
      continue;
    }
    if (afterStar == nullptr) return nullptr;
    t = ++starText;
    p = afterStar;
  }
  while (*p == u'*') ++p;
  return *p == u'\0' ? t : nullptr;
}

}  // namespace Vexo::Controller::Testing
