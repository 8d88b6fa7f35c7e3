// The antivirus act's rules after the hashes of a process start or a library
// load are complete: the marks the record store keeps for a content, the
// file identity remembered for a loaded library's path, the remote writer of
// a child started by a service, and the filter variable that lets a trusted
// task manager open processes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "controller/events/event_services.h"
#include "controller/operations/operation_av.h"
#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/tests/fake_config_store.h"
#include "controller/util/tests/filter_service_host.h"
#include "controller/util/text/text_encoding.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;
using UtilTest::FakeConfigStore;
using Vexo::Host::Testing::OLEventWriter;

// The child's process id, written into each event as the target process and expected as the value
// published to the filter.
constexpr uint32_t kImageRulesChildProcess = 3100;
// Only the first two bytes are set and the rest are zero; the two MD5s differ, so they work as
// separate keys in the record-store and remote-writer maps.
const std::array<uint8_t, 16> kImageRulesChildMd5{0xC1, 0x1D};
const std::array<uint8_t, 16> kImageRulesParentMd5{0xFA, 0x7E};

// The process history's related processes of a content, and the flags the
// event side sets on the records.
class RelatedWriters final : public EventServices {
 public:
  // Installed for the lifetime of the fixture, and the previous event services are restored on
  // destruction.
  RelatedWriters() { m_previous = InstallEventServices(this); }
  ~RelatedWriters() override { InstallEventServices(m_previous); }
  RelatedWriters(const RelatedWriters&) = delete;
  RelatedWriters& operator=(const RelatedWriters&) = delete;

  // Every asked MD5 is appended to `asked` in order; a key found in `remote` adds one related
  // entry marked remote with a four-byte address, and the call always returns 0.
  uint32_t HistoryCollectRelated(std::span<const uint8_t, 16> md5, std::vector<AgentProcessEntry>& related) override {
    std::array<uint8_t, 16> key{};
    std::copy(md5.begin(), md5.end(), key.begin());
    asked.push_back(key);
    if (remote.contains(key)) {
      AgentProcessEntry entry;
      entry.remoteFlag = 1;
      entry.addressLength = 4;
      entry.address = {10, 0, 0, 7};
      related.push_back(std::move(entry));
    }
    return 0;
  }
  uint64_t FileRecordFlags(FileRecord* record) override { return FakeRecord::Of(record).flags; }
  // The bits are ORed in, so a rule can add flags but never clear them.
  void SetFileRecordFlagBits(FileRecord* record, uint64_t bits) override { FakeRecord::Of(record).flags |= bits; }
  // No process record store exists here.
  bool ProcessRecordStoreExists() override { return false; }

  std::set<std::array<uint8_t, 16>> remote;  // contents written from another machine
  std::vector<std::array<uint8_t, 16>> asked;

 private:
  EventServices* m_previous = nullptr;
};

// The defaults describe a process start (kind 0) of child.exe by the explorer.
struct Started {
  int32_t kind = 0;
  std::u16string parentImage = u"C:\\Windows\\explorer.exe";
  std::u16string childImage = u"C:\\Tools\\child.exe";
};

class AntivirusImageRulesTest : public OperationsTestBase {
 protected:
  // The base is set up first and torn down last, and the id maps exist for the whole time the
  // filter channel is open.
  void SetUp() override {
    OperationsTestBase::SetUp();
    CreateIdMaps();
    FilterVariableChannel::Open(&filterHost);
  }
  void TearDown() override {
    FilterVariableChannel::Close();
    DestroyIdMaps();
    OperationsTestBase::TearDown();
  }

  // An antivirus operation of `what` (the child as its target process),
  // its records those of the test.
  VexoPtr<COperationInfoAV> Operation(const Started& what) {
    // The event carries the parent as its image, the child as its target path and
    // kImageRulesChildProcess as the target process id.
    OLEventWriter record(static_cast<uint32_t>(what.kind), 11001, kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, what.parentImage)
        .Text(Vexo::Host::Testing::kItemTargetPath, what.childImage)
        .Number64(Vexo::Host::Testing::kItemTargetProcessId, kImageRulesChildProcess);
    auto notification = Vexo::Host::NotificationObject::Make(kBehaviourCode);
    notification->SetEventId(41);
    notification->SetBytes(u"OLEvent", record.Bytes());
    // Event id 41 matches the one set on the notification at 368.
    auto operation = VexoPtr<COperationInfoAV>::Adopt(new COperationInfoAV(41, true, true));
    operation->Init(notification.get(), kBehaviourCode);
    EXPECT_NE(operation->GetEvent(), nullptr);
    // The records are attached after Init, so the rule sees the test's fake records instead of any
    // looked up during Init.
    operation->SetObjectRecord(child.AsFile(), true);
    operation->SetProcessRecord(parent.AsFile(), true);
    return operation;
  }

  // The names and pair values sent to the filter.
  std::vector<std::pair<std::u16string, uint64_t>> SentPairs() {
    // Each write begins with a UTF-16LE name that ends in two zero bytes. The loop leaves `at` on
    // that terminator, and the value is read as a little-endian 64-bit number starting 14 bytes
    // further on; for a name u"AB", `at` is 4 and the value starts at byte 18. A write that is too
    // short yields only its partial bytes.
    std::vector<std::pair<std::u16string, uint64_t>> sent;
    for (const FakeConfigStore::Write& write : filterService->Writes()) {
      const std::vector<uint8_t>& bytes = write.bytes;
      std::u16string name;
      size_t at = 0;
      for (; bytes[at] != 0 || bytes[at + 1] != 0; at += 2)
        name += static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
      uint64_t value = 0;
      for (size_t byte = 0; byte < 8 && at + 14 + byte < bytes.size(); ++byte) {
        value |= uint64_t{bytes[at + 14 + byte]} << (8 * byte);
      }
      sent.emplace_back(name, value);
    }
    return sent;
  }

  // Fake records persist across the cases of a test, so each case resets the fields it depends on.
  FakeRecord child{.key = {0x1D, 0xE7}, .md5 = kImageRulesChildMd5};
  FakeRecord parent{.md5 = kImageRulesParentMd5};
  RelatedWriters writers;
  // Declared before filterHost, which wraps its raw pointer, so the store is built before the host
  // and destroyed after it.
  VexoPtr<FakeConfigStore> filterService = VexoPtr<FakeConfigStore>::Adopt(new FakeConfigStore());
  UtilTest::FilterServiceHost filterHost{filterService.get()};
};

// Bits 0x10 and 0x400000 that the store keeps for the child's content are copied to the child's
// record for kinds 0 and 3, and also to a preferred own record with the same MD5; the parent is
// never marked, and kind 5 gets nothing.
TEST_F(AntivirusImageRulesTest, RecordStoreMarksReachTheRecordsOfProcessStartsAndLoads) {
  struct Case {
    const char* name;
    int32_t kind;
    bool store;
    uint64_t storeFlags;  // kept for the child's content
    bool ownRecord;       // the operation prefers an own record with the same content
    uint64_t childFlags;
    uint64_t ownFlags;
  };
  const Case cases[] = {
      {"process start, tracked write", 0, true, 0x10, false, 0x10, 0},
      {"library load, both marks", 3, true, 0x400010, false, 0x400010, 0},
      {"the preferred own record too", 0, true, 0x400000, true, 0x400000, 0x400000},
      {"nothing kept for the content", 0, true, 0, false, 0, 0},
      {"no record store", 0, false, 0x10, false, 0, 0},
      {"a kind without these rules", 5, true, 0x10, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared because the child record is shared by every case.
    child.flags = 0;
    services.hashStates = c.store;
    services.hashStateFlags.clear();
    if (c.storeFlags != 0) services.hashStateFlags[kImageRulesChildMd5] = c.storeFlags;
    // A fresh own record for each case, carrying the child's MD5 so it matches the same stored
    // content.
    FakeRecord own{.md5 = kImageRulesChildMd5};
    auto operation = Operation({.kind = c.kind});
    if (c.ownRecord) operation->SetOwnRecord(own.AsFile());
    operation->ImageRecordRule();
    EXPECT_EQ(child.flags & 0x400010, c.childFlags);
    EXPECT_EQ(own.flags & 0x400010, c.ownFlags);
    EXPECT_EQ(parent.flags & 0x400010, 0u);
  }
}

// A kind-0 start leaves the path unmapped, so Get answers nonzero; after a kind-3 load, Get
// answers 0 and yields the child's key.
TEST_F(AntivirusImageRulesTest, LoadedLibraryIdentityIsRememberedByPath) {
  const std::u16string library = u"C:\\Tools\\helper.dll";
  Operation({.kind = 0, .childImage = library})->ImageRecordRule();
  FileFingerprint remembered{};
  EXPECT_NE(TheIdValueMap()->Get(HashPathKey(library), remembered), 0u) << "only a library load remembers";

  Operation({.kind = 3, .childImage = library})->ImageRecordRule();
  ASSERT_EQ(TheIdValueMap()->Get(HashPathKey(library), remembered), 0u);
  EXPECT_EQ(remembered, child.key);
}

// For the service control manager or the remote-execution service, the name compared without case,
// the rule asks about the child's MD5 first and about the parent's only when the child's was not
// written remotely. A child known to the history, or any other parent, leads to no ask at all.
TEST_F(AntivirusImageRulesTest, ServiceStartedChildMayBeWrittenFromAnotherMachine) {
  struct Case {
    const char* name;
    std::u16string parentImage;
    bool historyKnowsChild;
    std::set<std::array<uint8_t, 16>> remote;
    std::vector<std::array<uint8_t, 16>> asked;
    bool childMarkedRemote;
  };
  const Case cases[] = {
      {"service control manager, child copied in",
       u"C:\\Windows\\System32\\services.exe",
       false,
       // clang-format off
       {kImageRulesChildMd5}, {kImageRulesChildMd5}, true},
      {"remote-execution service copied in", u"C:\\Windows\\PSEXESVC.EXE", false, {kImageRulesParentMd5},
       {kImageRulesChildMd5, kImageRulesParentMd5}, true},
      {"nothing written remotely", u"C:\\Windows\\psexesvc.exe", false, {},
       {kImageRulesChildMd5, kImageRulesParentMd5}, false},
      {"a child the history knows", u"C:\\Windows\\System32\\services.exe", true, {kImageRulesChildMd5}, {}, false},
      {"another parent", u"C:\\Windows\\explorer.exe", false, {kImageRulesChildMd5}, {}, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    child.flags = 0;
    services.historyImages.clear();
    // A history entry under the child's process id is what makes the child known.
    if (c.historyKnowsChild) services.historyImages[kImageRulesChildProcess] = u"C:\\Tools\\child.exe";
    auto operation = Operation({.kind = 0, .parentImage = c.parentImage});
    // Set after the operation is built; only ImageRecordRule consults the writers.
    writers.remote = c.remote;
    writers.asked.clear();
    operation->ImageRecordRule();
    EXPECT_EQ(writers.asked, c.asked);
    // A remote address on the event is how the rule marks the child as written from another
    // machine.
    EXPECT_EQ(operation->GetEvent()->GetRemoteAddress().empty(), !c.childMarkedRemote);
  }
}

// The task manager (in any case) and procexp64 publish the child's process id for record states 8
// and 1 but not for 2; another program, or a library load even of procexp.exe, publishes nothing.
TEST_F(AntivirusImageRulesTest, TrustedTaskManagerMayOpenProcesses) {
  struct Case {
    const char* name;
    int32_t kind;
    std::u16string childImage;
    uint8_t state;
    bool published;
  };
  const Case cases[] = {
      {"task manager, state 8", 0, u"C:\\Windows\\System32\\taskmgr.exe", 8, true},
      {"task manager in capitals, state 1", 0, u"C:\\Windows\\System32\\TASKMGR.EXE", 1, true},
      {"process explorer 64", 0, u"C:\\Tools\\procexp64.exe", 1, true},
      {"task manager, state 2", 0, u"C:\\Windows\\System32\\taskmgr.exe", 2, false},
      {"another program", 0, u"C:\\Windows\\System32\\notepad.exe", 1, false},
      {"a library load", 3, u"C:\\Tools\\procexp.exe", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the operation is built, since the child record is shared by every case.
    child.state = c.state;
    // Cleared so each case parses only the writes its own rule made.
    filterService->ClearWrites();
    Operation({.kind = c.kind, .childImage = c.childImage})->ImageRecordRule();
    const auto sent = SentPairs();
    if (c.published) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, u"FATHER_OPEN_PROCESS_PID_DISCARD");
      EXPECT_EQ(sent[0].second, kImageRulesChildProcess);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

}  // namespace
}  // namespace OperationsTest
