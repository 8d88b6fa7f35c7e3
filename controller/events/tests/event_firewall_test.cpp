// The firewall event filled per code from host notifications, by table:
// present, short, mistyped and missing values; the HTTP request of a matched
// packet searched only within the packet.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller/events/event_firewall.h"
#include "events_test_support.h"
#include "host/notification_object.h"

namespace EventsTest {
namespace {

using Vexo::Controller::CEventBase;
using Vexo::Controller::CreateEventFirewall;
using Vexo::Controller::ExtractHttpRequest;
using Vexo::Host::NotificationObject;

constexpr uint32_t kRuleMatch = 0x200027;
constexpr uint32_t kTraffic = 0x20001F;
constexpr uint32_t kAccessControl = 0x200074;
constexpr uint32_t kTelemetry = 0x200076;
constexpr uint32_t kIdsReport = 0x20000B;
constexpr uint32_t kDetection = 0x401C00D;

const std::vector<uint8_t> kLocalIp = {10, 0, 0, 5};
const std::vector<uint8_t> kRemoteIp = {203, 0, 113, 7};

// Writes the value as eight little-endian bytes, the layout the event reads for timestamps given
// as bytes. For example, 0x0102030405060708 becomes 08 07 06 05 04 03 02 01.
std::vector<uint8_t> Bytes64(uint64_t value) {
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// UTF-16 little-endian bytes of a text, after `lead` bytes of something else.
std::vector<uint8_t> Utf16Packet(std::u16string_view text, size_t lead = 0) {
  // The lead bytes are 0x45 filler, so an application-layer offset equal to `lead` points at the
  // first text unit; a lead of 3 makes the text start at an odd byte.
  std::vector<uint8_t> bytes(lead, 0x45);
  for (const char16_t unit : text) {
    // Low byte first: u'G' (0x0047) becomes 0x47, then 0x00.
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// One table row: the notification code, a callback that sets values on the notification, and a
// callback that checks the event built from it. The name feeds SCOPED_TRACE so a failure points at
// its row.
struct Row {
  const char* name;
  uint32_t code;
  std::function<void(NotificationObject&)> given;
  std::function<void(const CEventBase&)> expect;
};

// Stages the test machine before each test, so process ids such as kAliceEditor resolve to a
// process and its image in the rows that look them up.
class FirewallEventTest : public EventsTestBase {
 protected:
  void SetUp() override {
    EventsTestBase::SetUp();
    Stage(EventsMachine());
  }

  // Each row gets a fresh notification with event id 77, so values from one row never reach the
  // next. After the event is built, OutstandingValues() must be zero, also for the rows with short
  // or mistyped values.
  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto notification = NotificationObject::Make(row.code);
      notification->SetEventId(77);
      row.given(*notification);
      // The code is passed again here, and it alone tells the factory which values to read; under
      // 0x20001E the same setters fill nothing.
      auto event = CreateEventFirewall(notification.get(), row.code);
      // An ASSERT returns from RunRows, so a null event also skips every row after it.
      ASSERT_NE(event, nullptr);
      row.expect(*event);
      EXPECT_EQ(notification->OutstandingValues(), 0u);
    }
  }
};

// Local and remote values of an access-control report follow the direction:
// outbound (2) keeps local as the source.
TEST_F(FirewallEventTest, AccessControlReportsByTable) {
  // Shared by the outbound, inbound and telemetry rows; only the direction differs, which shows
  // how direction decides the roles of local and remote.
  const auto addresses = [](NotificationObject& n, uint32_t direction) {
    n.SetNumber(u"Direction", direction);
    n.SetBytes(u"IPLocal", kLocalIp);
    n.SetBytes(u"IPRemote", kRemoteIp);
    // 0x10000 + 445 is 65981, and dropping bit 16 leaves 445, which the rows expect as the local
    // port.
    n.SetNumber(u"PortLocal", 0x10000 + 445);  // only the low 16 bits count
    n.SetNumber(u"PortRemote", 50000);
  };
  RunRows({
      {"outbound: local is the source", kAccessControl,
       [&](NotificationObject& n) {
         addresses(n, 2);
         n.SetNumber(u"ProtocolTL", 6);
         n.SetNumber(u"ProtocolAL", 7);
         n.SetNumber(u"ProtocolNL", 4);
         n.SetNumber(u"Action", 3);
         n.SetNumber(u"ConnectionDenyReason", 9);
         n.SetNumber(u"AnalysisMode", 2);
         n.SetText(u"RuleID", u"rule-12");
         n.SetText(u"RemoteMachineDeviceId", u"dev-9");
         n.SetText(u"RemoteMachineName", u"FILESRV");
         // The timestamp is given as eight little-endian bytes and comes back unchanged from
         // GetActionTimestamp.
         n.SetBytes(u"ActionTimestamp", Bytes64(0x01DA000000000042));
       },
       [](const CEventBase& e) {
         // The event id 77 comes from RunRows. Direction 2 fills both the direction and the
         // matched session direction, although no matched value was given.
         EXPECT_EQ(e.GetOperationType(), 90u);
         EXPECT_EQ(e.GetEventId(), 77u);
         EXPECT_EQ(e.GetDirection(), 2u);
         EXPECT_EQ(e.GetMatchedSessionDirection(), 2u);
         EXPECT_EQ(Narrow(e.GetSourceAddress()), "10.0.0.5");
         EXPECT_EQ(Narrow(e.GetDestinationAddress()), "203.0.113.7");
         // With outbound direction the local port (445 after truncation) is the source port and
         // the remote port 50000 is the destination.
         EXPECT_EQ(e.GetSourcePort(), 445u);
         EXPECT_EQ(e.GetDestinationPort(), 50000u);
         EXPECT_EQ(e.GetTransportProtocol(), 6u);
         EXPECT_EQ(e.GetApplicationLayerProtocol(), 7u);
         EXPECT_EQ(e.GetNetworkLayerProtocol(), 4u);
         EXPECT_EQ(e.GetProductAction(), 3u);
         EXPECT_EQ(e.GetConnectionDenyReason(), 9u);
         EXPECT_EQ(e.GetAnalysisMode(), 2u);
         EXPECT_EQ(Narrow(e.GetRuleId()), "rule-12");
         EXPECT_EQ(Narrow(e.GetRemoteMachineDeviceId()), "dev-9");
         EXPECT_EQ(Narrow(e.GetRemoteHostName()), "FILESRV");
         // Neither this value nor the match counter was set on the notification, yet an
         // access-control report gets 1 for both; the telemetry row expects 0 here.
         EXPECT_EQ(e.GetAttacker(), 1u);
         EXPECT_EQ(e.GetMatchCounter(), 1u);
         EXPECT_EQ(e.GetActionTimestamp(), 0x01DA000000000042u);
         EXPECT_EQ(e.GetFirewallAction(), 0u);  // the action goes to the product action here
       }},
      {"inbound: remote is the source", kAccessControl, [&](NotificationObject& n) { addresses(n, 1); },
       [](const CEventBase& e) {
         // Inbound direction 1 swaps the roles: the remote address and port become the source, and
         // the local ones the destination.
         EXPECT_EQ(Narrow(e.GetSourceAddress()), "203.0.113.7");
         EXPECT_EQ(Narrow(e.GetDestinationAddress()), "10.0.0.5");
         EXPECT_EQ(e.GetSourcePort(), 50000u);
         EXPECT_EQ(e.GetDestinationPort(), 445u);
         // A missing RuleID or RemoteMachineDeviceId becomes "N/A", while a missing
         // RemoteMachineName leaves the host name empty.
         EXPECT_EQ(Narrow(e.GetRuleId()), "N/A");
         EXPECT_EQ(Narrow(e.GetRemoteMachineDeviceId()), "N/A");
         EXPECT_TRUE(e.GetRemoteHostName().empty());
       }},
      {"short, mistyped and missing values", kAccessControl,
       [](NotificationObject& n) {
         // A value of the wrong width is dropped whole rather than cut down, so direction becomes
         // 0 instead of the low 4 bytes' 2.
         n.SetNumber64(u"Direction", 2);  // 8 bytes where 4 are read
         n.SetBytes(u"IPLocal", kLocalIp);
         n.SetText(u"IPRemote", u"203.0.113.7");  // not a byte value: no address at all
         n.SetNumber16(u"PortLocal", 445);        // 2 bytes where 4 are read
         // RuleID given as a number is treated as missing and gets the same "N/A" as an absent
         // value.
         n.SetNumber(u"RuleID", 5);               // not a text
         n.SetText(u"RemoteMachineDeviceId", u"");
         n.SetBytes(u"ActionTimestamp", {1, 2, 3});  // too short: the other stamp counts
         // Timestamp is read only because ActionTimestamp has 3 bytes instead of 8; its value
         // 0x0102030405060708 is expected back unchanged.
         n.SetBytes(u"Timestamp", Bytes64(0x0102030405060708));
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetDirection(), 0u);
         // IPLocal is valid bytes, yet both addresses stay empty because the other address is not
         // a byte value.
         EXPECT_TRUE(e.GetSourceAddress().empty());
         EXPECT_TRUE(e.GetDestinationAddress().empty());
         EXPECT_EQ(e.GetDestinationPort(), 0u);
         EXPECT_EQ(Narrow(e.GetRuleId()), "N/A");
         EXPECT_TRUE(e.GetRemoteMachineDeviceId().empty());  // read, and empty
         EXPECT_EQ(e.GetActionTimestamp(), 0x0102030405060708u);
       }},
      {"network telemetry reads the same steps and its entropy", kTelemetry,
       [&](NotificationObject& n) {
         // Telemetry swaps addresses by direction just like access control. It adds
         // EntropyPostValue, but its Action does not reach the product action.
         addresses(n, 1);
         n.SetNumber(u"EntropyPostValue", 731);
         n.SetNumber(u"Action", 3);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 209u);
         EXPECT_EQ(Narrow(e.GetSourceAddress()), "203.0.113.7");
         EXPECT_EQ(e.GetDestinationPort(), 445u);
         EXPECT_EQ(e.GetEntropyPostValue(), 731u);
         EXPECT_EQ(e.GetProductAction(), 0u);
         EXPECT_EQ(e.GetAttacker(), 0u);
       }},
  });
}

TEST_F(FirewallEventTest, ProcessOfTheNotification) {
  RunRows({
      {"the given path is kept as the canonical path", kTelemetry,
       [](NotificationObject& n) {
         // A given ProcessFullPath is stored as the canonical image path exactly as written,
         // prefix and all, and the plain image path stays empty. PID and TID are given as 8-byte
         // values, the width the event accepts.
         n.SetText(u"ProcessFullPath", u"3|PROGRAM_FILES\\Editor\\editor.exe");
         n.SetNumber64(u"PID", kAliceEditor);
         n.SetNumber64(u"TID", 31);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(Narrow(e.GetCanonicalImagePath()), "3|PROGRAM_FILES\\Editor\\editor.exe");
         EXPECT_TRUE(e.GetImagePath().empty());
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_EQ(e.GetThreadKey(), 31u);
       }},
      {"no path and the System process", kTelemetry, [](NotificationObject& n) { n.SetNumber64(u"PID", 4); },
       [](const CEventBase& e) { EXPECT_EQ(Narrow(e.GetCanonicalImagePath()), "SYSTEM"); }},
      {"no path and no process", kTelemetry, [](NotificationObject& n) { n.SetNumber(u"PID", 2000); },
       [](const CEventBase& e) {
         // A 4-byte PID is not accepted: key 0 counts as the System process.
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_EQ(Narrow(e.GetCanonicalImagePath()), "SYSTEM");
       }},
      {"no path: the process's own image", kTelemetry,
       [](NotificationObject& n) { n.SetNumber64(u"PID", kAliceEditor); },
       [](const CEventBase& e) {
         EXPECT_TRUE(e.GetImagePath().ends_with(u"\\Editor\\editor.exe")) << Narrow(e.GetImagePath());
         EXPECT_FALSE(e.GetCanonicalImagePath().empty());
       }},
  });
}

TEST_F(FirewallEventTest, ClosedConnectionsByTable) {
  // The record's processUid is looked up by PID in services.processUids. The row without a PID
  // expects 0.
  services.processUids[kAliceProcess] = 0xABCDEF;
  // Ports are given as 16-bit values and byte counts as 64-bit values, the widths the traffic code
  // reads; the short-counters row shows other widths being dropped.
  const auto traffic = [](NotificationObject& n, uint32_t direction) {
    n.SetNumber(u"Direction", direction);
    n.SetNumber64(u"PID", kAliceProcess);
    n.SetNumber64(u"TID", 12);
    n.SetBytes(u"IPSrc", kLocalIp);
    n.SetBytes(u"IPDst", kRemoteIp);
    n.SetNumber16(u"PortSrc", 50000);
    n.SetNumber16(u"PortDst", 443);
    n.SetText(u"CloseRemoteHost", u"www.example.com");
    n.SetNumber64(u"bytesSent", 1500);
    n.SetNumber64(u"bytesReceive", 64000);
  };
  RunRows({
      {"outbound connection of a known process", kTraffic, [&](NotificationObject& n) { traffic(n, 2); },
       [](const CEventBase& e) {
         // Byte counts and ports land in the event fields and are also copied into the
         // closed-connection record below.
         EXPECT_EQ(e.GetOperationType(), 41u);
         EXPECT_EQ(e.GetBytesSent(), 1500u);
         EXPECT_EQ(e.GetBytesReceived(), 64000u);
         EXPECT_EQ(e.GetSourcePort(), 50000u);
         EXPECT_EQ(e.GetDestinationPort(), 443u);
         // The pointer is used without a null check here and for code 0x20001E at the end, so
         // these tests expect a record on every firewall event.
         const auto* closed = e.GetClosedConnection();
         EXPECT_EQ(closed->processUid, 0xABCDEFu);
         EXPECT_TRUE(closed->imagePath.empty());  // the operation writes it
         // The record's canonical path is filled from the known process, not the "UNKNOWN_PATH"
         // placeholder used when the process is not found.
         EXPECT_FALSE(closed->canonicalImagePath.empty());
         EXPECT_NE(Narrow(closed->canonicalImagePath), "UNKNOWN_PATH");
         EXPECT_EQ(closed->bytesSent, 1500u);
         EXPECT_EQ(closed->bytesReceived, 64000u);
         EXPECT_EQ(Narrow(closed->remoteAddress), "203.0.113.7");
         EXPECT_EQ(closed->destinationPort, 443u);
         EXPECT_EQ(Narrow(closed->remoteHost), "www.example.com");
         EXPECT_EQ(closed->threadKey, 12u);
       }},
      {"inbound: the remote address is the source", kTraffic, [&](NotificationObject& n) { traffic(n, 1); },
       [](const CEventBase& e) { EXPECT_EQ(Narrow(e.GetClosedConnection()->remoteAddress), "10.0.0.5"); }},
      {"a process no one knows", kTraffic, [](NotificationObject& n) { n.SetNumber64(u"PID", 9999); },
       [](const CEventBase& e) {
         // For PID 9999 the event's canonical path stays empty, while the record carries
         // "UNKNOWN_PATH".
         EXPECT_TRUE(e.GetCanonicalImagePath().empty());
         EXPECT_EQ(Narrow(e.GetClosedConnection()->canonicalImagePath), "UNKNOWN_PATH");
       }},
      {"short counters and ports", kTraffic,
       [](NotificationObject& n) {
         n.SetNumber(u"bytesSent", 1500);  // 4 bytes where 8 are read
         n.SetNumber(u"PortDst", 443);     // 4 bytes where 2 are read
         n.SetBytes(u"IPSrc", kLocalIp);   // one address alone gives none
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetBytesSent(), 0u);
         EXPECT_EQ(e.GetDestinationPort(), 0u);
         EXPECT_TRUE(e.GetSourceAddress().empty());
         // No PID means no uid lookup hit, so 0; no CloseRemoteHost leaves the record's remote
         // host empty.
         EXPECT_EQ(e.GetClosedConnection()->processUid, 0u);
         EXPECT_TRUE(e.GetClosedConnection()->remoteHost.empty());
       }},
  });
  // A firewall event of another code keeps its record zero.
  auto other = NotificationObject::Make(0x20001E);
  // Code 0x20001E still yields an event with a record, left zeroed; the chained call depends on
  // both being present.
  EXPECT_EQ(CreateEventFirewall(other.get(), 0x20001E)->GetClosedConnection()->bytesSent, 0u);
}

TEST_F(FirewallEventTest, DetectionRuleMatchesByTable) {
  // Six filler bytes come before the request, so the offset 6 in the first row lands on the 'P' of
  // POST.
  const std::vector<uint8_t> post = Utf16Packet(u"POST /upload HTTP/1.1\r\nHost: x\r\n\r\nbody", 6);
  RunRows({
      {"every value and a POST request", kRuleMatch,
       [&](NotificationObject& n) {
         n.SetNumber64(u"PID", kAliceEditor);
         n.SetNumber(u"DpifRuleIdentifier", 4001);
         n.SetNumber(u"Direction", 1);
         n.SetBytes(u"IPSrc", kRemoteIp);
         n.SetBytes(u"IPDst", kLocalIp);
         n.SetNumber16(u"PortSrc", 51000);
         n.SetNumber16(u"PortDst", 80);
         n.SetText(u"DpifRuleMessage", u"upload of a tool");
         n.SetNumber(u"DpifRuleType", 2);
         n.SetNumber(u"DpifRuleDetectionId", 0x33);
         n.SetNumber(u"Action", 1);
         n.SetNumber(u"DpifMatchCounter", 5);
         n.SetNumber(u"Attacker", 1);
         n.SetNumber(u"DpifMatchedSessionDirection", 2);
         // The raw packet must be a byte value; the offset says where, within it, the header
         // search starts.
         n.SetBytes(u"DpifMatchedRuleRawPacket", post);
         n.SetNumber(u"DpifMatchedSessionAppLayerOffset", 6);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 53u);
         EXPECT_EQ(e.GetProcessKey(), kAliceEditor);
         EXPECT_EQ(e.GetIdsRuleId(), 4001u);
         EXPECT_EQ(Narrow(e.GetSourceAddress()), "203.0.113.7");
         EXPECT_EQ(e.GetDestinationPort(), 80u);
         EXPECT_EQ(Narrow(e.GetIdsRuleMessage()), "upload of a tool");
         EXPECT_EQ(e.GetIdsRuleType(), 2u);
         EXPECT_EQ(e.GetDetectionId(), 0x33u);
         EXPECT_EQ(e.GetFirewallAction(), 1u);
         EXPECT_EQ(e.GetMatchCounter(), 5u);
         EXPECT_EQ(e.GetAttacker(), 1u);
         EXPECT_EQ(e.GetMatchedSessionDirection(), 2u);
         // POST gives method 2; the header search cases give 1 for GET and 0 for any other method.
         EXPECT_EQ(e.GetHttpMethod(), 2u);
         // The header ends before the blank line: "\r\n\r\nbody" is cut, leaving the request line
         // and the Host line without their final CRLF.
         EXPECT_EQ(Narrow(e.GetHttpHeader()), "POST /upload HTTP/1.1\r\nHost: x");
       }},
      {"matched direction 0 takes the direction", kRuleMatch,
       [](NotificationObject& n) {
         // A matched session direction of 0 falls back to the Direction value, 2.
         n.SetNumber(u"Direction", 2);
         n.SetNumber(u"DpifMatchedSessionDirection", 0);
       },
       [](const CEventBase& e) { EXPECT_EQ(e.GetMatchedSessionDirection(), 2u); }},
      {"offset at the packet's end", kRuleMatch,
       [&](NotificationObject& n) {
         n.SetBytes(u"DpifMatchedRuleRawPacket", post);
         // An offset equal to the packet size leaves no bytes to search, so the header is empty
         // and the method 0.
         n.SetNumber(u"DpifMatchedSessionAppLayerOffset", static_cast<uint32_t>(post.size()));
       },
       [](const CEventBase& e) {
         EXPECT_TRUE(e.GetHttpHeader().empty());
         EXPECT_EQ(e.GetHttpMethod(), 0u);
       }},
      {"packet given as text, offset missing", kRuleMatch,
       [](NotificationObject& n) {
         // A packet given as text is not a byte value, so nothing is searched and the header stays
         // empty.
         n.SetText(u"DpifMatchedRuleRawPacket", u"GET / HTTP/1.1\r\n\r\n");
         n.SetNumber(u"DpifMatchedSessionAppLayerOffset", 0);
       },
       [](const CEventBase& e) { EXPECT_TRUE(e.GetHttpHeader().empty()); }},
  });
}

// The header search never reads past the packet: a request whose blank line
// is missing, cut off or after a NUL gives nothing.
TEST(FirewallHttpRequestTest, SearchStaysWithinThePacket) {
  // Each case gives a packet and an offset, and whether a header should be found; if so, also the
  // request text and method expected.
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    uint32_t offset;
    bool found;
    std::u16string request;
    uint8_t method;
  };
  std::vector<uint8_t> cutOff = Utf16Packet(u"GET / HTTP/1.1\r\n\r\n");
  // Dropping the high byte of the final '\n' makes the packet length odd; the half unit is not
  // read, so the blank line is never completed.
  cutOff.pop_back();  // the last unit is half there
  // Three lead bytes put the text at odd offset 3; the found case shows the search does not need
  // even alignment.
  std::vector<uint8_t> odd = Utf16Packet(u"GET /a HTTP/1.1\r\n\r\n", 3);
  const Case cases[] = {
      {"GET", Utf16Packet(u"GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n"), 0, true, u"GET /a HTTP/1.1\r\nAccept: */*", 1},
      {"other method", Utf16Packet(u"PUT /a HTTP/1.1\r\n\r\n"), 0, true, u"PUT /a HTTP/1.1", 0},
      {"methods are case-sensitive", Utf16Packet(u"get /a\r\n\r\n"), 0, true, u"get /a", 0},
      {"odd offset", odd, 3, true, u"GET /a HTTP/1.1", 1},
      {"no blank line", Utf16Packet(u"GET /a HTTP/1.1\r\nHost: x\r\n"), 0, false, u"", 0},
      {"blank line cut off at the end", cutOff, 0, false, u"", 0},
      {"NUL before the blank line", Utf16Packet(std::u16string(u"GET /a\0\r\n\r\n", 11)), 0, false, u"", 0},
      {"offset past the end", Utf16Packet(u"GET /\r\n\r\n"), 1000, false, u"", 0},
      {"empty packet", {}, 0, false, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sentinel values let a failed search be shown to leave both outputs as they were.
    std::u16string request = u"untouched";
    uint8_t method = 9;
    // ExtractHttpRequest takes the packet's data, size and offset, returns whether a header was
    // found, and writes the request and method only on success.
    EXPECT_EQ(ExtractHttpRequest(c.packet.data(), static_cast<uint32_t>(c.packet.size()), c.offset, request, method),
              c.found);
    if (c.found) {
      EXPECT_EQ(Narrow(request), Narrow(c.request));
      EXPECT_EQ(method, c.method);
    } else {
      EXPECT_EQ(Narrow(request), "untouched");
      EXPECT_EQ(method, 9u);
    }
  }
}

TEST_F(FirewallEventTest, IdsReportsAndDetectionsByTable) {
  RunRows({
      {"IDS report", kIdsReport,
       [](NotificationObject& n) {
         n.SetNumber64(u"PID", kAliceEditor);  // not read for IDS reports
         n.SetBytes(u"IPSrc", kRemoteIp);
         n.SetBytes(u"IPDst", kLocalIp);
         // A 6-byte MAC is formatted as lowercase hex pairs joined by colons.
         n.SetBytes(u"MACSrc", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
         n.SetText(u"MACDst", u"00:11:22:33:44:55");  // not a byte value
         n.SetNumber(u"Action", 2);
         n.SetNumber(u"AttackType", 14);
         n.SetNumber16(u"SubAttackType", 3);            // shorter than 4 bytes
         n.SetNumber64(u"AttackCounter", 0x100000007);  // the first 4 bytes
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 94u);
         EXPECT_EQ(e.GetEventId(), 77u);
         // The PID is not read for IDS reports, so the process key stays 0.
         EXPECT_EQ(e.GetProcessKey(), 0u);
         EXPECT_EQ(Narrow(e.GetSourceAddress()), "203.0.113.7");
         EXPECT_EQ(Narrow(e.GetSourceMac()), "00:1a:2b:3c:4d:5e");
         EXPECT_TRUE(e.GetDestinationMac().empty());
         EXPECT_EQ(e.GetFirewallAction(), 2u);
         EXPECT_EQ(e.GetAttackType(), 14u);
         // SubAttackType of 2 bytes is dropped whole, giving 0 rather than 3.
         EXPECT_EQ(e.GetSubAttackType(), 0u);
         // The first four little-endian bytes of 0x100000007 hold 0x00000007, so the counter is 7.
         EXPECT_EQ(e.GetMatchCounter(), 7u);
       }},
      {"detection of a process", kDetection,
       [](NotificationObject& n) {
         n.SetNumber64(u"PID", kAliceEditor);
         n.SetNumber(u"DetectionID", 0x4242);
         // The five bytes are longer than needed; the first four are read as little-endian 5 and
         // the extra 0xFF is ignored.
         n.SetBytes(u"ProductAction", {5, 0, 0, 0, 0xFF});
         n.SetNumber(u"Direction", 2);
       },
       [](const CEventBase& e) {
         EXPECT_EQ(e.GetOperationType(), 97u);
         EXPECT_EQ(e.GetEventId(), 0u);  // not stored for detections
         EXPECT_TRUE(e.GetImagePath().ends_with(u"\\Editor\\editor.exe"));
         EXPECT_EQ(e.GetDetectionId(), 0x4242u);
         EXPECT_EQ(e.GetProductAction(), 5u);
         // Direction is not read for detections, so it stays 0 although 2 was given.
         EXPECT_EQ(e.GetDirection(), 0u);
       }},
      {"detection without a process", kDetection,
       [](NotificationObject& n) {
         // A 2-byte DetectionID is dropped, giving 0. Without a PID no image path is looked up.
         n.SetBytes(u"DetectionID", {1, 2});
       },
       [](const CEventBase& e) {
         EXPECT_TRUE(e.GetImagePath().empty());
         EXPECT_EQ(e.GetDetectionId(), 0u);
       }},
      {"connection events fill nothing", 0x20001E,
       [](NotificationObject& n) {
         n.SetNumber(u"Direction", 2);
         n.SetNumber64(u"PID", kAliceEditor);
       },
       [](const CEventBase& e) {
         // Code 0x20001E gives this operation type and reads nothing else: not even the event id,
         // direction or PID.
         EXPECT_EQ(e.GetOperationType(), 556u);
         EXPECT_EQ(e.GetEventId(), 0u);
         EXPECT_EQ(e.GetDirection(), 0u);
         EXPECT_EQ(e.GetProcessKey(), 0u);
       }},
  });
}

}  // namespace
}  // namespace EventsTest
