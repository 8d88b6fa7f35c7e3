// The host services the plug-ins use: timers on the process clock, the
// record service, the configuration-object service, and the machine extras
// of a scenario.
#include <gtest/gtest.h>

#include <vector>

#include "framework/simple_serializable.h"
#include "host/config_object_service.h"
#include "host/plugin_loader.h"
#include "host/record_service.h"
#include "host/scenario.h"
#include "host/timer_service.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Host {
namespace {

// Notes the monotonic time of each call.
class NotingTimerEvent final : public Vexo::VexoObject<NotingTimerEvent, IVexoTimerEvent> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoTimerEvent>>;
  // Holds a reference to the caller's vector, which must outlive this event; name tags each entry
  // so the test can tell the events apart.
  NotingTimerEvent(std::vector<std::pair<int, uint64_t>>& calls, int name) : m_calls(calls), m_name(name) {}
  // The timer argument is ignored; the recorded time is whatever the clock reads at the moment
  // this event fires.
  void OnTimer(uint32_t) override { m_calls.emplace_back(m_name, Os::MonotonicMilliseconds()); }

 private:
  std::vector<std::pair<int, uint64_t>>& m_calls;
  int m_name;
};

// Three timers are armed at 100, 50 and 10 ms, and the 10 ms one is withdrawn before time passes.
// Exactly two calls must follow, earliest deadline first, each seeing the clock at its own
// deadline rather than at the end of the step.
TEST(TimerService, FiresOncePerArmingInDeadlineOrderWithTheClockAtTheDeadline) {
  Os::ScopedManualClock clock;
  const uint64_t start = Os::MonotonicMilliseconds();
  auto service = TimerService::Create(nullptr);
  std::vector<std::pair<int, uint64_t>> calls;
  auto first = VexoPtr<NotingTimerEvent>::Adopt(new NotingTimerEvent(calls, 1));
  auto second = VexoPtr<NotingTimerEvent>::Adopt(new NotingTimerEvent(calls, 2));
  auto third = VexoPtr<NotingTimerEvent>::Adopt(new NotingTimerEvent(calls, 3));
  IHostTimer* late = service->CreateTimer(1);
  IHostTimer* early = service->CreateTimer(2);
  IHostTimer* withdrawn = service->CreateTimer(3);
  late->Arm(100, first.get());
  early->Arm(50, second.get());
  withdrawn->Arm(10, third.get());
  EXPECT_EQ(withdrawn->Withdraw(third.get()), VEXO_OK);
  // The timer created with 2 was armed for 50 ms and no time has passed yet, so all 50 remain.
  EXPECT_EQ(service->RemainingMilliseconds(2), 50);
  // One 300 ms step covers both deadlines; the service is handed the manual clock so that it can
  // move it.
  service->AdvanceClock(clock.Manual(), 300);
  // start + 50 and then start + 100 show the clock was stepped to each deadline before that event
  // ran.
  EXPECT_EQ(calls, (std::vector<std::pair<int, uint64_t>>{{2, start + 50}, {1, start + 100}}));
  EXPECT_EQ(Os::MonotonicMilliseconds(), start + 300);
  // A further 1000 ms adds no call, so an arming fires once and nothing rearms.
  service->AdvanceClock(clock.Manual(), 1000);
  EXPECT_EQ(calls.size(), 2u);  // once per arming
  EXPECT_EQ(service->ArmedCount(), 0u);
  EXPECT_EQ(service->DestroyTimer(late), VEXO_OK);
  EXPECT_EQ(service->DestroyTimer(late), VEXO_E_NO_ENTRY);
  // Only late was destroyed, so two of the three timers remain; withdrawing the third did not
  // destroy it.
  EXPECT_EQ(service->TimerCount(), 2u);
  service->ReleaseAll();
}

// Counts deliveries.
class CountingConsumer final : public Vexo::VexoObject<CountingConsumer, INotificationConsumer> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<INotificationConsumer>>;
  uint32_t GetObjectId() override { return 0; }
  uint32_t RegisterNotifications(IdRegistrar* registrar) override {
    // Static, so the address pushed to the registrar stays valid after this call returns; this is
    // the only code the consumer asks for.
    static const uint32_t kCode = 0x04026001;
    registrar->PushBack(&kCode);
    return 0;
  }
  uint32_t QueryConsumerOption(uint32_t, uint32_t* value) override {
    *value = 1;
    return 0;
  }
  uint32_t SetConsumerOption(uint32_t, uint32_t) override { return 0; }
  // Returns the running count after this delivery.
  uint32_t OnNotification(HostNotification*) override { return static_cast<uint32_t>(++deliveries); }
  int deliveries = 0;
};

TEST(RecordService, CreatesAcceptsSendsAndDeliversByCode) {
  auto service = RecordService::Create(nullptr);
  auto consumer = VexoPtr<CountingConsumer>::Adopt(new CountingConsumer());
  EXPECT_EQ(service->RegisterConsumer(consumer.get()), VEXO_OK);
  // Both records are built, accepted and sent the same way; only the first code matches the
  // consumer's registration.
  for (uint32_t code : {0x04026001u, 0x04026002u}) {
    auto record = VexoPtr<HostNotification>::Adopt(service->CreateRecord(code, 0x04026000, 0, 0));
    ASSERT_NE(record, nullptr);
    const uint32_t value = 5;
    // A four-byte number field pointing at value; the const_cast fits the field's non-const
    // pointer.
    const HostValueField field{kHostValueNumber32, 4, const_cast<uint32_t*>(&value)};
    EXPECT_EQ(record->AddValue(u"Type", &field), VEXO_OK);
    bool accepted = false;
    EXPECT_EQ(service->AcceptRecord(record.get(), &accepted), VEXO_OK);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(service->SendRecord(record.get()), VEXO_OK);
  }
  // Two records were sent but one delivery was counted, so delivery follows the registered codes.
  EXPECT_EQ(consumer->deliveries, 1);  // only its code
  const auto sent = service->Sent();
  // Sent holds both records, delivered or not, in send order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->Number(u"Type"), 5u);
  EXPECT_EQ(sent[0]->ObjectId(), 0x04026000u);

  service->SetAccepted(false);
  service->SetRefuseCreate(true);
  // With refusal on, CreateRecord returns null even for a code that worked before.
  EXPECT_EQ(service->CreateRecord(0x04026001, 0x04026000, 0, 0), nullptr);
  EXPECT_EQ(service->UnregisterConsumer(consumer.get()), VEXO_OK);
  EXPECT_EQ(service->UnregisterConsumer(consumer.get()), VEXO_E_NO_ENTRY);
}

TEST(ConfigObjectService, WritesToEveryLayerLandWhereTheObjectReads) {
  auto store = ConfigService::Create(nullptr);
  auto service = ConfigObjectService::Create(nullptr, store);
  auto object = VexoPtr<IConfigurable>::Adopt(service->CreateConfigObject(0x04026000, 0, nullptr));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetObjectId(), 0x04026000u);
  VexoInterfaceInPlace<CSimpleSerializable<uint64_t>> marker{uint64_t{105}};
  // A write through the object lands in the backing store under scope 0 and the same item number.
  EXPECT_EQ(object->ApplyItem(0, -2, 0x04026005, marker.AsInterface()), VEXO_OK);
  EXPECT_EQ(store->Stored<uint64_t>(0, 0x04026005), 105u);
  VexoInterfaceInPlace<CSimpleSerializable<uint64_t>> read{uint64_t{0}};
  EXPECT_EQ(object->GetItem(0, 0x04026005, read.AsInterface()), VEXO_OK);
  EXPECT_EQ(read.GetValue(), 105u);
  // An item never written is reported as unknown, not read as zero.
  EXPECT_EQ(object->GetItem(0, 0x04026006, read.AsInterface()), VEXO_E_UNKNOWN_ITEM);
  store->SetUnreadable(0, 0x04026004, 0x80000123);
  // The error code set on the store comes back from GetItem unchanged.
  EXPECT_EQ(object->GetItem(0, 0x04026004, read.AsInterface()), 0x80000123u);
  service->SetRefuseCreate(true);
  EXPECT_EQ(service->CreateConfigObject(0x04026000, 0, nullptr), nullptr);
}

TEST(PluginLibrary, AMissingLibraryIsNamed) {
  std::string error;
  EXPECT_EQ(PluginLibrary::Load("/nonexistent/KVANModOL.so", &error), nullptr);
  // The error text has to name the library file.
  EXPECT_NE(error.find("KVANModOL.so"), std::string::npos);
}

TEST(ScenarioMachineExtras, EventLogAuditPolicyClockAndZone) {
  const Scenario scenario = ParseScenario(R"({
    "machine": {"clock": "2024-01-05 18:00:00", "time_zone_bias": -60,
                "event_log": [{"record_id": "0x10", "provider": "P", "event_id": 42, "qualifiers": 1,
                               "time": "1970-01-01 00:00:01", "data": {"TargetState": 5}}],
                "audit_policy": {"entries": [{"subcategory": "{0CCE9215-69AE-11D9-BED3-505054503030}", "flags": 3}],
                                 "security_privilege": false}},
    "deliverables": ["KVANModOL"], "steps": []})",
                                          ".");
  const MachineExtras& extras = scenario.machineExtras;
  // The clock's seconds count plus 11,644,473,600 seconds, scaled by 10,000,000; the event-log
  // time check below shows that this offset is where 1970-01-01 00:00:00 falls on this scale.
  EXPECT_EQ(extras.clockFileTime, (1'704'477'600ull + 11'644'473'600ull) * 10'000'000ull);
  EXPECT_EQ(extras.timeZoneBias, -60);
  ASSERT_EQ(extras.eventLog.size(), 1u);
  // The record id text "0x10" is read as hexadecimal, giving 16.
  EXPECT_EQ(extras.eventLog[0].recordId, 16u);
  EXPECT_EQ(extras.eventLog[0].qualifiers, 1);
  // One second after 1970-01-01 00:00:00 is the offset plus one second, times 10,000,000.
  EXPECT_EQ(extras.eventLog[0].timeCreated, (11'644'473'600ull + 1) * 10'000'000ull);
  EXPECT_EQ(extras.eventLog[0].data.at(0).second, 5u);
  ASSERT_EQ(extras.auditPolicy.entries.size(), 1u);
  // Data1 comes from the first group of the GUID text, and Data4[7] is its last byte, the final
  // "30".
  EXPECT_EQ(extras.auditPolicy.entries[0].subcategory.Data1, 0x0CCE9215u);
  EXPECT_EQ(extras.auditPolicy.entries[0].subcategory.Data4[7], 0x30);
  EXPECT_FALSE(extras.auditPolicy.privilegeHeld);

  // Each text must be refused: month 13 is no valid time, the event-log fault is checked only by
  // its path prefix, and a lone eight-digit group is no GUID.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"machine": {"clock": "2024-13-01 00:00:00"}, "steps": []})", "machine.clock: must be a UTC time"},
      {R"({"machine": {"event_log": [{"record_id": 1, "provider": "P", "event_id": 1}]}, "steps": []})",
       "machine.event_log[0]: "},
      {R"({"machine": {"audit_policy": {"entries": [{"subcategory": "{0CCE9215}", "flags": 1}]}}, "steps": []})",
       "machine.audit_policy.entries[0].subcategory: must be a GUID"},
  };
  for (const auto& [text, message] : faults) {
    try {
      ParseScenario(text, ".");
      // Reached only when parsing did not throw.
      ADD_FAILURE() << text;
    } catch (const ScenarioError& error) {
      // Only the expected part must appear in the error text, so the path of the bad field is
      // checked, not the full wording.
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace Vexo::Host
