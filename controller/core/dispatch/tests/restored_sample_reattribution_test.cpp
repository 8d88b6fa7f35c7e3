// Re-attribution of a restored sample to the parent of its acting process.
#include "controller/core/dispatch/restored_sample_reattribution.h"

#include <gtest/gtest.h>

#include <memory>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/util/channels/process_state_table.h"
#include "controller/util/files/native_file_utils.h"
#include "host/process_history.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

// Each test starts from a reset agent with a manual clock and bound agent interfaces, a record
// table set over them, and a process history holding only 100 and its child 200.
class ReattributionTest : public testing::Test {
 protected:
  void SetUp() override {
    Agent::ResetAgentForTesting();
    // InstallClock hands back the clock it replaces; TearDown puts that one back so later tests
    // see the usual clock.
    m_previousClock = Os::InstallClock(&m_clock);
    BindAgentInterfaces(m_agent);
    m_tables = RecordTableSet::Create(&m_agent);
    ASSERT_NE(m_tables, nullptr);
    m_history = Host::ProcessHistory::Create(std::make_shared<Host::CallLog>());
    // The chain is 200 → 100 → 4, and 4 is never added, so 100 has a known parent while 100's own
    // parent is unknown.
    Host::HistoryProcess parent;
    parent.id = 100;
    parent.parentId = 4;
    parent.imagePath = u"C:\\Windows\\explorer.exe";
    m_history->Add(parent);
    Host::HistoryProcess child;
    child.id = 200;
    child.parentId = 100;
    child.imagePath = u"C:\\Tools\\a.exe";
    m_history->Add(child);
  }
  void TearDown() override {
    // The record tables go first, while the clock and the agent state they were made with are
    // still in place: SetUp's steps undone in reverse.
    m_tables.reset();
    Os::InstallClock(m_previousClock);
    Agent::ResetAgentForTesting();
  }

  Os::ManualClock m_clock;
  AgentInterfaceTable m_agent;
  std::unique_ptr<RecordTableSet> m_tables;
  VexoPtr<Host::ProcessHistory> m_history;

 private:
  Os::Clock* m_previousClock = nullptr;
};

// A process with a known parent: its fields move to the object side, and the parent's history
// entry and file record fill the process side.
TEST_F(ReattributionTest, TheParentBecomesTheActingProcess) {
  auto machine = Os::SimMachineBuilder().File(u"C:\\Windows\\explorer.exe", "MZ shell").Install();
  // The parent's image has a file record with an MD5, flags and a state.
  FileUid uid{};
  // The null first argument asks for the uid of the path alone; 0 is the success the test needs
  // before building the record key.
  ASSERT_EQ(ComputeFileUid(nullptr, u"C:\\Windows\\explorer.exe", uid), 0u);
  uint8_t key[16];
  // The 16-byte key takes each of the uid's four words low byte first, e.g. uid[0] = 0x04030201
  // gives key[0..3] = 01 02 03 04.
  for (size_t word = 0; word < 4; ++word) {
    for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  FileRecord* record = nullptr;
  ASSERT_GE(m_tables->FindOrCreateFileRecord(key, &record, 0, nullptr), 0);
  uint8_t md5[16];
  // Every MD5 byte is 0xCD, so the process side must show it as 32 lowercase hex digits, "cd"
  // sixteen times.
  std::fill_n(md5, 16, 0xCD);
  SetFileRecordMd5(*record, md5);
  SetFileRecordState(*record, 3);
  // Released as modified, so the MD5 and state stay in the table for the reattribution's lookup of
  // the parent's image.
  ReleaseFileRecord(record, kReleaseModified);

  RestoredSampleItem item;
  item.process.md5Text = u"aa";
  item.process.path = u"C:\\Tools\\a.exe";
  item.process.flags = 0x10;
  item.process.key = 200;
  item.process.state = 2;
  // This object path is only there to be overwritten by the child's image path.
  item.object.path = u"3|\\sample.exe";
  item.narrowText = "text";
  ReattributeToParent(m_history.get(), m_tables.get(), item);

  EXPECT_EQ(item.object.path, u"C:\\Tools\\a.exe");
  EXPECT_EQ(item.object.key, 200u);
  EXPECT_EQ(item.object.md5Text, u"aa");
  EXPECT_EQ(item.object.flags, 0x10u);
  EXPECT_EQ(item.object.state, 2);
  EXPECT_EQ(item.process.key, 100u);
  EXPECT_EQ(item.process.path, u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(item.process.md5Text, u"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd");
  EXPECT_EQ(item.process.state, 3);
  EXPECT_EQ(item.resultCode, 1u);
  EXPECT_TRUE(item.narrowText.empty());
}

// Without a known parent the object side still takes the process's key, while the process side is
// emptied and the result is still 1.
TEST_F(ReattributionTest, UnknownParentLeavesTheProcessSideEmpty) {
  RestoredSampleItem item;
  item.process.path = u"C:\\Windows\\explorer.exe";
  item.process.key = 100;  // its parent (4) is not in the history
  ReattributeToParent(m_history.get(), m_tables.get(), item);
  EXPECT_EQ(item.object.key, 100u);
  EXPECT_EQ(item.process.key, 0u);
  EXPECT_TRUE(item.process.path.empty());
  EXPECT_EQ(item.resultCode, 1u);

  RestoredSampleItem without;
  without.process.key = 200;
  // Null history and tables are accepted: the key still moves to the object side and the process
  // key becomes 0.
  ReattributeToParent(nullptr, nullptr, without);
  EXPECT_EQ(without.object.key, 200u);
  EXPECT_EQ(without.process.key, 0u);
}

}  // namespace
