// Events kept for the next notification: a kept event, loaded again, reads
// field for field as a new event of the same notification would; only an
// event nobody else holds is kept; the process information an event holds
// is given back when it is; and threads take and give events at once.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "framework/simple_serializable.h"
#include "host/config_service.h"
#include "host/notification_object.h"
#include "ioa/controller/event_factory.h"
#include "ioa/controller/spare_events.h"
#include "ioa/controller/tests/controller_test_support.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;

constexpr uint32_t kSpareTestAvNotification = 0x200001;
constexpr uint32_t kSpareTestFieldCodes = 256;

// Hands out a token for every process and counts what is held.
class HoldingProcessInfo final : public IProcessInfoSource {
 public:
  bool AcquireProcessInfo(uint64_t processId, ProcessInfo& info) override {
    info.userToken = static_cast<uint32_t>(processId) + 100;
    info.hold = this;
    held.fetch_add(1);
    return true;
  }
  void ReleaseProcessInfo(ProcessInfo& info) override {
    info = ProcessInfo{};
    held.fetch_sub(1);
  }
  bool UpdateProcessInfo(uint64_t, uint32_t) override { return false; }
  void Housekeep(uint64_t) override {}
  std::atomic<int> held{0};
};

// Every field code read with every field type: the status and the value,
// as text, one line each.
template <class T>
void SnapshotOfType(CEventBase& event, uint32_t code, std::vector<std::string>& lines) {
  VexoInterfaceInPlace<CSimpleSerializable<T>> value{T{}};
  const uint32_t status = event.GetValue(code, value.AsInterface());
  std::string text;
  if constexpr (std::is_same_v<T, std::u16string>) {
    for (char16_t unit : value.GetValue()) text += std::to_string(static_cast<uint32_t>(unit)) + ",";
  } else {
    text = std::to_string(static_cast<uint64_t>(value.GetValue()));
  }
  lines.push_back(std::to_string(code) + "/" + typeid(T).name() + ": " + std::to_string(status) + " " + text);
}

std::vector<std::string> FieldSnapshot(CEventBase& event) {
  std::vector<std::string> lines;
  for (uint32_t code = 0; code < kSpareTestFieldCodes; ++code) {
    SnapshotOfType<uint64_t>(event, code, lines);
    SnapshotOfType<uint32_t>(event, code, lines);
    SnapshotOfType<uint16_t>(event, code, lines);
    SnapshotOfType<bool>(event, code, lines);
    SnapshotOfType<std::u16string>(event, code, lines);
  }
  lines.push_back("time " + std::to_string(event.GetEventTime()));
  lines.push_back(std::string("excluded ") + (event.IsExcluded() ? "yes" : "no"));
  return lines;
}

std::vector<uint8_t> TlsBlock() {
  std::vector<uint8_t> block(868, 0);
  block[0] = 5;     // cipher type
  block[8] = 1;     // redirected
  block[10] = 'p';  // redirection parent
  block[560] = 2;   // two fingerprints
  const auto put = [&](size_t entry, uint8_t kind, const char* text) {
    block[560 + 8 + 76 * entry] = kind;
    for (size_t i = 0; text[i] != 0; ++i) block[560 + 14 + 76 * entry + i] = static_cast<uint8_t>(text[i]);
  };
  put(0, 3, "t13d_server");
  put(1, 2, "t13d_client");
  return block;
}

// Records that fill many fields, and records that fill few.
std::vector<std::vector<uint8_t>> SpareTestRecords() {
  return {
      OlEventBuilder(0, 11001, 10, 11, 0x1234)
          .Text(kItemImagePath, u"C:\\Program Files\\Editor\\editor.exe")
          .Text(kItemTargetPath, u"C:\\Windows\\System32\\cmd.exe")
          .Number64(kItemTargetProcessId, 12)
          .Text(kItemCommandLine, u"cmd.exe /c whoami /all")
          .Text(0x16, u"C:\\other\\second.txt")
          .Record(),
      OlEventBuilder(205, 30006, 20, 21, 7)
          .Text(0x03, u"HKLM\\Software\\Run")
          .Text(0x23, u"Updater")
          .Number32(0x27, 4)
          .Bytes(0x24, {0x2A, 0, 0, 0})
          .Record(),
      OlEventBuilder(24, 40031, 30)
          .Number32(0x2D, 2)
          .Number16(0x28, 445)
          .Number16(0x29, 50000)
          .Bytes(0x2A, {10, 0, 0, 1})
          .Bytes(0x2B, {10, 0, 0, 2})
          .Number32(0x2C, 6)
          .Text(0x2E, u"server.example")
          .Bytes(0x2F, {1})
          .Number32(0x32, 3)
          .Text(0x33, u"uid")
          .Text(0x35, u"device id")
          .Text(0x36, u"class")
          .Text(0x37, u"friendly name")
          .Bytes(0x3E, {1})
          .Number32(0x3F, 2)
          .Number32(0x40, 3)
          .Number32(0x41, 4)
          .Record(),
      OlEventBuilder(209, 40031, 40).Bytes(0x42, TlsBlock()).Record(),
      OlEventBuilder(0, 11001, 50).Record(),
      {},  // no record at all
      ProcessCreationRecord(1500, 2500, u"notepad.exe"),
  };
}

class SpareEventsTest : public ::testing::Test {
 protected:
  SpareEventsTest() {
    config->SetBool(0, 0x0101600A, true);  // the TLS fingerprints are read
    environment.processInfo = &processInfo;
    environment.store = static_cast<IConfigTransport*>(config.get());
    environment.ownProcessId = 1000;
  }

  static VexoPtr<Host::NotificationObject> Notification(const std::vector<uint8_t>& record, uint32_t code,
                                                        bool transaction) {
    VexoPtr<Host::NotificationObject> notification = Host::NotificationObject::Make(code);
    notification->SetEventId(77);
    if (!record.empty()) notification->SetBytes(u"OLEvent", record);
    if (transaction) notification->SetBool(u"InterceptionTxF", true);
    return notification;
  }

  // The event of the record through the spares' road; `eventClass` is its
  // class for giving it back.
  VexoPtr<CEventBase> FromSpares(const std::vector<uint8_t>& record, EventClass& eventClass,
                                 uint32_t code = kBehaviourNotification, bool transaction = false,
                                 PathCanonizer* canonizer = nullptr) {
    const VexoPtr<Host::NotificationObject> notification = Notification(record, code, transaction);
    return CreateEventFromNotification(notification.get(), canonizer, factories, environment, spares, eventClass);
  }

  VexoPtr<CEventBase> New(const std::vector<uint8_t>& record, uint32_t code = kBehaviourNotification,
                          bool transaction = false) {
    const VexoPtr<Host::NotificationObject> notification = Notification(record, code, transaction);
    return CreateEventFromNotification(notification.get(), nullptr, factories, environment);
  }

  VexoPtr<Host::ConfigService> config = Host::ConfigService::Create(std::make_shared<Host::CallLog>());
  HoldingProcessInfo processInfo;
  EventEnvironment environment;
  EventFactoryMap factories = EventFactoryMap::Build(true, false, nullptr);
  SpareEvents spares;
};

TEST_F(SpareEventsTest, AKeptEventLoadedAgainReadsAsANewEvent) {
  const std::vector<std::vector<uint8_t>> records = SpareTestRecords();
  for (size_t first = 0; first < records.size(); ++first) {
    for (size_t second = 0; second < records.size(); ++second) {
      SCOPED_TRACE("record " + std::to_string(first) + " then record " + std::to_string(second));
      EventClass eventClass{};
      VexoPtr<CEventBase> used = FromSpares(records[first], eventClass, kBehaviourNotification, first % 2 == 0);
      ASSERT_NE(used, nullptr);
      // What the evaluation leaves on an event: its time, the exclusion and
      // the acting process's information.
      used->SetEventTime(123);
      used->SetExcluded(true);
      // and a field of the class's own written by another reader.
      VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> written{std::u16string(u"D:\\written.txt")};
      ASSERT_EQ(used->SetValue(28, written.AsInterface()), VEXO_OK);
      Ioa::ReadField<uint32_t>(*used, kFieldActingUserToken, 0);
      Ioa::ReadField<uint32_t>(*used, kFieldTargetUserToken, 0);
      const CEventBase* kept = used.get();
      spares.Give(eventClass, std::move(used));
      EXPECT_EQ(processInfo.held.load(), 0);  // given back with the event
      ASSERT_EQ(spares.KeptCount(), 1u);

      VexoPtr<CEventBase> reused = FromSpares(records[second], eventClass);
      ASSERT_EQ(reused.get(), kept);
      EXPECT_EQ(spares.KeptCount(), 0u);
      const VexoPtr<CEventBase> fresh = New(records[second]);
      EXPECT_EQ(FieldSnapshot(*reused), FieldSnapshot(*fresh));
      // Taken events go back, as the controller gives back every event.
      spares.Give(eventClass, std::move(reused));
      EXPECT_EQ(spares.KeptCount(), 1u);
      spares.Clear();
    }
  }
}

TEST_F(SpareEventsTest, AnEventHeldElsewhereIsReleasedNotKept) {
  EventClass eventClass{};
  VexoPtr<CEventBase> event = FromSpares(SpareTestRecords()[0], eventClass);
  const VexoPtr<CEventBase> elsewhere = event;
  spares.Give(eventClass, std::move(event));
  EXPECT_EQ(spares.KeptCount(), 0u);
  // Left as it was for its other holder.
  EXPECT_EQ(Ioa::ReadField<std::u16string>(*elsewhere, kFieldCommandLine), u"cmd.exe /c whoami /all");
}

TEST_F(SpareEventsTest, AClassThatDoesNotResetIsNotKept) {
  EventClass eventClass{};
  VexoPtr<CEventBase> event = FromSpares({}, eventClass, kSpareTestAvNotification);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(eventClass, EventClass::AV);
  spares.Give(eventClass, std::move(event));
  EXPECT_EQ(spares.KeptCount(), 0u);
}

TEST_F(SpareEventsTest, KeepsAtMostItsPlacesAndClearReleasesThem) {
  std::vector<VexoPtr<CEventBase>> events;
  EventClass eventClass{};
  for (size_t i = 0; i < SpareEvents::kKeptEvents + 2; ++i) events.push_back(New(SpareTestRecords()[0]));
  for (VexoPtr<CEventBase>& event : events) spares.Give(EventClass::Orlenda, std::move(event));
  EXPECT_EQ(spares.KeptCount(), SpareEvents::kKeptEvents);
  VexoPtr<CEventBase> taken = FromSpares(SpareTestRecords()[4], eventClass);
  EXPECT_EQ(spares.KeptCount(), SpareEvents::kKeptEvents - 1);
  spares.Clear();
  EXPECT_EQ(spares.KeptCount(), 0u);
  EXPECT_EQ(Ioa::ReadField<uint64_t>(*taken, kFieldProcessId, 0), 50u);
  // The event out while the spares were cleared comes back to its place,
  // which no other event took meanwhile.
  spares.Give(EventClass::Orlenda, New(SpareTestRecords()[0]));
  spares.Give(eventClass, std::move(taken));
  EXPECT_EQ(spares.KeptCount(), 2u);
}

// A kept event taken for a notification reserves its place until it is given
// back; given back while someone else holds it, it is released and its
// place is free again.
TEST_F(SpareEventsTest, AnEventNotKeptFreesThePlaceItWasTakenFrom) {
  for (size_t i = 0; i < SpareEvents::kKeptEvents; ++i) {
    spares.Give(EventClass::Orlenda, New(SpareTestRecords()[0]));
  }
  ASSERT_EQ(spares.KeptCount(), SpareEvents::kKeptEvents);
  for (int round = 0; round < 3; ++round) {
    EventClass eventClass{};
    VexoPtr<CEventBase> taken = FromSpares(SpareTestRecords()[4], eventClass);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(spares.KeptCount(), SpareEvents::kKeptEvents - 1);
    const VexoPtr<CEventBase> elsewhere = taken;
    spares.Give(eventClass, std::move(taken));
    EXPECT_EQ(spares.KeptCount(), SpareEvents::kKeptEvents - 1);
    // A new event takes the freed place.
    spares.Give(EventClass::Orlenda, New(SpareTestRecords()[0]));
    EXPECT_EQ(spares.KeptCount(), SpareEvents::kKeptEvents);
  }
}

// A canonizer that runs out of memory on every path.
class SpareTestFailingCanonizer final : public Vexo::VexoObject<SpareTestFailingCanonizer, PathCanonizer> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<PathCanonizer>>;
  CanonizerText* Canonicalize(const char16_t*, Os::HANDLE) override { throw std::bad_alloc(); }
  CanonizerText* CanonicalizeForProcess(const char16_t*, Os::HANDLE, const char16_t*, uint32_t, uint32_t) override {
    throw std::bad_alloc();
  }
  CanonizerText* Decanonicalize(const char16_t*, const char16_t*) override { return nullptr; }
  Os::HANDLE GetUserToken(const char16_t*) override { return nullptr; }
  CanonizerText* GetOutlookSecureTempFolders(const char16_t*) override { return nullptr; }
  uint32_t QueryState() override { return 0; }
};

// Building the event fails after a kept event was taken: the event goes back
// to its place, the process information it held is given back, and the
// failure reaches the caller.
TEST_F(SpareEventsTest, AFailedBuildGivesTheKeptEventBack) {
  spares.Give(EventClass::Orlenda, New(SpareTestRecords()[0]));
  ASSERT_EQ(spares.KeptCount(), 1u);
  const auto failing = VexoPtr<SpareTestFailingCanonizer>::Adopt(new SpareTestFailingCanonizer());
  EventClass eventClass{};
  EXPECT_THROW(FromSpares(SpareTestRecords()[0], eventClass, kBehaviourNotification, false, failing.get()),
               std::bad_alloc);
  EXPECT_EQ(spares.KeptCount(), 1u);
  EXPECT_EQ(processInfo.held.load(), 0);
  // Every place is still usable.
  for (size_t i = 0; i < SpareEvents::kKeptEvents + 1; ++i) {
    spares.Give(EventClass::Orlenda, New(SpareTestRecords()[0]));
  }
  EXPECT_EQ(spares.KeptCount(), SpareEvents::kKeptEvents);
}

// Threads build, read and give back events at once: each reads what its own
// notification carried.
TEST_F(SpareEventsTest, ThreadsTakeAndGiveEventsAtOnce) {
  constexpr int kSpareTestThreads = 4;
  constexpr int kSpareTestRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSpareTestThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::u16string commandLine = u"tool" + std::u16string(1, static_cast<char16_t>(u'a' + t));
      const std::vector<uint8_t> record = OlEventBuilder(0, 11001, 10 + t).Text(kItemCommandLine, commandLine).Record();
      for (int round = 0; round < kSpareTestRounds; ++round) {
        EventClass eventClass{};
        VexoPtr<CEventBase> event = FromSpares(round % 3 == 0 ? SpareTestRecords()[1] : record, eventClass);
        Ioa::ReadField<uint32_t>(*event, kFieldActingUserToken, 0);
        const std::u16string read = Ioa::ReadField<std::u16string>(*event, kFieldCommandLine);
        if (read != (round % 3 == 0 ? u"" : commandLine)) wrong.fetch_add(1);
        spares.Give(eventClass, std::move(event));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(processInfo.held.load(), 0);
  EXPECT_LE(spares.KeptCount(), static_cast<size_t>(kSpareTestThreads));
}

}  // namespace
}  // namespace Vexo::IoaController
