// Data-file decipherment: published Blowfish vectors, fixtures enciphered
// here with a test key in both modes, padding checks, and the key and mode
// settings from calls and from the environment.
#include <gtest/gtest.h>

// The test enciphers its own fixtures with the low-level calls.
#include <openssl/blowfish.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "platform/maker/kvlcrypt/kvlcrypt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fourteen bytes, inside the setter's 4-to-56 range. kTestKeyHex holds the same bytes in
// hexadecimal for the environment tests.
const Bytes kTestKey = {0x54, 0x65, 0x73, 0x74, 0x2D, 0x6F, 0x6E, 0x6C, 0x79, 0x20, 0x6B, 0x65, 0x79, 0x21};
const char* const kTestKeyHex = "546573742d6f6e6c79206b657921";
// The same eight bytes as kTestIvHex. The setter and Encipher both use them for CBC.
const uint8_t kTestIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const char* const kTestIvHex = "0102030405060708";

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Always adds 1 to 8 bytes: 5 bytes gain three 0x03, and 8 bytes gain a whole block of eight 0x08.
Bytes WithPkcs5Padding(Bytes plain) {
  const size_t count = 8 - plain.size() % 8;
  plain.insert(plain.end(), count, static_cast<uint8_t>(count));
  return plain;
}

// Enciphers whole blocks as the tool that writes the data files would.
Bytes Encipher(Bytes data, const Bytes& key, KvlCryptChaining chaining) {
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(key.size()), key.data());
  if (chaining == KvlCryptChaining::Ecb) {
    for (size_t offset = 0; offset < data.size(); offset += 8) {
      BF_ecb_encrypt(data.data() + offset, data.data() + offset, &schedule, BF_ENCRYPT);
    }
  } else {
    // BF_cbc_encrypt overwrites the IV it is given, so a copy keeps kTestIv intact for the next
    // fixture.
    uint8_t iv[8];
    std::copy(std::begin(kTestIv), std::end(kTestIv), iv);
    BF_cbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &schedule, iv, BF_ENCRYPT);
  }
  return data;
}

// Deciphers a copy; answers the result and leaves the plain bytes in data.
int32_t Decipher(Bytes& data) {
  // The buffer size equals the length, the smallest size BlowfishDecrypt accepts.
  return BlowfishDecrypt(data.data(), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()));
}

class KvlCryptBlowfish : public testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  void TearDown() override { ResetAll(); }

  // Clears both the call settings and the four variables, so no test inherits a key or mode from
  // another. SetUp and TearDown both run it.
  static void ResetAll() {
    KvlCryptResetDataFileSettings();
    for (const char* name : {"VEXO_DATAFILE_KEY", "VEXO_DATAFILE_MODE", "VEXO_DATAFILE_IV", "VEXO_DATAFILE_PADDING"}) {
      unsetenv(name);
    }
  }
};

TEST_F(KvlCryptBlowfish, PublishedVectors) {
  const struct {
    Bytes key;
    Bytes cipher;
    Bytes plain;
  } cases[] = {
      {Bytes(8, 0x00), {0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78}, Bytes(8, 0x00)},
      {Bytes(8, 0xFF), {0x51, 0x86, 0x6F, 0xD5, 0xB8, 0x5E, 0xCB, 0x8A}, Bytes(8, 0xFF)},
  };
  // Padding None so that each 8-byte vector answers all 8 bytes.
  ASSERT_TRUE(KvlCryptSetDataFileMode(KvlCryptChaining::Ecb, nullptr, KvlCryptPadding::None));
  for (const auto& c : cases) {
    ASSERT_TRUE(KvlCryptSetDataFileKey(c.key.data(), c.key.size()));
    Bytes data = c.cipher;
    EXPECT_EQ(Decipher(data), 8);
    EXPECT_EQ(data, c.plain);
  }
}

TEST_F(KvlCryptBlowfish, PaddedTextsInBothModes) {
  ASSERT_TRUE(KvlCryptSetDataFileKey(kTestKey.data(), kTestKey.size()));
  const std::string document = "<?xml version=\"1.0\"?><Root><Version>7</Version></Root>";
  for (KvlCryptChaining chaining : {KvlCryptChaining::Ecb, KvlCryptChaining::Cbc}) {
    // The IV is passed for ECB as well; the setter ignores it there.
    ASSERT_TRUE(KvlCryptSetDataFileMode(chaining, kTestIv, KvlCryptPadding::Pkcs5));
    // Lengths 8 and 16 end on a block boundary and so carry a whole extra padding block. 1, 7 and
    // 9 give paddings of 7, 1 and 7 bytes.
    for (size_t length : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, document.size()}) {
      SCOPED_TRACE(testing::Message() << "chaining " << static_cast<int>(chaining) << ", length " << length);
      const Bytes plain = FromText(document.substr(0, length));
      Bytes data = Encipher(WithPkcs5Padding(plain), kTestKey, chaining);
      // Only the first length bytes are compared, because the padding stays in the buffer after
      // them.
      ASSERT_EQ(Decipher(data), static_cast<int32_t>(length));
      EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(length)), plain);
    }
  }
}

TEST_F(KvlCryptBlowfish, WithoutPaddingEveryByteIsPlainText) {
  ASSERT_TRUE(KvlCryptSetDataFileKey(kTestKey.data(), kTestKey.size()));
  ASSERT_TRUE(KvlCryptSetDataFileMode(KvlCryptChaining::Ecb, nullptr, KvlCryptPadding::None));
  // Zero-filled to whole blocks: the data-file reader cuts after the last '>'.
  Bytes plain = FromText("<a>x</a>...");
  // The 11 characters followed by five zeros make 16 bytes, already whole blocks, so no padding is
  // added.
  plain.resize(16, 0);
  Bytes data = Encipher(plain, kTestKey, KvlCryptChaining::Ecb);
  EXPECT_EQ(Decipher(data), 16);
  EXPECT_EQ(data, plain);
}

TEST_F(KvlCryptBlowfish, MalformedPaddingFails) {
  ASSERT_TRUE(KvlCryptSetDataFileKey(kTestKey.data(), kTestKey.size()));
  // Each block is enciphered alone, so it is the last block and its final byte is read as the
  // padding count.
  const Bytes lastBlocks[] = {
      // clang-format off
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x00},  // padding count 0
      {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x09},  // more than a block
      {'a', 'b', 'c', 'd', 'e', 'f', 0x01, 0x02},  // bytes disagree
      {'a', 0x07, 0x07, 0x07, 0x07, 0x07, 0x06, 0x07},
      Bytes(8, 0x08),  // a block of padding alone: no plain text
      // clang-format on
  };
  for (const Bytes& block : lastBlocks) {
    Bytes data = Encipher(block, kTestKey, KvlCryptChaining::Ecb);
    EXPECT_EQ(Decipher(data), 0);
  }
}

TEST_F(KvlCryptBlowfish, WrongKeyFails) {
  ASSERT_TRUE(KvlCryptSetDataFileKey(kTestKey.data(), kTestKey.size()));
  // The fixture is enciphered with a different 16-byte key. The test expects the padding check on
  // the garbled last block to reject it and answer 0.
  Bytes data = Encipher(WithPkcs5Padding(FromText("<Root/>")), Bytes(16, 0x5A), KvlCryptChaining::Ecb);
  EXPECT_EQ(Decipher(data), 0);
}

TEST_F(KvlCryptBlowfish, UnusableInputFails) {
  ASSERT_TRUE(KvlCryptSetDataFileKey(kTestKey.data(), kTestKey.size()));
  Bytes data = Encipher(WithPkcs5Padding(FromText("abc")), kTestKey, KvlCryptChaining::Ecb);
  const Bytes original = data;
  // Each of these calls is refused by the argument check before any setting is read.
  EXPECT_EQ(BlowfishDecrypt(nullptr, 8, 8), 0);
  EXPECT_EQ(BlowfishDecrypt(data.data(), 0, 8), 0);
  EXPECT_EQ(BlowfishDecrypt(data.data(), 7, 8), 0);  // not whole blocks
  EXPECT_EQ(BlowfishDecrypt(data.data(), 8, 7), 0);  // buffer smaller than the length
  EXPECT_EQ(data, original);                         // refused input is left alone
}

TEST_F(KvlCryptBlowfish, NoKeyFails) {
  Bytes data = Encipher(WithPkcs5Padding(FromText("abc")), kTestKey, KvlCryptChaining::Ecb);
  const Bytes original = data;
  // No call set a key and ResetAll cleared the environment, so CurrentSettings fails before
  // deciphering and the bytes stay enciphered.
  EXPECT_EQ(Decipher(data), 0);
  EXPECT_EQ(data, original);
}

TEST_F(KvlCryptBlowfish, KeySizes) {
  const Bytes longest(56, 0x42);
  // 3 and 57 lie just outside 4 to 56. The null key and a Cbc mode without an IV are refused as
  // well.
  EXPECT_FALSE(KvlCryptSetDataFileKey(longest.data(), 3));
  EXPECT_FALSE(KvlCryptSetDataFileKey(longest.data(), 57));
  EXPECT_FALSE(KvlCryptSetDataFileKey(nullptr, 8));
  EXPECT_FALSE(KvlCryptSetDataFileMode(KvlCryptChaining::Cbc, nullptr, KvlCryptPadding::Pkcs5));
  for (size_t size : {size_t{4}, size_t{56}}) {
    SCOPED_TRACE(size);
    const Bytes key(longest.begin(), longest.begin() + static_cast<long>(size));
    ASSERT_TRUE(KvlCryptSetDataFileKey(key.data(), key.size()));
    // "key size" is 8 characters, padded to 16 bytes, so 8 is answered for both the shortest and
    // the longest key.
    Bytes data = Encipher(WithPkcs5Padding(FromText("key size")), key, KvlCryptChaining::Ecb);
    EXPECT_EQ(Decipher(data), 8);
  }
}

TEST_F(KvlCryptBlowfish, SettingsFromTheEnvironment) {
  const std::string text = "<Settings enabled=\"1\"/>";
  // Only the key is set, so the mode and padding take their defaults, ECB and PKCS5.
  setenv("VEXO_DATAFILE_KEY", kTestKeyHex, 1);
  Bytes ecb = Encipher(WithPkcs5Padding(FromText(text)), kTestKey, KvlCryptChaining::Ecb);
  EXPECT_EQ(Decipher(ecb), static_cast<int32_t>(text.size()));

  // Lower case is accepted because the names are compared without case. CBC also needs the IV
  // variable, so it is set here too. The settings are read again on every call, so no reset is
  // needed.
  setenv("VEXO_DATAFILE_MODE", "cbc", 1);
  setenv("VEXO_DATAFILE_IV", kTestIvHex, 1);
  Bytes cbc = Encipher(WithPkcs5Padding(FromText(text)), kTestKey, KvlCryptChaining::Cbc);
  EXPECT_EQ(Decipher(cbc), static_cast<int32_t>(text.size()));
  EXPECT_EQ(Bytes(cbc.begin(), cbc.begin() + static_cast<long>(text.size())), FromText(text));

  // With NONE the padding byte stays: 23 characters plus one 0x01 byte give an answer of all 24
  // bytes.
  setenv("VEXO_DATAFILE_PADDING", "NONE", 1);
  Bytes unpadded = Encipher(WithPkcs5Padding(FromText(text)), kTestKey, KvlCryptChaining::Cbc);
  EXPECT_EQ(Decipher(unpadded), static_cast<int32_t>(unpadded.size()));
}

TEST_F(KvlCryptBlowfish, InvalidEnvironmentValuesFail) {
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"VEXO_DATAFILE_KEY", "546573742d6f6e6c79206b6579"},  // odd digit count
      {"VEXO_DATAFILE_KEY", "546573742d6f6e6c79206b65792g"},
      {"VEXO_DATAFILE_KEY", "546573"},  // 3 bytes
      {"VEXO_DATAFILE_KEY", ""},
      {"VEXO_DATAFILE_MODE", "CTR"},
      {"VEXO_DATAFILE_PADDING", "zero"},
      {"VEXO_DATAFILE_MODE", "CBC"},  // without an initial vector
  };
  // Enciphered once with the test key in ECB; each case deciphers a fresh copy.
  const Bytes enciphered = Encipher(WithPkcs5Padding(FromText("abc")), kTestKey, KvlCryptChaining::Ecb);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << "=" << c.value);
    // Each case starts clean and sets the valid key first, so only the named variable differs; the
    // key cases overwrite that key. The last case fails because CBC then finds no
    // VEXO_DATAFILE_IV.
    ResetAll();
    setenv("VEXO_DATAFILE_KEY", kTestKeyHex, 1);
    setenv(c.name, c.value, 1);
    Bytes data = enciphered;
    EXPECT_EQ(Decipher(data), 0);
  }
}

TEST_F(KvlCryptBlowfish, CallsOverrideTheEnvironment) {
  setenv("VEXO_DATAFILE_KEY", "00112233445566778899", 1);
  // Both variables are set, but the calls take precedence: a valid but different key, and a mode
  // that would fail.
  setenv("VEXO_DATAFILE_MODE", "nonsense", 1);
  ASSERT_TRUE(KvlCryptSetDataFileKey(kTestKey.data(), kTestKey.size()));
  ASSERT_TRUE(KvlCryptSetDataFileMode(KvlCryptChaining::Ecb, nullptr, KvlCryptPadding::Pkcs5));
  Bytes data = Encipher(WithPkcs5Padding(FromText("abc")), kTestKey, KvlCryptChaining::Ecb);
  EXPECT_EQ(Decipher(data), 3);

  // Reset: the environment's (unusable) mode applies again.
  KvlCryptResetDataFileSettings();
  // A fresh fixture is needed because the previous call deciphered data in place. Now the
  // environment key is used, and "nonsense" makes ModeFromEnvironment fail.
  data = Encipher(WithPkcs5Padding(FromText("abc")), kTestKey, KvlCryptChaining::Ecb);
  EXPECT_EQ(Decipher(data), 0);
}

}  // namespace
