/*
 * TrackedRecord edits a DataControlRecord's byte image and its attached block, and sets the
 * record's modified mark when it writes a change. The flags are one 64-bit value built from two
 * 32-bit halves: AddFlags ORs bits in, while SetFlags replaces the whole value. Both skip the
 * write when the value would not change. SetBuffer copies a block under blockLock and, when that
 * block carries class counts or a rule mask, composes the record text from it. Text fields are
 * fixed-width UTF-16 areas written by SetFixedText.
 */
#include "controller/core/records/tracked_record.h"

#include <algorithm>
#include <string>
#include <vector>

#include "controller/core/records/record_setters.h"
#include "controller/util/text/text_encoding.h"
#include "managers/config_manager.h"

namespace Vexo::Controller {

void TrackedRecord::AddFlags(DataControlRecord& record, uint32_t low, uint32_t high) {
  const uint64_t flags = DataControlRecordFlags(record);
  // Shift binds tighter than OR, so high fills the upper word; high=1, low=2 ORs in
  // 0x0000000100000002. Existing bits are never cleared here.
  const uint64_t updated = flags | static_cast<uint64_t>(high) << 32 | low;
  // Returning early keeps the modified mark untouched when every requested bit is already set.
  if (updated == flags) return;
  SetImageU64(record.image, kDataControlFlagsOffset, updated);
  record.modified = 1;
}

void TrackedRecord::SetFlags(DataControlRecord& record, uint32_t low, uint32_t high) {
  // Every bit not given in low or high ends up cleared.
  const uint64_t updated = static_cast<uint64_t>(high) << 32 | low;
  if (updated == DataControlRecordFlags(record)) return;
  SetImageU64(record.image, kDataControlFlagsOffset, updated);
  record.modified = 1;
}

namespace {

void SetFixedText(DataControlRecord& record, uint32_t offset, uint32_t units, std::u16string_view text);

// Offsets of the data-control information block.
constexpr size_t kInfoBlockClassCountOffset = 4;
constexpr size_t kInfoBlockNumberOffset = 8;
constexpr size_t kInfoBlockScoreOffset = 12;
constexpr size_t kInfoBlockThresholdOffset = 13;
constexpr size_t kInfoBlockCountersOffset = 18;
constexpr size_t kInfoBlockCounterCount = 32;
constexpr size_t kInfoBlockRuleMaskOffset = 2342;
constexpr uint32_t kItemDataControlRuleNames = 0x0402A010;
constexpr size_t kInfoTextUnits = 100;

uint32_t InfoBlockU32(const std::vector<uint8_t>& block, size_t at) {
  // Little-endian read; a field that would run past the block's end yields 0 rather than a partial
  // value.
  if (at + 4 > block.size()) return 0;
  return static_cast<uint32_t>(block[at]) | static_cast<uint32_t>(block[at + 1]) << 8 |
         static_cast<uint32_t>(block[at + 2]) << 16 | static_cast<uint32_t>(block[at + 3]) << 24;
}

uint8_t InfoBlockU8(const std::vector<uint8_t>& block, size_t at) { return at < block.size() ? block[at] : 0; }

// The low word sits at 2342 and the high word at 2346, so a block shorter than 2350 bytes reads
// its high half as 0.
uint64_t InfoBlockRuleMask(const std::vector<uint8_t>& block) {
  return static_cast<uint64_t>(InfoBlockU32(block, kInfoBlockRuleMaskOffset)) |
         static_cast<uint64_t>(InfoBlockU32(block, kInfoBlockRuleMaskOffset + 4)) << 32;
}

// A score byte of 5 against a threshold byte of 7 hides the counters even when the class count is
// non-zero.
bool InfoBlockHasClassCounts(const std::vector<uint8_t>& block) {
  return InfoBlockU32(block, kInfoBlockClassCountOffset) != 0 &&
         InfoBlockU8(block, kInfoBlockScoreOffset) >= InfoBlockU8(block, kInfoBlockThresholdOffset);
}

std::string InfoDecimal(uint64_t value) { return std::to_string(value); }

// The record text from the attached block: the non-zero class counters
// ("index:count" joined by '|'), the names of the rules in the block's rule
// mask, then the block's three numbers. Fields a short block does not hold
// read as zero. Called under the record's block lock.
void ComposeInfoText(DataControlRecord& record) {
  const std::vector<uint8_t>& block = record.block;
  std::u16string text;
  if (InfoBlockHasClassCounts(block)) {
    bool first = true;
    for (size_t index = 0; index < kInfoBlockCounterCount; ++index) {
      const uint32_t count = InfoBlockU32(block, kInfoBlockCountersOffset + 4 * index);
      if (count == 0) continue;
      if (!first) text.push_back(u'|');
      first = false;
      text.append(Utf8ToUtf16(InfoDecimal(index) + ":" + InfoDecimal(count)));
    }
  }
  // The separator is written even without counters, so the later fields keep their positions.
  text.push_back(u';');
  const uint64_t mask = InfoBlockRuleMask(block);
  CConfigMgrPLG* manager = ConfigManagerInstance();
  std::vector<std::u16string> names;
  // Rule names are left out unless the manager exists, is ready and the cached lookup returns 0.
  if (mask != 0 && manager != nullptr && manager->IsReady() &&
      manager->GetCachedStringList(kItemDataControlRuleNames, &names) == 0) {
    bool first = true;
    // Bit n of the mask selects names[n]; mask 0b101 gives "names[0]|names[2]". Names past the
    // list's end are skipped.
    for (size_t position = 0; position < names.size() && position < 64; ++position) {
      if ((mask & (uint64_t{1} << position)) == 0) continue;
      if (!first) text.push_back(u'|');
      first = false;
      text.append(names[position]);
    }
  }
  // The doubled separator leaves an empty field, giving for example "3:7;A;;12;5;4".
  text.append(u";;");
  text.append(Utf8ToUtf16(InfoDecimal(InfoBlockU32(block, kInfoBlockNumberOffset)) + ";" +
                          InfoDecimal(InfoBlockU8(block, kInfoBlockScoreOffset)) + ";" +
                          InfoDecimal(InfoBlockU8(block, kInfoBlockThresholdOffset))));
  // The text is cut to 100 units here, and SetFixedText cuts it further to fit the field and its
  // NUL.
  if (text.size() > kInfoTextUnits) text.resize(kInfoTextUnits);
  SetFixedText(record, kDataControlTextOffset, kDataControlTextUnits, text);
}

}  // namespace

void TrackedRecord::SetBuffer(DataControlRecord& record, std::span<const uint8_t> data) {
  std::lock_guard hold(record.blockLock);
  if (data.empty()) {
    // Clearing a record that holds no block changes nothing.
    if (record.block.empty()) return;
    record.block.clear();
    // Releases the storage as well as the contents.
    record.block.shrink_to_fit();
    record.modified = 1;
    return;
  }
  record.block.assign(data.begin(), data.end());
  const std::vector<uint8_t>& block = record.block;
  // When neither test passes, the stored text field keeps whatever it held before.
  if (InfoBlockHasClassCounts(block) || (InfoBlockU32(block, 0) >= 4 && InfoBlockRuleMask(block) != 0)) {
    ComposeInfoText(record);
  }
  record.modified = 1;
}

namespace {

// A fixed text field of `units` UTF-16 units at `offset`: the text cut to
// leave room for its NUL, the rest of the field zeroed; marks the record.
void SetFixedText(DataControlRecord& record, uint32_t offset, uint32_t units, std::u16string_view text) {
  // With units 8 and a 10-unit text, 7 units are written and the last is zero.
  const size_t length = std::min<size_t>(text.size(), units - 1);
  for (size_t index = 0; index < units; ++index) {
    const char16_t unit = index < length ? text[index] : u'\0';
    // Low byte first, so the field holds little-endian UTF-16.
    record.image[offset + 2 * index] = static_cast<uint8_t>(unit);
    record.image[offset + 2 * index + 1] = static_cast<uint8_t>(unit >> 8);
  }
  record.modified = 1;
}

}  // namespace

void TrackedRecord::SetPath(DataControlRecord& record, std::u16string_view path) {
  SetFixedText(record, kDataControlPathOffset, kDataControlPathUnits, path);
}

void TrackedRecord::SetShortName(DataControlRecord& record, std::u16string_view text) {
  // This is the same field ComposeInfoText writes, so a later SetBuffer can replace it.
  SetFixedText(record, kDataControlTextOffset, kDataControlTextUnits, text);
}

}  // namespace Vexo::Controller
