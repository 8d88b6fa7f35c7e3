// The event base and the behaviour-record event: field access level by
// level, the agent-process test, and what a behaviour record turns into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/simple_serializable.h"
#include "host/config_service.h"
#include "host/notification_object.h"
#include "ioa/controller/event_factory.h"
#include "ioa/controller/event_orlenda.h"
#include "ioa/controller/tests/controller_test_support.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;

constexpr uint64_t kOwnProcess = 1000;

// Counts the housekeeping the events ask for.
class CountingProcessInfo final : public IProcessInfoSource {
 public:
  bool AcquireProcessInfo(uint64_t, ProcessInfo&) override { return false; }
  void ReleaseProcessInfo(ProcessInfo&) override {}
  bool UpdateProcessInfo(uint64_t, uint32_t) override { return false; }
  void Housekeep(uint64_t processId) override { housekept.push_back(processId); }
  std::vector<uint64_t> housekept;
};

template <class T>
T Read(CEventBase& event, uint32_t code, T fallback = T{}) {
  return Ioa::ReadField<T>(event, code, fallback);
}

class BehaviourEventTest : public ::testing::Test {
 protected:
  BehaviourEventTest() {
    environment.processInfo = &processInfo;
    environment.store = static_cast<IConfigTransport*>(config.get());
    environment.ownProcessId = kOwnProcess;
    environment.agentExecutablePath = u"C:\\Program Files\\Vexo\\kvxagent.exe";
  }

  // The event of a notification of code 0x200014 carrying the record.
  VexoPtr<CEventBase> Load(const std::vector<uint8_t>& record, uint64_t eventId = 77) {
    notification = Host::NotificationObject::Make(kBehaviourNotification);
    notification->SetEventId(eventId);
    if (!record.empty()) notification->SetBytes(u"OLEvent", record);
    return Build();
  }
  VexoPtr<CEventBase> Build() {
    const EventFactoryMap factories = EventFactoryMap::Build(true, false, nullptr);
    return CreateEventFromNotification(notification.get(), nullptr, factories, environment);
  }

  VexoPtr<Host::ConfigService> config = Host::ConfigService::Create(std::make_shared<Host::CallLog>());
  CountingProcessInfo processInfo;
  EventEnvironment environment;
  VexoPtr<Host::NotificationObject> notification;
};

TEST_F(BehaviourEventTest, AHeaderOnlyRecordFillsTheHeaderFields) {
  const VexoPtr<CEventBase> event = Load(OlEventBuilder(0x10000 | 24, 40031, 4242, 17, 0xABCDEF).Record());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(Read<uint32_t>(*event, kFieldOperationType), 24u);  // the low 16 bits
  EXPECT_EQ(Read<uint32_t>(*event, kFieldOperationId), 40031u);
  EXPECT_EQ(Read<uint64_t>(*event, kFieldProcessId), 4242u);
  EXPECT_EQ(Read<uint64_t>(*event, kFieldThreadId), 17u);
  EXPECT_EQ(Read<uint64_t>(*event, 29), 0xABCDEFu);
  EXPECT_EQ(Read<uint64_t>(*event, kFieldEventId), 77u);
  EXPECT_EQ(Read<std::u16string>(*event, kFieldTargetPath), u"");
  EXPECT_EQ(notification->OutstandingValues(), 0u);  // the record was given back
}

TEST_F(BehaviourEventTest, ItemsBecomeFields) {
  const VexoPtr<CEventBase> event = Load(OlEventBuilder(0, 11001, 10, 11)
                                             .Text(kItemImagePath, u"C:\\a.exe")
                                             .Text(kItemTargetPath, u"C:\\first.exe")
                                             .Text(kItemTargetPath, u"C:\\second.exe")
                                             .Number64(kItemTargetProcessId, 12)
                                             .Text(kItemCommandLine, u"second.exe /x")
                                             .Text(0x16, u"C:\\other")
                                             .Bytes(0x2A, {10, 0, 0, 1})
                                             .Number16(0x28, 1234)
                                             .Number32(0x2C, 6)
                                             .Bytes(0x3E, {1})
                                             .Text(0x23, u"Run")
                                             .Record());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(Read<std::u16string>(*event, kFieldImagePath), u"C:\\a.exe");
  EXPECT_EQ(Read<std::u16string>(*event, kFieldTargetPath), u"C:\\second.exe");  // the later item wins
  EXPECT_EQ(Read<uint64_t>(*event, kFieldTargetProcessId), 12u);
  EXPECT_EQ(Read<std::u16string>(*event, kFieldCommandLine), u"second.exe /x");
  EXPECT_EQ(Read<std::u16string>(*event, 27), u"C:\\other");
  EXPECT_EQ(Read<std::u16string>(*event, 163), u"10.0.0.1");
  EXPECT_EQ(Read<uint16_t>(*event, 158), 1234);
  EXPECT_EQ(Read<uint32_t>(*event, 36), 6u);
  EXPECT_TRUE(Read<bool>(*event, 31));
  EXPECT_EQ(Read<std::u16string>(*event, 178), u"Run");
}

TEST_F(BehaviourEventTest, TheWalkStopsAtAnItemRunningPastTheRecord) {
  OlEventBuilder builder(0, 11001, 10);
  builder.Text(kItemTargetPath, u"C:\\kept.exe").ItemHeader(kItemCommandLine, 400);
  std::vector<uint8_t> record = builder.Record();
  record.insert(record.end(), {'a', 0, 'b', 0});
  const VexoPtr<CEventBase> event = Load(record);
  EXPECT_EQ(Read<std::u16string>(*event, kFieldTargetPath), u"C:\\kept.exe");
  EXPECT_EQ(Read<std::u16string>(*event, kFieldCommandLine), u"");
}

TEST_F(BehaviourEventTest, InboundNetbiosAndSmbConnectionsAreTurnedAround) {
  const struct {
    uint16_t localPort;
    bool turned;
  } cases[] = {{445, true}, {139, true}, {80, false}};
  for (const auto& c : cases) {
    const VexoPtr<CEventBase> event = Load(OlEventBuilder(24, 40031, 10)
                                               .Number32(0x2D, 2)
                                               .Number16(0x28, c.localPort)
                                               .Number16(0x29, 50000)
                                               .Bytes(0x2A, {10, 0, 0, 1})
                                               .Bytes(0x2B, {10, 0, 0, 2})
                                               .Record());
    EXPECT_EQ(Read<uint16_t>(*event, 158), c.turned ? 50000 : c.localPort);
    EXPECT_EQ(Read<uint16_t>(*event, 159), c.turned ? c.localPort : 50000);
    EXPECT_EQ(Read<std::u16string>(*event, 163), c.turned ? u"10.0.0.2" : u"10.0.0.1");
    EXPECT_EQ(Read<uint32_t>(*event, 156), c.turned ? 1u : 2u);
  }
}

TEST_F(BehaviourEventTest, TlsFingerprintsAreReadWhenTheSwitchIsOn) {
  std::vector<uint8_t> block(868, 0);
  block[0] = 5;    // cipher type
  block[8] = 1;    // redirected
  block[560] = 2;  // two fingerprints: kind 3, then kind 2
  const auto put = [&](size_t entry, uint8_t kind, const char* text) {
    block[560 + 8 + 76 * entry] = kind;
    for (size_t i = 0; text[i] != 0; ++i) block[560 + 14 + 76 * entry + i] = static_cast<uint8_t>(text[i]);
  };
  put(0, 3, "t13d_server");
  put(1, 2, "t13d_client");
  const std::vector<uint8_t> record = OlEventBuilder(209, 40031, 10).Bytes(0x42, block).Record();

  for (const bool on : {true, false}) {
    config->SetBool(0, 0x0101600A, on);
    const VexoPtr<CEventBase> event = Load(record);
    EXPECT_EQ(Read<uint32_t>(*event, 34), 5u);
    EXPECT_TRUE(Read<bool>(*event, 42));
    EXPECT_EQ(Read<std::u16string>(*event, 46), on ? u"t13d_server" : u"");
    EXPECT_EQ(Read<std::u16string>(*event, 45), on ? u"t13d_client" : u"");
  }
  // A short block reads as zero-filled.
  const VexoPtr<CEventBase> shortBlock = Load(OlEventBuilder(209, 40031, 10).Bytes(0x42, {7, 0}).Record());
  EXPECT_EQ(Read<uint32_t>(*shortBlock, 34), 7u);
  EXPECT_EQ(Read<std::u16string>(*shortBlock, 45), u"");
}

TEST_F(BehaviourEventTest, RegistryDataBecomesTextWithItsType) {
  const VexoPtr<CEventBase> number =
      Load(OlEventBuilder(205, 30006, 10).Number32(0x27, 4).Bytes(0x24, {0x2A, 0, 0, 0}).Record());
  EXPECT_EQ(Read<std::u16string>(*number, 179), u"0x0000002A");
  EXPECT_EQ(Read<uint32_t>(*number, 180), 4u);
  const VexoPtr<CEventBase> noData = Load(OlEventBuilder(205, 30006, 10).Number32(0x27, 4).Record());
  EXPECT_EQ(Read<std::u16string>(*noData, 179), u"");
}

TEST_F(BehaviourEventTest, TransactionFlagAndHousekeeping) {
  const std::vector<uint8_t> creation = OlEventBuilder(0, 11001, 10).Record();
  EXPECT_FALSE(Read<bool>(*Load(creation), kFieldTransaction));
  notification = Host::NotificationObject::Make(kBehaviourNotification);
  notification->SetBytes(u"OLEvent", creation);
  notification->SetBool(u"InterceptionTxF", true);
  EXPECT_TRUE(Read<bool>(*Build(), kFieldTransaction));

  Load(OlEventBuilder(kOperationTypeEndProcess, 11002, 31).Record());
  EXPECT_THAT(processInfo.housekept, ::testing::ElementsAre(31u));
}

TEST_F(BehaviourEventTest, WithoutARecordTheEventHasNoOperation) {
  const VexoPtr<CEventBase> event = Load({});
  EXPECT_EQ(Read<uint32_t>(*event, kFieldOperationType), kOperationLast);
  EXPECT_EQ(Read<uint64_t>(*event, kFieldEventId), 77u);
}

TEST_F(BehaviourEventTest, FieldAccessGoesLevelByLevel) {
  const VexoPtr<CEventBase> event = Load(OlEventBuilder(0, 11001, 10).Text(kItemCommandLine, u"cmd").Record());
  // Unknown at every level.
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> number{uint32_t{9}};
  EXPECT_EQ(event->GetValue(22, number.AsInterface()), VEXO_E_NOT_CACHED);
  // A value object of another type than the field: 0, left unchanged.
  EXPECT_EQ(event->GetValue(kFieldCommandLine, number.AsInterface()), VEXO_OK);
  EXPECT_EQ(number.GetValue(), 9u);

  // Settable common and class codes take the value; others are not written.
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> text{std::u16string(u"C:\\canonical")};
  EXPECT_EQ(event->SetValue(kFieldCanonicalImagePath, text.AsInterface()), VEXO_OK);
  EXPECT_EQ(Read<std::u16string>(*event, kFieldCanonicalImagePath), u"C:\\canonical");
  EXPECT_EQ(event->SetValue(28, text.AsInterface()), VEXO_OK);
  EXPECT_EQ(Read<std::u16string>(*event, 28), u"C:\\canonical");
  VexoInterfaceInPlace<CSimpleSerializable<uint64_t>> id{uint64_t{5}};
  EXPECT_EQ(event->SetValue(kFieldProcessId, id.AsInterface()), VEXO_E_NOT_CACHED);
  EXPECT_EQ(Read<uint64_t>(*event, kFieldProcessId), 10u);
  // Without a process-user cache the user tokens read 0.
  EXPECT_EQ(Read<uint32_t>(*event, kFieldActingUserToken, 99), 0u);
}

// A value object of a class derived from the field's holder.
class LabelledText : public CSimpleSerializable<std::u16string> {};

// Value objects of the field's type in every form take and give the field:
// on the stack, on the heap, and of a derived class. The common texts are
// also read and written in place, with the same answers.
TEST_F(BehaviourEventTest, FieldsGoThroughValueObjectsOfEveryFormAndInPlace) {
  const VexoPtr<CEventBase> event = Load(OlEventBuilder(0, 11001, 10).Text(kItemCommandLine, u"cmd /c dir").Record());
  auto heap = VexoPtr<IVexoSerializable>::Adopt(CSimpleSerializable<std::u16string>::Create());
  EXPECT_EQ(event->GetValue(kFieldCommandLine, heap.get()), VEXO_OK);
  EXPECT_EQ(static_cast<CSimpleSerializable<std::u16string>*>(heap.get())->GetValue(), u"cmd /c dir");
  VexoInterfaceInPlace<LabelledText> derived;
  EXPECT_EQ(event->GetValue(kFieldCommandLine, derived.AsInterface()), VEXO_OK);
  EXPECT_EQ(derived.GetValue(), u"cmd /c dir");
  derived.SetValue(u"DOMAIN\\user");
  EXPECT_EQ(event->SetValue(kFieldUser, derived.AsInterface()), VEXO_OK);
  EXPECT_EQ(Read<std::u16string>(*event, kFieldUser), u"DOMAIN\\user");

  ASSERT_NE(event->CommonText(kFieldCommandLine), nullptr);
  EXPECT_EQ(*event->CommonText(kFieldCommandLine), u"cmd /c dir");
  EXPECT_EQ(*event->CommonText(kFieldUser), u"DOMAIN\\user");
  EXPECT_TRUE(event->SetCommonText(kFieldCanonicalTargetPath, u"C:\\T"));
  EXPECT_EQ(Read<std::u16string>(*event, kFieldCanonicalTargetPath), u"C:\\T");
  for (const uint32_t code : std::array<uint32_t, 4>{kFieldProcessId, kFieldOperationType, 27, 28}) {
    EXPECT_EQ(event->CommonText(code), nullptr) << code;
    EXPECT_FALSE(event->SetCommonText(code, u"x")) << code;
  }
  EXPECT_EQ(Read<uint64_t>(*event, kFieldProcessId), 10u);

  // Each text code in place is the field GetValue answers, and only those.
  for (uint32_t code = kFieldImagePath; code <= kFieldUser; ++code) {
    const std::u16string text = u"text of " + Text::Utf8ToUtf16(std::to_string(code));
    ASSERT_TRUE(event->SetCommonText(code, text)) << code;
  }
  for (uint32_t code = 0; code <= 40; ++code) {
    const std::u16string* text = event->CommonText(code);
    ASSERT_EQ(text != nullptr, code >= kFieldImagePath && code <= kFieldUser) << code;
    if (text != nullptr) {
      EXPECT_EQ(*text, u"text of " + Text::Utf8ToUtf16(std::to_string(code))) << code;
      EXPECT_EQ(Read<std::u16string>(*event, code), *text) << code;
      EXPECT_EQ(event->WritableCommonText(code), text) << code;
    }
  }
  EXPECT_EQ(event->CommonText(0xFFFFFFFF), nullptr);
}

// The class of each code, whether the code lies among the host's event
// codes (looked up by offset) or outside them (searched): detection codes at
// both edges of that range and beyond it, and one that names a fixed code
// again (it keeps the fixed class).
TEST(EventFactoryMapTest, CodesInAndAroundTheHostsEventCodes) {
  const std::vector<uint32_t> detections = {0x1FFFFF, 0x2000FF, 0x200100, 0x200040};
  const EventFactoryMap map = EventFactoryMap::Build(true, true, &detections);
  const struct {
    uint32_t code;
    std::optional<EventClass> eventClass;
  } cases[] = {
      // clang-format off
      {0x1FFFFF, EventClass::Inyector}, {0x200000, std::nullopt},         {0x200014, EventClass::Orlenda},
      {0x200040, EventClass::Amsi},     {0x20005B, std::nullopt},         {0x2000FF, EventClass::Inyector},
      {0x200100, EventClass::Inyector}, {0x200101, std::nullopt},         {0x1018001, EventClass::Inyector},
      {0, std::nullopt},                {0xFFFFFFFF, std::nullopt},       {0x200076, EventClass::Firewall},
      // clang-format on
  };
  for (const auto& c : cases) {
    const EventClassRow* row = map.Find(c.code);
    ASSERT_EQ(row != nullptr, c.eventClass.has_value()) << std::hex << c.code;
    if (row != nullptr) {
      EXPECT_EQ(row->eventClass, *c.eventClass) << std::hex << c.code;
    }
  }
  // A map copied keeps its look-ups.
  const EventFactoryMap copy = map;
  ASSERT_NE(copy.Find(0x2000FF), nullptr);
  EXPECT_EQ(copy.Find(0x2000FF)->eventClass, EventClass::Inyector);
}

// A class's table found by code through its index: the row of each code,
// the first of a code named twice, nothing for codes without a row, below
// or beyond the highest.
struct IndexedTableEvent {
  uint64_t first = 1;
  uint32_t second = 2;
  uint32_t again = 3;
  uint32_t Computed() { return second + 7; }
};
constexpr FieldRow<IndexedTableEvent> kIndexedTableRows[] = {
    {40, &IndexedTableEvent::first, false},
    {3, &IndexedTableEvent::second, true},
    {40, &IndexedTableEvent::again, true},
    {7, &IndexedTableEvent::Computed, false},
};

TEST(FieldRowIndexTest, FindsEachCodesFirstRow) {
  const struct {
    uint32_t code;
    const FieldRow<IndexedTableEvent>* row;
  } cases[] = {
      {3, &kIndexedTableRows[1]}, {40, &kIndexedTableRows[0]}, {0, nullptr}, {4, nullptr}, {39, nullptr}, {41, nullptr},
      {0xFFFFFFFF, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(FindFieldRow<kIndexedTableRows>(c.code), c.row) << c.code;
}

// Reads through the index copy the member of the code's first row, or the
// computed value; a code without a row is not known and leaves the value
// object as it was, as does a value object of another type.
TEST(FieldRowIndexTest, ReadsTheFirstRowsMemberOrComputedValue) {
  IndexedTableEvent event;
  event.second = 5;
  const struct {
    uint32_t code;
    uint32_t status;
    uint64_t number;  // read as u64 (code 40) or u32 (the others)
  } cases[] = {
      {40, VEXO_OK, 1}, {3, VEXO_OK, 5}, {7, VEXO_OK, 12}, {4, VEXO_E_NOT_CACHED, 77}, {41, VEXO_E_NOT_CACHED, 77},
  };
  for (const auto& c : cases) {
    VexoInterfaceInPlace<CSimpleSerializable<uint64_t>> wide{uint64_t{77}};
    VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> narrow{uint32_t{77}};
    EXPECT_EQ(ReadIndexedField<kIndexedTableRows>(event, c.code, wide.AsInterface()), c.status) << c.code;
    EXPECT_EQ(ReadIndexedField<kIndexedTableRows>(event, c.code, narrow.AsInterface()), c.status) << c.code;
    EXPECT_EQ(c.code == 40 ? wide.GetValue() : uint64_t{narrow.GetValue()}, c.number) << c.code;
    EXPECT_EQ(c.code == 40 ? uint64_t{narrow.GetValue()} : wide.GetValue(), 77u) << c.code;
  }
}

TEST_F(BehaviourEventTest, TheAgentsOwnEvents) {
  const struct {
    const char* what;
    uint64_t processId;
    std::u16string canonicalImage;
    std::u16string agentPath;
    bool agent;
  } cases[] = {
      {"the controller's own process", kOwnProcess, u"", u"C:\\Program Files\\Vexo\\kvxagent.exe", true},
      {"the agent's executable in another case", 20, u"c:\\program files\\vexo\\KVXAGENT.EXE",
       u"C:\\Program Files\\Vexo\\kvxagent.exe", true},
      {"another executable", 20, u"C:\\Windows\\cmd.exe", u"C:\\Program Files\\Vexo\\kvxagent.exe", false},
      {"no install folder: no agent path", 20, u"", u"", false},
  };
  for (const auto& c : cases) {
    environment.agentExecutablePath = c.agentPath;
    const VexoPtr<CEventBase> event = Load(OlEventBuilder(0, 11001, c.processId).Record());
    VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> image{c.canonicalImage};
    event->SetValue(kFieldCanonicalImagePath, image.AsInterface());
    EXPECT_EQ(event->IsAgentProcess(), c.agent) << c.what;
    EXPECT_EQ(event->IsExcluded(), c.agent) << c.what;
  }
}

TEST_F(BehaviourEventTest, OnlyImageLoadsCanBeDroppedAndOnlyWithAnalysisAttributes) {
  // Operation type 3 asks the enricher's code 132, which no enricher answers
  // yet; any other type never asks.
  EXPECT_FALSE(Load(OlEventBuilder(3, 11005, 10).Record())->IsDroppedLibraryLoad());
  EXPECT_FALSE(Load(OlEventBuilder(0, 11001, 10).Record())->IsDroppedLibraryLoad());
}

}  // namespace
}  // namespace Vexo::IoaController
