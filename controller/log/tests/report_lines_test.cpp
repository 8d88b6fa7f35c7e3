// The report lines of the exports: the thread and process pickers by
// notification code, the kind-556 state value and record type by the
// event's log state, the kind-555 event time by the host's time source, the
// kind-1100 line and the report time it stores, and the operation ids below
// and above the version gate.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controller/log/event_log_map.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_seams.h"
#include "controller/log/report_lines.h"
#include "controller/operations/operation_services.h"
#include "controller/util/text/text_encoding.h"
#include "host/notification_object.h"
#include "host/report_sink.h"
#include "hostapi/notification_object_service.h"
#include "host/tests/ol_event_writer.h"
#include "host/time_service.h"
#include "log_test_support.h"
#include "platform/os/manual_clock.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;

// Splits at every ';', even inside a value, so a text holding a ';' adds a field. A trailing line
// end is dropped first, and an empty line gives one empty field.
std::vector<std::string> Split(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(';', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// The wide flag chooses SetNumber64; otherwise the value is cut to 32 bits and set with SetNumber.
struct Value {
  const char16_t* name;
  uint64_t value;
  bool wide = false;  // a 64-bit value
};

VexoPtr<NotificationObject> Notification(uint32_t code, std::vector<Value> values) {
  auto notification = NotificationObject::Make(code);
  for (const Value& value : values) {
    if (value.wide) {
      notification->SetNumber64(value.name, value.value);
    } else {
      notification->SetNumber(value.name, static_cast<uint32_t>(value.value));
    }
  }
  return notification;
}

// The notification code decides which TID/PID pair is read. For codes 0x00200001/2/19 the
// InterceptionEvent value decides: 11001 and 10011 take the Process pair, 11005 takes the Parent
// pair when present and the Interception pair otherwise, and any other value gives 0. Unlisted
// codes give 0 even with every value present.
TEST(ReportPickers, ThreadAndProcessIdsByNotificationCode) {
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<Value> values;
    uint64_t tid;
    uint64_t pid;
  };
  const std::vector<Value> all = {{u"InterceptionTID", 11}, {u"InterceptionPID", 12},  {u"ProcessTID", 21},
                                  {u"ProcessPID", 22},      {u"ParentProcessTID", 31}, {u"ParentProcessPID", 32}};
  const Case cases[] = {
      {"interception", 0x01018001, all, 11, 12},
      {"process creation 11001",
       0x00200001,
       {{u"InterceptionEvent", 11001}, {u"ProcessTID", 21}, {u"ProcessPID", 22}},
       21,
       22},
      // clang-format off
      {"10011: interception else process", 0x00200002, {{u"InterceptionEvent", 10011}, {u"ProcessTID", 21},
                                                         {u"ProcessPID", 22}}, 21, 22},
      {"11005 without parent values", 0x00200001, {{u"InterceptionEvent", 11005}, {u"InterceptionTID", 11},
                                                   {u"InterceptionPID", 12}, {u"ProcessTID", 21}}, 11, 12},
      {"11005 with parent values", 0x00200019, {{u"InterceptionEvent", 11005}, {u"ParentProcessTID", 31},
                                                {u"ParentProcessPID", 32}, {u"InterceptionTID", 11}}, 31, 32},
      {"other interception event", 0x00200001, {{u"InterceptionEvent", 9}, {u"ProcessTID", 21}}, 0, 0},
      {"URL", 0x00200018, all, 21, 22},
      {"network, 64-bit", 0x0020001E, {{u"TID", 0x100000001ull, true}, {u"PID", 0x200000002ull, true}},
       // clang-format on
       0x100000001ull,
       0x200000002ull},
      {"WMI: the client's parent", 0x0020002C, {{u"ClientParentProcessId", 44}, {u"InterceptionTID", 11}}, 0, 44},
      {"logon: the 64-bit process id", 0x00200053, {{u"ProcessId", 55, true}}, 0, 55},
      {"AMSI", 0x00200040, all, 11, 12},
      {"behaviour code", 0x11030001, all, 11, 12},
      {"behaviour code without the values", 0x11030001, {}, 0, 0},
      {"behaviour code 0x11020004", 0x11020004, {{u"InterceptionPID", 7}}, 0, 7},
      {"unlisted code", 0x00200099, all, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto notification = Notification(c.code, c.values);
    EXPECT_EQ(PickEventTid(notification.get()), c.tid);
    EXPECT_EQ(PickEventPid(notification.get()), c.pid);
  }
  // A null notification gives 0 for both picks.
  EXPECT_EQ(PickEventTid(nullptr), 0u);
  EXPECT_EQ(PickEventPid(nullptr), 0u);
}

// The writer's header holds pid 6000 and tid 7. Operation 10001 reads those, while 11001 reads the
// last of the repeated items 5 and 4 (0x72, 0x62), not the first (0x71, 0x61).
TEST(ReportPickers, BehaviourRecordGivesItsHeaderOrTheLastItemOfAProcessCreation) {
  using Vexo::Host::Testing::OLEventWriter;
  struct Case {
    uint32_t operationId;
    uint64_t tid;
    uint64_t pid;
  };
  for (const Case& c : {Case{10001, 7, 6000}, Case{11001, 0x72, 0x62}}) {
    SCOPED_TRACE(c.operationId);
    OLEventWriter record(0, c.operationId, 6000, 7);
    record.Number64(5, 0x71).Number64(4, 0x61).Number64(5, 0x72).Number64(4, 0x62);
    auto notification = NotificationObject::Make(0x00200014);
    notification->SetBytes(u"OLEvent", record.Bytes());
    EXPECT_EQ(PickEventTid(notification.get()), c.tid);
    EXPECT_EQ(PickEventPid(notification.get()), c.pid);
  }
  // A code this test treats like 0x00200014 but made without OLEvent bytes gives 0.
  EXPECT_EQ(PickEventTid(NotificationObject::Make(0x00200015).get()), 0u);
}

// Supplies the host time service that the report writers reach through the installed operation
// services.
class HostTimes final : public OperationServices {
 public:
  HostTimeService* TimeService() override { return service.get(); }
  VexoPtr<Vexo::Host::TimeService> service = Vexo::Host::TimeService::Create(std::make_shared<Vexo::Host::CallLog>());
};

// SetUp resets the cached session-block version so each test reads the agent version anew.
// TearDown undoes the installs in reverse and closes event-log map use, so a test that opened the
// map does not carry it into the next.
class ReportLinesTest : public LogTestBase {
 protected:
  void SetUp() override {
    LogTestBase::SetUp();
    ResetSessionBlockVersionForTesting();
    InstallOperationServices(&services);
    InstallLogObject(log.get());
  }
  void TearDown() override {
    InstallLogObject(nullptr);
    CloseEventLogMapUse();
    InstallOperationServices(nullptr);
    ResetSessionBlockVersionForTesting();
    LogTestBase::TearDown();
  }

  // Pins the current time; the expected texts show it as 01/01/2024 00:00:00.
  Vexo::Os::ScopedManualClock clock;
  HostTimes services;
};

TEST_F(ReportLinesTest, Report556WritesTheEventsLogStateAsItsValue) {
  struct Case {
    const char* what;
    bool mapOn;
    std::optional<int32_t> state;  // how the event stands in the map
    uint8_t n;
    std::optional<std::string> value;  // none: no line
    uint32_t recordType;
  };
  const Case cases[] = {
      {"written", true, kEventLogWritten, 1, "1", 0x666},
      {"pending", true, kEventLogPending, 1, "1", 0x666},
      {"not written while pending", true, kEventLogNotWritten, 1, "3", 0x66C},
      {"written without a pending mark", true, kEventLogWrittenUnknown, 4, "6", 0x66C},
      {"not written without a pending mark", true, kEventLogNotWrittenUnknown, 1, std::nullopt, 0},
      {"absent", true, std::nullopt, 1, "-1", 0x666},
      {"map off", false, std::nullopt, 1, "-1", 0x666},
  };
  uint64_t eventId = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vexo::Agent::ResetAgentForTesting();
    services.service->SetEventTimeSource(3);
    // A fresh event id per case keeps map entries from earlier cases out of this one.
    ++eventId;
    // The stamp lies 10,000,000 ticks of 100 ns, one second, before the default time, which is why
    // field 4 reads 12/31/2023 23:59:59.
    services.service->StageEventStamp(eventId, Vexo::Os::ManualClock::kDefaultFileTime - 10'000'000);
    if (c.mapOn) {
      OpenEventLogMapUse();
    } else {
      CloseEventLogMapUse();
    }
    if (c.state) {
      switch (*c.state) {
        case kEventLogPending:
          EnterPendingEventLog(eventId);
          break;
        case kEventLogWritten:
          EnterPendingEventLog(eventId);
          MarkEventLogged(eventId, true);
          break;
        case kEventLogNotWritten:
          EnterPendingEventLog(eventId);
          MarkEventNotLogged(eventId);
          break;
        case kEventLogWrittenUnknown:
          MarkEventLogged(eventId, true);
          break;
        case kEventLogNotWrittenUnknown:
          MarkEventNotLogged(eventId);
          break;
      }
      // Confirms the map calls above produced the intended state before the line is written.
      ASSERT_EQ(GetEventLogState(eventId), *c.state);
    }
    // The text "note;1" holds a ';', so it fills fields 2 and 3.
    WriteReport556(*log, eventId, u"note;1", c.n);
    const auto lines = Lines();
    if (!c.value) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].recordType, c.recordType);
    const std::vector<std::string> fields = Split(lines[0].text);
    ASSERT_EQ(fields.size(), 6u);  // the text brings its own ';'
    EXPECT_EQ(fields[0], "556");
    EXPECT_EQ(fields[2], "note");
    EXPECT_EQ(fields[3], "1");
    EXPECT_EQ(fields[4], "12/31/2023 23:59:59.0000000");
    EXPECT_EQ(fields[5], *c.value);
  }
}

// Kinds 556 and 555 need the host's time of the event: no line (and no
// delivery request) when the host's time service holds none for it; kind
// 555 neither without the service.
TEST_F(ReportLinesTest, Reports556And555WriteNothingWhenTheHostGivesNoTimeForTheEvent) {
  const struct {
    const char* what;
    bool timeService;
    bool kind555;
  } cases[] = {
      // The lookup fails (the host keeps the current time from then on).
      {"556, unknown to the host", true, false},
      {"555, unknown to the host", true, true},
      {"555, no time service", false, true},
  };
  services.service->SetEventTimeSource(3);
  uint64_t eventId = 9990;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vexo::Agent::ResetAgentForTesting();
    InstallOperationServices(c.timeService ? &services : nullptr);
    if (c.kind555) {
      // The ids run from 9991; the first case, kind 556, uses 9991, which is written again after
      // the loop.
      WriteReport555(*log, u"a", u"b", u"c", 1, ++eventId, nullptr);
    } else {
      WriteReport556(*log, ++eventId, u"x", 0);
    }
    EXPECT_TRUE(Lines().empty());
    // A line that is not written makes no delivery request either.
    EXPECT_TRUE(Vexo::Agent::DeliveryRequests().empty());
  }
  // The time the host kept at the failed lookup is found the next time.
  Vexo::Agent::ResetAgentForTesting();
  InstallOperationServices(&services);
  // Event 9991 is now found with the current time kept at its failed lookup. It has no map entry,
  // so the value is -1.
  WriteReport556(*log, 9991, u"x", 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, 0x666u);
  EXPECT_EQ(lines[0].text, "556;01/01/2024 00:00:00.0000000;x;01/01/2024 00:00:00.0000000;-1\n");
}

// Without the host's time service the event-time lookup of kind 556
// succeeds with both times 0: the line is written, the event's log time of 0
// given as the current time, as the log time text gives it.
TEST_F(ReportLinesTest, Report556WithoutTimeServiceIsWrittenWithTimeZeroForTheEvent) {
  InstallOperationServices(nullptr);
  WriteReport556(*log, 9995, u"x", 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, 0x666u);
  EXPECT_EQ(lines[0].text, "556;01/01/2024 00:00:00.0000000;x;01/01/2024 00:00:00.0000000;-1\n");
}

// From agent version 03.21.00.0001 the report sink gets the kind-555 line as
// it was sent, with its line end, and the text c.
TEST_F(ReportLinesTest, Report555HandsTheSentLineWithItsLineEndToTheReportSink) {
  // The version cache is reset after setting the version so that 03.21.00.0001 is read.
  SetAgentVersion(u"03.21.00.0001");
  ResetSessionBlockVersionForTesting();
  auto sink = Vexo::Host::ReportSink::Create(std::make_shared<Vexo::Host::CallLog>());
  log->SetReportSink(VexoPtr<IVexoInterface>(static_cast<DetectionReportSink*>(sink.get())));
  services.service->SetEventTimeSource(3);
  services.service->StageEventStamp(75, Vexo::Os::ManualClock::kDefaultFileTime);
  WriteReport555(*log, u"a", u"b", u"c text", 9, 75, nullptr);
  // Detaches the sink from the log before the checks.
  log->SetReportSink(nullptr);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].text.back(), '\n');
  const auto reports = sink->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].eventId, 75u);
  EXPECT_EQ(Utf16ToUtf8(reports[0].ruleId), lines[0].text);
  EXPECT_TRUE(reports[0].ioaId.empty());
  EXPECT_EQ(reports[0].json, u"c text");
  EXPECT_TRUE(reports[0].processIds.empty());
}

// With source 2, field 5 is the staged stamp (23:59:59 plus 1234 ticks) shown in whole seconds
// with no fraction. With source 3, field 5 is the current time with milliseconds. Field 7 is the
// current time in both cases.
TEST_F(ReportLinesTest, Report555TakesTheEventTimeWithoutMillisecondsOnlyFromTheHostsClock) {
  struct Case {
    uint32_t source;
    std::string eventIso;
    std::string isoNow;
  };
  const Case cases[] = {
      {2, "2023-12-31T23:59:59+00:00", "2024-01-01T00:00:00.000+00:00"},
      {3, "2024-01-01T00:00:00.000+00:00", "2024-01-01T00:00:00.000+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Vexo::Agent::ResetAgentForTesting();
    services.service->SetEventTimeSource(c.source);
    services.service->StageEventStamp(70 + c.source, Vexo::Os::ManualClock::kDefaultFileTime - 10'000'000 + 1234);
    // Because "a;" holds a ';', field 2 is "a", field 3 is empty and "b" moves to field 4, making
    // 14 fields.
    WriteReport555(*log, u"a;", u"b", u"c text", 9, 70 + c.source, nullptr);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].recordType, 0x666u);
    const std::vector<std::string> fields = Split(lines[0].text);
    ASSERT_EQ(fields.size(), 14u);  // "a;" brings one more
    EXPECT_EQ(fields[0], "555");
    EXPECT_EQ(fields[2], "a");
    EXPECT_EQ(fields[4], "b");
    EXPECT_EQ(fields[5], c.eventIso);
    EXPECT_EQ(fields[6], Base64EncodeString("c text"));
    EXPECT_EQ(fields[7], c.isoNow);
    EXPECT_EQ(fields[9], "9");
    // Below the version gate the ids stay 0.
    EXPECT_EQ(fields[10] + fields[11] + fields[12] + fields[13], "0000");
    // A written kind-555 line comes with a delivery request.
    EXPECT_FALSE(Vexo::Agent::DeliveryRequests().empty());
  }
}

// With the switch item off, only item 0x01012054 is written. With it on, 0x01012053 is written
// first. Every write uses scope 0.
TEST_F(ReportLinesTest, Report1100StoresTheReportTimeOnlyWhileItsSwitchIsOn) {
  struct Case {
    bool reportSwitch;
    std::vector<uint32_t> writtenItems;
  };
  for (const Case& c : {Case{false, {0x01012054}}, Case{true, {0x01012053, 0x01012054}}}) {
    SCOPED_TRACE(c.reportSwitch);
    Vexo::Agent::ResetAgentForTesting();
    // Clears earlier writes so the list holds only this case's writes.
    store->ClearWrites();
    store->Set<bool>(0x0101203D, c.reportSwitch);
    WriteReport1100(*log, u"a", u"b", u"c", u"d", 42);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::vector<std::string> fields = Split(lines[0].text);
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields[0], "1100");
    EXPECT_EQ(fields[2] + fields[3] + fields[4], "abc");
    EXPECT_EQ(fields[5], Base64EncodeString("d"));
    std::vector<uint32_t> items;
    for (const auto& write : store->Writes()) {
      items.push_back(write.item);
      EXPECT_EQ(write.scope, 0);
    }
    EXPECT_EQ(items, c.writtenItems);
  }
}

// A process of the history as the session sources give it.
class HistoryProcess final : public SessionProcess {
 public:
  // Adds 1000, so thread 5 of the held notification becomes the expected 1005.
  uint32_t ThreadValue(uint32_t threadId) override { return threadId + 1000; }
  uint32_t SessionId() override { return 3; }
  uint32_t TreeId() override { return 77; }
  std::unique_ptr<SessionProcess> Related() override { return nullptr; }
  uint64_t Uid() override { return 0xABCDEF; }
  uint64_t StartTime() override { return 0; }
};

class HistorySources final : public ProcessSessionSources {
 public:
  bool HasUidCache() override { return true; }
  bool HasSessionIdTable() override { return true; }
  bool HasProcessTree() override { return true; }
  bool HasHistory() override { return true; }
  // Records each asked process id; only 600, the held notification's InterceptionPID, finds a
  // process.
  std::unique_ptr<SessionProcess> ProcessById(uint32_t processId) override {
    asked.push_back(processId);
    return processId == 600 ? std::make_unique<HistoryProcess>() : nullptr;
  }
  // Returns session id plus 10, so session 3 gives 13, and keeps the seconds it was passed for the
  // check after the loop.
  uint16_t SessionShortId(uint32_t sessionId, int64_t seconds) override {
    shortIdSeconds = seconds;
    return static_cast<uint16_t>(sessionId + 10);
  }
  std::vector<uint32_t> asked;
  int64_t shortIdSeconds = 0;
};

class NotificationObjects final : public Vexo::VexoObject<NotificationObjects, NotificationObjectService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<NotificationObjectService>>;
  uint32_t RegisterFieldList(IEVMGRLibrarian*, uint32_t, const IEVMGRLibrarian::Libri*, uint32_t) override { return 0; }
  uint32_t RemoveFieldList(IEVMGRLibrarian*, uint32_t) override { return 0; }
  // Only event 88 has an object. A reference is added before the held object is returned; any
  // other id gives null.
  IVexoInterface* ObjectOfEventId(uint64_t eventId) override {
    if (eventId != 88 || held == nullptr) return nullptr;
    held->AddRef();
    return held.get();
  }
  IVexoInterface* ObjectOfNotification(HostNotification*) override { return nullptr; }
  VexoPtr<NotificationObject> held;
};

// At 03.21.00.0000 the answer is false with all ids 0. From 03.21.00.0001 the ids are taken from
// the history: thread 1005, tree 77, short session 13, uid 0xABCDEF.
TEST_F(ReportLinesTest, OperationIdsComeFromTheHistoryFromVersion0321) {
  HistorySources sources;
  ProcessSessionSources* previous = InstallProcessSessionSources(&sources);
  auto objects = VexoPtr<NotificationObjects>::Adopt(new NotificationObjects());
  objects->held = Notification(0x01018001, {{u"InterceptionTID", 5}, {u"InterceptionPID", 600}});
  services.service->StageEventStamp(88, Vexo::Os::ManualClock::kDefaultFileTime);

  struct Case {
    const char16_t* version;
    bool answer;
    OperationIds expected;
  };
  const Case cases[] = {
      {u"03.21.00.0000", false, {}},
      {u"03.21.00.0001", true, {1005, 77, 13, 0xABCDEF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.version));
    SetAgentVersion(c.version);
    ResetSessionBlockVersionForTesting();
    OperationIds ids;
    EXPECT_EQ(GetOperationIdsFromUid(ids, 88, objects.get()), c.answer);
    EXPECT_EQ(ids.threadValue, c.expected.threadValue);
    EXPECT_EQ(ids.treeId, c.expected.treeId);
    EXPECT_EQ(ids.shortSessionId, c.expected.shortSessionId);
    EXPECT_EQ(ids.processUid, c.expected.processUid);
  }
  // 1,704,067,200 is 2024-01-01 00:00:00 UTC in Unix seconds, which is the staged stamp of event
  // 88.
  EXPECT_EQ(sources.shortIdSeconds, 1'704'067'200);
  // An event the host has no object of: ids stay 0, the answer is true.
  services.service->StageEventStamp(89, Vexo::Os::ManualClock::kDefaultFileTime);
  OperationIds none;
  // Event 89 has a stamp but no object, so the answer is true and the ids stay 0.
  EXPECT_TRUE(GetOperationIdsFromUid(none, 89, objects.get()));
  EXPECT_EQ(none.treeId, 0u);
  // A uid the host holds no time for, and no time service: false, the ids
  // untouched.
  OperationIds untouched{7, 8, 9, 10};
  // Event 91 has no staged stamp, and event 90 is asked with no time service installed; both
  // answer false and leave the ids as they were.
  EXPECT_FALSE(GetOperationIdsFromUid(untouched, 91, objects.get()));
  InstallOperationServices(nullptr);
  EXPECT_FALSE(GetOperationIdsFromUid(untouched, 90, objects.get()));
  InstallOperationServices(&services);
  EXPECT_EQ(untouched.threadValue, 7u);
  EXPECT_EQ(untouched.treeId, 8u);
  EXPECT_EQ(untouched.shortSessionId, 9u);
  EXPECT_EQ(untouched.processUid, 10u);
  // Puts back the sources that were installed before the test.
  InstallProcessSessionSources(previous);
}

}  // namespace
}  // namespace LogTest
