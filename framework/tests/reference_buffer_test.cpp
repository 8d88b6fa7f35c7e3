// The reference buffer: an immutable counted copy of a byte block.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "framework/reference_buffer.h"
#include "framework/vexo_ptr.h"

namespace {

// Five distinct non-zero bytes, so a partial or misplaced copy shows up in the comparisons.
constexpr uint8_t kBytes[5] = {0x10, 0x20, 0x30, 0x40, 0x50};

// Changing the source after Create does not reach the buffer: data points elsewhere and still
// holds 1; the new buffer starts at a count of 1 that Adopt takes over.
TEST(ReferenceBufferTest, CreateKeepsItsOwnCopy) {
  uint8_t source[5] = {1, 2, 3, 4, 5};
  auto buffer = VexoPtr<CVexoReferenceBuffer>::Adopt(CVexoReferenceBuffer::Create(source, 5));
  ASSERT_TRUE(buffer);
  source[0] = 99;
  const CVexoReferenceBuffer::Blob* blob = buffer->GetBlob();
  EXPECT_EQ(blob->size, 5u);
  EXPECT_NE(blob->data, source);
  EXPECT_EQ(blob->data[0], 1);
  EXPECT_EQ(buffer->GetSize(), 5u);
  EXPECT_EQ(buffer->RefCountForTesting(), 1u);
}

// A zero length or a null source gives no buffer at all.
TEST(ReferenceBufferTest, CreateRefusesNoBytes) {
  EXPECT_EQ(CVexoReferenceBuffer::Create(kBytes, 0), nullptr);
  EXPECT_EQ(CVexoReferenceBuffer::Create(nullptr, 5), nullptr);
}

TEST(ReferenceBufferTest, CopyToCodes) {
  auto buffer = VexoPtr<CVexoReferenceBuffer>::Adopt(CVexoReferenceBuffer::Create(kBytes, 5));
  ASSERT_TRUE(buffer);
  // Each case gives the room passed in, the code expected, what the size slot holds afterwards and
  // whether the five bytes land in the destination.
  const struct {
    const char* name;
    bool withDestination;
    bool withSize;
    uint32_t room;
    uint32_t code;
    uint32_t sizeAfter;
    bool copied;
  } cases[] = {
      {"room of 3", true, true, 3, VEXO_E_BUFFER_TOO_SMALL, 5, false},
      {"room of 3, no destination", false, true, 3, VEXO_E_BUFFER_TOO_SMALL, 5, false},
      {"room of 5", true, true, 5, VEXO_OK, 5, true},
      {"room of 8", true, true, 8, VEXO_OK, 5, true},
      {"room of 8, no destination", false, true, 8, VEXO_E_INVALIDARG, 8, false},
      {"no size", true, false, 0, VEXO_E_INVALIDARG, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled with 0xEE so any byte written past the buffer's five shows up.
    std::array<uint8_t, 8> destination;
    destination.fill(0xEE);
    uint32_t size = c.room;
    EXPECT_EQ(buffer->CopyTo(c.withDestination ? destination.data() : nullptr, c.withSize ? &size : nullptr), c.code);
    if (c.withSize) {
      // Room 3 is set to the 5 bytes needed; room 8 with a destination becomes the 5 copied; room
      // 8 without one stays 8.
      EXPECT_EQ(size, c.sizeAfter);
    }
    const std::array<uint8_t, 8> copied = {0x10, 0x20, 0x30, 0x40, 0x50, 0xEE, 0xEE, 0xEE};
    std::array<uint8_t, 8> untouched;
    untouched.fill(0xEE);
    EXPECT_EQ(destination, c.copied ? copied : untouched);  // never more than 5 bytes
  }
}

}  // namespace
