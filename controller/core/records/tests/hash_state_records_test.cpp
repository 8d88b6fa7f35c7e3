// Content-wide hash-state records: set, test and read flags and state per
// content MD5, and the one-time mark of new content.
#include "controller/core/records/hash_state_records.h"

#include <gtest/gtest.h>

#include <array>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/records/record_tables.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

// Content(0) gives the all-zero key used by the refusal test.
std::array<uint8_t, 16> Content(uint8_t fill) {
  std::array<uint8_t, 16> md5{};
  md5.fill(fill);
  return md5;
}

class HashStateRecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    Agent::ResetAgentForTesting();
    m_previousClock = Os::InstallClock(&m_clock);
    // The store interface gets its version before the interfaces are bound and the set is made,
    // since state records exist only as records the store has or makes.
    Agent::SetInterfaceVersion(Agent::kRecordStoreInterface, 10);
    BindAgentInterfaces(m_agent);
    m_tables = RecordTableSet::Create(&m_agent);
    ASSERT_NE(m_tables, nullptr);
  }
  void TearDown() override {
    // The set goes first: its destruction writes every stored record back to the agent's store,
    // which must still be there.
    m_tables.reset();
    Os::InstallClock(m_previousClock);
    Agent::ResetAgentForTesting();
  }

  Os::ManualClock m_clock;
  AgentInterfaceTable m_agent;
  std::unique_ptr<RecordTableSet> m_tables;

 private:
  Os::Clock* m_previousClock = nullptr;
};

TEST_F(HashStateRecordsTest, FlagsAreOredAndTestedAgainstTheWholeMask) {
  const auto md5 = Content(0x31);
  const uint32_t markMask[2] = {0x10, 0};
  // A test only looks a record up, so unknown content fails and the states table stays empty.
  EXPECT_EQ(TestProcessRecordFlags(m_tables.get(), md5.data(), markMask), kHashStateFailed) << "no record yet";
  EXPECT_EQ(m_tables->RecordCount(RecordTableId::States), 0u) << "a test makes no record";

  const uint32_t low20[2] = {0x20, 0};
  ASSERT_EQ(SetProcessRecordFlags(m_tables.get(), md5.data(), low20), 0u);
  // With only 0x20 set, the mask 0x10 is not fully present; IsProcessRecordMarked fails here too
  // and succeeds only after 0x10 is added.
  EXPECT_EQ(TestProcessRecordFlags(m_tables.get(), md5.data(), markMask), kHashStateFailed);
  EXPECT_EQ(IsProcessRecordMarked(m_tables.get(), md5.data()), kHashStateFailed);

  const uint32_t more[2] = {0x10, 0x1};
  // Flags are ORed in: the low word goes from 0x20 to 0x30 and the high word gets 0x1.
  ASSERT_EQ(SetProcessRecordFlags(m_tables.get(), md5.data(), more), 0u);  // low word now 0x30
  EXPECT_EQ(TestProcessRecordFlags(m_tables.get(), md5.data(), markMask), 0u);
  EXPECT_EQ(IsProcessRecordMarked(m_tables.get(), md5.data()), 0u);
  const uint32_t both[2] = {0x30, 0x1};
  // Success needs every bit of both words: {0x30, 0x1} are all set, but {0x10, 0x2} lacks high bit
  // 0x2 and fails although its low bit is set.
  EXPECT_EQ(TestProcessRecordFlags(m_tables.get(), md5.data(), both), 0u);
  const uint32_t highMissing[2] = {0x10, 0x2};
  EXPECT_EQ(TestProcessRecordFlags(m_tables.get(), md5.data(), highMissing), kHashStateFailed);

  const uint32_t state = 7;
  // The record exists from the flag calls, and its state reads 0 until one is set.
  EXPECT_EQ(GetProcessRecordState(m_tables.get(), md5.data()), 0u);
  ASSERT_EQ(SetProcessRecordState(m_tables.get(), md5.data(), &state), 0u);
  EXPECT_EQ(GetProcessRecordState(m_tables.get(), md5.data()), 7u);
}

TEST_F(HashStateRecordsTest, AllZeroContentAndMissingTablesFail) {
  const auto zero = Content(0);
  const uint32_t bits[2] = {0x10, 0};
  const uint32_t state = 4;
  // The all-zero key is refused throughout: the setters fail, the getter answers 0 and Ensure
  // makes no record.
  EXPECT_EQ(SetProcessRecordFlags(m_tables.get(), zero.data(), bits), kHashStateFailed);
  EXPECT_EQ(SetProcessRecordState(m_tables.get(), zero.data(), &state), kHashStateFailed);
  EXPECT_EQ(GetProcessRecordState(m_tables.get(), zero.data()), 0u);
  EnsureProcessRecord(m_tables.get(), zero.data());
  EXPECT_EQ(m_tables->RecordCount(RecordTableId::States), 0u);

  const auto md5 = Content(0x42);
  // A null table set makes both a set and a check fail.
  EXPECT_EQ(SetProcessRecordFlags(nullptr, md5.data(), bits), kHashStateFailed);
  EXPECT_EQ(IsProcessRecordMarked(nullptr, md5.data()), kHashStateFailed);
}

TEST_F(HashStateRecordsTest, EnsureMarksOnlyNewContent) {
  const auto fresh = Content(0x51);
  // Unseen content gets state kHashStateNew and the ensured bit in its low flag word.
  EnsureProcessRecord(m_tables.get(), fresh.data());
  EXPECT_EQ(GetProcessRecordState(m_tables.get(), fresh.data()), kHashStateNew);
  const uint32_t ensured[2] = {kHashStateEnsured, 0};
  EXPECT_EQ(TestProcessRecordFlags(m_tables.get(), fresh.data(), ensured), 0u);

  const auto known = Content(0x52);
  const uint32_t state = 2;
  // Content that already has a state keeps it, and Ensure sets no ensured bit on it.
  ASSERT_EQ(SetProcessRecordState(m_tables.get(), known.data(), &state), 0u);
  EnsureProcessRecord(m_tables.get(), known.data());
  EXPECT_EQ(GetProcessRecordState(m_tables.get(), known.data()), 2u);
  EXPECT_EQ(TestProcessRecordFlags(m_tables.get(), known.data(), ensured), kHashStateFailed);
}

}  // namespace
