/*
 * Checks the stream reader against hand-written bytes and against bytes built by the test
 * StreamWriter. It covers base-127 varints and their wrap at 64 bits, narrower integers cut from a
 * varint, count-prefixed strings and UTF-8 wide strings, lists, bounded sub-readers, and failure
 * on short input. Each test builds a reader over a byte range and calls Read methods in stream
 * order. It then checks the values, the position or AtEnd, and the Failed state, which stays set
 * once a read fails. ReaderOf lets a test cut bytes to any length, while StreamWriter::Reader
 * reads a writer's own buffer.
 */
#include "ioa/engine/stream_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ioa/engine/tests/stream_writer.h"

namespace Vexo::Ioa {
namespace {

using Testing::StreamWriter;

// The reader points into the vector, so the vector must outlive it; every caller here keeps its
// bytes alive for the reader's whole use.
StreamReader ReaderOf(const std::vector<uint8_t>& bytes) {
  return StreamReader(bytes.data(), bytes.data() + bytes.size());
}

struct VarintCase {
  std::vector<uint8_t> bytes;
  uint64_t value;
};

TEST(StreamReaderTest, VarintsAreBase127WithTheHighBitAsMore) {
  // A digit's low seven bits are multiplied by 127 to the power of its place, so a digit may be
  // 127 as well as 0 to 126, and one value has several encodings. The writer never emits a digit
  // of 127, which is why these forms are given as raw bytes.
  const VarintCase cases[] = {
      // clang-format off
      {{0x00}, 0},
      {{0x7F}, 127},
      {{0x80, 0x01}, 127},               // 127 may also be written as one digit of 127
      {{0xAE, 0x02}, 300},               // 46 + 2 x 127
      {{0xFF, 0x00}, 127},               // digit 127, then digit 0
      {{0x80, 0x80, 0x01}, 16129},       // 127 squared
      {{0x81, 0x81, 0x01}, 1 + 127 + 16129},
      // clang-format on
  };
  for (const VarintCase& c : cases) {
    StreamReader reader = ReaderOf(c.bytes);
    uint64_t value = 0;
    ASSERT_TRUE(reader.ReadVarint(value));
    EXPECT_EQ(value, c.value);
    // AtEnd shows that a byte without the high bit ends the varint and nothing past it is read.
    EXPECT_TRUE(reader.AtEnd());
  }
}

TEST(StreamReaderTest, VarintsWrapIn64BitsAndRoundTripThroughTheWriter) {
  // 126, 127 and 128 straddle the one-digit limit: the writer puts 126 in one byte but 127 in two,
  // 0x80 0x01.
  for (uint64_t value : {uint64_t{0}, uint64_t{126}, uint64_t{127}, uint64_t{128}, uint64_t{0xFFFFFFFF},
                         uint64_t{0x123456789ABCDEF0}, UINT64_MAX}) {
    const StreamWriter writer = StreamWriter().Varint(value);
    StreamReader reader = writer.Reader();
    uint64_t read = 0;
    ASSERT_TRUE(reader.ReadVarint(read));
    EXPECT_EQ(read, value);
  }
  // Eleven digits of 126 reach past 2^64 and wrap.
  std::vector<uint8_t> bytes(10, 0xFE);
  // 0xFE is digit 126 with the more bit set; the last byte 0x7E is a final digit of 126.
  bytes.push_back(0x7E);
  uint64_t expected = 0;
  uint64_t weight = 1;
  // The expected sum wraps the same way in uint64_t arithmetic, since 127 to the tenth already
  // exceeds 2^64; the reader must return that wrapped sum rather than fail.
  for (int i = 0; i < 11; ++i, weight *= 127) expected += 126 * weight;
  StreamReader reader = ReaderOf(bytes);
  uint64_t value = 0;
  ASSERT_TRUE(reader.ReadVarint(value));
  EXPECT_EQ(value, expected);
}

TEST(StreamReaderTest, U32TakesTheLowBitsOfAVarint) {
  // 0x1'0000'0005 has bit 32 set, so only the low 32 bits, 5, reach the uint32_t.
  const StreamWriter writer = StreamWriter().Varint(0x1'0000'0005);
  StreamReader reader = writer.Reader();
  uint32_t value = 0;
  ASSERT_TRUE(reader.ReadUInt32(value));
  EXPECT_EQ(value, 5u);
}

TEST(StreamReaderTest, StringsAndWideStringsDecode) {
  const StreamWriter writer = StreamWriter()
                                  .String("")
                                  .String("abc")
                                  .WString(u"Caf\u00e9 \u0436")
                                  .Raw({0x05, 'a', 'b', 0x00, 'c', 'd'})  // a NUL ends the wide text
                                  .Raw({0x02, 0xC3, 0x28});               // ill-formed UTF-8
  StreamReader reader = writer.Reader();
  // Starting from "x" shows that a read replaces the string's content rather than appending to it.
  std::string narrow = "x";
  ASSERT_TRUE(reader.ReadStreamString(narrow));
  EXPECT_EQ(narrow, "");
  // The empty string is one byte, its count 0x00, so the reader stands at offset 1 of the writer's
  // own buffer.
  EXPECT_EQ(reader.Position(), writer.Bytes().data() + 1);  // only its count byte
  ASSERT_TRUE(reader.ReadStreamString(narrow));
  EXPECT_EQ(narrow, "abc");
  std::u16string wide;
  ASSERT_TRUE(reader.ReadStreamWString(wide));
  EXPECT_EQ(wide, u"Caf\u00e9 \u0436");
  // The count is five bytes and the text stops at the NUL, yet the next read starts after all
  // five, as the final AtEnd shows.
  ASSERT_TRUE(reader.ReadStreamWString(wide));
  EXPECT_EQ(wide, u"ab");
  // 0xC3 0x28 is not valid UTF-8; the test expects success with an empty result and a reader that
  // has not failed.
  ASSERT_TRUE(reader.ReadStreamWString(wide));
  EXPECT_EQ(wide, u"");
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.Failed());
}

TEST(StreamReaderTest, ListsDecode) {
  const StreamWriter writer = StreamWriter()
                                  .WStringList({u"a", u"", u"long text"})
                                  .NumberList({1, 0xFFFFFFFF, 300})
                                  .NumberList({7, 0x1'0000'0003})
                                  .NumberList({0x12345, 2})
                                  .NumberList({UINT64_MAX, 0})
                                  .NumberList({});
  StreamReader reader = writer.Reader();
  std::vector<std::u16string> texts;
  ASSERT_TRUE(reader.ReadWStringList(texts));
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"a", u"", u"long text"}));
  std::vector<int32_t> ints;
  // Each element is a varint cut to the element type: 0xFFFFFFFF read as int32_t is -1,
  // 0x1'0000'0003 as uint32_t is 3, and 0x12345 as uint16_t is 0x2345.
  ASSERT_TRUE(reader.ReadInt32List(ints));
  EXPECT_EQ(ints, (std::vector<int32_t>{1, -1, 300}));
  std::vector<uint32_t> u32s;
  ASSERT_TRUE(reader.ReadUInt32List(u32s));
  EXPECT_EQ(u32s, (std::vector<uint32_t>{7, 3}));
  std::vector<uint16_t> u16s;
  ASSERT_TRUE(reader.ReadUInt16List(u16s));
  EXPECT_EQ(u16s, (std::vector<uint16_t>{0x2345, 2}));
  std::vector<uint64_t> u64s;
  ASSERT_TRUE(reader.ReadUInt64List(u64s));
  EXPECT_EQ(u64s, (std::vector<uint64_t>{UINT64_MAX, 0}));
  // Starting with one element shows that a zero count clears the vector.
  std::vector<uint64_t> empty{9};
  ASSERT_TRUE(reader.ReadUInt64List(empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(reader.AtEnd());
}

// Every reader, on every proper prefix of a well-formed item, fails without
// reading past the prefix (AddressSanitizer watches the copy's end), and the
// reader stays failed.
TEST(StreamReaderTest, EveryReaderFailsCleanlyOnEveryTruncation) {
  using Read = std::function<bool(StreamReader&)>;
  struct Item {
    const char* name;
    StreamWriter bytes;
    Read read;
  };
  const Item items[] = {
      // clang-format off
      {"varint", StreamWriter().Varint(UINT64_MAX), [](StreamReader& r) { uint64_t v; return r.ReadVarint(v); }},
      {"string", StreamWriter().String("some bytes"), [](StreamReader& r) { std::string s; return r.ReadStreamString(s); }},
      {"wide string", StreamWriter().WString(u"\u0436ide"), [](StreamReader& r) { std::u16string s; return r.ReadStreamWString(s); }},
      {"wide string list", StreamWriter().WStringList({u"one", u"two"}), [](StreamReader& r) { std::vector<std::u16string> v; return r.ReadWStringList(v); }},
      {"int list", StreamWriter().NumberList({1, 300, 0xFFFFFFFF}), [](StreamReader& r) { std::vector<int32_t> v; return r.ReadInt32List(v); }},
      {"u32 list", StreamWriter().NumberList({1, 300, 0xFFFFFFFF}), [](StreamReader& r) { std::vector<uint32_t> v; return r.ReadUInt32List(v); }},
      {"u16 list", StreamWriter().NumberList({1, 300, 0xFFFF}), [](StreamReader& r) { std::vector<uint16_t> v; return r.ReadUInt16List(v); }},
      {"u64 list", StreamWriter().NumberList({UINT64_MAX, 2}), [](StreamReader& r) { std::vector<uint64_t> v; return r.ReadUInt64List(v); }},
      {"bytes", StreamWriter().Raw({1, 2, 3, 4}), [](StreamReader& r) { uint8_t b[4]; return r.ReadBytes(b); }},
      {"sub-reader", StreamWriter().Raw({1, 2, 3, 4}), [](StreamReader& r) { StreamReader s; return r.TakeReader(4, s); }},
      // clang-format on
  };
  for (const Item& item : items) {
    const std::vector<uint8_t>& whole = item.bytes.Bytes();
    {
      // The whole item must read and consume exactly its bytes, so a failure on a prefix comes
      // from the cut alone.
      StreamReader reader = ReaderOf(whole);
      EXPECT_TRUE(item.read(reader)) << item.name;
      EXPECT_TRUE(reader.AtEnd()) << item.name;
    }
    // Lengths run from 0, no bytes at all, to one short of the item, so every cut is tried,
    // including cuts inside a multi-byte varint or a string's bytes.
    for (size_t length = 0; length < whole.size(); ++length) {
      const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length));
      StreamReader reader = ReaderOf(prefix);
      EXPECT_FALSE(item.read(reader)) << item.name << " cut to " << length;
      EXPECT_TRUE(reader.Failed()) << item.name;
      uint64_t more = 0;
      // A failed reader must refuse further reads, even where bytes of the prefix remain.
      EXPECT_FALSE(reader.ReadVarint(more)) << item.name;
    }
  }
}

// A count from the stream that the bytes cannot meet fails at once, before
// anything is reserved for it (a reservation of 4 billion elements would
// abort under the sanitizer).
TEST(StreamReaderTest, HugeCountsFailWithoutReserving) {
  for (const auto& read : std::vector<std::function<bool(StreamReader&)>>{
           [](StreamReader& r) {
             std::vector<std::u16string> v;
             return r.ReadWStringList(v);
           },
           [](StreamReader& r) {
             std::vector<uint64_t> v;
             return r.ReadUInt64List(v);
           },
           [](StreamReader& r) {
             std::string s;
             return r.ReadStreamString(s);
           },
       }) {
    // A count of 4294967295 followed by only three bytes: these are enough to begin an element,
    // but nowhere near the count.
    const StreamWriter writer = StreamWriter().Varint(0xFFFFFFFF).Raw({1, 1, 1});
    StreamReader reader = writer.Reader();
    EXPECT_FALSE(read(reader));
    EXPECT_TRUE(reader.Failed());
  }
}

TEST(StreamReaderTest, SubReaderIsBoundedByItsLength) {
  const StreamWriter writer = StreamWriter().Raw({0x81, 0x01, 0x05});
  StreamReader reader = writer.Reader();
  StreamReader payload;
  // The sub-reader gets the single byte 0x81, digit 1 with the more bit set.
  ASSERT_TRUE(reader.TakeReader(1, payload));
  uint64_t value = 0;
  EXPECT_FALSE(payload.ReadVarint(value));  // the varint runs past the payload's end
  EXPECT_FALSE(reader.Failed());            // the outer reader is not affected
  // Taking the sub-reader moved the outer reader past its one byte, so the outer reader now reads
  // 0x01 as 1.
  ASSERT_TRUE(reader.ReadVarint(value));
  EXPECT_EQ(value, 1u);
  // Only 0x05 is left, one byte, so a sub-reader of five bytes cannot be taken.
  EXPECT_FALSE(reader.TakeReader(5, payload));
}

}  // namespace
}  // namespace Vexo::Ioa
