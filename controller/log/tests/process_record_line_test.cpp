// The kind-99/199 process record line: the 55 fields of a record, the
// classification test, the detection substitutions, the hash completion,
// the written-record memory, the excluded folder and switch mode two.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/log/log_line.h"
#include "controller/log/log_records.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_trace.h"
#include "controller/log/process_record_line.h"
#include "controller/operations/operation_services.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/text/text_encoding.h"
#include "hostapi/detection_report_sink.h"
#include "record_line_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// The process MD5 of RecordLineScriptRecord as the line is expected to carry it: lower-case and
// unchanged.
constexpr char kRecordLineProcessMd5[] = "00112233445566778899aabbccddeeff";
// All-zero texts as wide as an MD5 hex text (32) and as a BLAKE2s or SHA-256 hex text (64),
// expected where a hash is neither known nor computed.
const std::string kRecordLineZero32(32, '0');
const std::string kRecordLineZero64(64, '0');

// Hashes every listed file with fixed bytes (0x11 MD5, 0x22 BLAKE2s, 0x33
// SHA-256) and counts the files read.
class HashingServices final : public OperationServices {
 public:
  // Installs itself as the operation services for its lifetime and keeps the one it replaced,
  // which the destructor puts back, so nested instances must end in reverse order of making.
  HashingServices() { m_previous = InstallOperationServices(this); }
  ~HashingServices() override { InstallOperationServices(m_previous); }
  // Counts every call, including those that fill nothing, so a test can tell how many files the
  // line writer asked to hash.
  bool ComputeFileHashes(std::u16string_view path, uint8_t* md5, uint8_t* blake2s, uint8_t* sha256, Vexo::Os::HANDLE,
                         bool) override {
    ++filesRead;
    // An empty path or C:\missing.exe returns true with no digest written; every other path gets
    // the fixed bytes and returns false.
    if (path.empty() || path == u"C:\\missing.exe") return true;
    // A null pointer skips that digest, so a caller can ask only for those it lacks. As hex text,
    // 0x11 bytes read as a run of '1', 0x22 as '2' and 0x33 as '3'.
    if (md5 != nullptr) std::fill(md5, md5 + 16, 0x11);
    if (blake2s != nullptr) std::fill(blake2s, blake2s + 32, 0x22);
    if (sha256 != nullptr) std::fill(sha256, sha256 + 32, 0x33);
    return false;
  }
  int filesRead = 0;

 private:
  OperationServices* m_previous = nullptr;
};

// A full record that each test starts from and then edits; its values are the ones
// FieldsOfARecordLine expects. The command line holds a ';' and the process id is the test
// support's Alice process.
ProcessLogRecord RecordLineScriptRecord() {
  ProcessLogRecord record;
  record.processMd5 = u"00112233445566778899aabbccddeeff";
  record.processBlake2s = std::u16string(64, u'b');
  record.processSha256 = std::u16string(64, u'c');
  record.processPath = u"C:\\Windows\\explorer.exe";
  record.processFlags = 0;
  record.objectMd5 = u"ffeeddccbbaa99887766554433221100";
  record.objectBlake2s = std::u16string(64, u'd');
  record.objectSha256 = std::u16string(64, u'e');
  record.objectPath = u"C:\\Data\\report.doc";
  record.objectSize = 12;
  record.classification = 3;
  record.resultCode = 1;
  // Written in decimal in field 18: 0x01243A70 is 19151472.
  record.detectionCode = 0x01243A70;
  record.processId = OperationsTest::kAliceProcess;
  record.user = u"PC\\alice";
  record.commandLine = u"wscript a;b.vbs";
  record.owner = u"PC\\alice";
  record.ruleId = u"R-7";
  record.discardText = "HAAAAA==";
  record.historyText = u"one*two";
  return record;
}

class ProcessRecordLineTest : public RecordLineTestBase {};

// Field indexes count from 0, so field 0 is the line kind; classification 3 with result 1 gives
// kind 99, with the plain event record type and no stamp-item bit.
TEST_F(ProcessRecordLineTest, FieldsOfARecordLine) {
  ProcessLogRecord record = RecordLineScriptRecord();
  WriteProcessRecordLine(*log, record, 7);
  const auto fields = OnlyLine();
  ASSERT_EQ(fields.size(), 55u);
  EXPECT_EQ(Lines()[0].recordType, kRecordTypeEvent);
  // Paths are written as a number, a folder name and the rest, as in 3|WINDOWS|\explorer.exe, and
  // the ';' of the command line becomes %3B behind an [ESC] prefix, so the line keeps its 55
  // fields.
  ExpectFields(fields, {{0, "99"},
                        {2, "5"},
                        {3, "TAG"},
                        {4, "03.19.00.0000"},
                        {5, "SRV"},
                        {6, "8.0.1"},
                        {7, kRecordLineProcessMd5},
                        {8, std::string(64, 'b')},
                        {9, "3|WINDOWS|\\explorer.exe"},
                        {10, "0"},
                        {11, "ffeeddccbbaa99887766554433221100"},
                        {12, std::string(64, 'd')},
                        {14, "0"},
                        {15, "01/01/1970 00:00:00"},
                        {16, "[ESC]wscript a%3Bb.vbs"},
                        {17, "3"},
                        {18, "19151472"},
                        {19, "1"},
                        {20, "1"},
                        {21, ""},
                        {22, ""},
                        {23, "NT_AUTHORITY\\SYSTEM"},
                        {24, "PC\\alice"},
                        {25, "0"},
                        {26, "b25lKnR3bw=="},
                        {27, ""},
                        {30, "01/01/1970 00:00:00"},
                        {31, "12"},
                        {32, "0"},
                        {34, "3"},
                        {35, "0"},
                        {36, ""},
                        {37, ""},
                        {38, "0"},
                        {39, ""},
                        {40, "0"},
                        {41, "0"},
                        {42, "1"},
                        {43, "0"},
                        {44, ""},
                        {45, std::string(64, 'e')},
                        {46, ""},
                        {47, "R-7"},
                        {48, ""},
                        {49, "PC\\alice"},
                        {50, "0"},
                        {51, "0"},
                        {52, "0"},
                        {53, std::string(64, 'c')},
                        {54, "HAAAAA=="}});
  // Fields 13 and 29 are only required to be present here; the full-line test further down pins
  // their text.
  EXPECT_FALSE(fields[13].empty());
  EXPECT_FALSE(fields[29].empty());
}

// The product version and item 0x03078003 are the texts the ready
// configuration manager cached, even after the store's texts changed; the
// report tag is read from the store each time, and without a manager so are
// the two.
TEST_F(ProcessRecordLineTest, ProductVersionAndItem03078003ComeFromTheManagersCache) {
  // A second store, filled before the manager exists, that both the configuration manager and the
  // log's hooks read.
  VexoPtr<UtilTest::FakeConfigStore> hostItems =
      VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  hostItems->Set<std::u16string>(0x01012019, u"03.19.00.0000");
  hostItems->Set<std::u16string>(0x01012050, u"TAG");
  hostItems->Set<std::u16string>(0x03078003, u"SRV");
  hostItems->Set<std::u16string>(0x04009015, u"8.0.1");
  ProcessLogRecord record = RecordLineScriptRecord();
  {
    UtilTest::ConfigManagerScope manager(hostItems.get());
    // The line reads the same store through the log's hooks.
    ConfigHooks hostHooks{hostItems.get()};
    // Changed after the manager was made: in the first line only the tag shows the new text.
    hostItems->Set<std::u16string>(0x01012050, u"NEW-TAG");
    hostItems->Set<std::u16string>(0x03078003, u"NEW-SRV");
    hostItems->Set<std::u16string>(0x04009015, u"9.9.9");
    WriteProcessRecordLine(*log, record, 7);
  }
  // Set in the fixture's store once no manager is alive; the second line reads item 0x03078003
  // from there and so shows LIVE-SRV.
  store->Set<std::u16string>(0x03078003, u"LIVE-SRV");
  record = RecordLineScriptRecord();
  WriteProcessRecordLine(*log, record, 8);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // First line, written while the manager lived: the live tag, but the cached server text and
  // version.
  ExpectFields(FieldsOf(lines[0].text), {{0, "99"}, {3, "NEW-TAG"}, {5, "SRV"}, {6, "8.0.1"}});
  // Second line: with no manager, all three texts come from the fixture's store.
  ExpectFields(FieldsOf(lines[1].text), {{0, "99"}, {3, "TAG"}, {5, "LIVE-SRV"}, {6, "8.0.1"}});
}

// Both user fields follow item 0x01012022 as the ready configuration
// manager keeps it, whatever the store the line reads says.
TEST_F(ProcessRecordLineTest, UserFieldsFollowTheManagersCachedSwitch) {
  // Each case gives the manager's initial items one value of the switch and the line's store the
  // opposite one, so the line shows which of the two it follows.
  struct Case {
    const char* what;
    bool cached;
    bool stored;
    const char* remoteUser;
    const char* user;
  } cases[] = {
      {"cached off, stored on", false, true, "DISABLED", "DISABLED"},
      {"cached on, stored off", true, false, "NT_AUTHORITY\\SYSTEM", "PC\\alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vexo::Agent::ResetAgentForTesting();
    auto init = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
    init->Set<bool>(0x01012022, c.cached);
    store->Set<bool>(0x01012022, c.stored);
    // The manager is made over the fixture's store with init as its initial items; the expected
    // fields follow c.cached, the value in init.
    UtilTest::ConfigManagerScope manager(store.get(), init.get());
    ConfigHooks lineHooks{store.get()};
    ProcessLogRecord record = RecordLineScriptRecord();
    WriteProcessRecordLine(*log, record, 7);
    // With the switch cached off, both user fields read DISABLED; field 49, the owner, is the same
    // in both cases.
    ExpectFields(OnlyLine(), {{0, "99"}, {23, c.remoteUser}, {24, c.user}, {49, "PC\\alice"}});
  }
}

TEST_F(ProcessRecordLineTest, KindAndDetectionByVerdict) {
  // Among these cases kind 199 comes only from classification 29 with result 39, 14 with 31, and
  // another classification with 26; 29 with 1, 14 with 30 and classification 20 stay 99.
  const struct Case {
    const char* name;
    int32_t classification;
    int32_t resultCode;
    uint32_t detectionCode;
    uint8_t state;
    const char* kind;
    const char* detection;
  } cases[] = {
      {"remote action: 99, detection kept", 25, 34, 0, 3, "99", "0"},
      {"classification 29, result 39", 29, 39, 5, 0, "199", "5"},
      {"classification 29, result 1", 29, 1, 5, 0, "99", "5"},
      {"classification 20 never 199", 20, 0, 5, 0, "99", "5"},
      {"classification 14, result 31", 14, 31, 5, 0, "199", "5"},
      {"classification 14, result 30", 14, 30, 5, 0, "99", "5"},
      {"other classification, result 26", 3, 26, 5, 0, "199", "5"},
      {"no detection in state 3", 3, 1, 0, 3, "99", "21944604"},
      {"no detection (all ones) in state 3", 3, 1, 0xFFFFFFFF, 3, "99", "21944604"},
      {"no detection in state 2", 3, 1, 0, 2, "99", "0"},
  };
  // In state 3 a missing detection, 0 or 0xFFFFFFFF, is written as 21944604; state 2 writes the 0
  // as it is, and the remote-action case keeps 0 even in state 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    ProcessLogRecord record = RecordLineScriptRecord();
    record.classification = c.classification;
    record.resultCode = c.resultCode;
    record.detectionCode = c.detectionCode;
    record.state = c.state;
    WriteProcessRecordLine(*log, record, 7);
    const auto fields = OnlyLine();
    ASSERT_EQ(fields.size(), 55u);
    EXPECT_EQ(fields[0], c.kind);
    EXPECT_EQ(fields[18], c.detection);
    // The substitution changes only the text of the line, not the record's detectionCode.
    EXPECT_EQ(record.detectionCode, c.detectionCode);  // the record keeps its own
  }
}

TEST_F(ProcessRecordLineTest, SubstitutedHashesTakeTheObjectPathForAnEmptyProcessPath) {
  ProcessLogRecord record = RecordLineScriptRecord();
  // A detection code for which the line carries fixed hashes: process and object share one MD5 and
  // one BLAKE2s, and field 45, the object SHA-256, gets a fixed text of its own.
  record.detectionCode = 0x018F58B2;
  record.processPath.clear();
  WriteProcessRecordLine(*log, record, 7);
  const auto fields = OnlyLine();
  ASSERT_EQ(fields.size(), 55u);
  // With the process path empty, the process path field takes the object path's written form.
  EXPECT_EQ(fields[9], fields[13]);
  EXPECT_FALSE(fields[9].empty());
  EXPECT_EQ(fields[7], "5A1F0C3E9B7D4E2A8C6B0F1D3E5A7C9B");
  EXPECT_EQ(fields[11], fields[7]);
  EXPECT_EQ(fields[8], fields[12]);
  EXPECT_EQ(fields[45], "e3b7c1a9d5f20846b8e1c7a3d9f5024b6e8a1c3d5f7b9e0a2c4d6f8b1a3c5e7d");
  EXPECT_EQ(fields[53], std::string(64, 'c'));  // the process SHA-256 is left
}

TEST_F(ProcessRecordLineTest, HashCompletion) {
  // Lives for the whole test, so both blocks hash through it and filesRead adds up across them.
  HashingServices hashing;
  {
    // No hash known: nothing is read, every text becomes zeros.
    ProcessLogRecord record = RecordLineScriptRecord();
    record.processMd5.clear();
    // A BLAKE2s text of only zeros counts as not known, like an empty one.
    record.processBlake2s = std::u16string(64, u'0');
    record.processSha256.clear();
    record.objectMd5.clear();
    record.objectBlake2s.clear();
    record.objectSha256.clear();
    WriteProcessRecordLine(*log, record, 7);
    const auto fields = OnlyLine();
    ASSERT_EQ(fields.size(), 55u);
    // With no hash known, no file is read, although both paths are set.
    EXPECT_EQ(hashing.filesRead, 0);
    ExpectFields(fields, {{7, kRecordLineZero32},
                          {8, kRecordLineZero64},
                          {11, kRecordLineZero32},
                          {12, kRecordLineZero64},
                          {45, kRecordLineZero64},
                          {53, kRecordLineZero64}});
  }
  {
    // Only the process MD5 known: the other five are computed.
    Vexo::Agent::ResetAgentForTesting();
    ProcessLogRecord record = RecordLineScriptRecord();
    // Only the process MD5 stays; filesRead is 2 because the first block read nothing and this one
    // reads the process and the object file once each.
    record.processBlake2s.clear();
    record.processSha256.clear();
    record.objectMd5.clear();
    record.objectBlake2s.clear();
    record.objectSha256.clear();
    WriteProcessRecordLine(*log, record, 7);
    const auto fields = OnlyLine();
    ASSERT_EQ(fields.size(), 55u);
    EXPECT_EQ(hashing.filesRead, 2);
    // The computed digests are the fill bytes in hex, while the given process MD5 is kept as it
    // was.
    ExpectFields(fields, {{7, kRecordLineProcessMd5},
                          {8, std::string(64, '2')},
                          {11, std::string(32, '1')},
                          {12, std::string(64, '2')},
                          {45, std::string(64, '3')},
                          {53, std::string(64, '3')}});
  }
}

TEST_F(ProcessRecordLineTest, Gates) {
  {
    // Kind 199 in switch mode two writes nothing.
    store->Set<bool>(0x01012055, true);
    // Item 0x04026010 at 2 is the switch mode two of the file's heading; it is set back to 0 at
    // the end of the block so the next block is not gated by it.
    store->Set<uint32_t>(0x04026010, 2);
    ProcessLogRecord record = RecordLineScriptRecord();
    // Classification 29 with result 39 gives kind 199, which mode two drops; result 1 turns the
    // same record into kind 99, which is written.
    record.classification = 29;
    record.resultCode = 39;
    WriteProcessRecordLine(*log, record, 7);
    EXPECT_TRUE(Lines().empty());
    // A kind-99 line is written.
    record.resultCode = 1;
    WriteProcessRecordLine(*log, record, 7);
    EXPECT_EQ(Lines().size(), 1u);
    store->Set<uint32_t>(0x04026010, 0);
  }
  {
    // The same record a second time with the written-record memory on.
    Vexo::Agent::ResetAgentForTesting();
    // Item 0x04009079 turns on the written-record memory: a second record equal to the first
    // writes no line, even under another event id.
    store->Set<bool>(0x04009079, true);
    ProcessLogRecord first = RecordLineScriptRecord();
    ProcessLogRecord second = RecordLineScriptRecord();
    WriteProcessRecordLine(*log, first, 7);
    WriteProcessRecordLine(*log, second, 8);
    EXPECT_EQ(Lines().size(), 1u);
    // With the item off, the same record is written again.
    store->Set<bool>(0x04009079, false);
    WriteProcessRecordLine(*log, second, 8);
    EXPECT_EQ(Lines().size(), 2u);
  }
}

// The host's report sink as the record line calls it: each call's
// arguments as they came, no text read but the line's.
class RecordingReportSink final : public Vexo::VexoObject<RecordingReportSink, DetectionReportSink> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<DetectionReportSink>>;
  // Each field keeps the raw value or pointer as passed, so the test can check null arguments and
  // a number carried in a pointer.
  struct Call {
    uint64_t eventId;
    std::u16string line;
    const void* third;
    const void* fourth;
    uint32_t fifth;
    const void* sixth;
    const void* seventh;
  };
  uint32_t Report(uint64_t eventId, const char16_t* line, const char16_t* third, const char16_t* fourth, uint32_t fifth,
                  const uint64_t* sixth, const uint64_t* seventh) override {
    // The text is copied during the call, so the pointer need not live on; a null line is kept as
    // an empty text.
    calls.push_back({eventId, line != nullptr ? line : u"", third, fourth, fifth, sixth, seventh});
    return 0;
  }
  uint32_t Forward(uint64_t) override { return 0; }
  std::vector<Call> calls;

 private:
  ~RecordingReportSink() override = default;
};

// From agent version 03.21.00.0001 a kind-99 line goes to the host's report
// sink as (event id, line, 0, value, 0, 0, 0); the writers' value is 0.
TEST_F(ProcessRecordLineTest, ReportSinkGetsTheLineAndTheValueInItsFourthArgument) {
  // The agent version from which a kind-99 line also goes to the report sink.
  store->Set<std::u16string>(0x01012019, u"03.21.00.0001");
  auto sink = VexoPtr<RecordingReportSink>::Adopt(new RecordingReportSink());
  // The sink is handed over through its DetectionReportSink base and removed again before the
  // checks.
  log->SetReportSink(VexoPtr<IVexoInterface>(static_cast<DetectionReportSink*>(sink.get())));
  // A direct call: value 5 arrives as the fourth argument, a pointer whose address is 5, while the
  // third, sixth and seventh are null and the fifth is 0.
  SendLineToReportSink(*log, 7, "99;x", 5);
  ProcessLogRecord record = RecordLineScriptRecord();
  WriteProcessRecordLine(*log, record, 8);
  log->SetReportSink(nullptr);
  ASSERT_EQ(sink->calls.size(), 2u);
  const RecordingReportSink::Call& direct = sink->calls[0];
  EXPECT_EQ(direct.eventId, 7u);
  EXPECT_EQ(direct.line, u"99;x");
  EXPECT_EQ(direct.third, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(direct.fourth), 5u);
  EXPECT_EQ(direct.fifth, 0u);
  EXPECT_EQ(direct.sixth, nullptr);
  EXPECT_EQ(direct.seventh, nullptr);
  // The writer's line, without its line end, and value 0.
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const RecordingReportSink::Call& written = sink->calls[1];
  EXPECT_EQ(written.eventId, 8u);
  // The sink gets the line as UTF-16 without its trailing newline; the agent gets it with the
  // newline.
  EXPECT_EQ(Utf16ToUtf8(written.line) + "\n", lines[0].text);
  EXPECT_EQ(written.fourth, nullptr);
  EXPECT_EQ(written.fifth, 0u);
}

// The excluded folder is read once, by Init, through the configuration
// manager; an object in it is written only for result 10. A folder set
// after Init, or without a manager, excludes nothing.
TEST_F(ProcessRecordLineTest, ObjectInTheExcludedFolderReadAtInitIsWrittenOnlyForResultTen) {
  const struct {
    const char* name;
    bool manager;
    const char16_t* configured;  // item 0x03042001 at Init, none when null
    std::u16string folder;
  } cases[] = {
      {"read at Init", true, u"C:\\Data", u"\\\\?\\C:\\Data"},
      {"no item at Init", true, nullptr, u""},
      {"no configuration manager", false, u"C:\\Data", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    // A fresh log object for each case, so its Init reads only this case's items.
    std::unique_ptr<COrlendaLog> initialised = CreateLogObject(false, AgentSink());
    VexoPtr<UtilTest::FakeConfigStore> items =
        VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
    if (c.configured != nullptr) items->Set<std::u16string>(0x03042001, c.configured);
    if (c.manager) {
      UtilTest::ConfigManagerScope manager(items.get());
      // The manager lives only during Init; the folder is read then.
      initialised->Init();
    } else {
      initialised->Init();
    }
    // Set after Init: not read any more.
    store->Set<std::u16string>(0x03042001, u"C:\\Data");
    EXPECT_EQ(initialised->Memory().ExcludedFolder(), c.folder);

    ProcessLogRecord record = RecordLineScriptRecord();
    // An object path inside the folder, in the same prefixed form.
    record.objectPath = u"\\\\?\\C:\\Data\\report.doc";
    WriteProcessRecordLine(*initialised, record, 7);
    // Result 1 inside the excluded folder writes no line; with no folder read, the line is
    // written.
    EXPECT_EQ(Lines().size(), c.folder.empty() ? 1u : 0u);
    record.resultCode = 10;
    WriteProcessRecordLine(*initialised, record, 7);
    // Result 10 is written even inside the folder, so each case gains one line here.
    EXPECT_EQ(Lines().size(), c.folder.empty() ? 2u : 1u);
  }
}

// A history that knows every process id's uid (the id + 1000) and one
// process, Alice's, by that uid, with its user.
class UserHistory final : public ProcessSessionSources {
 public:
  class Process final : public SessionProcess {
   public:
    uint32_t ThreadValue(uint32_t) override { return 0; }
    uint32_t SessionId() override { return 0; }
    uint32_t TreeId() override { return 0; }
    std::unique_ptr<SessionProcess> Related() override { return nullptr; }
    // Alice's uid follows the same id + 1000 rule as ResolveProcessUid, so ProcessByUid finds this
    // process for it.
    uint64_t Uid() override { return OperationsTest::kAliceProcess + 1000; }
    uint64_t StartTime() override { return 0; }
    // A user unlike any in the record, so a test can see which fields came from the history.
    std::u16string UserText() override { return u"WS-0107\\eve"; }
  };
  UserHistory() { m_previous = InstallProcessSessionSources(this); }
  ~UserHistory() override { InstallProcessSessionSources(m_previous); }
  bool HasUidCache() override { return true; }
  bool HasHistory() override { return true; }
  // Every id resolves, also one the history holds no process for; that is why id 2001 still gets
  // uid field 3001.
  uint64_t ResolveProcessUid(uint64_t processId) override { return processId + 1000; }
  std::unique_ptr<SessionProcess> ProcessByUid(uint64_t uid) override {
    return uid == OperationsTest::kAliceProcess + 1000 ? std::make_unique<Process>() : nullptr;
  }

 private:
  ProcessSessionSources* m_previous = nullptr;
};

// An empty user or remote user of the record is the user the history gives
// for the process; a given one stays, and without the history's process the
// log form of an empty name is written.
TEST_F(ProcessRecordLineTest, EmptyUsersAreTheHistorysUserOfTheProcess) {
  struct Case {
    const char* name;
    uint64_t processId;
    std::u16string user;
    std::u16string remoteUser;
    std::string remoteUserField;  // field 23
    std::string userField;        // field 24
    std::string uidField;         // field 28
  };
  // The uid field 3000 for Alice follows from the + 1000 rule: kAliceProcess is 2000.
  const Case cases[] = {
      {"both empty", OperationsTest::kAliceProcess, u"", u"", "WS-0107\\eve", "WS-0107\\eve", "3000"},
      {"user given", OperationsTest::kAliceProcess, u"PC\\alice", u"", "WS-0107\\eve", "PC\\alice", "3000"},
      {"remote user given", OperationsTest::kAliceProcess, u"", u"HOST\\bob", "HOST\\bob", "WS-0107\\eve", "3000"},
      {"process unknown to the history", 2001, u"", u"", "NT_AUTHORITY\\SYSTEM", "NT_AUTHORITY\\SYSTEM", "3001"},
  };
  UserHistory history;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    ProcessLogRecord record = RecordLineScriptRecord();
    record.processId = c.processId;
    record.user = c.user;
    record.remoteUser = c.remoteUser;
    // Cleared so field 26 is empty and the whole line can be pinned.
    record.historyText.clear();
    WriteProcessRecordLine(*log, record, 7);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The full 55-field line, in which only fields 23, 24 and 28 differ by case; a process unknown
    // to the history gives NT_AUTHORITY\SYSTEM in both user fields.
    EXPECT_EQ(lines[0].text,
              "99;01/01/2024 00:00:00.0000000;5;TAG;03.19.00.0000;SRV;8.0.1;00112233445566778899aabbccddeeff;" +
                  std::string(64, 'b') + ";3|WINDOWS|\\explorer.exe;0;ffeeddccbbaa99887766554433221100;" +
                  std::string(64, 'd') +
                  ";3|SYSTEMDRIVE|\\Data\\report.doc;0;01/01/1970 00:00:00;[ESC]wscript a%3Bb.vbs;3;19151472;1;1;;;" +
                  c.remoteUserField + ";" + c.userField + ";0;;;" + c.uidField +
                  ";01/01/2024 00:00:00;01/01/1970 00:00:00;12;0;2024-01-01T00:00:00.000+00:00;3;0;;;0;;0;0;1;0;;" +
                  std::string(64, 'e') + ";;R-7;;PC\\alice;0;0;0;" + std::string(64, 'c') + ";HAAAAA==\n");
    // The record keeps the users it was written with.
    EXPECT_EQ(Utf16ToUtf8(record.user), c.userField == "NT_AUTHORITY\\SYSTEM" ? "" : c.userField);
  }
}

TEST_F(ProcessRecordLineTest, MergedDetectionCodes) {
  const struct {
    uint32_t code;
    bool merged;
  } cases[] = {{0x0190E87D, false}, {0x0190E87E, true}, {0x0190E882, true},  {0x01912369, false},
               {0x0191236C, true},  {0x028F6ED8, true}, {0x02941456, false}, {0x02941460, false},
               {0x02941461, true},  {0x02941467, true}, {0x02941468, false}};
  // The cases sit on both sides of each edge: 0x0190E87D is not merged while 0x0190E87E and
  // 0x0190E882 are, and 0x02941460 and 0x02941468 are not while 0x02941461 and 0x02941467 are.
  for (const auto& c : cases) EXPECT_EQ(IsMergedDetectionCode(c.code), c.merged) << std::hex << c.code;
}

TEST(LogObjectMemoryTest, AppControlKeysAndDataControlQuota) {
  LogObjectMemory memory;
  // Insert returns true only for a key not yet held; the same text again returns false.
  EXPECT_TRUE(memory.InsertAppControlKey(u"PC\\ALICE10.0.0.1Block"));
  EXPECT_FALSE(memory.InsertAppControlKey(u"PC\\ALICE10.0.0.1Block"));
  EXPECT_TRUE(memory.InsertAppControlKey(u"PC\\ALICE10.0.0.1Allow"));
  EXPECT_TRUE(memory.InsertAppControlKey(u"PC\\BOB10.0.0.1Allow"));
  // The account as the logon gave it: the keys hold it upper-cased.
  memory.EraseAppControlKeysWithPrefix(u"PC\\alice");
  EXPECT_FALSE(memory.HasAppControlKey(u"PC\\ALICE10.0.0.1Block"));
  EXPECT_FALSE(memory.HasAppControlKey(u"PC\\ALICE10.0.0.1Allow"));
  EXPECT_TRUE(memory.HasAppControlKey(u"PC\\BOB10.0.0.1Allow"));

  // Bits 1 and 5: both counted; the line above the day's limit is over.
  const uint32_t limit = DataControlDailyLimit();
  // Mask 0 counts nothing and is never over the limit.
  EXPECT_FALSE(memory.CheckDataControlQuota(0));
  // Mask 0x22 sets bits 1 and 5, so each call counts one line in both, and every call up to the
  // limit is still under it.
  for (uint32_t line = 0; line < limit; ++line) ASSERT_FALSE(memory.CheckDataControlQuota(0x22));
  EXPECT_EQ(memory.DataControlCount(1), limit);
  EXPECT_EQ(memory.DataControlCount(5), limit);
  // One past the limit: bit 5 alone is reported over, since its count has already reached the
  // limit.
  EXPECT_TRUE(memory.CheckDataControlQuota(0x20));
  EXPECT_FALSE(memory.CheckDataControlQuota(0));
  // Bit 2 has counted nothing yet, so it is still under.
  EXPECT_FALSE(memory.CheckDataControlQuota(0x4));
}

}  // namespace
}  // namespace LogTest
