// The data-control operations' fills and their choice of queue, on records
// of a fake table and the manager's switches.
#include <gtest/gtest.h>

#include <map>

#include "controller/operations/operation_data_control.h"
#include "controller/rules/data_control_manager.h"
#include "host/config_service.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// Moves a 32-bit set of marks into bits 32 to 63 of a record's 64-bit flags, which is where these
// tests put the data-control marks. For example, HighHalf(0x1) is 0x100000000. The low word stays
// free for other bits, such as the 0x5 that the marks test expects to survive.
constexpr uint64_t HighHalf(uint32_t bits) { return static_cast<uint64_t>(bits) << 32; }

// Data-control records kept by path; a lookup that may create makes one.
// Installed over the fixture's services while it lives.
class DataControlServices final : public OperationServices {
 public:
  // Installs this fake as the current operation services and remembers what was installed before
  // it. The destructor puts the earlier services back, so fakes must be destroyed in the reverse
  // order of their creation.
  DataControlServices() { m_previous = InstallOperationServices(this); }
  ~DataControlServices() override { InstallOperationServices(m_previous); }
  // Copying is deleted because two copies would each restore the same earlier services.
  DataControlServices(const DataControlServices&) = delete;
  DataControlServices& operator=(const DataControlServices&) = delete;

  // Returns whatever store the fixture assigned, which stays null until SetUp sets it.
  IConfigurable* Configuration() override { return configuration; }
  // Releasing does nothing, because the records belong to the map and not to the operation.
  void ReleaseDataControlRecord(DataControlRecord* /*record*/, uint32_t /*state*/) override {}
  bool IsDataControlRecordModified(DataControlRecord* record) override { return FakeRecord::Of(record).modified; }
  uint64_t DataControlRecordFlags(DataControlRecord* record) override { return FakeRecord::Of(record).flags; }
  // Looks the path up by an owned copy of the view, so the match is exact and case-sensitive. When
  // existingOnly is nonzero, a missing path fails with 0x80000000 and leaves *out and *found
  // untouched. Otherwise a default FakeRecord is created. When `found` is given, it reports 0 for
  // a created record and 1 for an existing one.
  int32_t FindDataControlRecordForPath(std::u16string_view path, DataControlRecord** out, uint8_t* found,
                                       uint8_t existingOnly) override {
    auto at = records.find(std::u16string(path));
    if (at == records.end()) {
      if (existingOnly != 0) return static_cast<int32_t>(0x80000000);
      at = records.emplace(std::u16string(path), FakeRecord{}).first;
      if (found != nullptr) *found = 0;
    } else if (found != nullptr) {
      *found = 1;
    }
    *out = at->second.AsDataControl();
    return 0;
  }
  // Sets `modified` only when the value really changes, so a test can tell a rewrite from writing
  // the same flags back.
  void SetDataControlRecordFlags(DataControlRecord* record, uint64_t flags) override {
    FakeRecord& fake = FakeRecord::Of(record);
    if (fake.flags != flags) fake.modified = true;
    fake.flags = flags;
  }
  // std::map keeps each record at a stable address until it is erased. Clearing the map
  // invalidates every record an operation may hold, so each test case clears it before it builds
  // its operation.
  std::map<std::u16string, FakeRecord> records;
  IConfigurable* configuration = nullptr;

 private:
  OperationServices* m_previous = nullptr;
};

class DataControlOperationTest : public OperationsTestBase {
 protected:
  // Points the fake's configuration at the config service's store only after the base SetUp has
  // run.
  void SetUp() override {
    OperationsTestBase::SetUp();
    records.configuration = Store();
  }
  void TearDown() override {
    // Uninstalls the manager first, so nothing can reach it after `manager` is destroyed with the
    // fixture.
    InstallDataControlManager(nullptr);
    OperationsTestBase::TearDown();
  }
  IConfigurable* Store() { return static_cast<IConfigTransport*>(config.get()); }
  // A manager reading the switches now set.
  void Manager() {
    // Builds a manager over the same store, lets it read its configuration, then installs it. The
    // fixture keeps ownership of the manager.
    manager = std::make_unique<CDataControlMngr>(Store());
    manager->ReadDataControlConfiguration();
    InstallDataControlManager(manager.get());
  }
  // Each call builds a new operation on the same target path and stores the value Init returns in
  // *fill.
  VexoPtr<COperationInfoBase> Operation(uint32_t kind, uint32_t* fill) {
    // A second between operations: the same operation repeated at once is
    // dropped as a repeat.
    clock.Manual().Advance(1000);
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl(9, false, true));
    Notified what{.operationType = kind, .target = u"C:\\Data\\report.doc"};
    auto notification = Notification(what);
    *fill = operation->Init(notification.get(), kBehaviourCode);
    return operation;
  }
  // operator[] creates a default record when the path is missing. Calling Record() before an
  // operation is therefore how a case makes the record already exist.
  FakeRecord& Record() { return records.records[u"C:\\Data\\report.doc"]; }

  VexoPtr<Vexo::Host::ConfigService> config = Vexo::Host::ConfigService::Create(nullptr);
  DataControlServices records;
  std::unique_ptr<CDataControlMngr> manager;
};

TEST_F(DataControlOperationTest, WithoutDiscoveryEveryFillHasNothingToDo) {
  // The discovery switch is never set here. Kinds 47 to 50 must give kOperationNotHandled and no
  // record, both without a manager and after one is installed; the manager stays installed for the
  // second pass.
  for (bool withManager : {false, true}) {
    if (withManager) Manager();
    for (uint32_t kind : {47u, 48u, 49u, 50u}) {
      SCOPED_TRACE(kind);
      uint32_t fill = 0;
      auto operation = Operation(kind, &fill);
      EXPECT_EQ(fill, kOperationNotHandled);
      EXPECT_EQ(operation->GetDataControlRecord(), nullptr);
    }
  }
}

TEST_F(DataControlOperationTest, AnOpenIsAnalysedUntilTheRecordHoldsWhatTheSwitchesAsk) {
  config->SetBool(0, 0x01012043, true);  // discovery
  Manager();
  struct Case {
    const char* name;
    bool existing;
    uint32_t high;
    bool secondSwitch;
    uint32_t fill;
    bool cached;
  };
  // A fill of 0 means the open is analysed, and kOperationNotHandled means there is nothing to do.
  // For example, "discovery done" with the second switch off is not handled and cached. Turning
  // the switch on without kDataControlSecondAnalysis gives 0 and not cached. A record marked
  // confidential gives 0 but still counts as cached.
  const Case cases[] = {
      {"new record", false, 0, false, 0, false},
      {"discovery not done", true, 0, false, 0, false},
      {"discovery done", true, kDataControlDiscoveryDone, false, kOperationNotHandled, true},
      {"done with the second analysis", true, kDataControlDiscoveryDone | kDataControlSecondAnalysis, true,
       kOperationNotHandled, true},
      {"second analysis asked and missing", true, kDataControlDiscoveryDone, true, 0, false},
      {"confidential", true, kDataControlDiscoveryDone | kDataControlConfidential, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records.records.clear();
    if (c.existing) Record().flags = HighHalf(c.high);
    config->SetBool(0, 0x03085007, c.secondSwitch);
    // Starting at 1 proves that a 0 result was written by Init.
    uint32_t fill = 1;
    auto operation = Operation(50, &fill);
    EXPECT_EQ(fill, c.fill);
    // A record exists even in the "new record" case, because the lookup created it.
    ASSERT_NE(operation->GetDataControlRecord(), nullptr);
    EXPECT_EQ(operation->IsCachedAnalysis(), c.cached);
  }
}

TEST_F(DataControlOperationTest, AModifiedOrDeletedFileLosesItsAnalysisMarks) {
  config->SetBool(0, 0x01012042, true);  // marks
  Manager();
  for (uint32_t kind : {47u, 49u}) {
    SCOPED_TRACE(kind);
    records.records.clear();
    // All three marks are set in the high word, with 0x5 in the low word. After a modify (47) or a
    // delete (49), only kDataControlConfidential and 0x5 remain, and the changed value sets
    // `modified`.
    Record().flags = HighHalf(kDataControlDiscoveryDone | kDataControlSecondAnalysis | kDataControlConfidential) | 0x5;
    uint32_t fill = 1;
    auto operation = Operation(kind, &fill);
    EXPECT_EQ(fill, 0u);
    EXPECT_EQ(Record().flags, HighHalf(kDataControlConfidential) | 0x5);
    EXPECT_TRUE(Record().modified);
  }
  // A deletion of a file without a record makes none.
  records.records.clear();
  uint32_t fill = 1;
  auto operation = Operation(49, &fill);
  EXPECT_EQ(fill, 0u);
  EXPECT_EQ(operation->GetDataControlRecord(), nullptr);
  EXPECT_TRUE(records.records.empty());
}

TEST_F(DataControlOperationTest, ExtensionsAreLookedUpInTheManagersLists) {
  config->SetTextList(0, 0x01012026, {u"docx"});
  config->SetTextList(0, 0x0101202A, {u"pdf"});
  config->SetTextList(0, 0x01012041, {u"zip"});
  // This operation is built before any manager is installed, so the first query answers false. The
  // same operation answers the cases below once Manager() has run, which shows the lists are
  // consulted when queried.
  auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl(9, false, true));
  EXPECT_FALSE(operation->IsHostAnalysisExtension(u"C:\\a.docx"));
  Manager();
  struct Case {
    const char16_t* path;
    bool host;
    bool pathService;
    bool primary;
  };
  // "DOCX" matches the list entry "docx", so the match ignores case. A dot in a folder name, as in
  // "a.b\noext", gives no extension. The docx list makes an extension host and primary, the pdf
  // list host only, and the zip list path service only.
  const Case cases[] = {
      {u"C:\\a.DOCX", true, false, true},       {u"C:\\a.pdf", true, false, false},  {u"C:\\a.zip", false, true, false},
      {u"C:\\a.b\\noext", false, false, false}, {u"C:\\a.txt", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operation->IsHostAnalysisExtension(c.path), c.host);
    EXPECT_EQ(operation->IsPathServiceExtension(c.path), c.pathService);
    EXPECT_EQ(operation->IsPrimaryExtension(c.path), c.primary);
  }
}

}  // namespace
}  // namespace OperationsTest
