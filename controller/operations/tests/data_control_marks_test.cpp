// The data-control operations' analysis outcome, marks and logging test on
// records of a fake table: the mark flags an analysis leaves, a rename
// carrying its text and mark, a deletion forgetting its record, the
// "KVDLPPIC" mark read from and written to the machine's files, cloud
// placeholders excluded, the clipboard copy a paste follows, and the mail
// attachment's choice of analysis.
#include <gtest/gtest.h>

#include <map>

#include "controller/operations/data_control_port.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/operation_data_control.h"
#include "controller/operations/operation_injector.h"
#include "controller/operations/path_service_analysis.h"
#include "controller/operations/scanned_file_operation.h"
#include "controller/rules/data_control_manager.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/files/file_mark_ea.h"
#include "host/config_service.h"
#include "operations_test_support.h"
#include "platform/maker/kvxolag/agent_state.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// Shifts a 32-bit mark set into the high half of the 64-bit record flags, e.g. bits 0x5 become
// 0x0000000500000000, so the low half stays free for the other bits a test ORs in, like the 3 used
// in the analysis-bits case.
constexpr uint64_t MarkHigh(uint32_t bits) { return static_cast<uint64_t>(bits) << 32; }

// A data-control record of the fake table.
struct MarkRecord {
  // The record's 64-bit flags; the mark bits live in the high half, built with MarkHigh.
  uint64_t flags = 0;
  // Second flags word, where the test expects the "gone" bit after a negative analysis.
  uint32_t second = 0;
  uint64_t matched = 0;
  std::u16string text;
  // Set by SetText, SetMatchedId, SetBlock and by a flags write that changes the value, so tests
  // can tell whether the code under test wrote anything.
  bool modified = false;
  // Byte the analysis answer sets to 1 when a second analysis is due.
  uint8_t secondByte = 0;
  // Copy of the confidential-information block last stored through SetBlock.
  std::vector<uint8_t> block;
  int32_t released = -1;  // the last release state
  // Hands out this record's address as the opaque handle the port receives; Of casts it back, so
  // every handle given to the port must come from a MarkRecord or the accessors read unrelated
  // memory.
  DataControlRecord* Handle() { return reinterpret_cast<DataControlRecord*>(this); }
  static MarkRecord& Of(DataControlRecord* record) { return *reinterpret_cast<MarkRecord*>(record); }
};

// A confidential-information block of version 4.
std::vector<uint8_t> MarkBlock(uint32_t matches, uint8_t score, uint8_t threshold, uint64_t matchedId = 0,
                               uint32_t status = 0) {
  // Builds a zeroed 2350-byte block: version 4 at byte 0, the match count at byte 4 (only its low
  // byte, so 256 would store 0), score at 12, threshold at 13, status at 14..17 and matched
  // identifier at 2342..2349.
  std::vector<uint8_t> block(2350, 0);
  block[0] = 4;
  block[4] = static_cast<uint8_t>(matches);
  block[12] = score;
  block[13] = threshold;
  // Status is written little-endian: a status of 0x0102 gives block[14] = 0x02 and block[15] =
  // 0x01.
  for (int index = 0; index < 4; ++index) block[14 + index] = static_cast<uint8_t>(status >> (8 * index));
  // The 8 identifier bytes end exactly at the block's end (2342 + 8 = 2350), also little-endian.
  for (int index = 0; index < 8; ++index) block[2342 + index] = static_cast<uint8_t>(matchedId >> (8 * index));
  return block;
}

// The record tables and the port over MarkRecords kept by path, installed
// while the object lives; the lines and checks the port was asked for.
class MarkTables final : public OperationServices, public DataControlPort {
 public:
  // Installs this object as both the operation services and the data-control port, keeping the
  // previous ones so the destructor can put them back.
  MarkTables() {
    m_previousServices = InstallOperationServices(this);
    m_previousPort = InstallDataControlPort(this);
  }
  // Restores the port and the services in the reverse order of installation.
  ~MarkTables() override {
    InstallDataControlPort(m_previousPort);
    InstallOperationServices(m_previousServices);
  }
  // Copying is deleted so that only one object restores the saved pointers when it dies.
  MarkTables(const MarkTables&) = delete;
  MarkTables& operator=(const MarkTables&) = delete;

  // Returns whatever the fixture set; it is null until DataControlMarksTest::SetUp assigns the
  // configuration store.
  IConfigurable* Configuration() override { return configuration; }
  // Records the release state as signed so -1 means never released; tests expect 1 for a kept
  // source and 2 for a forgotten record.
  void ReleaseDataControlRecord(DataControlRecord* record, uint32_t state) override {
    MarkRecord::Of(record).released = static_cast<int32_t>(state);
  }
  bool IsDataControlRecordModified(DataControlRecord* record) override { return MarkRecord::Of(record).modified; }
  uint64_t DataControlRecordFlags(DataControlRecord* record) override { return MarkRecord::Of(record).flags; }
  // Marks the record modified only when the value really changes, so writing the same flags back
  // leaves `modified` as it was.
  void SetDataControlRecordFlags(DataControlRecord* record, uint64_t flags) override {
    MarkRecord& mark = MarkRecord::Of(record);
    if (mark.flags != flags) mark.modified = true;
    mark.flags = flags;
  }
  // Looks up the exact path string with no case folding. A missing path with existingOnly nonzero
  // returns 0x80000000 and leaves *out untouched; otherwise a default record is created and *found
  // reports 0. Handles point into std::map nodes, which stay valid across later inserts but die at
  // records.clear().
  int32_t FindDataControlRecordForPath(std::u16string_view path, DataControlRecord** out, uint8_t* found,
                                       uint8_t existingOnly) override {
    auto at = records.find(std::u16string(path));
    if (at == records.end()) {
      if (existingOnly != 0) return static_cast<int32_t>(0x80000000);
      at = records.emplace(std::u16string(path), MarkRecord{}).first;
      if (found != nullptr) *found = 0;
    } else if (found != nullptr) {
      *found = 1;
    }
    *out = at->second.Handle();
    return 0;
  }
  // Heap record kept outside `records`, so it is invisible to path lookups; its high flags come
  // from highFlags and it must be released with FreeOwnDataControlRecord.
  DataControlRecord* MakeOwnDataControlRecord(uint32_t highFlags, std::u16string_view text) override {
    auto* record = new MarkRecord;
    record->flags = MarkHigh(highFlags);
    record->text = std::u16string(text);
    return record->Handle();
  }
  void FreeOwnDataControlRecord(DataControlRecord* record) override { delete &MarkRecord::Of(record); }

  uint32_t SecondFlags(DataControlRecord* record) override { return MarkRecord::Of(record).second; }
  void SetSecondFlags(DataControlRecord* record, uint32_t flags) override { MarkRecord::Of(record).second = flags; }
  uint64_t MatchedId(DataControlRecord* record) override { return MarkRecord::Of(record).matched; }
  // Unlike the flags setter, setting the matched identifier marks the record modified even when
  // the value is unchanged.
  void SetMatchedId(DataControlRecord* record, uint64_t id) override {
    MarkRecord::Of(record).matched = id;
    MarkRecord::Of(record).modified = true;
  }
  std::u16string Text(DataControlRecord* record) override { return MarkRecord::Of(record).text; }
  // Text writes always mark the record modified; the rename test relies on this to see the text
  // was carried.
  void SetText(DataControlRecord* record, std::u16string_view text) override {
    MarkRecord::Of(record).text = std::u16string(text);
    MarkRecord::Of(record).modified = true;
  }
  void SetModified(DataControlRecord* record, bool modified) override { MarkRecord::Of(record).modified = modified; }
  uint8_t SecondAnalysisByte(DataControlRecord* record) override { return MarkRecord::Of(record).secondByte; }
  void SetSecondAnalysisByte(DataControlRecord* record, uint8_t value) override {
    MarkRecord::Of(record).secondByte = value;
  }
  // Returns a copy, so callers cannot change the stored block through it.
  std::vector<uint8_t> Block(DataControlRecord* record) override { return MarkRecord::Of(record).block; }
  void SetBlock(DataControlRecord* record, std::span<const uint8_t> block) override {
    MarkRecord::Of(record).block.assign(block.begin(), block.end());
    MarkRecord::Of(record).modified = true;
  }
  // Only counts log lines; the operation's contents are not inspected.
  bool WriteDataControlLine(COperationInfoBase& /*operation*/) override {
    ++lines;
    return true;
  }
  // Keeps each scan line's path in call order for later comparison.
  bool WriteDataControlScanLine(COperationInfoBase& /*operation*/, std::u16string_view path) override {
    scanLines.emplace_back(path);
    return true;
  }
  // Paths the agent was asked to check, in call order; the deletion and gone-source cases expect
  // exactly one.
  void AgentCheckPath(std::u16string_view path) override { checkedPaths.emplace_back(path); }

  // Keyed by path. Tests read it with operator[], which creates an empty record when none exists,
  // so an assertion on a missing path sees flags 0 and an empty block.
  std::map<std::u16string, MarkRecord> records;
  IConfigurable* configuration = nullptr;
  int lines = 0;
  std::vector<std::u16string> scanLines;
  std::vector<std::u16string> checkedPaths;

 private:
  OperationServices* m_previousServices = nullptr;
  DataControlPort* m_previousPort = nullptr;
};

class DataControlMarksTest : public OperationsTestBase {
 protected:
  // The configuration store is wired only after the base SetUp, and before any test calls
  // Manager() or Make().
  void SetUp() override {
    OperationsTestBase::SetUp();
    tables.configuration = Store();
  }
  // Removes the globally installed manager, hardening config and clipboard state so none of them
  // carries over into the next test.
  void TearDown() override {
    InstallDataControlManager(nullptr);
    InstallDeepHardeningConfig(nullptr);
    StoreClipboardState({});
    OperationsTestBase::TearDown();
  }
  IConfigurable* Store() { return static_cast<IConfigTransport*>(config.get()); }
  // Builds a manager that reads the data-control configuration at construction, so switches must
  // be set before the call; a test that changes a switch later calls DeriveDataControlSwitches or
  // Manager() again.
  void Manager() {
    manager = std::make_unique<CDataControlMngr>(Store());
    manager->ReadDataControlConfiguration();
    InstallDataControlManager(manager.get());
  }
  // A data-control operation of `kind` on `target` (a rename from `source`).
  template <typename Class = COperationInfoDataControl>
  VexoPtr<COperationInfoBase> Make(uint32_t kind, std::u16string_view target, uint32_t* fill,
                                   std::u16string_view source = {}, uint32_t item1A = 0,
                                   std::u16string_view image = u"C:\\Windows\\explorer.exe") {
    // Each operation is built at a later manual clock reading than the one before.
    clock.Manual().Advance(1000);
    using Vexo::Host::Testing::OLEventWriter;
    OLEventWriter record(kind, 10001, kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, image);
    record.Text(Vexo::Host::Testing::kItemTargetPath, target);
    // The source text and item 0x1A are written only when given, so a plain operation carries
    // neither item.
    if (!source.empty()) record.Text(0x16, source);
    if (item1A != 0) record.Number32(0x1A, item1A);
    auto notification = Vexo::Host::NotificationObject::Make(kBehaviourCode);
    notification->SetEventId(9);
    notification->SetBytes(u"OLEvent", record.Bytes());
    // Init's return value goes to *fill; tests treat 0 as handled and compare other values with
    // kOperationNotHandled.
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new Class(9, false, true));
    *fill = operation->Init(notification.get(), kBehaviourCode);
    return operation;
  }
  // Static cast with no check: the operation must have been made with a class derived from
  // COperationInfoDataControl.
  COperationInfoDataControl& AsDataControl(const VexoPtr<COperationInfoBase>& operation) {
    return static_cast<COperationInfoDataControl&>(*operation);
  }

  VexoPtr<Vexo::Host::ConfigService> config = Vexo::Host::ConfigService::Create(nullptr);
  MarkTables tables;
  std::unique_ptr<CDataControlMngr> manager;
};

TEST_F(DataControlMarksTest, AnAnalysisAnswerIsAttachedAndTellsTheSecondAnalysis) {
  MarkRecord record;
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  // A null record, and then an answer holding no block, both make the analysis answer
  // kOperationActAgain.
  EXPECT_EQ(ApplyDataControlAnalysis(nullptr, answer), kOperationActAgain);
  EXPECT_EQ(ApplyDataControlAnalysis(record.Handle(), answer), kOperationActAgain);
  struct Case {
    const char* name;
    uint32_t status;
    bool indexed;
    uint32_t result;
    uint8_t second;
  };
  const Case cases[] = {
      {"plain", 0, false, 0, 0},
      {"indexed result", 0, true, 0, 1},
      {"second analysis status", kConfidentialBlockSecondAnalysis, false, 0, 1},
      {"engine not working", kConfidentialBlockEngineDown, false, 0x8000010B, 0},
  };
  // In every case the block is stored verbatim; the second-analysis byte becomes 1 through the
  // indexed result or the second-analysis status, and an engine-down status returns 0x8000010B
  // with the byte left at 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case keeps one case's second-analysis byte from leaking into the next.
    record = MarkRecord{};
    answer.confidentialData = MarkBlock(1, 9, 5, 0, c.status);
    answer.indexedResult = c.indexed;
    EXPECT_EQ(ApplyDataControlAnalysis(record.Handle(), answer), c.result);
    EXPECT_EQ(record.block, answer.confidentialData);
    EXPECT_EQ(record.secondByte, c.second);
  }
}

TEST_F(DataControlMarksTest, MarkFlagsFollowTheAnalysisOutcome) {
  // The switch the file calls discovery is set before Manager() so the manager reads it.
  config->SetBool(0, 0x01012043, true);  // discovery
  Manager();
  uint32_t fill = 0;
  auto operation = Make(47, u"C:\\Data\\report.doc", &fill);
  ASSERT_EQ(fill, 0u);
  auto& dataControl = AsDataControl(operation);
  // operator[] gives the record at the operation's target path, creating it if Init had not.
  MarkRecord& record = tables.records[u"C:\\Data\\report.doc"];

  // A confidential block by score: discovery done, confidential, classified.
  record.block = MarkBlock(2, 9, 5);
  // MarkBlock(2, 9, 5) has two matches and score 9 over threshold 5; the test expects a return of
  // 1, the three high bits and classification 13.
  EXPECT_EQ(dataControl.UpdateMarkFlags(true, true, true, true, nullptr), 1);
  EXPECT_EQ(record.flags, MarkHigh(kDataControlDiscoveryDone | kDataControlConfidential | kDataControlSecondAnalysis));
  EXPECT_EQ(operation->GetClassification(), 13u);

  // The same block again answers 0; the flags are set all the same.
  const std::vector<uint8_t> previous = record.block;
  // The flags are cleared so the next assertion shows only what this call sets.
  record.flags = 0;
  // Passing the current block as the previous one makes the call answer 0, yet the discovery and
  // confidential bits are still set.
  EXPECT_EQ(dataControl.UpdateMarkFlags(true, true, false, true, &previous), 0);
  EXPECT_EQ(record.flags, MarkHigh(kDataControlDiscoveryDone | kDataControlConfidential));

  // A negative analysis of a file that held confidential information: the
  // "gone" bit, and the confidential bits stay.
  record.block = MarkBlock(0, 0, 5);
  // Zero matches after a block that had two: the test expects the gone bit in the second word
  // while the confidential bit is not cleared.
  EXPECT_EQ(dataControl.UpdateMarkFlags(true, false, false, true, &previous), 1);
  EXPECT_EQ(record.second & kDataControlSecondGone, kDataControlSecondGone);
  EXPECT_EQ(record.flags, MarkHigh(kDataControlDiscoveryDone | kDataControlConfidential));

  // A matched identifier of a version-4 block is stored with its bit.
  record.block = MarkBlock(0, 0, 5, 0x1122334455667788ull);
  // A block with zero matches but a nonzero identifier still stores the identifier and sets its
  // bit.
  dataControl.UpdateMarkFlags(true, true, false, true, nullptr);
  EXPECT_EQ(record.matched, 0x1122334455667788ull);
  EXPECT_NE(record.flags & MarkHigh(kDataControlMatchedId), 0u);

  // Without apply only the analysis bits go.
  record.flags = MarkHigh(kDataControlDiscoveryDone | kDataControlSecondAnalysis | kDataControlConfidential) | 3;
  dataControl.UpdateMarkFlags(false, false, false, false, nullptr);
  EXPECT_EQ(record.flags, MarkHigh(kDataControlConfidential) | 3);
  EXPECT_FALSE(operation->IsDataControlWriteBack());
}

TEST_F(DataControlMarksTest, WithoutDiscoveryTheConfidentialBitsAreCleared) {
  config->SetBool(0, 0x01012043, true);
  Manager();
  uint32_t fill = 0;
  auto operation = Make(47, u"C:\\Data\\report.doc", &fill);
  // Discovery is turned off after the operation exists and the switches are derived again, so the
  // update runs under the new setting and the test expects the confidential, marked and matched
  // bits all cleared to 0.
  config->SetBool(0, 0x01012043, false);
  manager->DeriveDataControlSwitches();
  MarkRecord& record = tables.records[u"C:\\Data\\report.doc"];
  record.flags = MarkHigh(kDataControlConfidential | kDataControlMarked | kDataControlMatchedId);
  AsDataControl(operation).UpdateMarkFlags(true, false, false, true, nullptr);
  EXPECT_EQ(record.flags, 0u);
}

TEST_F(DataControlMarksTest, ARenameMovesTextAndMarkAndForgetsAGoneSource) {
  config->SetBool(0, 0x01012043, true);
  config->SetBool(0, 0x03085007, true);
  Manager();
  struct Case {
    const char* name;
    const char16_t* source;
    int32_t sourceRelease;
    size_t checks;
  };
  // C:\Data\report.doc exists on the machine; C:\Data\gone.doc does not.
  const Case cases[] = {
      {"source still there", u"C:\\Data\\report.doc", 1, 0},
      {"source gone", u"C:\\Data\\gone.doc", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records from the previous case are dropped; references taken in that iteration become
    // invalid here.
    tables.records.clear();
    tables.checkedPaths.clear();
    // The source record is seeded before Make because the rename's work happens during Init.
    MarkRecord& source = tables.records[c.source];
    source.flags = MarkHigh(kDataControlDiscoveryDone | kDataControlSecondAnalysis | kDataControlMarked);
    source.text = u"card numbers";
    // fill starts at 1 so a 0 afterwards proves Init wrote it.
    uint32_t fill = 1;
    auto operation = Make(51, u"C:\\Data\\renamed.doc", &fill, c.source);
    EXPECT_EQ(fill, 0u);
    MarkRecord& target = tables.records[u"C:\\Data\\renamed.doc"];
    EXPECT_EQ(target.text, u"card numbers");
    EXPECT_TRUE(target.modified);
    EXPECT_NE(target.flags & MarkHigh(kDataControlDiscoveryDone), 0u);
    // A source still on the machine is released with state 1 and keeps only its marked bit; a gone
    // source is released with 2 and its path is sent once to AgentCheckPath.
    EXPECT_EQ(tables.records[c.source].released, c.sourceRelease);
    EXPECT_EQ(tables.checkedPaths.size(), c.checks);
    if (c.sourceRelease == 1) {
      EXPECT_EQ(tables.records[c.source].flags, MarkHigh(kDataControlMarked));
    }
  }
}

TEST_F(DataControlMarksTest, ADeletedConfidentialFileIsLoggedAndItsRecordDropped) {
  config->SetBool(0, 0x01012043, true);
  config->SetBool(0, 0x03085007, true);
  Manager();
  MarkRecord& record = tables.records[u"C:\\Data\\gone.doc"];
  record.flags = MarkHigh(kDataControlDiscoveryDone | kDataControlConfidential);
  uint32_t fill = 1;
  // Kind 49 on a confidential record: Act must return 0, write one log line, detach the record,
  // release it with state 2 and check the path once.
  auto operation = Make(49, u"C:\\Data\\gone.doc", &fill);
  ASSERT_EQ(fill, 0u);
  EXPECT_EQ(operation->Act(), 0u);
  EXPECT_EQ(tables.lines, 1);
  EXPECT_EQ(operation->GetDataControlRecord(), nullptr);
  EXPECT_EQ(tables.records[u"C:\\Data\\gone.doc"].released, 2);
  EXPECT_EQ(tables.checkedPaths, std::vector<std::u16string>{u"C:\\Data\\gone.doc"});
}

TEST_F(DataControlMarksTest, AMarkedFileIsRecognisedAndItsProcessMarksWhatItReads) {
  config->SetBool(0, 0x01012042, true);  // marking
  Manager();
  DeepHardeningConfig hardening;
  // The P2 list holds the prefix C:\Tools\, which the first opening process's image matches.
  hardening.P2 = {u"C:\\Tools\\"};
  // A local's address is installed; TearDown installs null again.
  InstallDeepHardeningConfig(&hardening);
  // A process of the P2 list opens the marked file: its record gets the
  // mark and the process is remembered with the file.
  uint32_t fill = 0;
  auto opened = Make(48, u"C:\\Data\\marked.doc", &fill, {}, 0, u"C:\\Tools\\copier.exe");
  EXPECT_TRUE(opened->CheckFileMark());
  EXPECT_NE(tables.records[u"C:\\Data\\marked.doc"].flags & MarkHigh(kDataControlMarked), 0u);
  EXPECT_EQ(opened->GetClassification(), 13u);
  // The opening process is remembered with the marked file's path under its process key.
  EXPECT_EQ(TheOperationGlobals()->dataControlProcesses.Get(kAliceProcess), u"C:\\Data\\marked.doc");
  // An unmarked file is not.
  auto plain = Make(48, u"C:\\Data\\report.doc", &fill);
  EXPECT_FALSE(plain->CheckFileMark());
  EXPECT_EQ(tables.records[u"C:\\Data\\report.doc"].flags, 0u);

  // The same process later reads a confidential file: the file it handled
  // gets the mark written, and the scan line names it.
  TheOperationGlobals()->dataControlProcesses.Update(kAliceProcess, u"C:\\Data\\report.doc");
  tables.records[u"C:\\Data\\secret.doc"].flags = MarkHigh(kDataControlConfidential);
  auto read = Make(48, u"C:\\Data\\secret.doc", &fill);
  // Act on reading the confidential secret.doc writes the mark onto report.doc, the file the same
  // process handled.
  EXPECT_EQ(read->Act(), 0u);
  uint8_t value[8] = {};
  // The buffer holds exactly the 8 mark characters; `size` goes in as the capacity and comes back
  // as the length read, which builds the compared string.
  uint32_t size = sizeof(value);
  ASSERT_TRUE(ReadFileMarkEa(u"C:\\Data\\report.doc", value, &size, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), size), "KVDLPPIC");
  EXPECT_EQ(tables.scanLines, std::vector<std::u16string>{u"C:\\Data\\report.doc"});
  EXPECT_EQ(read->GetEvent()->GetCommandLine(), u"C:\\Data\\report.doc");
  EXPECT_NE(tables.records[u"C:\\Data\\report.doc"].flags & MarkHigh(kDataControlMarked), 0u);
}

TEST_F(DataControlMarksTest, CloudPlaceholdersAreExcluded) {
  config->SetBool(0, 0x01012043, true);
  Manager();
  uint32_t fill = 0;
  // Init must refuse the placeholder path with kOperationNotHandled and attach no record, while an
  // ordinary path on the next line is handled.
  auto placeholder = Make(50, u"C:\\Cloud\\placeholder.doc", &fill);
  EXPECT_EQ(fill, kOperationNotHandled);
  EXPECT_EQ(placeholder->GetDataControlRecord(), nullptr);
  auto local = Make(50, u"C:\\Data\\report.doc", &fill);
  EXPECT_EQ(fill, 0u);
}

TEST_F(DataControlMarksTest, LoggingFollowsTheRecordAndTheExclusionLists) {
  config->SetBool(0, 0x01012042, true);  // marking: logging on (item 0x01012024)
  // Exclusion lists: item 0x01012031 holds the extension "tmp", item 0x01012030 the name pattern
  // "~$*".
  config->SetTextList(0, 0x01012031, {u"tmp"});
  config->SetTextList(0, 0x01012030, {u"~$*"});
  Manager();
  struct Case {
    const char* name;
    uint32_t kind;
    const char16_t* target;
    const char16_t* image;
    uint32_t high;
    uint32_t second;
    bool logged;
  };
  // Only kind 48 with the confidential bit or the gone bit logs; an excluded extension or name,
  // the search-indexer image, kind 47 and kind 50 do not.
  const Case cases[] = {
      {"confidential close", 48, u"C:\\Data\\a.doc", u"C:\\Tools\\copier.exe", kDataControlConfidential, 0, true},
      {"nothing confidential", 48, u"C:\\Data\\a.doc", u"C:\\Tools\\copier.exe", 0, 0, false},
      {"confidential gone", 48, u"C:\\Data\\a.doc", u"C:\\Tools\\copier.exe", 0, kDataControlSecondGone, true},
      {"excluded extension", 48, u"C:\\Data\\a.tmp", u"C:\\Tools\\copier.exe", kDataControlConfidential, 0, false},
      {"excluded name", 48, u"C:\\Data\\~$a.doc", u"C:\\Tools\\copier.exe", kDataControlConfidential, 0, false},
      {"search indexer", 48, u"C:\\Data\\a.doc", u"C:\\Windows\\SearchProtocolHost.exe", kDataControlConfidential, 0,
       false},
      {"modified before discovery", 47, u"C:\\Data\\a.doc", u"C:\\Tools\\copier.exe", kDataControlConfidential, 0,
       false},
      {"open", 50, u"C:\\Data\\a.doc", u"C:\\Tools\\copier.exe", kDataControlConfidential, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clean table per case, so each case's record starts only from its own flags and second
    // word.
    tables.records.clear();
    MarkRecord& record = tables.records[c.target];
    record.flags = MarkHigh(c.high);
    record.second = c.second;
    uint32_t fill = 0;
    auto operation = Make(c.kind, c.target, &fill, {}, 0, c.image);
    // The act finds the record of a close; a modification forgets the
    // analysis: the flags are put back for the test.
    AsDataControl(operation).FindDataControlInfo(c.target, nullptr, nullptr, 1);
    // The high flags are set again after the lookup so ShouldLogDataControl sees the case's value
    // even where the operation cleared the analysis.
    tables.records[c.target].flags = MarkHigh(c.high);
    EXPECT_EQ(operation->ShouldLogDataControl(), c.logged);
    // For kind 50 the test expects the second word cleared to 0 and the record marked modified.
    if (c.kind == 50) {
      EXPECT_EQ(tables.records[c.target].second, 0u);
      EXPECT_TRUE(tables.records[c.target].modified);
    }
  }
  // Logging switched off by item 0x01012024.
  config->SetBool(0, 0x01012024, false);
  uint32_t fill = 0;
  tables.records.clear();
  tables.records[u"C:\\Data\\a.doc"].flags = MarkHigh(kDataControlConfidential);
  auto operation = Make(48, u"C:\\Data\\a.doc", &fill, {}, 0, u"C:\\Tools\\copier.exe");
  AsDataControl(operation).FindDataControlInfo(u"C:\\Data\\a.doc", nullptr, nullptr, 1);
  EXPECT_FALSE(operation->ShouldLogDataControl());
}

// A paste follows the last copy to the clipboard: the injection monitor's
// operation any copy it holds, the older anti-exploit monitor's only one
// that held confidential information; neither without clipboard control.
TEST_F(DataControlMarksTest, APasteFollowsTheHeldCopyTheOlderMonitorOnlyAConfidentialOne) {
  // A held copy of 64 bytes from copier.exe, with process key 7 and thread key 8, that held
  // nothing confidential.
  const ClipboardState plain{.sourceImagePath = u"C:\\Tools\\copier.exe",
                             .sourceProcessKey = 7,
                             .sourceThreadKey = 8,
                             .dataSize = 64,
                             .confidential = 0,
                             .recordText = {},
                             .held = 1};
  ClipboardState confidential = plain;
  confidential.confidential = 1;
  confidential.recordText = u"card numbers";
  struct Case {
    const char* name;
    bool injector;
    bool clipboardControl;
    ClipboardState state;
    uint32_t fill;
  };
  const Case cases[] = {
      {"injector, no copy held", true, true, {}, kOperationNotHandled},
      {"injector, a plain copy", true, true, plain, 0},
      {"injector, a confidential copy", true, true, confidential, 0},
      {"injector, clipboard control off", true, false, confidential, kOperationNotHandled},
      {"anti-exploit, no copy held", false, true, {}, kOperationNotHandled},
      {"anti-exploit, a plain copy", false, true, plain, kOperationNotHandled},
      {"anti-exploit, a confidential copy", false, true, confidential, 0},
      {"anti-exploit, clipboard control off", false, false, confidential, kOperationNotHandled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch 0x01012042 stands for clipboard control in each case.
    config->SetBool(0, 0x01012042, c.clipboardControl);
    StoreClipboardState(c.state);
    // The paste operations are built without Init; FillClipboardPaste works from the clipboard
    // state stored just before.
    VexoPtr<COperationInfoBase> paste =
        c.injector ? VexoPtr<COperationInfoBase>::Adopt(new COperationInfoInyector(0, false, false))
                   : VexoPtr<COperationInfoBase>::Adopt(new COperationInfoAntiExploit(0, false, false));
    EXPECT_EQ(paste->FillClipboardPaste(), c.fill);
    const OperationClipboardCopy* copy = paste->GetClipboardCopy();
    // A copy must be attached exactly when the fill answered 0.
    ASSERT_EQ(copy != nullptr, c.fill == 0);
    if (copy == nullptr) continue;
    EXPECT_EQ(copy->present, 1);
    EXPECT_EQ(copy->sourceImagePath, u"C:\\Tools\\copier.exe");
    EXPECT_EQ(copy->sourceProcessKey, 7u);
    EXPECT_EQ(copy->sourceThreadKey, 8u);
    EXPECT_EQ(copy->dataSize, 64u);
    // The record text follows the stored state: empty for a plain copy, "card numbers" for the
    // confidential one.
    EXPECT_EQ(copy->recordText, c.state.recordText);
  }
}

TEST_F(DataControlMarksTest, AClipboardCopyNeedsClipboardControl) {
  uint32_t fill = 0;
  // In a fresh configuration clipboard control is off, so the copy is refused, not persistable and
  // nothing is held.
  auto copy = Make<COperationInfoClipboard>(44, u"", &fill);
  EXPECT_EQ(fill, kOperationNotHandled);
  EXPECT_FALSE(copy->IsPersistable());
  EXPECT_EQ(ReadClipboardState().held, 0);
  // With it, a copy without data is held all the same (not confidential).
  config->SetBool(0, 0x01012042, true);
  auto held = Make<COperationInfoClipboard>(44, u"", &fill);
  EXPECT_EQ(fill, 0u);
  const ClipboardState state = ReadClipboardState();
  EXPECT_EQ(state.held, 1);
  EXPECT_EQ(state.confidential, 0);
  // The held source image is Make's default image path.
  EXPECT_EQ(state.sourceImagePath, u"C:\\Windows\\explorer.exe");
}

TEST_F(DataControlMarksTest, AMailAttachmentIsAnalysedInMemoryOrThroughThePathService) {
  // Extension lists: "docx" under item 0x01012026 and "zip" under item 0x01012041, switched by the
  // attachment items 0x01012044 and 0x01012046.
  config->SetTextList(0, 0x01012026, {u"docx"});
  config->SetTextList(0, 0x01012041, {u"zip"});
  Manager();
  struct Case {
    const char* name;
    bool attachments;
    bool content;
    const char16_t* target;
    uint32_t fill;
    bool inMemory;
  };
  const Case cases[] = {
      {"switches off", false, false, u"C:\\Mail\\a.docx", kOperationNotHandled, false},
      {"host extension", true, false, u"C:\\Mail\\a.docx", 0, true},
      {"path-service extension without content", true, false, u"C:\\Mail\\a.zip", kOperationNotHandled, false},
      {"path-service extension", false, true, u"C:\\Mail\\a.zip", 0, false},
      {"other extension", false, true, u"C:\\Mail\\a.txt", kOperationNotHandled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->SetBool(0, 0x01012044, c.attachments);
    config->SetBool(0, 0x01012046, c.content);
    uint32_t fill = 1;
    auto mail = Make<COperationInfoMAPI>(75, c.target, &fill);
    EXPECT_EQ(fill, c.fill);
    // Only a listed docx with the 0x01012044 switch on is analysed in memory, and only that case
    // needs an uncached analysis.
    EXPECT_EQ(static_cast<COperationInfoMAPI&>(*mail).IsInMemoryAttachment(), c.inMemory);
    EXPECT_EQ(mail->NeedsUncachedAnalysis(), c.inMemory);
    // Logging follows the two switches alone, even where Init refused the operation.
    EXPECT_EQ(mail->ShouldLogDataControl(), c.attachments || c.content);
  }
}

// The agent stand-in's path service as the core would provide it, installed
// while the object lives.
class PathServiceScope {
 public:
  PathServiceScope() {
    Vexo::Agent::ResetAgentForTesting();
    // The provider binds the path-service interface through GetOLInterface; a negative result
    // makes it answer false with *service left unset.
    m_previous = InstallAgentPathServiceProvider([](AgentPathService** service, uint32_t* version) {
      void* bound = nullptr;
      if (GetOLInterface(Vexo::Agent::kPathServiceInterface, &bound, version) < 0) return false;
      *service = static_cast<AgentPathService*>(bound);
      return true;
    });
  }
  // The previous provider is restored and the agent reset so stored analyses and requests do not
  // leak into another test.
  ~PathServiceScope() {
    InstallAgentPathServiceProvider(m_previous);
    Vexo::Agent::ResetAgentForTesting();
  }
  PathServiceScope(const PathServiceScope&) = delete;
  PathServiceScope& operator=(const PathServiceScope&) = delete;

 private:
  AgentPathServiceProvider m_previous = nullptr;
};

// A path-service answer: a version-4 block of the service's full size.
std::vector<uint8_t> PathServiceBlock(uint32_t matches, uint8_t score, uint8_t threshold) {
  // Pads MarkBlock's bytes with zeros to kPathServiceBlockBytes; the leading fields keep their
  // places.
  std::vector<uint8_t> block = MarkBlock(matches, score, threshold);
  block.resize(kPathServiceBlockBytes, 0);
  return block;
}

TEST_F(DataControlMarksTest, FilesOfThePathServiceListAreAnalysedByTheAgent) {
  config->SetBool(0, 0x01012043, true);  // discovery
  config->SetTextList(0, 0x01012041, {u"zip"});
  Manager();
  PathServiceScope agent;
  // Answers are stored only for secret.zip and plain.zip; other.zip gets none.
  Vexo::Agent::SetPathAnalysis(u"C:\\Data\\secret.zip", PathServiceBlock(3, 9, 5));
  Vexo::Agent::SetPathAnalysis(u"C:\\Data\\plain.zip", PathServiceBlock(0, 0, 5));
  struct Case {
    const char* name;
    const char16_t* target;
    uint32_t act;
    uint64_t flags;
  };
  const Case cases[] = {
      {"confidential", u"C:\\Data\\secret.zip", 0, MarkHigh(kDataControlDiscoveryDone | kDataControlConfidential)},
      {"nothing found", u"C:\\Data\\plain.zip", 0, MarkHigh(kDataControlDiscoveryDone)},
      // The service fills nothing: the record is forgotten.
      {"not analysed", u"C:\\Data\\other.zip", 0x80000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t fill = 1;
    auto operation = Make(51, c.target, &fill);
    ASSERT_EQ(fill, 0u);
    EXPECT_EQ(operation->Act(), c.act);
    // For the unanswered case operator[] returns an empty record, which is why the expected flags
    // are 0 and the block size is 0.
    MarkRecord& record = tables.records[c.target];
    EXPECT_EQ(record.flags, c.flags);
    EXPECT_EQ(record.block.size(), c.act == 0 ? kPathServiceBlockBytes : 0u);
  }
  const std::vector<Vexo::Agent::PathAnalysisRequest> asked = Vexo::Agent::PathAnalysisRequests();
  // One request per case, the unanswered one included.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].trailingWord, 0u);  // not forced
}

TEST_F(DataControlMarksTest, AMailAttachmentOnDiskIsAnalysedByTheAgentForced) {
  config->SetBool(0, 0x01012043, true);  // discovery
  config->SetBool(0, 0x01012046, true);  // attachment content
  config->SetTextList(0, 0x01012041, {u"zip"});
  Manager();
  PathServiceScope agent;
  Vexo::Agent::SetPathAnalysis(u"C:\\Mail\\a.zip", PathServiceBlock(3, 9, 5));
  struct Case {
    const char* name;
    const char16_t* target;
    uint64_t flagsBefore;
    uint32_t act;
    uint64_t flags;
  };
  const Case cases[] = {
      {"confidential", u"C:\\Mail\\a.zip", 0, 1, MarkHigh(kDataControlDiscoveryDone | kDataControlConfidential)},
      // Not analysed: the analysis marks go, the confidential bit stays.
      {"not analysed", u"C:\\Mail\\b.zip", MarkHigh(kDataControlDiscoveryDone | kDataControlConfidential), 1,
       MarkHigh(kDataControlConfidential)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are seeded before Make so Init and Act see them.
    tables.records[c.target].flags = c.flagsBefore;
    uint32_t fill = 1;
    auto mail = Make<COperationInfoMAPI>(75, c.target, &fill);
    ASSERT_EQ(fill, 0u);
    EXPECT_EQ(mail->Act(), c.act);
    EXPECT_EQ(tables.records[c.target].flags, c.flags);
    EXPECT_FALSE(mail->IsDataControlWriteBack());
    // Each mail attachment request is sent with trailingWord 1, unlike the 0 of an ordinary
    // operation.
    EXPECT_EQ(Vexo::Agent::PathAnalysisRequests().back().trailingWord, 1u);
  }
}

TEST_F(DataControlMarksTest, AScannedFileLeavesItsOutcomeInItsRecord) {
  constexpr char16_t kScanned[] = u"C:\\Data\\report.doc";
  const uint64_t kConfidentialBefore = MarkHigh(kDataControlDiscoveryDone | kDataControlConfidential);
  struct Case {
    const char* name;
    uint32_t switchOn;  // 0x01012042 marks everything; 0x01012043 discovers only
    uint64_t flagsBefore;
    std::vector<uint8_t> block;
    uint32_t recordVersion;
    uint8_t secondPass;
    uint32_t result;
    uint64_t flags;
    bool blockKept;
    int lines;
  };
  const Case cases[] = {
      {"sensitive", 0x01012042, 0, MarkBlock(3, 9, 5), 2, 0, 0, kConfidentialBefore, true, 0},
      {"sensitive by its matched flag", 0x01012042, 0,
       [] {
         // Byte 2338 is set to 1 in a block with no matches; the test expects the block kept and
         // only discovery-done set.
         std::vector<uint8_t> block = MarkBlock(0, 0, 5);
         block[2338] = 1;
         return block;
       }(),
       2, 0, 0, MarkHigh(kDataControlDiscoveryDone), true, 0},
      {"matches without the marking switches", 0x01012043, 0, MarkBlock(3, 9, 5), 2, 0, 0,
       MarkHigh(kDataControlDiscoveryDone), false, 0},
      {"second pass by its status", 0x01012043, 0, MarkBlock(0, 0, 5, 0, kConfidentialBlockSecondAnalysis), 2, 0, 0,
       MarkHigh(kDataControlDiscoveryDone | kDataControlSecondAnalysis), false, 0},
      {"second pass by the scan's flag", 0x01012043, 0, MarkBlock(0, 0, 5), 2, 1, 0,
       MarkHigh(kDataControlDiscoveryDone | kDataControlSecondAnalysis), false, 0},
      {"an old scan record has no second pass", 0x01012043, 0, MarkBlock(0, 0, 5), 1, 1, 0,
       MarkHigh(kDataControlDiscoveryDone), false, 0},
      {"a confidential file found clean is logged", 0x01012042, kConfidentialBefore, MarkBlock(0, 0, 5), 2, 0, 0,
       kConfidentialBefore, false, 1},
      {"the analysis failed", 0x01012042, 0, MarkBlock(1, 9, 5, 0, kConfidentialBlockEngineDown), 2, 0, 0x80000000, 0,
       false, 0},
      {"no block", 0x01012042, 0, {}, 2, 0, 0x80000000, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one of the two switches is on, and a new manager reads them for each case.
    config->SetBool(0, 0x01012042, c.switchOn == 0x01012042);
    config->SetBool(0, 0x01012043, c.switchOn == 0x01012043);
    Manager();
    tables.records.clear();
    tables.lines = 0;
    // A record is seeded only when the case has earlier flags, so the later find shows whether
    // processing created one.
    if (c.flagsBefore != 0) tables.records[kScanned].flags = c.flagsBefore;
    // Fields in order: path, block, record version, second-pass flag; version 1 ignores the
    // second-pass flag.
    ScannedFile file{kScanned, c.block, c.recordVersion, c.secondPass};
    EXPECT_EQ(ProcessScannedFile(file), c.result);
    // find rather than operator[], so a path left without a record reads as flags 0 and creates
    // nothing.
    const auto record = tables.records.find(kScanned);
    EXPECT_EQ(record != tables.records.end() ? record->second.flags : 0, c.flags);
    // The block counts as kept only when the record holds the same non-empty block.
    EXPECT_EQ(record != tables.records.end() && record->second.block == c.block && !c.block.empty(), c.blockKept);
    EXPECT_EQ(tables.lines, c.lines);
  }
}

// The scan's outcome is kept in the record that the data-control operations
// of the file's notifications find: the record of the path as given (the
// path the acts look up), marked confidential at the first scan.
TEST_F(DataControlMarksTest, AScannedFilesMarksAreFoundByALaterOperationOnTheFile) {
  constexpr char16_t kScanned[] = u"C:\\Data\\report.doc";
  config->SetBool(0, 0x01012042, true);
  Manager();
  tables.records.clear();
  // MarkBlock(3, 9, 5) under the marking switch is the "sensitive" case above, so the record
  // starts confidential.
  ScannedFile file{kScanned, MarkBlock(3, 9, 5), 2, 0};
  ASSERT_EQ(ProcessScannedFile(file), 0u);
  uint32_t fill = 1;
  auto open = Make(50, kScanned, &fill, {}, 0, u"C:\\Tools\\copier.exe");
  ASSERT_NE(open->GetEvent(), nullptr);
  bool has = false;
  // The lookup uses the event's target path with existingOnly 1, so it succeeds only if the scan's
  // record is at that exact string.
  ASSERT_EQ(AsDataControl(open).FindDataControlInfo(open->GetEvent()->GetTargetPath(), &has, nullptr, 1), 0u);
  EXPECT_TRUE(has);
  // A single record shows the operation found the scan's record instead of creating a second one.
  EXPECT_EQ(tables.records.size(), 1u) << "one record for the file";
}

}  // namespace
}  // namespace OperationsTest
