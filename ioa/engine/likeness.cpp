#include "ioa/engine/likeness.h"

#include <algorithm>
#include <bit>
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

// Work rows for the dynamic programmes: on the stack for the short texts
// that file and process names are, on the heap beyond.
constexpr size_t kStackRow = 64;

template <class Body>
size_t WithRows(size_t cells, Body body) {
  if (cells <= kStackRow) {
    std::array<size_t, kStackRow> previous;
    std::array<size_t, kStackRow> current;
    return body(previous.data(), current.data());
  }
  std::vector<size_t> previous(cells);
  std::vector<size_t> current(cells);
  return body(previous.data(), current.data());
}

size_t LevenshteinDistance(std::u16string_view a, std::u16string_view b) {
  const ShorterLonger texts = Order(a, b);
  const std::u16string_view shorter = texts.shorter;
  const std::u16string_view longer = texts.longer;
  return WithRows(shorter.size() + 1, [&](size_t* previous, size_t* current) {
    for (size_t j = 0; j <= shorter.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= longer.size(); ++i) {
      current[0] = i;
      for (size_t j = 1; j <= shorter.size(); ++j) {
        const size_t substitution = previous[j - 1] + (longer[i - 1] == shorter[j - 1] ? 0 : 1);
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      }
      std::swap(previous, current);
    }
    return previous[shorter.size()];
  });
}

// The length of the longest common subsequence; the same numbers as the full
// (m + 1) x (n + 1) table, keeping only its last two rows.
size_t LongestCommonSubsequence(std::u16string_view a, std::u16string_view b) {
  const ShorterLonger texts = Order(a, b);
  const std::u16string_view shorter = texts.shorter;
  const std::u16string_view longer = texts.longer;
  return WithRows(shorter.size() + 1, [&](size_t* previous, size_t* current) {
    std::fill(previous, previous + shorter.size() + 1, size_t{0});
    current[0] = 0;
    for (size_t i = 1; i <= longer.size(); ++i) {
      for (size_t j = 1; j <= shorter.size(); ++j) {
        current[j] = longer[i - 1] == shorter[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
      }
      std::swap(previous, current);
    }
    return previous[shorter.size()];
  });
}

// The two scores from their counts; both are monotonic in the count, which
// the upper bound relies on.
int32_t EditScore(size_t distance, size_t longer) {
  return static_cast<int32_t>((1.0 - static_cast<double>(distance) / static_cast<double>(longer)) * 100.0);
}

int32_t LcsScore(size_t common, size_t lengths) {
  return static_cast<int32_t>(2.0 * static_cast<double>(common) / static_cast<double>(lengths) * 100.0);
}

size_t BucketOf(char16_t unit) { return unit % kLikenessBuckets; }

}  // namespace

// Without a library call: the build targets no population-count instruction.
std::span<const ConfusablePair> ConfusableTable() { return kConfusableTable; }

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
  return EditScore(LevenshteinDistance(a, b), std::max(a.size(), b.size()));
}

int32_t LcsSimilarity(std::u16string_view a, std::u16string_view b) {
  if (a.empty() && b.empty()) return 100;
  if (a.empty() || b.empty()) return 0;
  return LcsScore(LongestCommonSubsequence(a, b), a.size() + b.size());
}

void PrepareLikenessSubject(std::u16string_view tested, LikenessSubject& subject) {
  subject.prepared.assign(UpToNul(tested));
  StripDigitsAndPunctuation(subject.prepared);
  FoldConfusables(subject.prepared);
  subject.counts.fill(0);
  subject.buckets = 0;
  for (char16_t unit : subject.prepared) {
    ++subject.counts[BucketOf(unit)];
    subject.buckets |= uint64_t{1} << BucketOf(unit);
  }
}

uint32_t LikenessCommonNeeded(size_t m, size_t n, uint32_t threshold) {
  const size_t longer = std::max(m, n);
  for (size_t common = 0; common <= std::min(m, n); ++common) {
    const auto score = static_cast<uint32_t>(std::max(EditScore(longer - common, longer), LcsScore(common, m + n)));
    if (score >= threshold) return static_cast<uint32_t>(common);
  }
  return kLikenessUnreachable;
}

LikenessReference PrepareLikenessReference(std::u16string_view reference, uint32_t threshold) {
  LikenessReference prepared{std::u16string(UpToNul(reference)), {}, 0, threshold, {}};
  const size_t m = prepared.text.size();
  for (size_t n = 1; n < kLikenessTabledLength; ++n) {
    const uint32_t needed = m == 0 ? 0 : LikenessCommonNeeded(m, n, threshold);
    prepared.needed[n] = static_cast<uint8_t>(std::min<uint32_t>(needed, kLikenessUnreachable));
  }
  std::array<uint32_t, kLikenessBuckets> counts{};
  for (char16_t unit : prepared.text) ++counts[BucketOf(unit)];
  for (size_t bucket = 0; bucket < counts.size(); ++bucket) {
    if (counts[bucket] == 0) continue;
    prepared.counts.emplace_back(static_cast<uint8_t>(bucket), counts[bucket]);
    prepared.buckets |= uint64_t{1} << bucket;
  }
  return prepared;
}

uint32_t ComputeLikeness(const LikenessReference& reference, const LikenessSubject& subject) {
  const auto edit = static_cast<uint32_t>(EditSimilarity(reference.text, subject.prepared));
  const auto common = static_cast<uint32_t>(LcsSimilarity(reference.text, subject.prepared));
  return std::max(edit, common);
}

// Every unit that two texts align without an edit, and every unit of their
// common subsequence, is a unit they have in common; so with c units in
// common the distance is at least max(m, n) - c and the subsequence at most c.
uint32_t LikenessUpperBound(const LikenessReference& reference, const LikenessSubject& subject) {
  const size_t m = reference.text.size();
  const size_t n = subject.prepared.size();
  if (m == 0 || n == 0) return 100;
  const size_t longer = std::max(m, n);
  const size_t shorter = std::min(m, n);
  size_t common = 0;
  for (const auto& [bucket, count] : reference.counts) common += std::min(count, subject.counts[bucket]);
  common = std::min(common, shorter);
  const auto edit = static_cast<uint32_t>(EditScore(longer - common, longer));
  const auto lcs = static_cast<uint32_t>(LcsScore(common, m + n));
  return std::max(edit, lcs);
}

bool LikenessMayReach(const LikenessReference& reference, const LikenessSubject& subject) {
  const size_t m = reference.text.size();
  const size_t n = subject.prepared.size();
  // Empty texts have scores of their own: computed.
  if (m == 0 || n == 0) return true;
  const uint32_t needed =
      n < kLikenessTabledLength ? reference.needed[n] : LikenessCommonNeeded(m, n, reference.threshold);
  if (needed == kLikenessUnreachable) return false;
  // At most the shorter text in common, less a unit of each bucket that
  // only one of the texts fills.
  const size_t onlyReference = LikenessBitCount(reference.buckets & ~subject.buckets);
  const size_t onlySubject = LikenessBitCount(subject.buckets & ~reference.buckets);
  if (std::min(m - std::min(m, onlyReference), n - std::min(n, onlySubject)) < needed) return false;
  size_t common = 0;
  for (const auto& [bucket, count] : reference.counts) common += std::min(count, subject.counts[bucket]);
  return common >= needed;
}

uint32_t ComputeLikeness(std::u16string_view reference, std::u16string_view tested) {
  LikenessSubject subject;
  PrepareLikenessSubject(tested, subject);
  const LikenessReference prepared{std::u16string(UpToNul(reference)), {}, 0, 0, {}};
  return ComputeLikeness(prepared, subject);
}

}  // namespace Vexo::Ioa
