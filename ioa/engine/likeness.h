// Look-alike text similarity: how closely a tested text (a file or process
// name) imitates a reference text once digits, punctuation and look-alike
// characters of other scripts are set aside. Scores are percentages 0..100;
// texts end at their first NUL and are compared unit by unit, exactly.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Units are counted in this many buckets (by their low bits) for the bound
// below: merging units into buckets can only raise the count of units two
// texts have in common, so the bound stays an upper bound.
inline constexpr size_t kLikenessBuckets = 64;

// A tested text made ready once for any number of references: up to its
// first NUL, stripped, folded, and its units counted by bucket.
struct LikenessSubject {
  std::u16string prepared;
  std::array<uint32_t, kLikenessBuckets> counts{};
  uint64_t buckets = 0;  // bit b set when bucket b is not empty
};
void PrepareLikenessSubject(std::u16string_view tested, LikenessSubject& subject);

// Tested texts up to this length have the units in common they need to reach
// a reference's threshold worked out in advance.
inline constexpr size_t kLikenessTabledLength = 64;

// A reference made ready once for a threshold: up to its first NUL, with its
// units counted by bucket (non-zero buckets only), and for each tested
// length below kLikenessTabledLength the fewest units in common with which
// a score can reach the threshold (kLikenessUnreachable when none can).
inline constexpr uint8_t kLikenessUnreachable = 0xFF;
struct LikenessReference {
  std::u16string text;
  std::vector<std::pair<uint8_t, uint32_t>> counts;
  uint64_t buckets = 0;  // bit b set when bucket b is not empty
  uint32_t threshold = 0;
  std::array<uint8_t, kLikenessTabledLength> needed{};
};
LikenessReference PrepareLikenessReference(std::u16string_view reference, uint32_t threshold);

// The fewest units in common with which texts of lengths m and n (both not
// empty) can score `threshold`; kLikenessUnreachable when none can.
uint32_t LikenessCommonNeeded(size_t m, size_t n, uint32_t threshold);

// ComputeLikeness of a prepared pair.
uint32_t ComputeLikeness(const LikenessReference& reference, const LikenessSubject& subject);

// A score that ComputeLikeness of the pair never exceeds, from the lengths and
// the units in common alone: a reference whose bound is below a threshold
// cannot reach it.
uint32_t LikenessUpperBound(const LikenessReference& reference, const LikenessSubject& subject);

// The set bits of a word (inline: the bounds count two per reference).
inline size_t LikenessBitCount(uint64_t bits) {
  bits = bits - ((bits >> 1) & 0x5555555555555555);
  bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<size_t>((bits * 0x0101010101010101) >> 56);
}

// Whether the pair may score the reference's threshold or more: false only
// when the units the texts can have in common (by the buckets they fill,
// then by their bucket counts) are fewer than the score needs.
bool LikenessMayReach(const LikenessReference& reference, const LikenessSubject& subject);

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
