// The creator map and the name map built from the notification table hold
// exactly the system's rows: each code's creator (or its row without one)
// and each code's name, and no row for any other code of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "controller/events/event_amsi.h"
#include "controller/events/event_app_control.h"
#include "controller/events/event_attack_product.h"
#include "controller/events/event_av.h"
#include "controller/events/event_clipboard.h"
#include "controller/events/event_decoy.h"
#include "controller/events/event_device_denied.h"
#include "controller/events/event_dns.h"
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
#include "controller/events/notification_table.h"
#include "events_test_support.h"

namespace EventsTest {
namespace {

using namespace Vexo::Controller;

// The system's creator rows, grouped by creator (null: the row exists
// without a creator).
struct ExpectedCreator {
  // Notification code whose creator row is checked.
  uint32_t code;
  // Creator the row must return; nullptr means the row exists but has no creator.
  EventCreator creator;
};
// Each code here must have a creator row. 0x00200011 is the single row expected to exist with a
// null creator.
const ExpectedCreator kExpectedCreators[] = {
    // clang-format off
    {0x00000000, CreateGenericEvent},          {0x00100025, CreateGenericEvent},
    {0x00200014, CreateEventOrlenda},          {0x00200015, CreateEventOrlenda},
    {0x00200011, nullptr},                     {0x00200021, CreateEventClipboard},
    {0x00200018, CreateEventUrlMD5},           {0x0020001E, CreateEventFirewall},
    {0x0020001F, CreateEventFirewall},         {0x00200027, CreateEventFirewall},
    {0x00200074, CreateEventFirewall},         {0x00200076, CreateEventFirewall},
    {0x0020000B, CreateEventFirewall},         {0x0401C00D, CreateEventFirewall},
    {0x00100024, CreateEventIOCMatch},         {0x0300100C, CreateEventSRF},
    {0x0020002B, CreateEventDNS},              {0x00200050, CreateEventDNS},
    {0x00200040, CreateEventAmsi},             {0x00200013, CreateEventAppControl},
    {0x0020002E, CreateEventSessionLogins},    {0x0020002D, CreateEventSessionLogins},
    {0x0020002C, CreateEventWMI},              {0x0020002A, CreateEventWMI},
    {0x0020002F, CreateEventWMI},              {0x00200030, CreateEventWMI},
    {0x0020003C, CreateEventWMI},              {0x0020003D, CreateEventWMI},
    {0x0020003E, CreateEventWMI},              {0x00200051, CreateEventWMI},
    {0x00200053, CreateEventWMI},              {0x00200056, CreateEventWMI},
    {0x00200057, CreateEventWMI},              {0x0020005C, CreateEventWMI},
    {0x00200002, CreateEventAV},               {0x00200001, CreateEventAV},
    {0x00200019, CreateEventAV},               {0x00200033, CreateEventMAPI},
    {0x00200034, CreateEventAttackProduct},    {0x00100030, CreateEventRemediation},
    {0x00200054, CreateEventMitre},            {0x04017002, CreateEventVulnerableDriver},
    {0x0201A001, CreateEventDeviceDenied},     {0x04032001, CreateEventUrlMalwareDetect},
    {0x04033001, CreateEventDecoy},
    // clang-format on
};

// The system's notification names, in its order.
struct ExpectedName {
  // Notification code whose name is checked.
  uint32_t code;
  // Expected name for the code.
  const char16_t* name;
};
// Names may repeat, as "AntiExploit" does for 0x00200060 and 0x00200062. Some named codes, such as
// 0x03001004 and 0x0010001C, have no entry in kExpectedCreators, so they must have no creator row.
const ExpectedName kExpectedNames[] = {
    {0x00200021, u"Clipboard"},
    {0x00200060, u"AntiExploit"},
    {0x00200062, u"AntiExploit"},
    {0x00200061, u"AntiExploit/Mitre"},
    {0x00200014, u"ORLENDA_NOTIFICATION"},
    {0x00200015, u"ORLENDA_AUTHORIZATION"},
    {0x00200018, u"URL_MD5"},
    {0x03001004, u"NOTIF_TYPE_ACTIONRESULT"},
    {0x00200002, u"Post Analyze"},
    {0x0010001C, u"NOTIFICATION_ID_ASK_TO_USER_FOR_ACTUATION"},
    {0x00200001, u"Completed Prefetch"},
    {0x00200019, u"Pre Analyze"},
    {0x0020001E, u"CONNECTION_EVENT"},
    {0x00200011, u"DEVICE_EVENT"},
    {0x00100024, u"IoC Match"},
    {0x0020001F, u"CONNECTION_CLOSE"},
    {0x0300100C, u"Upload Result"},
    {0x03001006, u"Analysis Error"},
    {0x00200027, u"NNS_DPIF_RULE_MATCH"},
    {0x0020002C, u"NOTIFICATION_ID_NNS_WMI_PROCESS_CREATION"},
    {0x0020002A, u"NOTIFICATION_ID_NNS_WMI_EVENTS_SENSOR"},
    {0x0020002B, u"DNS_EVENT"},
    {0x0020002E, u"SESSION_LOGINS"},
    {0x0020002D, u"USER_LOGINS"},
    {0x0020002F, u"USER_CREATIONS"},
    {0x00200030, u"GROUP_MODIFICATION"},
    {0x00200013, u"APP_CONTROL"},
    {0x00200040, u"AMSI_BUFFER_SCAN_REQUEST"},
    {0x00100025, u"CONFIDENTIAL_INFORMATION_DETECTED"},
    {0x00000000, u"FAKE_EVENT"},
    {0x00200050, u"DNS_TUNNELING"},
    {0x00200033, u"INTERCEPTION_MAPI_CONFINFO_EXT_MSG_ATTACH"},
    {0x00200034, u"ATTACK_PRODUCT"},
    {0x0020003C, u"USER_PASSWORD_RESET_ATTEMPT"},
    {0x0020003D, u"SERVICE_INSTALLATION"},
    {0x0020003E, u"USER_ACCOUNT_CHANGED"},
    {0x00200051, u"WMI_MONITOR"},
    {0x00100030, u"REMEDIATION_ACTION"},
    {0x00200054, u"NOTIFICATION_ID_INTERCEPTION_MITRE_NOTIFICATION"},
    {0x00200053, u"LOGIN_ATTEMP"},
    {0x00200056, u"SCHEDULER_TASKS"},
    {0x00200057, u"LOGIN_SPECIAL_PRIVILEGES_ASSIGNED"},
    {0x0020005C, u"WFP_FILTER_OPERATION"},
    {0x04017002, u"LOAD_VULNERABLE_DRIVER"},
    {0x00200074, u"NAC_REPORT"},
    {0x00200076, u"ADVANCED_NETWORK_TELEMETRY"},
    {0x0201A001, u"DEVICE_DENIED_ID"},
    {0x0020000B, u"IDS_REPORT"},
    {0x04032001, u"BLOCK_URL"},
    {0x04033001, u"DECOY_DETECTION"},
    {0x0401C00D, u"DPIF_DETECTION"},
};

class NotificationTableTest : public EventsTestBase {
 protected:
  // Registries built by the test are freed before the base teardown destroys the canonizer and
  // resets the caches.
  void TearDown() override {
    FreeEventRegistries();
    EventsTestBase::TearDown();
  }
};

// Builds the registries without staging a machine, so only the table-driven maps are checked here.
TEST_F(NotificationTableTest, CreatorAndNameMapsHoldTheSystemsRows) {
  InitEventRegistries();
  for (const ExpectedCreator& row : kExpectedCreators) {
    // Streaming the code in hex names the failing row in the test output.
    EXPECT_TRUE(HasEventCreatorRow(row.code)) << std::hex << row.code;
    // For 0x00200011 this expects the lookup to give nullptr even though the row exists.
    EXPECT_EQ(FindEventCreator(row.code), row.creator) << std::hex << row.code;
  }
  // Looks up each expected code and compares the result with the name in kExpectedNames.
  for (const ExpectedName& row : kExpectedNames) {
    EXPECT_EQ(GetNotificationName(row.code), row.name) << std::hex << row.code;
  }
  // No other code of the table has a creator row or a name.
  for (const NotificationRow& row : NotificationRows()) {
    const uint32_t code = row.code;
    // The expected lists are searched linearly for the code; a code listed in only one of them is
    // held to the other rule. For example, 0x03001004 is named but not created, so it must have no
    // creator row.
    const bool created = std::any_of(std::begin(kExpectedCreators), std::end(kExpectedCreators),
                                     [code](const ExpectedCreator& expected) { return expected.code == code; });
    const bool named = std::any_of(std::begin(kExpectedNames), std::end(kExpectedNames),
                                   [code](const ExpectedName& expected) { return expected.code == code; });
    if (!created) {
      EXPECT_FALSE(HasEventCreatorRow(code)) << std::hex << code;
    }
    if (!named) {
      // A code with no name is expected to give "ERROR" rather than an empty or null name.
      EXPECT_EQ(GetNotificationName(code), u"ERROR") << std::hex << code;
    }
  }
}

}  // namespace
}  // namespace EventsTest
