// Look-alike text similarity: how closely a tested text (a file or process
// name) imitates a reference text once digits, punctuation and look-alike
// characters of other scripts are set aside. Scores are percentages 0..100;
// texts end at their first NUL and are compared unit by unit, exactly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Vexo::Ioa {

// One row of the look-alike table: a UTF-16 unit and the unit it folds to.
struct ConfusablePair {
  char16_t from;
  char16_t to;
};

// The look-alike table, generated from the Unicode confusables data
// (confusable_table.inc). No unit is a source twice; no target is a source.
std::span<const ConfusablePair> ConfusableTable();

// The larger of the edit and the common-subsequence similarity of the
// reference and the tested text, after the tested text (only) has been
// stripped of digits and punctuation and folded.
uint32_t ComputeLikeness(std::u16string_view reference, std::u16string_view tested);

// Drops every unit that the C runtime's iswdigit or iswpunct accepts.
void StripDigitsAndPunctuation(std::u16string& text);

// Replaces every unit that is a source of the look-alike table by its target.
void FoldConfusables(std::u16string& text);

// 100 x (1 - Levenshtein distance / longer length), truncated; both empty:
// 100; one empty: 0.
int32_t EditSimilarity(std::u16string_view a, std::u16string_view b);

// 100 x 2 x (longest common subsequence) / (sum of lengths), truncated; both
// empty: 100; one empty: 0.
int32_t LcsSimilarity(std::u16string_view a, std::u16string_view b);

}  // namespace Vexo::Ioa
