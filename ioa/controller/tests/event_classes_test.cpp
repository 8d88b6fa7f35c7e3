// The event classes built from the host's notifications: one row per
// notification code and field, the values given through the host
// stand-in's notification objects (values of the wrong size included), and
// the cases each class decides on its own.
#include <gtest/gtest.h>

#include <variant>

#include "controller/util/files/account_names.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "host/notification_object.h"
#include "ioa/controller/address_handles.h"
#include "ioa/controller/event_factory.h"
#include "ioa/controller/event_session_login.h"
#include "ioa/controller/event_url_md5.h"
#include "ioa/controller/tests/controller_test_support.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/processes.h"
#include "platform/os/security.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;
using Bytes = std::vector<uint8_t>;

// A value of a notification, by the host's type: a byte (type 0, size 1),
// a boolean byte, 16-, 32- and 64-bit numbers, a text, a byte block.
struct Byte {
  uint8_t value;
};
using HostValue = std::variant<Byte, bool, uint16_t, uint32_t, uint64_t, std::u16string, Bytes>;
struct NamedValue {
  const char16_t* name;
  HostValue value;
};
// A field as the event answers it, by the field's type.
using FieldValue = std::variant<uint64_t, uint32_t, uint16_t, bool, std::u16string>;
struct ExpectedField {
  uint32_t code;
  FieldValue value;
};
struct EventCase {
  const char* name;
  uint32_t code;
  std::vector<NamedValue> values;
  std::vector<ExpectedField> fields;
};

constexpr uint64_t kEventId = 0x1122334455ull;
constexpr uint32_t kOpType = 17;

Bytes Utf16Bytes(std::u16string_view text, bool withNul = true) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  if (withNul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RecordingProcessInfo final : public IProcessInfoSource {
 public:
  bool AcquireProcessInfo(uint64_t, ProcessInfo&) override { return false; }
  void ReleaseProcessInfo(ProcessInfo&) override {}
  bool UpdateProcessInfo(uint64_t processId, uint32_t token) override {
    updates.emplace_back(processId, token);
    return false;
  }
  void Housekeep(uint64_t) override {}
  std::vector<std::pair<uint64_t, uint32_t>> updates;
};

class EventClassesTest : public ::testing::Test {
 protected:
  EventClassesTest() {
    environment.processInfo = &processInfo;
    environment.ownProcessId = 1000;
  }

  VexoPtr<CEventBase> Build(uint32_t code, const std::vector<NamedValue>& values,
                            const std::vector<uint32_t>* detectionCodes = nullptr) {
    notification = Host::NotificationObject::Make(code);
    notification->SetEventId(kEventId);
    for (const NamedValue& named : values) Put(named);
    const EventFactoryMap factories = detectionCodes != nullptr ? EventFactoryMap::Build(true, true, detectionCodes)
                                                                : EventFactoryMap::Build(true, false, nullptr);
    // The class of the code, loaded without its enricher: what the class
    // itself reads.
    const EventClassRow* row = factories.Find(code);
    if (row == nullptr) return nullptr;
    VexoPtr<CEventBase> event = row->factory(environment);
    event->LoadFromNotification(notification.get(), code);
    return event;
  }

  void Put(const NamedValue& named) {
    const std::u16string name = named.name;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, Byte>) notification->SetByte(name, value.value);
          if constexpr (std::is_same_v<T, bool>) notification->SetBool(name, value);
          if constexpr (std::is_same_v<T, uint16_t>) notification->SetNumber16(name, value);
          if constexpr (std::is_same_v<T, uint32_t>) notification->SetNumber(name, value);
          if constexpr (std::is_same_v<T, uint64_t>) notification->SetNumber64(name, value);
          if constexpr (std::is_same_v<T, std::u16string>) notification->SetText(name, value);
          if constexpr (std::is_same_v<T, Bytes>) notification->SetBytes(name, value);
        },
        named.value);
  }

  void Check(const std::vector<EventCase>& cases, const std::vector<uint32_t>* detectionCodes = nullptr) {
    for (const EventCase& c : cases) {
      SCOPED_TRACE(c.name);
      const VexoPtr<CEventBase> event = Build(c.code, c.values, detectionCodes);
      ASSERT_NE(event, nullptr);
      for (const ExpectedField& field : c.fields) {
        std::visit(
            [&](const auto& expected) {
              using T = std::decay_t<decltype(expected)>;
              EXPECT_EQ(Ioa::ReadField<T>(*event, field.code, T{}), expected) << "field " << field.code;
            },
            field.value);
      }
      EXPECT_EQ(notification->OutstandingValues(), 0u);  // every value was given back
      EXPECT_EQ(notification->StrayFrees(), 0u);
    }
  }

  RecordingProcessInfo processInfo;
  EventEnvironment environment;
  VexoPtr<Host::NotificationObject> notification;
};

using U16 = std::u16string;

TEST_F(EventClassesTest, NetworkEvents) {
  const Bytes request = Utf16Bytes(u"GET /a HTTP/1.1\r\nHost: x\r\n\r\nbody", false);
  Check({
      {"connection closed",
       0x20001F,
       // clang-format off
       {{u"PID", uint64_t{1234}}, {u"TID", uint64_t{55}}, {u"bytesSent", uint64_t{1000}},
        {u"bytesReceive", uint64_t{2000}}},
       {{kOpType, 41u}, {0, uint64_t{1234}}, {3, uint64_t{55}}, {160, uint64_t{1000}}, {161, uint64_t{2000}},
        {24, kEventId}}},
      // clang-format on
      {"connection closed, values of 4 bytes",
       0x20001F,
       {{u"PID", uint32_t{1234}}, {u"bytesSent", uint32_t{1000}}},
       {{kOpType, 41u}, {0, uint64_t{0}}, {160, uint64_t{0}}}},
      {"rule match",
       0x200027,
       // clang-format off
       {{u"DpifRuleIdentifier", uint32_t{7}}, {u"PID", uint64_t{900}}, {u"TID", uint64_t{901}},
        {u"ProtocolTL", uint32_t{6}}, {u"ProtocolAL", uint32_t{80}}, {u"ProtocolNL", uint32_t{4}},
        {u"Direction", uint32_t{1}}, {u"PortSrc", uint16_t{51000}}, {u"PortDst", uint16_t{80}},
        {u"IPSrc", Bytes{10, 0, 0, 5}}, {u"IPDst", Bytes{93, 184, 216, 34}}, {u"DpifRuleMessage", U16(u"beacon")},
        {u"DpifRuleType", uint32_t{3}}, {u"DpifRuleDetectionId", uint32_t{77}}, {u"Action", uint32_t{2}},
        {u"DpifMatchCounter", uint32_t{5}}, {u"Attacker", uint32_t{2}}},
       {{kOpType, 53u}, {157, 7u}, {0, uint64_t{900}}, {3, uint64_t{901}}, {36, 6u}, {172, 80u}, {171, 4u},
        {156, 1u}, {158, uint16_t{51000}}, {159, uint16_t{80}}, {163, U16(u"10.0.0.5")}, {11, U16(u"10.0.0.5")},
        {164, U16(u"93.184.216.34")}, {162, U16(u"beacon")}, {167, 3u}, {168, 77u}, {169, 2u}, {170, 5u},
        {173, U16(u"93.184.216.34")}, {174, 0u}, {175, U16()}, {24, kEventId}}},
      // clang-format on
      {"rule match without a process",
       0x200027,
       // clang-format off
       {{u"PID", uint64_t{0}}, {u"TID", uint64_t{9}}, {u"Attacker", uint32_t{1}}, {u"IPSrc", U16(u"10.0.0.5")},
        {u"PortSrc", uint32_t{51000}}},
       {{0, uint64_t{4}}, {163, U16()}, {11, U16()}, {173, U16()}, {158, uint16_t{0}}, {36, 0u}}},
      {"rule match without a thread", 0x200027, {{u"PID", uint64_t{900}}}, {{0, uint64_t{4}}}},
      // clang-format on
      {"rule match with an HTTP request",
       0x200027,
       {{u"DpifMatchedRuleRawPacket", Concat(Bytes{1, 2, 3, 4}, request)},
        {u"DpifMatchedSessionAppLayerOffset", uint32_t{4}}},
       {{175, U16(u"GET /a HTTP/1.1\r\nHost: x")}, {174, 1u}}},
      {"rule match with another method",
       0x200027,
       {{u"DpifMatchedRuleRawPacket", Utf16Bytes(u"PUT /a HTTP/1.1\r\n\r\n", false)},
        {u"DpifMatchedSessionAppLayerOffset", uint32_t{0}}},
       {{175, U16(u"PUT /a HTTP/1.1")}, {174, 0u}}},
      {"rule match, request without its blank line",
       0x200027,
       {{u"DpifMatchedRuleRawPacket", Utf16Bytes(u"POST /a HTTP/1.1\r\n", false)},
        {u"DpifMatchedSessionAppLayerOffset", uint32_t{0}}},
       {{175, U16()}, {174, 0u}}},
      {"rule match, offset past the packet",
       0x200027,
       {{u"DpifMatchedRuleRawPacket", request}, {u"DpifMatchedSessionAppLayerOffset", uint32_t{5000}}},
       {{175, U16()}, {174, 0u}}},
      {"telemetry, inbound",
       0x200076,
       // clang-format off
       {{u"Direction", uint32_t{2}}, {u"ProcessFullPath", U16(u"C:\\srv.exe")}, {u"PID", uint64_t{77}},
        {u"TID", uint64_t{78}}, {u"IPLocal", Bytes{192, 168, 1, 2}}, {u"IPRemote", Bytes{8, 8, 8, 8}},
        {u"PortLocal", uint32_t{5000}}, {u"PortRemote", uint32_t{443}}, {u"EntropyPostValue", uint32_t{9}},
        {u"ProtocolTL", uint32_t{17}}},
       {{kOpType, 209u}, {156, 2u}, {6, U16(u"C:\\srv.exe")}, {0, uint64_t{77}}, {3, uint64_t{78}},
        {163, U16(u"192.168.1.2")}, {164, U16(u"8.8.8.8")}, {158, uint16_t{5000}}, {159, uint16_t{443}},
        {176, 9u}, {36, 17u}, {24, kEventId}}},
      // clang-format on
      {"telemetry, outbound",
       0x200076,
       // clang-format off
       {{u"Direction", uint32_t{1}}, {u"IPLocal", Bytes{192, 168, 1, 2}}, {u"IPRemote", Bytes{8, 8, 8, 8}},
        {u"PortLocal", uint32_t{5000}}, {u"PortRemote", uint32_t{443}}, {u"ProcessFullPath", uint32_t{3}}},
       {{163, U16(u"8.8.8.8")}, {164, U16(u"192.168.1.2")}, {158, uint16_t{443}}, {159, uint16_t{5000}},
        {6, U16()}}},
      {"telemetry with only the local address", 0x200076, {{u"IPLocal", Bytes{192, 168, 1, 2}}},
       {{163, U16()}, {164, U16()}, {kOpType, 209u}}},
      {"connection event", 0x20001E, {{u"PID", uint64_t{5}}}, {{kOpType, kOperationLast}, {0, uint64_t{0}}}},
      // clang-format on
  });
}

TEST_F(EventClassesTest, SessionLoginAndDownloadEvents) {
  Bytes md5(16);
  for (size_t i = 0; i < md5.size(); ++i) md5[i] = static_cast<uint8_t>(i + 1);
  Check({
      {"session login",
       0x20002E,
       // clang-format off
       {{u"ActionType", uint32_t{1}}, {u"Type", uint32_t{10}}, {u"User", U16(u"bob")}, {u"Domain", U16(u"CORP")},
        {u"IsInteractive", Byte{1}}, {u"IsLocal", Byte{0}}, {u"LogonClientMachine", U16(u"WS-7")},
        {u"LogonClientMachineIP", U16(u"10.1.1.7")}, {u"RemotePort", U16(u" 3389")},
        {u"ResultCode", uint32_t{0xC000006D}}, {u"LogonId", uint64_t{0x3E7}}},
       {{kOpType, 59u}, {135, 1u}, {136, 10u}, {137, 0xC000006Du}, {138, U16(u"CORP")}, {139, U16(u"bob")},
        {140, true}, {141, U16(u"WS-7")}, {142, U16(u"10.1.1.7")}, {143, uint16_t{3389}},
        {144, uint64_t{0x3E7}}, {145, false}, {24, kEventId}}},
      // clang-format on
      {"session login, values missing or too wide",
       0x20002E,
       {{u"RemotePort", U16(u"70000")}, {u"LogonId", uint32_t{5}}, {u"IsLocal", uint32_t{1}}},
       {{135, 0xFFFFFFFFu}, {143, uint16_t{4464}}, {144, uint64_t{0}}, {145, false}, {139, U16()}}},
      {"download",
       0x200018,
       // clang-format off
       {{u"InterceptedMD5", md5}, {u"InterceptionURL", U16(u"\\\\srv\\share\\f.exe")},
        {u"InterceptedMD5Container", Byte{1}}, {u"ProcessPID", uint32_t{42}}, {u"ProcessTID", uint32_t{43}}},
       {{kOpType, 16u}, {120, U16(u"file://srv\\share\\f.exe")}, {121, true}, {0, uint64_t{42}},
        {3, uint64_t{43}}, {122, false}, {24, kEventId}}},
      // clang-format on
      {"download without an MD5",
       0x200018,
       {{u"InterceptionURL", U16(u"C:\\dl\\f.exe")}, {u"ProcessPID", uint32_t{42}}},
       {{kOpType, kOperationLast}, {120, U16(u"file:///C:\\dl\\f.exe")}, {0, uint64_t{0}}}},
      {"download with a short MD5", 0x200018, {{u"InterceptedMD5", Bytes{1, 2, 3}}}, {{kOpType, kOperationLast}}},
  });

  // The MD5 as a byte list, and the URL match the enricher writes.
  const VexoPtr<CEventBase> event = Build(0x200018, {{u"InterceptedMD5", md5}});
  VexoInterfaceInPlace<CSimpleSerializableList<unsigned char>> list;
  ASSERT_EQ(event->GetValue(119, list.AsInterface()), 0u);
  EXPECT_EQ(list.GetValues(), md5);
  VexoInterfaceInPlace<CSimpleSerializable<bool>> match(true);
  EXPECT_EQ(event->SetValue(122, match.AsInterface()), 0u);
  EXPECT_TRUE(Ioa::ReadField<bool>(*event, 122, false));
  EXPECT_EQ(event->SetValue(120, match.AsInterface()), VEXO_E_NOT_CACHED);  // not settable
}

TEST(EventTextRoutines, FileUrlsAndPortTexts) {
  EXPECT_EQ(PathToFileUrl(u"\\\\srv\\share\\f"), u"file://srv\\share\\f");
  EXPECT_EQ(PathToFileUrl(u"C:\\dir\\f"), u"file:///C:\\dir\\f");
  EXPECT_EQ(PathToFileUrl(u"https://x.test/f"), u"https://x.test/f");
  EXPECT_EQ(PathToFileUrl(u"\\\\a"), u"\\\\a");  // too short
  EXPECT_EQ(LeadingDecimal(u"  -12x"), -12);
  EXPECT_EQ(LeadingDecimal(u"x12"), 0);
  EXPECT_EQ(LeadingDecimal(u"99999999999"), 2147483647);
}

TEST_F(EventClassesTest, ScriptAndExploitEvents) {
  Check({
      {"AMSI buffer",
       0x200040,
       // clang-format off
       {{u"InterceptionPID", uint32_t{10}}, {u"InterceptionTID", uint32_t{11}},
        {u"InterceptionProcPath", U16(u"C:\\ps.exe")}, {u"InterceptionAmsiSession", uint32_t{5}},
        {u"InterceptionAmsiAppName", U16(u"PowerShell")}, {u"InterceptionAmsiContentName", U16(u"x.ps1")},
        // clang-format on
        // seven bytes: three units and an odd byte, without a NUL
        // clang-format off
        {u"InterceptionAmsiContent", Bytes{'a', 0, 'b', 0, 'c', 0, 'd'}}},
       {{kOpType, 206u}, {0, uint64_t{10}}, {3, uint64_t{11}}, {53, U16(u"C:\\ps.exe")}, {47, 5u},
        {48, U16(u"PowerShell")}, {49, U16(u"x.ps1")}, {50, U16(u"abc")}, {51, 2u}, {54, U16()},
        {24, kEventId}}},
      {"AMSI buffer up to its NUL", 0x200040, {{u"InterceptionAmsiContent", Utf16Bytes(u"ab\0cd")}},
       {{50, U16(u"ab")}}},
      // clang-format on
      {"AMSI content as text",
       0x200040,
       // clang-format off
       {{u"InterceptionAmsiContent", U16(u"abc")}, {u"InterceptionPID", uint64_t{10}},
        {u"InterceptionAmsiSession", Byte{5}}},
       {{50, U16()}, {0, uint64_t{0}}, {47, 0u}}},
      // clang-format on
      {"exploit",
       0x200060,
       // clang-format off
       {{u"DetectionID", uint32_t{999999991}}, {u"InterceptionPID", uint32_t{20}},
        {u"InterceptionTID", uint32_t{21}}, {u"ProcessPID", uint32_t{22}}, {u"ParentProcessPath", U16(u"C:\\p")},
        {u"Path", U16(u"C:\\t")}, {u"TargetTID", uint32_t{23}}, {u"ResponseAction", Byte{1}},
        {u"ExploitType", uint32_t{4}}, {u"IsAmsi", Byte{1}}, {u"PipeName", U16(u"\\\\.\\pipe\\x")},
        {u"PipeMode", uint32_t{2}}, {u"CmdCommand", U16(u"whoami")}, {u"SAMPLE_NOTIFICATION_FORMAT", uint32_t{3}},
        {u"Buffer", Bytes{1, 2, 3, 4, 5}}},
       {{kOpType, 31u}, {146, 999999991u}, {0, uint64_t{20}}, {3, uint64_t{21}}, {1, uint64_t{22}},
        {6, U16(u"C:\\p")}, {8, U16(u"C:\\t")}, {4, uint64_t{23}}, {149, true}, {150, 4u}, {151, true},
        {152, false}, {153, U16(u"\\\\.\\pipe\\x")}, {154, 2u}, {155, U16(u"whoami")}, {21, 3u}, {148, 5u},
        {24, kEventId}}},
      {"exploit flagged MITRE", 0x200060, {{u"DetectionID", uint32_t{999999991}}, {u"IsMitre", Byte{1}}},
       {{kOpType, 204u}, {152, true}}},
      {"MITRE exploit code", 0x200061, {{u"DetectionID", uint32_t{58}}, {u"IsMitre", Byte{1}}},
       {{kOpType, 204u}}},
      {"heuristic hooks first", 0x200060, {{u"DetectionID", uint32_t{19557701}}, {u"IsHeuHooks", Byte{1}}},
       {{kOpType, 43u}}},
      {"clipboard paste", 0x200060, {{u"DetectionID", uint32_t{19557701}}, {u"IsHeuHooks", Byte{0}}},
       {{kOpType, 45u}}},
      {"listed heuristic hook", 0x200060, {{u"DetectionID", uint32_t{26497409}}}, {{kOpType, 43u}}},
      {"other detection", 0x200060, {{u"DetectionID", uint64_t{26497409}}, {u"Buffer", Bytes{}}},
       {{kOpType, kOperationLast}, {146, 0u}, {147, 0u}, {148, 0u}}},
      // clang-format on
  });
  const std::vector<uint32_t> injectorCodes = {0x11030001};
  Check(
      {
          // clang-format off
      {"injector MITRE 58", 0x11030001, {{u"DetectionID", uint32_t{58}}, {u"IsMitre", Byte{1}}},
       {{kOpType, 211u}}},
      {"injector MITRE 59", 0x1018001, {{u"DetectionID", uint32_t{59}}, {u"IsMitre", Byte{1}}},
       {{kOpType, 204u}}},
          // clang-format on
      },
      &injectorCodes);

  // The buffer copy: its handle names the event's bytes while the event lives.
  uint32_t handle = 0;
  {
    const VexoPtr<CEventBase> event = Build(0x200060, {{u"Buffer", Bytes{9, 8, 7}}});
    handle = Ioa::ReadField<uint32_t>(*event, 147, 0);
    ASSERT_NE(handle, 0u);
    const auto block = ResolveAddressHandle(handle);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(Bytes(block->begin(), block->end()), (Bytes{9, 8, 7}));
    VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> detection(uint32_t{12});
    EXPECT_EQ(event->SetValue(146, detection.AsInterface()), 0u);
    EXPECT_EQ(Ioa::ReadField<uint32_t>(*event, 146, 0), 12u);
  }
  EXPECT_FALSE(ResolveAddressHandle(handle).has_value());

  // The command line's size and characters of an AMSI event.
  const VexoPtr<CEventBase> amsi = Build(0x200040, {});
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> line(std::u16string(u"iex x"));
  ASSERT_EQ(amsi->SetValue(10, line.AsInterface()), 0u);
  EXPECT_EQ(Ioa::ReadField<uint32_t>(*amsi, 51, 0), 12u);
  const auto characters = ResolveAddressHandle(Ioa::ReadField<uint32_t>(*amsi, 52, 0));
  ASSERT_TRUE(characters.has_value());
  EXPECT_EQ(Bytes(characters->begin(), characters->end()), Utf16Bytes(u"iex x"));
}

TEST_F(EventClassesTest, AntivirusEvents) {
  Check({
      {"process creation",
       0x200001,
       // clang-format off
       {{u"InterceptionEvent", uint32_t{11001}}, {u"ProcessPID", uint32_t{200}}, {u"ProcessTID", uint32_t{201}},
        {u"ParentProcessPID", uint32_t{100}}, {u"ParentProcessTID", uint32_t{101}},
        {u"ParentProcessPath", U16(u"C:\\parent.exe")}, {u"Path", U16(u"C:\\child.exe")},
        {u"SAMPLE_NOTIFICATION_FORMAT", uint32_t{3}}, {u"ProcessCMDLine", U16(u"child.exe /x")},
        {u"InterceptionTxF", Byte{1}}, {u"IntegrityLevel", uint32_t{0x2000}},
        {u"AuthorizationId", uint64_t{0xABCDEF}}, {u"SessionId", uint32_t{1}},
        {u"PEInternalName", U16(u"child")}},
       {{kOpType, 0u}, {18, 11001u}, {2, uint64_t{200}}, {5, uint64_t{201}}, {0, uint64_t{100}},
        {3, uint64_t{101}}, {6, U16(u"C:\\parent.exe")}, {8, U16(u"C:\\child.exe")}, {21, 3u},
        {10, U16(u"child.exe /x")}, {16, true}, {124, 0x2000u}, {14, uint64_t{0xABCDEF}}, {15, 1u},
        {128, U16(u"child")}, {24, kEventId}}},
      // clang-format on
      {"new file closed",
       0x200002,
       // clang-format off
       {{u"InterceptionEvent", uint32_t{10011}}, {u"ProcessPID", uint32_t{300}}, {u"InterceptedNewFile", Byte{1}},
        {u"Path", U16(u"C:\\new.exe")}},
       {{kOpType, 1u}, {123, true}, {0, uint64_t{300}}, {8, U16(u"C:\\new.exe")}, {24, kEventId}}},
      // clang-format on
      {"file closed without the new-file flag",
       0x200002,
       {{u"InterceptionEvent", uint32_t{10011}}, {u"InterceptionPID", uint32_t{301}}, {u"ProcessPID", uint32_t{9}}},
       {{kOpType, 2u}, {123, false}, {0, uint64_t{301}}}},
      {"file opened", 0x200001, {{u"InterceptionEvent", uint32_t{10001}}}, {{kOpType, 64u}}},
      {"process opened",
       0x200001,
       // clang-format off
       {{u"InterceptionEvent", uint32_t{11003}}, {u"OLEvent", OlEventBuilder(0, 11003, 77, 78).Record()},
        {u"Path", U16(u"C:\\lsass.exe")}},
       {{kOpType, 61u}, {0, uint64_t{77}}, {3, uint64_t{78}}, {8, U16(u"C:\\lsass.exe")}}},
      // clang-format on
      {"image load",
       0x200001,
       // clang-format off
       {{u"InterceptionEvent", uint32_t{11005}}, {u"InterceptionPID", uint32_t{55}}, {u"ProcessPID", uint32_t{9}},
        {u"ParentProcessTID", uint32_t{56}}, {u"Path", U16(u"C:\\x.dll")}},
       {{kOpType, 3u}, {0, uint64_t{55}}, {3, uint64_t{56}}, {8, U16(u"C:\\x.dll")}}},
      {"process end", 0x200001, {{u"InterceptionEvent", uint32_t{11002}}}, {{kOpType, kOperationLast}, {18, 11002u}}},
      {"AMSI through the antivirus", 0x200001, {{u"InterceptionEvent", uint32_t{41007}}}, {{kOpType, kOperationLast}}},
      {"no operation id", 0x200001, {{u"ProcessPID", uint32_t{1}}}, {{kOpType, kOperationLast}, {24, uint64_t{0}}}},
      {"operation id of 8 bytes", 0x200001, {{u"InterceptionEvent", uint64_t{11001}}},
       {{kOpType, kOperationLast}, {18, 0u}}},
      // clang-format on
  });
}

TEST_F(EventClassesTest, AntivirusProcessCreationAsksTheUserCache) {
  Build(0x200001, {{u"InterceptionEvent", uint32_t{11001}},
                   {u"ProcessPID", uint32_t{200}},
                   {u"ParentProcessPID", uint32_t{100}}});
  EXPECT_EQ(processInfo.updates, (std::vector<std::pair<uint64_t, uint32_t>>{{100, 0}, {200, 0}}));
  processInfo.updates.clear();
  // A token the agent's process does not hold is not kept; the cache is
  // asked again for the created process with it.
  const VexoPtr<CEventBase> event = Build(0x200001, {{u"InterceptionEvent", uint32_t{11001}},
                                                     {u"ProcessPID", uint32_t{200}},
                                                     {u"ParentProcessPID", uint32_t{100}},
                                                     {u"UserToken", uint32_t{0x7777}}});
  EXPECT_EQ(processInfo.updates, (std::vector<std::pair<uint64_t, uint32_t>>{{100, 0}, {200, 0}, {200, 0x7777}}));
  EXPECT_EQ(Ioa::ReadField<uint32_t>(*event, 19, 1), 0u);
}

// The notification's token is kept as an impersonation duplicate of its
// own for the event's life, and is the acting process's token (code 19).
TEST_F(EventClassesTest, AntivirusEventKeepsItsUserToken) {
  const Os::SimMachineScope machine =
      Os::SimMachineBuilder()
          .User(u"S-1-5-21-7-7-7-1001", u"alice", u"PC")
          .Process({.id = 5000, .parentId = 4, .imagePath = u"C:\\a.exe", .userSid = u"S-1-5-21-7-7-7-1001"})
          .Install();
  Os::HANDLE process = Os::OpenProcess(Os::PROCESS_QUERY_LIMITED_INFORMATION, 0, 5000);
  ASSERT_NE(process, nullptr);
  Os::HANDLE token = nullptr;
  ASSERT_NE(Os::OpenProcessToken(process, Os::TOKEN_DUPLICATE | Os::TOKEN_QUERY, &token), 0);
  const auto tokenValue = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(token));
  uint32_t kept = 0;
  {
    const VexoPtr<CEventBase> event = Build(0x200001, {{u"InterceptionEvent", uint32_t{10001}},
                                                       {u"InterceptionPID", uint32_t{5000}},
                                                       {u"UserToken", tokenValue}});
    kept = Ioa::ReadField<uint32_t>(*event, 19, 0);
    EXPECT_NE(kept, 0u);
    EXPECT_NE(kept, tokenValue);
    EXPECT_EQ(Controller::GetTokenUserName(reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(kept)), 0),
              u"PC\\alice");
  }
  // Closed with the event.
  EXPECT_EQ(Os::CloseHandle(reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(kept))), 0);
  Os::CloseHandle(token);
  Os::CloseHandle(process);
}

TEST_F(EventClassesTest, SystemActivityEvents) {
  Check({
      {"user creation",
       0x20002F,
       // clang-format off
       {{u"Timestamp", uint64_t{133}}, {u"OperationType", Byte{1}}, {u"SID", U16(u"S-1-5-21-9")},
        {u"Status", U16(u"ok")}, {u"Name", U16(u"bob")}},
       {{kOpType, 62u}, {56, uint64_t{133}}, {55, true}, {66, U16(u"S-1-5-21-9")}, {69, U16(u"ok")},
        {67, U16(u"bob")}, {68, U16(u"<unknown>")}, {70, U16(u"<unknown>\\bob")}, {24, kEventId}}},
      // clang-format on
      {"group change",
       0x200030,
       // clang-format off
       {{u"OperationType", Byte{0}}, {u"GroupSID", U16(u"S-1-5-32-544")}, {u"GroupName", U16(u"Administrators")},
        {u"SID", U16(u"S-1-5-21-9")}, {u"IsLocal", Byte{1}}},
       {{kOpType, 63u}, {55, false}, {71, U16(u"S-1-5-32-544")}, {72, U16(u"Administrators")},
        {66, U16(u"S-1-5-21-9")}, {77, true}}},
      // clang-format on
      {"password reset",
       0x20003C,
       // clang-format off
       {{u"SID", U16(u"S-1")}, {u"Name", U16(u"adm")}, {u"Domain", U16(u"CORP")}, {u"LogonId", uint32_t{0x3E7}},
        {u"TargetSID", U16(u"S-2")}, {u"TargetDomain", U16(u"CORP")}},
       {{kOpType, 77u}, {66, U16(u"S-1")}, {67, U16(u"adm")}, {68, U16(u"CORP")}, {78, uint64_t{0x3E7}},
        {79, U16(u"S-2")}, {80, U16(u"<unknown>")}, {81, U16(u"CORP")}}},
      // clang-format on
      {"service installation",
       0x20003D,
       // clang-format off
       {{u"ServiceName", U16(u"svc")}, {u"ServiceCommandLine", U16(u"C:\\svc.exe -k")},
        {u"ServiceAccount", U16(u"LocalSystem")}, {u"ServiceType", uint32_t{16}}, {u"ServiceStart", uint32_t{2}},
        {u"LogonClientMachine", U16(u"WS-1")}, {u"LogonClientMachineIP", U16(u"10.0.0.1")},
        {u"IsLocal", Byte{1}}, {u"LogonId", uint64_t{5}}},
       {{kOpType, 78u}, {82, U16(u"svc")}, {83, U16(u"C:\\svc.exe -k")}, {84, U16(u"LocalSystem")}, {85, 16u},
        {86, 2u}, {12, U16(u"WS-1")}, {87, U16(u"10.0.0.1")}, {88, true}, {78, uint64_t{0}},
        {67, U16(u"<unknown>")}}},
      // clang-format on
      {"account change",
       0x20003E,
       // clang-format off
       {{u"TargetSID", U16(u"S-2")}, {u"TargetName", U16(u"eve")}, {u"TargetDomain", U16(u"CORP")},
        {u"SAMAccountName", U16(u"eve")}, {u"UserDisplayName", U16(u"Eve")}, {u"UserPrincipalName", U16(u"eve@c")},
        {u"UserHomeDirectory", U16(u"\\\\h\\eve")}, {u"UserHomeDrive", U16(u"H:")},
        {u"UserScriptPath", U16(u"logon.bat")}, {u"UserProfilePath", U16(u"\\\\p\\eve")},
        {u"PrimaryGroupId", uint32_t{513}}, {u"OldUACValue", uint32_t{0x10}}, {u"NewUACValue", uint32_t{0x210}}},
       {{kOpType, 79u}, {79, U16(u"S-2")}, {80, U16(u"eve")}, {81, U16(u"CORP")}, {89, U16(u"eve")},
        {90, U16(u"Eve")}, {91, U16(u"eve@c")}, {92, U16(u"\\\\h\\eve")}, {93, U16(u"H:")},
        {94, U16(u"logon.bat")}, {95, U16(u"\\\\p\\eve")}, {96, 513u}, {97, 0x10u}, {98, 0x210u}}},
      // clang-format on
      {"WMI monitor",
       0x200051,
       // clang-format off
       {{u"Operation", U16(u"ExecMethod")}, {u"CommandLine", U16(u"calc")}, {u"ProcessId", uint32_t{30}},
        {u"ClientProcessId", uint32_t{31}}, {u"ParentProcessId", uint32_t{32}}, {u"ClientMachine", U16(u"WS-2")},
        {u"User", U16(u"CORP\\bob")}, {u"IsLocal", Byte{1}}, {u"ClientMachineIP", U16(u"10.0.0.2")}},
       {{kOpType, 82u}, {99, U16(u"ExecMethod")}, {10, U16(u"calc")}, {2, uint64_t{30}}, {100, uint64_t{31}},
        {0, uint64_t{32}}, {12, U16(u"WS-2")}, {13, U16(u"CORP\\bob")}, {60, true}, {87, U16(u"10.0.0.2")}}},
      // clang-format on
      {"logon attempt",
       0x200053,
       // clang-format off
       {{u"RemoteMachine", U16(u"R")}, {u"User", U16(u"u")}, {u"Domain", U16(u"d")}, {u"RemoteUser", U16(u"ru")},
        {u"RemoteDomain", U16(u"rd")}, {u"Process", U16(u"lsass.exe")}, {u"ProcessId", uint64_t{600}},
        {u"LogonId", uint32_t{7}}, {u"GUID", U16(u"{G}")}, {u"RemotePort", U16(u"445")}},
       {{kOpType, 84u}, {101, U16(u"R")}, {102, U16(u"u")}, {103, U16(u"d")}, {104, U16(u"ru")},
        {105, U16(u"rd")}, {106, U16(u"lsass.exe")}, {107, uint64_t{600}}, {78, uint64_t{7}}, {108, U16(u"{G}")},
        {109, U16(u"{G}")}, {110, U16(u"445")}}},
      {"logon attempt, process id of 4 bytes", 0x200053, {{u"ProcessId", uint32_t{600}}}, {{107, uint64_t{0}}}},
      // clang-format on
      {"scheduled task",
       0x200056,
       // clang-format off
       {{u"LogonClientMachine", U16(u"WS-3")}, {u"LogonClientMachineIP", U16(u"10.0.0.3")}, {u"Domain", U16(u"d")},
        {u"SID", U16(u"S-3")}, {u"Process", U16(u"svchost.exe")}, {u"Type", uint32_t{3}},
        {u"AuthType", U16(u"Kerberos")}, {u"IsLocal", Byte{0}}, {u"LogonPort", U16(u"0")},
        {u"TaskName", U16(u"\\Upd")}, {u"TaskContent", U16(u"<Task/>")}, {u"TaskOperationType", uint32_t{1}},
        {u"ClientProcessId", uint32_t{40}}, {u"ClientParentProcessId", uint32_t{41}},
        {u"MachineName", U16(u"WS-3")}},
       {{kOpType, 85u}, {12, U16(u"WS-3")}, {87, U16(u"10.0.0.3")}, {67, U16()}, {68, U16(u"d")},
        {66, U16(u"S-3")}, {106, U16(u"svchost.exe")}, {111, 3u}, {112, U16(u"Kerberos")}, {88, false},
        {113, U16(u"0")}, {114, U16(u"\\Upd")}, {115, U16(u"<Task/>")}, {117, 1u}, {2, uint64_t{40}},
        {0, uint64_t{41}}, {116, U16(u"WS-3")}}},
      // clang-format on
      {"special privileges",
       0x200057,
       // clang-format off
       {{u"User", U16(u"adm")}, {u"Domain", U16(u"CORP")}, {u"Process", U16(u"p")}, {u"Type", uint32_t{2}},
        {u"AuthType", U16(u"NTLM")}, {u"GUID", U16(u"{H}")}, {u"PrivilegeList", U16(u"SeDebugPrivilege")}},
       {{kOpType, 86u}, {102, U16(u"adm")}, {103, U16(u"CORP")}, {106, U16(u"p")}, {111, 2u},
        {112, U16(u"NTLM")}, {108, U16(u"{H}")}, {109, U16()}, {118, U16(u"SeDebugPrivilege")}}},
      // clang-format on
      {"filter operation",
       0x20005C,
       {{u"ProcessId", uint32_t{50}}, {u"Operation", uint32_t{2}}, {u"User", U16(u"u")}, {u"Name", U16(u"f")}},
       {{kOpType, 88u}, {184, 50u}, {185, 2u}, {186, U16(u"u")}, {187, U16(u"f")}, {67, U16()}}},
      {"WMI process creation, remote",
       0x20002C,
       // clang-format off
       {{u"CommandLine", U16(u"cmd")}, {u"ProcessId", uint32_t{60}}, {u"FullPath", U16(u"C:\\cmd.exe")},
        {u"ParentProcessId", uint32_t{61}}, {u"ClientProcessId", uint32_t{62}}, {u"ClientMachine", U16(u"R")},
        {u"User", U16(u"u")}, {u"IsLocal", Byte{0}}},
       {{kOpType, 54u}, {10, U16(u"cmd")}, {2, uint64_t{60}}, {8, U16(u"C:\\cmd.exe")}, {0, uint64_t{61}},
        {12, U16(u"R")}, {13, U16(u"u")}, {60, false}}},
      // clang-format on
      {"WMI process creation, local",
       0x20002C,
       {{u"ParentProcessId", uint32_t{61}}, {u"ClientProcessId", uint32_t{62}}, {u"IsLocal", Byte{1}}},
       {{0, uint64_t{62}}}},
      {"WMI process creation, local without a client",
       0x20002C,
       {{u"ParentProcessId", uint32_t{61}}, {u"IsLocal", Byte{1}}},
       {{0, uint64_t{0}}}},
      {"WMI sensor, command line event",
       0x20002A,
       // clang-format off
       {{u"EventId", uint32_t{9}}, {u"Name", U16(u"n")}, {u"ClientMachine", U16(u"c")}, {u"User", U16(u"u")},
        {u"IsLocal", Byte{1}}, {u"CommandLine", U16(u"x")}, {u"Timestamp", uint64_t{5}}},
       {{kOpType, 55u}, {61, U16(u"n")}, {12, U16(u"c")}, {13, U16(u"u")}, {60, true}, {10, U16(u"x")},
        {56, uint64_t{5}}, {24, kEventId}}},
      // clang-format on
      {"WMI sensor, subscription",
       0x20002A,
       // clang-format off
       {{u"EventId", uint32_t{4}}, {u"ConsumerName", U16(u"c")}, {u"Query", U16(u"q")},
        {u"FilterName", U16(u"f")}, {u"FileName", U16(u"ignored")}},
       {{kOpType, 57u}, {63, U16(u"c")}, {64, U16(u"q")}, {65, U16(u"f")}, {62, U16()}}},
      {"WMI sensor, active script", 0x20002A, {{u"EventId", uint32_t{10}}, {u"FileName", U16(u"s.vbs")}},
       {{kOpType, 56u}, {62, U16(u"s.vbs")}}},
      {"WMI sensor, other event", 0x20002A, {{u"EventId", uint32_t{7}}, {u"Name", U16(u"n")}},
       {{kOpType, kOperationLast}, {61, U16(u"n")}, {24, kEventId}}},
      // clang-format on
      {"WMI sensor, nothing more",
       0x20002A,
       // clang-format off
       {{u"EventId", uint32_t{0xFFFFFFFF}}, {u"Name", U16(u"n")}, {u"Timestamp", uint64_t{5}}},
       {{kOpType, kOperationLast}, {61, U16()}, {24, uint64_t{0}}, {56, uint64_t{0}}}},
      {"WMI sensor without an event id", 0x20002A, {{u"EventId", Byte{9}}, {u"Name", U16(u"n")}},
       {{kOpType, kOperationLast}, {61, U16()}, {24, uint64_t{0}}}},
      // clang-format on
  });
}

TEST_F(EventClassesTest, SystemActivityFieldsAreSettableOneByOne) {
  const VexoPtr<CEventBase> event = Build(0x20003E, {{u"LogonId", uint32_t{1}}});
  VexoInterfaceInPlace<CSimpleSerializable<uint64_t>> logon(uint64_t{0x1234567890});
  VexoInterfaceInPlace<CSimpleSerializable<uint64_t>> client(uint64_t{77});
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> taskOp(uint32_t{3});
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> content(std::u16string(u"<Task/>"));
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> privileges(std::u16string(u"SeTcb"));
  EXPECT_EQ(event->SetValue(78, logon.AsInterface()), 0u);
  EXPECT_EQ(event->SetValue(100, client.AsInterface()), 0u);
  EXPECT_EQ(event->SetValue(117, taskOp.AsInterface()), 0u);
  EXPECT_EQ(event->SetValue(115, content.AsInterface()), 0u);
  EXPECT_EQ(event->SetValue(118, privileges.AsInterface()), 0u);
  EXPECT_EQ(Ioa::ReadField<uint64_t>(*event, 78, 0), 0x1234567890u);
  EXPECT_EQ(Ioa::ReadField<uint64_t>(*event, 100, 0), 77u);
  EXPECT_EQ(Ioa::ReadField<uint32_t>(*event, 117, 0), 3u);
  EXPECT_EQ(Ioa::ReadField<std::u16string>(*event, 115), u"<Task/>");
  EXPECT_EQ(Ioa::ReadField<std::u16string>(*event, 118), u"SeTcb");
  EXPECT_EQ(Ioa::ReadField<uint64_t>(*event, 107, 1), 0u);  // untouched
  EXPECT_EQ(Ioa::ReadField<std::u16string>(*event, 114), u"");
}

TEST_F(EventClassesTest, MitreEvents) {
  Check({
      // clang-format off
      {"driver load", 0x200054, {{u"OLEvent", OlEventBuilder(203, 11005, 4, 8, 0x99).Record()}},
       {{kOpType, 207u}, {0, uint64_t{4}}, {29, uint64_t{0x99}}, {18, 11005u}}},
      {"image load", 0x200054, {{u"OLEvent", OlEventBuilder(0x10000 | 203, 11005, 8).Record()}},
       {{kOpType, 203u}}},
      // clang-format on
      {"registry change",
       0x200054,
       {{u"OLEvent", OlEventBuilder(205, 30006, 321, 322)
                         .Text(0x00, u"C:\\reg.exe")
                         .Text(0x03, u"HKLM\\SOFTWARE\\Run")
                         .Text(0x23, u"Updater")
                         .Number32(0x27, 1)
                         .Bytes(0x24, Utf16Bytes(u"C:\\u.exe", false))
                         .Number32(0x1B, 6)
                         .Record()}},
       {{kOpType, 205u},
        {6, U16(u"C:\\reg.exe")},
        {8, U16(u"HKLM\\SOFTWARE\\Run")},
        {178, U16(u"Updater")},
        {180, 1u},
        {179, U16(u"C:\\u.exe")},
        {177, 6u},
        {0, uint64_t{321}},
        {3, uint64_t{322}}}},
      {"registry number",
       0x200054,
       {{u"OLEvent", OlEventBuilder(205, 30006, 1).Number32(0x27, 4).Bytes(0x24, Bytes{0xFF, 0, 0, 0}).Record()}},
       {{179, U16(u"0x000000FF")}}},
      {"record cut short",
       0x200054,
       {{u"OLEvent", OlEventBuilder(205, 30006, 1).Text(0x03, u"HKLM\\A").ItemHeader(0x23, 400).Record()}},
       {{8, U16(u"HKLM\\A")}, {178, U16()}}},
      {"no record", 0x200054, {{u"OLEvent", Bytes{1, 2, 3}}}, {{kOpType, kOperationLast}, {24, kEventId}}},
  });
}

TEST_F(EventClassesTest, MitreAgentProcessTest) {
  const Os::SimMachineScope machine =
      Os::SimMachineBuilder().Directory(u"C:\\Data\\folder").File(u"C:\\Data\\file.txt", "x").Install();
  struct Case {
    uint32_t operationType;
    uint32_t flags;
    std::u16string_view target;
    bool excluded;
  };
  const Case cases[] = {
      // clang-format off
      {201, 3, u"C:\\Data\\new.txt", true},
      {201, 2, u"C:\\Data\\new.txt", false},
      {202, 0, u"C:\\Data\\folder", true},
      {202, 0, u"C:\\Data\\file.txt", false},
      {202, 0, u"C:\\Data\\missing", false},
      {205, 1, u"C:\\Data\\folder", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    const VexoPtr<CEventBase> event = Build(
        0x200054,
        {{u"OLEvent", OlEventBuilder(c.operationType, 0, 500).Text(0x03, c.target).Number32(0x1B, c.flags).Record()}});
    EXPECT_EQ(event->IsAgentProcess(), c.excluded) << c.operationType << " " << Text::Utf16ToUtf8(c.target);
    EXPECT_EQ(event->IsExcluded(), c.excluded);
  }
  const VexoPtr<CEventBase> own = Build(0x200054, {{u"OLEvent", OlEventBuilder(205, 0, 1000).Record()}});
  EXPECT_TRUE(own->IsAgentProcess());
}

}  // namespace
}  // namespace Vexo::IoaController
