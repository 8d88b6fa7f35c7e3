// The per-operation file list: the key an open is recorded under, what the
// entry holds, the re-attribution of an operation on a marked path and the
// restored item that takes over the process recorded under the marker.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "controller/events/event_base.h"
#include "controller/operations/operation_file_list.h"
#include "controller/util/channels/process_state_table.h"
#include "controller/util/text/text_compare.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// A record as the file list sees it: hashes, detection, state, flags.
struct ListRecord {
  // md5, sha256, detection, state, flags and fileTime are read back through FileListServices.
  // blake2s starts with a first byte of 0x01 and zeros after it.
  std::array<uint8_t, 16> md5{};
  std::array<uint8_t, 32> blake2s{0x01};
  std::array<uint8_t, 32> sha256{};
  uint32_t detection = 0;
  uint8_t state = 0;
  uint64_t flags = 0;
  uint64_t fileTime = 0;
  // The struct is passed to the code under test as the record pointer itself. Of casts that
  // pointer back, so every FileListServices accessor reads and writes this struct's fields.
  FileRecord* AsFile() { return reinterpret_cast<FileRecord*>(this); }
  static ListRecord& Of(FileRecord* record) { return *reinterpret_cast<ListRecord*>(record); }
};

// Takes the place of the operation services for one fixture. It answers every record query from
// the ListRecord behind the pointer and counts releases instead of freeing anything.
class FileListServices final : public OperationServices {
 public:
  // Installs itself and keeps the services it displaced, which the destructor puts back, so each
  // test leaves the installed services as it found them.
  FileListServices() { m_previous = InstallOperationServices(this); }
  ~FileListServices() override { InstallOperationServices(m_previous); }
  FileListServices(const FileListServices&) = delete;
  FileListServices& operator=(const FileListServices&) = delete;

  // Counts each release per record and ignores the state, so a test can check that a record was
  // given back exactly once.
  void ReleaseFileRecord(FileRecord* record, uint32_t /*state*/) override { ++releases[record]; }
  std::array<uint8_t, 16> FileRecordMd5(FileRecord* r) override { return ListRecord::Of(r).md5; }
  std::array<uint8_t, 32> FileRecordBlake2(FileRecord* r) override { return ListRecord::Of(r).blake2s; }
  std::array<uint8_t, 32> FileRecordSha256(FileRecord* r) override { return ListRecord::Of(r).sha256; }
  uint32_t FileRecordDetection(FileRecord* r) override { return ListRecord::Of(r).detection; }
  uint8_t FileRecordState(FileRecord* r) override { return ListRecord::Of(r).state; }
  uint64_t FileRecordFlags(FileRecord* r) override { return ListRecord::Of(r).flags; }
  // ORs the bits in and never clears any, so a test sees 0x4000 once any caller has set it.
  void SetFileRecordFlagBits(FileRecord* r, uint64_t bits) override { ListRecord::Of(r).flags |= bits; }
  uint64_t FileRecordFileTime(FileRecord* r) override { return ListRecord::Of(r).fileTime; }
  // Copies the 16 bytes and stores them only when at least one is nonzero. Otherwise the record
  // keeps its md5 and the answer is false.
  bool SetFileRecordMd5(FileRecord* r, const uint8_t md5[16]) override {
    std::array<uint8_t, 16> value{};
    std::copy(md5, md5 + 16, value.begin());
    if (value == std::array<uint8_t, 16>{}) return false;
    ListRecord::Of(r).md5 = value;
    return true;
  }
  // Follows the same rule for the 32-byte value, which lands in sha256, but gives no answer.
  void SetFileRecordAuxHash(FileRecord* r, const uint8_t value[32]) override {
    std::array<uint8_t, 32> sha{};
    std::copy(value, value + 32, sha.begin());
    if (sha != std::array<uint8_t, 32>{}) ListRecord::Of(r).sha256 = sha;
  }
  // Ignores the key and the mode. Hands out `resolved` with status 0, or null with 0x80000000
  // (negative as int32_t) when nothing is staged. `found` is set to 1 either way.
  int32_t FindOrCreateFileRecord(const std::array<uint8_t, 16>& /*key*/, FileRecord** out, uint8_t /*existingOnly*/,
                                 uint8_t* found) override {
    *out = resolved != nullptr ? resolved->AsFile() : nullptr;
    if (found != nullptr) *found = 1;
    return resolved != nullptr ? 0 : static_cast<int32_t>(0x80000000);
  }
  // Reports success without writing any hash, so no test depends on reading a file.
  bool ComputeFileHashes(std::u16string_view, uint8_t*, uint8_t*, uint8_t*, Vexo::Os::HANDLE, bool) override {
    return true;
  }

  // The record the next find returns. A test stages it to let a re-attribution go through.
  ListRecord* resolved = nullptr;
  std::map<FileRecord*, int> releases;

 private:
  OperationServices* m_previous = nullptr;
};

// A std::u16string copy of the marker, so tests can concatenate it, slice it and change its case.
const std::u16string kFileListTestMarker(kFileListMarkerToken);

class OperationFileListTest : public OperationsTestBase {
 protected:
  // The file list is process-wide, so it is emptied before and after each test; otherwise entries
  // would carry over from one test to the next.
  void SetUp() override {
    OperationsTestBase::SetUp();
    TheOperationFileList().Clear();
  }
  void TearDown() override {
    TheOperationFileList().Clear();
    OperationsTestBase::TearDown();
  }
  // An open of `target` by explorer with the two records attached.
  VexoPtr<COperationInfoBase> Open(const std::u16string& target, uint64_t processId = kAliceProcess,
                                   uint32_t type = 61) {
    // Both records are attached as found. Their hashes and the object's detection, state and
    // fileTime are what a recorded entry copies.
    auto operation = Operation({.operationType = type, .target = target, .processId = processId});
    operation->SetProcessRecord(process.AsFile(), true);
    operation->SetObjectRecord(object.AsFile(), true);
    return operation;
  }
  FileListServices records;
  ListRecord process{.md5 = {0x11}, .sha256 = {0x12}};
  // Detection, state and fileTime are nonzero, so each entry field that copies them can be told
  // apart from a default.
  ListRecord object{.md5 = {0x21}, .sha256 = {0x22}, .detection = 0x0190AAAA, .state = 3, .fileTime = 77};
};

TEST_F(OperationFileListTest, AnOpenIsRecordedUnderItsKey) {
  struct Case {
    const char* name;
    std::u16string target;
    bool underTarget;  // else under the acting image's canonical path
  };
  const std::u16string upperMarker = ToUpperW(kFileListTestMarker);
  // A target holding the marker anywhere, in any letter case, is keyed by its lowercased text. The
  // marker broken after 16 characters no longer matches, so that open falls back to the image
  // path.
  const Case cases[] = {
      // clang-format off
      {"ordinary target", u"C:\\Windows\\notepad.exe", false},
      {"marker in the target", u"C:\\Temp\\" + kFileListTestMarker + u"\\a.exe", true},
      {"marker in capitals", u"C:\\Temp\\" + upperMarker + u".exe", true},
      {"marker split by another character", u"C:\\Temp\\" + kFileListTestMarker.substr(0, 16) + u"-" + kFileListTestMarker.substr(16), false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TheOperationFileList().Clear();
    auto operation = Open(c.target);
    // The record id becomes the entry's targetKey, checked below as 0x5150.
    SetOperationRecordId(*operation, 0x5150);
    ASSERT_TRUE(RecordOperationFile(*operation));
    const CEventBase& event = *operation->GetEvent();
    // How the key is chosen: for u"C:\Temp\" + marker + u"\a.exe" the key is that path lowercased,
    // while for notepad it is the acting image's canonical path.
    const std::u16string key = c.underTarget ? ToLowerW(c.target) : event.GetCanonicalImagePath();
    const auto entry = TheOperationFileList().Find(key);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(TheOperationFileList().Size(), 1u);
    EXPECT_EQ(entry->processKey, event.GetProcessKey());
    EXPECT_EQ(entry->processPath, ToLowerW(event.GetCanonicalImagePath()));
    EXPECT_EQ(entry->targetPath, ToLowerW(event.GetCanonicalTargetPath()));
    EXPECT_EQ(entry->targetKey, 0x5150u);
    EXPECT_EQ(entry->processFlags, 0x4000u);
    EXPECT_EQ(entry->targetFlags, 0x4000u);
    EXPECT_EQ(entry->processMd5, process.md5);
    EXPECT_EQ(entry->processSha256, process.sha256);
    EXPECT_EQ(entry->objectMd5, object.md5);
    EXPECT_EQ(entry->objectSha256, object.sha256);
    EXPECT_EQ(entry->detectionCode, 0x0190AAAAu);  // from the object record
    EXPECT_EQ(entry->resultCode, 26u);             // never answered: undefined
    EXPECT_EQ(entry->recordState, 3);
    EXPECT_EQ(entry->objectRecordValue, 77u);
  }
}

TEST_F(OperationFileListTest, TheLatestOpenOfAnImageReplacesTheEntry) {
  auto first = Open(u"C:\\Windows\\notepad.exe");
  ASSERT_TRUE(RecordOperationFile(*first));
  // Zeroing the object's detection makes the second entry's code come only from the operation's
  // own SetDetectionCode.
  object.detection = 0;
  auto second = Open(u"C:\\Windows\\calc.exe");
  second->SetDetectionCode(0x0190BBBB);
  ASSERT_TRUE(RecordOperationFile(*second));
  // Both opens act from the same image, so they share one key and the second overwrites the first.
  EXPECT_EQ(TheOperationFileList().Size(), 1u);
  const auto entry = TheOperationFileList().Find(second->GetEvent()->GetCanonicalImagePath());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->detectionCode, 0x0190BBBBu);
  EXPECT_EQ(entry->targetPath, ToLowerW(second->GetEvent()->GetCanonicalTargetPath()));
  // A default-constructed entry already holds 26, the value an unanswered open keeps.
  EXPECT_EQ(FileListEntry{}.resultCode, 26u);
}

TEST_F(OperationFileListTest, NoProcessKeyRecordsNothing) {
  auto operation = Open(u"C:\\Windows\\notepad.exe");
  // A zero process key makes RecordOperationFile refuse the open and add no entry.
  operation->GetEvent()->SetProcessKey(0);
  EXPECT_FALSE(RecordOperationFile(*operation));
  EXPECT_EQ(TheOperationFileList().Size(), 0u);
}

TEST_F(OperationFileListTest, RestoreWithoutMarkerGivesTheDetectionAsReason) {
  struct Case {
    const char* name;
    uint32_t operationDetection, objectDetection, processDetection;
    bool changed;
    uint32_t reason;
  };
  // The reason is the first nonzero detection in the order operation, object record, process
  // record. With none, the call answers false and the reason stays 0.
  const Case cases[] = {
      {"nothing detected", 0, 0, 0, false, 0},
      {"operation's detection", 0x0190C001, 0x0190C002, 0x0190C003, true, 0x0190C001},
      {"object record's detection", 0, 0x0190C002, 0x0190C003, true, 0x0190C002},
      {"process record's detection", 0, 0, 0x0190C003, true, 0x0190C003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    object.detection = c.objectDetection;
    process.detection = c.processDetection;
    auto operation = Open(u"C:\\Windows\\notepad.exe");
    if (c.operationDetection != 0) operation->SetDetectionCode(c.operationDetection);
    const uint64_t key = operation->GetEvent()->GetProcessKey();
    EXPECT_EQ(RestoreOperationFromFileList(*operation), c.changed);
    EXPECT_EQ(operation->GetReasonCode(), c.reason);
    // The target holds no marker, so only the reason changes and the process key is kept.
    EXPECT_EQ(operation->GetEvent()->GetProcessKey(), key);
  }
}

TEST_F(OperationFileListTest, AnOperationOnAMarkedPathIsReattributed) {
  const std::u16string marked = u"C:\\Temp\\" + kFileListTestMarker + u".exe";
  // Bob's explorer opened the marked program.
  auto open = Open(marked, kBobProcess);
  SetOperationRecordId(*open, 0x7777);
  ASSERT_TRUE(RecordOperationFile(*open));
  const uint64_t bobKey = open->GetEvent()->GetProcessKey();
  // Copied now, as the reference for the fields the restore must write.
  const FileListEntry recorded = *TheOperationFileList().Find(ToLowerW(marked));

  // A later operation of Alice on the marked path, of a type whose own
  // setter refuses a target process key.
  ListRecord later{.md5 = {0x31}, .sha256 = {0x32}};
  ListRecord laterObject{};
  // Kind 1 acting in Alice's process, so the restore has to replace both the acting process and
  // the target process key.
  auto operation = Operation({.operationType = 1, .target = marked, .processId = kAliceProcess});
  operation->SetProcessRecord(later.AsFile(), true);
  operation->SetObjectRecord(laterObject.AsFile(), true);

  // Without a record of the recorded process the operation stays as it is.
  records.resolved = nullptr;
  EXPECT_FALSE(RestoreOperationFromFileList(*operation));
  EXPECT_NE(operation->GetEvent()->GetProcessKey(), bobKey);
  EXPECT_EQ(operation->GetProcessRecord(), later.AsFile());

  ListRecord resolved{};
  records.resolved = &resolved;
  // With a record staged, the restore copies the entry into the event and the records, and the
  // process record switches to `resolved`.
  ASSERT_TRUE(RestoreOperationFromFileList(*operation));
  const CEventBase& event = *operation->GetEvent();
  EXPECT_EQ(event.GetProcessKey(), bobKey);
  EXPECT_EQ(event.GetTargetProcessKey(), 0x7777u);
  EXPECT_EQ(event.GetImagePath(), recorded.processPath);
  EXPECT_EQ(event.GetTargetPath(), recorded.targetPath);
  EXPECT_EQ(operation->GetProcessRecord(), resolved.AsFile());
  EXPECT_EQ(records.releases[later.AsFile()], 1);  // the record it held is given back
  // The hashes come from the entry, which took them from Bob's open, and so from `process`.
  EXPECT_EQ(resolved.md5, process.md5);
  EXPECT_EQ(resolved.sha256, process.sha256);
  EXPECT_EQ(resolved.flags & 0x4000, 0x4000u);
  EXPECT_EQ(laterObject.md5, object.md5);
  EXPECT_EQ(laterObject.sha256, object.sha256);
  EXPECT_EQ(laterObject.flags & 0x4000, 0x4000u);
  EXPECT_EQ(TheOperationFileList().Size(), 1u);  // the entry stays

  // A marked path nobody recorded changes nothing.
  auto other = Operation({.operationType = 1, .target = u"C:\\" + kFileListTestMarker + u"\\other.exe"});
  EXPECT_FALSE(RestoreOperationFromFileList(*other));
  operation->SetProcessRecord(nullptr, false);  // the fake records are the test's
}

TEST_F(OperationFileListTest, ARestoredItemTakesOverTheProcessUnderTheBareMarker) {
  // An open whose target is the bare marker, and one under a marked path.
  auto bare = Open(kFileListTestMarker, kBobProcess);
  ASSERT_TRUE(RecordOperationFile(*bare));
  const std::u16string marked = u"C:\\Temp\\" + kFileListTestMarker + u".exe";
  auto open = Open(marked);
  ASSERT_TRUE(RecordOperationFile(*open));
  // Two keys: the bare marker and the marked path.
  ASSERT_EQ(TheOperationFileList().Size(), 2u);

  struct Case {
    const char* name;
    std::u16string previous;
    bool takesOver;
    size_t left;
  };
  // The cases run in order on the same list. The first must leave both entries so the second can
  // take over.
  const Case cases[] = {
      {"unmarked earlier path", u"C:\\Temp\\plain.exe", false, 2},
      {"marked earlier path in capitals", ToUpperW(marked), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoredSampleItem item;
    item.object.path = c.previous;
    item.process.path = u"before";
    FillStateRecordFromFileList(item);
    if (c.takesOver) {
      EXPECT_EQ(item.process.key, bare->GetEvent()->GetProcessKey());
      EXPECT_EQ(item.process.path, ToLowerW(bare->GetEvent()->GetCanonicalImagePath()));
      // The md5 as 32 hex digits: byte 0x11 followed by fifteen zero bytes gives "11" and then
      // thirty zeros.
      EXPECT_EQ(item.process.md5Text, u"11000000000000000000000000000000");
      EXPECT_EQ(item.process.flags, 0x4000u);
    } else {
      EXPECT_EQ(item.process.path, u"before");
    }
    // A takeover removes one entry from the list; an unmarked earlier path removes none.
    EXPECT_EQ(TheOperationFileList().Size(), c.left);
  }
}

}  // namespace
}  // namespace OperationsTest
