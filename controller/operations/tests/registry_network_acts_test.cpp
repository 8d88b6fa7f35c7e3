// The registry acts (the sethc.exe debugger check, the software re-checks,
// the monitored key) and the network acts (remote-desktop sources of
// sockets, packet-inspection matches as pseudo files, connection traffic).
#include <gtest/gtest.h>

#include "act_services_fake.h"
#include "controller/operations/kind_functions.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/text/text_encoding.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;
using Vexo::Host::Testing::OLEventWriter;

// The same key in the registry's 64-bit view and, below, in its Wow6432Node view; the debugger
// check has to match both.
constexpr char16_t kStickyKeys[] =
    u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\sethc.exe";
constexpr char16_t kStickyKeysWow[] =
    u"\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
    u"Options\\sethc.exe";
// Item ids under which OLEventWriter stores the fields of a registry write and of a socket record.
constexpr uint32_t kItemValueName = 0x23;
constexpr uint32_t kItemValueData = 0x24;
constexpr uint32_t kItemValueType = 0x27;
constexpr uint32_t kItemSourceAddress = 0x2A;
constexpr uint32_t kItemDestinationPort = 0x29;
constexpr uint32_t kItemDirection = 0x2D;
// Notification codes that are handed straight to Init, without an OLEvent record.
constexpr uint32_t kCodeDpifMatch = 0x200027;
constexpr uint32_t kCodeConnectionClose = 0x20001F;

// Each UTF-16 unit is emitted low byte first, followed by a two-byte terminator; for example u"A"
// becomes {0x41, 0, 0, 0}.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

class RegistryNetworkActsTest : public OperationsTestBase {
 protected:
  // Each operation comes a second after the one before (like operations
  // within 200 ms are dropped as repeats).
  VexoPtr<COperationInfoBase> FromRecord(const OLEventWriter& record, uint64_t eventId = 77) {
    clock.Advance(1000);
    // The record's bytes travel under the "OLEvent" name, together with the event id, in a
    // notification of kBehaviourCode.
    auto notification = NotificationObject::Make(kBehaviourCode);
    notification->SetEventId(eventId);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(eventId, true, true));
    const uint32_t status = operation->Init(notification.get(), kBehaviourCode);
    // A packet match without a detection id is not handled by its fill.
    EXPECT_EQ(status, operation->GetKind() == 53 ? kOperationNotHandled : 0u);
    return operation;
  }
  // Builds an operation from a hand-made notification with the fixed event id 88 and no clock
  // advance; the Init status is reported only when the caller asks for it.
  static VexoPtr<COperationInfoBase> FromNotification(NotificationObject* notification, uint32_t code,
                                                      uint32_t* status = nullptr) {
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(88, true, true));
    const uint32_t result = operation->Init(notification, code);
    if (status != nullptr) *status = result;
    return operation;
  }
  // A write by explorer.exe whose target path is the key, carrying the value name, type and raw
  // data of the written value.
  static OLEventWriter RegistryWrite(uint32_t kind, std::u16string_view key, std::u16string_view name, uint32_t type,
                                     const std::vector<uint8_t>& data) {
    OLEventWriter record(kind, 10001, kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe")
        .Text(Vexo::Host::Testing::kItemTargetPath, key)
        .Text(kItemValueName, name)
        .Number32(kItemValueType, type)
        .Raw(kItemValueData, data);
    return record;
  }
  // The port is stored little-endian in two bytes; for example 3389 (0x0D3D) becomes {0x3D, 0x0D}.
  static OLEventWriter Socket(uint32_t kind, uint64_t processId, uint16_t port, uint32_t direction,
                              std::vector<uint8_t> address) {
    OLEventWriter record(kind, 10001, processId);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe")
        .Raw(kItemSourceAddress, address)
        .Raw(kItemDestinationPort, std::vector<uint8_t>{static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)})
        .Number32(kItemDirection, direction);
    return record;
  }

  // acts records what the acts hand to their services, and traces collects the lines the acts log,
  // which the tests count by text.
  FakeActServices acts;
  OperationTraceLines traces;
};

TEST_F(RegistryNetworkActsTest, DebuggerOfTheStickyKeysImageOtherThanItselfSetsTheReasonCode) {
  // These match the Windows value types REG_SZ and REG_DWORD.
  constexpr uint32_t kRegSz = 1, kRegDword = 4;
  struct Case {
    const char* name;
    uint32_t kind;
    const char16_t* key;
    const char16_t* valueName;
    uint32_t type;
    std::vector<uint8_t> data;
    bool reason;
  };
  // The image comparison ignores letter case, and so does the value-name comparison ("debugger"
  // still counts). A non-string value always sets the reason; another value name or another key
  // never does.
  const Case cases[] = {
      {"own image in other case", 12, kStickyKeys, u"Debugger", kRegSz, Utf16Bytes(u"C:\\WINDOWS\\System32\\SETHC.exe"),
       false},
      {"another image", 12, kStickyKeys, u"debugger", kRegSz, Utf16Bytes(u"C:\\Windows\\System32\\cmd.exe"), true},
      {"another image, 32-bit view", 11, kStickyKeysWow, u"Debugger", kRegSz, Utf16Bytes(u"cmd.exe"), true},
      {"a number value", 12, kStickyKeys, u"Debugger", kRegDword, {1, 0, 0, 0}, true},
      {"another value name", 12, kStickyKeys, u"GlobalFlag", kRegSz, Utf16Bytes(u"cmd.exe"), false},
      {"another key", 12, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Other\\sethc.exe", u"Debugger", kRegSz,
       Utf16Bytes(u"cmd.exe"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = FromRecord(RegistryWrite(c.kind, c.key, c.valueName, c.type, c.data));
    ActAccessibilityDebugger(*operation);
    // A reason gives 0x016D9352; otherwise the code stays 0.
    EXPECT_EQ(operation->GetReasonCode(), c.reason ? 0x016D9352u : 0u);
  }
}

TEST_F(RegistryNetworkActsTest, SoftwareKeysAreHandedToTheirWatcherWhileTheSwitchModeIsZero) {
  constexpr char16_t kUninstallKey[] =
      u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool";
  // Kinds 13 and 14 are writes to an uninstall key with an empty value name and no data.
  auto installed = FromRecord(RegistryWrite(13, kUninstallKey, u"", 0, {}));
  auto uninstalled = FromRecord(RegistryWrite(14, kUninstallKey, u"", 0, {}));
  EXPECT_EQ(ActSoftwareInstalled(*installed), 0u);
  EXPECT_EQ(ActSoftwareUninstalled(*uninstalled), 0u);
  // The fake logs each hand-over as "installed " or "uninstalled " followed by the key, in call
  // order.
  EXPECT_EQ(acts.rechecks, (std::vector<std::u16string>{std::u16string(u"installed ") + kUninstallKey,
                                                        std::u16string(u"uninstalled ") + kUninstallKey}));

  // With the logging switch off nothing is re-checked.
  auto* store = new UtilTest::ItemStore();
  VexoPtr<UtilTest::ItemStore> held = VexoPtr<UtilTest::ItemStore>::Adopt(store);
  store->Set<bool>(0x01012055, false);
  services.configuration = store;
  EXPECT_EQ(ActSoftwareInstalled(*installed), 0u);
  EXPECT_EQ(ActSoftwareUninstalled(*uninstalled), 0u);
  services.configuration = nullptr;
  // Still the two entries from the first pass: with the switch set to false, nothing further was
  // handed over.
  EXPECT_EQ(acts.rechecks.size(), 2u);
}

TEST_F(RegistryNetworkActsTest, MonitoredKeyOfTheSystemProcessLooksNoRecordUp) {
  for (const char16_t* image : {u"System", u"C:\\Windows\\explorer.exe"}) {
    OLEventWriter record(33, 10001, kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, image)
        .Text(Vexo::Host::Testing::kItemTargetPath, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Run");
    auto operation = FromRecord(record);
    // Traces are cleared after the operation is built, so only the lookups made by the act itself
    // are counted.
    traces.Clear();
    const uint32_t status = ActRegistryMonitored(*operation);
    const bool system = std::u16string_view(image) == u"System";
    // For "System" the act returns 0 and logs no lookup for kind 33; for any other image it
    // returns a nonzero status and does look the record up.
    EXPECT_EQ(status == 0, system);
    EXPECT_EQ(traces.Count("lookup: kind 33") == 0, system);
  }
}

TEST_F(RegistryNetworkActsTest, InboundRemoteDesktopSourcesOfPublicIpv4AddressesAreRecorded) {
  const uint16_t rdp = 3389;
  const std::vector<uint8_t> publicV4{203, 0, 113, 9};
  std::vector<uint8_t> publicV6(16, 0);
  publicV6[0] = 0x20;
  publicV6[1] = 0x01;
  publicV6[15] = 9;
  struct Case {
    const char* name;
    uint32_t kind;
    uint16_t port;
    uint32_t direction;
    std::vector<uint8_t> address;
    uint8_t mode;
    bool allowed;
    bool recorded;
  };
  const Case cases[] = {
      {"public IPv4 inbound", 24, rdp, 1, publicV4, 1, false, true},
      {"listening port kind", 73, rdp, 1, publicV4, 1, false, true},
      {"outbound", 24, rdp, 2, publicV4, 1, false, false},
      {"private address", 24, rdp, 1, {192, 168, 1, 5}, 1, false, false},
      {"IPv6 text longer than 16", 24, rdp, 1, publicV6, 1, false, false},
      {"other port", 24, 445, 1, publicV4, 1, false, false},
      {"allowed source", 24, rdp, 1, publicV4, 1, true, false},
      {"tracker off", 24, rdp, 1, publicV4, 0, false, false},
      {"packet match kind returns early", 53, rdp, 1, publicV4, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracker is replaced for each case, so sessionSources starts empty and mode 0 turns
    // tracking off.
    acts.tracker = FakeNetworkAttackTracker();
    acts.tracker.mode = c.mode;
    if (c.allowed) acts.tracker.allowedSources = {u"203.0.113.9"};
    auto operation = FromRecord(Socket(c.kind, kAliceProcess, c.port, c.direction, c.address));
    ActSocket(*operation);
    // ASSERT ends the case before sessionSources[0] is read from an empty list.
    ASSERT_EQ(acts.tracker.sessionSources.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(acts.tracker.sessionSources[0].address, u"203.0.113.9");
      // The session key is HashPathKey of the address text.
      EXPECT_EQ(acts.tracker.sessionSources[0].key, HashPathKey(u"203.0.113.9"));
    }
  }
  // Without a tracker, ActSocket returns what resolving the process record returns.
  acts.withTracker = false;
  auto operation = FromRecord(Socket(24, kAliceProcess, rdp, 1, publicV4));
  EXPECT_EQ(ActSocket(*operation), operation->ResolveProcessRecord());
}

TEST_F(RegistryNetworkActsTest, SocketsOfTheSystemProcessOrOfNoProcessResolveNoRecord) {
  // Processes 0 and 4 must not be looked up; only kAliceProcess produces a kind-24 lookup trace.
  for (const uint64_t process : {0ull, 4ull, static_cast<unsigned long long>(kAliceProcess)}) {
    auto operation = FromRecord(Socket(24, process, 80, 2, {10, 0, 0, 1}));
    traces.Clear();
    ActSocket(*operation);
    EXPECT_EQ(traces.Count("lookup: kind 24") != 0, process == kAliceProcess) << process;
  }
}

TEST_F(RegistryNetworkActsTest, PacketMatchesStandAsPseudoFilesOfTheirRule) {
  // 64 '0' characters: the hex text of 32 zero bytes.
  const std::u16string zeros(64, u'0');
  struct Case {
    uint32_t detection;
    uint32_t action;
    const char16_t* path;
    const char16_t* md5;
    uint32_t logAction;
    // The rule's own BLAKE2s and SHA-256; without them the acting image's
    // BLAKE2s stands in (zeros: the operation has no image record yet) and
    // the SHA-256 is the all-zero text.
    std::u16string blake2s;
    std::u16string sha256;
  };
  // Action 2 gives log action 1, while actions 0 and 1 give 0. Each known detection id carries its
  // own path and MD5, and an id not in the rule list falls to the default rule's path and hashes.
  const Case cases[] = {
      {0x017DE678, 2, u"3|Malicious Network Packet_Worm.EterBlue", u"c950bcf1d3adbff9301369d5c08f1b7a", 1, zeros,
       zeros},
      {0x01DB3269, 0, u"3|Malicious Network Packet_Worm.ZeroLogon", u"6a8b1a6a207bbad72d9f90aa7b1c76ed", 0, zeros,
       zeros},
      {0x0264058B, 2, u"3|SNORT WINREG", u"62c465d62a346f538b53cb1c397f8d82", 1,
       u"314941206fc618f7df832dc5eb6c11e6e3bdb0d5470c0bd806dcfc23f0824462",
       u"e797e652a459f060b51701353675cc3dbc5d07535239ccff6ef792a8011b6441"},
      {0x12345678, 1, u"3|SNORT DEFAULT RULE", u"e430d36b9d757d1fa602ce0ff771afb8", 0,
       u"58a63098d8003d81a5432c4e5e9c727e2e2d0a40179bc568bb6f472b4940df93",
       u"31f06db585d54b682decf77846c20918c07422e42a6e2e431783ceb393bf855e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detection);
    auto notification = NotificationObject::Make(kCodeDpifMatch);
    notification->SetNumber64(u"PID", kAliceProcess);
    notification->SetNumber(u"DpifRuleDetectionId", c.detection);
    notification->SetNumber(u"Action", c.action);
    // status starts at 1, so reading 0 afterwards proves that Init wrote it.
    uint32_t status = 1;
    auto operation = FromNotification(notification.get(), kCodeDpifMatch, &status);
    EXPECT_EQ(status, 0u);
    // Every match becomes kind 53 with classification 26, log sub-code -1 and the log state taken.
    EXPECT_EQ(operation->GetKind(), 53u);
    EXPECT_EQ(operation->GetDetectionCode(), c.detection);
    EXPECT_EQ(operation->GetClassification(), 26u);
    EXPECT_EQ(operation->GetLogAction(), c.logAction);
    EXPECT_EQ(operation->GetLogSubCode(), -1);
    EXPECT_TRUE(operation->IsLogStateTaken());
    EXPECT_EQ(operation->GetCanonicalPath(), c.path);
    EXPECT_EQ(operation->GetObjectMd5Text(), c.md5);
    EXPECT_EQ(operation->GetObjectBlake2Text(), c.blake2s);
    EXPECT_EQ(operation->GetObjectSha256TextChecked(), c.sha256);
  }
  // Without DpifRuleDetectionId the fill does not handle the notification, and the classification
  // stays 0.
  auto notification = NotificationObject::Make(kCodeDpifMatch);
  notification->SetNumber64(u"PID", kAliceProcess);
  uint32_t status = 0;
  auto operation = FromNotification(notification.get(), kCodeDpifMatch, &status);
  EXPECT_EQ(status, kOperationNotHandled);
  EXPECT_EQ(operation->GetClassification(), 0u);
}

// A rule without a BLAKE2s of its own takes the acting image's from its
// record.
TEST_F(RegistryNetworkActsTest, APacketMatchWithoutTheRulesBlake2sTakesTheImages) {
  auto notification = NotificationObject::Make(kCodeDpifMatch);
  notification->SetNumber64(u"PID", kAliceProcess);
  notification->SetNumber(u"DpifRuleDetectionId", 0x017DE678);
  notification->SetNumber(u"Action", 2);
  uint32_t status = 1;
  auto operation = FromNotification(notification.get(), kCodeDpifMatch, &status);
  ASSERT_EQ(status, 0u);
  FakeRecord image;
  // The image's BLAKE2s bytes are 0xA0 through 0xBF, so its hex text runs from a0 to bf.
  for (uint8_t index = 0; index < 32; ++index) image.blake2s[index] = static_cast<uint8_t>(0xA0 + index);
  operation->SetProcessRecord(image.AsFile(), true);
  // Filling again after the record is attached replaces the zero BLAKE2s with the image's, while
  // the rule's MD5 stays.
  ASSERT_EQ(FillDpifMatch(*operation), 0u);
  EXPECT_EQ(operation->GetObjectBlake2Text(), u"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(operation->GetObjectMd5Text(), u"c950bcf1d3adbff9301369d5c08f1b7a");
  // Detaches the local record before the test ends.
  operation->SetProcessRecord(nullptr, false);
}

TEST_F(RegistryNetworkActsTest, ConnectionTrafficGoesToTheActivityWithTheImageMd5) {
  auto notification = NotificationObject::Make(kCodeConnectionClose);
  // PID 0 is not treated like the System process, so the act still looks a record up.
  notification->SetNumber64(u"PID", 0);
  auto operation = FromNotification(notification.get(), kCodeConnectionClose);
  ASSERT_EQ(operation->GetKind(), 41u);
  traces.Clear();
  const uint32_t status = ActConnectionTraffic(*operation);
  // Process key 0 is looked up (only the System process is not).
  EXPECT_NE(traces.Count("process record"), 0u);
  ASSERT_EQ(acts.activity.entries.size(), 1u);
  // The entry is handed over with flag 0.
  EXPECT_EQ(acts.activity.flags[0], 0u);
  // A failed lookup hands the entry over without an MD5 text.
  EXPECT_EQ(acts.activity.entries[0].imageMd5.empty(), !OperationSucceeded(status));

  // Without the activity service, the act adds no entry.
  acts.withActivity = false;
  ActConnectionTraffic(*operation);
  EXPECT_EQ(acts.activity.entries.size(), 1u);
}

}  // namespace
}  // namespace OperationsTest
