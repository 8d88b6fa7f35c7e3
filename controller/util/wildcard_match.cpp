/*
 * Matches text against patterns where '*' stands for any run of characters and '?' for any single
 * character, ignoring case through ProcessLocale. WildcardMatchW walks both strings once and, on a
 * mismatch, retries from one character further past the last '*'. WildcardMatchRecursiveW instead
 * recurses at each '*' over every remaining text suffix.
 */
#include "controller/util/wildcard_match.h"

#include "controller/util/process_locale.h"

namespace Vexo::Controller {

// Returns a pointer into text where matching stopped, or nullptr on no match or null input.
// Example: text "abc" with pattern "a*" returns a pointer to "bc".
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
      // A '*' that ends the pattern takes the rest of the text, so the match is decided here.
      if (p[1] == u'\0') {
        return t;
      }
      starText = t;
      afterStar = ++p;
      continue;
    }
    bool mismatch = false;
    if (*p == u'\0') {
      // With allowPrefix, the pattern running out before the text is a match. The rest of the text
      // is returned.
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
      // Backtracking lets the last '*' take one more text character, then retries the pattern
      // after it.
      t = ++starText;
      p = afterStar;
    }
  }
  // Trailing stars match the empty end of the text.
  while (*p == u'*') {
    ++p;
  }
  return *p == u'\0' ? t : nullptr;
}

// Compares pattern[i] with text[i] by position, ignoring case through ToUpper, and returns true or
// false.
bool WildcardMatchRecursiveW(std::u16string_view text, std::u16string_view pattern) {
  if (pattern.empty()) {
    return text.empty();
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char16_t unit = pattern[i];
    if (unit == u'*') {
      if (i + 1 == pattern.size()) {
        return true;
      }
      if (i > text.size()) {
        return false;
      }
      const std::u16string_view rest = pattern.substr(i + 1);
      // k starts at i because the first i text units were already matched. k == text.size() tries
      // an empty remainder.
      for (size_t k = i; k <= text.size(); ++k) {
        if (WildcardMatchRecursiveW(text.substr(k), rest)) {
          return true;
        }
      }
      return false;
    }
    if (unit == u'?') {
      continue;
    }
    if (i >= text.size() || ProcessLocale::ToUpper(text[i]) != ProcessLocale::ToUpper(unit)) {
      return false;
    }
  }
  // A '?' past the end of the text is skipped in the loop, so the lengths are checked here.
  // Example: "a" against "a?" is false.
  return text.size() == pattern.size();
}

}  // namespace Vexo::Controller
