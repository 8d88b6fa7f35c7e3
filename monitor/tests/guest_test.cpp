#include "monitor/guest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/simple_serializable.h"
#include "hostapi/diagnostic.h"
#include "monitor/system_event_reader.h"
#include "monitor/tests/monitor_fixture.h"

namespace Vexo::Monitor {
namespace {

using Testing::kMondayUnix;
using Testing::MondayAt;
using UInt = VexoInterfaceInPlace<CSimpleSerializable<uint32_t>>;

// ---- life cycle ----

class GuestTest : public Testing::MonitorFixture {};

TEST_F(GuestTest, InterfacesStateAndIdentity) {
  CModOLGuest& guest = Guest();
  void* out = nullptr;
  // A null out pointer is refused before any lookup is made.
  EXPECT_EQ(guest.QueryInterface(IConfigurable::kIid, nullptr), VEXO_E_INVALIDARG);
  // out is preset to a non-null value to show that the call clears it while the configurable part
  // does not yet exist.
  out = &guest;
  EXPECT_EQ(guest.QueryInterface(IConfigurable::kIid, &out), VEXO_E_NULL_OBJECT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(guest.QueryInterface(VexoIID{1, 2, 3, 4}, &out), VEXO_E_NOINTERFACE);
  // Start fails while the guest is only created.
  EXPECT_FALSE(guest.Start(0));  // before Initialize

  uint32_t state = 0;
  IVexoPluginInfo* info = nullptr;
  ASSERT_TRUE(guest.GetPluginInfo(&info));
  EXPECT_TRUE(info->GetState(&state));
  EXPECT_EQ(state, kGuestStateCreated);
  EXPECT_EQ(info->GetObjectId(), 0x04026000u);
  EXPECT_EQ(guest.GetObjectId(), 0x04026000u);
  // In the created state, both the guest and its info object answer 0xFFFFFFFF as the last error.
  EXPECT_EQ(guest.GetLastError(), 0xFFFFFFFFu);
  EXPECT_EQ(info->GetLastError(), 0xFFFFFFFFu);
  EXPECT_EQ(std::u16string(guest.GetName()), u"KVANModOL.dll");

  // A null host is refused, and a repeated Initialize keeps the same configuration object.
  EXPECT_FALSE(guest.Initialize(nullptr));
  ASSERT_TRUE(guest.Initialize(HostStandIn().Interface()));
  CModOLCfgMgr* first = guest.Config();
  ASSERT_TRUE(guest.Initialize(HostStandIn().Interface()));
  EXPECT_EQ(guest.Config(), first);  // kept and linked again
  info->GetState(&state);
  EXPECT_EQ(state, kGuestStateInitialized);
  EXPECT_TRUE(guest.Start(0));
  // A second Start while started fails and leaves the state at Started.
  EXPECT_FALSE(guest.Start(0));
  info->GetState(&state);
  EXPECT_EQ(state, kGuestStateStarted);

  const VexoIID ids[] = {IVexoGuest::kIid, IVexoServiceEvents::kIid, IConfigurable::kIid, IDiagnostic::kIid,
                         IModOLTelemetry::kIid};
  // Each of the five interfaces is answered with a reference, which is released at once.
  for (const VexoIID& id : ids) {
    IVexoInterface* answer = nullptr;
    ASSERT_EQ(guest.QueryInterface(id, reinterpret_cast<void**>(&answer)), VEXO_OK);
    ASSERT_NE(answer, nullptr);
    answer->Release();
  }
  EXPECT_TRUE(guest.Stop());  // no threads: at once
  info->GetState(&state);
  EXPECT_EQ(state, kGuestStateInitialized);
  // Finalize returns the guest to Created and drops the configuration object, so Config() answers
  // null.
  EXPECT_TRUE(guest.Finalize());
  info->GetState(&state);
  EXPECT_EQ(state, kGuestStateCreated);
  EXPECT_EQ(guest.Config(), nullptr);
}

TEST_F(GuestTest, ServiceStartWithMonitoringOffSendsTheStateRecordsOnly) {
  // Only the two module state records are sent: type 1 at service start and type 2 at pre-stop.
  StartedGuest().OnServiceInitEnd();
  Settle();
  Guest().OnServicePreStop();
  const auto sent = HostStandIn().Records().Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->GetCode(), kModuleStateRecordCode);
  EXPECT_EQ(sent[0]->Number(u"Type"), 1u);
  EXPECT_EQ(sent[0]->Third(), 1u);
  EXPECT_EQ(sent[1]->Number(u"Type"), 2u);
}

TEST_F(GuestTest, AStateRecordTheHostRefusesIsNotSent) {
  StartedGuest();
  HostStandIn().Records().SetAccepted(false);
  EXPECT_FALSE(Guest().SendModuleStateRecord(1));
  EXPECT_TRUE(HostStandIn().Records().Sent().empty());
}

// The host reads and applies the module's items on its own threads while
// the service stops: every call finishes, those after the stop without the
// host-side object.
TEST_F(GuestTest, ItemCallsInFlightDuringStop) {
  StartedGuest();
  CModOLCfgMgr& config = Config();
  std::atomic<bool> done{false};
  std::atomic<uint32_t> calls{0};
  std::vector<std::thread> hosts;
  for (int index = 0; index < 4; ++index) {
    // Even-numbered threads apply an item and odd-numbered ones read one, so both kinds of call
    // overlap Stop.
    hosts.emplace_back([&, apply = index % 2 == 0] {
      while (!done.load()) {
        UInt value{1};
        if (apply) {
          config.ApplyItem(0, 0, kItemReserved2, value.AsInterface());
        } else {
          config.GetItem(0, kItemRetentionValue, value.AsInterface());
        }
        calls.fetch_add(1);
      }
    });
  }
  while (calls.load() < 200) std::this_thread::yield();
  // Stop runs only after 200 calls have finished, and the threads go on for another 200, so calls
  // land both before and after it.
  EXPECT_TRUE(Guest().Stop());
  const uint32_t atStop = calls.load();
  while (calls.load() < atStop + 200) std::this_thread::yield();
  done = true;
  for (std::thread& host : hosts) host.join();

  // GetItem overwrites the 5, which shows the default 0 is really delivered.
  UInt value{5};
  EXPECT_EQ(config.ApplyItem(0, 0, kItemReserved2, value.AsInterface()), VEXO_E_AGENT_INTERFACE);
  EXPECT_EQ(config.GetItem(0, kItemRetentionValue, value.AsInterface()), VEXO_OK);  // its default
  EXPECT_EQ(value.GetValue(), 0u);
}

// ---- System event log ----

Os::SystemLogEvent Event(uint64_t recordId, const char16_t* provider, uint16_t id, uint64_t fileTime,
                         std::vector<std::pair<std::u16string, uint32_t>> data = {},
                         std::optional<uint16_t> qualifiers = std::nullopt) {
  // Builds one scripted log event. Its time is in 100-nanosecond units since 1601, its data are
  // named 32-bit values, and its qualifiers are set only when given.
  Os::SystemLogEvent event;
  event.recordId = recordId;
  event.provider = provider;
  event.eventId = id;
  event.qualifiers = qualifiers;
  event.timeCreated = fileTime;
  event.data = std::move(data);
  return event;
}

constexpr char16_t kGeneral[] = u"Microsoft-Windows-Kernel-General";
constexpr char16_t kPower[] = u"Microsoft-Windows-Kernel-Power";
constexpr char16_t kTroubleshooter[] = u"Microsoft-Windows-Power-Troubleshooter";

struct KindCase {
  const char* name;
  Os::SystemLogEvent event;
  uint32_t type;
  uint32_t bootMode;
};

TEST(SystemEventKinds, TypesFromProviderIdQualifiersAndTargetState) {
  const uint64_t t = MondayAt(7, 0);
  // Each case gets its own scoped log holding one event, with marker 0. A TargetState of 4 keeps
  // type 3, 5 gives 5 and 6 gives 6, and a missing TargetState falls back to the base type.
  // Qualifiers 0x8000 turn id 12 into 0x8000000C, which gives type 0 with no BootMode read.
  const KindCase cases[] = {
      {"shutdown", Event(1, kGeneral, 13, t), 1, 0},
      {"boot with its mode", Event(1, kGeneral, 12, t, {{u"BootMode", 2}}), 2, 2},
      {"sleep", Event(1, kPower, 42, t, {{u"TargetState", 4}}), 3, 0},
      {"hibernate", Event(1, kPower, 42, t, {{u"TargetState", 5}}), 5, 0},
      {"sleep without a target state", Event(1, kPower, 42, t), 3, 0},
      {"entering sleep", Event(1, kPower, 506, t), 3, 0},
      {"leaving sleep", Event(1, kPower, 507, t), 4, 0},
      {"wake from sleep", Event(1, kTroubleshooter, 1, t, {{u"TargetState", 4}}), 4, 0},
      {"wake from hibernation", Event(1, kTroubleshooter, 1, t, {{u"TargetState", 6}}), 6, 0},
      {"wake without a target state", Event(1, kTroubleshooter, 1, t), 4, 0},
      {"qualifiers fold into another id", Event(1, kGeneral, 12, t, {}, 0x8000), 0, 0},
  };
  for (const KindCase& c : cases) {
    Os::ScopedSystemEventLog log({c.event});
    SystemEventQueue queue;
    // With marker 0 and a single event, the queue holds exactly that event.
    ASSERT_TRUE(LoadEventLogApi(0, &queue)) << c.name;
    ASSERT_EQ(queue.size(), 1u) << c.name;
    EXPECT_EQ(queue.front().systemEventType, c.type) << c.name;
    EXPECT_EQ(queue.front().bootMode, c.bootMode) << c.name;
    // MondayAt(7, 0), given as file time, comes out as Monday 07:00 in Unix seconds.
    EXPECT_EQ(queue.front().timestamp, kMondayUnix + 7 * 3600) << c.name;
  }
  // Every query, render context and event handle opened across the cases was closed.
  EXPECT_EQ(Os::OpenEventLogHandles(), 0u);
}

TEST(SystemEventKinds, TimestampsTruncateToTheSecond) {
  const uint64_t epoch = Os::kSecondsFrom1601To1970 * Os::kFileTimeUnitsPerSecond;
  // The exact Unix epoch and one unit short of the next second both give 0 seconds.
  for (uint64_t fileTime : {epoch, epoch + 9'999'999}) {
    Os::ScopedSystemEventLog log({Event(1, kGeneral, 13, fileTime)});
    SystemEventQueue queue;
    ASSERT_TRUE(LoadEventLogApi(0, &queue));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().timestamp, 0);
  }
}

class SystemEventReaderTest : public Testing::MonitorFixture {
 protected:
  SystemEventReaderTest() {
    Store().SetBool(0, kItemMonitoringSwitch, true);
    // Events 100 to 104, oldest first. Event 103 comes from a provider the query excludes, so it
    // is never read.
    Os::SetSystemEventLog({
        Event(100, kGeneral, 12, MondayAt(6, 0), {{u"BootMode", 0}}),
        Event(101, kGeneral, 13, MondayAt(6, 30)),
        Event(102, kPower, 42, MondayAt(6, 40), {{u"TargetState", 4}}),
        Event(103, u"Other-Provider", 42, MondayAt(6, 45)),
        Event(104, kTroubleshooter, 1, MondayAt(6, 50), {{u"TargetState", 4}}),
    });
  }

  std::vector<uint32_t> SentTypes() {
    std::vector<uint32_t> types;
    for (const auto& record : HostStandIn().Records().Sent()) {
      // Collects the SystemEventType of each system-event record, in send order.
      if (record->GetCode() == kSystemEventRecordCode) types.push_back(*record->Number(u"SystemEventType"));
    }
    return types;
  }

  // The stored marker item, or empty if it was never written.
  std::optional<uint64_t> Marker() { return Store().Stored<uint64_t>(0, kItemLastSystemEvent); }

  void RunReader() {
    Guest().OnServiceInitEnd();
    Settle();
  }
};

TEST_F(SystemEventReaderTest, FirstRunReportsOnlyTheNewestEvent) {
  StartedGuest();
  RunReader();
  // With no stored marker, only the newest event is sent: 104, a wake of type 4, which then
  // becomes the marker.
  EXPECT_EQ(SentTypes(), (std::vector<uint32_t>{4}));
  EXPECT_EQ(Marker(), 104u);
}

TEST_F(SystemEventReaderTest, NewEventsGoOutOldestFirstAndARestartSendsNothingTwice) {
  // With marker 100, events 101, 102 and 104 are newer and 103 is excluded. They are sent oldest
  // first as types 1, 3 and 4.
  Store().SetUInt64(0, kItemLastSystemEvent, 100);
  StartedGuest();
  RunReader();
  EXPECT_EQ(SentTypes(), (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(Marker(), 104u);
  std::vector<VexoPtr<Host::NotificationObject>> sent;
  for (const auto& record : HostStandIn().Records().Sent()) {
    if (record->GetCode() == kSystemEventRecordCode) sent.push_back(record);
  }
  const std::vector<uint8_t> stamp = sent[1]->Bytes(u"Timestamp").value_or(std::vector<uint8_t>{});
  ASSERT_EQ(stamp.size(), 8u);
  int64_t seconds = 0;
  // The timestamp arrives as eight bytes, lowest first, and the loop folds them from the highest
  // down. sent[1] is event 102, so it must read Monday 06:40.
  for (size_t index = 8; index > 0; --index) seconds = (seconds << 8) | stamp[index - 1];
  EXPECT_EQ(seconds, kMondayUnix + 6 * 3600 + 40 * 60);
  EXPECT_EQ(sent[1]->TypeOf(u"Timestamp"), kHostValueNumber64);
  // Only the boot event reads BootMode, so the shutdown record carries none.
  EXPECT_FALSE(sent[0]->HasValue(u"BootMode"));

  HostStandIn().Records().ClearSent();
  RunReader();  // the next service start
  EXPECT_TRUE(SentTypes().empty());
  EXPECT_EQ(Marker(), 104u);  // written back unchanged
}

TEST_F(SystemEventReaderTest, AFailedSendKeepsTheMarkerAtTheLastRecordSent) {
  Store().SetUInt64(0, kItemLastSystemEvent, 100);
  StartedGuest();
  // With every send answered by an error, the first send fails and the marker stays at 100.
  HostStandIn().Records().SetSendAnswer(0x80000123);
  RunReader();
  EXPECT_EQ(Marker(), 100u);
  HostStandIn().Records().SetSendAnswer(0);
  HostStandIn().Records().SetAccepted(false);  // not wanted: handled all the same
  HostStandIn().Records().ClearSent();
  RunReader();
  EXPECT_TRUE(SentTypes().empty());
  EXPECT_EQ(Marker(), 104u);
}

// Holds the delivery of system-event records until released, so that the
// reader stays in the middle of its run.
class BlockingConsumer final : public Vexo::VexoObject<BlockingConsumer, INotificationConsumer> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<INotificationConsumer>>;

  uint32_t GetObjectId() override { return 0; }
  // Registers for system-event records only.
  uint32_t RegisterNotifications(IdRegistrar* registrar) override {
    registrar->PushBack(&kSystemEventRecordCode);
    return 0;
  }
  uint32_t QueryConsumerOption(uint32_t, uint32_t* value) override {
    *value = 1;
    return 0;
  }
  uint32_t SetConsumerOption(uint32_t, uint32_t) override { return 0; }
  // Counts the arrival and wakes AwaitArrival, then blocks the delivering thread until ReleaseAll.
  uint32_t OnNotification(HostNotification*) override {
    std::unique_lock lock(m_mutex);
    ++m_arrived;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
    return 0;
  }

  void AwaitArrival() {
    std::unique_lock lock(m_mutex);
    // Returns once at least one record is being delivered.
    m_changed.wait(lock, [this] { return m_arrived > 0; });
  }
  void ReleaseAll() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_arrived = 0;
  bool m_released = false;
};

TEST_F(SystemEventReaderTest, ASecondServiceStartDoesNotStartASecondReader) {
  Store().SetUInt64(0, kItemLastSystemEvent, 100);
  auto consumer = VexoPtr<BlockingConsumer>::Adopt(new BlockingConsumer());
  // The consumer is registered before the service start, so the reader's first record blocks
  // inside it.
  HostStandIn().Records().RegisterConsumer(consumer.get());
  StartedGuest().OnServiceInitEnd();
  consumer->AwaitArrival();
  // The reader is now in the middle of its run, held inside its first send.
  EXPECT_TRUE(Guest().SystemEventThreadRunning());
  Guest().OnServiceInitEnd();  // while the first reader runs
  consumer->ReleaseAll();
  Settle();
  // Each event is sent exactly once, so the second service start added no second reader.
  EXPECT_EQ(SentTypes(), (std::vector<uint32_t>{1, 3, 4}));
  HostStandIn().Records().UnregisterConsumer(consumer.get());
}

// ---- retention ----

class RetentionTest : public Testing::MonitorFixture {
 protected:
  // The clock starts at Monday 12:00, with retention mode 1, value 7 and a period of 3600 seconds.
  RetentionTest() : MonitorFixture(MondayAt(12, 0)) {
    Store().SetUInt(0, kItemRetentionMode, 1);
    Store().SetUInt(0, kItemRetentionValue, 7);
    Store().SetUInt(0, kItemRetentionPeriod, 3600);
  }

  void SetLastRetention(int64_t unixSeconds) {
    // The store holds the last retention time in nanoseconds since 1970.
    Store().SetInt64(0, kItemLastRetentionTime, unixSeconds * 1'000'000'000);
  }
  std::optional<uint32_t> Target() { return Store().Stored<uint32_t>(0, kItemRetentionTarget); }
  // The milliseconds left on the retention timer.
  int64_t Remaining() { return HostStandIn().Timers().RemainingMilliseconds(kRetentionTimerKind); }

  const int64_t m_now = kMondayUnix + 12 * 3600;
};

TEST_F(RetentionTest, WithinThePeriodTheTargetIsZeroUntilTheTimerRestoresTheValue) {
  // A last retention 600 s ago, with a 3600 s period, leaves 3000 s. The timer is armed for
  // 3,000,000 ms, and the target stays 0 until it fires.
  SetLastRetention(m_now - 600);
  StartedGuest().OnServiceInitEnd();
  EXPECT_EQ(Target(), 0u);
  EXPECT_EQ(Remaining(), 3'000'000);
  Advance(3'000'000);
  EXPECT_EQ(Target(), 7u);
  // Once the value is restored, no timer is left.
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 0u);
}

TEST_F(RetentionTest, WithoutLastRetentionOrPeriodTheValueIsWrittenAtOnce) {
  StartedGuest().OnServiceInitEnd();
  EXPECT_EQ(Target(), 7u);
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 0u);
  SetLastRetention(m_now - 600);
  // Setting the period to 0 after a recent last retention still writes the value at once.
  Config().ApplyItem(0, 0, kItemRetentionPeriod, UInt{0}.AsInterface());
  Guest().EvaluateRetention();
  EXPECT_EQ(Target(), 7u);
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 0u);
}

TEST_F(RetentionTest, ALastRetentionInTheFutureArmsFromItsChange) {
  StartedGuest().OnServiceInitEnd();
  // A last retention 100 s in the future does not count as within the period when evaluated.
  SetLastRetention(m_now + 100);
  Guest().EvaluateRetention();
  EXPECT_EQ(Target(), 7u);  // not within the period
  EXPECT_EQ(Store().DeliverChange(0, kItemLastRetentionTime), 1u);
  EXPECT_EQ(Target(), 0u);
  // Delivering the change arms the timer for the period plus those 100 s: 3,700,000 ms.
  EXPECT_EQ(Remaining(), 3'700'000);
}

TEST_F(RetentionTest, APeriodBeyondTheTimerLimitIsServedInSteps) {
  // Sixty days is 5,184,000 s. With the last retention a day ago, 5,097,600,000 ms remain, more
  // than a 32-bit millisecond value holds.
  const uint32_t sixtyDays = 60 * 86'400;
  Store().SetUInt(0, kItemRetentionPeriod, sixtyDays);
  SetLastRetention(m_now - 86'400);
  StartedGuest().OnServiceInitEnd();
  EXPECT_EQ(Target(), 0u);
  // The first step is UINT32_MAX rounded down to whole seconds: 4,294,967,000 ms.
  const int64_t firstStep = static_cast<int64_t>(UINT32_MAX / 1000) * 1000;
  EXPECT_EQ(Remaining(), firstStep);
  Advance(static_cast<uint64_t>(firstStep));
  EXPECT_EQ(Target(), 0u);  // still within the period: armed again
  // The rest, 802,633,000 ms, fits in one step and ends the period.
  const int64_t rest = (int64_t{sixtyDays} - 86'400) * 1000 - firstStep;
  EXPECT_EQ(Remaining(), rest);
  Advance(static_cast<uint64_t>(rest));
  EXPECT_EQ(Target(), 7u);
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 0u);
}

TEST_F(RetentionTest, ModeZeroWritesZeroAndCancelsTheTimer) {
  SetLastRetention(m_now - 600);
  StartedGuest().OnServiceInitEnd();
  ASSERT_EQ(HostStandIn().Timers().TimerCount(), 1u);
  // A target of 5 written directly shows that mode 0 overwrites it with 0.
  Store().SetUInt(0, kItemRetentionTarget, 5);
  EXPECT_EQ(Config().ApplyItem(0, 0, kItemRetentionMode, UInt{0}.AsInterface()), VEXO_OK);
  EXPECT_EQ(Target(), 0u);
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 0u);
}

TEST_F(RetentionTest, RestartDropsTheTargetForTenSecondsOnceAtATime) {
  StartedGuest().OnServiceInitEnd();
  ASSERT_EQ(Target(), 7u);
  // The restart worker drops the target to 0 for 10,000 ms: at 9,999 ms it is still 0, and at
  // 10,000 ms the value returns.
  EXPECT_EQ(Guest().StartRetention(), VEXO_OK);
  Settle();  // the worker sleeps
  EXPECT_EQ(Target(), 0u);
  EXPECT_EQ(Guest().StartRetention(), VEXO_OK);  // a second one does nothing
  Advance(9'999);
  EXPECT_EQ(Target(), 0u);
  Advance(1);
  EXPECT_EQ(Target(), 7u);
  // The log is cleared both before and after switching to mode 3, so only the restart's writes are
  // checked.
  HostStandIn().Log().Clear();
  // With retention off a restart writes nothing.
  Config().ApplyItem(0, 0, kItemRetentionMode, UInt{3}.AsInterface());
  HostStandIn().Log().Clear();
  EXPECT_EQ(Guest().StartRetention(), VEXO_OK);
  Settle();
  EXPECT_TRUE(Writes().empty());
}

TEST_F(RetentionTest, StopWaitsForTheWorkerAndNothingWritesAfterIt) {
  SetLastRetention(m_now - 600);
  StartedGuest().OnServiceInitEnd();
  EXPECT_EQ(Guest().StartRetention(), VEXO_OK);
  Settle();
  // Stop runs on its own thread because it waits for the worker, which only finishes when the
  // clock reaches its 10 seconds.
  std::thread stopper([this] { Guest().Stop(); });
  Advance(10'000);  // lets the worker finish; Stop then cancels the timer
  stopper.join();
  EXPECT_EQ(HostStandIn().Timers().TimerCount(), 0u);
  HostStandIn().Log().Clear();
  // A week of clock time later, nothing has been written to the store.
  Advance(7 * 86'400'000ull);
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
}  // namespace Vexo::Monitor

namespace Vexo::Monitor {
namespace {

TEST(TaggedStorage, LargeStorageIsAlignedAndEveryBlockGoesBack) {
  const size_t before = ZTLP_LiveBlocks(kMemoryTag);
  const size_t refused = ZTLP_RefusedFrees();
  {
    // 100 bytes is below 4096, so it takes a plain block; the 5000-byte vector takes the aligned
    // path. Each vector holds one block.
    std::vector<uint8_t, TaggedAllocator<uint8_t>> small(100);
    std::vector<uint8_t, TaggedAllocator<uint8_t>> large(5000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large.data()) % kStorageAlignment, 0u);
    EXPECT_EQ(ZTLP_LiveBlocks(kMemoryTag), before + 2);
    // Growing to 9000 bytes frees the old aligned block through the distance word stored below it,
    // so the block count stays the same.
    large.assign(9000, 1);  // grows: a new block, the old one freed
    EXPECT_EQ(ZTLP_LiveBlocks(kMemoryTag), before + 2);
  }
  EXPECT_EQ(ZTLP_LiveBlocks(kMemoryTag), before);
  // An unchanged count of refused frees shows that each aligned block was freed from the true
  // start of its allocation.
  EXPECT_EQ(ZTLP_RefusedFrees(), refused);
  EXPECT_EQ(AllocateTaggedStorage(0), nullptr);
}

}  // namespace
}  // namespace Vexo::Monitor
