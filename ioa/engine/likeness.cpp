#include "ioa/engine/likeness.h"

#include <algorithm>
#include <vector>

#include "ioa/engine/engine_text.h"
#include "platform/text/text.h"

namespace Vexo::Ioa {

namespace {

constexpr ConfusablePair kConfusableTable[] = {
#include "ioa/engine/confusable_table.inc"
};

// Every UTF-16 unit mapped to its fold, built once from the table.
const std::vector<char16_t>& FoldMap() {
  static const std::vector<char16_t> map = [] {
    std::vector<char16_t> units(0x10000);
    for (size_t unit = 0; unit < units.size(); ++unit) units[unit] = static_cast<char16_t>(unit);
    for (const ConfusablePair& pair : kConfusableTable) units[pair.from] = pair.to;
    return units;
  }();
  return map;
}

// Both measures are symmetric, so the work rows run along the shorter text:
// two rows of (shorter length + 1) cells whatever the longer text's length.
struct ShorterLonger {
  std::u16string_view shorter;
  std::u16string_view longer;
};

ShorterLonger Order(std::u16string_view a, std::u16string_view b) {
  return a.size() <= b.size() ? ShorterLonger{a, b} : ShorterLonger{b, a};
}

size_t LevenshteinDistance(std::u16string_view a, std::u16string_view b) {
  const auto [shorter, longer] = Order(a, b);
  std::vector<size_t> previous(shorter.size() + 1);
  std::vector<size_t> current(shorter.size() + 1);
  for (size_t j = 0; j <= shorter.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= longer.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= shorter.size(); ++j) {
      const size_t substitution = previous[j - 1] + (longer[i - 1] == shorter[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    previous.swap(current);
  }
  return previous[shorter.size()];
}

// The length of the longest common subsequence; the same numbers as the full
// (m + 1) x (n + 1) table, keeping only its last two rows.
size_t LongestCommonSubsequence(std::u16string_view a, std::u16string_view b) {
  const auto [shorter, longer] = Order(a, b);
  std::vector<size_t> previous(shorter.size() + 1, 0);
  std::vector<size_t> current(shorter.size() + 1, 0);
  for (size_t i = 1; i <= longer.size(); ++i) {
    for (size_t j = 1; j <= shorter.size(); ++j) {
      current[j] = longer[i - 1] == shorter[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
    }
    previous.swap(current);
  }
  return previous[shorter.size()];
}

}  // namespace

std::span<const ConfusablePair> ConfusableTable() {
  return kConfusableTable;
}

void StripDigitsAndPunctuation(std::u16string& text) {
  std::erase_if(text, [](char16_t unit) { return Text::IsDigit(unit) || Text::IsPunct(unit); });
}

void FoldConfusables(std::u16string& text) {
  const std::vector<char16_t>& map = FoldMap();
  for (char16_t& unit : text) unit = map[unit];
}

int32_t EditSimilarity(std::u16string_view a, std::u16string_view b) {
  if (a.empty() && b.empty()) return 100;
  if (a.empty() || b.empty()) return 0;
  const double distance = static_cast<double>(LevenshteinDistance(a, b));
  const double longer = static_cast<double>(std::max(a.size(), b.size()));
  return static_cast<int32_t>((1.0 - distance / longer) * 100.0);
}

int32_t LcsSimilarity(std::u16string_view a, std::u16string_view b) {
  if (a.empty() && b.empty()) return 100;
  if (a.empty() || b.empty()) return 0;
  const double common = static_cast<double>(LongestCommonSubsequence(a, b));
  return static_cast<int32_t>(2.0 * common / static_cast<double>(a.size() + b.size()) * 100.0);
}

uint32_t ComputeLikeness(std::u16string_view reference, std::u16string_view tested) {
  reference = UpToNul(reference);
  std::u16string prepared(UpToNul(tested));
  StripDigitsAndPunctuation(prepared);
  FoldConfusables(prepared);
  const auto edit = static_cast<uint32_t>(EditSimilarity(reference, prepared));
  const auto common = static_cast<uint32_t>(LcsSimilarity(reference, prepared));
  return std::max(edit, common);
}

}  // namespace Vexo::Ioa
