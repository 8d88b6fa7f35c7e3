// The event registries: which codes make which events, the behaviour
// object's codes, and the names of codes, operation ids and types.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controller/events/event_amsi.h"
#include "controller/events/event_app_control.h"
#include "controller/events/event_attack_product.h"
#include "controller/events/event_av.h"
#include "controller/events/event_base.h"
#include "controller/events/event_clipboard.h"
#include "controller/events/event_decoy.h"
#include "controller/events/event_device_denied.h"
#include "controller/events/event_dns.h"
#include "controller/events/event_exploit.h"
#include "controller/events/event_firewall.h"
#include "controller/events/event_ioc_match.h"
#include "controller/events/event_mapi.h"
#include "controller/events/event_mitre.h"
#include "controller/events/event_orlenda.h"
#include "controller/events/event_registries.h"
#include "controller/events/event_remediation.h"
#include "controller/events/event_session_logins.h"
#include "controller/events/event_srf.h"
#include "controller/events/event_url_malware_detect.h"
#include "controller/events/event_url_md5.h"
#include "controller/events/event_vulnerable_driver.h"
#include "controller/events/event_wmi.h"
#include "controller/util/channels/recent_text_window.h"
#include "controller/util/time/version_flag_cache.h"
#include "events_test_support.h"
#include "host/notification_object.h"
#include "managers/controller_hooks.h"

namespace EventsTest {
namespace {

using namespace Vexo::Controller;

// Adds two handled codes and one secondary code to whatever the vector already holds.
// BehaviourCodesReplaceFixedRows expects all three codes to map to CreateEventAntiExploit after a
// build made while these hooks are installed.
class BehaviourCodes final : public Vexo::BehaviourObjectHooks {
 public:
  void GetHandledCodes(std::vector<uint32_t>* codes) override { codes->insert(codes->end(), {0x200060, 0x200062}); }
  void GetSecondaryCodes(std::vector<uint32_t>* codes) override { codes->push_back(0x200021); }
};

class EventRegistriesTest : public EventsTestBase {
 protected:
  // The registries are freed after every test, so no test inherits registries built by an earlier
  // one.
  void TearDown() override {
    FreeEventRegistries();
    EventsTestBase::TearDown();
  }
};

// Before a build, creating an event gives null and the notification and operation id lookups
// answer "ERROR". The operation type name still resolves.
TEST_F(EventRegistriesTest, NothingIsMadeOrNamedBeforeTheRegistriesAreBuilt) {
  // Freed explicitly, so the test holds whatever the base fixture set up.
  FreeEventRegistries();
  auto notification = Vexo::Host::NotificationObject::Make(0x200014);
  EXPECT_EQ(CreateEventForCode(notification.get(), 0x200014), nullptr);
  EXPECT_EQ(GetNotificationName(0x200014), u"ERROR");
  EXPECT_EQ(GetOperationIdName(10001), u"ERROR");
  // The operation types are a fixed table.
  EXPECT_EQ(GetOperationTypeName(1), u"PECREATED");
}

TEST_F(EventRegistriesTest, CodesMakeTheirEventsOrNone) {
  InitEventRegistries();
  auto notification = Vexo::Host::NotificationObject::Make(0x200014);
  notification->SetEventId(41);
  // row is whether a creator row exists for the code, and event is whether CreateEventForCode
  // returns an event. 0x200011 shows that a row can exist and still make nothing.
  struct Case {
    uint32_t code;
    bool row;
    bool event;
  };
  const Case cases[] = {
      // clang-format off
      {0x00000000, true, true},   // a plain base event
      {0x00100025, true, true},
      {0x00200014, true, true},   // the behaviour event
      {0x00200015, true, true},
      {0x00200011, true, false},  // the row exists without a creator
      {0x0020001E, true, true},   // a firewall event with only the base defaults
      {0x00100030, true, true},   // the remediation event
      {0x12345678, false, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasEventCreatorRow(c.code), c.row) << std::hex << c.code;
    auto event = CreateEventForCode(notification.get(), c.code);
    EXPECT_EQ(event != nullptr, c.event) << std::hex << c.code;
  }
  // The behaviour event takes the notification's event id (41). The generic event from 0x100025
  // keeps event id 0 and operation type 556, which Names maps to OPERATION_LAST.
  auto behaviour = CreateEventForCode(notification.get(), 0x200015);
  ASSERT_NE(dynamic_cast<CEventOrlenda*>(behaviour.get()), nullptr);
  EXPECT_EQ(behaviour->GetEventId(), 41u);
  auto generic = CreateEventForCode(notification.get(), 0x100025);
  EXPECT_EQ(generic->GetEventId(), 0u);
  EXPECT_EQ(generic->GetOperationType(), 556u);
  // Checked after every creation above, while two of the made events are still alive.
  EXPECT_EQ(notification->OutstandingValues(), 0u);
}

TEST_F(EventRegistriesTest, BehaviourCodesReplaceFixedRows) {
  BehaviourCodes hooks;
  // InstallControllerHooks returns the set it replaced. Restoring it right after the build keeps
  // the stack-local hooks out of later tests, and shows that the codes are taken during the build
  // rather than at lookup.
  const Vexo::ControllerHookSet previous = Vexo::InstallControllerHooks({.behaviourObject = &hooks});
  // Without a configured agent version the older anti-exploit event is made.
  VersionFlagCache::ResetForTesting();
  InitEventRegistries();
  Vexo::InstallControllerHooks(previous);
  EXPECT_EQ(FindEventCreator(0x200060), CreateEventAntiExploit);
  EXPECT_EQ(FindEventCreator(0x200062), CreateEventAntiExploit);
  // The secondary code overrides the fixed row for 0x200021, while codes the hooks do not name,
  // such as 0x200018 and 0x200014, keep their fixed creators.
  EXPECT_EQ(FindEventCreator(0x200021), CreateEventAntiExploit);  // was the clipboard's
  EXPECT_EQ(FindEventCreator(0x200018), CreateEventUrlMD5);
  EXPECT_EQ(FindEventCreator(0x200014), CreateEventOrlenda);

  // A rebuild without the behaviour object's codes gives the fixed rows back.
  InitEventRegistries();
  EXPECT_EQ(FindEventCreator(0x200021), CreateEventClipboard);
  EXPECT_FALSE(HasEventCreatorRow(0x200060));

  // Clearing drops the creator rows but leaves the name registry in place, as the name of 0x200014
  // below shows.
  ClearEventCreatorMap();
  EXPECT_FALSE(HasEventCreatorRow(0x200014));
  EXPECT_EQ(GetNotificationName(0x200014), u"ORLENDA_NOTIFICATION");
}

// Creators are looked up while another thread rebuilds, clears and frees
// the registries: each lookup answers the creator of the registries it saw,
// or none, and an event it makes is whole.
TEST_F(EventRegistriesTest, CreatorsAreFoundWhileTheRegistriesAreRebuilt) {
  InitEventRegistries();
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> made{0};
  std::vector<std::thread> readers;
  // Each of the three readers owns its notification, so only the registries are shared between
  // threads.
  for (int reader = 0; reader < 3; ++reader) {
    readers.emplace_back([&stop, &made] {
      auto notification = Vexo::Host::NotificationObject::Make(0x200014);
      while (!stop.load()) {
        const EventCreator creator = FindEventCreator(0x200014);
        // A null creator is allowed because a lookup can land between a clear or a free and the
        // next build.
        EXPECT_TRUE(creator == nullptr || creator == CreateEventOrlenda);
        if (auto event = CreateEventForCode(notification.get(), 0x200014)) {
          EXPECT_NE(dynamic_cast<CEventOrlenda*>(event.get()), nullptr);
          made.fetch_add(1);
        }
      }
    });
  }
  // Every round rebuilds. Rounds where round % 3 is 1 then clear and rounds where it is 2 then
  // free, so the readers meet built, cleared and freed registries across the 200 rounds.
  for (int round = 0; round < 200; ++round) {
    InitEventRegistries();
    if (round % 3 == 1) ClearEventCreatorMap();
    if (round % 3 == 2) FreeEventRegistries();
  }
  InitEventRegistries();
  // The readers see the last registries before they stop.
  while (made.load() < 3) std::this_thread::yield();
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(FindEventCreator(0x200014), CreateEventOrlenda);
}

TEST_F(EventRegistriesTest, Names) {
  InitEventRegistries();
  struct Case {
    const char* what;
    // The name is computed while the table is built and held as a u16string, so each comparison is
    // between whole strings.
    std::u16string name;
    const char16_t* expected;
  };
  // The type numbers are not contiguous: 34, 97, 211 and 556 are named while 35, 98 and 212 give
  // "ERROR", as does -1.
  const Case cases[] = {
      {"notification 0x200014", GetNotificationName(0x200014), u"ORLENDA_NOTIFICATION"},
      {"notification 0", GetNotificationName(0), u"FAKE_EVENT"},
      {"notification 0x200061", GetNotificationName(0x200061), u"AntiExploit/Mitre"},
      {"notification 0x401C00D", GetNotificationName(0x401C00D), u"DPIF_DETECTION"},
      {"unknown notification", GetNotificationName(0x200099), u"ERROR"},
      {"operation id 10001", GetOperationIdName(10001), u"E_DICT_OPERATION_ID_FILE_PRE_OPEN"},
      {"operation id 41007", GetOperationIdName(41007), u"E_DICT_OPERATION_ID_AMSI"},
      {"unknown operation id", GetOperationIdName(10014), u"ERROR"},
      {"type 0", GetOperationTypeName(0), u"CREATEPROCESS"},
      {"type 34", GetOperationTypeName(34), u"EXPLOIT_CMD"},
      {"type 35", GetOperationTypeName(35), u"ERROR"},
      {"type 97", GetOperationTypeName(97), u"DPIF_DETECTION"},
      {"type 98", GetOperationTypeName(98), u"ERROR"},
      {"type 211", GetOperationTypeName(211), u"MITRE_CMD"},
      {"type 212", GetOperationTypeName(212), u"ERROR"},
      {"type 556", GetOperationTypeName(556), u"OPERATION_LAST"},
      {"type -1", GetOperationTypeName(-1), u"ERROR"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, c.expected) << c.what;
  }
}

TEST_F(EventRegistriesTest, BuildingTheRegistriesEmptiesTheRecentTextWindow) {
  // The first call records the text, and its result is ignored. The false after the build shows
  // the text is no longer in the window.
  RecentTextWindow::EventWindow().CheckAndTouch(u"1.000000A", 4000);
  InitEventRegistries();
  EXPECT_FALSE(RecentTextWindow::EventWindow().CheckAndTouch(u"1.000000A", 4000));
}

}  // namespace
}  // namespace EventsTest
