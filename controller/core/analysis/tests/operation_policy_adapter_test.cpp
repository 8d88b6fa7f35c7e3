// What the policies read of an operation through the controller's adapter:
// the content-wide mark, the acting process's injection flag, the target
// process's lineage in the history (bounded where the links loop), the
// history's writer of a path, the script hashes and the history records of
// their content, the directory entry's size and the hash knowledge cache.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "controller/core/analysis/operation_policy_adapter.h"
#include "controller/events/event_base.h"
#include "controller/core/shared/library_state.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/rules/deep_hardening_rules.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "host/process_history.h"

namespace {

using namespace Vexo::Controller;
using OperationsTest::Notified;

using PolicyHash = std::array<uint8_t, 16>;

PolicyHash PolicyTestMd5(uint8_t first) {
  PolicyHash md5{};
  md5[0] = first;
  md5[15] = 0x5A;
  return md5;
}

// The history, the hash-state records and the file hashes as the adapter
// asks them of the controller's services.
class PolicyAdapterServices final : public OperationServices {
 public:
  PolicyAdapterServices() { m_previous = InstallOperationServices(this); }
  ~PolicyAdapterServices() override { InstallOperationServices(m_previous); }
  PolicyAdapterServices(const PolicyAdapterServices&) = delete;
  PolicyAdapterServices& operator=(const PolicyAdapterServices&) = delete;

  bool ProcessHistoryAvailable() override { return historyAvailable; }
  bool HistoryProcessImage(uint32_t processId, std::u16string& image) override {
    ++historyAsked;
    const auto found = images.find(processId);
    if (found == images.end()) return false;
    image = found->second;
    return true;
  }
  uint64_t HistoryRelatedProcessId(uint32_t processId) override {
    const auto found = parents.find(processId);
    return found != parents.end() ? found->second : 0xFFFFFFFFFFFFFFFFull;
  }
  bool PathHistoryWriter(std::u16string_view path, std::u16string_view, std::u16string& writer) override {
    const auto found = writers.find(std::u16string(path));
    if (found == writers.end()) return false;
    writer = found->second;
    return true;
  }
  uint32_t SetHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t) override {
    PolicyHash key{};
    std::copy(md5, md5 + 16, key.begin());
    hashStates[key] |= low;
    return 0;
  }
  uint32_t TestHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t) override {
    PolicyHash key{};
    std::copy(md5, md5 + 16, key.begin());
    const auto found = hashStates.find(key);
    return found != hashStates.end() && (found->second & low) == low ? 0 : 0x80000000;
  }
  // True when a requested hash is missing, as the record caches answer.
  bool ComputeFileHashes(std::u16string_view path, uint8_t* md5, uint8_t* blake2s, uint8_t* sha256, Vexo::Os::HANDLE,
                         bool) override {
    const auto found = fileMd5.find(std::u16string(path));
    if (found == fileMd5.end()) return true;
    if (md5 != nullptr) std::copy(found->second.begin(), found->second.end(), md5);
    if (blake2s != nullptr) std::fill(blake2s, blake2s + 32, uint8_t{0x22});
    if (sha256 != nullptr) std::fill(sha256, sha256 + 32, uint8_t{0x33});
    return false;
  }

  // One file record, found for every fingerprint.
  int32_t FindOrCreateFileRecord(const std::array<uint8_t, 16>&, FileRecord** out, uint8_t, uint8_t* found) override {
    if (!withRecord) return static_cast<int32_t>(0x80000000u);
    *out = record.AsFile();
    *found = 1;
    return 0;
  }
  uint8_t FileRecordState(FileRecord* file) override { return OperationsTest::FakeRecord::Of(file).state; }
  uint32_t FileRecordStatus(FileRecord* file) override { return OperationsTest::FakeRecord::Of(file).status; }
  uint64_t FileRecordFlags(FileRecord* file) override { return OperationsTest::FakeRecord::Of(file).flags; }
  uint64_t FileRecordFileTime(FileRecord* file) override { return OperationsTest::FakeRecord::Of(file).fileTime; }
  std::array<uint8_t, 16> FileRecordMd5(FileRecord* file) override { return OperationsTest::FakeRecord::Of(file).md5; }
  std::array<uint8_t, 32> FileRecordBlake2(FileRecord*) override {
    std::array<uint8_t, 32> value{};
    value.fill(0x22);
    return value;
  }
  bool IsFileRecordModified(FileRecord* file) override { return OperationsTest::FakeRecord::Of(file).modified; }
  void ReleaseFileRecord(FileRecord* file, uint32_t state) override { released.push_back({"file", file, state}); }

  bool withRecord = false;
  OperationsTest::FakeRecord record;
  std::vector<OperationsTest::Released> released;
  bool historyAvailable = true;
  int historyAsked = 0;
  std::map<uint32_t, std::u16string> images;
  std::map<uint32_t, uint64_t> parents;
  std::map<std::u16string, std::u16string> writers;
  std::map<PolicyHash, uint32_t> hashStates;
  std::map<std::u16string, PolicyHash> fileMd5;

 private:
  OperationServices* m_previous = nullptr;
};

class OperationPolicyAdapterTest : public OperationsTest::OperationsTestBase {
 protected:
  // A process start by alice's explorer whose new process has id 3000.
  VexoPtr<COperationInfoBase> StartOperation() {
    Notified what;
    what.operationType = Vexo::Host::Testing::kOperationCreateProcess;
    what.target = u"C:\\Tools\\run.exe";
    auto operation = Operation(what);
    if (operation->GetEvent() != nullptr) operation->GetEvent()->SetTargetProcessKey(3000);
    return operation;
  }

  PolicyAdapterServices history;
};

// The executable rule reads the mark of the verdict's content and puts it
// there when the record's own flags carry it.
TEST_F(OperationPolicyAdapterTest, TheContentMarkIsKeptInTheHashStateRecords) {
  auto operation = StartOperation();
  ASSERT_NE(operation->GetEvent(), nullptr);
  auto adapter = MakeOperationPolicyAdapter(*operation);
  const PolicyHash marked = PolicyTestMd5(1);
  const PolicyHash other = PolicyTestMd5(2);
  EXPECT_FALSE(adapter->IsProcessRecordMarked(marked));
  adapter->MarkProcessRecord(marked);
  EXPECT_TRUE(adapter->IsProcessRecordMarked(marked));
  EXPECT_FALSE(adapter->IsProcessRecordMarked(other));
  EXPECT_EQ(history.hashStates[marked], 0x10u);
}

// Flag 1 of the acting process in the process flag map turns the executable
// rule's detection into its injected form.
TEST_F(OperationPolicyAdapterTest, TheActingProcesssInjectionFlagIsRead) {
  auto operation = StartOperation();
  ASSERT_NE(operation->GetEvent(), nullptr);
  auto adapter = MakeOperationPolicyAdapter(*operation);
  EXPECT_FALSE(adapter->ActingProcessInjected());
  TheOperationGlobals()->processFlags.Set(operation->GetEvent()->GetProcessKey(), 2);
  EXPECT_FALSE(adapter->ActingProcessInjected()) << "another flag of the process";
  TheOperationGlobals()->processFlags.Set(operation->GetEvent()->GetProcessKey(), 3);
  EXPECT_TRUE(adapter->ActingProcessInjected());
}

// The target process and its ancestors as the history links them; the
// listed-ancestor check of the deep-hardening rules decides on them.
TEST_F(OperationPolicyAdapterTest, TheTargetProcesssLineageComesFromTheHistory) {
  DeepHardeningConfig config;
  config.L1 = {u"launcher.exe"};
  struct Case {
    const char* name;
    bool available;
    std::map<uint32_t, std::u16string> images;
    std::map<uint32_t, uint64_t> parents;
    std::vector<std::u16string> lineage;
    bool listedAncestor;
  } cases[] = {
      {"no history service", false, {{3000, u"C:\\Tools\\run.exe"}}, {}, {}, false},
      {"target unknown to the history", true, {{17, u"C:\\x.exe"}}, {}, {}, false},
      {"parent and grandparent",
       true,
       {{3000, u"C:\\Tools\\run.exe"}, {200, u"C:\\Apps\\launcher.exe"}, {4, u"System"}},
       {{3000, 200}, {200, 4}},
       {u"C:\\Tools\\run.exe", u"C:\\Apps\\launcher.exe", u"System"},
       true},
      {"the target itself is not its own ancestor",
       true,
       {{3000, u"C:\\Apps\\launcher.exe"}, {200, u"C:\\Windows\\explorer.exe"}},
       {{3000, 200}},
       {u"C:\\Apps\\launcher.exe", u"C:\\Windows\\explorer.exe"},
       false},
      {"the chain ends at an unknown parent",
       true,
       {{3000, u"C:\\Tools\\run.exe"}, {200, u"C:\\Windows\\explorer.exe"}},
       {{3000, 200}, {200, 999}},
       {u"C:\\Tools\\run.exe", u"C:\\Windows\\explorer.exe"},
       false},
      {"reused ids link back to the target",
       true,
       {{3000, u"C:\\Tools\\run.exe"}, {200, u"C:\\Windows\\explorer.exe"}},
       {{3000, 200}, {200, 3000}},
       {u"C:\\Tools\\run.exe", u"C:\\Windows\\explorer.exe"},
       false},
      {"a process named as its own parent",
       true,
       {{3000, u"C:\\Tools\\run.exe"}},
       {{3000, 3000}},
       {u"C:\\Tools\\run.exe"},
       false},
  };
  for (const Case& c : cases) {
    history.historyAvailable = c.available;
    history.images = c.images;
    history.parents = c.parents;
    auto operation = StartOperation();
    ASSERT_NE(operation->GetEvent(), nullptr) << c.name;
    auto adapter = MakeOperationPolicyAdapter(*operation);
    EXPECT_EQ(adapter->HasProcessHistory(), c.available) << c.name;
    EXPECT_EQ(adapter->TargetProcessLineage(), c.lineage) << c.name;
    EXPECT_EQ(HasListedAncestor(config, *adapter), c.listedAncestor) << c.name;
  }
}

// A history whose links never end (every id a new parent) is walked only to
// a fixed depth.
TEST_F(OperationPolicyAdapterTest, AnEndlessChainOfAncestorsIsCutOff) {
  for (uint32_t id = 1; id <= 5000; ++id) {
    history.images[id] = u"C:\\p.exe";
    history.parents[id] = id + 1;
  }
  history.images[3000] = u"C:\\Tools\\run.exe";
  auto operation = StartOperation();
  ASSERT_NE(operation->GetEvent(), nullptr);
  auto adapter = MakeOperationPolicyAdapter(*operation);
  const std::vector<std::u16string> lineage = adapter->TargetProcessLineage();
  EXPECT_EQ(lineage.size(), 64u);
  EXPECT_LE(history.historyAsked, 64);
}

// The writer the history names for a path (the batch-file check).
TEST_F(OperationPolicyAdapterTest, TheHistorysWriterOfAPath) {
  history.writers[u"C:\\Users\\alice\\Downloads\\go.bat"] = u"C:\\Browsers\\firefox.exe";
  auto operation = StartOperation();
  ASSERT_NE(operation->GetEvent(), nullptr);
  auto adapter = MakeOperationPolicyAdapter(*operation);
  EXPECT_EQ(adapter->HistoryObjectImage(u"C:\\Users\\alice\\Downloads\\go.bat"), u"C:\\Browsers\\firefox.exe");
  EXPECT_EQ(adapter->HistoryObjectImage(u"C:\\Other\\go.bat"), u"");
  EXPECT_EQ(adapter->HistoryObjectImage(u""), u"");
}

// The script-origin check: the file's MD5, then the first texts of the
// history's records of that content; the one taken gives result code 3.
TEST_F(OperationPolicyAdapterTest, ScriptHashesAndTheRecordsOfTheirContent) {
  const PolicyHash md5 = PolicyTestMd5(7);
  history.fileMd5[u"C:\\Scripts\\print.vbs"] = md5;
  auto operation = StartOperation();
  ASSERT_NE(operation->GetEvent(), nullptr);
  auto adapter = MakeOperationPolicyAdapter(*operation);
  EXPECT_TRUE(adapter->RelatedSourceTexts(md5).empty()) << "no history service";
  VexoPtr<Vexo::Host::ProcessHistory> hostHistory =
      Vexo::Host::ProcessHistory::Create(std::make_shared<Vexo::Host::CallLog>());
  Vexo::Host::HistoryProcess writer;
  writer.id = 200;
  writer.parentId = 4;
  writer.imagePath = u"C:\\Windows\\System32\\spoolsv.exe";
  hostHistory->Add(writer);
  for (const char16_t* path : {u"\\\\printserver\\share\\print.vbs", u"C:\\Temp\\print.vbs"}) {
    Vexo::Host::HistoryFileUse use;
    use.processId = 200;
    use.path = path;
    use.time = 100;
    use.md5Known = true;
    use.md5 = md5;
    hostHistory->AddFileUse(use);
  }
  ControllerLibrary().processHistory.service =
      VexoPtr<IVexoInterface>(static_cast<ProcessHistoryService*>(hostHistory.get()));
  // An earlier failure of the service may have marked it unavailable.
  ControllerLibrary().processHistory.unavailable = false;
  EXPECT_EQ(adapter->ComputeScriptHashes(u"C:\\Scripts\\missing.vbs", nullptr, false), std::nullopt);
  EXPECT_EQ(adapter->ComputeScriptHashes(u"", nullptr, false), std::nullopt);
  ASSERT_EQ(adapter->ComputeScriptHashes(u"C:\\Scripts\\print.vbs", nullptr, false), md5);
  EXPECT_EQ(adapter->RelatedSourceTexts(md5),
            (std::vector<std::u16string>{u"\\\\printserver\\share\\print.vbs", u"C:\\Temp\\print.vbs"}));
  EXPECT_TRUE(adapter->RelatedSourceTexts(PolicyTestMd5(8)).empty());
  adapter->TakeResultFromRelated(0);
  EXPECT_EQ(operation->GetLogAction(), 3u);
  ControllerLibrary().processHistory.service = nullptr;
}

// The script-drop rule needs the size of the file's directory entry.
TEST_F(OperationPolicyAdapterTest, TheDirectoryEntrysSize) {
  Vexo::Os::UninstallMachine();
  Vexo::Os::SimMachineScope machine(OperationsTest::OperationsMachine()
                                        .File(u"C:\\Scripts\\long.vbs", std::string(300, 'x'))
                                        .File(u"C:\\Scripts\\empty.vbs", "")
                                        .Install());
  auto operation = StartOperation();
  ASSERT_NE(operation->GetEvent(), nullptr);
  auto adapter = MakeOperationPolicyAdapter(*operation);
  EXPECT_EQ(adapter->DirectoryFileSize(u"C:\\Scripts\\long.vbs", nullptr), std::optional<uint64_t>(300));
  EXPECT_EQ(adapter->DirectoryFileSize(u"C:\\Scripts\\empty.vbs", nullptr), std::optional<uint64_t>(0));
  EXPECT_EQ(adapter->DirectoryFileSize(u"C:\\Scripts\\none.vbs", nullptr), std::nullopt);
}

// The command rule exempts an operation whose second file the cache knows
// by MD5; nothing is known without a cache or without entries.
TEST_F(OperationPolicyAdapterTest, TheSecondFilesHashInTheKnowledgeCache) {
  const PolicyHash md5 = PolicyTestMd5(9);
  history.fileMd5[u"C:\\Scripts\\known.ps1"] = md5;
  history.fileMd5[u"C:\\Scripts\\other.ps1"] = PolicyTestMd5(10);
  auto operation = StartOperation();
  ASSERT_NE(operation->GetEvent(), nullptr);
  auto adapter = MakeOperationPolicyAdapter(*operation);
  EXPECT_FALSE(adapter->IsFileHashKnown(u"C:\\Scripts\\known.ps1", nullptr)) << "no cache";
  CreateHashKnowledgeCache();
  EXPECT_FALSE(adapter->IsFileHashKnown(u"C:\\Scripts\\known.ps1", nullptr)) << "an empty cache";
  HashKnowledgeCache::AddMd5(md5.data());
  HashKnowledgeCache::AddMd5(PolicyTestMd5(11).data());
  EXPECT_FALSE(adapter->IsFileHashKnown(u"C:\\Scripts\\other.ps1", nullptr));
  EXPECT_FALSE(adapter->IsFileHashKnown(u"C:\\Scripts\\missing.ps1", nullptr)) << "no hash computed";
  EXPECT_TRUE(adapter->IsFileHashKnown(u"C:\\Scripts\\known.ps1", nullptr));
  DestroyHashKnowledgeCache();
}

// The rundll32 check judges the library by the facts of its record; the
// record goes back to its table, written back only when it changed.
TEST_F(OperationPolicyAdapterTest, TheLibrarysRecordIsReadAndGivenBack) {
  Vexo::Os::UninstallMachine();
  Vexo::Os::SimMachineScope machine(
      OperationsTest::OperationsMachine().File(u"C:\\Windows\\System32\\lib.dll", "MZ").Install());
  const std::u16string library = u"\\\\?\\C:\\Windows\\System32\\lib.dll";
  history.record.md5 = PolicyTestMd5(12);
  history.record.state = 5;
  history.record.flags = 0x20;
  history.record.fileTime = 77;
  struct Case {
    const char* name;
    bool withRecord;
    bool modified;
    std::u16string path;
    bool facts;
  } cases[] = {
      {"found", true, false, library, true},
      {"found and changed by the lookup", true, true, library, true},
      {"no record table", false, false, library, false},
      {"no such file", true, false, u"\\\\?\\C:\\Windows\\System32\\none.dll", false},
  };
  for (const Case& c : cases) {
    history.withRecord = c.withRecord;
    history.record.modified = c.modified;
    history.released.clear();
    auto operation = StartOperation();
    ASSERT_NE(operation->GetEvent(), nullptr) << c.name;
    auto adapter = MakeOperationPolicyAdapter(*operation);
    const std::optional<PolicyFileRecord> facts = adapter->ResolveLibraryRecord(c.path);
    ASSERT_EQ(facts.has_value(), c.facts) << c.name;
    if (c.facts) {
      EXPECT_EQ(facts->md5, history.record.md5) << c.name;
      EXPECT_EQ(facts->state, 5) << c.name;
      EXPECT_EQ(facts->flags, 0x20u) << c.name;
      EXPECT_EQ(facts->time, 77u) << c.name;
      const std::vector<OperationsTest::Released> expected{
          {"file", history.record.AsFile(), c.modified ? kRecordModified : kRecordUnchanged}};
      EXPECT_EQ(history.released, expected) << c.name;
    } else {
      EXPECT_TRUE(history.released.empty()) << c.name;
    }
  }
}

// The block-unknown script check marks an operation whose risky arguments
// the cache knew.
TEST_F(OperationPolicyAdapterTest, TheKnownByHashMarkStaysOnTheOperation) {
  auto operation = StartOperation();
  ASSERT_NE(operation->GetEvent(), nullptr);
  auto adapter = MakeOperationPolicyAdapter(*operation);
  EXPECT_FALSE(operation->IsKnownByHash());
  adapter->SetKnownByHash();
  EXPECT_TRUE(operation->IsKnownByHash());
}

}  // namespace
