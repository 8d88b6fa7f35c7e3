// CRC32_Mem: the raw register, so that callers' complement gives the
// standard CRC-32, and runs that continue one another.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/maker/kvlutil/kvlutil.h"

namespace {

TEST(KvlUtilCrc32, ComplementOfRegisterIsTheStandardCrc) {
  const std::string check = "123456789";
  EXPECT_EQ(~CRC32_Mem(check.data(), check.size(), 0xFFFFFFFF), 0xCBF43926u);
  EXPECT_EQ(CRC32_Mem(check.data(), check.size(), 0xFFFFFFFF), 0x340BC6D9u);
}

TEST(KvlUtilCrc32, FileIdentityOfAnUpperCasedPath) {
  // The first word of a file identity: the complement over the path's UTF-16
  // bytes, little-endian.
  const std::u16string path = u"C:\\WINDOWS\\SYSTEM32\\NOTEPAD.EXE";
  std::vector<uint8_t> bytes;
  for (char16_t unit : path) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  EXPECT_EQ(~CRC32_Mem(bytes.data(), bytes.size(), 0xFFFFFFFF), 0x83B2404Au);
}

TEST(KvlUtilCrc32, RunsContinueEachOther) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  const uint32_t whole = CRC32_Mem(text.data(), text.size(), 0xFFFFFFFF);
  for (size_t split : {size_t{0}, size_t{1}, size_t{17}, text.size()}) {
    SCOPED_TRACE(split);
    const uint32_t first = CRC32_Mem(text.data(), split, 0xFFFFFFFF);
    EXPECT_EQ(CRC32_Mem(text.data() + split, text.size() - split, first), whole);
  }
}

// Every length around the 16-byte blocks and the four-block runs, at starts
// of every alignment and from any register, gives zlib's CRC; a run split at
// any byte continues into the whole.
TEST(KvlUtilCrc32, SameAsZlibForEveryLengthStartAndSplit) {
  std::vector<uint8_t> bytes(5000);
  uint32_t state = 0x2545F491;
  for (uint8_t& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 24);
  }
  const auto zlibRegister = [&](size_t start, size_t size, uint32_t crc) {
    return ~static_cast<uint32_t>(crc32_z(~crc, bytes.data() + start, size));
  };
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 300; ++size) sizes.push_back(size);
  for (size_t size : {511, 512, 513, 1023, 4096, 4999}) sizes.push_back(size);
  for (size_t start : {0, 1, 7, 8, 15}) {
    for (uint32_t crc : {0xFFFFFFFFu, 0u, 0x12345678u}) {
      for (size_t size : sizes) {
        if (start + size > bytes.size()) continue;
        ASSERT_EQ(CRC32_Mem(bytes.data() + start, size, crc), zlibRegister(start, size, crc))
            << "start " << start << ", size " << size << ", register " << crc;
      }
    }
  }
  const uint32_t whole = CRC32_Mem(bytes.data(), 200, 0xFFFFFFFF);
  for (size_t split = 0; split <= 200; ++split) {
    ASSERT_EQ(CRC32_Mem(bytes.data() + split, 200 - split, CRC32_Mem(bytes.data(), split, 0xFFFFFFFF)), whole)
        << "split at " << split;
  }
}

TEST(KvlUtilCrc32, NoBytesLeaveTheRegisterAlone) {
  EXPECT_EQ(CRC32_Mem(nullptr, 0, 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(CRC32_Mem("x", 0, 0x12345678), 0x12345678u);
  EXPECT_EQ(CRC32_Mem(nullptr, 5, 0x12345678), 0x12345678u);
}

}  // namespace
