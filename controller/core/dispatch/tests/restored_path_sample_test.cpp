// The line of an antivirus action's result: which results write a record
// line (and with which action value), a text line or nothing; the
// information-discard block taken only at its exact size; the record
// completed from the controller's stored answer for the path and from the
// process history; and the information block of a host analysis request.
#include "controller/core/dispatch/restored_path_sample.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/core/dispatch/action_result_handlers.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/dispatch/data_control_handlers.h"
#include "controller/core/shared/library_state.h"
#include "controller/log/log_object.h"
#include "controller/util/channels/process_state_table.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/text/address_bytes_text.h"
#include "managers/controller_hooks.h"
#include "controller/util/text/text_encoding.h"
#include "controller/operations/tests/operations_test_support.h"
#include "host/analysis_objects_service.h"
#include "host/process_history.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kCodeActionResult = 0x3001004;
constexpr uint32_t kRecordTypeEventLine = 0x666;
constexpr char16_t kSample[] = u"C:\\Data\\invoice.exe";

std::vector<std::string> RestoredFields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ';') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

// The received lines of one kind, split into fields.
std::vector<std::vector<std::string>> RestoredLinesOfKind(std::initializer_list<const char*> kinds) {
  std::vector<std::vector<std::string>> lines;
  for (const Agent::ReceivedLine& line : Agent::ReceivedLines()) {
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::vector<std::string> fields = RestoredFields(text);
    for (const char* kind : kinds) {
      if (fields[0] == kind) lines.push_back(fields);
    }
  }
  return lines;
}

std::vector<uint8_t> RestoredDiscardBlock(size_t size) {
  std::vector<uint8_t> block(size);
  for (size_t index = 0; index < size; ++index) block[index] = static_cast<uint8_t>(index + 1);
  return block;
}

// The log road reads its configuration from the test's store.
class RestoredSampleLogHooks final : public LogObjectHooks {
 public:
  explicit RestoredSampleLogHooks(IConfigurable* store) : m_store(store) {
    m_previous = InstallControllerHooks({});
    ControllerHookSet hooks = m_previous;
    hooks.logObject = this;
    InstallControllerHooks(hooks);
  }
  ~RestoredSampleLogHooks() override { InstallControllerHooks(m_previous); }
  RestoredSampleLogHooks(const RestoredSampleLogHooks&) = delete;
  RestoredSampleLogHooks& operator=(const RestoredSampleLogHooks&) = delete;
  VexoPtr<IConfigurable> GetConfigService() override { return VexoPtr<IConfigurable>(m_store); }
  bool LogObjectExists() override { return true; }

 private:
  IConfigurable* m_store;
  ControllerHookSet m_previous;
};

class RestoredPathSampleTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Agent::ResetAgentForTesting();
    store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    // The items every process record line reports.
    store->Set<std::u16string>(0x01012019, u"03.19.00.0000");
    store->Set<std::u16string>(0x01012050, u"TENANT-07");
    store->Set<std::u16string>(0x03078003, u"EU-1");
    store->Set<std::u16string>(0x04009015, u"8.00.00");
    // The analysis profile mode that leaves results to the controller.
    store->Set<uint32_t>(0x0400905B, 3901);
    // The store is also the initialisation's, whose item has the lines name
    // their users.
    store->Set<bool>(0x01012022, true);
    scope = std::make_unique<UtilTest::ConfigManagerScope>(store.get(), store.get());
    hooks = std::make_unique<RestoredSampleLogHooks>(store.get());
    controller = std::make_unique<COrlendaControllerR15>();
    log = CreateLogObject(false, Agent::LogInterface());
    InstallLogObject(log.get());
    history = Host::ProcessHistory::Create(std::make_shared<Host::CallLog>());
    ControllerLibrary().processHistory.service =
        VexoPtr<IVexoInterface>(static_cast<ProcessHistoryService*>(history.get()));
    ControllerLibrary().processHistory.unavailable.store(false);
    // explorer.exe wrote the sample, as the history knows.
    Host::HistoryProcess writer;
    writer.id = 812;
    writer.parentId = 4;
    writer.imagePath = u"C:\\Windows\\explorer.exe";
    history->Add(writer);
    Host::HistoryFileUse use;
    use.processId = 812;
    use.path = kSample;
    use.time = Os::SystemUnixTime();
    history->AddFileUse(use);
  }
  void TearDown() override {
    ControllerLibrary().processHistory.service = nullptr;
    ControllerLibrary().processHistory.unavailable.store(true);
    InstallLogObject(nullptr);
    log.reset();
    controller.reset();
    hooks.reset();
    scope.reset();
    Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  // An action result of the sample; each parent id makes a line of its own.
  VexoPtr<Host::NotificationObject> Result(uint32_t done, uint32_t parent) {
    auto notification = Host::NotificationObject::Make(kCodeActionResult);
    notification->SetEventId(500 + parent);
    notification->SetNumber(u"ACTION_RESULT_DONE", done);
    notification->SetNumber(u"ParentProcessPID", parent);
    notification->SetText(u"Path", kSample);
    return notification;
  }

  VexoPtr<UtilTest::ItemStore> store;
  std::unique_ptr<UtilTest::ConfigManagerScope> scope;
  std::unique_ptr<RestoredSampleLogHooks> hooks;
  std::unique_ptr<COrlendaController> controller;
  std::unique_ptr<COrlendaLog> log;
  VexoPtr<Host::ProcessHistory> history;
};

TEST_F(RestoredPathSampleTest, EachResultWritesItsActionATextLineOrNothing) {
  enum class Written { Record, Text, Nothing };
  const struct {
    const char* name;
    uint32_t done;
    bool remediated;
    uint32_t detection;  // 0: not given
    Written written;
    int32_t action;
  } cases[] = {
      {"cleaned", 2, false, 0, Written::Record, 5},
      {"deleted", 3, false, 0x100, Written::Record, 6},
      {"quarantined", 4, false, 0, Written::Record, 11},
      {"restored", 15, false, 0, Written::Record, 10},
      {"allowed", 16, false, 0, Written::Record, 1},
      {"blocked", 18, false, 0, Written::Record, 13},
      {"an unknown action", 7, false, 0, Written::Text, 26},
      {"a remediation", 0, true, 0, Written::Record, 37},
      {"a silent detection", 3, false, 0x02948075, Written::Nothing, 0},
      {"another silent detection", 2, true, 0x01EC0CAD, Written::Nothing, 0},
  };
  uint32_t parent = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent::ResetAgentForTesting();
    auto notification = Result(c.done, ++parent);
    if (c.detection != 0) notification->SetNumber(u"DetectionID", c.detection);
    OnRestoredPathSample(*controller, notification.get(), c.done, kCodeActionResult, c.remediated);
    const auto records = RestoredLinesOfKind({"99", "199"});
    const auto texts = RestoredLinesOfKind({"61"});
    EXPECT_EQ(records.size(), c.written == Written::Record ? 1u : 0u);
    EXPECT_EQ(texts.size(), c.written == Written::Text ? 1u : 0u);
    if (c.written == Written::Record && records.size() == 1) {
      EXPECT_EQ(records[0][19], std::to_string(c.action));
      EXPECT_EQ(records[0][18], std::to_string(c.detection == 0 ? 0xFFFFFFFFu : c.detection));
      EXPECT_EQ(Agent::DeliveryRequests(), std::vector<uint32_t>{kRecordTypeEventLine});
    }
    if (c.written == Written::Text && texts.size() == 1) {
      const std::string expected = "Undefined Action. Action Done: " + std::to_string(c.done);
      EXPECT_EQ(texts[0][2], Base64Encode(expected.data(), static_cast<uint32_t>(expected.size())));
    }
  }
}

// With protection on, the discard block is taken only at exactly 40 bytes
// of the byte-block type; a discarded sample (done 12) also gets its
// kind-40 line. Without protection, or for the marker MD5, it is not read.
TEST_F(RestoredPathSampleTest, TheDiscardBlockIsTakenOnlyAtItsExactSize) {
  const struct {
    const char* name;
    bool protection;
    size_t size;
    bool asText;
    bool markerMd5;
    uint32_t done;
    bool taken;
  } cases[] = {
      {"40 bytes", true, 40, false, false, 2, true},
      {"40 bytes of a discarded sample", true, 40, false, false, 12, true},
      {"39 bytes", true, 39, false, false, 12, false},
      {"41 bytes", true, 41, false, false, 12, false},
      {"a text", true, 40, true, false, 12, false},
      {"protection off", false, 40, false, false, 12, false},
      {"the marker sample", true, 40, false, true, 12, false},
  };
  uint32_t parent = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent::ResetAgentForTesting();
    store->Set<bool>(0x01012011, c.protection);
    scope->Manager()->Refresh();
    auto notification = Result(c.done, ++parent);
    const std::vector<uint8_t> block = RestoredDiscardBlock(c.size);
    if (c.asText) {
      notification->SetText(u"SAMPLE_NOTIFICATION_INFODISCARD", u"0123456789012345678");
    } else {
      notification->SetBytes(u"SAMPLE_NOTIFICATION_INFODISCARD", block);
    }
    if (c.markerMd5) {
      std::vector<uint8_t> md5(16);
      for (size_t index = 0; index < 16; ++index)
        md5[index] = static_cast<uint8_t>(HexPairToByte(&kUploadMarkerMd5[index * 2]));
      notification->SetBytes(u"Md5", md5);
    }
    OnRestoredPathSample(*controller, notification.get(), c.done, kCodeActionResult, false);
    const auto records = RestoredLinesOfKind({"99", "199"});
    ASSERT_EQ(records.size(), 1u);
    const auto& fields = records[0];
    EXPECT_EQ(RestoredLinesOfKind({"40"}).size(), c.taken && c.done == 12 ? 1u : 0u);
    if (c.taken) {
      // Bytes 8 to 15 are the size; the block holds 28, the low size word,
      // bytes 16 to 19 and the MD5 of bytes 20 to 35.
      EXPECT_EQ(fields[31], std::to_string(0x100F0E0D0C0B0A09ull));
      std::vector<uint8_t> expected = {28, 0, 0, 0, 9, 10, 11, 12, 17, 18, 19, 20};
      for (uint8_t byte = 21; byte <= 36; ++byte) expected.push_back(byte);
      EXPECT_EQ(fields.back(), Base64Encode(expected.data(), static_cast<uint32_t>(expected.size())));
    } else {
      EXPECT_EQ(fields[31], "0");
      EXPECT_EQ(fields.back(), "");
    }
  }
}

// A sample restored to a path the controller answered for: the acting
// process comes from the stored answer (which is used up), the remote
// writer's host and user from the history's record of the sample's MD5.
TEST_F(RestoredPathSampleTest, TheStoredAnswerAndTheHistoryCompleteTheLine) {
  const std::u16string key = TheCanonizer()->Canonicalize(kSample, nullptr);
  TheProcessStateTable().AddOrUpdate(key, [](ProcessStateRecord& record) {
    record.process.path = u"C:\\Tools\\dropper.exe";
    record.process.md5.fill(0xAB);
    record.user = u"WS\\alice";
    record.commandLine = u"dropper.exe /run";
  });
  std::array<uint8_t, 16> md5{};
  md5.fill(0x5C);
  Host::HistoryFileUse use;
  use.processId = 4;
  use.path = u"C:\\Share\\invoice.exe";
  use.time = 1;
  use.md5Known = true;
  use.md5 = md5;
  use.detail = true;
  use.textC = u"FILESRV";
  use.textD = u"CORP\\carol";
  history->AddFileUse(use);

  auto notification = Result(2, 700);
  notification->SetBytes(u"Md5", std::vector<uint8_t>(md5.begin(), md5.end()));
  OnRestoredPathSample(*controller, notification.get(), 2, kCodeActionResult, false);
  const auto records = RestoredLinesOfKind({"99", "199"});
  ASSERT_EQ(records.size(), 1u);
  const auto& fields = records[0];
  EXPECT_NE(fields[9].find("dropper.exe"), std::string::npos) << fields[9];
  EXPECT_EQ(fields[7], "abababababababababababababababab");
  EXPECT_EQ(fields[11], "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c");
  EXPECT_EQ(fields[16], "dropper.exe /run");
  EXPECT_EQ(fields[22], "FILESRV");
  EXPECT_EQ(fields[23], "CORP\\carol");
  EXPECT_FALSE(TheProcessStateTable().Find(key, nullptr));
}

// Without a stored answer the process that used the file, as the history
// knows it, becomes the acting process; its recent uses are listed.
TEST_F(RestoredPathSampleTest, WithoutAStoredAnswerTheHistoryNamesTheProcess) {
  ProcessLogRecord record;
  record.objectPath = kSample;
  EXPECT_EQ(RefreshFileRecordFromHistory(record), 0);
  EXPECT_EQ(record.processPath, u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(record.processId, 812u);

  ProcessLogRecord unknown;
  unknown.objectPath = u"C:\\Data\\never.exe";
  EXPECT_NE(RefreshFileRecordFromHistory(unknown), 0);
  EXPECT_TRUE(unknown.processPath.empty());
}

}  // namespace
}  // namespace Vexo::Controller

namespace Vexo::Controller {
namespace {

// The information block goes to the host with one time stamp item, or none
// for a stamp of 0 or all ones; without an available service nothing is
// asked and the answer is false.
TEST_F(RestoredPathSampleTest, TheInformationBlockCarriesTheTimeStamp) {
  auto service = Host::AnalysisObjectsService::Create(std::make_shared<Host::CallLog>());
  Host::AnalysisObjectsScript answered;
  service->Script(17, u"", answered);
  auto holder = std::make_shared<AnalysisServiceHolder>();
  holder->Bind(service.get());
  auto operation = Operation({.operationType = 1, .target = kSample});
  const std::vector<uint8_t> header = {0x6A, 0x06, 0, 0, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  const struct {
    const char* name;
    uint64_t time;
    std::vector<uint8_t> items;
  } cases[] = {
      {"a time stamp", 0x01D9000011223344ull, {1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0xD9, 0x01}},
      {"no time", 0, {0, 0, 0, 0}},
      {"all ones", ~uint64_t{0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = service->Buffers().size();
    EXPECT_TRUE(BuildOperationInfoBlob(holder, *operation, c.time, kSample));
    const auto buffers = service->Buffers();
    ASSERT_EQ(buffers.size(), before + 1);
    std::vector<uint8_t> expected = header;
    expected.insert(expected.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(buffers.back(), expected);
  }
  holder->MarkUnavailable();
  const size_t before = service->Buffers().size();
  EXPECT_FALSE(BuildOperationInfoBlob(holder, *operation, 5, kSample));
  EXPECT_FALSE(BuildOperationInfoBlob(nullptr, *operation, 5, kSample));
  EXPECT_EQ(service->Buffers().size(), before);
  service->Shutdown();
}

}  // namespace
}  // namespace Vexo::Controller
