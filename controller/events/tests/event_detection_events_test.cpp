// The AMSI, decoy, device-denied and vulnerable-driver events: one row per
// value and field, values of the wrong size and texts without their NUL.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/events/event_amsi.h"
#include "controller/events/event_decoy.h"
#include "controller/events/event_device_denied.h"
#include "controller/events/event_registries.h"
#include "controller/events/event_vulnerable_driver.h"
#include "events_test_support.h"
#include "host/tests/ol_event_writer.h"
#include "raw_value_notification.h"

namespace EventsTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;
using Vexo::Host::Testing::OLEventWriter;

// Notification codes for the four event kinds. Each row passes its code both to
// NotificationObject::Make and to CreateEventForCode, so the two always name the same kind.
constexpr uint32_t kAmsi = 0x200040;
constexpr uint32_t kDecoy = 0x4033001;
constexpr uint32_t kDeviceDenied = 0x201A001;
constexpr uint32_t kVulnerableDriver = 0x4017002;

// Emits each UTF-16 code unit low byte first. For example, u"ab" becomes {0x61, 0x00, 0x62, 0x00},
// which is how byte values that the events read back as text are built.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// A record item with a qualifier of its own.
void AppendItem(std::vector<uint8_t>& record, uint32_t item, uint32_t qualifier, std::vector<uint8_t> data) {
  // Appends a 32-bit value least significant byte first.
  const auto put = [&record](uint32_t value) {
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  // The item header is three little-endian words: the data size, 0xF0000000 plus the item number,
  // and the qualifier. The raw data follows, so item 0x3D with four address bytes adds 16 bytes to
  // the record.
  put(static_cast<uint32_t>(data.size()));
  put(0xF0000000 + item);
  put(qualifier);
  record.insert(record.end(), data.begin(), data.end());
}

// One table case: a name shown by SCOPED_TRACE, the notification code, a setup that fills the
// notification, and checks run on the event built from it.
struct Row {
  const char* name;
  uint32_t code;
  std::function<void(RawValueNotification&)> given;
  std::function<void(const CEventBase&)> expect;
};

class DetectionEventsTest : public EventsTestBase {
 protected:
  // The registries are initialised after the base setup and staging, and TearDown frees them
  // before the base teardown, the reverse order.
  void SetUp() override {
    EventsTestBase::SetUp();
    Stage(EventsMachine());
    InitEventRegistries();
  }
  void TearDown() override {
    FreeEventRegistries();
    EventsTestBase::TearDown();
  }

  // Each row gets a fresh notification, so values set by one row never reach the next.
  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      RawValueNotification notification(NotificationObject::Make(row.code));
      // Event id 63 is set on every notification and checked on every event, so the id is carried
      // over for each code in the tables.
      notification.Inner().SetEventId(63);
      row.given(notification);
      auto event = CreateEventForCode(&notification, row.code);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->GetEventId(), 63u);
      row.expect(*event);
      // No value may stay outstanding after the event is built, even in rows whose values are
      // rejected for their size or type.
      EXPECT_EQ(notification.OutstandingValues(), 0u);
    }
  }
};

TEST_F(DetectionEventsTest, Amsi) {
  RunRows({
      {"every value", kAmsi,
       [](RawValueNotification& n) {
         n.Inner().SetNumber(u"InterceptionPID", kAliceEditor);
         n.Inner().SetNumber(u"InterceptionTID", 12);
         n.Inner().SetText(u"InterceptionProcPath", u"C:\\ps.exe");
         n.Inner().SetNumber(u"InterceptionAmsiSession", 77);
         n.Inner().SetText(u"InterceptionAmsiAppName", u"PowerShell");
         // The content name is stored without its terminating NUL and must still come back whole.
         n.SetUnterminatedText(u"InterceptionAmsiContentName", u"script.ps1");
         // The content is read from UTF-16 bytes, not from a text value.
         n.Inner().SetBytes(u"InterceptionAmsiContent", Utf16Bytes(u"Get-Item x"));
       },
       [](const CEventBase& e) {
         // The AMSI code gives operation type 206. The process path lands in the AMSI path while
         // the image path stays empty.
         EXPECT_EQ(e.GetOperationType(), 206u);
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_EQ(e.GetThreadKey(), 12u);
         EXPECT_EQ(e.GetAmsiProcessPath(), u"C:\\ps.exe");
         EXPECT_TRUE(e.GetImagePath().empty());
         EXPECT_EQ(e.GetAmsiSession(), 77u);
         EXPECT_EQ(e.GetAmsiAppName(), u"PowerShell");
         EXPECT_EQ(e.GetAmsiContentName(), u"script.ps1");
         EXPECT_EQ(e.GetAmsiContent(), u"Get-Item x");
       }},
      {"an odd content byte is dropped", kAmsi,
       [](RawValueNotification& n) {
         // Utf16Bytes gives 6 bytes, and the extra 'd' makes 7. The trailing odd byte is dropped,
         // leaving "abc".
         std::vector<uint8_t> bytes = Utf16Bytes(u"abc");
         bytes.push_back('d');
         n.Inner().SetBytes(u"InterceptionAmsiContent", bytes);
       },
       [](const CEventBase& e) { EXPECT_EQ(e.GetAmsiContent(), u"abc"); }},
      {"content ends at a NUL", kAmsi,
       [](RawValueNotification& n) {
         // The explicit length 5 keeps the embedded NUL inside the string, and the content stops
         // at it, giving "ab".
         n.Inner().SetBytes(u"InterceptionAmsiContent", Utf16Bytes(std::u16string(u"ab\0cd", 5)));
       },
       [](const CEventBase& e) { EXPECT_EQ(e.GetAmsiContent(), u"ab"); }},
      {"content as a text or values of the wrong size", kAmsi,
       [](RawValueNotification& n) {
         // Content given as a text is not read. 64-, 16- and 8-bit numbers where 32-bit ones are
         // read leave their fields at zero.
         n.Inner().SetText(u"InterceptionAmsiContent", u"abc");
         n.Inner().SetNumber64(u"InterceptionPID", kAliceEditor);
         n.Inner().SetNumber16(u"InterceptionTID", 12);
         n.Inner().SetByte(u"InterceptionAmsiSession", 7);
       },
       [](const CEventBase& e) {
         EXPECT_TRUE(e.GetAmsiContent().empty());
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_EQ(e.GetThreadKey(), 0u);
         EXPECT_EQ(e.GetAmsiSession(), 0u);
       }},
  });
  // Another code fills nothing.
  auto notification = NotificationObject::Make(kAmsi);
  notification->SetText(u"InterceptionAmsiAppName", u"PowerShell");
  // The AMSI factory, called directly with a code other than kAmsi, gives operation type 556 and
  // reads none of the values, not even the app name that is present.
  auto event = CreateEventAmsi(notification.get(), 0x200041);
  EXPECT_EQ(event->GetOperationType(), 556u);
  EXPECT_TRUE(event->GetAmsiAppName().empty());
}

TEST_F(DetectionEventsTest, Decoy) {
  RunRows({
      {"record and values", kDecoy,
       [](RawValueNotification& n) {
         // The writer's header supplies the operation id 10004, process key and thread key 33
         // checked below. Text item 0x00 becomes the image path and item 0x03 the target path.
         std::vector<uint8_t> record = OLEventWriter(1, 10004, kAliceEditor, 33)
                                           .Text(0x00, u"C:\\Program Files\\Editor\\editor.exe")
                                           .Text(0x03, u"C:\\Data\\report.doc")
                                           .Bytes();
         AppendItem(record, 0x3D, 7, {192, 168, 4, 9});
         n.Inner().SetBytes(u"OLEvent", record);
         n.Inner().SetNumber(u"DetectionID", 501);
         n.Inner().SetNumber(u"ProductAction", 2);
         n.Inner().SetNumber(u"Result", 1);
         n.Inner().SetText(u"RemoteUser", u"CORP\\eve");
         n.SetUnterminatedText(u"InterceptionHostname", u"PC4");
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 96u);
         EXPECT_EQ(e.GetOperationId(), 10004u);
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_EQ(e.GetThreadKey(), 33u);
         EXPECT_EQ(e.GetImagePath(), u"C:\\Program Files\\Editor\\editor.exe");
         EXPECT_EQ(e.GetTargetPath(), u"C:\\Data\\report.doc");
         EXPECT_EQ(e.GetRemoteAddress(), u"192.168.4.9");
         EXPECT_EQ(e.GetDetectionId(), 501u);
         EXPECT_EQ(e.GetProductAction(), 2u);
         // Result is read through CEventDecoy, hence the downcast.
         EXPECT_EQ(dynamic_cast<const CEventDecoy&>(e).GetResult(), 1u);
         EXPECT_EQ(e.GetRemoteUser(), u"CORP\\eve");
         EXPECT_EQ(e.GetRemoteHostName(), u"PC4");
       }},
      {"address items of another qualifier or empty are skipped", kDecoy,
       [](RawValueNotification& n) {
         std::vector<uint8_t> record = OLEventWriter(1, 10004, kAliceEditor).Bytes();
         // The qualifier-6 item and the empty qualifier-7 item are both passed over. The record
         // itself still sets operation type 96.
         AppendItem(record, 0x3D, 6, {10, 0, 0, 1});
         AppendItem(record, 0x3D, 7, {});
         n.Inner().SetBytes(u"OLEvent", record);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 96u);
         EXPECT_TRUE(e.GetRemoteAddress().empty());
       }},
      {"an item past the record's end stops the walk", kDecoy,
       [](RawValueNotification& n) {
         std::vector<uint8_t> record = OLEventWriter(1, 10004, kAliceEditor).Text(0x03, u"C:\\a.doc").Bytes();
         AppendItem(record, 0x00, 0, Utf16Bytes(u"C:\\x.exe"));
         // Cutting 4 bytes leaves the image item declaring more data than remains. The walk stops
         // there, so the earlier target path is kept and the image path stays empty.
         record.resize(record.size() - 4);
         n.Inner().SetBytes(u"OLEvent", record);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetTargetPath(), u"C:\\a.doc");
         EXPECT_TRUE(e.GetImagePath().empty());
       }},
      {"without a record the values are still read", kDecoy,
       [](RawValueNotification& n) {
         // Without OLEvent the operation type falls to 556 and the header fields stay zero, yet
         // the separate values are still read.
         n.Inner().SetNumber(u"DetectionID", 501);
         n.Inner().SetNumber(u"ProductAction", 2);
         n.Inner().SetText(u"RemoteUser", u"u");
         n.Inner().SetText(u"InterceptionHostname", u"h");
         n.Inner().SetNumber64(u"Result", 1);  // wrong size
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 556u);
         EXPECT_EQ(e.GetOperationId(), 0u);
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_EQ(e.GetDetectionId(), 501u);
         EXPECT_EQ(e.GetProductAction(), 2u);
         EXPECT_EQ(dynamic_cast<const CEventDecoy&>(e).GetResult(), 0u);
         EXPECT_EQ(e.GetRemoteUser(), u"u");
         EXPECT_EQ(e.GetRemoteHostName(), u"h");
       }},
      {"a record shorter than its header", kDecoy,
       [](RawValueNotification& n) { n.Inner().SetBytes(u"OLEvent", std::vector<uint8_t>(20, 1)); },
       [](const CEventBase& e) { EXPECT_EQ(e.GetOperationType(), 556u); }},
  });
}

TEST_F(DetectionEventsTest, DeviceDenied) {
  RunRows({
      {"every value", kDeviceDenied,
       [](RawValueNotification& n) {
         // InterceptionEvent becomes the operation id.
         n.Inner().SetNumber(u"InterceptionEvent", 40071);
         n.Inner().SetText(u"DeviceUniqueId", u"USB\\VID_1&PID_2\\3");
         n.Inner().SetText(u"path", u"E:\\");
         n.Inner().SetText(u"DeviceClassName", u"DiskDrive");
         n.Inner().SetText(u"DeviceDescription", u"Disk");
         n.SetUnterminatedText(u"DeviceManufacturer", u"Maker");
         // A friendly name is given, but the event leaves it empty.
         n.Inner().SetText(u"DeviceFriendlyName", u"never read");
         n.Inner().SetNumber(u"DeviceType", 3);
       },
       [](const CEventBase& e) {
         // The device-denied code gives operation type 58, is flagged as denied and carries no
         // process key.
         EXPECT_EQ(e.GetOperationType(), 58u);
         EXPECT_EQ(e.GetOperationId(), 40071u);
         EXPECT_EQ(e.GetDeviceUniqueId(), u"USB\\VID_1&PID_2\\3");
         EXPECT_EQ(e.GetDevicePath(), u"E:\\");
         EXPECT_EQ(e.GetDeviceClassName(), u"DiskDrive");
         EXPECT_EQ(e.GetDeviceDescription(), u"Disk");
         EXPECT_EQ(e.GetDeviceManufacturer(), u"Maker");
         EXPECT_TRUE(e.GetDeviceFriendlyName().empty());
         EXPECT_EQ(e.GetDeviceType(), 3u);
         EXPECT_TRUE(e.IsDeviceDenied());
         EXPECT_EQ(e.GetProcessKey(), 0u);
       }},
      {"values of the wrong size", kDeviceDenied,
       [](RawValueNotification& n) {
         // Numbers of 16 and 8 bits leave the operation id and device type at zero, while the
         // event is still flagged as denied.
         n.Inner().SetNumber16(u"InterceptionEvent", 1);
         n.Inner().SetByte(u"DeviceType", 3);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationId(), 0u);
         EXPECT_EQ(e.GetDeviceType(), 0u);
         EXPECT_TRUE(e.IsDeviceDenied());
       }},
  });
}

TEST_F(DetectionEventsTest, VulnerableDriverValues) {
  RunRows({
      {"every value", kVulnerableDriver,
       [](RawValueNotification& n) {
         n.Inner().SetText(u"Path", u"C:\\Windows\\System32\\drivers\\bad.sys");
         n.Inner().SetNumber(u"DriverRuleType", 1);
         n.Inner().SetNumber(u"DriverLoadAction", 5);
         n.Inner().SetNumber(u"DetectionID", 9001);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 89u);
         // In both rows the driver event reports process key 4 with image path "SYSTEM", whatever
         // the notification holds.
         EXPECT_EQ(e.GetProcessKey(), 4u);
         EXPECT_EQ(e.GetImagePath(), u"SYSTEM");
         EXPECT_EQ(e.GetTargetPath(), u"C:\\Windows\\System32\\drivers\\bad.sys");
         // The action code is derived from the load action and rule type. Load 5 with rule 1 gives
         // 1, as in the case table below.
         EXPECT_EQ(e.GetActionCode(), 1u);
         EXPECT_EQ(e.GetDetectionId(), 9001u);
         const auto& driver = dynamic_cast<const CEventVulnerableDriver&>(e);
         EXPECT_EQ(driver.GetRuleType(), 1u);
         EXPECT_EQ(driver.GetLoadAction(), 5u);
       }},
      {"empty path and values of the wrong size", kVulnerableDriver,
       [](RawValueNotification& n) {
         // An empty path gives an empty target. The byte-sized load action leaves the action code
         // 0, and the 64-bit detection id leaves 0.
         n.Inner().SetText(u"Path", u"");
         n.Inner().SetByte(u"DriverLoadAction", 5);
         n.Inner().SetNumber64(u"DetectionID", 1);
       },
       [](const CEventBase& e) {
         EXPECT_TRUE(e.GetTargetPath().empty());
         EXPECT_EQ(e.GetImagePath(), u"SYSTEM");
         EXPECT_EQ(e.GetActionCode(), 0u);
         EXPECT_EQ(e.GetDetectionId(), 0u);
       }},
  });
}

TEST_F(DetectionEventsTest, VulnerableDriverActionCodes) {
  struct Case {
    uint32_t loadAction;
    uint32_t ruleType;
    int globalAudit;  // -1: absent
    uint32_t expected;
  };
  // Load 4 with rule 1 gives 38 when GlobalAudit is absent or false and 37 when it is true, but 0
  // with rule 2 or 3. Load 5 with rule 2 gives 1, load 7 with rule 1 gives 8, and load 6 with rule
  // 2 or 3 gives 0.
  const Case cases[] = {
      {5, 2, -1, 1}, {7, 1, 1, 8},  {4, 1, -1, 38}, {4, 1, 0, 38}, {4, 1, 1, 37},
      {4, 2, 1, 0},  {6, 2, -1, 0}, {6, 3, -1, 0},  {4, 3, 1, 0},
  };
  for (const Case& c : cases) {
    auto notification = NotificationObject::Make(kVulnerableDriver);
    notification->SetNumber(u"DriverLoadAction", c.loadAction);
    notification->SetNumber(u"DriverRuleType", c.ruleType);
    // GlobalAudit is stored only for a non-negative globalAudit, so -1 covers the value's absence.
    if (c.globalAudit >= 0) notification->SetBool(u"GlobalAudit", c.globalAudit != 0);
    auto event = CreateEventForCode(notification.get(), kVulnerableDriver);
    // The loop has no SCOPED_TRACE, so the inputs streamed onto the failure identify the case.
    EXPECT_EQ(event->GetActionCode(), c.expected) << c.loadAction << " " << c.ruleType << " " << c.globalAudit;
  }
}

}  // namespace
}  // namespace EventsTest
