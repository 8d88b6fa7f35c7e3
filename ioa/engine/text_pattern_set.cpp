/*
 * Builds the pattern set's automaton. Add collects distinct patterns; Build numbers their units
 * into a compact alphabet, grows a trie, and fills in failure moves breadth first so that every
 * node has a move for every symbol. It then packs the moves into m_step as row offsets with a
 * pattern-end flag, and marks the low units that leave the root; Scan walks these.
 */
#include "ioa/engine/text_pattern_set.h"

#include <algorithm>
#include <deque>
#include <map>

namespace Vexo::Ioa {

uint32_t TextPatternSet::Add(std::u16string_view pattern) {
  // A repeated pattern keeps its first index: Add("x") gives 0, Add("y") gives 1, and Add("x")
  // gives 0 again.
  const auto [found, added] = m_indexOf.try_emplace(std::u16string(pattern), static_cast<uint32_t>(m_patterns.size()));
  if (added) m_patterns.emplace_back(pattern);
  return found->second;
}

bool TextPatternSet::Build() {
  // With no patterns nothing is built; m_step stays empty and Scan only looks for NUL.
  if (m_patterns.empty()) return true;

  // The alphabet: symbol 0 stands for every unit that no pattern holds.
  std::map<char16_t, uint16_t> alphabet;
  for (const std::u16string& pattern : m_patterns) {
    for (char16_t unit : pattern) alphabet.emplace(unit, 0);
  }
  // std::map iterates units in order, so symbols run from 1 by unit: the patterns "ab" and "b"
  // give a=1, b=2 and a stride of 3.
  uint16_t symbol = 0;
  for (auto& [unit, index] : alphabet) {
    index = ++symbol;
    if (unit < m_lowSymbols.size()) {
      m_lowSymbols[unit] = index;
    } else {
      m_highSymbols.emplace(unit, index);
    }
  }
  m_stride = static_cast<uint32_t>(alphabet.size()) + 1;
  // At most one node per pattern unit, plus the root.
  size_t units = 1;
  for (const std::u16string& pattern : m_patterns) units += pattern.size();
  // Dividing, instead of multiplying units by the stride, cannot overflow. On failure the symbols
  // are reset and m_step stays empty, so Scan falls back to its NUL check.
  if (units > kMaxTableCells / m_stride) {
    m_lowSymbols.fill(0);
    m_highSymbols.clear();
    m_stride = 1;
    return false;
  }

  // The trie.
  const auto addNode = [this](uint32_t depth) {
    m_next.resize(m_next.size() + m_stride, kNone);
    m_depth.push_back(depth);
    m_pattern.push_back(kNone);
    return static_cast<uint32_t>(m_depth.size() - 1);
  };
  addNode(0);
  for (uint32_t index = 0; index < m_patterns.size(); ++index) {
    uint32_t node = 0;
    for (char16_t unit : m_patterns[index]) {
      const uint32_t cell = node * m_stride + Symbol(unit);
      if (m_next[cell] == kNone) {
        const uint32_t child = addNode(m_depth[node] + 1);
        m_next[node * m_stride + Symbol(unit)] = child;
      }
      node = m_next[node * m_stride + Symbol(unit)];
    }
    m_pattern[node] = index;
  }

  // Failure links breadth first, turning the trie into a full transition
  // table and chaining each node to the pattern ends among its suffixes.
  const size_t nodes = m_depth.size();
  std::vector<uint32_t> failure(nodes, 0);
  m_output.assign(nodes, kNone);
  m_nextOutput.assign(nodes, kNone);
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < m_stride; ++s) {
    uint32_t& child = m_next[s];
    if (child == kNone) {
      child = 0;
    } else {
      failure[child] = 0;
      queue.push_back(child);
    }
  }
  // Breadth first, a node's failure target is shallower and already done, so its row is full and
  // its m_output is set before this node reads them.
  while (!queue.empty()) {
    const uint32_t node = queue.front();
    queue.pop_front();
    const uint32_t fail = failure[node];
    const uint32_t suffixOutput = m_output[fail];
    // With "ab" and "b", node "ab" fails to node "b". It outputs itself, then "b" through
    // m_nextOutput, so one hit loop reports both patterns.
    if (m_pattern[node] != kNone) {
      m_output[node] = node;
      m_nextOutput[node] = suffixOutput;
    } else {
      m_output[node] = suffixOutput;
    }
    for (uint32_t s = 0; s < m_stride; ++s) {
      uint32_t& child = m_next[node * m_stride + s];
      if (child == kNone) {
        child = m_next[fail * m_stride + s];
      } else {
        failure[child] = m_next[fail * m_stride + s];
        queue.push_back(child);
      }
    }
  }
  m_step.resize(m_next.size());
  for (size_t cell = 0; cell < m_next.size(); ++cell) {
    const uint32_t target = m_next[cell];
    m_step[cell] = target * m_stride | (m_output[target] != kNone ? kEndsPattern : 0);
  }
  for (size_t unit = 0; unit < m_leavesRoot.size(); ++unit) {
    // Unit 0 is always marked, so the skip loop in Scan stops at NUL and the walk returns false
    // there.
    m_leavesRoot[unit] = unit == 0 || m_step[m_lowSymbols[unit]] != 0;
  }
  // Add runs only before Build, so the index map is no longer needed.
  m_indexOf.clear();
  return true;
}

}  // namespace Vexo::Ioa
