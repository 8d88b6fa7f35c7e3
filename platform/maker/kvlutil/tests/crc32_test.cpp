// CRC32_Mem: the raw register, so that callers' complement gives the
// standard CRC-32, and runs that continue one another.
#include <gtest/gtest.h>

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

TEST(KvlUtilCrc32, NoBytesLeaveTheRegisterAlone) {
  EXPECT_EQ(CRC32_Mem(nullptr, 0, 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(CRC32_Mem("x", 0, 0x12345678), 0x12345678u);
  EXPECT_EQ(CRC32_Mem(nullptr, 5, 0x12345678), 0x12345678u);
}

}  // namespace
