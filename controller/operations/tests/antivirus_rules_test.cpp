// The antivirus rules of process starts and image loads: the written-file
// attribution (tracked, known, recent and remote writers and the marks it
// leaves), the remote start's account check, rundll32 starts, and the own
// records of script samples and on-access opens.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "act_services_fake.h"
#include "antivirus_road_fake.h"
#include "controller/operations/antivirus_start_rules.h"
#include "controller/operations/command_line_target.h"
#include "controller/operations/operation_av.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/system/command_line_analysis.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/text/text_encoding.h"
#include "operations_test_support.h"
#include "platform/os/clock.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// The tracked-write bit, set on both file and path records; a path record marked by attribution
// carries it together with the path-written bit.
constexpr uint64_t kAvRulesTrackedWrite = 0x10;
constexpr uint64_t kAvRulesPathWritten = 0x4000;
// File times count 100-ns units, so one second is 10,000,000; the tests use this to backdate
// stamps by a number of seconds.
constexpr uint64_t kAvRulesSecondsToFileTime = 10'000'000;

// The record tables, the history and the record store as the rules ask
// them; path records by their text.
class AvRulesServices final : public OperationServices {
 public:
  // Installed for the fixture's lifetime, and the previous operation services are restored on
  // destruction.
  AvRulesServices() { m_previous = InstallOperationServices(this); }
  ~AvRulesServices() override { InstallOperationServices(m_previous); }
  AvRulesServices(const AvRulesServices&) = delete;
  AvRulesServices& operator=(const AvRulesServices&) = delete;

  void ReleaseFileRecord(FileRecord* /*record*/, uint32_t /*state*/) override {}
  void FreeOwnFileRecord(FileRecord* /*record*/) override {}
  // Each release is recorded with its state, so tests can tell a written record (kRecordModified)
  // from one left alone (kRecordUnchanged).
  void ReleasePathRecord(PathRecord* record, uint32_t state) override { pathReleases.push_back({record, state}); }
  std::array<uint8_t, 16> FileRecordKey(FileRecord* record) override { return FakeRecord::Of(record).key; }
  uint8_t FileRecordState(FileRecord* record) override { return FakeRecord::Of(record).state; }
  uint64_t FileRecordFlags(FileRecord* record) override { return FakeRecord::Of(record).flags; }
  void SetFileRecordFlagBits(FileRecord* record, uint64_t bits) override { FakeRecord::Of(record).flags |= bits; }
  uint64_t FileRecordFileTime(FileRecord* record) override { return FakeRecord::Of(record).fileTime; }
  void SetFileRecordFileTime(FileRecord* record, uint64_t fileTime) override {
    FakeRecord::Of(record).fileTime = fileTime;
  }
  std::array<uint8_t, 16> FileRecordMd5(FileRecord* record) override { return FakeRecord::Of(record).md5; }
  bool SetFileRecordMd5(FileRecord* record, const uint8_t md5[16]) override {
    std::copy(md5, md5 + 16, FakeRecord::Of(record).md5.begin());
    return true;
  }
  uint32_t FileRecordStatus(FileRecord* record) override { return FakeRecord::Of(record).status; }
  void SetFileRecordStatus(FileRecord* record, uint32_t status) override { FakeRecord::Of(record).status = status; }
  // Keyed by exact text. `found` is read before map indexing creates a default record for a new
  // text, so every lookup succeeds and returns 0, and `found` tells whether the record already
  // existed.
  int32_t FindOrCreatePathRecordByText(std::u16string_view text, PathRecord** out, uint8_t* found) override {
    const std::u16string key(text);
    if (found != nullptr) *found = paths.contains(key) ? 1 : 0;
    *out = paths[key].AsPath();
    return 0;
  }
  uint64_t PathRecordFlags(PathRecord* record) override { return FakeRecord::Of(record).flags; }
  // The two halves are joined into one 64-bit mask and ORed in.
  void SetPathRecordFlagBits(PathRecord* record, uint32_t low, uint32_t high) override {
    FakeRecord::Of(record).flags |= (uint64_t{high} << 32) | low;
  }
  // The new-file byte is kept in field 7 of the fake.
  void SetPathRecordNewFile(PathRecord* record, uint8_t value) override { FakeRecord::Of(record).field7 = value; }
  void SetPathRecordWriteTime(PathRecord* record, uint64_t fileTime) override {
    FakeRecord::Of(record).fileTime = fileTime;
  }
  bool ProcessHistoryAvailable() override { return true; }
  // The same writer is answered for every path, and the call fails only when both the image and
  // the key are empty.
  bool PathHistoryWriterProcess(std::u16string_view /*path*/, std::u16string& image, uint64_t& key) override {
    image = writerImage;
    key = writerKey;
    return !writerImage.empty() || writerKey != 0;
  }
  // No writers are ever reported for a content.
  uint32_t HistoryWritersOfHash(const std::array<uint8_t, 16>& /*md5*/,
                                std::vector<std::pair<std::u16string, uint64_t>>& writers) override {
    writers.clear();
    return 0;
  }
  bool HashStatesAvailable() override { return true; }
  uint32_t GetHashStateWord(const uint8_t* /*md5*/) override { return hashStateWord; }
  void EnsureHashState(const uint8_t* /*md5*/) override { ++hashStatesEnsured; }
  // Answers 0 only when every wanted bit is in hashStateFlags; with flags 0x10, a test for 0x10
  // gives 0 and a test for 0x400010 gives 0x80000000.
  uint32_t TestHashStateFlags(const uint8_t* /*md5*/, uint32_t low, uint32_t high) override {
    const uint64_t wanted = (uint64_t{high} << 32) | low;
    return (hashStateFlags & wanted) == wanted ? 0 : 0x80000000;
  }
  uint64_t PathRecordWriteTime(PathRecord* record) override { return FakeRecord::Of(record).fileTime; }
  // Every file hashes to the same MD5 here.
  bool ComputeFileHashes(std::u16string_view /*path*/, uint8_t* md5, uint8_t* /*blake2s*/, uint8_t* /*sha256*/,
                         Vexo::Os::HANDLE /*token*/, bool /*cacheOnly*/) override {
    // Counted, so tests can tell whether a file was hashed at all.
    ++filesHashed;
    if (md5 != nullptr) std::fill(md5, md5 + 16, 0x11);
    return false;
  }
  void WriteAvOperationLine(COperationInfoBase& /*operation*/, uint32_t /*recordType*/) override { ++avLines; }
  // A stopping controller: the tracked-writer poll makes one round without
  // sleeping.
  bool QueuesStopped() override { return true; }

  std::map<std::u16string, FakeRecord> paths;
  std::vector<std::pair<PathRecord*, uint32_t>> pathReleases;
  std::u16string writerImage;
  uint64_t writerKey = 0;
  uint32_t hashStateWord = 0;
  uint64_t hashStateFlags = 0;
  int filesHashed = 0;
  int hashStatesEnsured = 0;
  int avLines = 0;

 private:
  OperationServices* m_previous = nullptr;
};

// Command-line paths canonize as they are written.
class AvRulesCommandHooks final : public CommandLineAnalysisHooks {
 public:
  AvRulesCommandHooks() { m_previous = InstallCommandLineAnalysisHooks(this); }
  ~AvRulesCommandHooks() override { InstallCommandLineAnalysisHooks(m_previous); }
  AvRulesCommandHooks(const AvRulesCommandHooks&) = delete;
  AvRulesCommandHooks& operator=(const AvRulesCommandHooks&) = delete;
  // The identity mapping means the operation's second path is exactly the text the command line
  // names.
  std::u16string Canonicalize(std::u16string_view path, Vexo::Os::HANDLE /*token*/) override {
    return std::u16string(path);
  }

 private:
  CommandLineAnalysisHooks* m_previous = nullptr;
};

class AntivirusRulesTest : public OperationsTestBase {
 protected:
  // An antivirus operation of `kind` on `target` whose event exists; its
  // first rule ran without record tables, so it holds no records.
  VexoPtr<COperationInfoAV> AvOperation(
      uint32_t kind, const std::u16string& target,
      const std::vector<std::pair<std::u16string, std::vector<uint8_t>>>& values = {}) {
    // The notification is kept as a member so it outlives Init and can be passed to
    // WrittenFileRule.
    auto operation = VexoPtr<COperationInfoAV>::Adopt(new COperationInfoAV(41, true, true));
    notification = Notification({.operationType = kind, .target = target});
    for (const auto& [name, bytes] : values) notification->SetBytes(name, bytes);
    operation->Init(notification.get(), kBehaviourCode);
    EXPECT_NE(operation->GetEvent(), nullptr);
    return operation;
  }

  AvRulesServices rules;
  VexoPtr<Vexo::Host::NotificationObject> notification;
};

// A record already marked as a tracked write is attributed, while one that existed before without
// the mark is not. A new candidate is attributed when it is under 86400 s old, has no trusted
// state and has no known writer status, where 15 counts as none. Without a candidate, the writer's
// folder decides: a writer the store knows (word 4) passes its status to the record, and an
// explorer target is not examined.
TEST_F(AntivirusRulesTest, WrittenFileAttributionOfAProcessStart) {
  struct Case {
    const char* name;
    uint64_t recordFlags;
    bool recordExisted;
    uint8_t state;
    uint32_t status;
    uint64_t ageSeconds;
    std::u16string target;
    std::u16string writerImage;
    uint64_t writerKey;
    uint32_t hashStateWord;
    bool attributed;
    uint32_t statusAfter;
  };
  const std::u16string report = u"C:\\Data\\report.doc";
  const std::u16string explorer = u"C:\\Windows\\explorer.exe";
  const std::u16string writer = u"C:\\Tools\\writer.exe";
  const std::u16string dropper = u"C:\\Users\\bob\\Downloads\\dropper.exe";
  const Case cases[] = {
      {"a record marked as a tracked write", 0x10, true, 0, 0, 0, report, u"", 0, 0, true, 0},
      {"a record met before", 0, true, 0, 0, 0, report, u"", 0, 0, false, 0},
      {"a fresh candidate of no state", 0x20, false, 0, 0, 86399, report, u"", 0, 0, true, 0},
      {"a candidate a day old", 0x20, false, 0, 0, 86400, report, u"", 0, 0, false, 0},
      {"a fresh candidate of a known writer", 0x20, false, 0, 4, 10, report, u"", 0, 0, false, 4},
      {"a status beyond the table counts as none", 0x20, false, 0, 15, 10, report, u"", 0, 0, true, 15},
      {"a fresh file of a trusted state", 0x20, false, 1, 0, 10, report, u"", 0, 0, false, 0},
      {"a writer the record store knows", 0, false, 0, 0, 10, report, writer, 77, 4, false, 4},
      {"the explorer's writer is not examined", 0, false, 0, 0, 10, explorer, writer, 77, 4, false, 0},
      {"a writer of a distrusted folder", 0, false, 0, 0, 10, report, dropper, 88, 0, true, 0},
      {"a writer nobody distrusts", 0, false, 0, 0, 10, report, writer, 77, 0, false, 0},
  };
  DeepHardeningConfig config;
  // A writer whose image lies under one of these folders is distrusted; the dropper case writes
  // from here.
  config.L1 = {u"C:\\Users\\bob\\Downloads\\"};
  InstallDeepHardeningConfig(&config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Advanced so each case starts at a new current time.
    clock.Manual().Advance(1000);
    rules.paths.clear();
    rules.writerImage = c.writerImage;
    rules.writerKey = c.writerKey;
    rules.hashStateWord = c.hashStateWord;
    auto operation = AvOperation(0, c.target);
    // Read after the advance; record ages are subtracted from this value.
    const uint64_t now = Vexo::Os::SystemFileTime();
    FakeRecord object{.md5 = {0x5A},
                      .flags = c.recordFlags,
                      .fileTime = now - c.ageSeconds * kAvRulesSecondsToFileTime,
                      .status = c.status};
    object.state = c.state;
    operation->SetObjectRecord(object.AsFile(), c.recordExisted);
    EXPECT_EQ(operation->WrittenFileRule(notification.get()), c.attributed);
    EXPECT_EQ(object.status, c.statusAfter);
    const bool marked = rules.paths.contains(c.target);
    // Skipped for the already-marked record, whose tracked bit was set before the rule ran.
    if (c.recordFlags != kAvRulesTrackedWrite) {
      EXPECT_EQ(marked, c.attributed);
      EXPECT_EQ((object.flags & kAvRulesTrackedWrite) != 0, c.attributed);
    }
    // The target's path record carries both bits, is stamped with the current time, and is
    // released once as modified.
    if (marked) {
      const FakeRecord& path = rules.paths[c.target];
      EXPECT_EQ(path.flags, kAvRulesPathWritten | kAvRulesTrackedWrite);
      EXPECT_EQ(path.fileTime, now) << "a new path record is stamped with the write";
      ASSERT_EQ(rules.pathReleases.size(), 1u);
      EXPECT_EQ(rules.pathReleases[0].second, kRecordModified);
    }
    rules.pathReleases.clear();
    // Detached before the fake record goes out of scope.
    operation->SetObjectRecord(nullptr, false);
  }
  InstallDeepHardeningConfig(nullptr);
}

TEST_F(AntivirusRulesTest, AFileWrittenBySystemGivesTheOperationTheSystemUid) {
  rules.writerImage = u"C:\\Tools\\writer.exe";
  // A writer with key 4 is expected to become the operation's writer process uid.
  rules.writerKey = 4;
  auto operation = AvOperation(0, u"C:\\Data\\report.doc");
  FakeRecord object{.md5 = {0x5A}};
  operation->SetObjectRecord(object.AsFile(), false);
  operation->WrittenFileRule(notification.get());
  EXPECT_EQ(operation->GetWriterProcessUid(), 4u);
  operation->SetObjectRecord(nullptr, false);
}

// A written file whose record has no MD5 yet takes the one the engine's
// notification carries, only when it is 16 bytes.
TEST_F(AntivirusRulesTest, TheNotificationsMd5IsTakenOnlyWhenWellFormed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    bool taken;
  };
  // Only exactly 16 bytes that are not all zero are taken; 8 bytes, 20 bytes or 16 zeros leave the
  // record's MD5 unchanged.
  const std::vector<uint8_t> md5(16, 0xC3);
  const Case cases[] = {
      {"16 bytes", md5, true},
      {"short", std::vector<uint8_t>(8, 0xC3), false},
      {"oversized", std::vector<uint8_t>(20, 0xC3), false},
      {"all zero", std::vector<uint8_t>(16, 0), false},
  };
  const std::u16string target = u"C:\\Data\\report.doc";
  Vexo::Controller::FileUid uid{};
  // The record's key is the target's file UID, each 32-bit word split into four bytes low byte
  // first, so word 0x04030201 gives bytes 01 02 03 04.
  ASSERT_EQ(ComputeFileUid(nullptr, target, uid), 0u);
  std::array<uint8_t, 16> key{};
  for (size_t word = 0; word < uid.size(); ++word) {
    for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Manual().Advance(1000);
    // The MD5 reaches the operation as the notification value named u"Md5".
    auto operation = AvOperation(0, target, {{u"Md5", c.value}});
    FakeRecord object{.key = key};
    operation->SetObjectRecord(object.AsFile(), false);
    operation->WrittenFileRule(notification.get());
    std::array<uint8_t, 16> carried{};
    carried.fill(0xC3);
    EXPECT_EQ(object.md5 == carried, c.taken);
    operation->SetObjectRecord(nullptr, false);
  }
}

// A blocked account in a block period makes detection 0x1E7E944 with log action 9, or 32 in mode
// 2; without an intrusion the log action stays 26. A remote start sets operation flag 0x1000.
TEST_F(AntivirusRulesTest, ARemoteStartByABlockedAccountIsAnIntrusion) {
  struct Case {
    const char* name;
    bool historyKnowsChild;
    bool remoteInHistory;
    std::vector<std::u16string> blocked;
    bool blockActive;
    uint8_t mode;
    bool remote;
    uint32_t detection;
    uint32_t logAction;
  };
  const Case cases[] = {
      // Without an intrusion the result stays undefined (26).
      {"a local start", true, false, {u"ALICE"}, true, 1, false, 0, 26},
      {"a remote start of an account not blocked", true, true, {u"BOB"}, true, 1, true, 0, 26},
      {"a blocked account outside a block period", true, true, {u"ALICE"}, false, 1, true, 0, 26},
      {"a blocked account in a block period", true, true, {u"ALICE"}, true, 1, true, 0x1E7E944, 9},
      {"the same in the blocking mode", true, true, {u"ALICE"}, true, 2, true, 0x1E7E944, 32},
      // The staged machine answers no client protocol: a remote session.
      {"a child the history does not know: its session decides", false, false, {u"ALICE"}, true, 1, true, 0x1E7E944, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, so the recorded calls start empty; both are restored at the end
    // of the iteration.
    FakeActServices acts;
    FakeAntivirusRoad road;
    acts.tracker.blockedAccounts = c.blocked;
    acts.tracker.responseRaised = c.blockActive;
    acts.tracker.mode = c.mode;
    auto operation = AvOperation(0, u"C:\\Data\\report.doc");
    CEventBase* event = operation->GetEvent();
    event->SetTargetProcessKey(kBobProcess);
    // Empty facts are enough to make the child known to the history.
    if (c.historyKnowsChild) road.processes[kBobProcess] = {};
    if (c.remoteInHistory) road.remoteProcesses.insert(kBobProcess);
    operation->RemoteStartRule();
    EXPECT_EQ((operation->GetOperationFlags() & 0x1000) != 0, c.remote);
    EXPECT_EQ(operation->GetDetectionCode(), c.detection);
    EXPECT_EQ(operation->GetLogAction(), c.logAction);
    EXPECT_EQ(operation->IsLogStateTaken(), c.detection != 0);
    // A remote start records one connection attempt for ALICE, and a detection adds UpdateBlocks
    // with threshold 1 in clear mode.
    std::vector<std::u16string> expected;
    if (c.remote) expected.push_back(u"RecordConnectionAttempt ALICE");
    if (c.detection != 0) expected.push_back(u"UpdateBlocks 1 clear");
    EXPECT_EQ(acts.tracker.calls, expected);
  }
}

// Only a file named exactly rundll32.exe, in any case, under the SYSTEM or windows folder token
// counts; another folder, a longer name or an added suffix does not.
TEST_F(AntivirusRulesTest, Rundll32StartsOfTheSystemFolders) {
  struct Case {
    std::u16string canonical;
    bool rundll;
  };
  const Case cases[] = {
      // clang-format off
      {u"3|SYSTEM|\\rundll32.exe", true},
      {u"3|windows|\\RUNDLL32.EXE", true},
      {u"3|TEMP|\\rundll32.exe", false},
      {u"3|SYSTEM|\\myrundll32.exe", false},
      {u"3|SYSTEM|\\rundll32.exe.bak", false},
      // clang-format on
  };
  // One operation is reused, and its canonical object path is replaced for each case.
  auto operation = AvOperation(0, u"C:\\Data\\report.doc");
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.canonical));
    operation->SetCanonicalObjectPath(c.canonical);
    EXPECT_EQ(operation->IsRundll32Start(), c.rundll);
  }
}

// A kind-27 operation gets an own record at Init with the MD5 computed then (0x11 bytes from the
// fake hash), but it does not prefer that record.
TEST_F(AntivirusRulesTest, ScriptSamplesKeepTheirOwnRecordWithoutPreferringIt) {
  FakeActServices acts;
  FakeRecord own;
  acts.ownRecord = own.AsFile();
  auto operation = AvOperation(27, u"C:\\Data\\report.doc");
  EXPECT_EQ(operation->GetOwnRecord(), own.AsFile());
  EXPECT_FALSE(operation->PrefersOwnRecord());
  std::array<uint8_t, 16> computed{};
  computed.fill(0x11);
  EXPECT_EQ(own.md5, computed) << "the script's MD5, computed now";
}

// A kind-64 open prefers its own record and creates the target's path record, released as
// modified; a second open finds the record and releases it unchanged.
TEST_F(AntivirusRulesTest, OnAccessOpensMakeTheOpenedFilesPathRecord) {
  FakeActServices acts;
  FakeRecord own;
  acts.ownRecord = own.AsFile();
  const std::u16string target = u"C:\\Data\\report.doc";
  auto operation = AvOperation(64, target);
  EXPECT_TRUE(operation->PrefersOwnRecord());
  ASSERT_TRUE(rules.paths.contains(target));
  ASSERT_EQ(rules.pathReleases.size(), 1u);
  EXPECT_EQ(rules.pathReleases[0].second, kRecordModified) << "a new path record is written";
  // A second open finds the record and leaves it as it was.
  rules.pathReleases.clear();
  auto again = AvOperation(64, target);
  ASSERT_EQ(rules.pathReleases.size(), 1u);
  EXPECT_EQ(rules.pathReleases[0].second, kRecordUnchanged);
}

// The file a process start's command line names: its path record becomes
// the operation's second, marked when the content came from a tracked
// writer, and stamped with the file's time.
TEST_F(AntivirusRulesTest, TheCommandLineTargetKeepsItsPathRecord) {
  struct Case {
    const char* name;
    uint64_t actingProcess;
    bool recordKnown;
    uint64_t recordFlags;
    uint64_t hashStateFlags;
    bool kept;
    uint64_t flagsAfter;
    int hashed;
  };
  // A new record is hashed once and takes the tracked bit from the hash state; a record already
  // marked is not hashed again; a start by process 4 keeps no second record.
  const Case cases[] = {
      {"a content from a tracked writer", kAliceProcess, false, 0, 0x10, true, 0x10, 1},
      {"a content nobody marked", kAliceProcess, false, 0, 0, true, 0, 1},
      {"a record marked before is not hashed again", kAliceProcess, true, 0x10, 0, true, 0x10, 0},
      {"a start by System keeps no record", 4, false, 0, 0x10, false, 0, 0},
  };
  const std::u16string script = u"C:\\Data\\report.doc";
  const std::u16string named = u"\\\\?\\" + script;
  AvRulesCommandHooks hooks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Manual().Advance(1000);
    rules.paths.clear();
    rules.pathReleases.clear();
    rules.filesHashed = 0;
    rules.hashStateFlags = c.hashStateFlags;
    if (c.recordKnown) rules.paths[named].flags = c.recordFlags;
    // The acting process varies by case, which is what separates the System start from the others.
    Vexo::Host::Testing::OLEventWriter record(0, 10001, c.actingProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe")
        .Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Windows\\System32\\wscript.exe")
        .Text(Vexo::Host::Testing::kItemCommandLine, u"wscript.exe " + script);
    auto started = Vexo::Host::NotificationObject::Make(kBehaviourCode);
    started->SetEventId(41);
    started->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoAV>::Adopt(new COperationInfoAV(41, true, true));
    operation->Init(started.get(), kBehaviourCode);
    ASSERT_NE(operation->GetEvent(), nullptr);
    TakeCommandLineTarget(*operation);
    EXPECT_EQ(operation->GetSecondPath(), named);
    EXPECT_EQ(operation->GetSecondPathRecord() != nullptr, c.kept);
    EXPECT_EQ(rules.filesHashed, c.hashed);
    if (c.kept) {
      const FakeRecord& path = rules.paths[named];
      EXPECT_EQ(path.flags, c.flagsAfter);
      EXPECT_NE(path.fileTime, 0u) << "the file's time";
      // Dropping the operation releases its second path record, so the release is checked only
      // afterwards.
      operation = nullptr;
      ASSERT_EQ(rules.pathReleases.size(), 1u);
      EXPECT_EQ(rules.pathReleases[0].second, kRecordModified);
    }
  }
}

// An on-access open of a file written lately (its path record stamped less
// than half an hour ago) or by a tracked process gets a one-time result.
// A started file another user owns in a folder this machine shares counts as
// a tracked write; the acting user's own file there or an unshared file not.
TEST_F(AntivirusRulesTest, AnExposedFileIsATrackedWrite) {
  struct Case {
    const char16_t* target;
    bool tracked;
  };
  // Only the first case is expected to gain the tracked-write bit.
  const Case cases[] = {
      {u"C:\\Shared\\bobs.exe", true},
      {u"C:\\Shared\\alices.exe", false},
      {u"C:\\Data\\report.doc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Vexo::Controller::Utf16ToUtf8(c.target));
    auto operation = AvOperation(0, c.target);
    FakeRecord object{.md5 = {0x5A}};
    operation->SetObjectRecord(object.AsFile(), true);
    operation->MarkKnownTrackedObject();
    EXPECT_EQ((object.flags & kAvRulesTrackedWrite) != 0, c.tracked);
    operation->SetObjectRecord(nullptr, false);
  }
}

// A stamp under 1800 s old makes a path recent and one of 1800 s does not; an unstamped or new
// path is not recent, and a tracked-process write is recent at any age. Each lookup releases its
// record unchanged, even one the fake created.
TEST_F(AntivirusRulesTest, RecentlyWrittenPaths) {
  struct Case {
    const char* name;
    bool recordKnown;
    uint64_t ageSeconds;  // of the record's stamp; 0: no stamp
    uint64_t flags;
    bool recent;
  };
  const Case cases[] = {
      {"a path met for the first time", false, 10, 0, false},
      {"stamped 1799 s ago", true, 1799, 0, true},
      {"stamped 1800 s ago", true, 1800, 0, false},
      {"without a stamp", true, 0, 0, false},
      {"an old write of a tracked process", true, 7200, 0x10, true},
  };
  const std::u16string path = u"C:\\Data\\report.doc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Manual().Advance(1000);
    rules.paths.clear();
    rules.pathReleases.clear();
    if (c.recordKnown) {
      FakeRecord& record = rules.paths[path];
      record.flags = c.flags;
      // A zero stamp stands for a record that was never stamped.
      record.fileTime = c.ageSeconds == 0 ? 0 : Vexo::Os::SystemFileTime() - c.ageSeconds * kAvRulesSecondsToFileTime;
    }
    EXPECT_EQ(IsRecentlyWrittenPath(path), c.recent);
    // A path met for the first time is also released exactly once, since the lookup creates its
    // record.
    ASSERT_EQ(rules.pathReleases.size(), 1u);
    EXPECT_EQ(rules.pathReleases[0].second, kRecordUnchanged);
  }
}

}  // namespace
}  // namespace OperationsTest
