// The written-file fills and acts (the tracked-writer mark of a written
// file's path record and what later operations read of it) and the fill and
// act of a download to a file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "controller/operations/kind_functions.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/text/text_compare.h"
#include "operations_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/machine.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// The notification code of a download; it is passed both to the notification's Make and to Init.
constexpr uint32_t kDownloadCode = 0x200018;
// The path-record and hash-state bit that marks content from a tracked writer; each test here
// checks it.
constexpr uint64_t kTrackedFlag = 0x10;

// Path records by text, file records by key, hash states and the process
// history's files of each process, installed over the fixture's services.
class WrittenFileServices final : public OperationServices {
 public:
  // Installs this object in place of the current services and restores them when it is destroyed.
  // Copying is deleted, so the restore happens once.
  WrittenFileServices() { m_previous = InstallOperationServices(this); }
  ~WrittenFileServices() override { InstallOperationServices(m_previous); }
  WrittenFileServices(const WrittenFileServices&) = delete;
  WrittenFileServices& operator=(const WrittenFileServices&) = delete;

  // Paths are keyed in upper case, so any spelling reaches the same record. Turning pathTables off
  // makes every lookup fail with 0x80000000, and that failure is what the drop tests rely on.
  // `found` tells whether the record existed before this call; otherwise the map's operator[]
  // creates it.
  int32_t FindOrCreatePathRecordByText(std::u16string_view text, PathRecord** out, uint8_t* found) override {
    if (!pathTables) return static_cast<int32_t>(0x80000000u);
    const std::u16string key = ToUpperW(text);
    const bool existed = paths.count(key) != 0;
    if (found != nullptr) *found = existed ? 1 : 0;
    *out = paths[key].AsPath();
    return 0;
  }
  uint64_t PathRecordFlags(PathRecord* record) override { return FakeRecord::Of(record).flags; }
  // The two 32-bit halves are ORed into the 64-bit flags word; existing bits are never cleared
  // here.
  void SetPathRecordFlagBits(PathRecord* record, uint32_t low, uint32_t high) override {
    FakeRecord::Of(record).flags |= low | static_cast<uint64_t>(high) << 32;
  }
  // Replaces the whole word, unlike SetPathRecordFlagBits, so this is the only way bits leave a
  // fake path record.
  void AssignPathRecordFlags(PathRecord* record, uint64_t flags) override { FakeRecord::Of(record).flags = flags; }
  void SetPathRecordWriteTime(PathRecord* record, uint64_t fileTime) override {
    FakeRecord::Of(record).fileTime = fileTime;
  }
  void SetPathRecordNewFile(PathRecord* record, uint8_t value) override { FakeRecord::Of(record).field7 = value; }
  // Only path-record releases are logged, with their state; file-record releases are ignored.
  void ReleasePathRecord(PathRecord* record, uint32_t state) override { released.push_back({"path", record, state}); }
  void ReleaseFileRecord(FileRecord* /*record*/, uint32_t /*state*/) override {}

  // With existingOnly set, an unknown key fails with 0x80000000 and no record is created;
  // otherwise a missing record is created, and `found` reports 0.
  int32_t FindOrCreateFileRecord(const std::array<uint8_t, 16>& key, FileRecord** out, uint8_t existingOnly,
                                 uint8_t* found) override {
    const auto known = files.find(key);
    if (known == files.end() && existingOnly != 0) return static_cast<int32_t>(0x80000000u);
    *out = files[key].AsFile();
    if (found != nullptr) *found = known != files.end() ? 1 : 0;
    return 0;
  }
  std::array<uint8_t, 16> FileRecordMd5(FileRecord* record) override { return FakeRecord::Of(record).md5; }
  uint64_t FileRecordFlags(FileRecord* record) override { return FakeRecord::Of(record).flags; }
  uint32_t FileRecordStatus(FileRecord* record) override { return FakeRecord::Of(record).status; }
  uint8_t FileRecordState(FileRecord* record) override { return FakeRecord::Of(record).state; }
  uint32_t FileRecordClass(FileRecord* record) override { return FakeRecord::Of(record).recordClass; }
  bool SetFileRecordMd5(FileRecord* record, const uint8_t md5[16]) override {
    std::copy_n(md5, 16, FakeRecord::Of(record).md5.begin());
    return true;
  }
  // Reports success without writing any hash buffer.
  bool ComputeFileHashes(std::u16string_view /*path*/, uint8_t* /*md5*/, uint8_t* /*blake2s*/, uint8_t* /*sha256*/,
                         Vexo::Os::HANDLE /*token*/, bool /*cacheOnly*/) override {
    return true;
  }

  bool HashStatesAvailable() override { return true; }
  // ORs the low half into the state of the MD5 and ignores the high half. TestHashStateFlags
  // returns 0 only when one of the asked low bits is set, and 0x80000000 otherwise.
  uint32_t SetHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t /*high*/) override {
    std::array<uint8_t, 16> key{};
    std::copy_n(md5, 16, key.begin());
    hashStates[key] |= low;
    return 0;
  }
  uint32_t TestHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t /*high*/) override {
    std::array<uint8_t, 16> key{};
    std::copy_n(md5, 16, key.begin());
    const auto state = hashStates.find(key);
    return state != hashStates.end() && (state->second & low) != 0 ? 0 : 0x80000000;
  }

  bool ProcessHistoryAvailable() override { return historyAvailable; }
  // Fails when the history is off or the process has no image entry.
  bool HistoryProcessImage(uint32_t processId, std::u16string& image) override {
    const auto known = images.find(processId);
    if (!historyAvailable || known == images.end()) return false;
    image = known->second;
    return true;
  }
  // UINT64_MAX means no related process.
  uint64_t HistoryRelatedProcessId(uint32_t processId) override {
    const auto known = related.find(processId);
    return known != related.end() ? known->second : UINT64_MAX;
  }
  // Fails the test if the history window asked for is not 60 seconds. Appends the process's listed
  // files in order and returns 0 even when the process has none.
  uint32_t HistoryCollectProcessFiles(uint32_t processId, uint64_t windowSeconds,
                                      std::vector<std::u16string>& out) override {
    EXPECT_EQ(windowSeconds, 60u);
    const auto known = processFiles.find(processId);
    if (known != processFiles.end()) out.insert(out.end(), known->second.begin(), known->second.end());
    return 0;
  }
  std::vector<std::u16string> UserFolderList(std::u16string_view /*user*/) override { return userFolders; }
  bool IsGlobalSwitchOn() override { return globalSwitch; }
  // Each commit is logged as "logged N" or "not logged N", N being the event id.
  void CommitEventLog(uint64_t eventId, bool logged, bool /*primary*/) override {
    commits.push_back((logged ? "logged " : "not logged ") + std::to_string(eventId));
  }

  bool pathTables = true;
  std::map<std::u16string, FakeRecord> paths;
  std::map<std::array<uint8_t, 16>, FakeRecord> files;
  std::map<std::array<uint8_t, 16>, uint32_t> hashStates;
  std::vector<Released> released;
  bool historyAvailable = true;
  std::map<uint32_t, std::u16string> images;
  std::map<uint32_t, uint64_t> related;
  std::map<uint32_t, std::vector<std::u16string>> processFiles;
  bool globalSwitch = true;
  std::vector<std::string> commits;
  std::vector<std::u16string> userFolders;

 private:
  OperationServices* m_previous = nullptr;
};

class WrittenFileActsTest : public OperationsTestBase {
 protected:
  // Upper-cases the path the same way the services do, so it reaches the record the operation was
  // given; a path not seen yet gets a new record.
  FakeRecord& PathOf(std::u16string_view path) { return written.paths[ToUpperW(path)]; }

  WrittenFileServices written;
};

TEST_F(WrittenFileActsTest, APeWrittenByATrackedWriterIsMarkedWithItsTime) {
  // The mark stores Vexo::Os::SystemFileTime(), and unmarked cases expect 0, so the clock is moved
  // first.
  clock.Advance(5000);
  uint32_t status = 0;
  auto operation = Operation({.operationType = 1}, &status);
  EXPECT_EQ(status, 0u);
  FakeRecord& path = PathOf(u"C:\\Data\\report.doc");
  ASSERT_EQ(operation->GetPathRecord(), path.AsPath());
  EXPECT_EQ(path.flags & kTrackedFlag, 0u) << "explorer's own writes are not tracked";

  struct Case {
    const char* name;
    uint64_t processFlags;
    uint32_t processStatus;
    bool tracked;
  };
  // A process record with flag 0x10 and status 0 or 20 marks the path; status 3 with the same flag
  // does not; and without the flag nothing is marked.
  const Case cases[] = {
      {"writer image from a tracked writer", kTrackedFlag, 0, true},
      {"status 15 and above counts as 0", kTrackedFlag, 20, true},
      {"writer image only known by its writer", kTrackedFlag, 3, false},
      {"ordinary writer image", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the mark and time left by the previous case, so each fill is judged alone.
    path.flags = 0;
    path.fileTime = 0;
    FakeRecord process{.flags = c.processFlags, .status = c.processStatus};
    operation->SetProcessRecord(process.AsFile(), true);
    EXPECT_EQ(FillPeWritten(*operation), 0u);
    EXPECT_EQ((path.flags & kTrackedFlag) != 0, c.tracked);
    EXPECT_EQ(path.fileTime, c.tracked ? Vexo::Os::SystemFileTime() : 0u);
    // Unlinks the process record before `process` goes out of scope at the end of the iteration.
    operation->SetProcessRecord(nullptr, false);
  }
}

TEST_F(WrittenFileActsTest, AContentFromATrackedWriterMarksItsNewCopy) {
  std::array<uint8_t, 16> md5{0x51, 0x52};
  // The content's MD5 already carries the tracked bit in the hash states, as if a tracked writer
  // had written it before.
  written.hashStates[md5] = kTrackedFlag;
  auto operation = Operation({.operationType = 2});
  FakeRecord object{.md5 = md5};
  operation->SetObjectRecord(object.AsFile(), true);
  EXPECT_EQ(FillPeWritten(*operation), 0u);
  EXPECT_NE(PathOf(u"C:\\Data\\report.doc").flags & kTrackedFlag, 0u);
}

// The path record is already tracked, with 0x40000 and time 77. Building the operation leaves just
// the tracked bit and keeps the time, so the earlier write time is not replaced.
TEST_F(WrittenFileActsTest, AnAlreadyTrackedPathOnlyGetsTheLaterSteps) {
  FakeRecord& path = PathOf(u"C:\\Data\\report.doc");
  path.flags = kTrackedFlag | 0x40000;
  path.fileTime = 77;
  auto operation = Operation({.operationType = 2});
  EXPECT_EQ(path.flags, kTrackedFlag) << "the one-time mark is cleared when seen";
  EXPECT_EQ(path.fileTime, 77u) << "the time of the first tracked write stays";
}

TEST_F(WrittenFileActsTest, AWriterRunByAnInstallerMarksTheFile) {
  auto operation = Operation({.operationType = 1});
  // Each state uses a process record with flag 0x1: states 1 and 8 set path bit 0x400000 and state
  // 2 does not.
  for (uint8_t state : {1, 8, 2}) {
    SCOPED_TRACE(state);
    FakeRecord& path = PathOf(u"C:\\Data\\report.doc");
    path.flags = 0;
    FakeRecord process{.state = state, .flags = 0x1};
    operation->SetProcessRecord(process.AsFile(), true);
    FillPeWritten(*operation);
    EXPECT_EQ((path.flags & 0x400000) != 0, state != 2);
    operation->SetProcessRecord(nullptr, false);
  }
}

// A writer whose image name is "dg*.exe" in any case, with an installer-run
// record (state 1, class 8), marks the file; other names do not.
TEST_F(WrittenFileActsTest, ADgWriterRunByAnInstallerMarksTheFile) {
  struct Case {
    std::u16string image;
    bool marked;
  };
  // The match is on the last path component: it must start with "dg" and end with ".exe", in any
  // case. So "dgx.exe" without a folder matches, while "xdg.exe", "dg.exe.bak", "dg.ex" and a "dg"
  // folder do not.
  const Case cases[] = {
      // clang-format off
      {u"C:\\Tools\\dgsetup.exe", true}, {u"C:\\Tools\\DGSETUP.EXE", true}, {u"C:\\Tools\\Dg.Exe", true},
      {u"dgx.exe", true},                {u"C:\\Tools\\dg.ex", false},      {u"C:\\Tools\\xdg.exe", false},
      {u"C:\\Tools\\dg.exe.bak", false}, {u"C:\\Tools\\d.exe", false},      {u"C:\\dg\\setup.exe", false},
      {u"C:\\Tools\\dge", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image.begin(), c.image.end()));
    FakeRecord& path = PathOf(u"C:\\Data\\report.doc");
    path.flags = 0;
    auto operation = Operation({.operationType = 1, .image = c.image});
    FakeRecord process{.recordClass = 8, .state = 1};
    operation->SetProcessRecord(process.AsFile(), true);
    // Cleared again after Init, so only this fill's bit is checked.
    path.flags = 0;
    FillPeWritten(*operation);
    EXPECT_EQ((path.flags & 0x400000) != 0, c.marked);
    operation->SetProcessRecord(nullptr, false);
  }
}

// Building the operation stores the target's file uid under its path hash in the id value map. The
// stored fingerprint equals the uid's first bytes, as many as the fingerprint holds. The maps are
// created for this test and destroyed at its end.
TEST_F(WrittenFileActsTest, ANewPeRemembersItsFingerprintForWhenItIsGone) {
  CreateIdMaps();
  auto operation = Operation({.operationType = 1});
  FileUid uid{};
  ASSERT_EQ(ComputeFileUid(nullptr, u"C:\\Data\\report.doc", uid), 0u);
  FileFingerprint remembered{};
  ASSERT_NE(TheIdValueMap(), nullptr);
  ASSERT_EQ(TheIdValueMap()->Get(operation->GetPathHash(), remembered), 0u);
  FileFingerprint expected{};
  std::memcpy(expected.data(), uid.data(), expected.size());
  EXPECT_EQ(remembered, expected);
  DestroyIdMaps();
}

// explorer.exe's copy of a file of the user's listed folders: the same name
// and size there. The target's size is read only for a comparison: without a
// listed folder the operation has not read it yet, so that it sees a later
// change of the file.
TEST_F(WrittenFileActsTest, AnExplorerCopyIsAFileOfTheSameNameAndSizeInAListedFolder) {
  // Files under the machine root: Listed holds a 12-byte report.doc and other.doc, and Other holds
  // a 13-byte report.doc. The first cases show that the target matches the Listed size and not the
  // Other one.
  const std::filesystem::path root = Vexo::Os::MachineRoot();
  std::filesystem::create_directories(root / "C" / "Listed");
  std::ofstream(root / "C" / "Listed" / "report.doc", std::ios::binary) << "twelve bytes";
  std::ofstream(root / "C" / "Listed" / "other.doc", std::ios::binary) << "twelve bytes";
  std::filesystem::create_directories(root / "C" / "Other");
  std::ofstream(root / "C" / "Other" / "report.doc", std::ios::binary) << "thirteen byte";
  // Empty files: one written by explorer, and its namesake and that of a
  // file that is not there in a listed folder.
  std::ofstream(root / "C" / "Data" / "empty.doc", std::ios::binary).close();
  std::filesystem::create_directories(root / "C" / "Empty");
  std::ofstream(root / "C" / "Empty" / "empty.doc", std::ios::binary).close();
  std::ofstream(root / "C" / "Empty" / "gone.doc", std::ios::binary).close();
  struct Case {
    const char* name;
    std::vector<std::u16string> folders;
    bool copy;
    std::u16string target = u"C:\\Data\\report.doc";
  };
  // A trailing backslash on the folder makes no difference, and any listed folder may hold the
  // copy. An empty target matches an empty namesake. A target that is not there never matches,
  // even with an empty namesake in a listed folder.
  const Case cases[] = {
      {"no folder listed", {}, false},
      {"the same name and size in a listed folder", {u"C:\\Listed"}, true},
      {"a listed folder with its backslash", {u"C:\\Listed\\"}, true},
      {"the same name with another size", {u"C:\\Other"}, false},
      {"the second listed folder holds the copy", {u"C:\\Other", u"C:\\Listed"}, true},
      {"a listed folder without the name", {u"C:\\Windows"}, false},
      // A file that is not there has no size to compare.
      {"an empty file, a listed folder without the name", {u"C:\\Windows"}, false, u"C:\\Data\\empty.doc"},
      {"an empty file and an empty one of its name listed",
       {u"C:\\Windows", u"C:\\Empty"},
       true,
       u"C:\\Data\\empty.doc"},
      {"a vanished file, a listed folder without the name", {u"C:\\Windows"}, false, u"C:\\Data\\gone.doc"},
      {"a vanished file and an empty one of its name listed", {u"C:\\Empty"}, false, u"C:\\Data\\gone.doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    written.userFolders = c.folders;
    auto operation = Operation({.operationType = 2, .target = c.target});
    EXPECT_EQ(IsExplorerCopyOfListedFile(*operation), c.copy);
  }

  // After a check with no folders, the target is cut to 5 bytes; GetFileSize then reports 5, so
  // the check did not read the size.
  written.userFolders.clear();
  auto operation = Operation({.operationType = 2});
  EXPECT_FALSE(IsExplorerCopyOfListedFile(*operation));
  std::ofstream(root / "C" / "Data" / "report.doc", std::ios::binary | std::ios::trunc) << "five.";
  EXPECT_EQ(operation->GetFileSize(), 5u) << "the size was not read for the check without folders";
}

TEST_F(WrittenFileActsTest, WithoutPathRecordsTheOperationIsDropped) {
  // The failed path lookup becomes Init's status, so the operation is dropped.
  written.pathTables = false;
  uint32_t status = 0;
  auto operation = Operation({.operationType = 1}, &status);
  EXPECT_EQ(status, 0x80000000u);
}

// With the global switch off, a kind 65 operation is refused with 0x80000104, and its event 51 is
// committed as not logged. With the switch on, and the repeat keys cleared, event 52 is accepted
// with status 0.
TEST_F(WrittenFileActsTest, AScriptChangeIsDroppedWhileTheGlobalSwitchIsOff) {
  uint32_t status = 0;
  written.globalSwitch = false;
  auto dropped = Operation({.operationType = 65, .eventId = 51}, &status);
  EXPECT_EQ(status, 0x80000104u);
  EXPECT_EQ(written.commits, std::vector<std::string>{"not logged 51"});
  written.globalSwitch = true;
  ClearRepeatKeys();
  auto kept = Operation({.operationType = 65, .eventId = 52}, &status);
  EXPECT_EQ(status, 0u);
}

TEST_F(WrittenFileActsTest, ARenamedNonPeTakesTheMarksOfItsOldName) {
  // The old name's path record carries the tracked bit and 0x4000 before the rename.
  PathOf(u"C:\\Data\\old.txt").flags = kTrackedFlag | 0x4000;
  auto notification = Notification({.operationType = 37});
  Vexo::Host::Testing::OLEventWriter record(37, 10001, kAliceProcess);
  record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe")
      .Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc")
      .Text(0x16, u"C:\\Data\\old.txt");
  notification->SetBytes(u"OLEvent", record.Bytes());
  auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
  ASSERT_EQ(operation->Init(notification.get(), kBehaviourCode), 0u);
  ASSERT_EQ(operation->GetEvent()->GetSecondaryPath(), u"C:\\Data\\old.txt");
  // Both marks of the old name move to the new name's path record. The old record is then released
  // with state 0, and it is the only release logged.
  EXPECT_EQ(PathOf(u"C:\\Data\\report.doc").flags, kTrackedFlag | 0x4000);
  EXPECT_EQ(written.released, (std::vector<Released>{{"path", PathOf(u"C:\\Data\\old.txt").AsPath(), 0}}));
}

TEST_F(WrittenFileActsTest, ADeletedFileWhoseEntryIsGoneStillSucceeds) {
  // A kind 6 deletion of a file with no entry still returns 0 and leaves no object record.
  auto operation = Operation({.operationType = 6, .target = u"C:\\Data\\gone.exe"});
  EXPECT_EQ(ActPeDeleted(*operation), 0u);
  EXPECT_EQ(operation->GetObjectRecord(), nullptr);
}

TEST_F(WrittenFileActsTest, AMonitoredFileTakesItsTargetPathRecord) {
  struct Case {
    const char* name;
    bool pathTables;
    bool recordExists;
    bool expectRecord;
  };
  const Case cases[] = {
      {"a new record", true, false, true},
      {"a record that existed keeps its values", true, true, true},
      {"no path tables", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with empty tables that work; the case's table setting is applied only after
    // Init, because Init does not take this kind's path record.
    written.paths.clear();
    written.pathTables = true;
    ClearRepeatKeys();
    auto operation = Operation({.operationType = 26, .target = u"C:\\Data\\watched.cfg"});
    ASSERT_EQ(operation->GetPathRecord(), nullptr);
    // Set after Init and before the act, so an existing record's field 7 shows whether
    // ActMonitoredFile kept its values.
    if (c.recordExists) PathOf(u"C:\\Data\\watched.cfg").field7 = 7;
    written.pathTables = c.pathTables;
    // The act returns 0 even when the path tables fail; it then leaves the operation without a
    // path record.
    EXPECT_EQ(ActMonitoredFile(*operation), 0u);
    if (!c.expectRecord) {
      EXPECT_EQ(operation->GetPathRecord(), nullptr);
      continue;
    }
    ASSERT_EQ(operation->GetPathRecord(), PathOf(u"C:\\Data\\watched.cfg").AsPath());
    EXPECT_EQ(PathOf(u"C:\\Data\\watched.cfg").field7, c.recordExists ? 7 : 0);
  }
}

// --- Downloads ---

class UrlDownloadTest : public WrittenFileActsTest {
 protected:
  // The URL is added only when it is not empty, so an empty argument builds a download without a
  // URL; the MD5 and process id are always set, and the event id is 61.
  static VexoPtr<Vexo::Host::NotificationObject> Download(std::u16string_view url, const std::array<uint8_t, 16>& md5,
                                                          uint32_t processId) {
    auto notification = Vexo::Host::NotificationObject::Make(kDownloadCode);
    notification->SetEventId(61);
    if (!url.empty()) notification->SetText(u"InterceptionURL", std::u16string(url));
    notification->SetBytes(u"InterceptedMD5", std::vector<uint8_t>(md5.begin(), md5.end()));
    notification->SetNumber(u"ProcessPID", processId);
    return notification;
  }
  VexoPtr<COperationInfoBase> DownloadOperation(std::u16string_view url, uint32_t processId, uint32_t* status) {
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(61, true, true));
    // Every download carries the fixture's `downloaded` MD5, and `status` receives Init's result.
    auto notification = Download(url, downloaded, processId);
    *status = operation->Init(notification.get(), kDownloadCode);
    return operation;
  }
  // Gives the file at `path` a record with `md5`.
  void FileWithMd5(std::u16string_view path, const std::array<uint8_t, 16>& md5) {
    FileUid uid{};
    ASSERT_EQ(ComputeFileUid(nullptr, path, uid), 0u);
    // A file record's key is the first 16 bytes of the path's file uid, so a record keyed this way
    // is the one found for that path.
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), uid.data(), key.size());
    written.files[key].md5 = md5;
  }
  void SetUp() override {
    WrittenFileActsTest::SetUp();
    // Bob's process runs ntvdm.exe and Alice's runs explorer.exe; ntvdm's record starts with the
    // other MD5 until a test gives it the downloaded one.
    written.images[kBobProcess] = u"C:\\Windows\\SysWOW64\\ntvdm.exe";
    written.images[kAliceProcess] = u"C:\\Windows\\explorer.exe";
    FileWithMd5(u"C:\\Windows\\SysWOW64\\ntvdm.exe", other);
  }

  std::array<uint8_t, 16> downloaded{0xD0, 0x01};
  std::array<uint8_t, 16> other{0x0F};
};

TEST_F(UrlDownloadTest, TheFirstRecentFileWithTheDownloadedMd5BecomesTheTarget) {
  FileWithMd5(u"C:\\Data\\report.doc", other);
  FileWithMd5(u"C:\\Windows\\SysWOW64\\ntvdm.exe", downloaded);
  FileWithMd5(u"C:\\Windows\\explorer.exe", downloaded);
  // Bob's history lists four files. The first has another MD5 and the second has no record. The
  // third and fourth both hold the downloaded MD5, so the third, ntvdm.exe, becomes the target,
  // and the history list keeps all four.
  written.processFiles[kBobProcess] = {u"C:\\Data\\report.doc", u"C:\\Data\\missing.exe",
                                       u"C:\\Windows\\SysWOW64\\ntvdm.exe", u"C:\\Windows\\explorer.exe"};
  uint32_t status = 1;
  auto operation = DownloadOperation(u"https://example.test/setup.exe", kBobProcess, &status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(operation->GetEvent()->GetImagePath(), u"C:\\Windows\\SysWOW64\\ntvdm.exe");
  EXPECT_EQ(written.hashStates[downloaded], kTrackedFlag) << "downloaded content counts as tracked";
  EXPECT_EQ(operation->GetHistoryList().size(), 4u);

  EXPECT_EQ(ActUrlDownload(*operation), 0u);
  EXPECT_EQ(operation->GetEvent()->GetTargetPath(), u"C:\\Windows\\SysWOW64\\ntvdm.exe");
  EXPECT_EQ(PathOf(u"C:\\Windows\\SysWOW64\\ntvdm.exe").flags, 0u) << "no E1 extension list: no path mark";
}

TEST_F(UrlDownloadTest, AFileOfAListedExtensionIsMarkedOnItsPath) {
  // The config is local, so it is uninstalled right after the act and before it goes out of scope.
  DeepHardeningConfig config;
  config.E1 = {u".exe"};
  InstallDeepHardeningConfig(&config);
  FileWithMd5(u"C:\\Windows\\explorer.exe", downloaded);
  written.processFiles[kBobProcess] = {u"C:\\Windows\\explorer.exe"};
  uint32_t status = 1;
  auto operation = DownloadOperation(u"https://example.test/setup.exe", kBobProcess, &status);
  EXPECT_EQ(ActUrlDownload(*operation), 0u);
  InstallDeepHardeningConfig(nullptr);
  EXPECT_EQ(operation->GetEvent()->GetTargetPath(), u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(PathOf(u"C:\\Windows\\explorer.exe").flags & kTrackedFlag, kTrackedFlag);
  // The marked path record is the last one released, with the modified state.
  EXPECT_EQ(written.released.back().state, kRecordModified);
}

TEST_F(UrlDownloadTest, TheRelatedProcessStandsInWhenTheDownloaderWroteNothing) {
  // Bob's history holds no files, so the related process, Alice's, is used for the process key,
  // the image and the history list.
  written.related[kBobProcess] = kAliceProcess;
  written.processFiles[kAliceProcess] = {u"C:\\Data\\report.doc"};
  uint32_t status = 1;
  auto operation = DownloadOperation(u"https://example.test/a.doc", kBobProcess, &status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(operation->GetEvent()->GetProcessKey(), kAliceProcess);
  EXPECT_EQ(operation->GetEvent()->GetImagePath(), u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(operation->GetHistoryList(), (std::list<std::u16string>{u"C:\\Data\\report.doc"}));
}

TEST_F(UrlDownloadTest, WithoutUrlOrHistory) {
  uint32_t status = 0;
  // With no URL, Init fails with 0x80000000.
  DownloadOperation(u"", kBobProcess, &status);
  EXPECT_EQ(status, 0x80000000u) << "a download without a URL is dropped";

  written.historyAvailable = false;
  // The same download is built again, so the repeat keys are cleared first.
  ClearRepeatKeys();
  auto operation = DownloadOperation(u"https://example.test/x", kBobProcess, &status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(operation->GetEvent()->GetImagePath(), u"<unknown>");
  EXPECT_TRUE(operation->GetHistoryList().empty());
  // Only the process record is resolved, and an unknown image has none.
  EXPECT_FALSE(OperationSucceeded(ActUrlDownload(*operation)));
  EXPECT_TRUE(operation->GetEvent()->GetTargetPath().empty());
}

}  // namespace
}  // namespace OperationsTest
