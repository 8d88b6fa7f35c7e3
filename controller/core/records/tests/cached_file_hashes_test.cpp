// Cached file hashes: the path record's hashes while the file identity holds,
// the file record's for a known identity, one pass over the file for the
// rest, and the write-back to both records.
#include "controller/core/records/cached_file_hashes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <string>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

constexpr char16_t kPath[] = u"C:\\Data\\file.bin";

struct Digests {
  std::array<uint8_t, 16> md5{};
  std::array<uint8_t, 32> blake2s{};
  std::array<uint8_t, 32> sha256{};
  bool operator==(const Digests&) const = default;
};

Digests InMemory(const std::string& bytes) {
  Digests digests;
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digests.md5.data(), &length, EVP_md5(), nullptr);
  EVP_Digest(bytes.data(), bytes.size(), digests.blake2s.data(), &length, EVP_blake2s256(), nullptr);
  EVP_Digest(bytes.data(), bytes.size(), digests.sha256.data(), &length, EVP_sha256(), nullptr);
  return digests;
}

class CachedFileHashesTest : public testing::Test {
 protected:
  void SetUp() override {
    Agent::ResetAgentForTesting();
    m_previousClock = Os::InstallClock(&m_clock);
    BindAgentInterfaces(m_agent);
    m_tables = RecordTableSet::Create(&m_agent);
    ASSERT_NE(m_tables, nullptr);
  }
  void TearDown() override {
    m_tables.reset();
    Os::InstallClock(m_previousClock);
    Agent::ResetAgentForTesting();
  }

  // Answers what ComputeFileHashes answers; all three hashes asked.
  bool Compute(Digests& digests, bool cacheOnly = false) {
    return ComputeFileHashes(m_tables.get(), kPath, digests.md5.data(), digests.blake2s.data(), digests.sha256.data(),
                             nullptr, cacheOnly);
  }

  // Overwrites the path record's cached MD5 (the identity stays).
  void PlantPathMd5(uint8_t fill) {
    PathRecord* record = nullptr;
    ASSERT_GE(m_tables->FindOrCreatePathRecordByText(kPath, &record, nullptr), 0);
    std::fill_n(record->image.begin() + kPathMd5Offset, 16, fill);
    ReleasePathRecord(record, kReleaseUnchanged);
  }

  void ClearPathHashes() {
    PathRecord* record = nullptr;
    ASSERT_GE(m_tables->FindOrCreatePathRecordByText(kPath, &record, nullptr), 0);
    std::fill_n(record->image.begin() + kPathMd5Offset, 16, 0);
    std::fill_n(record->image.begin() + kPathBlake2Offset, 32, 0);
    std::fill_n(record->image.begin() + kPathSha256Offset, 32, 0);
    ReleasePathRecord(record, kReleaseUnchanged);
  }

  Os::ManualClock m_clock;
  AgentInterfaceTable m_agent;
  std::unique_ptr<RecordTableSet> m_tables;

 private:
  Os::Clock* m_previousClock = nullptr;
};

TEST_F(CachedFileHashesTest, HashesComeFromThePathRecordUntilTheFileChanges) {
  const std::string content = "first content of the file";
  auto machine = Os::SimMachineBuilder().File(kPath, content).Install();

  Digests first;
  EXPECT_FALSE(Compute(first));
  EXPECT_EQ(first, InMemory(content));
  EXPECT_EQ(m_tables->RecordCount(RecordTableId::Files), 1u);

  // A planted value proves the second answer is not read from the file.
  PlantPathMd5(0x5A);
  Digests second;
  EXPECT_FALSE(Compute(second));
  EXPECT_EQ(second.md5, (std::array<uint8_t, 16>{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                                 0x5A, 0x5A, 0x5A, 0x5A}));
  EXPECT_EQ(second.sha256, first.sha256);

  // A new size is a new identity: the cached hashes are dropped and the
  // file is read again.
  const std::string changed = "the file was rewritten with more bytes";
  std::ofstream(Os::MachineRoot() / "C" / "Data" / "file.bin", std::ios::binary | std::ios::trunc) << changed;
  Digests third;
  EXPECT_FALSE(Compute(third));
  EXPECT_EQ(third, InMemory(changed));
}

TEST_F(CachedFileHashesTest, TheFileRecordFillsWhatThePathRecordLacks) {
  const std::string content = "content";
  auto machine = Os::SimMachineBuilder().File(kPath, content).Install();
  Digests first;
  ASSERT_FALSE(Compute(first));

  // Same identity, empty path record: the file record answers, and the path
  // record takes the hashes back.
  ClearPathHashes();
  Digests second;
  EXPECT_FALSE(Compute(second, /*cacheOnly=*/true));
  EXPECT_EQ(second, first);
  PathRecord* record = nullptr;
  ASSERT_GE(m_tables->FindOrCreatePathRecordByText(kPath, &record, nullptr), 0);
  EXPECT_TRUE(std::equal(first.md5.begin(), first.md5.end(), record->image.begin() + kPathMd5Offset));
  EXPECT_TRUE(std::equal(first.sha256.begin(), first.sha256.end(), record->image.begin() + kPathSha256Offset));
  ReleasePathRecord(record, kReleaseUnchanged);
}

TEST_F(CachedFileHashesTest, NothingGivenAnswersTrue) {
  const std::string content = "abc";
  auto machine = Os::SimMachineBuilder().File(kPath, content).Install();
  Digests digests;
  digests.md5.fill(0xEE);
  const Digests before = digests;
  // Cache only with nothing cached: outputs untouched.
  EXPECT_TRUE(Compute(digests, true));
  EXPECT_EQ(digests, before);
  // An empty path, no outputs, a missing file.
  EXPECT_TRUE(ComputeFileHashes(m_tables.get(), u"", digests.md5.data(), nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(ComputeFileHashes(m_tables.get(), kPath, nullptr, nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(ComputeFileHashes(m_tables.get(), u"C:\\Data\\missing.bin", digests.md5.data(), nullptr, nullptr, nullptr,
                                false));
  // Without record tables the file is simply hashed.
  Digests plain;
  EXPECT_FALSE(ComputeFileHashes(nullptr, kPath, plain.md5.data(), nullptr, plain.sha256.data(), nullptr, false));
  EXPECT_EQ(plain.md5, InMemory(content).md5);
  EXPECT_EQ(plain.sha256, InMemory(content).sha256);
}

}  // namespace
