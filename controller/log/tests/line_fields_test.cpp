// Fields the writers of every kind take from an operation: the target text
// of registry values by value type, and the process session block with the
// subject side, the history lookups and the fallbacks it takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/log/generic_line.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/operations/operation_services.h"
#include "host/time_service.h"
#include "platform/os/manual_clock.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/tests/fake_config_store.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "log_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

class EventOperation final : public COperationInfoBase {
 public:
  explicit EventOperation(std::unique_ptr<CEventBase> event) : COperationInfoBase(7, false, false) {
    AdoptEvent(std::move(event));
  }
};

// A registry event with a key, a value name and a value of the given type.
class RegistryValueEvent final : public CEventBase {
 public:
  RegistryValueEvent(uint32_t type, std::vector<uint8_t> bytes) : m_type(type), m_bytes(std::move(bytes)) {
    SetTargetPath(u"HKLM\\SOFTWARE\\Run");
  }
  const uint8_t* GetRegistryValueData() const override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
  uint32_t GetRegistryValueSize() const override { return static_cast<uint32_t>(m_bytes.size()); }
  uint32_t GetRegistryValueType() const override { return m_type; }
  const std::u16string& GetRegistryValueName() const override { return m_name; }

 private:
  uint32_t m_type;
  std::vector<uint8_t> m_bytes;
  std::u16string m_name = u"Updater";
};

std::vector<uint8_t> BytesOf(std::u16string_view text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t index = 0; index < text.size(); ++index) {
    bytes[2 * index] = static_cast<uint8_t>(text[index]);
    bytes[2 * index + 1] = static_cast<uint8_t>(text[index] >> 8);
  }
  return bytes;
}

class RegistryTargetTest : public OperationsTest::OperationsTestBase {};

TEST_F(RegistryTargetTest, ValueTextByType) {
  const std::u16string first = u"C:\\Windows\\System32\\svc.exe";
  const std::u16string second = u"C:\\Users\\bob\\AppData\\Local\\Temp\\up.exe";
  // The canonical form for the acting process of an operation like the
  // ones below (same user token, user name and process key).
  EventOperation reference(std::make_unique<RegistryValueEvent>(1, std::vector<uint8_t>{}));
  auto canonical = [&reference](const std::u16string& path) {
    return TheCanonizer()->CanonicalizeForProcess(path, reference.GetEvent()->GetUserToken(), reference.GetUserName(),
                                                  reference.GetEvent()->GetProcessKey());
  };
  // The first look at a drive fills the canonizer's drive-type cache.
  canonical(first);
  canonical(second);
  const std::u16string joined = canonical(first) + u"*" + canonical(second);
  ASSERT_NE(canonical(first), first);  // the pieces really are rewritten

  const std::u16string strings = first + u";;" + second + std::u16string(1, u'\0');
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> bytes;
    std::u16string value;
  } cases[] = {
      // Two paths separated by two ';' give two pieces joined by one '*'.
      {"string", 1, BytesOf(strings), joined},
      {"expandable string", 2, BytesOf(strings), joined},
      {"link", 6, BytesOf(first), canonical(first)},
      {"32-bit number", 4, {0x2A, 0, 0, 0}, u"0x0000002A"},
      {"big-endian number", 5, {0, 0, 0, 0x2A}, u"0x0000002A"},
      {"64-bit number", 11, {0x2A, 0, 0, 0, 0, 0, 0, 0}, u"0x000000000000002A"},
      {"binary", 3, {1, 2, 3}, u"AQID"},
      {"binary without data", 3, {}, u""},
      // Every string of a multi-string, and its terminators, in the Base64.
      {"multi-string", 7, BytesOf(std::u16string(u"a\0b\0\0", 5)), u"YQBiAAA="},
  };
  for (const uint32_t operationType : {11u, 12u, 68u, 69u}) {
    for (Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " in operation type " << operationType);
      EventOperation operation(std::make_unique<RegistryValueEvent>(c.type, c.bytes));
      EXPECT_EQ(Utf16ToUtf8(GetOperationTargetText(operation, operationType)),
                Utf16ToUtf8(u"HKLM\\SOFTWARE\\Run?Updater=" + c.value));
    }
  }
  EventOperation sam(std::make_unique<RegistryValueEvent>(1, BytesOf(first)));
  EXPECT_EQ(GetOperationTargetText(sam, 25), u"HKLM\\SOFTWARE\\Run\\Updater");
}

// --- The session block.

class SessionEvent final : public CEventBase {
 public:
  // Both sides whatever the type (the setters keep a target only for the
  // types that have one); the type last.
  void SetSides(uint32_t type, uint64_t process, uint64_t thread, uint64_t targetProcess, uint64_t targetThread) {
    SetOperationType(0);
    SetProcessKey(process);
    SetThreadKey(thread);
    SetTargetProcessKey(targetProcess);
    StoreTargetThreadKey(targetThread);
    SetOperationType(type);
  }
  uint32_t GetWmiProcessId() const override { return wmiProcess; }
  uint32_t wmiProcess = 0;
};

struct FakeProcess {
  uint32_t processId = 0;
  uint32_t session = 0;
  uint32_t tree = 0;
  int related = -1;  // the id of the related process, -1 for none
  uint64_t startTime = 0;
};

// Sources over a table of processes by uid and by id; the history value of
// a process id is its entry in `historyValues`. The thread value of process
// P for thread T is P * 1000 + T, so each answer tells who gave it.
class FakeSources final : public ProcessSessionSources {
 public:
  bool HasUidCache() override { return uidCache; }
  bool HasSessionIdTable() override { return sessionTable; }
  bool HasProcessTree() override { return tree; }
  bool HasHistory() override { return history; }
  uint64_t ResolveProcessUid(uint64_t processId) override {
    resolved.push_back(processId);
    return processId + 50000;
  }
  uint64_t HistoryProcessValue(uint64_t processId) override {
    const auto found = historyValues.find(processId);
    return found != historyValues.end() ? found->second : ~0ull;
  }
  std::unique_ptr<SessionProcess> ProcessByUid(uint64_t uid) override {
    const auto found = byUid.find(uid);
    return found != byUid.end() ? Make(found->second) : nullptr;
  }
  std::unique_ptr<SessionProcess> ProcessById(uint32_t processId) override {
    const auto found = byId.find(processId);
    return found != byId.end() ? Make(found->second) : nullptr;
  }
  uint16_t SessionShortId(uint32_t sessionId, int64_t startSeconds) override {
    lastStartSeconds = startSeconds;
    return static_cast<uint16_t>(sessionId + 100);
  }

  bool uidCache = true;
  bool sessionTable = true;
  bool tree = true;
  bool history = true;
  int64_t lastStartSeconds = -1;
  std::vector<uint64_t> resolved;  // the process ids whose uid was asked for
  std::map<uint64_t, uint64_t> historyValues;
  std::map<uint64_t, FakeProcess> byUid;
  std::map<uint32_t, FakeProcess> byId;

 private:
  class Process final : public SessionProcess {
   public:
    Process(FakeSources& owner, FakeProcess process) : m_owner(owner), m_process(process) {}
    uint32_t ThreadValue(uint32_t threadId) override { return m_process.processId * 1000 + threadId; }
    uint32_t SessionId() override { return m_process.session; }
    uint32_t TreeId() override { return m_process.tree; }
    std::unique_ptr<SessionProcess> Related() override {
      if (m_process.related < 0) return nullptr;
      return m_owner.ProcessById(static_cast<uint32_t>(m_process.related));
    }
    uint64_t Uid() override { return m_process.processId + 50000; }
    uint64_t StartTime() override { return m_process.startTime; }

   private:
    FakeSources& m_owner;
    FakeProcess m_process;
  };

 public:
  std::unique_ptr<SessionProcess> Make(const FakeProcess& process) { return std::make_unique<Process>(*this, process); }
};

class SessionBlockTest : public LogTestBase {
 protected:
  void SetUp() override {
    LogTestBase::SetUp();
    SetAgentVersion(u"03.21.00.0001");
    ResetSessionBlockVersionForTesting();
    m_previous = InstallProcessSessionSources(&sources);
  }
  void TearDown() override {
    InstallProcessSessionSources(m_previous);
    ResetSessionBlockVersionForTesting();
    LogTestBase::TearDown();
  }

  // Acting process 10 (thread 11) on target process 20 (thread 21), session 3.
  ProcessSessionValues ValuesOf(uint32_t operationType, int32_t session = 3, uint64_t targetThread = 21,
                                uint32_t wmiProcess = 0) {
    auto event = std::make_unique<SessionEvent>();
    event->SetSides(operationType, 10, 11, 20, targetThread);
    event->SetSessionId(session);
    event->wmiProcess = wmiProcess;
    EventOperation operation(std::move(event));
    return GetProcessSessionValues(operation);
  }

  FakeSources sources;
  ProcessSessionSources* m_previous = nullptr;
};

TEST_F(SessionBlockTest, SubjectSideAndTheLookupsOfEachPairing) {
  sources.byUid[50010] = {10, 7, 300};  // the acting process
  sources.byUid[50020] = {20, 7, 400};  // the target process
  sources.byId[10] = {10, 7, 310};
  sources.byId[20] = {20, 7, 410};
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t targetThread;
    uint32_t threadValue;
    uint32_t treeId;
  } cases[] = {
      // Target-first: the target's process by uid, asked for the acting thread.
      {"process creation", 0, 21, 20011, 400},
      {"remote thread", 17, 21, 20011, 400},
      {"WMI process creation", 54, 21, 20011, 400},
      // Acting side: its process by uid, asked for the target thread.
      {"file operation", 5, 21, 10021, 300},
      // No target thread: the acting process by id, asked for its own thread.
      {"file operation without a target thread", 5, 0, 10011, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessSessionValues values = ValuesOf(c.type, 3, c.targetThread);
    EXPECT_EQ(values.threadValue, c.threadValue);
    EXPECT_EQ(values.treeId, c.treeId);
    EXPECT_EQ(values.sessionShortId, 103);
  }
}

TEST_F(SessionBlockTest, WithoutTheSubjectsUidTheOtherSideByIdAndItsSessionAndRelatedTree) {
  sources.byId[20] = {20, 9, 0, 30};  // no tree of its own; its related process has one
  sources.byId[30] = {30, 9, 777};
  // Acting side without a process by uid: the target by id, asked for the
  // target thread; the event's session is unknown, so the process's.
  const ProcessSessionValues values = ValuesOf(5, -1);
  EXPECT_EQ(values.threadValue, 20021u);
  EXPECT_EQ(values.treeId, 777u);
  EXPECT_EQ(values.sessionShortId, 109);
  // Nothing found at all: only the zeros.
  sources.byId.clear();
  const ProcessSessionValues none = ValuesOf(5);
  EXPECT_EQ(none.threadValue, 0u);
  EXPECT_EQ(none.treeId, 0u);
  EXPECT_EQ(none.sessionShortId, 0);
}

TEST_F(SessionBlockTest, WmiMonitorAndProcessEndChooseTheirCandidate) {
  sources.byUid[50020] = {20, 7, 400};
  sources.byUid[50044] = {44, 7, 440};
  sources.byUid[50066] = {66, 7, 660};
  // A WMI monitor event names its process; without one the target side.
  EXPECT_EQ(ValuesOf(82, 3, 21, 44).treeId, 440u);
  EXPECT_EQ(ValuesOf(82, 3, 21, 0).treeId, 400u);
  // A process end takes the history's value for the acting process, and the
  // acting process itself when the history knows none.
  sources.historyValues[10] = 66;
  EXPECT_EQ(ValuesOf(38).treeId, 660u);
  sources.historyValues[10] = 0;
  sources.byUid[50010] = {10, 7, 300};
  EXPECT_EQ(ValuesOf(38).treeId, 300u);
}

// The subject's uid is resolved all the same (a process first met there
// gets its creation rebuilt); an old agent's line resolves nothing.
TEST_F(SessionBlockTest, AMissingPartGivesTheEventsOwnValuesAndOldAgentsZeros) {
  sources.byUid[50020] = {20, 7, 400};
  for (bool FakeSources::*part :
       {&FakeSources::uidCache, &FakeSources::sessionTable, &FakeSources::tree, &FakeSources::history}) {
    sources.*part = false;
    sources.resolved.clear();
    const ProcessSessionValues values = ValuesOf(0, -1);
    EXPECT_EQ(values.threadValue, 11u);
    EXPECT_EQ(values.treeId, 0u);
    EXPECT_EQ(values.sessionShortId, 0xFFFF);
    EXPECT_EQ(sources.resolved, std::vector<uint64_t>{20});
    sources.*part = true;
  }
  SetAgentVersion(u"03.20.99.9999");
  ResetSessionBlockVersionForTesting();
  sources.resolved.clear();
  const ProcessSessionValues old = ValuesOf(0);
  EXPECT_EQ(old.threadValue, 0u);
  EXPECT_EQ(old.treeId, 0u);
  EXPECT_EQ(old.sessionShortId, 0);
  EXPECT_TRUE(sources.resolved.empty());
}

// --- Time fields from the host's time service.

class HostTimeServices final : public OperationServices {
 public:
  HostTimeService* TimeService() override { return service.get(); }
  VexoPtr<Vexo::Host::TimeService> service = Vexo::Host::TimeService::Create(std::make_shared<Vexo::Host::CallLog>());
};

class TimeFieldsTest : public LogTestBase {
 protected:
  void TearDown() override {
    InstallOperationServices(nullptr);
    LogTestBase::TearDown();
  }
  // 2024-01-01 00:00:00.5 UTC on the manual clock.
  Vexo::Os::ScopedManualClock clock{Vexo::Os::ManualClock::kDefaultMonotonic,
                                    Vexo::Os::ManualClock::kDefaultFileTime + 5'000'000};
  HostTimeServices services;
};

TEST_F(TimeFieldsTest, LogTimeOfTheHostsClockOrTheLocalClock) {
  SetAgentVersion(u"03.20.00.0000");
  constexpr uint64_t kEventTime = Vexo::Os::ManualClock::kDefaultFileTime - 600 * 10'000'000ull;
  // Without the service: the local clock's second and code 3.
  const EventDateTime local = GetOperationLogTimeFields(nullptr, kEventTime, store.get());
  EXPECT_EQ(local.code, 3u);
  EXPECT_EQ(local.logTime.view(), "01/01/2024 00:00:00.000000000");
  EXPECT_EQ(local.isoTime.view(), "2023-12-31T23:50:00.000+00:00");

  InstallOperationServices(&services);
  services.service->SetEventTimeSource(2);
  const EventDateTime host = GetOperationLogTimeFields(nullptr, kEventTime, store.get());
  EXPECT_EQ(host.code, 2u);
  EXPECT_EQ(host.logTime.view(), "01/01/2024 00:00:00.500000000");
  EXPECT_EQ(host.isoTime.view(), "2023-12-31T23:50:00.000+00:00");
}

TEST_F(TimeFieldsTest, StampTimesAsTheHostKeepsThem) {
  EventDateTime times;
  EXPECT_FALSE(GetLogTimeFieldsForTime(77, times, store.get()));
  EXPECT_EQ(times.code, 3u);
  EXPECT_EQ(times.isoTime.view(), "2013-11-21T10:20:30.123+04:00");

  InstallOperationServices(&services);
  services.service->SetEventTimeSource(1);
  services.service->StageEventStamp(78, Vexo::Os::ManualClock::kDefaultFileTime - 10'000'000);
  ASSERT_TRUE(GetLogTimeFieldsForTime(78, times, store.get()));
  EXPECT_EQ(times.code, 1u);
  EXPECT_EQ(times.isoTime.view(), "%%2023-12-31T23:59:59.000+00:00");
  EXPECT_EQ(times.logTime.view(), "%%1704067199000000000");
  // An unknown stamp is kept at the current time and found the next time.
  EXPECT_FALSE(GetLogTimeFieldsForTime(79, times, store.get()));
  EXPECT_TRUE(GetLogTimeFieldsForTime(79, times, store.get()));
  EXPECT_EQ(times.logTime.view(), "%%1704067200500000000");
}

// The stamp item's log time is the stamp in decimal after "%%", whatever
// its count of digits and its sign.
TEST(LogTimeText, StampItemTextIsTheStampInDecimal) {
  for (const int64_t stamp :
       {int64_t{0}, int64_t{7}, int64_t{-1}, int64_t{99'999'999}, int64_t{100'000'000}, int64_t{9'999'999'999'999'999},
        int64_t{10'000'000'000'000'000}, int64_t{10'000'000'000'000'001}, int64_t{1'704'067'199'000'000'000},
        int64_t{1'000'000'000'099'999'999}, INT64_MAX, -INT64_MAX, INT64_MIN}) {
    FieldText text;
    uint32_t code = 1;
    MakeLogTimeText(text, code, stamp, nullptr);
    EXPECT_EQ(text.view(), "%%" + std::to_string(stamp));
    EXPECT_EQ(code, 1u);
  }
}

TEST_F(SessionBlockTest, KindOneLineEndsWithTreeShortIdAndThreadValue) {
  sources.byUid[50020] = {20, 7, 400};
  auto event = std::make_unique<SessionEvent>();
  event->SetSides(0, 10, 11, 20, 21);
  event->SetSessionId(3);
  EventOperation operation(std::move(event));
  const GenericLineValues values = CollectGenericLineValues(operation, 0, 0, store.get());
  std::string line;
  ComposeGenericLineHead(values, line);
  AppendGenericLineTail(values, line);
  // The tree id, the session's short id, the thread value, the pairing value;
  // the process identities are the cache's uids of both sides.
  EXPECT_TRUE(line.ends_with(";3;;;0;400;103;20011;0")) << line;
  EXPECT_NE(line.find(";50010;"), std::string::npos) << line;
  EXPECT_NE(line.find(";50020;"), std::string::npos) << line;
}

TEST_F(SessionBlockTest, ProcessObjectGivesItsThreadSessionTreeAndUid) {
  constexpr uint64_t kStart = (1700000000ull + 11644473600ull) * 10000000ull;
  const ProcessSessionValues values = GetProcessObjectSessionFields(sources.Make({42, 5, 420, -1, kStart}), 7);
  EXPECT_EQ(values.threadValue, 42007u);
  EXPECT_EQ(values.sessionShortId, 105);
  EXPECT_EQ(sources.lastStartSeconds, 1700000000);
  EXPECT_EQ(values.treeId, 420u);
  EXPECT_EQ(values.processUid, 50042u);
  // No object, no session-id table, or an older agent: zeros.
  EXPECT_EQ(GetProcessObjectSessionFields(nullptr, 7).treeId, 0u);
  sources.sessionTable = false;
  EXPECT_EQ(GetProcessObjectSessionFields(sources.Make({42, 5, 420}), 7).processUid, 0u);
  sources.sessionTable = true;
  SetAgentVersion(u"03.21.00.0000");
  ResetSessionBlockVersionForTesting();
  EXPECT_EQ(GetProcessObjectSessionFields(sources.Make({42, 5, 420}), 7).treeId, 0u);
}

// --- The WMI process creation's own fields in the kind-1 line.

class WmiProcessEvent final : public CEventBase {
 public:
  explicit WmiProcessEvent(uint32_t type) { SetOperationType(type); }
  uint64_t GetWmiTimestamp() const override { return (1700000000ull + 11644473600ull) * 10000000ull + 1234567; }
  const std::u16string& GetWmiNamespace() const override { return m_namespace; }
  bool IsWmiLocal() const override { return true; }

 private:
  std::u16string m_namespace = u"ROOT\\CIMV2";
};

// A process creation's line store key: image * target * escaped command
// line * object MD5, the command line escaped as the line escapes it
// whatever units it holds.
class ProcessCreationKeyTest : public LogTestBase {};

TEST_F(ProcessCreationKeyTest, KeyHoldsTheEscapedCommandLine) {
  log->SetStore(std::make_unique<CLogStore>(nullptr));
  const std::u16string withNul(u"a\0;b", 4);
  for (const std::u16string& commandLine :
       {std::u16string(), std::u16string(u"whoami.exe /groups"), std::u16string(u"x;y=z%1"),
        std::u16string(u"[ESC]%3B"), std::u16string(u"caf\u00E9;1"), withNul, std::u16string(200, u';')}) {
    auto event = std::make_unique<WmiProcessEvent>(0);
    event->SetCommandLine(commandLine);
    EventOperation creation(std::move(event));
    WriteGenericOperationLine(*log, creation, 0, 0);
    const std::u16string key = creation.GetEvent()->GetCanonicalImagePath() + u"*" +
                               creation.GetEvent()->GetCanonicalTargetPath() + u"*" + EscapeLogFieldW(commandLine) +
                               u"*" + std::u16string(creation.GetObjectMd5Text());
    EXPECT_EQ(log->Store()->GetLineText(HashPathKey(key)), key) << Utf16ToUtf8(commandLine);
  }
}

// A NUL or a unit beyond ASCII at any place of a short command line (within
// and after the four-unit words its units are tested in) takes the key's own
// escaping; the line's bytes are widened only for ASCII units.
TEST_F(ProcessCreationKeyTest, KeyOfEveryUnitKindAtEveryPlace) {
  log->SetStore(std::make_unique<CLogStore>(nullptr));
  for (const char16_t odd : {u'\0', u'\u0080', u'\u00E9', u'\u7F00', u'\uFFFF', u'x'}) {
    for (size_t size = 1; size <= 9; ++size) {
      for (size_t place = 0; place < size; ++place) {
        std::u16string commandLine = std::u16string(u"abcdefghi").substr(0, size);
        commandLine[place] = odd;
        auto event = std::make_unique<WmiProcessEvent>(0);
        event->SetCommandLine(commandLine);
        EventOperation creation(std::move(event));
        WriteGenericOperationLine(*log, creation, 0, 0);
        const std::u16string key = creation.GetEvent()->GetCanonicalImagePath() + u"*" +
                                   creation.GetEvent()->GetCanonicalTargetPath() + u"*" + EscapeLogFieldW(commandLine) +
                                   u"*" + std::u16string(creation.GetObjectMd5Text());
        EXPECT_EQ(log->Store()->GetLineText(HashPathKey(key)), key)
            << static_cast<int>(odd) << " at " << place << " of " << size;
      }
    }
  }
}

TEST_F(SessionBlockTest, WmiProcessCreationCarriesItsTimestampLocalityAndNamespace) {
  SetAgentVersion(u"03.10.00.0000");
  EventOperation wmi(std::make_unique<WmiProcessEvent>(54));
  const GenericLineValues values = CollectGenericLineValues(wmi, 0, 0, store.get());
  EXPECT_EQ(values.wmiTime.view(), "11/14/2023 22:13:20.1234567");
  EXPECT_EQ(values.item0A, 1u);
  EXPECT_EQ(values.extraText, u"ROOT\\CIMV2");
  // Other types leave the three fields empty.
  EventOperation creation(std::make_unique<WmiProcessEvent>(0));
  const GenericLineValues plain = CollectGenericLineValues(creation, 0, 0, store.get());
  EXPECT_TRUE(plain.wmiTime.empty());
  EXPECT_EQ(plain.item0A, 0u);
  EXPECT_TRUE(plain.extraText.empty());
}

// Both user fields follow the user-name item the configuration manager
// keeps and both flag words the clock item, read once for the line.
TEST_F(SessionBlockTest, UserFieldsAndFlagWordsFollowTheirItems) {
  constexpr uint64_t kClockBit = 1ull << 37;
  struct Case {
    bool userNames;
    uint32_t clockMode;
    const char16_t* user;
    bool clockBit;
  } cases[] = {
      {true, 1, u"NT_AUTHORITY\\SYSTEM", true},
      {false, 2, u"DISABLED", true},
      {true, 0, u"NT_AUTHORITY\\SYSTEM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.userNames << " " << c.clockMode);
    auto init = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
    init->Set<bool>(0x01012022, c.userNames);
    store->Set<uint32_t>(0x0400972C, c.clockMode);
    UtilTest::ConfigManagerScope manager(store.get(), init.get());
    EventOperation creation(std::make_unique<WmiProcessEvent>(0));
    const GenericLineValues values = CollectGenericLineValues(creation, 0, 0, store.get());
    EXPECT_EQ(values.user, c.user);
    EXPECT_EQ(values.remoteUser, c.user);
    EXPECT_EQ((values.processFlags & kClockBit) != 0, c.clockBit);
    EXPECT_EQ((values.lineFlags & kClockBit) != 0, c.clockBit);
  }
}

// --- The detection code of a line.

TEST(LineDetectionCode, OwnCodeThenReasonThenPlaceholder) {
  struct Case {
    uint32_t detection;
    uint32_t reason;
    uint32_t expected;
  } cases[] = {
      // clang-format off
      {0x01243A70, 9, 0x01243A70},
      {0x796ED8, 0, 0x796ED8},  // no records: the placeholder itself
      {0x14E70A2, 0, 0x14E70A2},
      {0x14E70A2, 77, 77},
      {0, 55, 55},
      {0, 0, 0},
      // clang-format on
  };
  for (const Case& c : cases) {
    EventOperation operation(std::make_unique<SessionEvent>());
    operation.SetDetectionCode(c.detection);
    operation.SetReasonCode(c.reason);
    EXPECT_EQ(GetLogDetectionCode(operation), c.expected) << std::hex << c.detection << " " << c.reason;
  }
}

}  // namespace
}  // namespace LogTest
