// The network lines: kind-22 lines of a socket operation, a pattern match,
// a re-log and the tracker's flushed activity, kind-42 traffic lines, each
// against a line written out by hand; the fingerprint field's JSON; the
// short lines of older agents; the lines the tracker holds back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "controller/events/event_base.h"
#include "controller/log/log_line.h"
#include "controller/log/network_activity_tracker.h"
#include "controller/log/network_lines.h"
#include "controller/log/operation_log.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/time/version_flag_cache.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// The path field as the lines are expected to carry it: the operation's path t;1.exe, prefixed
// with "[ESC]" and with its ';' written as %3B, since a bare ';' would split the field.
constexpr char kNetPath[] = "[ESC]3|PROGRAMFILES|\\Tools\\t%3B1.exe";
// The MD5 text the operation sets; every expected line carries it unchanged right before the path.
constexpr char kNetMd5[] = "0123456789abcdef0123456789abcdef";

// A network event as the firewall and behaviour events give it.
class NetworkStagedEvent final : public CEventBase {
 public:
  // Each getter returns one of the public fields below, so a case changes the event's network data
  // by plain assignment before it writes a line.
  uint32_t GetTransportProtocol() const override { return protocol; }
  uint16_t GetSourcePort() const override { return sourcePort; }
  uint16_t GetDestinationPort() const override { return destinationPort; }
  uint32_t GetDirection() const override { return direction; }
  const std::u16string& GetSourceAddress() const override { return sourceAddress; }
  const std::u16string& GetDestinationAddress() const override { return destinationAddress; }
  uint32_t GetMatchCounter() const override { return matchCounter; }
  uint32_t GetIdsRuleType() const override { return ruleType; }
  uint32_t GetIdsRuleId() const override { return ruleId; }
  uint16_t GetFingerprintCount() const override { return fingerprintCount; }
  const std::u16string& GetJa4Fingerprint() const override { return ja4; }
  const std::u16string& GetJa4sFingerprint() const override { return ja4s; }
  uint32_t GetEntropyPostValue() const override { return entropy; }
  // Both byte counts read the closed-connection record, so assigning `connection` as a whole also
  // changes what these return.
  uint64_t GetBytesSent() const override { return connection.bytesSent; }
  uint64_t GetBytesReceived() const override { return connection.bytesReceived; }
  const ClosedConnectionRecord* GetClosedConnection() const override { return &connection; }

  uint32_t protocol = 6;
  uint16_t sourcePort = 49152;
  uint16_t destinationPort = 443;
  uint32_t direction = 2;
  std::u16string sourceAddress = u"192.168.1.20";
  std::u16string destinationAddress = u"203.0.113.10";
  uint32_t matchCounter = 0;
  uint32_t ruleType = 0;
  uint32_t ruleId = 0;
  // The count decides the fingerprint field: the cases show 0 and 1 leave it empty, while 3 writes
  // the Base64 JSON of the two fingerprints below.
  uint16_t fingerprintCount = 0;
  std::u16string ja4;
  std::u16string ja4s;
  uint32_t entropy = 0;
  ClosedConnectionRecord connection;
};

class NetworkOperation final : public COperationInfoBase {
 public:
  // Builds the network event, hands it to the operation, and only then sets the process MD5 and
  // path; session 3 and thread key 77 come back as the ";3;77" near the end of each written line.
  explicit NetworkOperation(uint32_t type) : COperationInfoBase(41, true, true) {
    auto staged = std::make_unique<NetworkStagedEvent>();
    staged->SetOperationType(type);
    staged->SetEventId(41);
    staged->SetProcessKey(0x51);
    staged->SetThreadKey(77);
    staged->SetSessionId(3);
    staged->SetUserNameText(u"PC\\alice");
    AdoptEvent(std::move(staged));
    SetProcessMd5Text(u"0123456789abcdef0123456789abcdef");
    SetCanonicalProcessPath(u"3|PROGRAMFILES|\\Tools\\t;1.exe");
  }
  // The static_cast holds only because the constructor adopted a NetworkStagedEvent; an operation
  // built any other way would make this cast wrong.
  NetworkStagedEvent& Event() { return static_cast<NetworkStagedEvent&>(*GetEvent()); }
  // The decoration goes into the line as raw text: the default ";" gives the empty pair ";;",
  // while "a;b" in the re-log case gives ";a;b;" in the same place.
  std::u16string GetDecorationText() override { return decoration; }
  uint32_t GetDecorationMode() override { return 0; }

  std::u16string decoration = u";";
};

class NetworkLinesTest : public StagedLineTestBase {
 protected:
  // Order matters: the store item is set first, then the manager scope is made, and only after it
  // the log hooks, because the scope replaces the hooks the base set up.
  void SetUp() override {
    StagedLineTestBase::SetUp();
    // The store is also the initialisation's, whose item has the lines name
    // their users.
    store->Set<bool>(0x01012022, true);
    manager = std::make_unique<UtilTest::ConfigManagerScope>(store.get(), store.get());
    // The manager's scope replaced the log hooks: the log reads the store.
    logHooks = std::make_unique<ConfigHooks>(store.get());
  }
  // Teardown runs the setup in reverse, and uninstalls the tracker before destroying it so that
  // the installed pointer never outlives the object.
  void TearDown() override {
    logHooks.reset();
    manager.reset();
    InstallNetworkActivityTracker(nullptr);
    tracker.reset();
    StagedLineTestBase::TearDown();
  }

  static VexoPtr<NetworkOperation> Network(uint32_t type) {
    return VexoPtr<NetworkOperation>::Adopt(new NetworkOperation(type));
  }
  // Lets each expected line be written once for any clock: {T} becomes the operation's log time
  // and {D} its ISO time and code joined by ';', both taken from the same GetEventDateTime the
  // writers use.
  static std::string ExpandNet(COperationInfoBase& operation, std::string expected) {
    const EventDateTime times = GetEventDateTime(operation, LogConfigService().get());
    Replace(expected, "{T}", std::string(times.logTime.view()));
    Replace(expected, "{D}", std::string(times.isoTime.view()) + ";" + std::to_string(times.code));
    return expected;
  }
  // A tracker whose flushes write through the log object, installed.
  NetworkActivityTracker& Tracker() {
    // Installing the tracker turns the writers' repeats into held entries; without this call every
    // write is written at once, as the first relog-traffic step shows.
    tracker = std::make_unique<NetworkActivityTracker>();
    InstallNetworkActivityTracker(tracker.get());
    return *tracker;
  }

  // Item 0x0101600A (the remote fields of kind-42 lines), as the
  // configuration manager answers it.
  void SetRemoteTrafficFields(bool on) {
    // After the store is set, the manager is told the item changed, so that the next kind-42 line
    // reads the new value.
    store->Set<bool>(0x0101600A, on);
    manager->Manager()->OnItemChanged(0, 0x0101600A, nullptr);
  }

  // Declared before logHooks; TearDown resets logHooks first, then the manager.
  std::unique_ptr<UtilTest::ConfigManagerScope> manager;
  std::unique_ptr<ConfigHooks> logHooks;
  std::unique_ptr<NetworkActivityTracker> tracker;
};

// The JSON of two fingerprints, as the field carries it in Base64.
const char kNetFingerprintJson[] =
    "{\"FingerprintsCount\":3,\"Fingerprints\":[{\"SignatureType\":0,\"Fingerprint\":\"t13d1516h2_8daaf6152771\"},"
    "{\"SignatureType\":1,\"Fingerprint\":\"t130200_1301_234ea6891581\"}]}";

TEST_F(NetworkLinesTest, SocketLines) {
  struct Case {
    const char* name;
    uint32_t type;
    bool relog;
    uint16_t fingerprints;
    std::string expected;
  };
  // The expected fingerprint field is the Base64 text of the JSON above.
  const std::string fingerprintField = Base64EncodeString(kNetFingerprintJson);
  const std::string head = std::string("22;{T};1081;") + kNetMd5 + ";" + kNetPath +
                           ";6;443;2;203.0.113.10;PC\\alice;0;0;;192.168.1.20;49152;";
  // All cases share one head; only the mark after the source port (0 written, 2 re-logged), the
  // decoration pair and the trailing fingerprint field differ.
  const Case cases[] = {
      {"a socket in use", 24, false, 0, head + "0;1;{D};0;0;0;0;0;0;0;;;0;0;;0;;0;0;0;3;77;\n"},
      {"with three fingerprints: the first two", 24, false, 3,
       head + "0;1;{D};0;0;0;0;0;0;0;;;0;0;;0;;0;0;0;3;77;" + fingerprintField + "\n"},
      {"a network technique", 209, false, 1, head + "0;1;{D};0;0;0;0;0;0;0;;;0;0;;0;;0;0;0;3;77;\n"},
      {"written again: mark 2 and the decoration", 24, true, 0,
       head + "2;1;{D};0;0;0;0;0;0;0;a;b;0;0;;0;;0;0;0;3;77;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case so that the line checked is the only one this case wrote.
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Network(c.type);
    operation->Event().fingerprintCount = c.fingerprints;
    operation->Event().ja4 = u"t13d1516h2_8daaf6152771";
    operation->Event().ja4s = u"t130200_1301_234ea6891581";
    if (c.relog) operation->decoration = u"a;b";
    // With no tracker installed, both roads write at once and report true.
    const bool sent = c.relog ? RelogSocketLine(*log, kRecordTypeRelog, *operation) : WriteSocketLine(*log, *operation);
    EXPECT_TRUE(sent);
    EXPECT_EQ(OnlyLineText(), ExpandNet(*operation, c.expected));
  }
}

TEST_F(NetworkLinesTest, TheFingerprintFieldIsCompactOrderedJson) {
  NetworkLogRecord record;
  record.item42Count = 3;
  record.item42Text2 = u"t13d1516h2_8daaf6152771";
  record.item42Text3 = u"t130200_1301_234ea6891581";
  std::string field;
  // A count of 3 with two texts gives the Base64 of the two-entry JSON; a count of 1 then leaves
  // the field empty, so the call replaces the field rather than appending to it.
  BuildFingerprintsJson(field, record);
  EXPECT_EQ(field, Base64EncodeString(kNetFingerprintJson));
  record.item42Count = 1;
  BuildFingerprintsJson(field, record);
  EXPECT_EQ(field, "");
}

TEST_F(NetworkLinesTest, OlderAgentsEndTheLineAfterTheTwentyNinthField) {
  // Setting an older agent version and resetting the cache makes the next line re-read it; the
  // line without its newline then holds 28 separators, that is 29 fields, the last being the 0
  // after the empty pair.
  store->Set<std::u16string>(0x01012019, u"03.19.00.0000");
  VersionFlagCache::ResetForTesting();
  auto operation = Network(24);
  EXPECT_TRUE(WriteSocketLine(*log, *operation));
  std::string line = OnlyLineText();
  ASSERT_FALSE(line.empty());
  line.pop_back();
  EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 28);
  EXPECT_TRUE(line.ends_with(";0;0;0;0;0;0;0;;;0")) << line;
}

// For lsass.exe with port 389, the field after the source port reads 2 where a plain socket line
// has 0.
TEST_F(NetworkLinesTest, TheDirectoryConnectionOfLsassIsMarked) {
  auto operation = Network(24);
  operation->Event().SetPath(u"C:\\Windows\\System32\\lsass.exe");
  operation->Event().destinationPort = 389;
  EXPECT_TRUE(WriteSocketLine(*log, *operation));
  EXPECT_NE(OnlyLineText().find(";49152;2;1;"), std::string::npos);
}

TEST_F(NetworkLinesTest, ARepeatedSocketIsHeldForTheFlushAndWrittenWithItsCount) {
  NetworkActivityTracker& activity = Tracker();
  // The first write is the caller's and is written; the next two repeat its key, return false and
  // are held, so the flush reports a count of 2.
  for (int repeat = 0; repeat < 3; ++repeat) {
    auto operation = Network(24);
    EXPECT_EQ(WriteSocketLine(*log, *operation), repeat == 0);
  }
  ASSERT_EQ(Lines().size(), 1u);
  // Clears the first line so that Lines() afterwards holds only the flushed one.
  Vexo::Agent::ResetAgentForTesting();
  activity.FlushSocketTable(0);
  // The flushed line: the current log time, the entry's date, field 15 is 0
  // for an outbound entry, mark 2 for the first table, the repeat count.
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // 0x666, plus 0x100 for the host time service's code 1.
  EXPECT_EQ(lines[0].recordType & ~0x100u, 0x666u);
  const std::string& text = lines[0].text;
  EXPECT_TRUE(text.starts_with("22;")) << text;
  EXPECT_NE(text.find(std::string(";6;443;2;203.0.113.10;PC\\alice;0;0;;192.168.1.20;0;2;2;")), std::string::npos)
      << text;
  // In a flushed socket line the field that holds a match's rule id is empty, where a written
  // socket line has 0.
  EXPECT_TRUE(text.ends_with(";0;0;0;0;0;0;0;;;0;0;;0;;;0;0;3;77;\n")) << text;
}

TEST_F(NetworkLinesTest, PatternMatchLines) {
  struct Case {
    const char* name;
    uint32_t ruleType;
    uint32_t recordType;
  };
  // Rule type 1 gives record type 0x666, rule type 3 gives 0x66C; the expected text is the same
  // for both.
  const Case cases[] = {{"rule type 1", 1, 0x666}, {"rule type 3, detailed", 3, 0x66C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Network(53);
    operation->Event().ruleType = c.ruleType;
    operation->Event().ruleId = 9001;
    EXPECT_TRUE(WriteDpifMatchLine(*log, *operation));
    const auto lines = Lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].recordType, c.recordType);
    // Matches write the far end in field 9 whatever the direction.
    EXPECT_EQ(
        lines[0].text,
        ExpandNet(
            *operation,
            std::string("22;{T};1081;") + kNetMd5 + ";" + kNetPath +
                ";6;443;2;203.0.113.10;PC\\alice;0;0;;192.168.1.20;49152;0;1;{D};0;0;0;0;0;0;0;;;0;0;;0;;9001;0;0;3;77;\n"));
  }
}

TEST_F(NetworkLinesTest, ARepeatedPatternMatchWritesNoLineUntilItsSummary) {
  NetworkActivityTracker& activity = Tracker();
  auto first = Network(53);
  // The first match is written; the repeat with counter 5 is held, writes nothing and returns
  // false, and the flush writes the summary with 5 in its count field.
  EXPECT_TRUE(WriteDpifMatchLine(*log, *first));
  Vexo::Agent::ResetAgentForTesting();
  auto again = Network(53);
  again->Event().matchCounter = 5;
  EXPECT_FALSE(WriteDpifMatchLine(*log, *again));
  EXPECT_TRUE(Lines().empty());
  activity.FlushMatchTable();
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(lines[0].text.starts_with("22;")) << lines[0].text;
  EXPECT_NE(lines[0].text.find(";192.168.1.20;0;0;5;"), std::string::npos) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with(";;;0;0;;0;;;0;0;3;77;\n") || lines[0].text.ends_with(";;;0;0;;0;;;0;0;0;0;\n"))
      << lines[0].text;
}

TEST_F(NetworkLinesTest, TheLeadingFieldsWithoutTheAlwaysSourcePortByte) {
  struct Case {
    int32_t direction;
    const char* lastField;
  };
  // Without the flag, only direction 0 ends the head with the remote port 8080; directions 1 and 2
  // end with 0. With the flag, every direction ends with 8080.
  for (const Case c : {Case{0, ";8080"}, Case{1, ";0"}, Case{2, ";0"}}) {
    NetworkLogRecord record;
    record.direction = c.direction;
    record.remotePort = 8080;
    std::string line;
    WriteNetworkLineHead(line, record, false, "T");
    EXPECT_TRUE(line.ends_with(c.lastField)) << line;
    line.clear();
    WriteNetworkLineHead(line, record, true, "T");
    EXPECT_TRUE(line.ends_with(";8080")) << line;
  }
}

// A closed connection whose uid 4242, byte counts 150/2500 and user appear in order as
// ";4242;md5;path;150;2500;PC\alice;" in each kind-42 line.
ClosedConnectionRecord NetTraffic() {
  ClosedConnectionRecord record;
  record.processUid = 4242;
  record.imageMd5 = u"0123456789abcdef0123456789abcdef";
  record.canonicalImagePath = u"3|PROGRAMFILES|\\Tools\\t;1.exe";
  record.user = u"PC\\alice";
  record.bytesSent = 150;
  record.bytesReceived = 2500;
  record.remoteAddress = u"203.0.113.10";
  record.destinationPort = 443;
  record.remoteHost = u"cdn.example";
  return record;
}

TEST_F(NetworkLinesTest, TrafficLines) {
  struct Case {
    const char* name;
    bool remoteFields;
    std::u16string path;
    std::u16string md5;
    const char* tail;  // after the code; empty: no line
  };
  // An empty tail means no line: a path of UNKNOWN_PATH or an empty MD5 makes the writer return
  // false and write nothing. With item 0x0101600A off, the host, port and address fields stay
  // empty.
  const Case cases[] = {
      {"item 0x0101600A off", false, u"3|PROGRAMFILES|\\Tools\\t;1.exe", u"0123456789abcdef0123456789abcdef",
       ";;;0;;;;0;0;0"},
      {"item 0x0101600A on", true, u"3|PROGRAMFILES|\\Tools\\t;1.exe", u"0123456789abcdef0123456789abcdef",
       ";;;0;cdn.example;443;203.0.113.10;0;0;0"},
      {"no path", false, u"UNKNOWN_PATH", u"0123456789abcdef0123456789abcdef", ""},
      {"no MD5", false, u"3|PROGRAMFILES|\\Tools\\t;1.exe", u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    SetRemoteTrafficFields(c.remoteFields);
    ClosedConnectionRecord record = NetTraffic();
    record.canonicalImagePath = c.path;
    record.imageMd5 = c.md5;
    // The record type passed in comes back as the written line's type.
    const bool sent = WriteConnectionTrafficLine(0x66C, record);
    EXPECT_EQ(sent, std::string(c.tail) != "");
    const auto lines = Lines();
    if (std::string(c.tail).empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].recordType, 0x66Cu);
    const std::string& text = lines[0].text;
    EXPECT_TRUE(text.starts_with("42;")) << text;
    EXPECT_NE(text.find(std::string(";4242;") + kNetMd5 + ";" + kNetPath + ";150;2500;PC\\alice;"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(std::string(c.tail) + "\n")) << text;
  }
}

TEST_F(NetworkLinesTest, RelogTrafficIsWrittenOnceThenMergedForTheFlush) {
  SetRemoteTrafficFields(true);
  auto first = Network(41);
  first->Event().connection = NetTraffic();
  first->Event().connection.bytesSent = 10;
  first->Event().connection.bytesReceived = 20;
  // No tracker: nothing.
  EXPECT_FALSE(RelogConnectionTrafficLine(*log, kRecordTypeRelog, *first));
  NetworkActivityTracker& activity = Tracker();
  EXPECT_TRUE(RelogConnectionTrafficLine(*log, kRecordTypeRelog, *first));
  EXPECT_EQ(OnlyLineText(), ExpandNet(*first, std::string("42;{T};1081;") + kNetMd5 + ";" + kNetPath +
                                                  ";10;20;PC\\alice;{D};;;0;cdn.example;443;203.0.113.10;0;3;77\n"));
  Vexo::Agent::ResetAgentForTesting();
  // Repeats of the same connection are merged, not written: two more adds of 10/20 are flushed
  // from table 1 as one line of 20/40.
  EXPECT_FALSE(RelogConnectionTrafficLine(*log, kRecordTypeRelog, *first));
  EXPECT_FALSE(RelogConnectionTrafficLine(*log, kRecordTypeRelog, *first));
  EXPECT_TRUE(Lines().empty());
  activity.FlushConnectionTraffic(1);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, 0x66Cu);
  EXPECT_NE(lines[0].text.find(";20;40;PC\\alice;"), std::string::npos) << lines[0].text;
}

TEST_F(NetworkLinesTest, TheReLogRoadReachesTheNetworkWriters) {
  // Type 73 on the re-log road reaches a network writer, whose line has the network head with its
  // far end replaced as the existing note says.
  auto operation = Network(73);
  EXPECT_TRUE(OperationToLineKind(kRecordTypeRelog, *operation));
  // A listening port: no far end, port 0.
  EXPECT_NE(OnlyLineText().find(";6;0;2;0.0.0.0;PC\\alice;"), std::string::npos) << OnlyLineText();
}

}  // namespace
}  // namespace LogTest
