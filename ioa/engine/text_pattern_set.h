// A set of UTF-16 patterns searched in one pass over a text (Aho-Corasick).
//
// The rule set gathers the literal texts of the "equals", "starts with",
// "ends with" and "contains" conditions of one event text (the command line,
// say) into one set, so that an event's text is scanned once for all of
// them instead of once per condition. A scan reports, for every pattern that
// occurs, whether it occurs anywhere, at the start, at the end, or as the
// whole text.
//
// The automaton is a full transition table over the pattern alphabet: units
// that no pattern holds share one column, which leads back to the root.
// From the root, the walk passes over the units below 256 that lead back to
// it without a table step each (most units of a text start no pattern).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vexo::Ioa {

class TextPatternSet {
 public:
  // How a pattern occurs in a scanned text.
  enum Occurrence : uint8_t {
    kFound = 1,
    kAtStart = 2,
    kAtEnd = 4,
    kWhole = 8,
  };

  // Adds a non-empty pattern (a pattern added before keeps its index);
  // answers its index. Only before Build.
  uint32_t Add(std::u16string_view pattern);

  // Builds the automaton; the set is then read only. False (and nothing
  // built) when its table would pass kMaxTableCells: its patterns are then
  // left to the conditions' own comparisons.
  bool Build();

  // The most cells a transition table may have (16 MiB of them).
  static constexpr size_t kMaxTableCells = size_t{4} << 20;

  size_t PatternCount() const { return m_patterns.size(); }
  size_t NodeCount() const { return m_depth.size(); }

  // Scans `text`, calling hit(pattern index, occurrence bits) for every
  // occurrence (a pattern may be reported more than once). Answers false,
  // and stops, at the first NUL unit: texts holding one are left to the
  // conditions' own comparisons.
  template <class Hit>
  bool Scan(std::u16string_view text, Hit&& hit) const;

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  uint32_t Symbol(char16_t unit) const {
    if (unit < m_lowSymbols.size()) return m_lowSymbols[unit];
    const auto found = m_highSymbols.find(unit);
    return found == m_highSymbols.end() ? 0 : found->second;
  }

  std::vector<std::u16string> m_patterns;
  std::unordered_map<std::u16string, uint32_t> m_indexOf;

  // Built by Build.
  std::array<uint16_t, 256> m_lowSymbols{};
  std::unordered_map<char16_t, uint16_t> m_highSymbols;
  uint32_t m_stride = 1;
  std::vector<uint32_t> m_next;  // node * stride + symbol -> node
  // The same transitions as row offsets (offset + symbol -> offset), the top
  // bit set when a pattern ends at the node reached.
  std::vector<uint32_t> m_step;
  static constexpr uint32_t kEndsPattern = 0x80000000;
  std::vector<uint32_t> m_depth;       // node -> its length
  std::vector<uint32_t> m_pattern;     // node -> the pattern ending there, or kNone
  std::vector<uint32_t> m_output;      // node -> itself or its longest suffix that ends a pattern, or kNone
  std::vector<uint32_t> m_nextOutput;  // output node -> the next shorter output node, or kNone
  // Units below 256 that leave the root, and NUL (which ends a scan).
  std::array<bool, 256> m_leavesRoot{};
};

template <class Hit>
bool TextPatternSet::Scan(std::u16string_view text, Hit&& hit) const {
  if (m_step.empty()) return text.find(u'\0') == std::u16string_view::npos;
  const size_t size = text.size();
  const uint32_t* step = m_step.data();
  // The walk keeps the row offset of its node (node * stride): one load a
  // unit on the chain from one unit to the next.
  uint32_t offset = 0;
  for (size_t i = 0; i < size; ++i) {
    if (offset == 0) {
      // At the root: the units that keep the walk there change nothing.
      while (i < size && text[i] < m_leavesRoot.size() && !m_leavesRoot[text[i]]) ++i;
      if (i == size) break;
    }
    const char16_t unit = text[i];
    if (unit == u'\0') return false;
    const uint32_t next = step[offset + Symbol(unit)];
    offset = next & ~kEndsPattern;
    if ((next & kEndsPattern) == 0) continue;
    for (uint32_t out = m_output[offset / m_stride]; out != kNone; out = m_nextOutput[out]) {
      const size_t end = i + 1;
      const uint32_t length = m_depth[out];
      uint8_t bits = kFound;
      if (end == length) bits |= kAtStart;
      if (end == size) bits |= kAtEnd;
      if (end == length && end == size) bits |= kWhole;
      hit(m_pattern[out], bits);
    }
  }
  return true;
}

}  // namespace Vexo::Ioa
