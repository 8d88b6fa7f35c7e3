// The memory stream (inline area, move to the heap, reading state) and object
// records written and read through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/basic_serializable.h"
#include "framework/tests/value_test_support.h"
#include "framework/vexo_archive.h"
#include "framework/vexo_ptr.h"

namespace {

using ValueTest::ByteVector;
using ValueTest::FillForReading;
using ValueTest::Form;
using ValueTest::StreamBytes;

// Makes bytes seed + 7·i, wrapping at 256, so neighbouring positions differ and a dropped or
// shifted byte changes the comparison; seed 1 gives 1, 8, 15, ...
ByteVector Pattern(size_t size, uint8_t seed) {
  ByteVector bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST(ArchiveStreamTest, WritesPastTheInlineAreaMoveEveryByteToTheHeap) {
  const ByteVector first = Pattern(500, 1);
  const ByteVector second = Pattern(20, 99);
  CVexoArchiveStream archive;
  EXPECT_EQ(archive.Write(first.data(), 1, 500), 500u);
  EXPECT_FALSE(archive.IsOnHeap());
  // Five items of four bytes count as 20 bytes. This write crosses the end of the inline area, so
  // the 500 inline bytes must move to the heap ahead of the new 20.
  EXPECT_EQ(archive.Write(second.data(), 4, 5), 20u);
  EXPECT_TRUE(archive.IsOnHeap());
  ASSERT_EQ(archive.GetSize(), 520u);

  ByteVector expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(StreamBytes(archive), expected);

  // Read multiplies its size and count like Write, so 520 × 1 asks for every byte once BeginRead
  // has switched the stream to reading.
  archive.BeginRead();
  ByteVector back(520);
  EXPECT_EQ(archive.Read(back.data(), 520, 1), 520u);
  EXPECT_EQ(back, expected);
}

// 512 bytes fill the inline area exactly without leaving it; the 513th is the first to move the
// stream to the heap.
TEST(ArchiveStreamTest, ExactlyTheInlineSizeStaysInline) {
  const ByteVector bytes = Pattern(513, 5);
  CVexoArchiveStream archive;
  archive.Write(bytes.data(), 1, 512);
  EXPECT_FALSE(archive.IsOnHeap());
  archive.Write(bytes.data() + 512, 1, 1);
  EXPECT_TRUE(archive.IsOnHeap());
  EXPECT_EQ(StreamBytes(archive), bytes);
}

TEST(ArchiveStreamTest, ReadFailsUntilTheStreamIsInReadingState) {
  CVexoArchiveStream archive;
  const uint8_t bytes[4] = {1, 2, 3, 4};
  archive.Write(bytes, 1, 4);
  uint8_t out[4] = {};
  EXPECT_EQ(archive.Read(out, 1, 4), 0u);
  EXPECT_EQ(archive.m_status, VEXO_E_FAIL);

  // Clears the failure left by the early read, so the failed status checked below comes only from
  // the over-long read.
  archive.m_status = VEXO_OK;
  archive.BeginRead();
  EXPECT_EQ(archive.Read(out, 1, 2), 2u);
  // Asking for more than is left moves nothing and keeps the position.
  EXPECT_EQ(archive.Read(out, 1, 3), 0u);
  EXPECT_EQ(archive.m_status, VEXO_E_FAIL);
  EXPECT_EQ(archive.GetReadPosition(), 2u);
  // The position is still 2 after the failed read, so one item of two bytes returns the last two,
  // 3 and 4.
  EXPECT_EQ(archive.Read(out, 2, 1), 2u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
}

TEST(ObjectRecordTest, NullObjectWritesNothing) {
  CVexoArchiveStream archive;
  WriteObjectToArchive(&archive, nullptr);
  EXPECT_EQ(archive.GetSize(), 0u);
}

// Records that cannot be read give a null object and status 0x80000000, and
// the holder's previous object is released.
TEST(ObjectRecordTest, UnreadableRecordsGiveNoObject) {
  // With the NUL that WideText adds, 299 units make the 300-unit name of the first case.
  const std::u16string longName(299, u'x');
  const struct {
    const char* name;
    ByteVector bytes;
  } cases[] = {
      {"name of 300 units", Form().WideText(longName).U32(0)},
      {"unregistered type", Form().WideText(u"class CNoSuchValue *").U32(0)},
      {"name cut short", Form().U32(20).Units(u"class")},
      {"no record at all", Form()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CVexoArchiveStream archive;
    FillForReading(archive, c.bytes);
    IVexoSerializable* holder = new CBasicSerializable(u"old");  // released by the read
    // A live holder rather than null lets the check below show that the failed read also writes
    // null into it.
    ReadObjectFromArchive(&archive, &holder);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(archive.m_status, VEXO_E_FAIL);
  }
}

}  // namespace
