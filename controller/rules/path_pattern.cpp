#include "controller/rules/path_pattern.h"

#include <cstddef>

#include "controller/util/text/wildcard_match.h"

namespace Vexo::Controller {

namespace {

std::vector<std::u16string_view> SplitComponents(std::u16string_view text) {
  // Sized once: a long path grown part by part costs a reallocation per
  // doubling, each touching fresh pages.
  size_t count = 1;
  for (const char16_t c : text) count += c == u'\\' ? 1 : 0;
  std::vector<std::u16string_view> parts;
  parts.reserve(count);
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == u'\\') {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool IsAnyDepth(std::u16string_view component) { return component == u"**"; }

// Whether the pattern components [first, last) match the path components
// starting at `at`, one to one.
bool SegmentMatchesAt(const std::vector<std::u16string_view>& path, size_t at,
                      const std::vector<std::u16string_view>& pattern, size_t first, size_t last) {
  for (size_t k = first; k < last; ++k) {
    if (!MatchPathComponent(path[at + (k - first)], pattern[k])) return false;
  }
  return true;
}

}  // namespace

bool MatchPathComponent(std::u16string_view component, std::u16string_view pattern) {
  // The matcher reads zero-terminated texts; components hold no NUL of
  // their own that matters (a NUL ends the text as it would on Windows).
  const std::u16string text(component);
  const std::u16string wildcard(pattern);
  // Without a prefix allowed, any answer is a whole match (a final '*'
  // answers where it stands, having taken the rest).
  return WildcardMatchW(text.c_str(), wildcard.c_str(), false) != nullptr;
}

bool MatchPathComponents(const std::vector<std::u16string_view>& path,
                         const std::vector<std::u16string_view>& pattern) {
  const size_t n = path.size();
  const size_t m = pattern.size();
  // The pattern falls into runs of wildcard components between "**"
  // components. Without a "**" the two lists pair up one to one.
  size_t firstAny = m;
  size_t lastAny = m;
  for (size_t k = 0; k < m; ++k) {
    if (IsAnyDepth(pattern[k])) {
      if (firstAny == m) firstAny = k;
      lastAny = k;
    }
  }
  if (firstAny == m) return n == m && SegmentMatchesAt(path, 0, pattern, 0, m);

  // The run before the first "**" is anchored at the start, the run after
  // the last one at the end; they may not overlap.
  const size_t headLength = firstAny;
  const size_t tailLength = m - lastAny - 1;
  if (headLength + tailLength > n) return false;
  if (!SegmentMatchesAt(path, 0, pattern, 0, firstAny)) return false;
  const size_t tailStart = n - tailLength;
  if (!SegmentMatchesAt(path, tailStart, pattern, lastAny + 1, m)) return false;

  // Each run between two "**" is placed at its leftmost fit: a later fit
  // never leaves more room to the runs after it, so no other placement
  // needs trying.
  size_t at = headLength;
  size_t k = firstAny + 1;
  while (k < lastAny) {
    if (IsAnyDepth(pattern[k])) {
      ++k;
      continue;
    }
    size_t runEnd = k;
    while (runEnd < lastAny && !IsAnyDepth(pattern[runEnd])) ++runEnd;
    const size_t length = runEnd - k;
    bool placed = false;
    while (at + length <= tailStart) {
      if (SegmentMatchesAt(path, at, pattern, k, runEnd)) {
        placed = true;
        break;
      }
      ++at;
    }
    if (!placed) return false;
    at += length;
    k = runEnd;
  }
  return true;
}

bool MatchPathPattern(std::u16string path, std::u16string pattern) {
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  for (char16_t& c : pattern) {
    if (c == u'/') c = u'\\';
  }
  // A folder text (final separator) pairs only with a folder pattern, or
  // with one whose last component is "*".
  const std::u16string_view view(pattern);
  const bool pathIsFolder = !path.empty() && path.back() == u'\\';
  const bool patternIsFolder = (!view.empty() && view.back() == u'\\') || view.ends_with(u"\\**");
  if (pathIsFolder != patternIsFolder) {
    if (!pathIsFolder || !view.ends_with(u"\\*")) return false;
  }
  return MatchPathComponents(SplitComponents(path), SplitComponents(pattern));
}

bool MatchAnyPathPattern(const std::vector<std::u16string>& patterns, std::u16string_view path) {
  for (const std::u16string& pattern : patterns) {
    if (MatchPathPattern(std::u16string(path), pattern)) return true;
  }
  return false;
}

}  // namespace Vexo::Controller
