/*
 * Tests the allocator's C-style calls. Pcalloc zero-fills its block and answers null when count
 * times size overflows size_t. Zero-size requests to Pmalloc and Pcalloc still give non-null
 * blocks, which Pfree takes back, and Pfree also accepts null. Pwcsdup copies a UTF-16 string into
 * a new block up to the first NUL and answers null for null.
 */
#include "platform/maker/kvlalloc/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

TEST(AllocatorTest, PcallocZeroesTheWholeBlock) {
  constexpr size_t kCount = 300;
  auto* words = static_cast<uint32_t*>(Pcalloc(kCount, sizeof(uint32_t)));
  ASSERT_NE(words, nullptr);
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(words[i], 0u) << "word " << i;
  }
  Pfree(words);
}

TEST(AllocatorTest, EmptyRequestsStillGiveBlocks) {
  void* fromMalloc = Pmalloc(0);
  void* fromCalloc = Pcalloc(0, 16);
  void* fromCallocZeroSize = Pcalloc(16, 0);
  EXPECT_NE(fromMalloc, nullptr);
  EXPECT_NE(fromCalloc, nullptr);
  EXPECT_NE(fromCallocZeroSize, nullptr);
  Pfree(fromMalloc);
  Pfree(fromCalloc);
  Pfree(fromCallocZeroSize);
  Pfree(nullptr);
}

// The product is checked before any memory is asked for.
TEST(AllocatorTest, PcallocRefusesProductsThatOverflow) {
  struct Case {
    size_t count;
    size_t size;
  };
  // Each product exceeds SIZE_MAX. For example, (SIZE_MAX / 2 + 1) × 2 and (SIZE_MAX / 16 + 1) ×
  // 16 both wrap to exactly 0 in size_t arithmetic.
  const Case cases[] = {
      // clang-format off
      {SIZE_MAX, 2},
      {2, SIZE_MAX},
      {SIZE_MAX / 2 + 1, 2},
      {SIZE_MAX / 16 + 1, 16},
      {SIZE_MAX, SIZE_MAX},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pcalloc(c.count, c.size), nullptr) << c.count << " x " << c.size;
  }
}

TEST(AllocatorTest, PwcsdupCopiesUpToTheNul) {
  struct Case {
    std::u16string_view text;
    std::u16string_view expected;
  };
  // The last view is 12 units long and keeps the NUL at index 6. Pwcsdup only gets c_str(), so it
  // copies "before". The emoji is a surrogate pair of two char16_t units.
  const Case cases[] = {
      {u"", u""},
      {u"C:\\Windows\\x.exe", u"C:\\Windows\\x.exe"},
      {u"Gr\u00fc\u00dfe \U0001F600", u"Gr\u00fc\u00dfe \U0001F600"},
      {std::u16string_view(u"before\0after", 12), u"before"},
  };
  for (const Case& c : cases) {
    const std::u16string source(c.text);
    char16_t* copy = Pwcsdup(source.c_str());
    ASSERT_NE(copy, nullptr);
    // The copy must be a new block, not the source pointer handed back.
    EXPECT_NE(copy, source.c_str());
    EXPECT_TRUE(std::u16string_view(copy) == c.expected);
    Pfree(copy);
  }
  EXPECT_EQ(Pwcsdup(nullptr), nullptr);
}

}  // namespace
