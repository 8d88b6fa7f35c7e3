/*
 * Case-insensitive text tests built on ProcessLocale: equality lowers units, prefix and suffix
 * tests upper them unit by unit, and the exact-match branch of MatchesAnyNoCase uses the text
 * module's ASCII-only folding instead.
 */
#include "controller/util/text/text_compare.h"

#include <algorithm>

#include "controller/util/text/process_locale.h"
#include "platform/text/text.h"

namespace Vexo::Controller {

int CompareNoCaseN(std::u16string_view a, std::u16string_view b, size_t count) {
  // Each side is cut to count units first, so with count 3 "abcd" and "ABCx" compare equal; a side
  // shorter than count is taken whole.
  return ProcessLocale::CompareNoCase(a.substr(0, std::min(a.size(), count)), b.substr(0, std::min(b.size(), count)));
}

bool EqualsNoCaseW(std::u16string_view a, std::u16string_view b) { return ProcessLocale::EqualsLowerCased(a, b); }

bool EqualsNoCaseSz(std::u16string_view text, const char16_t* zeroTerminated) {
  // The null test comes first, so the view is never built from a null pointer.
  return zeroTerminated != nullptr && EqualsNoCaseW(text, zeroTerminated);
}

bool ContainsNoCaseW(const char16_t* text, const std::vector<std::u16string>& items) {
  if (text == nullptr) {
    return false;
  }
  const std::u16string_view wanted(text);
  return std::any_of(items.begin(), items.end(),
                     [wanted](const std::u16string& item) { return EqualsNoCaseW(wanted, item); });
}

bool MatchesAnyNoCase(const char16_t* text, const char16_t* const* items, uint32_t count, bool asSubstring) {
  if (text == nullptr || items == nullptr) {
    return false;
  }
  const std::u16string_view whole(text);
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i] == nullptr) {
      continue;
    }
    const std::u16string_view item(items[i]);
    if (!asSubstring) {
      if (Text::EqualsNoCaseAscii(whole, item)) {
        return true;
      }
      continue;
    }
    if (whole.empty()) {
      continue;
    }
    // An item longer than the text never enters the loop, while an empty item matches at start 0
    // of any non-empty text.
    for (size_t start = 0; start + item.size() <= whole.size(); ++start) {
      if (EqualsNoCaseW(whole.substr(start, item.size()), item)) {
        return true;
      }
    }
  }
  return false;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (prefix.size() > text.size()) {
    return false;
  }
  // Unit by unit, as ToUpperW maps, without copies.
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Units are upper-cased one at a time, so no text is copied and the test stops at the first
    // mismatch.
    if (ProcessLocale::ToUpper(text[i]) != ProcessLocale::ToUpper(prefix[i])) {
      return false;
    }
  }
  return true;
}

bool EndsWithNoCase(std::u16string_view text, const char16_t* suffix) {
  if (suffix == nullptr) {
    return false;
  }
  const std::u16string_view tail(suffix);
  if (tail.size() > text.size()) {
    return false;
  }
  // The length check above keeps this subtraction from wrapping.
  const std::u16string_view end = text.substr(text.size() - tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (ProcessLocale::ToUpper(end[i]) != ProcessLocale::ToUpper(tail[i])) {
      return false;
    }
  }
  return true;
}

bool StartsWithW(std::u16string_view text, std::u16string_view prefix) {
  return prefix.size() <= text.size() && text.substr(0, prefix.size()) == prefix;
}

std::u16string ToUpperW(std::u16string_view text) { return ProcessLocale::ToUpper(text); }

std::u16string ToLowerW(std::u16string_view text) { return ProcessLocale::ToLower(text); }

void TrimTrailingSpacesW(std::u16string& text) {
  const size_t last = text.find_last_not_of(u' ');
  // A text of only spaces gives npos and is emptied; otherwise everything after the last non-space
  // is erased.
  text.erase(last == std::u16string::npos ? 0 : last + 1);
}

}  // namespace Vexo::Controller
