// The kind-26 and kind-27 lines of the monitoring rules: which operations
// leave a line (rules, shortcut files, 51 lines per process and extension,
// lines already written, the registry action), the fields of the lines and
// of the registry value field, the extension-only companion line and the
// re-log writers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/monitored_lines.h"
#include "controller/log/operation_log.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/rules/monitoring_rules.h"
#include "controller/util/channels/name_counts.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/version_flag_cache.h"
#include "platform/os/file_changes.h"
#include "log_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::Testing::OLEventWriter;

constexpr uint32_t kItemValueName = 0x23;
constexpr uint32_t kItemValueData = 0x24;
constexpr uint32_t kItemValueType = 0x27;

// Files under C:\Watched and the key HKLM\SOFTWARE\Watched with its values are covered. The paths
// the tests use under C:\Other and HKLM\SOFTWARE\Other fall outside every rule.
const std::string kRules =
    "<MonitoringRules><Version>7</Version><Rule>"
    "<MonitoredFile Send=\"1\">C:\\Watched\\*</MonitoredFile>"
    "<MonitoredKey Action=\"0\">HKLM\\SOFTWARE\\Watched</MonitoredKey>"
    "<MonitoredKey Action=\"2\">HKLM\\SOFTWARE\\Watched|*</MonitoredKey>"
    "</Rule></MonitoringRules>";

// Every hook returns a fixed answer, so rule decisions depend only on the operation: protection
// on, no folder found, shortcut hosts listed, an empty account id.
MonitoringEnvironment TestEnvironment() {
  MonitoringEnvironment environment;
  environment.autorunAction = [] { return uint8_t{2}; };
  environment.protectionOn = [] { return true; };
  environment.anyHitCounts = [] { return false; };
  environment.customerAccountId = [] { return std::u16string(); };
  environment.machineInForce = [](uint16_t) { return true; };
  environment.folderExists = [](const std::u16string&, Vexo::Os::HANDLE) { return false; };
  environment.officeRecentFiles = [](Vexo::Os::HANDLE) { return std::u16string(); };
  environment.setVariable = [](std::u16string_view, std::u16string_view) {};
  environment.clearVariable = [](std::u16string_view, uint32_t) {};
  environment.lnkHostListed = [](std::u16string_view) { return true; };
  environment.installPath = [] { return std::u16string(u"C:\\Program Files\\Vexo\\"); };
  return environment;
}

class MonitoredLinesTest : public OperationsTest::OperationsTestBase {
 protected:
  // The agent, version cache and name counts are reset before the log object is installed. The
  // rules are applied before they are installed. The process sources returned here are the ones
  // TearDown puts back.
  void SetUp() override {
    OperationsTestBase::SetUp();
    Vexo::Agent::ResetAgentForTesting();
    VersionFlagCache::ResetForTesting();
    // The name counts are process-wide; clearing them here and in TearDown stops counts left by
    // one test from carrying into another.
    TheNameCounts().ClearAllNames();
    InstallLogObject(log.get());
    Vexo::Os::CreateDirectoryW(u"C:\\Watched", nullptr);
    m_previousSources = InstallProcessSessionSources(&m_uids);
    rules->ApplyMonitoringRules();
    InstallMonitoringRules(rules.get());
  }
  // Undoes SetUp in reverse order, removing the rules and restoring the saved process sources
  // before the log object is uninstalled.
  void TearDown() override {
    InstallMonitoringRules(nullptr);
    InstallProcessSessionSources(m_previousSources);
    InstallLogObject(nullptr);
    TheNameCounts().ClearAllNames();
    VersionFlagCache::ResetForTesting();
    Vexo::Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  // Each call takes the next event id, so the first operation gets 501. It stores the record bytes
  // as the notification's OLEvent item before the operation reads them in Init.
  VexoPtr<COperationInfoBase> Operation(const OLEventWriter& record) {
    auto notification = Vexo::Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetEventId(++m_eventId);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(m_eventId, true, true));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    return operation;
  }

  // A file write of `process` (explorer.exe) on `path`, logged.
  VexoPtr<COperationInfoBase> FileOperation(std::u16string_view path,
                                            uint64_t process = OperationsTest::kAliceProcess) {
    // Record type 26 with sub-code 10001; the image path is fixed to explorer.exe and the target
    // path is the one given.
    OLEventWriter record(26, 10001, process);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe");
    record.Text(Vexo::Host::Testing::kItemTargetPath, path);
    return Operation(record);
  }

  // A registry operation (type 33 or 205) with the operation id `subCode`.
  VexoPtr<COperationInfoBase> RegistryOperation(uint32_t type, uint32_t subCode, std::u16string_view key,
                                                std::u16string_view valueName, uint32_t valueType,
                                                std::vector<uint8_t> data) {
    OLEventWriter record(type, subCode, OperationsTest::kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe");
    record.Text(Vexo::Host::Testing::kItemTargetPath, key);
    record.Text(kItemValueName, valueName);
    record.Number32(kItemValueType, valueType);
    // With empty data no data item is written at all; the without-data cases rely on this for
    // fields such as 01:.
    if (!data.empty()) record.Raw(kItemValueData, data);
    return Operation(record);
  }

  // The lines the sink received since `from`.
  std::vector<Vexo::Agent::ReceivedLine> LinesSince(size_t from) const {
    const auto all = Vexo::Agent::ReceivedLines();
    // min clamps `from`, so a start past the end gives an empty list instead of an invalid
    // iterator.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  size_t LineCount() const { return Vexo::Agent::ReceivedLines().size(); }

  // The line without its ending and with the log time (field 2) and the
  // event time and its code (the two fields after `lastBeforeTimes`) empty.
  static std::string WithoutTimes(const std::string& text, size_t lastBeforeTimes) {
    // SplitFields drops the trailing newline, so the joined result never ends in one. A line with
    // too few fields is returned unchanged, newline included. For example, lastBeforeTimes 10
    // clears fields 10 and 11 of a kind-26 line.
    std::vector<std::string> fields = SplitFields(text);
    if (fields.size() < lastBeforeTimes + 2) return text;
    fields[1].clear();
    fields[lastBeforeTimes].clear();
    fields[lastBeforeTimes + 1].clear();
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) joined += (i == 0 ? "" : ";") + fields[i];
    return joined;
  }

  // Only one trailing newline is dropped and empty fields are kept, including the one after a
  // final ';'. A kind-26 line ending in ';' therefore splits into 19 parts.
  static std::vector<std::string> SplitFields(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::string> fields;
    size_t start = 0;
    // Each ';' closes one field, and the text after the last ';' always becomes a final field, so
    // text without any ';' yields one field.
    for (size_t at = text.find(';'); at != std::string::npos; at = text.find(';', start)) {
      fields.push_back(text.substr(start, at - start));
      start = at + 1;
    }
    fields.push_back(text.substr(start));
    return fields;
  }

  // Built in declaration order: the config store and its hooks come before the log object, and the
  // rules come last. Destruction runs the other way.
  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  ConfigHooks hooks{store.get()};
  std::unique_ptr<COrlendaLog> log = CreateLogObject(true, AgentSink());
  std::unique_ptr<MonitoringRules> rules = std::make_unique<MonitoringRules>(kRules, TestEnvironment());
  uint64_t m_eventId = 500;

 private:
  // Process uids from process ids alone (no session table, tree or history).
  class ProcessUids final : public ProcessSessionSources {
   public:
    bool HasUidCache() override { return true; }
    // The uid is 2^32 plus the process id: process id 2000 would give 4294969296, the value seen
    // in the third field of the expected lines.
    uint64_t ResolveProcessUid(uint64_t processId) override { return (1ull << 32) + processId; }
  };
  ProcessUids m_uids;
  ProcessSessionSources* m_previousSources = nullptr;
};

// The log-time field and the event-time field as the expected lines show them under the test
// clock.
constexpr char kTimeText[] = "%%1704067200000000000";
constexpr char kIsoText[] = "%%2024-01-01T00:00:00.000+00:00";
constexpr char kZeroMd5[] = "00000000000000000000000000000000";
// TheRelogWritersSkipEveryTest masks out this same 0x100 bit before it compares the caller's
// record type.
constexpr uint32_t kSentEventType = 0x766;  // 0x666 with the event-time bit

TEST_F(MonitoredLinesTest, AWatchedFileLeavesItsKindTwentySixLine) {
  const size_t before = LineCount();
  auto operation = FileOperation(u"\\\\?\\C:\\Watched\\report;v2.docx");
  EXPECT_EQ(LogOperation(operation.get()), 1);
  const auto lines = LinesSince(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, kSentEventType);
  EXPECT_EQ(lines[0].text,
            std::string("26;") + kTimeText + ";4294969296;" + kZeroMd5 +
                ";3|WINDOWS|\\explorer.exe;[ESC]3|SYSTEMDRIVE|\\Watched\\report%3Bv2.docx;PC\\alice;7;0;0;" + kIsoText +
                ";1;;;0;0;0;0;\n");
}

// Shortcuts are recognised by extension in any case, and .sdb files are left out as well; a name
// without an extension is still written.
TEST_F(MonitoredLinesTest, OnlyWatchedFilesOtherThanShortcutsLeaveALine) {
  struct Case {
    const char* what;
    std::u16string path;
    bool written;
  } cases[] = {
      {"a watched file", u"\\\\?\\C:\\Watched\\a.txt", true},
      {"a shortcut", u"\\\\?\\C:\\Watched\\b.lnk", false},
      {"a shortcut in upper case", u"\\\\?\\C:\\Watched\\c.LNK", false},
      {"a shortcut in mixed case", u"\\\\?\\C:\\Watched\\d.LnK", false},
      {"a compatibility database", u"\\\\?\\C:\\Watched\\e.sdb", false},
      {"a file outside the rules", u"\\\\?\\C:\\Other\\f.txt", false},
      {"a file without extension", u"\\\\?\\C:\\Watched\\g", true},
  };
  for (const Case& c : cases) {
    const size_t before = LineCount();
    auto operation = FileOperation(c.path);
    LogOperation(operation.get());
    EXPECT_EQ(LinesSince(before).size(), c.written ? 1u : 0u) << c.what;
  }
}

TEST_F(MonitoredLinesTest, FiftyOneLinesPerProcessAndExtension) {
  auto written = [&](const std::u16string& path, uint64_t process) {
    const size_t before = LineCount();
    auto operation = FileOperation(path, process);
    LogOperation(operation.get());
    return LinesSince(before).size() == 1;
  };
  for (int i = 1; i <= 51; ++i) {
    // The extension counts without regard to case.
    const std::u16string extension = i % 2 == 0 ? u".txt" : u".TXT";
    EXPECT_TRUE(written(u"\\\\?\\C:\\Watched\\file" + Utf8ToUtf16(std::to_string(i)) + extension,
                        OperationsTest::kAliceProcess))
        << i;
  }
  EXPECT_FALSE(written(u"\\\\?\\C:\\Watched\\file52.txt", OperationsTest::kAliceProcess));
  EXPECT_FALSE(written(u"\\\\?\\C:\\Watched\\file53.txt", OperationsTest::kAliceProcess));
  // Another extension of the same process, and the same one of another.
  EXPECT_TRUE(written(u"\\\\?\\C:\\Watched\\file52.csv", OperationsTest::kAliceProcess));
  // Bob's first .txt line starts its own count, so it is written although Alice's count is full.
  EXPECT_TRUE(written(u"\\\\?\\C:\\Watched\\file52.txt", OperationsTest::kBobProcess));
  // A name without a dot is never limited.
  for (int i = 1; i <= 53; ++i) {
    EXPECT_TRUE(written(u"\\\\?\\C:\\Watched\\plain" + Utf8ToUtf16(std::to_string(i)), OperationsTest::kAliceProcess))
        << i;
  }
}

// Duplicates are judged on the fields without the time, and the path compares without regard to
// case, so SAME.TXT repeats same.txt.
TEST_F(MonitoredLinesTest, ALineWithTheSameFieldsIsWrittenOnce) {
  auto written = [&](const std::u16string& path) {
    const size_t before = LineCount();
    auto operation = FileOperation(path);
    LogOperation(operation.get());
    return LinesSince(before).size() == 1;
  };
  EXPECT_TRUE(written(u"\\\\?\\C:\\Watched\\same.txt"));
  clock.Advance(5000);  // the time plays no part
  EXPECT_FALSE(written(u"\\\\?\\C:\\Watched\\same.txt"));
  EXPECT_FALSE(written(u"\\\\?\\C:\\Watched\\SAME.TXT"));
  EXPECT_TRUE(written(u"\\\\?\\C:\\Watched\\other.txt"));
}

// Setting 1 sends two lines. The first has the 0x80000000 bit on its record type and carries the
// full path. The second is the usual line with only the extension, taken from the last dot
// (report.final.docx gives .docx), or '.' when there is none. Setting 2 sends the single line with
// the full path.
TEST_F(MonitoredLinesTest, TheExtensionOnlySettingSendsTheFullPathInACompanionLine) {
  struct Case {
    const char* what;
    uint32_t setting;
    std::u16string path;
    std::vector<std::pair<uint32_t, std::string>> lines;  // record type, field 6
  } cases[] = {
      {"setting 1",
       1,
       u"\\\\?\\C:\\Watched\\report.final.docx",
       {{0x80000766, "3|SYSTEMDRIVE|\\Watched\\report.final.docx"}, {kSentEventType, ".docx"}}},
      {"setting 1 without a dot",
       1,
       u"\\\\?\\C:\\Watched\\README",
       {{0x80000766, "3|SYSTEMDRIVE|\\Watched\\README"}, {kSentEventType, "."}}},
      {"setting 2", 2, u"\\\\?\\C:\\Watched\\notes.docx", {{kSentEventType, "3|SYSTEMDRIVE|\\Watched\\notes.docx"}}},
  };
  for (const Case& c : cases) {
    store->Set<uint32_t>(kItemExtensionOnlyFileLines, c.setting);
    const size_t before = LineCount();
    auto operation = FileOperation(c.path);
    LogOperation(operation.get());
    const auto lines = LinesSince(before);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
    // Every line keeps the 19-field layout; only field 6 (index 5) differs between them.
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].recordType, c.lines[i].first) << c.what;
      const auto fields = SplitFields(lines[i].text);
      ASSERT_EQ(fields.size(), 19u) << c.what;
      EXPECT_EQ(fields[5], c.lines[i].second) << c.what;
    }
  }
}

// Without an installed rules object, neither the file operation nor the type-205 registry
// operation is written, although a type-205 write otherwise needs no rule.
TEST_F(MonitoredLinesTest, NoRulesObjectNoLine) {
  InstallMonitoringRules(nullptr);
  const size_t before = LineCount();
  auto file = FileOperation(u"\\\\?\\C:\\Watched\\a.txt");
  LogOperation(file.get());
  auto registry = RegistryOperation(205, 30005, u"HKLM\\SOFTWARE\\Any", u"V", 1, {'a', 0});
  LogOperation(registry.get());
  EXPECT_TRUE(LinesSince(before).empty());
}

// The value name's '=' is escaped as %3D under [ESC]. The value field 01:YWI= is the REG_SZ type
// followed by the Base64 of the UTF-8 text ab. Unlike the kind-26 line, this one has no ';' before
// the newline.
TEST_F(MonitoredLinesTest, AWatchedRegistryValueLeavesItsKindTwentySevenLine) {
  const size_t before = LineCount();
  auto operation = RegistryOperation(33, 30005, u"HKLM\\SOFTWARE\\Watched", u"Run=now", 1, {'a', 0, 'b', 0});
  EXPECT_EQ(LogOperation(operation.get()), 1);
  const auto lines = LinesSince(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, kSentEventType);
  EXPECT_EQ(lines[0].text,
            std::string("27;") + kTimeText + ";4294969296;" + kZeroMd5 +
                ";3|WINDOWS|\\explorer.exe;1;HKLM\\SOFTWARE\\Watched;[ESC]Run%3Dnow;01:YWI=;PC\\alice;7;" + kIsoText +
                ";1;;;0;0;0;0\n");
}

// The sub-code decides the action field: 30005 and 30006 give 1, 30001 gives 0, and 30011 and
// 30012 give none, so nothing is written. Type 205 is written outside the rules, while type 33 is
// written only inside them.
TEST_F(MonitoredLinesTest, RegistryOperationsByTypeKeyAndAction) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t subCode;
    std::u16string key;
    bool written;
    const char* action;  // field 6
  } cases[] = {
      {"a value written under the watched key", 33, 30005, u"HKLM\\SOFTWARE\\Watched", true, "1"},
      {"the watched key created", 33, 30001, u"HKLM\\SOFTWARE\\Watched", true, "0"},
      {"a key outside the rules", 33, 30005, u"HKLM\\SOFTWARE\\Other", false, ""},
      {"sub-code 30011 has no action", 33, 30011, u"HKLM\\SOFTWARE\\Watched", false, ""},
      {"a technique-tagged write needs no rule", 205, 30006, u"HKLM\\SOFTWARE\\Other2", true, "1"},
      {"a technique-tagged write with no action", 205, 30012, u"HKLM\\SOFTWARE\\Other3", false, ""},
  };
  for (const Case& c : cases) {
    const size_t before = LineCount();
    auto operation = RegistryOperation(c.type, c.subCode, c.key, u"Value", 1, {'x', 0});
    LogOperation(operation.get());
    const auto lines = LinesSince(before);
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u) << c.what;
    if (c.written) {
      EXPECT_EQ(SplitFields(lines[0].text)[5], c.action) << c.what;
    }
  }
}

// The field is the value type as two upper-case hex digits, a colon, then the Base64 of the data.
// Binary data and type 12 are encoded as raw bytes, and REG_SZ as its UTF-8 text (on gives b24=).
// DWORD and QWORD values become 8 and 16 hex digits of the number.
TEST_F(MonitoredLinesTest, TheRegistryValueFieldByType) {
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
    const char* field;
  } cases[] = {
      {"REG_BINARY", 3, {1, 2, 3}, "03:AQID"},
      {"REG_DWORD 16", 4, {16, 0, 0, 0}, "04:MDAwMDAwMTA="},  // "00000010"
      {"REG_SZ without data", 1, {}, "01:"},
      {"REG_SZ", 1, {'o', 0, 'n', 0}, "01:b24="},
      {"REG_QWORD 1", 11, {1, 0, 0, 0, 0, 0, 0, 0}, "0B:MDAwMDAwMDAwMDAwMDAwMQ=="},
      {"type 12", 12, {0xFF}, "FF:/w=="},
      {"REG_NONE without data", 0, {}, "00:"},
  };
  for (const Case& c : cases) {
    auto operation = RegistryOperation(33, 30005, u"HKLM\\SOFTWARE\\Watched", u"V", c.type, c.data);
    EXPECT_EQ(FormatRegistryValueField(*operation), c.field) << c.what;
  }
}

// The relog writers write whatever they are given. A shortcut, which LogOperation skips, and a
// registry sub-code with no action under a key outside the rules each still leave a line.
TEST_F(MonitoredLinesTest, TheRelogWritersSkipEveryTest) {
  const size_t before = LineCount();
  auto shortcut = FileOperation(u"\\\\?\\C:\\Watched\\b.lnk");
  EXPECT_TRUE(RelogMonitoredFileLine(*log, 0x66C, *shortcut));
  auto registry = RegistryOperation(33, 30011, u"HKLM\\SOFTWARE\\Other", u"V", 1, {'x', 0});
  EXPECT_TRUE(RelogMonitoredRegistryLine(*log, 0x66C, *registry));
  const auto lines = LinesSince(before);
  ASSERT_EQ(lines.size(), 2u);
  // The caller's record type (with the event-time bit of the time-source
  // code); the comparison leaves the time fields out.
  EXPECT_EQ(lines[0].recordType & ~0x100u, 0x66Cu);
  // No user's logon session was seen for the operation: line flag 0x20000.
  EXPECT_EQ(WithoutTimes(lines[0].text, 10),
            "26;;4294969296;" + std::string(kZeroMd5) +
                ";3|WINDOWS|\\explorer.exe;3|SYSTEMDRIVE|\\Watched\\b.lnk;PC\\alice;7;0;131072;;;;;0;0;0;0;");
  // The registry relog line carries -1 for the missing action, the value name V unescaped, and an
  // empty value field.
  EXPECT_EQ(WithoutTimes(lines[1].text, 11),
            "27;;4294969296;" + std::string(kZeroMd5) +
                ";3|WINDOWS|\\explorer.exe;-1;HKLM\\SOFTWARE\\Other;V;;PC\\alice;7;;;;;0;0;0;0");
}

}  // namespace
}  // namespace LogTest
