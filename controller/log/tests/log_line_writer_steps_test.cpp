// The AVX-512 path's plain steps note what needs a closer look in
// registers and test the notes once a block of steps (from the text's first
// unit at a 64-byte boundary on); a text where a test finds something is
// done again closely from where the block began. Here a single unit of
// every kind that matters, at the places around those steps and blocks, in
// texts of every alignment, against the converter and the escaping, on
// that path where the processor has it and on the portable path on every
// build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/log/log_line_writer.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// Units the steps must find (replaced characters, NULs, units beyond ASCII
// of every packing) and units they must let through: those that share a
// look-up entry with a replaced character or NUL ('e', '{', '}', '@'), and
// units whose low byte is a replaced character or NUL.
constexpr char16_t kWideUnits[] = {u';',      u'%', u'=', u'\0', u'\x80', u'\xFF', u'\x100', u'\x7FFF', u'\x8000',
                                   u'\xFFFF', u'e', u'{', u'}',  u'@',    u'\x7F', u'\x125', u'\x13B',  u'\x140'};

// Lengths around the 64-unit steps and the four-step blocks.
constexpr size_t kLengths[] = {64, 65, 127, 128, 191, 255, 256, 257, 319, 320, 321, 511, 512, 513, 700};

// Offsets of the text within its buffer: each starts the steps at another
// place relative to a 64-byte boundary.
constexpr size_t kOffsets[] = {0, 3, 8, 13, 24, 31};

// The places of a text of `length` units around the steps: the first unit,
// both sides of the first step and of the following steps and blocks, the
// middle, the last steps, and the last unit.
std::vector<size_t> PlacesIn(size_t length) {
  std::vector<size_t> places;
  for (const size_t place :
       {size_t{0},   size_t{1},   size_t{31},  size_t{32},  size_t{63},  size_t{64},  size_t{95}, size_t{127},
        size_t{128}, size_t{255}, size_t{256}, size_t{257}, size_t{319}, size_t{320}, length / 2, length - 65,
        length - 64, length - 63, length - 33, length - 32, length - 2,  length - 1}) {
    if (place < length) places.push_back(place);
  }
  return places;
}

// The paths this processor can run: the portable one always.
std::vector<TextPath> StepPaths() {
  std::vector<TextPath> paths;
  for (const TextPath path : {TextPath::kScalar, TextPath::kAvx512}) {
    if (IsTextPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

template <typename Text>
std::string Written(TextPath path, char* (*put)(TextPath, char*, Text), Text text) {
  std::vector<char> room(LogLineWriter::Bound(text));  // exactly the bound: a store past it is caught
  const char* end = put(path, room.data(), text);
  return std::string(room.data(), static_cast<size_t>(end - room.data()));
}

TEST(LogLineWriterSteps, OneUnitAtEveryPlaceOfWideTexts) {
  for (const size_t length : kLengths) {
    for (const size_t offset : kOffsets) {
      // The text ends where its buffer ends: a load past it is caught.
      std::vector<char16_t> buffer(offset + length, u'a');
      const std::u16string_view text(buffer.data() + offset, length);
      for (const size_t place : PlacesIn(length)) {
        for (const char16_t unit : kWideUnits) {
          buffer[offset + place] = unit;
          const std::string converted = Utf16ToUtf8(text);
          for (const TextPath path : StepPaths()) {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " length " << length << " offset "
                                            << offset << " place " << place << " unit " << static_cast<unsigned>(unit));
            ASSERT_EQ(Written<std::u16string_view>(path, PutTextOn, text), converted);
            ASSERT_EQ(Written<std::u16string_view>(path, PutEscapedOn, text), EscapeLogField(converted));
          }
          buffer[offset + place] = u'a';
        }
      }
    }
  }
}

// Every place of the first two steps, wherever the text lies: the AVX-512
// steps from the first unit at a 64-byte boundary start within the first.
TEST(LogLineWriterSteps, EveryPlaceOfTheFirstSteps) {
  if (!IsTextPathAvailable(TextPath::kAvx512)) GTEST_SKIP() << "the processor does not offer the widest path";
  for (const size_t length : {size_t{130}, size_t{257}}) {
    for (size_t offset = 0; offset < 32; ++offset) {
      std::vector<char16_t> buffer(offset + length, u'a');
      const std::u16string_view text(buffer.data() + offset, length);
      for (size_t place = 0; place < 128; ++place) {
        for (const char16_t unit : {u'%', u'\0', u'\x100'}) {
          SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset << " place " << place
                                          << " unit " << static_cast<unsigned>(unit));
          buffer[offset + place] = unit;
          const std::string converted = Utf16ToUtf8(text);
          ASSERT_EQ(Written<std::u16string_view>(TextPath::kAvx512, PutTextOn, text), converted);
          ASSERT_EQ(Written<std::u16string_view>(TextPath::kAvx512, PutEscapedOn, text), EscapeLogField(converted));
          buffer[offset + place] = u'a';
        }
      }
    }
  }
}

// Two units at once: what the first block's test finds is done again from
// the text's start, what a later one finds from that block's start, and
// the bytes stored before stay as they are.
TEST(LogLineWriterSteps, UnitsInDifferentBlocks) {
  const size_t length = 1000;
  for (const size_t offset : kOffsets) {
    std::vector<char16_t> buffer(offset + length, u'b');
    const std::u16string_view text(buffer.data() + offset, length);
    for (const size_t first : {size_t{5}, size_t{300}, size_t{600}}) {
      for (const size_t second : {size_t{299}, size_t{640}, size_t{999}}) {
        for (const char16_t unit : {u'=', u'\xE9', u'\0'}) {
          buffer[offset + first] = u';';
          buffer[offset + second] = unit;
          const std::string converted = Utf16ToUtf8(text);
          for (const TextPath path : StepPaths()) {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " offset " << offset << " at "
                                            << first << " and " << second);
            ASSERT_EQ(Written<std::u16string_view>(path, PutTextOn, text), converted);
            ASSERT_EQ(Written<std::u16string_view>(path, PutEscapedOn, text), EscapeLogField(converted));
          }
          buffer[offset + first] = buffer[offset + second] = u'b';
        }
      }
    }
  }
}

// Narrow texts: the replaced characters are found, and NUL bytes and UTF-8
// bytes beyond ASCII (also those whose low seven bits are a replaced
// character) pass as they stand.
TEST(LogLineWriterSteps, OneByteAtEveryPlaceOfNarrowTexts) {
  const char bytes[] = {';', '%', '=', '\0', '\x80', '\xA5', '\xBB', '\xBD', '\xFF', 'e', '{'};
  for (const size_t length : kLengths) {
    for (const size_t offset : {size_t{0}, size_t{7}, size_t{40}, size_t{63}}) {
      std::vector<char> buffer(offset + length, 'n');
      const std::string_view text(buffer.data() + offset, length);
      for (const size_t place : PlacesIn(length)) {
        for (const char byte : bytes) {
          buffer[offset + place] = byte;
          const std::string escaped = EscapeLogField(std::string(text));
          for (const TextPath path : StepPaths()) {
            SCOPED_TRACE(testing::Message()
                         << "path " << static_cast<int>(path) << " length " << length << " offset " << offset
                         << " place " << place << " byte " << static_cast<unsigned>(static_cast<unsigned char>(byte)));
            ASSERT_EQ(Written<std::string_view>(path, PutEscapedOn, text), escaped);
          }
          buffer[offset + place] = 'n';
        }
      }
    }
  }
}

}  // namespace
}  // namespace LogTest
