// The controller's side of the data-control manager: the agent's marked
// paths replacing the old marks of the records, the manager's report line,
// and the initial content scan through the host's analysis service, whose
// scanned files become data-control operations on the records.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/services/data_control_manager_port_adapter.h"
#include "controller/core/services/data_control_port_adapter.h"
#include "controller/core/services/operation_services_adapter.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/log/log_object.h"
#include "controller/operations/data_control_port.h"
#include "controller/operations/operation_data_control.h"
#include "controller/operations/path_service_analysis.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/rules/data_control_manager.h"
#include "controller/util/text/text_encoding.h"
#include "host/analysis_objects_service.h"
#include "host/call_log.h"
#include "host/config_service.h"
#include "host/host_interface.h"
#include "platform/maker/kvxolag/agent_state.h"

namespace Vexo::Controller {
namespace {

// The report path gets an old mark and the sensitive scan result, while the other path is the one
// the agent marks and the plain scan result names, so each test can tell the two records apart.
constexpr char16_t kPortReport[] = u"C:\\Data\\report.doc";
constexpr char16_t kPortOther[] = u"C:\\Data\\other.doc";

// A confidential-information block of version 4.
std::vector<uint8_t> PortBlock(uint32_t matches, uint8_t score, uint8_t threshold) {
  // The block is 2354 zero bytes with byte 0 set to the version 4, byte 4 to the low byte of
  // `matches`, and bytes 12 and 13 to score and threshold. Only 8 bits of `matches` survive, so
  // 300 would be stored as 44. The scan test compares whole blocks, so a record has to keep these
  // exact bytes.
  std::vector<uint8_t> block(2354, 0);
  block[0] = 4;
  block[4] = static_cast<uint8_t>(matches);
  block[12] = score;
  block[13] = threshold;
  return block;
}

// The path is encoded as UTF-16 little-endian bytes with a two-byte terminator, so u"C:" becomes
// 43 00 3A 00 00 00, the form the scripted analysis result carries under "Path".
std::vector<uint8_t> PortPathBytes(std::u16string_view path) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : path) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Reads the 8 bytes at kDataControlMatchedOffset as a little-endian number. Eight 0x11 bytes read
// as 0x1111111111111111, and the agent's 0x0102030405060708 comes back only if the record stores
// it in the same byte order.
uint64_t PortField20(const DataControlRecord& record) {
  uint64_t value = 0;
  for (uint32_t index = 0; index < 8; ++index) {
    value |= uint64_t{record.image[kDataControlMatchedOffset + index]} << (8 * index);
  }
  return value;
}

class DataControlManagerPortTest : public OperationsTest::OperationsTestBase {
 protected:
  // The agent interfaces are bound before the record tables are made from them, and the analysis
  // service is placed on the host before the library opens it. The library's store is swapped for
  // the test configuration and the old store is kept for TearDown.
  void SetUp() override {
    OperationsTestBase::SetUp();
    Agent::ResetAgentForTesting();
    ControllerLibraryState& library = ControllerLibrary();
    library.agentInterfaces = std::make_unique<AgentInterfaceTable>();
    BindAgentInterfaces(*library.agentInterfaces);
    library.recordTables = RecordTableSet::Create(library.agentInterfaces.get());
    ASSERT_NE(library.recordTables, nullptr);
    host->Install(Analysis::IHostAnalysisService::kIid, analyses.get());
    library.analysisService.Open(host.get());
    m_previousStore = library.store;
    library.store = Store();
    InstallOperationServices(&TheOperationServicesAdapter());
    InstallDataControlPort(&TheDataControlPortAdapter());
    InstallDataControlManagerPort(&TheDataControlManagerPortAdapter());
    InstallAgentPathServiceProvider(&AgentPathServiceProviderAdapter);
    log = CreateLogObject(false, Agent::LogInterface());
    InstallLogObject(log.get());
  }
  // Undoes SetUp in reverse order. The library's analysis service is marked unavailable and the
  // scripted service is shut down before the host withdraws its services, and the content-scan
  // records are forgotten only once the manager port is gone.
  void TearDown() override {
    InstallLogObject(nullptr);
    log.reset();
    ControllerLibraryState& library = ControllerLibrary();
    library.analysisService.MarkUnavailable();
    analyses->Shutdown();
    host->WithdrawAll();
    InstallAgentPathServiceProvider(nullptr);
    InstallDataControlManagerPort(nullptr);
    ForgetContentScanRecords();
    InstallDataControlPort(nullptr);
    InstallOperationServices(&services);
    library.analysisService.Free();
    library.store = m_previousStore;
    library.recordTables.reset();
    library.agentInterfaces.reset();
    Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }
  IConfigurable* Store() { return static_cast<IConfigTransport*>(config.get()); }
  static RecordTableSet& Tables() { return *ControllerLibrary().recordTables; }
  // The record of `path` (made when `make`), its flags and field 20; null
  // when there is none.
  static DataControlRecord* Record(std::u16string_view path, bool make = false) {
    DataControlRecord* record = nullptr;
    uint8_t found = 0;
    // The last argument is 0 to create a missing record and 1 to look one up only; a negative
    // result means no record, which is reported as null.
    if (Tables().FindDataControlRecordForPath(path, &record, &found, make ? 0 : 1) < 0) return nullptr;
    return record;
  }

  VexoPtr<Host::AnalysisObjectsService> analyses =
      Host::AnalysisObjectsService::Create(std::make_shared<Host::CallLog>());
  VexoPtr<Host::HostInterface> host = Host::HostInterface::Create();
  VexoPtr<Host::ConfigService> config = Host::ConfigService::Create(nullptr);
  std::unique_ptr<COrlendaLog> log;

 private:
  IConfigurable* m_previousStore = nullptr;
};

TEST_F(DataControlManagerPortTest, TheAgentsMarkedPathsReplaceTheOldMarks) {
  // Gives report a record carrying the high flag bits 0x00600000 and a field filled with 0x11
  // bytes, then has the agent mark only the other path. The stopped case runs first, so it still
  // sees these old marks.
  DataControlRecord* old = Record(kPortReport, true);
  ASSERT_NE(old, nullptr);
  TrackedRecord::AddFlags(*old, 0, 0x00600000);
  for (uint32_t index = 0; index < 8; ++index) old->image[kDataControlMatchedOffset + index] = 0x11;
  ReleaseDataControlRecord(old, 1);
  Agent::SetMarkedPaths({{kPortOther, 0x0102030405060708ull}});

  struct Case {
    const char* name;
    bool stopped;
    uint64_t reportHigh;  // the high flag half of the record the agent no longer marks
    bool otherMarked;
  };
  const Case cases[] = {
      // A stop asked before the refresh ends the visit at once.
      {"stopped", true, 0x00600000, false},
      {"refreshed", false, 0x00400000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port reads this flag; when it starts true, the refresh changes nothing and no record is
    // made for the other path.
    const std::atomic<bool> stop{c.stopped};
    // After a full refresh, the report record loses flag bit 0x00200000 and its field reads 0,
    // while the other path gets a new record with 0x00600000 and the agent's value.
    TheDataControlManagerPort().RefreshDataControlMarks(stop);
    DataControlRecord* report = Record(kPortReport);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(DataControlRecordFlags(*report) >> 32, c.reportHigh);
    EXPECT_EQ(PortField20(*report), c.stopped ? 0x1111111111111111ull : 0u);
    ReleaseDataControlRecord(report, 0);
    DataControlRecord* other = Record(kPortOther);
    EXPECT_EQ(other != nullptr, c.otherMarked);
    if (other == nullptr) continue;
    EXPECT_EQ(DataControlRecordFlags(*other) >> 32, 0x00600000u);
    EXPECT_EQ(PortField20(*other), 0x0102030405060708ull);
    ReleaseDataControlRecord(other, 0);
  }
}

TEST_F(DataControlManagerPortTest, TheManagersReportIsATextLine) {
  // The line should use record type 0x666, begin with "61;" and carry the text in Base64.
  TheDataControlManagerPort().WriteReportText(u"plgdlp not working???");
  const std::vector<Agent::ReceivedLine> lines = Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, 0x666u);
  EXPECT_EQ(lines[0].text.rfind("61;", 0), 0u);
  EXPECT_NE(lines[0].text.find(Base64EncodeString("plgdlp not working???")), std::string::npos);
}

TEST_F(DataControlManagerPortTest, ScannedFilesBecomeDataControlOperationsOnTheirRecords) {
  config->SetBool(0, 0x01012042, true);  // marks: discovery and content
  // The manager reads its configuration and is installed before the scan is submitted, and it is
  // removed only after the scan is released. The script gives service 22 two results, one
  // sensitive and one plain.
  CDataControlMngr manager(Store());
  manager.ReadDataControlConfiguration();
  InstallDataControlManager(&manager);
  Host::ScriptedAnalysisResult sensitive;
  sensitive.values[u"Path"] = PortPathBytes(kPortReport);
  sensitive.values[u"ConfidentialInfoData"] = PortBlock(3, 9, 5);
  Host::ScriptedAnalysisResult plain;
  plain.values[u"Path"] = PortPathBytes(kPortOther);
  plain.values[u"ConfidentialInfoData"] = PortBlock(0, 0, 5);
  Host::AnalysisObjectsScript script;
  script.results = {sensitive, plain};
  analyses->Script(22, u"", script);

  DataControlManagerPort& port = TheDataControlManagerPort();
  ASSERT_TRUE(port.SubmitContentScan({u"C:\\"}, manager));
  // Waits until the scripted results have been delivered, so the status and the records are
  // checked only after the scan has finished; by then the status reads 4.
  ASSERT_TRUE(analyses->AwaitDelivered());
  uint32_t status = 0;
  EXPECT_TRUE(port.ContentScanStatus(&status));
  EXPECT_EQ(status, 4u);
  port.ReleaseContentScan();
  InstallDataControlManager(nullptr);

  DataControlRecord* report = Record(kPortReport);
  ASSERT_NE(report, nullptr);
  // The scan's block makes the sensitive file confidential.
  EXPECT_EQ(DataControlRecordFlags(*report) >> 32, uint64_t{kDataControlDiscoveryDone | kDataControlConfidential});
  {
    // The block is read under the record's blockLock.
    std::lock_guard hold(report->blockLock);
    EXPECT_EQ(report->block, PortBlock(3, 9, 5));  // a sensitive file keeps its block
  }
  ReleaseDataControlRecord(report, 0);
  DataControlRecord* other = Record(kPortOther);
  ASSERT_NE(other, nullptr);
  // The plain result (0 matches, score 0) only sets discovery as done, and that record keeps no
  // block.
  EXPECT_EQ(DataControlRecordFlags(*other) >> 32, uint64_t{kDataControlDiscoveryDone});
  {
    std::lock_guard hold(other->blockLock);
    EXPECT_TRUE(other->block.empty());
  }
  ReleaseDataControlRecord(other, 0);
}

}  // namespace
}  // namespace Vexo::Controller
