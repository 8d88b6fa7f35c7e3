// The behaviour-record reader's field reads: item texts (into their own
// room, as texts and over a kept text) and numbers read as far as the bytes
// go.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controller/util/system/ol_event_record.h"

namespace Vexo::Controller {
namespace {

// Item texts read into their own room and as texts give the same units:
// little-endian, up to the first NUL or the last whole unit, on both sides
// of the room's size.
TEST(OlEventItemTextTest, RoomAndTextReadTheSameUnits) {
  const auto encode = [](std::u16string_view text) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
      bytes.push_back(static_cast<uint8_t>(unit));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::u16string expected;
  };
  std::vector<uint8_t> oddByte = encode(u"ab");
  oddByte.push_back(0x63);
  std::vector<Case> cases = {
      {"empty", {}, u""},
      {"one byte", {0x41}, u""},
      {"odd last byte", oddByte, u"ab"},
      {"units past 0xFF", encode(u"\u043A\u0100z"), u"\u043A\u0100z"},
      {"up to the NUL", encode(std::u16string(u"C:\\a\0tail", 9)), u"C:\\a"},
      {"a NUL unit only, not a NUL byte", encode(u"\u0100\u0001"), u"\u0100\u0001"},
  };
  for (size_t units : {259u, 260u, 261u, 600u}) {
    std::u16string text(units, u'x');
    text.back() = u'\u00E9';
    cases.push_back({"long", encode(text + std::u16string(1, u'\0') + u"rest"), text});
    cases.push_back({"long without a NUL", encode(text), text});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(ReadItemText(c.bytes), c.expected) << c.what << " " << c.expected.size();
    EXPECT_EQ(ItemText(c.bytes).View(), c.expected) << c.what << " " << c.expected.size();
  }
}

// The NUL unit is found at every place of a text, from bytes at an even and
// an odd address, among units that have one zero byte.
TEST(OlEventItemTextTest, NulFoundAtEveryPlaceAndAddress) {
  const std::u16string units = u"\u0100a\u0001\u4100bcdefghij\u00FFk";
  for (size_t shift : {0u, 1u}) {
    for (size_t nul = 0; nul <= units.size(); ++nul) {
      std::vector<uint8_t> bytes(shift, 0x5A);
      for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = i == nul ? u'\0' : units[i];
        bytes.push_back(static_cast<uint8_t>(unit));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
      }
      bytes.push_back(0);  // a lone last byte is no unit
      const std::span<const uint8_t> data(bytes.data() + shift, bytes.size() - shift);
      const std::u16string expected = units.substr(0, nul);
      EXPECT_EQ(ItemText(data).View(), expected) << shift << " " << nul;
      EXPECT_EQ(ReadItemText(data), expected) << shift << " " << nul;
    }
  }
}

// Texts of the record end at their NUL, wherever it lies, or with the
// bytes; an odd last byte is no unit.
TEST(OlEventRecordTest, TextsEndAtTheirNulOrTheBytes) {
  const auto bytesOf = [](std::u16string_view units, bool oddByte) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : units) {
      bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    if (oddByte) bytes.push_back(0x41);
    return bytes;
  };
  const struct {
    std::u16string_view units;
    bool oddByte;
    std::u16string_view text;
  } cases[] = {
      {u"", false, u""},
      {u"", true, u""},
      {u"abc", true, u"abc"},
      {u"abcdefghij", false, u"abcdefghij"},
      {std::u16string_view(u"\0abcdefg", 8), false, u""},
      {std::u16string_view(u"abc\0efgh", 8), false, u"abc"},
      {std::u16string_view(u"abcd\0fgh", 8), false, u"abcd"},
      {std::u16string_view(u"abcdefg\0ij", 10), false, u"abcdefg"},
      {std::u16string_view(u"abcdefgh\0", 9), false, u"abcdefgh"},
      // Units with a zero byte, or with the top bit set, are no NUL.
      {std::u16string_view(u"\u0100\u8000\u0080\uFFFF\u0101\u7F00\0z", 8), false,
       u"\u0100\u8000\u0080\uFFFF\u0101\u7F00"},
      {u"\u0100\u0200\u0300\u0400\u0500", true, u"\u0100\u0200\u0300\u0400\u0500"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = bytesOf(c.units, c.oddByte);
    EXPECT_EQ(ReadItemText(bytes), c.text) << c.units.size();
    // The same bytes at an odd address (an item after an odd-length one),
    // written over a longer text a reused event still holds.
    std::vector<uint8_t> shifted(1, 0xEE);
    shifted.insert(shifted.end(), bytes.begin(), bytes.end());
    std::u16string text = u"the longer text of the event before";
    ReadItemTextInto(std::span<const uint8_t>(shifted).subspan(1), text);
    EXPECT_EQ(text, c.text) << c.units.size();
  }
}

// Numbers of the record are little-endian; bytes missing at the end read 0
// and bytes beyond the number are not part of it.
TEST(OlEventRecordTest, NumbersReadWhatBytesThereAre) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  const struct {
    size_t count;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
  } cases[] = {
      {0, 0, 0, 0},
      {1, 0x01, 0x01, 0x01},
      {3, 0x0201, 0x030201, 0x030201},
      {4, 0x0201, 0x04030201, 0x04030201},
      {7, 0x0201, 0x04030201, 0x07060504030201},
      {9, 0x0201, 0x04030201, 0x0807060504030201},
  };
  for (const auto& c : cases) {
    const std::span<const uint8_t> span(bytes.data(), c.count);
    EXPECT_EQ(ReadPaddedU16(span), c.u16) << c.count;
    EXPECT_EQ(ReadPaddedU32(span), c.u32) << c.count;
    EXPECT_EQ(ReadPaddedU64(span), c.u64) << c.count;
  }
}

}  // namespace
}  // namespace Vexo::Controller
