// The written-by-tracked-process check of a path: the process history's
// writer of the path, its image's folder against the deep-hardening L1 list
// and its process against the tracked processes; and the mark a renamed
// file takes from the writers of its old and new names.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/operations/kind_functions.h"
#include "controller/rules/deep_hardening_config.h"
#include "host/analysis_objects_service.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// The history's writer of every path, installed over the fixture's services.
class TrackedWriterServices final : public OperationServices {
 public:
  TrackedWriterServices() { m_previous = InstallOperationServices(this); }
  ~TrackedWriterServices() override { InstallOperationServices(m_previous); }
  TrackedWriterServices(const TrackedWriterServices&) = delete;
  TrackedWriterServices& operator=(const TrackedWriterServices&) = delete;

  bool ProcessHistoryAvailable() override { return available; }
  bool PathHistoryWriterProcess(std::u16string_view path, std::u16string& writerImage, uint64_t& writerKey) override {
    asked.emplace_back(path);
    writerKey = key;
    writerImage = image;
    return known;
  }

  bool available = true;
  bool known = true;
  std::u16string image;
  uint64_t key = 0;
  std::vector<std::u16string> asked;

 private:
  OperationServices* m_previous = nullptr;
};

class TrackedWriterTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    config.L1 = {u"C:\\Users\\bob\\Downloads\\"};
    config.AddProcessToList(4242, 0);
    InstallDeepHardeningConfig(&config);
  }
  void TearDown() override {
    InstallDeepHardeningConfig(nullptr);
    OperationsTestBase::TearDown();
  }
  DeepHardeningConfig config;
  TrackedWriterServices history;
};

TEST_F(TrackedWriterTest, TheHistorysWriterDecides) {
  struct Case {
    const char* name;
    bool available;
    bool known;
    std::u16string image;
    uint64_t key;
    std::u16string path;
    bool tracked;
  };
  const Case cases[] = {
      {"writer in a listed folder", true, true, u"C:\\Users\\bob\\Downloads\\dropper.exe", 77, u"C:\\x.dll", true},
      {"listed folder in other case", true, true, u"c:\\users\\BOB\\downloads\\d.exe", 77, u"C:\\x.dll", true},
      {"writer in a sub-folder", true, true, u"C:\\Users\\bob\\Downloads\\sub\\d.exe", 77, u"C:\\x.dll", false},
      {"tracked writer process", true, true, u"C:\\Windows\\explorer.exe", 4242, u"C:\\x.dll", true},
      {"ordinary writer", true, true, u"C:\\Windows\\explorer.exe", 77, u"C:\\x.dll", false},
      {"no writer in the history", true, false, u"", 4242, u"C:\\x.dll", false},
      {"no history service", false, true, u"C:\\Users\\bob\\Downloads\\d.exe", 4242, u"C:\\x.dll", false},
      {"no path", true, true, u"C:\\Users\\bob\\Downloads\\d.exe", 4242, u"", false},
  };
  auto operation = Operation({.operationType = 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    history.available = c.available;
    history.known = c.known;
    history.image = c.image;
    history.key = c.key;
    EXPECT_EQ(IsPathWrittenByTrackedProcess(*operation, c.path), c.tracked);
  }
  // Without the deep-hardening configuration nothing is tracked.
  InstallDeepHardeningConfig(nullptr);
  history.image = u"C:\\Users\\bob\\Downloads\\d.exe";
  history.key = 4242;
  EXPECT_FALSE(IsPathWrittenByTrackedProcess(*operation, u"C:\\x.dll"));
}

// The history's writer of each path, the host's analysis answering every
// file request with an empty verdict, and the flag words of fake file
// records; installed over the fixture's services.
class RenameServices final : public OperationServices {
 public:
  RenameServices() {
    analysis->Script(2, u"", {.results = {{.values = RequiredAnswerValues()}}});
    holder->Bind(analysis.get());
    m_previous = InstallOperationServices(this);
  }
  ~RenameServices() override {
    InstallOperationServices(m_previous);
    holder->MarkUnavailable();
    analysis->Shutdown();
  }
  RenameServices(const RenameServices&) = delete;
  RenameServices& operator=(const RenameServices&) = delete;

  bool ProcessHistoryAvailable() override { return true; }
  bool PathHistoryWriterProcess(std::u16string_view path, std::u16string& writerImage, uint64_t& writerKey) override {
    asked.emplace_back(path);
    const auto found = writers.find(std::u16string(path));
    if (found == writers.end()) return false;
    writerImage = found->second;
    writerKey = 0;
    return true;
  }
  SharedAnalysisServiceHolder AnalysisService() override { return holder; }
  uint64_t FileRecordFlags(FileRecord* record) override { return FakeRecord::Of(record).flags; }
  void SetFileRecordFlagBits(FileRecord* record, uint64_t bits) override { FakeRecord::Of(record).flags |= bits; }

  std::map<std::u16string, std::u16string> writers;  // the writer's image per path
  std::vector<std::u16string> asked;

 private:
  static std::map<std::u16string, std::vector<uint8_t>> RequiredAnswerValues() {
    std::map<std::u16string, std::vector<uint8_t>> values;
    for (const char16_t* name : {u"ANALYSIS_RESULT_FINALTECH", u"MWClass", u"DetectionID", u"MalwareID", u"MWType"}) {
      values[name] = std::vector<uint8_t>(4, 0);
    }
    return values;
  }

  VexoPtr<Vexo::Host::AnalysisObjectsService> analysis =
      Vexo::Host::AnalysisObjectsService::Create(std::make_shared<Vexo::Host::CallLog>());
  SharedAnalysisServiceHolder holder = std::make_shared<AnalysisServiceHolder>();
  OperationServices* m_previous = nullptr;
};

class RenamedFileTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    config.L1 = {u"C:\\Users\\bob\\Downloads\\"};
    InstallDeepHardeningConfig(&config);
  }
  void TearDown() override {
    InstallDeepHardeningConfig(nullptr);
    OperationsTestBase::TearDown();
  }

  // A rename of "C:\Data\old.txt" to the fixture's target, its file record
  // new to the tables.
  VexoPtr<COperationInfoBase> Rename(FakeRecord& object) {
    ClearRepeatKeys();
    auto notification = Notification({.operationType = 7});
    Vexo::Host::Testing::OLEventWriter record(7, 10001, kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe")
        .Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc")
        .Text(0x16, u"C:\\Data\\old.txt");
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
    EXPECT_EQ(operation->Init(notification.get(), kBehaviourCode), 0u);
    operation->SetObjectRecord(object.AsFile(), false);
    return operation;
  }

  DeepHardeningConfig config;
  RenameServices renames;
};

// The renamed file is marked as written by a tracked writer when the
// history names one as the writer of its old name or, asked next, of its new
// name.
TEST_F(RenamedFileTest, ARenamedFileTakesTheMarkOfATrackedWriterOfEitherName) {
  constexpr char16_t kTracked[] = u"C:\\Users\\bob\\Downloads\\dropper.exe";
  constexpr char16_t kOrdinary[] = u"C:\\Windows\\explorer.exe";
  struct Case {
    const char* name;
    std::u16string oldNameWriter;
    std::u16string newNameWriter;
    bool tracked;
  };
  const Case cases[] = {
      {"the old name's writer is tracked", kTracked, kOrdinary, true},
      {"the new name's writer is tracked", kOrdinary, kTracked, true},
      {"the new name's writer is tracked, the old name's unknown", u"", kTracked, true},
      {"neither writer is tracked", kOrdinary, kOrdinary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renames.writers.clear();
    renames.asked.clear();
    if (!c.oldNameWriter.empty()) renames.writers[u"C:\\Data\\old.txt"] = c.oldNameWriter;
    renames.writers[u"C:\\Data\\report.doc"] = c.newNameWriter;
    FakeRecord object;
    auto operation = Rename(object);
    ActAnalyzeObjectFile(*operation);
    EXPECT_EQ((object.flags & 0x10) != 0, c.tracked);
    // The new name is asked about only when the old name's writer is not
    // tracked.
    std::vector<std::u16string> asked{u"C:\\Data\\old.txt"};
    if (c.oldNameWriter != kTracked) asked.emplace_back(u"C:\\Data\\report.doc");
    EXPECT_EQ(renames.asked, asked);
  }
}

}  // namespace
}  // namespace OperationsTest
