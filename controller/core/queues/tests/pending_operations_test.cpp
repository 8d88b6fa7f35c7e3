// The pending-operations file: the uncached data-control queue saved at a
// stop and read back at the next start, and files cut short, followed by
// garbage or not read at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "controller/core/queues/pending_operations.h"
#include "controller/core/queues/work_queue.h"
#include "controller/operations/operation_data_control.h"
#include "controller/operations/tests/operations_test_support.h"
#include "host/config_service.h"

namespace Vexo::Controller {
namespace {

using OperationsTest::Notified;

// The store item that switches data control on; SetUp sets it true, so unless a test turns it off,
// ReadSetupIdentityAndPendingFile reads and deletes the file.
constexpr uint32_t kItemDataControl = 0x01012023;
// The path the reader is expected to build from the setup values staged in SetUp; tests compare
// Path() with it, and SavePending and ReadPendingFileBytes take it directly.
constexpr char16_t kPendingPath[] = u"C:\\ProgramData\\Tarsk\\Vexo\\OL\\pending.ci.tmp";

// The operations' staged machine with the product's setup identity.
class PendingOperationsTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    Forget();
    // The two setup registry values are what the reader builds its path from, and the empty file
    // in the same folder makes that folder exist so that WriteFile and SavePending can create the
    // pending file there.
    m_machine = std::make_unique<Os::SimMachineScope>(
        OperationsTest::OperationsMachine()
            .RegValue(Os::HKLM, u"SOFTWARE\\WOW6432Node\\Tarsk Software\\Setup", u"InitialCompanyName", u"Tarsk")
            .RegValue(Os::HKLM, u"SOFTWARE\\WOW6432Node\\Tarsk Software\\Setup", u"InitialProductName", u"Vexo")
            .File(u"C:\\Data\\plan.xlsx", "sheet")
            .File(u"C:\\ProgramData\\Tarsk\\Vexo\\OL\\keep.txt", "")
            .Install());
    CreateCanonizer(nullptr, nullptr);
    InitEventRegistries();
    InitOperationGlobals();
    // Data control on is the state every test starts from; the data-control-off test changes it
    // per case.
    store->SetBool(0, kItemDataControl, true);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the base state goes first and the staged machine last.
    OperationsTestBase::TearDown();
    m_machine.reset();
  }

  // A data-control operation made from the notification of `what`.
  static VexoPtr<COperationInfoBase> DataControl(const Notified& what) {
    // Adopt takes the creating reference, so the returned pointer holds the operation's only
    // reference until a queue takes its own.
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl(what.eventId, false, true));
    auto notification = Notification(what);
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    return operation;
  }
  // kPendingPath as the host sees it under the simulated machine's root, so the standard streams
  // and std::filesystem can read, write and check the very file the reader uses.
  static std::filesystem::path HostPath() {
    return Os::MachineRoot() / "C" / "ProgramData" / "Tarsk" / "Vexo" / "OL" / "pending.ci.tmp";
  }
  static std::vector<uint8_t> FileBytes() {
    std::ifstream in(HostPath(), std::ios::binary);
    // A missing file opens no stream and gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const std::vector<uint8_t>& bytes) {
    // Truncating matters: the cases reuse one file, and a shorter case must not leave bytes of an
    // earlier, longer one behind.
    std::ofstream out(HostPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  IConfigurable* Store() { return static_cast<IConfigTransport*>(store.get()); }

  VexoPtr<Host::ConfigService> store = Host::ConfigService::Create(nullptr);

 private:
  std::unique_ptr<Os::SimMachineScope> m_machine;
};

// The records of `bytes`, as (kind, target) pairs.
std::vector<std::pair<uint32_t, std::u16string>> PendingRecords(std::span<const uint8_t> bytes,
                                                                size_t* count = nullptr) {
  // A lambda without captures converts to the plain function pointer ReadPendingRecords wants;
  // `read` travels through the context pointer, and Release drops the creating reference each
  // record hands over.
  std::vector<std::pair<uint32_t, std::u16string>> read;
  const size_t n = ReadPendingRecords(
      bytes,
      [](COperationInfoBase* operation, void* context) {
        static_cast<std::vector<std::pair<uint32_t, std::u16string>>*>(context)->emplace_back(
            operation->GetKind(), operation->GetEvent()->GetTargetPath());
        operation->Release();
      },
      &read);
  if (count != nullptr) *count = n;
  return read;
}

// Round trip: three operations pushed, two saved, two queued again, and a second save that gives
// the same bytes shows that the read kept their order and content.
TEST_F(PendingOperationsTest, TheStopKeepsQueuedDataControlOperationsAndTheNextStartQueuesThemAgain) {
  auto opened = DataControl({.operationType = 50, .target = u"C:\\Data\\report.doc", .eventId = 51});
  auto written = DataControl({.operationType = 47, .target = u"C:\\Data\\plan.xlsx", .eventId = 52});
  // A plain COperationInfoBase and not a data-control operation, so SavePending leaves it out of
  // the file.
  auto other = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(53, false, true));
  {
    auto notification = Notification({.operationType = 50, .eventId = 53});
    other->Init(notification.get(), OperationsTest::kBehaviourCode);
  }
  {
    COpQueue first(u"AsyncICQUncached", 50000, 180);
    for (COperationInfoBase* operation : {opened.get(), written.get(), other.get()}) {
      ASSERT_TRUE(first.Push(operation, false));
    }
    // SavePending empties the queue as it writes, so Count() drops to zero.
    ASSERT_TRUE(first.SavePending(kPendingPath));
    EXPECT_EQ(first.Count(), 0u);
  }
  // Only the data-control class is kept.
  const std::vector<uint8_t> saved = FileBytes();
  EXPECT_EQ(PendingRecords(saved), (std::vector<std::pair<uint32_t, std::u16string>>{{50, u"C:\\Data\\report.doc"},
                                                                                     {47, u"C:\\Data\\plan.xlsx"}}));

  COpQueue second(u"AsyncICQUncached", 50000, 180);
  const auto reader = ReadSetupIdentityAndPendingFile(Store(), &second);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Path(), kPendingPath);
  EXPECT_EQ(second.Count(), 2u);
  // The reader deletes the file once it has queued its records.
  EXPECT_FALSE(std::filesystem::exists(HostPath()));
  // Saved again, the queue gives the same file.
  ASSERT_TRUE(second.SavePending(kPendingPath));
  EXPECT_EQ(FileBytes(), saved);
}

TEST_F(PendingOperationsTest, AFileCutShortOrFollowedByGarbageKeepsTheWholeRecordsBeforeIt) {
  auto first = DataControl({.operationType = 50, .target = u"C:\\Data\\report.doc", .eventId = 51});
  auto second = DataControl({.operationType = 47, .target = u"C:\\Data\\plan.xlsx", .eventId = 52});
  EventWriteStream stream;
  first->Serialize(stream);
  // The stream keeps growing, so this is the size of the first record alone and marks where the
  // second begins.
  const size_t firstSize = stream.Bytes().size();
  second->Serialize(stream);
  const std::vector<uint8_t> whole = stream.Bytes();

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t records;
  };
  // Cutting at firstSize / 2 leaves no whole record; dropping the last 3 bytes cuts only the
  // second, so 1 record is read; trailing bytes that make no whole record leave the 2 before them.
  std::vector<Case> cases = {
      {"whole", whole, 2},
      {"empty", {}, 0},
      {"cut inside the first record", std::vector<uint8_t>(whole.begin(), whole.begin() + firstSize / 2), 0},
      {"cut inside the second record", std::vector<uint8_t>(whole.begin(), whole.end() - 3), 1},
      {"one byte of garbage after two", whole, 2},
      {"a text count far beyond the file", whole, 2},
  };
  cases[4].bytes.push_back(0xAB);
  for (uint8_t byte : {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}) cases[5].bytes.push_back(byte);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t count = 0;
    const auto read = PendingRecords(c.bytes, &count);
    EXPECT_EQ(count, c.records);
    ASSERT_EQ(read.size(), c.records);
    if (c.records > 0) {
      EXPECT_EQ(read[0].second, u"C:\\Data\\report.doc");
    }

    // Through the file: the same records are queued and the file goes.
    WriteFile(c.bytes);
    COpQueue queue(u"AsyncICQUncached", 50000, 180);
    ReadSetupIdentityAndPendingFile(Store(), &queue);
    EXPECT_EQ(queue.Count(), c.records);
    EXPECT_FALSE(std::filesystem::exists(HostPath()));
  }
}

// A file beyond the read bound gives the bytes up to it (also across the
// reader's chunks): the whole records before the bound are kept, the record
// the bound cuts and the rest are refused.
TEST_F(PendingOperationsTest, AFileBeyondTheBoundKeepsTheWholeRecordsBeforeIt) {
  auto operation = DataControl({.operationType = 47, .target = u"C:\\Data\\plan.xlsx", .eventId = 52});
  EventWriteStream stream;
  operation->Serialize(stream);
  const size_t recordSize = stream.Bytes().size();
  // More than two of the reader's 16 KiB chunks.
  while (stream.Bytes().size() < 40000) operation->Serialize(stream);
  const std::vector<uint8_t> whole = stream.Bytes();
  const size_t recordCount = whole.size() / recordSize;
  WriteFile(whole);

  struct Case {
    const char* name;
    size_t bound;
    size_t records;
  };
  // With bound = recordSize + 5 only 5 bytes of the second record are given, so it is cut and 1
  // record is read; 30 * recordSize + 3 likewise gives 30.
  const Case cases[] = {
      {"the whole file", whole.size(), recordCount},
      {"a bound far beyond the file", whole.size() * 4, recordCount},
      {"a bound at the end of the first record", recordSize, 1},
      {"a bound inside the second record", recordSize + 5, 1},
      {"a bound inside a later chunk", 30 * recordSize + 3, 30},
      {"a bound of nothing", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stray byte shows that the read replaces the vector's contents instead of appending: the
    // size must equal the bound, not the bound plus one.
    std::vector<uint8_t> bytes = {0xEE};
    ASSERT_TRUE(ReadPendingFileBytes(kPendingPath, c.bound, bytes));
    // A bound past the end gives the whole file, e.g. whole.size() * 4 still gives whole.size()
    // bytes.
    const size_t expectedSize = std::min(c.bound, whole.size());
    ASSERT_EQ(bytes.size(), expectedSize);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin()));
    EXPECT_EQ(PendingRecords(bytes).size(), c.records);
  }
  std::filesystem::remove(HostPath());
  std::vector<uint8_t> bytes;
  // With the file removed, the open fails and the answer is false.
  EXPECT_FALSE(ReadPendingFileBytes(kPendingPath, kPendingFileMaxBytes, bytes));
}

TEST_F(PendingOperationsTest, WithDataControlOffTheFileIsNeitherReadNorDeletedButItsPathIsKept) {
  auto operation = DataControl({.operationType = 50, .target = u"C:\\Data\\report.doc"});
  EventWriteStream stream;
  operation->Serialize(stream);
  WriteFile(stream.Bytes());
  // Both an item set false and an item that cannot be read count as off: nothing is queued, the
  // file stays, and the path is still built for the stop.
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable);
    if (unreadable) {
      store->SetUnreadable(0, kItemDataControl, 0x80000001);
    } else {
      store->SetBool(0, kItemDataControl, false);
    }
    COpQueue queue(u"AsyncICQUncached", 50000, 180);
    const auto reader = ReadSetupIdentityAndPendingFile(Store(), &queue);
    EXPECT_EQ(reader->Path(), kPendingPath);
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_TRUE(std::filesystem::exists(HostPath()));
  }
  COpQueue queue(u"AsyncICQUncached", 50000, 180);
  // Without a store the path is built all the same and the file is left alone.
  EXPECT_EQ(ReadSetupIdentityAndPendingFile(nullptr, &queue)->Path(), kPendingPath);
  EXPECT_TRUE(std::filesystem::exists(HostPath()));
}

}  // namespace
}  // namespace Vexo::Controller
