// BLAKE2s-256: published digests, piecewise feeding, restarts and misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/maker/kvlutil/kvlutil.h"

namespace {

// Renders the 32-byte digest as lower-case hex, two characters per byte; pair holds the two digits
// plus the terminator snprintf writes.
std::string Hex(const std::array<uint8_t, BLAKE2S_OUTBYTES>& digest) {
  std::string text;
  char pair[3];
  for (uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// Hashes bytes fed in pieces of chunk bytes, the last one shorter, checking that each call answers
// 0; an empty input makes no update call, so init is followed directly by final.
std::string Digest(const std::vector<uint8_t>& bytes, size_t chunk) {
  blake2s_state state;
  EXPECT_EQ(blake2s_init(&state, BLAKE2S_OUTBYTES), 0);
  for (size_t offset = 0; offset < bytes.size(); offset += chunk) {
    const size_t count = std::min(chunk, bytes.size() - offset);
    EXPECT_EQ(blake2s_update(&state, bytes.data() + offset, count), 0);
  }
  std::array<uint8_t, BLAKE2S_OUTBYTES> digest{};
  EXPECT_EQ(blake2s_final(&state, digest.data(), digest.size()), 0);
  return Hex(digest);
}

TEST(KvlUtilBlake2s, PublishedDigests) {
  EXPECT_EQ(Digest({}, 1), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  EXPECT_EQ(Digest({'a', 'b', 'c'}, 3), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(KvlUtilBlake2s, PiecewiseFeedingGivesTheSameDigest) {
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A pattern with a period of 251 bytes, which does not divide the 64-byte BLAKE2s block, so
    // piece boundaries fall at varied offsets within the data.
    bytes[i] = static_cast<uint8_t>(i % 251);
  }
  const std::string expected = "10c2558d16898bc400b03527d108e5a9bd0af54519981c24e9e296c358b34f72";
  // Pieces of one byte, one below a block, exactly a block, many blocks and the whole input in one
  // call must all give the same digest.
  for (size_t chunk : {size_t{1}, size_t{63}, size_t{64}, size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(Digest(bytes, chunk), expected);
  }
}

TEST(KvlUtilBlake2s, InitStartsAgainFromNothing) {
  // A pass that stops half-way and restarts (the file hasher's fallback).
  blake2s_state state;
  ASSERT_EQ(blake2s_init(&state, BLAKE2S_OUTBYTES), 0);
  ASSERT_EQ(blake2s_update(&state, "junk", 4), 0);
  // The second init discards the four bytes already fed, so the result matches the plain digest of
  // "abc".
  ASSERT_EQ(blake2s_init(&state, BLAKE2S_OUTBYTES), 0);
  ASSERT_EQ(blake2s_update(&state, "abc", 3), 0);
  std::array<uint8_t, BLAKE2S_OUTBYTES> digest{};
  ASSERT_EQ(blake2s_final(&state, digest.data(), digest.size()), 0);
  EXPECT_EQ(Hex(digest), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(KvlUtilBlake2s, AbandonedStateReleasesItsContext) {
  // Runs under the leak checker: no final call, the destructor cleans up.
  blake2s_state state;
  ASSERT_EQ(blake2s_init(&state, BLAKE2S_OUTBYTES), 0);
  ASSERT_EQ(blake2s_update(&state, "abc", 3), 0);
}

TEST(KvlUtilBlake2s, MisuseFails) {
  std::array<uint8_t, 64> out{};
  blake2s_state fresh;
  // A state never passed to init refuses both update and final with -1.
  EXPECT_EQ(blake2s_update(&fresh, "a", 1), -1);  // not started
  EXPECT_EQ(blake2s_final(&fresh, out.data(), out.size()), -1);

  blake2s_state state;
  // Digest lengths other than 32 are refused, as is a null state.
  EXPECT_EQ(blake2s_init(&state, 16), -1);  // only the 32-byte digest
  EXPECT_EQ(blake2s_init(nullptr, BLAKE2S_OUTBYTES), -1);
  ASSERT_EQ(blake2s_init(&state, BLAKE2S_OUTBYTES), 0);
  // A null input is refused only when it claims bytes; zero bytes from null succeed.
  EXPECT_EQ(blake2s_update(&state, nullptr, 1), -1);
  EXPECT_EQ(blake2s_update(&state, nullptr, 0), 0);
  // final needs room for 32 bytes; a larger buffer is accepted, and after one successful final
  // both final and update answer -1.
  EXPECT_EQ(blake2s_final(&state, out.data(), BLAKE2S_OUTBYTES - 1), -1);
  EXPECT_EQ(blake2s_final(&state, out.data(), out.size()), 0);   // a larger buffer is fine
  EXPECT_EQ(blake2s_final(&state, out.data(), out.size()), -1);  // already finished
  EXPECT_EQ(blake2s_update(&state, "a", 1), -1);
}

}  // namespace
