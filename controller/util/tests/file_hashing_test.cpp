// File hashing against the published vectors and against the digests of the
// same bytes computed in memory, across the view boundaries, and the roads
// that must not report a digest that misses bytes.
#include "controller/util/files/file_hashing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "platform/os/crypt_api.h"
#include "platform/os/file_changes.h"
#include "platform/os/file_mapping.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/native_files.h"

namespace Vexo::Controller {
namespace {

constexpr size_t kGranule = 64 * 1024;

struct Digests {
  std::array<uint8_t, 16> md5{};
  std::array<uint8_t, 32> blake2s{};
  std::array<uint8_t, 32> sha256{};
  bool operator==(const Digests&) const = default;
};

std::string Hex(const uint8_t* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  return Hex(bytes.data(), N);
}

// The three digests of the bytes, computed in memory with OpenSSL alone.
Digests InMemory(const std::string& bytes) {
  Digests digests;
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digests.md5.data(), &length, EVP_md5(), nullptr);
  EVP_Digest(bytes.data(), bytes.size(), digests.sha256.data(), &length, EVP_sha256(), nullptr);
  EVP_Digest(bytes.data(), bytes.size(), digests.blake2s.data(), &length, EVP_blake2s256(), nullptr);
  return digests;
}

std::string Content(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return bytes;
}

class FileHashingTest : public testing::Test {
 protected:
  // Hashes the staged file's content through an open handle.
  bool Hash(const std::string& content, Digests& digests, bool md5 = true, bool blake2s = true, bool sha256 = true) {
    auto machine = Os::SimMachineBuilder().File(u"C:\\Data\\file.bin", content).Install();
    Os::HANDLE file = Os::CreateFileW(u"C:\\Data\\file.bin", Os::GENERIC_READ, Os::FILE_SHARE_READ, nullptr,
                                      Os::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, Os::INVALID_HANDLE_VALUE);
    const bool result =
        HashFileContents(file, md5 ? digests.md5.data() : nullptr, blake2s ? digests.blake2s.data() : nullptr,
                         sha256 ? digests.sha256.data() : nullptr);
    Os::CloseHandle(file);
    EXPECT_EQ(Os::SimOpenCryptObjects(), 0u);  // every context and hash object released
    return result;
  }
};

TEST_F(FileHashingTest, PublishedVectors) {
  Digests empty;
  ASSERT_TRUE(Hash("", empty));  // no mapping of an empty file: the read pass
  EXPECT_EQ(Hex(empty.md5), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(empty.sha256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(empty.blake2s), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");

  Digests abc;
  ASSERT_TRUE(Hash("abc", abc));
  EXPECT_EQ(Hex(abc.md5), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(abc.sha256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(abc.blake2s), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST_F(FileHashingTest, EveryViewBoundaryGivesTheDigestsOfTheWholeFile) {
  for (size_t size : {size_t{1}, kGranule - 1, kGranule, kGranule + 1, 3 * kGranule + 5}) {
    const std::string content = Content(size);
    Digests digests;
    ASSERT_TRUE(Hash(content, digests)) << size;
    EXPECT_EQ(digests, InMemory(content)) << size;
  }
}

TEST_F(FileHashingTest, OnlyTheWantedDigestsAreWritten) {
  const std::string content = Content(kGranule + 1);
  Digests digests;
  ASSERT_TRUE(Hash(content, digests, false, true, false));
  EXPECT_EQ(digests.blake2s, InMemory(content).blake2s);
  EXPECT_EQ(digests.md5, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(digests.sha256, (std::array<uint8_t, 32>{}));
}

// A view that cannot be mapped half way through ends the mapping pass; the
// read pass then hashes the whole file with fresh digests, so no chunk is
// missing and nothing of the first views is counted twice.
TEST_F(FileHashingTest, AViewThatCannotBeMappedFallsBackToReadingAfresh) {
  const std::string content = Content(3 * kGranule + 5);
  for (uint64_t failedView : {uint64_t{0}, uint64_t{kGranule}, uint64_t{3 * kGranule}}) {
    Os::SimFailNextViewAt(failedView);
    Digests digests;
    ASSERT_TRUE(Hash(content, digests)) << failedView;
    EXPECT_EQ(digests, InMemory(content)) << failedView;
  }
}

// A read that fails in the read pass is a failure, not the digests of the
// bytes read before it: wherever it fails, also at the first or the last
// block.
TEST_F(FileHashingTest, AReadThatFailsInTheReadPassFailsTheHash) {
  const std::string content = Content(3 * 4096 + 5);
  for (uint64_t failedRead : {uint64_t{0}, uint64_t{4096}, uint64_t{3 * 4096}}) {
    Os::SimFailNextViewAt(0);  // no mapping pass
    Os::SimFailNextReadAt(failedRead);
    Digests digests;
    EXPECT_FALSE(Hash(content, digests)) << failedRead;
  }
  // Without a failure the read pass hashes every byte.
  Os::SimFailNextViewAt(0);
  Digests digests;
  ASSERT_TRUE(Hash(content, digests));
  EXPECT_EQ(digests, InMemory(content));
}

// A wanted digest that cannot be made in either pass is a failure, not a
// success with an unwritten output.
TEST_F(FileHashingTest, AWantedDigestThatCannotBeMadeFails) {
  const std::string content = Content(100);
  Os::SimFailNextCryptHashes(Os::CALG_SHA_256, 2);
  Digests digests;
  EXPECT_FALSE(Hash(content, digests));
  // Made again in the read pass after failing in the mapping pass: complete.
  Os::SimFailNextCryptHashes(Os::CALG_MD5, 1);
  EXPECT_TRUE(Hash(content, digests));
  EXPECT_EQ(digests, InMemory(content));
  Os::SimFailNextCryptHashes(Os::CALG_MD5, 0);
}

}  // namespace
}  // namespace Vexo::Controller
