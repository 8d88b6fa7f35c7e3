/*
 * Splits texts at delimiters, joins lists with '|' and merges two recent lists, with no state kept
 * between calls. MergeBarListsA chains the others: both '|'-lists are split with empty pieces
 * dropped, merged by MergeRecentListA, then joined again by JoinBarA.
 */
#include "controller/util/text/text_list.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace Vexo::Controller {
namespace {

// How many items a merged recent list keeps.
constexpr size_t kRecentListLength = 10;

// Shared by JoinBarW and JoinBarA: a bar goes before every item but the first, so {"a", "", "b"}
// gives "a||b" and a single item comes back unchanged.
template <typename Char>
std::basic_string<Char> JoinBar(const std::vector<std::basic_string<Char>>& items) {
  std::basic_string<Char> joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      joined += Char('|');
    }
    joined += items[i];
  }
  return joined;
}

}  // namespace

std::vector<std::u16string> SplitW(std::u16string_view text, std::u16string_view delimiter, bool keepEmpty) {
  std::vector<std::u16string> pieces;
  if (delimiter.empty()) {
    if (!text.empty()) {
      pieces.emplace_back(text);
    }
    return pieces;
  }
  size_t start = 0;
  // Each search resumes after the last delimiter; with keepEmpty false, "a||b" split at "|" gives
  // "a" and "b", since the second bar is found right at start.
  for (size_t found = text.find(delimiter); found != std::u16string_view::npos; found = text.find(delimiter, start)) {
    if (keepEmpty || found != start) {
      pieces.emplace_back(text.substr(start, found - start));
    }
    // Every caller passes a one-unit delimiter; a longer one is skipped whole.
    start = found + delimiter.size();
  }
  if (start < text.size()) {
    pieces.emplace_back(text.substr(start));
  }
  return pieces;
}

std::vector<std::string> SplitA(std::string_view text, const char* delimiters, bool keepEmpty) {
  std::vector<std::string> pieces;
  // Indexed by the byte as unsigned, so bytes above 127 never index negatively; each text byte
  // then costs one lookup.
  std::array<bool, 256> isDelimiter{};
  bool anyDelimiter = false;
  for (const char* d = delimiters; d != nullptr && *d != '\0'; ++d) {
    isDelimiter[static_cast<unsigned char>(*d)] = true;
    anyDelimiter = true;
  }
  if (!anyDelimiter) {
    if (!text.empty()) {
      pieces.emplace_back(text);
    }
    return pieces;
  }
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isDelimiter[static_cast<unsigned char>(text[i])]) {
      if (keepEmpty || i != start) {
        pieces.emplace_back(text.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  if (start < text.size()) {
    pieces.emplace_back(text.substr(start));
  }
  return pieces;
}

std::u16string JoinBarW(const std::vector<std::u16string>& items) { return JoinBar(items); }

std::string JoinBarA(const std::vector<std::string>& items) { return JoinBar(items); }

std::vector<std::string> MergeRecentListA(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Example: a {x, y, z} and b {y, w}: y is taken out of the copy of a, leaving {x, z}, then b is
  // appended for {x, z, y, w}. An item twice in b removes up to two equal items of a and stays
  // twice at the end.
  std::vector<std::string> merged = a;
  for (const std::string& item : b) {
    const auto found = std::find(merged.begin(), merged.end(), item);
    if (found != merged.end()) {
      merged.erase(found);
    }
  }
  merged.insert(merged.end(), b.begin(), b.end());
  // Drops from the front, so of 12 items the oldest 2 go.
  if (merged.size() > kRecentListLength) {
    merged.erase(merged.begin(), merged.end() - kRecentListLength);
  }
  return merged;
}

std::string MergeBarListsA(std::string_view a, std::string_view b) {
  return JoinBarA(MergeRecentListA(SplitA(a, "|", false), SplitA(b, "|", false)));
}

}  // namespace Vexo::Controller
