#include "controller/util/text/wildcard_match.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "controller/util/text/process_locale.h"

namespace Vexo::Controller {

namespace {

size_t TextLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

// Units of the literal segment at `p`, up to the next '*' or the end.
size_t SegmentLength(const char16_t* p) {
  size_t n = 0;
  while (p[n] != u'\0' && p[n] != u'*') ++n;
  return n;
}

bool SegmentMatchesAt(const char16_t* text, const char16_t* segment, size_t length) {
  for (size_t j = 0; j < length; ++j) {
    if (segment[j] != u'?' && ProcessLocale::ToLower(segment[j]) != ProcessLocale::ToLower(text[j])) return false;
  }
  return true;
}

// Masks of the bit-parallel search above this many 64-bit words fall back to
// trying each position (only for segments of thousands of distinct units).
constexpr size_t kMaskWordBudget = size_t{1} << 20;

// The leftmost position in [from, n - length] where the segment matches, or
// npos. Bit-parallel (shift-and): one pass over the text, each unit lowered
// once, whatever the segment's shape.
size_t FindSegment(const char16_t* text, size_t from, size_t n, const char16_t* segment, size_t length) {
  constexpr size_t npos = static_cast<size_t>(-1);
  if (n < from || n - from < length) return npos;
  const size_t words = (length + 63) / 64;

  // One mask per distinct lowered unit of the segment; units that the
  // segment does not hold get the '?' positions only.
  // (Sorted and made unique at once: a search per unit would make a long
  // segment of many distinct units cost its length squared.)
  std::vector<char16_t> units;
  std::vector<char16_t> lowered(length);
  for (size_t j = 0; j < length; ++j) {
    lowered[j] = ProcessLocale::ToLower(segment[j]);
    if (segment[j] != u'?') units.push_back(lowered[j]);
  }
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  if (units.size() * words > kMaskWordBudget) {
    for (size_t s = from; s + length <= n; ++s) {
      if (SegmentMatchesAt(text + s, segment, length)) return s;
    }
    return npos;
  }
  std::vector<uint64_t> masks((units.size() + 1) * words, 0);  // last row: any other unit
  for (size_t j = 0; j < length; ++j) {
    const uint64_t bit = uint64_t{1} << (j % 64);
    if (segment[j] == u'?') {
      for (size_t row = 0; row <= units.size(); ++row) masks[row * words + j / 64] |= bit;
    } else {
      const size_t row = static_cast<size_t>(std::lower_bound(units.begin(), units.end(), lowered[j]) - units.begin());
      masks[row * words + j / 64] |= bit;
    }
  }

  std::vector<uint64_t> state(words, 0);
  const size_t lastWord = (length - 1) / 64;
  const uint64_t lastBit = uint64_t{1} << ((length - 1) % 64);
  for (size_t i = from; i < n; ++i) {
    const char16_t unit = ProcessLocale::ToLower(text[i]);
    const auto found = std::lower_bound(units.begin(), units.end(), unit);
    const size_t row =
        found != units.end() && *found == unit ? static_cast<size_t>(found - units.begin()) : units.size();
    const uint64_t* mask = &masks[row * words];
    for (size_t k = words; k-- > 1;) state[k] = ((state[k] << 1) | (state[k - 1] >> 63)) & mask[k];
    state[0] = ((state[0] << 1) | 1) & mask[0];
    if ((state[lastWord] & lastBit) != 0) return i + 1 - length;
  }
  return npos;
}

}  // namespace

// The answers of backtracking to the last '*' on a mismatch, found segment by
// segment: the pattern is cut at its '*'s into literal segments; the first is
// anchored at the text's start, each later one is taken at its leftmost match
// after the one before (backtracking finds exactly that position), and the
// last one without allowPrefix can only sit at the text's end. Each segment
// is searched in one pass, so no input makes the matcher quadratic.
const char16_t* WildcardMatchW(const char16_t* text, const char16_t* pattern, bool allowPrefix) {
  if (text == nullptr || pattern == nullptr) {
    return nullptr;
  }
  const size_t n = TextLength(text);
  const char16_t* p = pattern;

  size_t length = SegmentLength(p);
  if (n < length || !SegmentMatchesAt(text, p, length)) {
    return nullptr;
  }
  size_t t = length;
  p += length;
  if (*p == u'\0') {
    // No '*' at all: the text must end here unless a prefix will do.
    return t == n || allowPrefix ? text + t : nullptr;
  }

  for (;;) {
    while (*p == u'*') ++p;
    if (*p == u'\0') {
      return text + t;  // a last '*' matches where it stands
    }
    length = SegmentLength(p);
    const bool last = p[length] == u'\0';
    if (last && !allowPrefix) {
      if (n - t < length || !SegmentMatchesAt(text + (n - length), p, length)) return nullptr;
      return text + n;
    }
    const size_t at = FindSegment(text, t, n, p, length);
    if (at == static_cast<size_t>(-1)) {
      return nullptr;
    }
    t = at + length;
    if (last) {
      return text + t;
    }
    p += length;
  }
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
