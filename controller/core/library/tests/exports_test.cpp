// The behaviour-monitoring controller library through its exports, loaded by
// file name the way the host loads it: the export table, the notification
// gate, the agent start, signature updates, the side requests around a stop,
// the decoration of a kept line, the store purge of a later initialisation,
// and a stop under load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

// The data file of a test is enciphered with the low-level Blowfish calls,
// deprecated in OpenSSL 3 but needing no provider (tests are compiled with
// OPENSSL_SUPPRESS_DEPRECATED).
#include <openssl/blowfish.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "host/deliverable_loader.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "host/tests/dynamic_symbols.h"
#include "host/tests/ol_event_writer.h"
#include "hostapi/host_time_service.h"
#include "hostapi/process_info_service.h"
#include "platform/maker/kvlcrypt/kvlcrypt.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/clock.h"
#include "platform/os/files.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"
#include "platform/os/trace.h"

namespace Vexo::Controller {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint32_t kItemCustomerId = 0x01012001;
constexpr uint32_t kItemAnalysisEnabled = 0x0400902B;
constexpr uint32_t kItemProtection = 0x01012011;
constexpr uint32_t kItemDataControl = 0x01012023;
constexpr uint32_t kItemAgentVersion = 0x01012019;
constexpr uint32_t kItemReloadPending = 0x0101202C;
constexpr uint32_t kItemUserNames = 0x01012022;
constexpr uint32_t kAnyCode = 0x200014;

constexpr int32_t kUnknownKind = static_cast<int32_t>(0x8000010Au);

// The machine most tests stage: bob's explorer.exe (1500) has started
// whoami.exe (3200).
constexpr char16_t kExplorer[] = u"C:\\Windows\\explorer.exe";
constexpr char16_t kTool[] = u"C:\\Windows\\System32\\whoami.exe";
constexpr char16_t kUserSid[] = u"S-1-5-21-1-2-3-1104";

// A fresh copy of the library under a name of its own: the loader keeps a
// library loaded for the life of the process, and a stopped library refuses
// calls for good, so each test loads its own.
std::string FreshLibraryCopy() {
  static std::atomic<int> next{0};
  const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                     ("KVXOLCtrl-" + std::to_string(getpid()) + "-" + std::to_string(next++) + ".so");
  std::filesystem::copy_file(KVXOLCTRL_PATH, copy, std::filesystem::copy_options::overwrite_existing);
  return copy.string();
}

// The library opened by file name with a stand-in host around it; a test that
// initialised it and did not finalise it gets both done at the end.
class LoadedOlController {
 public:
  LoadedOlController() : m_host(std::make_unique<Host::StandInHost>()) {
    const std::string path = FreshLibraryCopy();
    std::string error;
    m_library = Host::OlControllerLibrary::Load(path, &error);
    std::filesystem::remove(path);  // the loaded library stays mapped
    if (m_library == nullptr) throw std::runtime_error("cannot load the library: " + error);
    Agent::ResetAgentForTesting();
  }
  ~LoadedOlController() {
    if (m_initialized) {
      (*this)->OLCtrlOnServicePreStop();
      (*this)->OLCtrlFinalize();
    }
    Agent::ResetAgentForTesting();
  }

  const Host::OlControllerExports* operator->() const { return &m_library->Exports(); }
  Host::StandInHost& Host() { return *m_host; }
  IConfigurable* Store() const { return static_cast<IConfigTransport*>(&m_host->Config()); }

  int32_t Initialize() {
    const int32_t result = (*this)->OLCtrlInitialize(m_host->ControllerInterface(), Store());
    m_initialized = result >= 0;
    return result;
  }
  void Start() {
    ASSERT_GE(Initialize(), 0);
    (*this)->OLCtrlOnServiceInitEnd();
  }
  void Finalized() { m_initialized = false; }

  VexoPtr<Host::NotificationObject> Notification(uint32_t code = kAnyCode) {
    return Host::NotificationObject::Make(code, m_host->SharedLog());
  }

 private:
  std::unique_ptr<Host::StandInHost> m_host;
  std::unique_ptr<Host::OlControllerLibrary> m_library;
  bool m_initialized = false;
};

// The library's trace messages while a test runs (the environment enables
// the provider at the next initialisation). The library's workers trace
// while the test reads them: the lines are kept under a lock.
class TraceCapture {
 public:
  TraceCapture() {
    setenv("VEXO_TRACE", "5", 1);
    m_previous = Os::SetTraceSink([this](const Os::TraceRecord& record) {
      if (record.module != "ol_controller") return;
      std::lock_guard hold(m_lock);
      m_lines.emplace_back(record.text);
    });
  }
  ~TraceCapture() {
    Os::SetTraceSink(m_previous);
    unsetenv("VEXO_TRACE");
  }
  bool Contains(std::string_view text) const { return Count(text) != 0; }
  size_t Count(std::string_view text) const {
    std::lock_guard hold(m_lock);
    return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), [text](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

 private:
  Os::TraceSink m_previous;
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
};

class OlControllerExportsTest : public ::testing::Test {
 protected:
  OlControllerExportsTest() { Os::InstallClock(&m_clock); }
  ~OlControllerExportsTest() override { Os::InstallClock(nullptr); }

  // Monitoring on and the customer id known: a started agent.
  void StageStartedAgent() {
    controller.Host().Config().SetBool(0, kItemAnalysisEnabled, true);
    controller.Host().Config().SetText(0, kItemCustomerId, u"customer-1");
  }

  // Adds bob, his explorer.exe (1500) and the whoami.exe (3200) it started
  // with `toolCommandLine` to `machine`.
  static Os::SimMachineBuilder& StageToolStart(Os::SimMachineBuilder& machine, const char16_t* toolCommandLine) {
    return machine.User(kUserSid, u"bob", u"WS-0107")
        .File(kExplorer, "MZ explorer")
        .File(kTool, "MZ whoami")
        .Process({.id = 1500, .parentId = 1000, .imagePath = kExplorer, .sessionId = 1, .userSid = kUserSid})
        .Process({.id = 3200,
                  .parentId = 1500,
                  .imagePath = kTool,
                  .commandLine = toolCommandLine,
                  .sessionId = 1,
                  .userSid = kUserSid});
  }

  // The host's file analysis knows every image as clean.
  void ScriptCleanFileAnalyses() { ScriptCleanFileAnalyses(controller.Host()); }
  static void ScriptCleanFileAnalyses(Host::StandInHost& host) {
    const auto u32 = [](uint32_t value) {
      return std::vector<uint8_t>{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    };
    host.AnalysisObjects().Script(2, u"",
                                  {.results = {{.values = {{u"DetectionID", u32(0)},
                                                           {u"MWClass", u32(100)},
                                                           {u"ANALYSIS_RESULT_FINALTECH", u32(0)},
                                                           {u"MWType", u32(0)}}}}});
  }

  // Hands the library explorer.exe's start of `image` (process `child`)
  // as event `eventId`; answers the notification.
  VexoPtr<Host::NotificationObject> SendProcessCreation(uint64_t eventId, uint32_t child, const char16_t* image,
                                                        const char16_t* commandLine) {
    auto creation = controller.Notification(0x200014);
    creation->SetEventId(eventId);
    creation->SetBytes(u"OLEvent", Host::Testing::ProcessCreation(1500, kExplorer, child, image, commandLine).Bytes());
    controller->OLCtrlProcessNotification(creation.get());
    return creation;
  }

  Os::ManualClock m_clock;
  LoadedOlController controller;
};

TEST(OlControllerLibraryTest, ExportsExactlyItsFourteenEntryPoints) {
  EXPECT_EQ(Host::Testing::DefinedDynamicSymbols(VEXO_NM_PROGRAM, KVXOLCTRL_PATH),
            (std::set<std::string>(std::begin(kOlControllerExportNames), std::end(kOlControllerExportNames))));
  std::string error;
  EXPECT_EQ(Host::OlControllerLibrary::Load(VEXO_OS_LIBRARY_PATH, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("export OLCtrlAnalyzedIC is missing"));
}

TEST_F(OlControllerExportsTest, GateKeepsNotificationsAwayUntilServiceStartAndMonitoring) {
  StageStartedAgent();
  ASSERT_EQ(controller.Initialize(), 0);
  auto notification = controller.Notification();
  EXPECT_EQ(controller->OLCtrlProcessNotification(nullptr), 0);
  // No time service before the service start: nothing answered.
  EXPECT_EQ(controller->OLCtrlProcessNotification(notification.get()), 0);
  EXPECT_THAT(notification->Responses(), IsEmpty());

  controller->OLCtrlOnServiceInitEnd();
  // All three switches off (the first one readable): still nothing.
  controller.Host().Config().SetBool(0, kItemAnalysisEnabled, false);
  controller.Host().Config().SetBool(0, kItemProtection, false);
  controller.Host().Config().SetBool(0, kItemDataControl, false);
  EXPECT_EQ(controller->OLCtrlProcessNotification(notification.get()), 0);
  EXPECT_THAT(notification->Responses(), IsEmpty());
}

TEST_F(OlControllerExportsTest, GateNeedsTheHostsTimeService) {
  StageStartedAgent();
  controller.Host().Withhold(HostTimeService::kIid);
  controller.Start();
  controller.Host().Config().SetText(0, kItemCustomerId, u"");
  auto notification = controller.Notification();
  EXPECT_EQ(controller->OLCtrlProcessNotification(notification.get()), 0);
  EXPECT_THAT(notification->Responses(), IsEmpty());
}

TEST_F(OlControllerExportsTest, WithoutACustomerIdNotificationsAreOnlyAnswered) {
  controller.Host().Config().SetBool(0, kItemAnalysisEnabled, true);
  controller.Start();
  auto first = controller.Notification();
  EXPECT_EQ(controller->OLCtrlProcessNotification(first.get()), 0);
  EXPECT_THAT(first->Responses(), ElementsAre(4u, 2u));

  // The first notification that finds the id starts the agent: from then on
  // notifications go to the dispatch map (no answer written here); the
  // generic handler answers that without "OLEvent" there is no event.
  controller.Host().Config().SetText(0, kItemCustomerId, u"customer-1");
  auto second = controller.Notification();
  EXPECT_EQ(controller->OLCtrlProcessNotification(second.get()), kUnknownKind);
  EXPECT_THAT(second->Responses(), IsEmpty());
  controller.Host().Config().SetText(0, kItemCustomerId, u"");
  auto third = controller.Notification();
  controller->OLCtrlProcessNotification(third.get());
  EXPECT_THAT(third->Responses(), IsEmpty());
}

// The library keeps the analysis service of its own shape from the host's
// view for it while it runs, and lets it go at the stop.
TEST_F(OlControllerExportsTest, KeepsTheHostsAnalysisServiceUntilTheStop) {
  const uint32_t unheld = controller.Host().AnalysisObjects().RefCountForTesting();
  controller.Start();
  EXPECT_EQ(controller.Host().AnalysisObjects().RefCountForTesting(), unheld + 1);
  controller->OLCtrlOnServicePreStop();
  EXPECT_EQ(controller.Host().AnalysisObjects().RefCountForTesting(), unheld);
  controller->OLCtrlFinalize();
  controller.Finalized();
  EXPECT_EQ(controller.Host().Log().Count("HostAnalysisService::CreateRequest"), 0u);
}

// A process creation the controller acts on asks the host's analysis
// service about the new image, in this controller's shape of the service.
TEST_F(OlControllerExportsTest, AProcessCreationsFileAnalysisReachesTheHost) {
  Os::SimMachineBuilder machine;
  const Os::SimMachineScope staged = StageToolStart(machine, u"whoami.exe /groups").Install();
  StageStartedAgent();
  controller.Host().Config().SetText(0, kItemAgentVersion, u"03.19.00.0000");
  controller.Start();
  const auto creation = SendProcessCreation(9, 3200, kTool, u"whoami.exe /groups");
  // The queue's worker acts on it before the stop.
  const Host::CallLog& log = controller.Host().Log();
  const auto askedAboutTheTool = [&log] {
    for (const Host::HostCall& call : log.CallsOf("IHostAnalysis::SetText")) {
      if (call.name == kTool) return true;
    }
    return false;
  };
  m_clock.Advance(181'000);
  for (int pass = 0; pass < 40 && !askedAboutTheTool(); ++pass) {
    m_clock.AwaitWokenWaiting(std::chrono::milliseconds(250));
    m_clock.Advance(1000);
  }
  ASSERT_TRUE(controller.Host().AnalysisObjects().AwaitDelivered());
  controller->OLCtrlOnServicePreStop();

  EXPECT_GE(log.Count("IHostAnalysisService::CreateAnalysis"), 1u);
  EXPECT_TRUE(askedAboutTheTool());
  EXPECT_EQ(log.Count("HostAnalysisService::CreateRequest"), 0u);
}

// The newer generation's controller takes the events' process information
// from the host's process-information service it fetched at the service
// start: the acting process's user token reaches the canonizer, every entry
// the library took goes back, and the stop lets the service go.
TEST_F(OlControllerExportsTest, NewerGenerationTakesProcessInformationFromTheHost) {
  Os::SimMachineBuilder machine;
  const Os::SimMachineScope staged = StageToolStart(machine, u"whoami.exe /groups").Install();
  StageStartedAgent();
  controller.Host().Config().SetText(0, kItemAgentVersion, u"03.20.00.0000");
  Host::ProcessInfoService& service = controller.Host().ProcessInfo();
  const uint32_t unheld = service.RefCountForTesting();
  // The test holds the acting process's entry too, so its token stays the
  // one the library is handed.
  HostProcessInfo* ours = service.AcquireProcessInfo(1500);
  ASSERT_NE(ours, nullptr);
  controller.Start();
  EXPECT_EQ(service.RefCountForTesting(), unheld + 1);

  const auto creation = SendProcessCreation(9, 3200, kTool, u"whoami.exe /groups");
  controller->OLCtrlOnServicePreStop();  // the queue acts at the latest now
  EXPECT_EQ(service.RefCountForTesting(), unheld);
  controller->OLCtrlFinalize();
  controller.Finalized();

  const Host::CallLog& log = controller.Host().Log();
  const auto processIds = [&log](const char* operation) {
    std::vector<int64_t> ids;
    for (const Host::HostCall& call : log.CallsOf(operation)) ids.push_back(call.arguments.at(0));
    return ids;
  };
  std::vector<int64_t> acquired = processIds("HostProcessInfoService::AcquireProcessInfo");
  std::vector<int64_t> released = processIds("HostProcessInfoService::ReleaseProcessInfo");
  ASSERT_FALSE(acquired.empty());
  acquired.erase(acquired.begin());  // the test's own
  EXPECT_THAT(acquired, ::testing::Contains(1500));
  std::sort(acquired.begin(), acquired.end());
  std::sort(released.begin(), released.end());
  EXPECT_EQ(acquired, released);
  EXPECT_EQ(service.HeldCount(), 1u);

  bool tokenCanonicalized = false;
  for (const char* operation : {"PathCanonizer::Canonicalize", "PathCanonizer::CanonicalizeForProcess"}) {
    for (const Host::HostCall& call : log.CallsOf(operation)) {
      tokenCanonicalized = tokenCanonicalized || call.arguments.at(0) == static_cast<int64_t>(ours->userToken);
    }
  }
  EXPECT_TRUE(tokenCanonicalized);
  service.ReleaseProcessInfo(ours);
  EXPECT_EQ(service.HeldCount(), 0u);
}

TEST_F(OlControllerExportsTest, SignatureUpdates) {
  controller.Start();
  std::vector<uint8_t> filter(21, 0);
  filter[4] = 40;  // bits
  filter[8] = 5;   // bytes
  filter[12] = 1;  // probes
  struct Case {
    uint32_t kind;
    const void* data;
    uint32_t size;
    int32_t result;
  };
  const Case cases[] = {
      {0x7E2, nullptr, 21, kUnknownKind},
      {0x7E2, filter.data(), 20, kUnknownKind},
      {0x7E2, filter.data(), 21, 0},
      {0x1234, filter.data(), 21, kUnknownKind},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controller->OLCtrlUpdateSigFile(c.kind, c.data, c.size), c.result) << c.kind << " " << c.size;
  }
  filter[4] = 41;
  EXPECT_EQ(controller->OLCtrlUpdateSigFile(0x7E2, filter.data(), 21), kUnknownKind);

  // The data-control reload marks its reload done in the store and answers
  // the clearing of the data-control records' marks (none stored: 0).
  controller.Host().Config().SetBool(0, kItemReloadPending, true);
  EXPECT_EQ(controller->OLCtrlUpdateSigFile(0x10000036, filter.data(), 21), 0);
  EXPECT_EQ(controller.Host().Config().Stored<bool>(0, kItemReloadPending), false);
}

TEST_F(OlControllerExportsTest, SideRequestsBeforeAndAfterTheStop) {
  StageStartedAgent();
  controller.Start();
  const char16_t* text = controller->OLCtrlGetLockPlusCfgString();
  ASSERT_NE(text, nullptr);
  // The behaviour object's summary: 31 pieces, the global switch first.
  const std::u16string lockPlus(text);
  EXPECT_EQ(lockPlus.rfind(u"GLB|", 0), 0u);
  EXPECT_EQ(std::count(lockPlus.begin(), lockPlus.end(), u','), 30);
  EXPECT_TRUE(controller->OLCtrlAnalyzedIC(u"C:\\Data\\a.doc"));
  EXPECT_FALSE(controller->OLCtrlAnalyzedIC(nullptr));
  uint32_t first = 7;
  uint16_t second = 7;
  uint32_t third = 7;
  controller->OLCtrlGetOperationIdsFromUID(1, 2, &first, &second, &third);
  EXPECT_EQ(first + second + third, 0u);
  controller->OLCtrlGetOperationIdsFromUID(1, 2, nullptr, nullptr, nullptr);
  char16_t buffer[8] = u"keep";
  uint32_t size = 8;
  EXPECT_EQ(static_cast<uint32_t>(controller->OLCtrlGetDecanonicalizedPath(u"3|\\x", u"", buffer, &size)),
            0x8000010Eu);  // nothing remembered yet
  EXPECT_EQ(static_cast<uint32_t>(controller->OLCtrlGetDecanonicalizedPath(u"3|\\x", nullptr, buffer, &size)),
            0x80000101u);

  controller->OLCtrlOnServicePreStop();
  // Once stopping, the ids are not looked up, but every output is written.
  first = 7;
  second = 7;
  third = 7;
  controller->OLCtrlGetOperationIdsFromUID(1, 2, &first, &second, &third);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(third, 0u);
  EXPECT_FALSE(controller->OLCtrlAnalyzedIC(u"C:\\Data\\a.doc"));
  EXPECT_EQ(controller->OLCtrlGetDecanonicalizedPath(u"3|\\x", nullptr, buffer, &size), 0);
  EXPECT_EQ(std::u16string(buffer), u"keep");
  EXPECT_EQ(size, 8u);
  auto notification = controller.Notification();
  EXPECT_EQ(controller->OLCtrlProcessNotification(notification.get()), 0);
  EXPECT_THAT(notification->Responses(), IsEmpty());
  controller->OLCtrlReport555(u"a", u"b", u"c", 1, 2, 3);
  controller->OLCtrlReport556(1, 2, u"t", 4);
  controller->OLCtrlReport1100(u"a", u"b", u"c", u"d", 1, 2);
  EXPECT_NE(controller->OLCtrlGetLockPlusCfgString(), nullptr);
}

// Seconds since 1970 as the store's time field holds them.
std::vector<uint8_t> Stamp(int64_t seconds) {
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(seconds) >> (8 * i));
  return bytes;
}

TEST_F(OlControllerExportsTest, LaterInitialisationsPurgeOldRecordsOfFullTables) {
  const int64_t now = Os::SystemUnixTime();
  const int64_t old = now - 2592000 - 1;  // one second beyond 30 days
  for (uint32_t i = 0; i < 501; ++i) {
    Agent::StageRecord(5, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)},
                       {{18, Stamp(i % 2 == 0 ? old : now - 60)}});
  }
  // Table 6 holds no more than its 500: its old records stay.
  for (uint32_t i = 0; i < 500; ++i) Agent::StageRecord(6, {static_cast<uint8_t>(i)}, {{18, Stamp(old)}});
  // Table 1 is far from its limit.
  Agent::StageRecord(1, std::vector<uint8_t>(16, 1), {{18, Stamp(0)}});

  // The first initialisation after loading leaves the store alone.
  ASSERT_EQ(controller.Initialize(), 0);
  EXPECT_EQ(Agent::StoredRecords(5).size(), 501u);
  controller->OLCtrlFinalize();
  controller.Finalized();

  ASSERT_EQ(controller.Initialize(), 0);
  EXPECT_EQ(Agent::StoredRecords(5).size(), 250u);  // every old one went, not just the excess
  EXPECT_EQ(Agent::StoredRecords(6).size(), 500u);
  EXPECT_EQ(Agent::StoredRecords(1).size(), 1u);
}

// The path key of an upper-case ASCII path: XXH3-64 of its UTF-16 bytes.
std::vector<uint8_t> PathKeyBytes(std::string_view upperPath) {
  std::vector<uint8_t> units;
  for (char c : upperPath) units.insert(units.end(), {static_cast<uint8_t>(c), 0});
  return Stamp(static_cast<int64_t>(XXH3_64bits(units.data(), units.size())));
}

// A data-control record stored by an earlier run answers the side request by
// its flag word (while data control's analysis works, only a record with its
// analysed mark counts); the data-control reload clears the analysis marks in
// the store, and the finalisation closes every record it opened.
TEST_F(OlControllerExportsTest, DataControlRecordsOfTheStoreAnswerAndAreCleared) {
  constexpr uint32_t kItemAnalysed = 0x03085007;
  const std::vector<uint8_t> key = PathKeyBytes("C:\\DATA\\A.DOC");
  const std::vector<uint8_t> unmarkedKey = PathKeyBytes("C:\\DATA\\C.DOC");
  // Stored high half 0x00400000 (second analysis done) with the analysed
  // mark 0x04000000, current encoding; c.doc lacks the analysed mark.
  Agent::StageRecord(3, key, {{10, {0x04, 0x00, 0x40, 0x04}}, {14, key}});
  Agent::StageRecord(3, unmarkedKey, {{10, {0x04, 0x00, 0x40, 0x00}}, {14, unmarkedKey}});
  StageStartedAgent();
  controller.Host().Config().SetBool(0, kItemAnalysed, true);
  controller.Host().Config().SetBool(0, kItemDataControl, true);
  controller.Start();
  EXPECT_TRUE(controller->OLCtrlAnalyzedIC(u"c:\\data\\a.doc"));
  EXPECT_FALSE(controller->OLCtrlAnalyzedIC(u"c:\\data\\c.doc"));
  EXPECT_FALSE(controller->OLCtrlAnalyzedIC(u"c:\\data\\b.doc"));  // no record: none is made
  EXPECT_EQ(Agent::StoredRecords(3).size(), 2u);

  std::vector<uint8_t> data(4, 0);
  EXPECT_EQ(controller->OLCtrlUpdateSigFile(0x10000036, data.data(), 4), 0);
  EXPECT_FALSE(controller->OLCtrlAnalyzedIC(u"c:\\data\\a.doc"));
  controller->OLCtrlOnServicePreStop();
  controller->OLCtrlFinalize();
  controller.Finalized();
  const auto stored = Agent::StoredRecords(3);
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& record : stored) {
    EXPECT_EQ(record.fields.front().field, 10u);
    EXPECT_EQ(record.fields.front().bytes, (std::vector<uint8_t>{0x04, 0, 0, 0}));
  }
  EXPECT_EQ(Agent::OpenRecordUses(), 0u);
}

// The files named as crashed (item 0x03085006 at scope 20): a name whose
// data-control record the store holds marks the record (bit 0 of the upper
// flag half) and gives it the name as its path; each of the others gives a
// free-text line.
TEST_F(OlControllerExportsTest, CrashedFilesMarkTheirDataControlRecords) {
  constexpr uint32_t kItemCrashFiles = 0x03085006;
  const std::vector<uint8_t> key = PathKeyBytes("C:\\CRASH\\A.DLL");
  Agent::StageRecord(3, key, {{10, {0x04, 0x00, 0x00, 0x00}}, {14, key}});
  controller.Host().Config().SetTextList(20, kItemCrashFiles, {u"C:\\Crash\\a.dll", u"", u"C:\\Crash\\gone.dll"});
  // The name without a record gives a free-text line (kind 61, its text in
  // Base64); the name with one gives none.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto linesLock = std::make_shared<std::mutex>();
  Agent::SetLineObserver([lines, linesLock](uint32_t, std::string_view text) {
    std::lock_guard hold(*linesLock);
    lines->emplace_back(text);
  });
  ASSERT_EQ(controller.Initialize(), 0);
  controller->OLCtrlFinalize();
  controller.Finalized();
  Agent::SetLineObserver(nullptr);
  const auto base64 = [](std::string_view text) {
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    encoded.resize(static_cast<size_t>(length));
    return encoded;
  };
  {
    std::lock_guard hold(*linesLock);
    const auto carrying = [&](std::string_view name) {
      const std::string wanted = base64(std::string("CONFINFO Crash in File: ") + std::string(name));
      return std::count_if(lines->begin(), lines->end(), [&](const std::string& line) {
        return line.starts_with("61;") && line.find(wanted) != std::string::npos;
      });
    };
    EXPECT_EQ(carrying("C:\\Crash\\gone.dll"), 1);
    EXPECT_EQ(carrying("C:\\Crash\\a.dll"), 0);
  }

  const auto stored = Agent::StoredRecords(3);
  ASSERT_EQ(stored.size(), 1u);  // none made for the other name
  std::map<uint32_t, std::vector<uint8_t>> fields;
  for (const auto& field : stored[0].fields) fields[field.field] = field.bytes;
  EXPECT_EQ(fields[10], (std::vector<uint8_t>{0x05, 0, 0, 0}));
  std::vector<uint8_t> path;  // UTF-16 with its terminating NUL
  for (char c : std::string_view("C:\\Crash\\a.dll")) path.insert(path.end(), {static_cast<uint8_t>(c), 0});
  path.insert(path.end(), {0, 0});
  ASSERT_GE(fields[17].size(), path.size());
  EXPECT_EQ(std::vector<uint8_t>(fields[17].begin(), fields[17].begin() + path.size()), path);
  EXPECT_EQ(Agent::OpenRecordUses(), 0u);
}

// A store too old to enumerate stops the purge with 0x80000109; the
// initialisation still succeeds and the records stay.
TEST_F(OlControllerExportsTest, StoreTooOldToPurgeStillInitialises) {
  Agent::SetInterfaceVersion(Agent::kRecordStoreInterface, 1);
  for (uint32_t i = 0; i < 501; ++i) Agent::StageRecord(5, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}, {});
  ASSERT_EQ(controller.Initialize(), 0);
  controller->OLCtrlFinalize();
  controller.Finalized();
  ASSERT_EQ(controller.Initialize(), 0);
  EXPECT_EQ(Agent::StoredRecords(5).size(), 501u);
}

TEST_F(OlControllerExportsTest, GenerationFollowsTheAgentVersionAndUnbuiltObjectsSaySo) {
  TraceCapture trace;
  controller.Host().Config().SetText(0, kItemAgentVersion, u"03.20.00.0000");
  controller.Start();
  controller->OLCtrlOnServicePreStop();
  controller->OLCtrlFinalize();
  controller.Finalized();
  EXPECT_TRUE(trace.Contains("COrlendaControllerR16 made"));
  // The status worker, the registry watchers and the critical-software
  // search are built.
  EXPECT_FALSE(trace.Contains("CriticalSoftwareSearch: not built yet"));
  EXPECT_FALSE(trace.Contains("StatusWorker.Start: not built yet"));
  EXPECT_FALSE(trace.Contains("RegistryWatcher: not built yet"));
}

// A generic notification goes through the dispatch map to its queue; the
// stop acts on it there. Known codes without a handler and unknown codes are
// answered with 0.
TEST_F(OlControllerExportsTest, GenericNotificationIsQueuedAndActedOnAtTheStop) {
  TraceCapture trace;
  StageStartedAgent();
  controller.Start();
  auto notification = controller.Notification(kAnyCode);
  notification->SetEventId(77);
  notification->SetBytes(u"OLEvent", Host::Testing::OLEventWriter(58, 10001, 2000).Bytes());
  EXPECT_EQ(controller->OLCtrlProcessNotification(notification.get()), 0);
  EXPECT_TRUE(trace.Contains("AsyncOpQ: push of kind 58 accepted"));
  EXPECT_FALSE(trace.Contains("AsyncOpQ: acting on kind 58"));
  for (uint32_t code : {0x200011u, 0x100025u, 0x200001u}) {
    auto other = controller.Notification(code);
    EXPECT_EQ(controller->OLCtrlProcessNotification(other.get()), 0) << std::hex << code;
  }
  EXPECT_FALSE(trace.Contains("OnAvNotification of notification 0x00200001: not built yet"));
  controller->OLCtrlOnServicePreStop();
  EXPECT_TRUE(trace.Contains("AsyncOpQ: acting on kind 58"));
}

// The agent's log sink as the host sees it: every accepted line, and a wait
// for a line of a given start (bounded, against a hanging test). The sink
// calls its observer outside its lock, so a late call may still arrive after
// the observer was removed: the lines live as long as the last call.
class SinkLines {
 public:
  SinkLines() : m_shared(std::make_shared<Shared>()) {
    Agent::SetLineObserver([shared = m_shared](uint32_t recordType, std::string_view text) {
      std::lock_guard hold(shared->mutex);
      shared->lines.push_back({recordType, std::string(text)});
      shared->arrived.notify_all();
    });
  }
  ~SinkLines() { Agent::SetLineObserver(nullptr); }

  // The first line after the first `skip` lines that starts with `start`.
  std::optional<Agent::ReceivedLine> Await(std::string_view start, size_t skip, std::chrono::milliseconds limit) {
    std::unique_lock hold(m_shared->mutex);
    std::optional<Agent::ReceivedLine> found;
    m_shared->arrived.wait_for(hold, limit, [&] {
      for (size_t at = skip; at < m_shared->lines.size(); ++at) {
        if (m_shared->lines[at].text.starts_with(start)) {
          found = m_shared->lines[at];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard hold(m_shared->mutex);
    return m_shared->lines.size();
  }
  // The lines so far that start with `start` and contain `part`.
  size_t CountContaining(std::string_view start, std::string_view part) {
    std::lock_guard hold(m_shared->mutex);
    return static_cast<size_t>(
        std::count_if(m_shared->lines.begin(), m_shared->lines.end(), [&](const Agent::ReceivedLine& line) {
          return line.text.starts_with(start) && line.text.find(part) != std::string::npos;
        }));
  }
  // Whether a line that starts with `start` and contains `part` arrives
  // within `limit`.
  bool AwaitContaining(std::string_view start, std::string_view part, std::chrono::milliseconds limit) {
    std::unique_lock hold(m_shared->mutex);
    return m_shared->arrived.wait_for(hold, limit, [&] {
      return std::any_of(m_shared->lines.begin(), m_shared->lines.end(), [&](const Agent::ReceivedLine& line) {
        return line.text.starts_with(start) && line.text.find(part) != std::string::npos;
      });
    });
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Agent::ReceivedLine> lines;
  };
  std::shared_ptr<Shared> m_shared;
};

// The older generation with the sent-event switch on keeps the process
// creation's line; a decoration of that event is merged into the line's
// decoration group and the line goes to the sink again. A decoration of an
// event with no kept line answers false and goes to the MITRE decoration
// line: the event's own line, its decoration group the second text and the
// mode plus 2.
TEST_F(OlControllerExportsTest, OlderGenerationSendsTheDecoratedLineAgain) {
  constexpr uint32_t kItemSentEventSwitch = 0x01016002;
  Os::SimMachineBuilder machine;
  const Os::SimMachineScope staged = StageToolStart(machine, u"whoami.exe").Install();
  TraceCapture trace;
  SinkLines sink;
  StageStartedAgent();
  controller.Host().Config().SetText(0, kItemAgentVersion, u"03.19.00.0000");
  controller.Host().Config().SetBool(0, kItemSentEventSwitch, true);
  ScriptCleanFileAnalyses();
  controller.Start();
  auto creation = SendProcessCreation(9, 3200, kTool, u"whoami.exe");

  // The process-creation queue acts once the operation is old enough: time
  // moves on a second a pass until its kind-1 line reaches the sink.
  std::optional<Agent::ReceivedLine> line;
  m_clock.Advance(181'000);
  for (int pass = 0; pass < 40 && !line; ++pass) {
    line = sink.Await("1;", 0, std::chrono::milliseconds(250));
    if (!line) m_clock.Advance(1000);
  }
  ASSERT_TRUE(line.has_value());
  const std::string kept = line->text.substr(0, line->text.size() - 1);  // without its line end
  ASSERT_NE(kept.find(";;;0;"), std::string::npos) << kept;

  const size_t before = sink.Count();
  const size_t kindOneBefore = sink.CountContaining("1;", "");
  controller->OLCtrlDecorateEvent(creation.get(), u"T1033", u"discovery", false);
  const std::optional<Agent::ReceivedLine> again = sink.Await("1;", before, std::chrono::seconds(10));
  ASSERT_TRUE(again.has_value());
  const size_t afterAgain = sink.Count();
  EXPECT_EQ(again->recordType, 0x666u);
  std::string merged = again->text.substr(0, again->text.size() - 1);
  const size_t group = merged.find(";T1033;discovery;1;");
  ASSERT_NE(group, std::string::npos) << merged;
  EXPECT_EQ(merged.replace(group, 19, ";;;0;"), kept);
  EXPECT_FALSE(trace.Contains("DecorateEventWithMitre of event 9 "));

  // Event 10 has no kept line: the MITRE decoration line is written in its
  // place (the first text is not part of it; no second text, mode 1 + 2).
  creation->SetEventId(10);
  controller->OLCtrlDecorateEvent(creation.get(), u"T1033", nullptr, true);
  EXPECT_TRUE(trace.Contains("DecorateEventWithMitre of event 10 (mode 1)"));
  const std::optional<Agent::ReceivedLine> mitre = sink.Await("1;", afterAgain, std::chrono::seconds(10));
  ASSERT_TRUE(mitre.has_value());
  // Two kind-1 lines more (the creation, unanswered, may still add lines of
  // other kinds).
  EXPECT_EQ(sink.CountContaining("1;", ""), kindOneBefore + 2);
  EXPECT_EQ(mitre->recordType, line->recordType);
  EXPECT_NE(mitre->text.find(";;;3;"), std::string::npos) << mitre->text;
  EXPECT_EQ(mitre->text.find("T1033"), std::string::npos) << mitre->text;
}

// Notifications from eight threads while the host stops and finalises the
// library: every call either ran whole or was refused, and nothing was freed
// under a call (ASan and TSan watch).
TEST_F(OlControllerExportsTest, StopWhileEightThreadsSendNotifications) {
  StageStartedAgent();
  controller.Start();
  std::atomic<bool> done{false};
  std::atomic<uint32_t> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      auto notification = controller.Notification();
      while (!done.load()) {
        controller->OLCtrlProcessNotification(notification.get());
        controller->OLCtrlAnalyzedIC(u"C:\\x");
        sent.fetch_add(1);
      }
    });
  }
  while (sent.load() < 200) std::this_thread::yield();
  controller->OLCtrlOnServicePreStop();
  controller->OLCtrlFinalize();
  controller.Finalized();
  done.store(true);
  for (std::thread& sender : senders) sender.join();
  auto late = controller.Notification();
  EXPECT_EQ(controller->OLCtrlProcessNotification(late.get()), 0);
}

// Host threads that keep sending notifications and delivering configuration
// changes (items the controller, the hash knowledge cache and the behaviour
// object react to) until the test lets them go.
class CallsInFlight {
 public:
  explicit CallsInFlight(LoadedOlController& library) : m_library(library) {
    for (int t = 0; t < 2; ++t) {
      m_threads.emplace_back([this] {
        auto notification = m_library.Notification();
        while (!m_done.load()) {
          m_library->OLCtrlProcessNotification(notification.get());
          m_notifications.fetch_add(1);
        }
      });
      m_threads.emplace_back([this] {
        while (!m_done.load()) {
          for (uint32_t item : kChangedItems) m_library.Host().Config().DeliverChange(0, item);
          m_changes.fetch_add(1);
        }
      });
    }
  }
  ~CallsInFlight() { Join(); }
  // Returns once some of each kind have been made.
  void AwaitSome() const {
    while (m_notifications.load() < 20 || m_changes.load() < 20) std::this_thread::yield();
  }
  void Join() {
    m_done.store(true);
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  // Protection (the process filter variables), the trusted paths, the flush
  // toggle, the known-MD5 list of the hash knowledge cache and the
  // configuration-string mode of the behaviour object.
  static constexpr uint32_t kChangedItems[] = {kItemProtection, 0x01012014, 0x0101202D, 0x01012016, 0x04026010};

  LoadedOlController& m_library;
  std::atomic<bool> m_done{false};
  std::atomic<uint32_t> m_notifications{0};
  std::atomic<uint32_t> m_changes{0};
  std::vector<std::thread> m_threads;
};

// Once the stop has begun, a change the host still delivers reaches no
// object of the controller: the process variables the stop cleared stay
// cleared.
TEST_F(OlControllerExportsTest, ConfigurationChangeAfterTheStopReachesNoControllerObject) {
  StageStartedAgent();
  controller.Host().Config().SetBool(0, kItemProtection, true);
  controller.Start();
  controller->OLCtrlOnServicePreStop();
  const size_t published = controller.Host().Log().Count("HostFilterConfigService::SetItem");
  // The manager is still subscribed: the host tells it.
  EXPECT_EQ(controller.Host().Config().DeliverChange(0, kItemProtection), 1u);
  EXPECT_EQ(controller.Host().Log().Count("HostFilterConfigService::SetItem"), published);
}

// Notifications and configuration changes in flight from other threads while
// the host stops and finalises the library: nothing runs on a freed object
// (ASan and TSan watch), and after the finalisation no change is delivered.
TEST_F(OlControllerExportsTest, StopAndFinalisationWithNotificationsAndConfigurationChangesInFlight) {
  StageStartedAgent();
  controller.Host().Config().SetBool(0, kItemProtection, true);
  controller.Start();
  CallsInFlight calls(controller);
  calls.AwaitSome();
  controller->OLCtrlOnServicePreStop();
  controller->OLCtrlFinalize();
  controller.Finalized();
  calls.Join();
  EXPECT_EQ(controller.Host().Config().DeliverChange(0, kItemProtection), 0u);
}

// Runs `step` (a stop or a finalisation) on a thread of its own while the
// clock moves a second at a time, once what the last move woke has settled
// and the step has had a moment of real time; answers the milliseconds the
// clock moved until the step returned. A step that has not returned after a
// minute of the clock ends the test program: the library cannot be torn down
// under it.
uint64_t ClockMovedUntilReturned(Os::ManualClock& clock, const std::function<void()>& step) {
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  std::thread runner([&] {
    step();
    std::lock_guard hold(mutex);
    returned = true;
    changed.notify_all();
  });
  const auto returnedWithin = [&](std::chrono::milliseconds limit) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, limit, [&] { return returned; });
  };
  uint64_t moved = 0;
  while (moved < 60'000) {
    clock.AwaitWokenWaiting(std::chrono::milliseconds(200));
    if (returnedWithin(std::chrono::milliseconds(100))) break;
    clock.Advance(1000);
    moved += 1000;
  }
  if (!returnedWithin(std::chrono::milliseconds(0))) {
    ADD_FAILURE() << "the step did not return after " << moved << " ms of the clock";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  runner.join();
  return moved;
}

// A host whose analysis service never answers the analysis a queue worker
// waits on: the stop ends the wait (the analysis is cancelled once the
// drain's time with the host is over) and returns within the queue's stop
// bound, whether or not the host ever reports the cancelled analysis ended;
// notifications and changes are in flight meanwhile.
TEST_F(OlControllerExportsTest, StopReturnsWhileTheHostNeverAnswersAnAnalysis) {
  struct Case {
    const char* what;
    bool endOnCancel;
  } cases[] = {{"the host ends the cancelled analysis", true}, {"the host never ends it", false}};
  Os::SimMachineBuilder machine;
  const Os::SimMachineScope staged = StageToolStart(machine, u"whoami.exe /groups").Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadedOlController library;
    library.Host().Config().SetBool(0, kItemAnalysisEnabled, true);
    library.Host().Config().SetText(0, kItemCustomerId, u"customer-1");
    library.Host().Config().SetText(0, kItemAgentVersion, u"03.19.00.0000");
    library.Host().AnalysisObjects().Script(
        2, u"", {.results = {}, .timing = Host::AnswerTiming::Never, .endOnCancel = c.endOnCancel});
    library.Start();
    auto creation = library.Notification(0x200014);
    creation->SetEventId(9);
    creation->SetBytes(u"OLEvent", Host::Testing::ProcessCreation(1500, kExplorer, 3200, kTool, u"whoami.exe").Bytes());
    library->OLCtrlProcessNotification(creation.get());

    // The queue worker takes the operation and waits for the host's answer.
    const Host::CallLog& log = library.Host().Log();
    m_clock.Advance(181'000);
    for (int pass = 0; pass < 40 && log.Count("IHostAnalysis::Start") == 0; ++pass) {
      m_clock.AwaitWokenWaiting(std::chrono::milliseconds(250));
      m_clock.Advance(1000);
    }
    ASSERT_GE(log.Count("IHostAnalysis::Start"), 1u);

    CallsInFlight calls(library);
    calls.AwaitSome();
    const uint64_t clockMs = ClockMovedUntilReturned(m_clock, [&] { library->OLCtrlOnServicePreStop(); });
    EXPECT_LE(clockMs, 20'000u);
    EXPECT_GE(log.Count("IHostAnalysis::Cancel"), 1u);
    // A worker the stop gave up on ends once its cancelled analysis has had
    // its grace; the finalisation waits for it.
    ClockMovedUntilReturned(m_clock, [&] { library->OLCtrlFinalize(); });
    library.Finalized();
    calls.Join();
  }
}

// A library finalised (as a failed initialisation is) and initialised again
// takes notifications again.
TEST_F(OlControllerExportsTest, ALaterInitialisationTakesNotificationsAgain) {
  controller.Host().Config().SetBool(0, kItemAnalysisEnabled, true);
  controller.Start();
  controller->OLCtrlOnServicePreStop();
  controller->OLCtrlFinalize();
  controller.Finalized();
  controller.Start();
  auto notification = controller.Notification();
  EXPECT_EQ(controller->OLCtrlProcessNotification(notification.get()), 0);
  // No customer id: the notification is only answered, which it is only
  // when it passed the gate.
  EXPECT_THAT(notification->Responses(), ElementsAre(4u, 2u));
}

// After a finalisation and a new initialisation, the next service start
// starts what the initialisation made again: a notification of a started
// agent reaches its handler and is queued, as before the finalisation.
TEST_F(OlControllerExportsTest, ALaterInitialisationDispatchesNotificationsToTheirHandlers) {
  TraceCapture trace;
  StageStartedAgent();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    controller.Start();
    auto notification = controller.Notification(kAnyCode);
    notification->SetEventId(77 + round);
    // A file of its own each round: the same operation again at this
    // instant would be dropped as a repeat.
    Host::Testing::OLEventWriter record(58, 10001, 2000);
    record.Text(Host::Testing::kItemTargetPath, round == 0 ? u"C:\\Data\\first.doc" : u"C:\\Data\\second.doc");
    notification->SetBytes(u"OLEvent", record.Bytes());
    const size_t pushed = trace.Count("AsyncOpQ: push of kind 58 accepted");
    EXPECT_EQ(controller->OLCtrlProcessNotification(notification.get()), 0);
    EXPECT_EQ(trace.Count("AsyncOpQ: push of kind 58 accepted"), pushed + 1);
    controller->OLCtrlOnServicePreStop();
    controller->OLCtrlFinalize();
    controller.Finalized();
  }
}

// Two first notifications that find the customer id at the same time start
// the agent once.
TEST_F(OlControllerExportsTest, TwoFirstNotificationsAtOnceStartTheAgentOnce) {
  TraceCapture trace;
  controller.Host().Config().SetBool(0, kItemAnalysisEnabled, true);
  controller.Start();
  controller.Host().Config().SetText(0, kItemCustomerId, u"customer-1");
  // The first two reads of the customer id each wait for the other one, so
  // that both notifications have read it before either goes on.
  std::mutex mutex;
  std::condition_variable bothRead;
  int readers = 0;
  controller.Host().Config().SetReadHook([&](int32_t, uint32_t item) {
    if (item != kItemCustomerId) return;
    std::unique_lock hold(mutex);
    if (++readers > 2) return;
    bothRead.notify_all();
    bothRead.wait_for(hold, std::chrono::seconds(10), [&] { return readers >= 2; });
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      auto notification = controller.Notification();
      controller->OLCtrlProcessNotification(notification.get());
    });
  }
  for (std::thread& sender : senders) sender.join();
  controller.Host().Config().SetReadHook(nullptr);
  EXPECT_GE(readers, 2);
  EXPECT_EQ(trace.Count("agent started"), 1u);
}

// Whole blocks of `plain`, PKCS#5-padded and enciphered in ECB mode with
// `key`, as the agent leaves its data files.
std::string EncipheredDataFile(std::string plain, const std::string& key) {
  const size_t count = 8 - plain.size() % 8;
  plain.append(count, static_cast<char>(count));
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  for (size_t offset = 0; offset + 8 <= plain.size(); offset += 8) {
    auto* block = reinterpret_cast<unsigned char*>(plain.data() + offset);
    BF_ecb_encrypt(block, block, &schedule, BF_ENCRYPT);
  }
  return plain;
}

// The event filter of "KVXOLEv.dat" is read (and the file deleted) by the
// initialisation and applies to the log object's lines: a Ban on one created
// image drops that process creation's kind-1 line and leaves the other's.
TEST_F(OlControllerExportsTest, EventFilterOfTheDataFileAppliesToTheLogLines) {
  constexpr char16_t kSetupKey[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";
  constexpr char16_t kInstallFolder[] = u"C:\\Program Files\\Vexo\\";
  constexpr char16_t kFilterFile[] = u"C:\\Program Files\\Vexo\\KVXOLEv.dat";
  constexpr char16_t kEditor[] = u"C:\\Windows\\notepad.exe";
  const std::string key = "event filter test key";
  ASSERT_TRUE(KvlCryptSetDataFileKey(key.data(), key.size()));
  // Field 10 of a kind-1 line is the created image's canonical path.
  const std::string filters =
      "<?xml version=\"1.0\"?><EventFilters><Version>1</Version><Event><Type>1</Type><List><Item><Pos>10</Pos>"
      "<Value>whoami.exe</Value></Item></List><Action>Ban</Action></Event></EventFilters>";
  Os::SimMachineBuilder machine;
  machine.RegValue(Os::HKLM, kSetupKey, u"Path", kInstallFolder).File(kFilterFile, EncipheredDataFile(filters, key));
  StageToolStart(machine, u"whoami.exe")
      .File(kEditor, "MZ notepad")
      .Process({.id = 3300,
                .parentId = 1500,
                .imagePath = kEditor,
                .commandLine = u"notepad.exe",
                .sessionId = 1,
                .userSid = kUserSid});
  const Os::SimMachineScope staged = machine.Install();
  SinkLines sink;
  StageStartedAgent();
  controller.Host().Config().SetText(0, kItemAgentVersion, u"03.19.00.0000");
  ScriptCleanFileAnalyses();
  controller.Start();
  KvlCryptResetDataFileSettings();
  EXPECT_EQ(Os::GetFileAttributesW(kFilterFile), Os::INVALID_FILE_ATTRIBUTES);

  // The banned one first: the queue acts in order, so its line would be at
  // the sink before the other's.
  uint64_t eventId = 9;
  for (auto [child, image] : {std::pair{3200u, kTool}, std::pair{3300u, kEditor}}) {
    SendProcessCreation(eventId++, child, image, u"x");
  }
  // The process-creation queue acts once the operations are old enough.
  m_clock.Advance(181'000);
  bool editorLogged = false;
  for (int pass = 0; pass < 40 && !editorLogged; ++pass) {
    editorLogged = sink.AwaitContaining("1;", "notepad.exe", std::chrono::milliseconds(250));
    if (!editorLogged) m_clock.Advance(1000);
  }
  EXPECT_TRUE(editorLogged);
  EXPECT_FALSE(sink.AwaitContaining("1;", "whoami.exe", std::chrono::milliseconds(0)));
}

// The events reach the host's process history through the host interface of
// the initialisation: the acting process's user is the history's, before the
// one its token names.
TEST_F(OlControllerExportsTest, ActingUserComesFromTheHostsProcessHistory) {
  Os::SimMachineBuilder machine;
  const Os::SimMachineScope staged = StageToolStart(machine, u"whoami.exe").Install();
  Host::HistoryProcess explorer;
  explorer.id = 1500;
  explorer.imagePath = kExplorer;
  explorer.userName = u"CORP\\carol";
  controller.Host().History().Add(std::move(explorer));
  SinkLines sink;
  StageStartedAgent();
  controller.Host().Config().SetText(0, kItemAgentVersion, u"03.19.00.0000");
  // The lines name their users (the item as the initialisation reads it).
  controller.Host().Config().SetBool(0, kItemUserNames, true);
  ScriptCleanFileAnalyses();
  controller.Start();
  SendProcessCreation(9, 3200, kTool, u"whoami.exe");
  // The process-creation queue acts once the operation is old enough.
  m_clock.Advance(181'000);
  bool logged = false;
  for (int pass = 0; pass < 40 && !logged; ++pass) {
    logged = sink.AwaitContaining("1;", "whoami.exe", std::chrono::milliseconds(250));
    if (!logged) m_clock.Advance(1000);
  }
  ASSERT_TRUE(logged);
  EXPECT_TRUE(sink.AwaitContaining("1;", ";CORP\\carol;", std::chrono::milliseconds(0)));
  EXPECT_FALSE(sink.AwaitContaining("1;", ";WS-0107\\bob;", std::chrono::milliseconds(0)));
}

// Two process creations queued a moment before the stop: the stop drains
// their queue with the host's analysis service still there. A host that
// answers gives each its kind-1 line, once; a host that never answers holds
// the stop no longer than the drain's bound.
TEST_F(OlControllerExportsTest, StopDrainsQueuedProcessCreationsWithTheHostsAnswers) {
  constexpr char16_t kEditor[] = u"C:\\Windows\\notepad.exe";
  struct Case {
    const char* what;
    bool hostAnswers;
  } cases[] = {{"the host answers", true}, {"the host never answers", false}};
  Os::SimMachineBuilder machine;
  StageToolStart(machine, u"whoami.exe")
      .File(kEditor, "MZ notepad")
      .Process({.id = 3300,
                .parentId = 1500,
                .imagePath = kEditor,
                .commandLine = u"notepad.exe",
                .sessionId = 1,
                .userSid = kUserSid});
  const Os::SimMachineScope staged = machine.Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadedOlController library;
    SinkLines sink;
    library.Host().Config().SetBool(0, kItemAnalysisEnabled, true);
    library.Host().Config().SetText(0, kItemCustomerId, u"customer-1");
    library.Host().Config().SetText(0, kItemAgentVersion, u"03.19.00.0000");
    if (c.hostAnswers) {
      ScriptCleanFileAnalyses(library.Host());
    } else {
      library.Host().AnalysisObjects().Script(2, u"", {.results = {}, .timing = Host::AnswerTiming::Never});
    }
    library.Start();
    uint64_t eventId = 9;
    for (auto [child, image] : {std::pair{3200u, kTool}, std::pair{3300u, kEditor}}) {
      auto creation = library.Notification(0x200014);
      creation->SetEventId(eventId++);
      creation->SetBytes(u"OLEvent", Host::Testing::ProcessCreation(1500, kExplorer, child, image, u"x").Bytes());
      library->OLCtrlProcessNotification(creation.get());
    }
    const uint64_t clockMs = ClockMovedUntilReturned(m_clock, [&] { library->OLCtrlOnServicePreStop(); });
    if (c.hostAnswers) {
      EXPECT_EQ(sink.CountContaining("1;", "whoami.exe"), 1u);
      EXPECT_EQ(sink.CountContaining("1;", "notepad.exe"), 1u);
      EXPECT_EQ(sink.CountContaining("1;", ""), 2u);
    } else {
      EXPECT_GE(clockMs, 10'000u);
      EXPECT_LE(clockMs, 20'000u);
    }
    library->OLCtrlFinalize();
    library.Finalized();
  }
}

// A notification on a thread of its own whose read of the customer id
// waits until Release(): a call in flight for as long as the test needs.
class NotificationHeldInItsCustomerIdRead {
 public:
  explicit NotificationHeldInItsCustomerIdRead(LoadedOlController& library) : m_library(library) {
    library.Host().Config().SetText(0, kItemCustomerId, u"customer-1");
    library.Host().Config().SetReadHook([this](int32_t, uint32_t item) {
      if (item != kItemCustomerId) return;
      std::unique_lock hold(m_mutex);
      if (m_reading) return;
      m_reading = true;
      m_changed.notify_all();
      m_changed.wait(hold, [this] { return m_letGo; });
    });
    m_caller = std::thread([this] {
      auto notification = m_library.Notification();
      m_library->OLCtrlProcessNotification(notification.get());
    });
  }
  ~NotificationHeldInItsCustomerIdRead() {
    Release();
    m_library.Host().Config().SetReadHook(nullptr);
  }
  NotificationHeldInItsCustomerIdRead(const NotificationHeldInItsCustomerIdRead&) = delete;
  NotificationHeldInItsCustomerIdRead& operator=(const NotificationHeldInItsCustomerIdRead&) = delete;

  // Whether the call reached the read within 10 s.
  bool Reading() {
    std::unique_lock hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_reading; });
  }
  // Lets the read go on and waits for the call to return.
  void Release() {
    {
      std::lock_guard hold(m_mutex);
      m_letGo = true;
      m_changed.notify_all();
    }
    if (m_caller.joinable()) m_caller.join();
  }

 private:
  LoadedOlController& m_library;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_reading = false;
  bool m_letGo = false;
  std::thread m_caller;
};

// A call that does not leave (here a configuration read the host holds): the
// stop stops waiting for it after 5000 ms and returns, refusing every new
// call; what the call reaches stays until the finalisation, which waits for
// the call and then stops the controller.
TEST_F(OlControllerExportsTest, StopGivesUpWaitingForACallAfter5000Ms) {
  TraceCapture trace;
  controller.Host().Config().SetBool(0, kItemAnalysisEnabled, true);
  controller.Start();
  NotificationHeldInItsCustomerIdRead held(controller);
  ASSERT_TRUE(held.Reading());

  const uint64_t clockMs = ClockMovedUntilReturned(m_clock, [&] { controller->OLCtrlOnServicePreStop(); });
  EXPECT_GE(clockMs, 5000u);
  EXPECT_LE(clockMs, 6000u);
  EXPECT_FALSE(trace.Contains("controller: stopped"));
  auto late = controller.Notification();
  EXPECT_EQ(controller->OLCtrlProcessNotification(late.get()), 0);
  EXPECT_THAT(late->Responses(), IsEmpty());

  // The finalisation waits for the call, then stops and frees the rest.
  std::thread finalizer([&] { controller->OLCtrlFinalize(); });
  held.Release();
  finalizer.join();
  controller.Finalized();
  EXPECT_TRUE(trace.Contains("controller: stopped"));
}

// The host keeps what the rules and the behaviour object published until the
// stop has the calls out of the way: the autorun filter variables of the
// monitoring rules are cleared and the injector document withdrawn once,
// by the stop when its calls left, else by the finalisation after the call
// in flight (held in a configuration read on another thread) has left.
TEST_F(OlControllerExportsTest, PublishedRulesAndInjectorDocumentAreWithdrawnOnceAfterTheCallsLeft) {
  constexpr char16_t kSetupKey[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";
  constexpr char16_t kInstallFolder[] = u"C:\\Program Files\\Vexo\\";
  constexpr char16_t kRulesFile[] = u"C:\\Program Files\\Vexo\\KVXOLMF.dat";
  constexpr char16_t kAutorunPaths[] = u"AUTORUN_PATHS_NOTIFY";
  const std::string key = "monitoring rules test key";
  const std::string rules =
      "<MonitoringRules><Version>7</Version><Rule><AutoRunFile Send=\"0\">C:\\Autorun\\*.exe</AutoRunFile></Rule>"
      "</MonitoringRules>";
  for (bool callInFlight : {false, true}) {
    SCOPED_TRACE(callInFlight ? "the stop gives up on a call" : "no call in flight");
    Os::SimMachineBuilder machine;
    machine.RegValue(Os::HKLM, kSetupKey, u"Path", kInstallFolder).File(kRulesFile, EncipheredDataFile(rules, key));
    const Os::SimMachineScope staged = machine.Install();
    ASSERT_TRUE(KvlCryptSetDataFileKey(key.data(), key.size()));
    LoadedOlController library;
    library.Host().Config().SetBool(0, kItemAnalysisEnabled, true);
    library.Host().Config().SetBool(0, kItemProtection, true);
    library.Host().Config().SetText(0, kItemAgentVersion, u"03.20.00.0000");
    library.Start();
    KvlCryptResetDataFileSettings();
    const Host::CallLog& log = library.Host().Log();
    ASSERT_THAT(library.Host().Filter().Texts(kAutorunPaths), ElementsAre(u"\\\\?\\C:\\Autorun\\*.exe"));
    ASSERT_GE(log.Count("InjectorConfigPublisher::SetItem"), 1u);

    std::optional<NotificationHeldInItsCustomerIdRead> held;
    if (callInFlight) {
      held.emplace(library);
      ASSERT_TRUE(held->Reading());
    }
    const uint64_t clockMs = ClockMovedUntilReturned(m_clock, [&] { library->OLCtrlOnServicePreStop(); });
    EXPECT_EQ(clockMs >= 5000u, callInFlight);
    std::thread finalizer([&] { library->OLCtrlFinalize(); });
    held.reset();
    finalizer.join();
    library.Finalized();
    EXPECT_THAT(library.Host().Filter().Texts(kAutorunPaths), IsEmpty());
    EXPECT_EQ(log.Count("InjectorConfigPublisher::WithdrawItem"), 1u);
  }
}

// The data-control reload and the lock-plus string go on after the stop and
// reach the objects the finalisation frees: called from host threads while
// the library stops and finalises, none runs on a freed object (ASan and
// TSan watch); after the finalisation they answer as without the objects.
TEST_F(OlControllerExportsTest, ReloadAndLockPlusStringWhileTheLibraryFinalises) {
  StageStartedAgent();
  controller.Start();
  std::atomic<bool> done{false};
  std::atomic<uint32_t> calls{0};
  std::vector<std::thread> callers;
  const std::vector<uint8_t> data(4, 0);
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      while (!done.load()) {
        if (t % 2 == 0) {
          controller->OLCtrlGetLockPlusCfgString();
        } else {
          controller->OLCtrlUpdateSigFile(0x10000036, data.data(), 4);
        }
        calls.fetch_add(1);
      }
    });
  }
  while (calls.load() < 100) std::this_thread::yield();
  controller->OLCtrlOnServicePreStop();
  const uint32_t afterStop = calls.load();
  while (calls.load() < afterStop + 100) std::this_thread::yield();
  controller->OLCtrlFinalize();
  controller.Finalized();
  done.store(true);
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(std::u16string(controller->OLCtrlGetLockPlusCfgString()), u"");
  EXPECT_EQ(controller->OLCtrlUpdateSigFile(0x10000036, data.data(), 4), kUnknownKind);
}

// The host starts its service again while report calls write on other
// threads: each start hands the log object the host's report sink anew, and
// the writers forward to whichever sink they got (TSan watches the
// hand-over); once the starts are over the sink is held once.
TEST_F(OlControllerExportsTest, ServiceRestartsWhileReportsAreForwardedToTheReportSink) {
  StageStartedAgent();
  controller.Host().Config().SetText(0, kItemAgentVersion, u"03.21.00.0001");
  controller.Start();
  const uint32_t heldAfterStart = controller.Host().Reports().RefCountForTesting();
  std::atomic<bool> done{false};
  std::atomic<uint32_t> reports{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!done.load()) {
        controller->OLCtrlReport555(u"a", u"b", u"c", 1, 2, 3);
        reports.fetch_add(1);
      }
    });
  }
  while (reports.load() < 20) std::this_thread::yield();
  for (int restart = 0; restart < 20; ++restart) controller->OLCtrlOnServiceInitEnd();
  const uint32_t afterRestarts = reports.load();
  while (reports.load() < afterRestarts + 20) std::this_thread::yield();
  done.store(true);
  for (std::thread& writer : writers) writer.join();
  EXPECT_GE(controller.Host().Reports().ReportCount(), 20u);
  EXPECT_EQ(controller.Host().Reports().RefCountForTesting(), heldAfterStart);
  controller->OLCtrlOnServicePreStop();
  controller->OLCtrlFinalize();
  controller.Finalized();
}

}  // namespace
}  // namespace Vexo::Controller
