// The behaviour event read from the "OLEvent" record of host notifications
// 0x200014: one row per item and field (values of the wrong size, texts
// without a terminator), damaged chains, the fill's steps after the record
// and the event's stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "controller/events/event_orlenda.h"
#include "controller/events/event_registries.h"
#include "controller/util/channels/locked_id_text_map.h"
#include "controller/util/channels/recent_text_window.h"
#include "controller/util/system/process_history_hooks.h"
#include "controller/util/time/version_flag_cache.h"
#include "events_test_support.h"
#include "host/notification_object.h"
#include "host/tests/ol_event_writer.h"
#include "platform/os/registry.h"

namespace EventsTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;
using Vexo::Host::Testing::OLEventWriter;

// The record is passed in the notification's "OLEvent" value under this code.
constexpr uint32_t kBehaviourCode = 0x200014;
// The staged registry stores this install folder as the Path value of kSetup32, which the
// exclusion test reads back.
constexpr char16_t kInstallFolder[] = u"C:\\Program Files\\Vexo Av\\";
constexpr char16_t kSetup32[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return bytes; }

// Little-endian UTF-16 bytes, with an optional two-byte NUL terminator; items are tested both with
// and without one.
std::vector<uint8_t> Utf16(std::u16string_view text, bool terminator = true) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  if (terminator) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The low `size` bytes of the value, little-endian; Le(445, 2) gives 0xBD, 0x01.
std::vector<uint8_t> Le(uint64_t value, size_t size) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

// The connection details record of item 0x42: the given fingerprint entries
// {kind, text} and a count that may differ from them.
std::vector<uint8_t> ConnectionDetails(uint16_t count, std::vector<std::pair<uint32_t, std::string>> entries,
                                       size_t size = kConnectionDetailsSize) {
  // The buffer is at least kConnectionDetailsSize bytes, so the fixed-offset writes always fit. At
  // the end it is resized to `size`, cutting short records or zero-padding long ones.
  std::vector<uint8_t> record(std::max(size, kConnectionDetailsSize), 0);
  const auto put = [&record](size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(0, 0x1301, 4);  // cipher type
  put(4, 2, 4);       // content encoding
  record[8] = 1;      // redirected
  // The redirection parent starts at byte 10 as UTF-16 text with its terminator.
  const std::vector<uint8_t> parent = Utf16(u"https://a.example/");
  std::copy(parent.begin(), parent.end(), record.begin() + 10);
  // The count is written apart from the entries, so a row can claim more or fewer entries than it
  // writes.
  put(kFingerprintTableOffset, count, 2);
  // At most four entries are written, one per table place, each kFingerprintEntrySize bytes after
  // a 4-byte table head. The kind goes at +4, and the text at +10 is copied one byte per
  // character.
  for (size_t i = 0; i < entries.size() && i < 4; ++i) {
    const size_t entry = kFingerprintTableOffset + 4 + i * kFingerprintEntrySize;
    put(entry + 4, entries[i].first, 4);
    std::copy(entries[i].second.begin(), entries[i].second.end(), record.begin() + entry + 10);
  }
  // Shrinking after the writes is what makes the 9-byte record keep only the cipher, encoding and
  // redirected flag.
  record.resize(size);
  return record;
}

// SetUp resets VersionFlagCache and creates the event registries, which TearDown frees before the
// base teardown. Each test stages its own machine, since one needs an extra registry value.
class EventOrlendaTest : public EventsTestBase {
 protected:
  void SetUp() override {
    EventsTestBase::SetUp();
    VersionFlagCache::ResetForTesting();
    InitEventRegistries();
  }
  void TearDown() override {
    FreeEventRegistries();
    EventsTestBase::TearDown();
  }

  // The event of a notification 0x200014 carrying the record.
  std::unique_ptr<CEventBase> Create(const std::vector<uint8_t>& record,
                                     const std::function<void(NotificationObject&)>& more = nullptr) {
    // Event id 7 and the record are set first; `more` can add values before CreateEventForCode
    // dispatches on the code. Every value read must be released, as the OutstandingValues check
    // requires.
    auto notification = NotificationObject::Make(kBehaviourCode);
    notification->SetEventId(7);
    notification->SetBytes(u"OLEvent", record);
    if (more) more(*notification);
    auto event = CreateEventForCode(notification.get(), kBehaviourCode);
    EXPECT_EQ(notification->OutstandingValues(), 0u);
    return event;
  }
};

// One item of one operation type and what the event then answers.
struct ItemCase {
  const char* name;
  uint32_t operationType;
  uint32_t item;
  std::vector<uint8_t> data;
  std::function<bool(CEventBase&)> holds;
};

TEST_F(EventOrlendaTest, EachItemFillsItsFieldWithinItsData) {
  Stage(EventsMachine());
  const std::vector<uint8_t> big(10000, 0xAB);
  // Rules shown by these rows: a number of the wrong width is dropped (0A keeps its default -1, 1A
  // and ports give 0). Item 1B longer than 4 bytes keeps its low 4 bytes. A text may lack its
  // terminator, and an odd last byte is dropped. Items 04, 05, 0E, 16, 23, 24 and 27 are read only
  // for some operation types. Registry data is capped at 4096 bytes under type 12 but kept whole
  // under 13. Unknown items are skipped.
  const ItemCase cases[] = {
      {"00 image path", 1, 0x00, Utf16(u"C:\\Windows\\explorer.exe"),
       [](CEventBase& e) { return e.GetImagePath() == u"C:\\Windows\\explorer.exe" && !e.GetCanonicalImagePath().empty(); }},
      {"00 image path without terminator", 1, 0x00, Utf16(u"C:\\a.exe", false),
       [](CEventBase& e) { return e.GetImagePath() == u"C:\\a.exe"; }},
      {"00 image path of an odd size", 1, 0x00, Bytes({'C', 0, ':', 0, 'x'}),
       [](CEventBase& e) { return e.GetImagePath() == u"C:"; }},
      {"03 target path", 1, 0x03, Utf16(u"\\\\?\\UNC\\PC\\c$\\Data\\report.doc"),
       [](CEventBase& e) { return e.GetCanonicalTargetPath() == u"\\\\?\\C:\\Data\\report.doc"; }},
      {"03 registry target kept", 12, 0x03, Utf16(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Run"),
       [](CEventBase& e) { return e.GetCanonicalTargetPath() == u"\\REGISTRY\\MACHINE\\SOFTWARE\\Run"; }},
      {"04 target process", 0, 0x04, Le(0x100002100, 8),
       [](CEventBase& e) { return e.GetTargetProcessKey() == 0x100002100; }},
      {"04 target process of 4 bytes", 0, 0x04, Le(2100, 4), [](CEventBase& e) { return e.GetTargetProcessKey() == 0; }},
      {"04 target process refused", 1, 0x04, Le(2100, 8), [](CEventBase& e) { return e.GetTargetProcessKey() == 0; }},
      {"05 target thread", 17, 0x05, Le(9, 8), [](CEventBase& e) { return e.GetTargetThreadKey() == 9; }},
      {"05 target thread refused", 46, 0x05, Le(9, 8), [](CEventBase& e) { return e.GetTargetThreadKey() == 0; }},
      {"0A value", 1, 0x0A, Le(0x20, 4), [](CEventBase& e) { return e.GetRecordItem0A() == 0x20; }},
      {"0A of 2 bytes", 1, 0x0A, Le(0x20, 2), [](CEventBase& e) { return e.GetRecordItem0A() == -1; }},
      {"0E command line", 0, 0x0E, Utf16(u"cmd.exe /c dir   "),
       [](CEventBase& e) { return e.GetCommandLine() == u"cmd.exe /c dir"; }},
      {"0E command line refused", 1, 0x0E, Utf16(u"cmd.exe"), [](CEventBase& e) { return e.GetCommandLine().empty(); }},
      {"16 secondary path", 7, 0x16, Utf16(u"\\\\?\\UNC\\PC\\c$\\new.exe"),
       [](CEventBase& e) {
         // The secondary path keeps the given text, while its canonical form turns the UNC path on
         // PC's c$ share into the C: drive form, as the 03 target path row does.
         return e.GetSecondaryPath() == u"\\\\?\\UNC\\PC\\c$\\new.exe" && e.GetCanonicalSecondaryPath() == u"\\\\?\\C:\\new.exe";
       }},
      {"16 secondary path refused", 1, 0x16, Utf16(u"C:\\new.exe"), [](CEventBase& e) { return e.GetSecondaryPath().empty(); }},
      {"1A value", 1, 0x1A, Le(2, 4), [](CEventBase& e) { return e.GetRecordItem1A() == 2; }},
      {"1A of 3 bytes", 1, 0x1A, Le(2, 3), [](CEventBase& e) { return e.GetRecordItem1A() == 0; }},
      {"1B value longer than 4 bytes", 1, 0x1B, Le(0x0102030405, 8), [](CEventBase& e) { return e.GetRecordItem1B() == 0x02030405; }},
      {"23 value name", 12, 0x23, Utf16(u"Run"), [](CEventBase& e) { return e.GetRegistryValueName() == u"Run"; }},
      {"23 value name refused", 1, 0x23, Utf16(u"Run"), [](CEventBase& e) { return e.GetRegistryValueName().empty(); }},
      {"24 data capped", 12, 0x24, big,
       [](CEventBase& e) { return e.GetRegistryValueSize() == 4096 && e.GetRegistryValueData()[4095] == 0xAB; }},
      {"24 data whole", 13, 0x24, big, [](CEventBase& e) { return e.GetRegistryValueSize() == 10000; }},
      {"24 data refused", 1, 0x24, big,
       [](CEventBase& e) { return e.GetRegistryValueSize() == 0 && e.GetRegistryValueData() == nullptr; }},
      {"27 value type", 69, 0x27, Le(4, 4), [](CEventBase& e) { return e.GetRegistryValueType() == 4; }},
      {"27 value type refused", 1, 0x27, Le(4, 4), [](CEventBase& e) { return e.GetRegistryValueType() == 0; }},
      {"28 source port", 24, 0x28, Le(0x1F90, 2), [](CEventBase& e) { return e.GetSourcePort() == 8080; }},
      {"3A source port", 24, 0x3A, Le(53, 4), [](CEventBase& e) { return e.GetSourcePort() == 53; }},
      {"28 port of 1 byte", 24, 0x28, Le(80, 1), [](CEventBase& e) { return e.GetSourcePort() == 0; }},
      {"29 destination port", 24, 0x29, Le(443, 2), [](CEventBase& e) { return e.GetDestinationPort() == 443; }},
      {"3B destination port", 24, 0x3B, Le(25, 2), [](CEventBase& e) { return e.GetDestinationPort() == 25; }},
      {"2A IPv4 source", 24, 0x2A, Bytes({192, 168, 0, 1}),
       [](CEventBase& e) { return e.GetSourceAddress() == u"192.168.0.1"; }},
      {"3C IPv6 source", 24, 0x3C, Bytes({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       [](CEventBase& e) { return e.GetSourceAddress() == u"fe80:0000:0000:0000:0000:0000:0000:0001"; }},
      {"2A address of 3 bytes", 24, 0x2A, Bytes({10, 0, 0}), [](CEventBase& e) { return e.GetSourceAddress().empty(); }},
      {"2B destination", 24, 0x2B, Bytes({10, 1, 2, 3}),
       [](CEventBase& e) { return e.GetDestinationAddress() == u"10.1.2.3"; }},
      {"3D destination", 24, 0x3D, Bytes({10, 1, 2, 4}),
       [](CEventBase& e) { return e.GetDestinationAddress() == u"10.1.2.4"; }},
      {"2C protocol", 24, 0x2C, Le(6, 4), [](CEventBase& e) { return e.GetTransportProtocol() == 6; }},
      {"2D direction", 24, 0x2D, Le(1, 4), [](CEventBase& e) { return e.GetDirection() == 1; }},
      {"2E remote host", 24, 0x2E, Utf16(u"srv.example"), [](CEventBase& e) { return e.GetRemoteHost() == u"srv.example"; }},
      {"2E remote host without terminator", 24, 0x2E, Utf16(u"srv", false),
       [](CEventBase& e) { return e.GetRemoteHost() == u"srv"; }},
      {"2F flag", 1, 0x2F, Bytes({1}), [](CEventBase& e) { return e.GetRecordItem2F(); }},
      {"2F empty flag", 1, 0x2F, {}, [](CEventBase& e) { return !e.GetRecordItem2F(); }},
      {"30 process id", 1, 0x30, Le(4321, 4), [](CEventBase& e) { return e.GetRecordItem30() == 4321; }},
      {"31 remote session", 1, 0x31, Bytes({1}), [](CEventBase& e) { return e.GetRecordItem31(); }},
      {"32 device type", 58, 0x32, Le(7, 4), [](CEventBase& e) { return e.GetDeviceType() == 7; }},
      {"33 device id", 58, 0x33, Utf16(u"USB\\VID_1"), [](CEventBase& e) { return e.GetDeviceUniqueId() == u"USB\\VID_1"; }},
      {"34 device denied", 58, 0x34, Bytes({2}), [](CEventBase& e) { return e.IsDeviceDenied(); }},
      {"35 device path", 58, 0x35, Utf16(u"E:\\"), [](CEventBase& e) { return e.GetDevicePath() == u"E:\\"; }},
      {"36 device class", 58, 0x36, Utf16(u"DiskDrive"), [](CEventBase& e) { return e.GetDeviceClassName() == u"DiskDrive"; }},
      {"37 device name", 58, 0x37, Utf16(u"Stick"), [](CEventBase& e) { return e.GetDeviceFriendlyName() == u"Stick"; }},
      {"38 device description", 58, 0x38, Utf16(u"Disk"), [](CEventBase& e) { return e.GetDeviceDescription() == u"Disk"; }},
      {"39 device maker", 58, 0x39, Utf16(u"Acme"), [](CEventBase& e) { return e.GetDeviceManufacturer() == u"Acme"; }},
      {"3E proxy", 24, 0x3E, Bytes({1}), [](CEventBase& e) { return e.IsProxyConnection(); }},
      {"3F state", 24, 0x3F, Le(5, 4), [](CEventBase& e) { return e.GetConnectionState() == 5; }},
      {"40 expected", 24, 0x40, Le(3, 4), [](CEventBase& e) { return e.GetProtocolExpected() == 3; }},
      {"41 detected", 24, 0x41, Le(4, 4), [](CEventBase& e) { return e.GetProtocolDetected() == 4; }},
      {"42 connection details", 24, 0x42, ConnectionDetails(3, {{2, "t13d1516h2_8daaf6152771"}, {3, "t130200_1301"}, {5, "x"}}),
       [](CEventBase& e) {
         // Kind 2 feeds GetJa4Fingerprint and kind 3 GetJa4sFingerprint. The kind 5 entry is
         // counted but exposed by neither.
         return e.GetCipherType() == 0x1301 && e.GetContentEncoding() == 2 && e.IsRedirected() &&
                e.GetRedirectionParent() == u"https://a.example/" && e.GetFingerprintCount() == 3 &&
                e.GetJa4Fingerprint() == u"t13d1516h2_8daaf6152771" && e.GetJa4sFingerprint() == u"t130200_1301";
       }},
      {"42 count above the table's places", 24, 0x42, ConnectionDetails(0xFFFF, {{5, "a"}, {5, "b"}, {5, "c"}, {2, "last"}}),
       [](CEventBase& e) { return e.GetFingerprintCount() == 4 && e.GetJa4Fingerprint() == u"last"; }},
      {"42 entry not counted", 24, 0x42, ConnectionDetails(1, {{5, "a"}, {2, "uncounted"}}),
       [](CEventBase& e) { return e.GetFingerprintCount() == 1 && e.GetJa4Fingerprint().empty(); }},
      {"42 fingerprint without terminator", 24, 0x42, ConnectionDetails(1, {{2, std::string(66, 'f')}}),
       [](CEventBase& e) { return e.GetJa4Fingerprint() == std::u16string(66, u'f'); }},
      {"42 short record", 24, 0x42, ConnectionDetails(0, {}, 9),
       [](CEventBase& e) { return e.GetCipherType() == 0x1301 && e.IsRedirected() && e.GetRedirectionParent().empty(); }},
      {"42 long record", 24, 0x42, ConnectionDetails(1, {{3, "s"}}, 2000),
       [](CEventBase& e) { return e.GetJa4sFingerprint() == u"s"; }},
      {"no connection details: neutral answers", 24, 0x3F, Le(5, 4),
       [](CEventBase& e) {
         // With no item 0x42, every connection-detail answer is zero or empty, down to each byte
         // of the raw fingerprint table.
         const auto table = static_cast<CEventOrlenda&>(e).GetFingerprintTable();
         return e.GetCipherType() == 0 && e.GetContentEncoding() == 0 && !e.IsRedirected() &&
                e.GetRedirectionParent().empty() && e.GetFingerprintCount() == 0 && e.GetJa4Fingerprint().empty() &&
                e.GetJa4sFingerprint().empty() && std::all_of(table.begin(), table.end(), [](uint8_t b) { return b == 0; });
       }},
      {"unknown item in range", 1, 0x20, Le(1, 4), [](CEventBase& e) { return e.GetRecordItem0A() == -1; }},
      {"item beyond the range", 1, 0x43, Le(1, 4), [](CEventBase& e) { return e.GetRecordItem0A() == -1; }},
  };
  // Each record has the header (type, operation id 10001, the process, thread 12, a time) and the
  // one raw item. The type read back must match the record's.
  for (const ItemCase& c : cases) {
    OLEventWriter record(c.operationType, 10001, kAliceProcess, 12, 0x01D9000000000000);
    record.Raw(c.item, c.data);
    auto event = Create(record.Bytes());
    ASSERT_NE(event, nullptr) << c.name;
    EXPECT_TRUE(c.holds(*event)) << c.name;
    EXPECT_EQ(event->GetOperationType(), c.operationType) << c.name;
  }
}

TEST_F(EventOrlendaTest, HeaderFieldsAndTheNotificationsEventId) {
  Stage(EventsMachine());
  // Only the low half of the first word is the type.
  OLEventWriter record(0xABCD0000 | 46, 11001, kAliceProcess, 0x55, 0x01D9A1B2C3D4E5F6);
  record.Text(0x00, u"C:\\Windows\\explorer.exe").Text(0x03, u"C:\\Program Files\\Editor\\editor.exe");
  // InterceptionTxF is only read for type 46, which gives transaction flag 1; the type 1 record
  // below gets 0.
  auto event = Create(record.Bytes(), [](NotificationObject& n) { n.SetBool(u"InterceptionTxF", true); });
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetOperationType(), 46u);
  EXPECT_EQ(event->GetOperationId(), 11001u);
  EXPECT_EQ(event->GetProcessKey(), kAliceProcess);
  EXPECT_EQ(event->GetThreadKey(), 0x55u);
  EXPECT_EQ(event->GetOperationTime(), 0x01D9A1B2C3D4E5F6u);
  EXPECT_EQ(event->GetEventId(), 7u);
  EXPECT_EQ(event->GetTransactionFlag(), 1);
  // The record has no user, so the user name comes from the staged process.
  EXPECT_EQ(event->GetUserName(), u"PC\\alice");
  EXPECT_FALSE(event->IsExcluded());

  // The transaction flag belongs to process creations only.
  OLEventWriter open(1, 10002, kAliceProcess);
  auto other = Create(open.Bytes(), [](NotificationObject& n) { n.SetBool(u"InterceptionTxF", true); });
  EXPECT_EQ(other->GetTransactionFlag(), 0);
}

// A record read ahead by the caller fills the event as the record read by
// the event does, without asking for the value again.
TEST_F(EventOrlendaTest, ARecordReadAheadFillsTheSameEvent) {
  Stage(EventsMachine());
  OLEventWriter creation(46, 11001, kAliceProcess, 0x55, 0x01D9A1B2C3D4E5F6);
  creation.Text(0x00, u"C:\\Windows\\explorer.exe").Text(0x03, u"C:\\Program Files\\Editor\\editor.exe");
  OLEventWriter registry(12, 30006, kAliceProcess, 3, 0x01D9000011112222);
  registry.Text(0x00, u"C:\\Windows\\explorer.exe")
      .Text(0x03, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Run")
      .Text(0x23, u"Updater")
      .Raw(0x24, Bytes({1, 2, 3}))
      .Number32(0x30, 4321);
  OLEventWriter smb(1, 10002, kAliceProcess);
  smb.Raw(0x28, Le(445, 2));
  OLEventWriter bare(1, 10002, kAliceProcess);
  // Four shapes: a process creation, a registry write with data, a record with a port item, and a
  // bare header.
  const std::vector<uint8_t> records[] = {creation.Bytes(), registry.Bytes(), smb.Bytes(), bare.Bytes()};
  for (const std::vector<uint8_t>& record : records) {
    std::vector<uint8_t> streams[2];
    for (int readAhead = 0; readAhead < 2; ++readAhead) {
      // The call log counts GetValue calls on the host notification. Passing the record as the
      // third argument must skip reading "OLEvent", giving 0 calls instead of 1.
      auto log = std::make_shared<Vexo::Host::CallLog>();
      auto notification = NotificationObject::Make(kBehaviourCode, log);
      notification->SetEventId(7);
      notification->SetBytes(u"OLEvent", record);
      notification->SetBool(u"InterceptionTxF", true);
      auto event = readAhead != 0 ? CreateEventForCode(notification.get(), kBehaviourCode, record)
                                  : CreateEventForCode(notification.get(), kBehaviourCode);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(log->Count("HostNotification::GetValue"), readAhead != 0 ? 0u : 1u);
      EXPECT_EQ(notification->OutstandingValues(), 0u);
      EventWriteStream out;
      event->Serialize(out);
      streams[readAhead] = out.Bytes();
      // Fields the stream does not carry.
      EXPECT_EQ(event->GetEventId(), 7u);
      // Registry data size is 3 only for the registry record and 0 for the others.
      EXPECT_EQ(event->GetRegistryValueSize(), record == registry.Bytes() ? 3u : 0u);
    }
    // Whether the record was read ahead or fetched by the event, the serialized bytes must match
    // exactly.
    EXPECT_EQ(streams[1], streams[0]);
  }
}

TEST_F(EventOrlendaTest, DamagedChainsAreReadUpToTheirFirstBadItem) {
  Stage(EventsMachine());
  // Returns its copy unchanged, so the whole record can stand in the case table like the damaged
  // ones.
  const auto image = [](std::vector<uint8_t> bytes) { return bytes; };
  OLEventWriter good(1, 10002, kAliceProcess);
  good.Text(0x2E, u"first").Number32(0x30, 11);
  const std::vector<uint8_t> base = good.Bytes();
  // A 32-byte header, then the first item: a 12-byte item header plus "first" in UTF-16 with its
  // terminator (12 bytes). The second item's length field therefore starts at byte 56.
  const size_t secondItem = 32 + 12 + Utf16(u"first").size();

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char16_t* remoteHost;
    uint32_t item30;
  };
  std::vector<uint8_t> pastEnd = base;
  pastEnd[secondItem] = 5;  // the second item claims 5 bytes of 4
  std::vector<uint8_t> hugeLength = base;
  // A length of 0xFFFFFFFF must stop the chain at the second item, just as a length 1 byte too big
  // does, keeping the first item.
  std::fill(hugeLength.begin() + static_cast<std::ptrdiff_t>(secondItem),
            hugeLength.begin() + static_cast<std::ptrdiff_t>(secondItem) + 4, 0xFF);
  std::vector<uint8_t> endsEarly = base;
  endsEarly[secondItem] = 0;  // a zero length ends the chain
  std::vector<uint8_t> trailing = base;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});  // half an item header
  // One byte short of the 32-byte header, so no record is read at all.
  std::vector<uint8_t> cutHeader(base.begin(), base.begin() + 31);
  // Exactly the header: header fields are read but there are no items.
  std::vector<uint8_t> headerOnly(base.begin(), base.begin() + 32);

  // A bad or zero-length second item keeps the first item's remote host and loses item 0x30. Bytes
  // after the last whole item are ignored.
  const Case cases[] = {
      {"whole", image(base), u"first", 11},
      {"item past the end", pastEnd, u"first", 0},
      {"huge item length", hugeLength, u"first", 0},
      {"zero length", endsEarly, u"first", 0},
      {"trailing bytes", trailing, u"first", 11},
      {"header only", headerOnly, u"", 0},
      {"cut header", cutHeader, u"", 0},
  };
  for (const Case& c : cases) {
    auto event = Create(c.bytes);
    ASSERT_NE(event, nullptr) << c.name;
    EXPECT_EQ(event->GetRemoteHost(), c.remoteHost) << c.name;
    EXPECT_EQ(event->GetRecordItem30(), c.item30) << c.name;
  }
  // Without a record only the event id is filled (and the image of process
  // 0, which is none).
  auto none = Create(cutHeader);
  EXPECT_EQ(none->GetOperationType(), 556u);
  EXPECT_EQ(none->GetProcessKey(), 0u);
  EXPECT_EQ(none->GetEventId(), 7u);
  EXPECT_TRUE(none->GetImagePath().empty());
}

TEST_F(EventOrlendaTest, AnImagePathMissingFromTheRecordIsLookedUpByProcessId) {
  Stage(EventsMachine());
  OLEventWriter record(1, 10002, kAliceEditor);
  auto event = Create(record.Bytes());
  EXPECT_EQ(event->GetImagePath(), u"\\\\?\\C:\\Program Files\\Editor\\editor.exe");
  EXPECT_FALSE(event->GetCanonicalImagePath().empty());
}

TEST_F(EventOrlendaTest, SmbSessionsAreTurnedInbound) {
  Stage(EventsMachine());
  struct Case {
    uint32_t direction;
    uint16_t sourcePort;
    bool swapped;
  };
  // Only outbound direction 2 with source port 445 or 139 swaps sides; port 80, or inbound with
  // 445, is left as given.
  const Case cases[] = {{2, 445, true}, {2, 139, true}, {2, 80, false}, {1, 445, false}};
  for (const Case& c : cases) {
    OLEventWriter record(24, 40031, kAliceProcess);
    record.Number32(0x2D, c.direction)
        .Raw(0x28, Le(c.sourcePort, 2))
        .Raw(0x29, Le(50000, 2))
        .Raw(0x2A, Bytes({10, 0, 0, 1}))
        .Raw(0x2B, Bytes({10, 0, 0, 2}));
    auto event = Create(record.Bytes());
    SCOPED_TRACE(c.sourcePort);
    EXPECT_EQ(event->GetDestinationPort(), c.swapped ? c.sourcePort : 50000);
    EXPECT_EQ(event->GetSourcePort(), c.swapped ? 50000 : c.sourcePort);
    EXPECT_EQ(event->GetSourceAddress(), c.swapped ? u"10.0.0.2" : u"10.0.0.1");
    // A swapped session is also marked inbound, direction 1.
    EXPECT_EQ(event->GetDirection(), c.swapped ? 1u : c.direction);
  }
}

TEST_F(EventOrlendaTest, ACreatedFileIsRememberedInTheRecentTextWindow) {
  Stage(EventsMachine());
  OLEventWriter record(1, 10004, kAliceProcess);
  record.Text(0x00, u"C:\\Windows\\explorer.exe").Text(0x03, u"C:\\Data\\new.exe");
  // A type 1 record with a target path; creating the event is the only step before the window is
  // checked.
  auto event = Create(record.Bytes());
  std::u16string key;
  event->GetIdentityKey(key);
  // The window must report this event's identity key after creation, which holds only if the event
  // put it there.
  EXPECT_TRUE(RecentTextWindow::EventWindow().CheckAndTouch(key, 4000));
}

// The process history of the host: knows one process's image.
class OneProcessHistory final : public ProcessHistoryHooks {
 public:
  // The constructor installs this object as the process history hooks and keeps the previous ones,
  // which the destructor puts back; the hooks apply only while the object lives.
  OneProcessHistory() { m_previous = InstallProcessHistoryHooks(this); }
  ~OneProcessHistory() override { InstallProcessHistoryHooks(m_previous); }
  // Answers only for the `known` id; any other id returns false, leaving `facts` unwritten.
  bool FindProcess(IVexoInterface* /*provider*/, uint32_t processId, HistoryProcessFacts& facts) override {
    if (processId != known) return false;
    facts.available = true;
    facts.imagePath = image;
    facts.userName = u"PC\\alice";
    return true;
  }
  uint32_t known = 0;
  std::u16string image;

 private:
  ProcessHistoryHooks* m_previous = nullptr;
};

TEST_F(EventOrlendaTest, AnEndingProcessTakesItsImageFromTheHistoryAndIsForgotten) {
  Stage(EventsMachine());
  // The history must exist before Create so the ending process is looked up through it. The
  // provider pointer reaches FindProcess, which ignores it.
  OneProcessHistory history;
  history.known = 3333;
  history.image = u"C:\\Tools\\ended.exe";
  services.serviceProvider = reinterpret_cast<IVexoInterface*>(&history);
  // The map gets an entry for 3333 so that its removal, when the process ends, can be seen. The
  // instance is destroyed at the end of the test.
  LockedIdTextMap::CreateInstance();
  LockedIdTextMap::Instance()->Put(3333, u"pending");

  OLEventWriter ended(38, 11002, 3333);
  ended.Text(0x00, u"C:\\Other\\image.exe");
  // For type 38, the history's image replaces the record's 0x00 path, the process id is passed to
  // housekeeping, and the map entry is removed.
  auto event = Create(ended.Bytes());
  EXPECT_EQ(event->GetImagePath(), u"C:\\Tools\\ended.exe");
  EXPECT_EQ(services.housekept, std::vector<uint64_t>{3333});
  EXPECT_FALSE(LockedIdTextMap::Instance()->Contains(3333));

  // Unknown to the history: the record's path is dropped for the lookup by
  // process id, which knows the running editor.
  OLEventWriter unknown(38, 11002, kAliceEditor);
  unknown.Text(0x00, u"C:\\Other\\image.exe");
  auto second = Create(unknown.Bytes());
  EXPECT_EQ(second->GetImagePath(), u"\\\\?\\C:\\Program Files\\Editor\\editor.exe");
  // Destroyed here because the instance was created by this test.
  LockedIdTextMap::DestroyInstance();
}

TEST_F(EventOrlendaTest, AnEndingHelperModuleOfTheAgentIsExcluded) {
  // The install folder is read from the Path value of the Setup key staged here; exclusion
  // compares images against it.
  Stage(EventsMachine().RegValue(Vexo::Os::HKLM, kSetup32, u"Path", kInstallFolder));
  struct Case {
    uint32_t type;
    const char16_t* image;
    bool excluded;
  };
  // Only type 38 with one of the two helper names, matched without regard to case, inside the
  // install folder is excluded. Another file there, the same name elsewhere, or type 1 is not.
  const Case cases[] = {
      {38, u"\\\\?\\C:\\Program Files\\Vexo Av\\kvxaeinj64.dll", true},
      {38, u"\\\\?\\C:\\Program Files\\Vexo Av\\KVXAEDump64.dll", true},
      {38, u"\\\\?\\C:\\Program Files\\Vexo Av\\other.exe", false},
      {38, u"\\\\?\\C:\\Program Files\\Other\\KVXAEInj64.dll", false},
      {1, u"\\\\?\\C:\\Program Files\\Vexo Av\\KVXAEInj64.dll", false},
  };
  for (const Case& c : cases) {
    OLEventWriter record(c.type, 11002, 3400);
    record.Text(0x00, c.image);
    auto event = Create(record.Bytes());
    EXPECT_EQ(event->IsExcluded(), c.excluded) << Narrow(c.image);
  }
}

TEST_F(EventOrlendaTest, TheStreamCarriesTheBaseAndTheRecordsNumbers) {
  Stage(EventsMachine());
  OLEventWriter record(12, 30006, kAliceProcess, 3, 0x01D9000011112222);
  record.Text(0x00, u"C:\\Windows\\explorer.exe")
      .Text(0x03, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Run")
      .Text(0x23, u"Updater")
      .Raw(0x24, Bytes({1, 2, 3}))
      .Number32(0x30, 4321)
      .Number32(0x0A, 0x80000000)
      .Raw(0x31, Bytes({1}))
      .Number32(0x1B, 27)
      .Number32(0x1A, 2)
      .Raw(0x28, Le(445, 2));
  auto written = Create(record.Bytes());
  EventWriteStream out;
  written->Serialize(out);

  // An event built without a notification and with code 0 is empty, ready to be filled by
  // Deserialize.
  auto read = CreateEventOrlenda(nullptr, 0);
  EventReadStream in(out.Bytes());
  ASSERT_TRUE(read->Deserialize(in));
  // The stream must be consumed exactly, with no bytes left over.
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_EQ(read->GetImagePath(), written->GetImagePath());
  EXPECT_EQ(read->GetCanonicalTargetPath(), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Run");
  EXPECT_EQ(read->GetOperationType(), 12u);
  EXPECT_EQ(read->GetOperationTime(), 0x01D9000011112222u);
  EXPECT_EQ(read->GetRecordItem30(), 4321u);
  // 0x80000000 is read back as a negative int32, so item 0A keeps its sign through the stream.
  EXPECT_EQ(read->GetRecordItem0A(), static_cast<int32_t>(0x80000000));
  EXPECT_TRUE(read->GetRecordItem31());
  EXPECT_EQ(read->GetRecordItem1B(), 27u);
  EXPECT_EQ(read->GetRecordItem1A(), 2u);
  EXPECT_EQ(read->GetRegistryValueName(), u"Updater");
  // Not carried.
  EXPECT_EQ(read->GetRegistryValueSize(), 0u);
  EXPECT_EQ(read->GetSourcePort(), 0);
  EXPECT_EQ(read->GetEventId(), 0u);

  // Every truncation fails and leaves the empty event as it was.
  const std::vector<uint8_t>& bytes = out.Bytes();
  // Every prefix shorter than the full stream is tried, from length 0 upward.
  for (size_t length = 0; length < bytes.size(); ++length) {
    std::vector<uint8_t> shortBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    auto event = CreateEventOrlenda(nullptr, 0);
    EventReadStream shortIn(shortBytes);
    EXPECT_FALSE(event->Deserialize(shortIn)) << length;
    EXPECT_TRUE(event->GetImagePath().empty()) << length;
    // Item 0A still has its default -1, showing a failed read left the event empty.
    EXPECT_EQ(event->GetRecordItem0A(), -1) << length;
  }
}

}  // namespace
}  // namespace EventsTest
