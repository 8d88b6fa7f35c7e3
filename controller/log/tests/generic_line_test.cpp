// Golden kind-1 lines: every field, the escaping, the time texts with 7 and
// 9 fraction digits by agent version, and the stamp-item code 1 with its
// record type 0x766; the line as the sink receives it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "controller/log/generic_line.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/text/text_encoding.h"
#include "log_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

constexpr int64_t kLogStamp = 1700000000123456789;  // 2023-11-14 22:13:20 UTC
// Windows file time of the same second as kLogStamp, counted in 100-ns ticks from 1601.
// 11644473600 seconds separate 1601 from 1970, and the added 1230000 ticks are 0.123 s, the
// milliseconds the ISO text shows.
constexpr uint64_t kEventFileTime = (1700000000ull + 11644473600ull) * 10000000ull + 1230000;

// Process-creation values whose target and command line carry ';', '=' and '%', so the golden line
// shows how each is escaped.
GenericLineValues ProcessCreation() {
  GenericLineValues v;
  v.lineType = 0;
  v.processStatus = 1;
  v.objectStatus = 2;
  v.processMd5 = "0123456789abcdef0123456789abcdef";
  v.processPath = u"3|SYSTEM|\\cmd.exe";
  v.objectMd5 = "ffeeddccbbaa99887766554433221100";
  // Escapes to "[ESC]3|TEMP|\\a%3Bb%3Dc%25.exe": ';' becomes %3B, '=' becomes %3D and '%' becomes
  // %25, with the [ESC] mark in front.
  v.targetText = u"3|TEMP|\\a;b=c%.exe";
  // Printed in decimal as 32768 in the line-flags field.
  v.lineFlags = 0x8000;
  v.commandLine = u"cmd /c \"x;y\"";
  // 0xFFFF05FF is a listed extra code, so this field reads "-2" whatever the fallback argument.
  v.extraCodeText = FormatIntField(static_cast<int32_t>(0xFFFF05FF), 0);
  v.recordState = 1;
  v.monitoringSwitch = 1;
  v.versionText = u"  ";
  v.integrityLevel = "8192";
  v.user = GetLogUserName(u"PC\\alice", nullptr);
  // An empty name, with no store to ask, is written as NT_AUTHORITY\SYSTEM.
  v.remoteUser = GetLogUserName(u"", nullptr);
  return v;
}

GenericLineValues FileCreation() {
  // Built on the process-creation values so that only the file-creation fields below differ
  // between the two golden lines.
  GenericLineValues v = ProcessCreation();
  v.lineType = 1;
  v.targetText = u"3|TEMP|\\dropper.exe";
  v.targetFirst = u"3";
  v.fileSize = "4096";
  // An empty command line gives an empty field, with no [ESC] mark.
  v.commandLine = u"";
  v.integrityLevel = "";
  // -1 is not a listed code, so the fallback argument 0 is what gets printed.
  v.extraCodeText = FormatIntField(-1, 0);
  v.classification = 5;
  // Printed in decimal: 0x0190E87E is 26273918.
  v.detectionCode = 0x0190E87E;
  v.remoteAddress = u"10.0.0.7";
  // Of the remote fields only this one holds a ';', so only it is escaped.
  v.remoteMachine = u"HOST;2";
  return v;
}

class GenericLineTest : public LogTestBase {};

TEST_F(GenericLineTest, GoldenLinesByteForByte) {
  struct Case {
    const char* name;
    GenericLineValues values;
    const char16_t* version;
    uint32_t code;
    uint32_t recordType;
    std::string expected;
  } cases[] = {
      {"process creation, 7 digits", ProcessCreation(), u"03.10.00.0000", 3, 0x666,
       "1;0;1;2;11/14/2023 22:13:20.1234567;;0123456789abcdef0123456789abcdef;3|SYSTEM|\\cmd.exe;0;"
       "ffeeddccbbaa99887766554433221100;[ESC]3|TEMP|\\a%3Bb%3Dc%25.exe;0;0;0;32768;;;[ESC]cmd /c \"x%3By\";-2;;;1;"
       "0;1;  ;8192;0;0;;PC\\alice;;;NT_AUTHORITY\\SYSTEM;0;2023-11-14T22:13:20.123+00:00;3;;;0;0;0;0;0\n"},
      {"file creation, 9 digits", FileCreation(), u"03.20.00.0000", 2, 0x666,
       "1;1;1;2;11/14/2023 22:13:20.123456789;;0123456789abcdef0123456789abcdef;3|SYSTEM|\\cmd.exe;0;"
       "ffeeddccbbaa99887766554433221100;3|TEMP|\\dropper.exe;0;0;0;32768;4096;3;;0;;;1;0;1;  ;;5;26273918;;"
       "PC\\alice;10.0.0.7;[ESC]HOST%3B2;NT_AUTHORITY\\SYSTEM;0;2023-11-14T22:13:20.123+00:00;2;;;0;0;0;0;0\n"},
      {"process creation, stamp item", ProcessCreation(), u"03.20.00.0000", 1, 0x766,
       "1;0;1;2;%%1700000000123456789;;0123456789abcdef0123456789abcdef;3|SYSTEM|\\cmd.exe;0;"
       "ffeeddccbbaa99887766554433221100;[ESC]3|TEMP|\\a%3Bb%3Dc%25.exe;0;0;0;32768;;;[ESC]cmd /c \"x%3By\";-2;;;1;"
       "0;1;  ;8192;0;0;;PC\\alice;;;NT_AUTHORITY\\SYSTEM;0;%%2023-11-14T22:13:20.123+00:00;1;;;0;0;0;0;0\n"},
  };
  // Each case resets the agent, so Lines() returns just this case's line, and the version set next
  // decides whether 7 or 9 fraction digits are written.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    SetAgentVersion(c.version);
    // Code 1 asks for stamp items: both times come back as "%%" followed by the raw text, and the
    // code itself is printed right after the ISO time.
    const EventDateTime times = FormatEventDateTime(kLogStamp, kEventFileTime, c.code, store.get());
    c.values.logTime = times.logTime;
    c.values.isoTime = times.isoTime;
    c.values.timeSourceCode = times.code;
    std::string line;
    ComposeGenericLineHead(c.values, line);
    AppendGenericLineTail(c.values, line);
    // The third argument marks a stamp-item line, which the sink receives under record type 0x766
    // rather than 0x666.
    EXPECT_TRUE(log->WriteLogLine(kRecordTypeEvent, line, times.code == 1, kFilterNotAsked, 5));
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].recordType, c.recordType);
    EXPECT_EQ(lines[0].text, c.expected);
  }
}

TEST_F(GenericLineTest, LineWithoutItsProcessMd5IsWrappedAndABanDropsIt) {
  GenericLineValues values = ProcessCreation();
  // With no process MD5 the writer refuses the line and returns false, yet one line still reaches
  // the sink.
  values.processMd5.clear();
  values.logTime = "11/14/2023 22:13:20.1234567";
  std::string line;
  ComposeGenericLineHead(values, line);
  AppendGenericLineTail(values, line);
  // The composed text is kept so the wrapped line can be searched for its Base64 and the same text
  // written again under the filter.
  const std::string composed = line;
  EXPECT_FALSE(log->WriteLogLine(kRecordTypeEvent, line, false, kFilterNotAsked, 5));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The refused line is wrapped as a kind-60 line that carries the composed text in Base64.
  EXPECT_TRUE(lines[0].text.starts_with("60;"));
  EXPECT_NE(lines[0].text.find(Base64Encode(composed.data(), static_cast<uint32_t>(composed.size()))),
            std::string::npos);

  // Any line naming cmd.exe is banned, so the next write adds no line at all, not even the kind-60
  // wrapper.
  log->SetEventFilter([](std::string_view text) {
    return text.find("cmd.exe") != text.npos ? kFilterBan : kFilterAllow;
  });
  std::string banned = composed;
  EXPECT_FALSE(log->WriteLogLine(kRecordTypeEvent, banned, false, kFilterNotAsked, 5));
  EXPECT_EQ(Lines().size(), 1u);
}

TEST(GenericLineFields, LineTypesAndExtraCodes) {
  struct TypeCase {
    uint32_t type;
    uint32_t detection;
    uint64_t processKey;
    int32_t lineType;
  } types[] = {{69, 0, 9, 12}, {68, 0, 9, 12},  {203, 0, 4, 207}, {203, 0, 9, 3}, {43, 0x012A5C77, 9, 17},
               {43, 0, 9, 43}, {204, 0, 9, 43}, {76, 0, 9, 55},   {0, 0, 9, 0}};
  // Type 203 becomes 207 only with process key 4, type 43 becomes 17 only with detection
  // 0x012A5C77, and 204 is written as 43.
  for (const TypeCase& c : types) EXPECT_EQ(GenericLineType(c.type, c.detection, c.processKey), c.lineType) << c.type;
  // Listed codes print as their negative index, an unlisted code prints as -1, and -1 itself
  // prints as the fallback argument.
  EXPECT_EQ(FormatIntField(static_cast<int32_t>(0xFFFF05FF), 7), "-2");
  EXPECT_EQ(FormatIntField(static_cast<int32_t>(0xFFD7FFFF), 7), "-27");
  EXPECT_EQ(FormatIntField(0x1234, 7), "-1");
  EXPECT_EQ(FormatIntField(-1, 7), "7");
  EXPECT_EQ(GetLogUserName(u"<unknown>\\<unknown>", nullptr), u"NT_AUTHORITY\\SYSTEM");
  // Each argument is kept under its own mask, so passing all ones in one argument shows that
  // argument's mask.
  EXPECT_EQ(MergeLogFlags(~0ull, 0), 0x0000014C3A78CFFBull);
  EXPECT_EQ(MergeLogFlags(0, ~0ull), 0x00000112C0003800ull);
}

// The user-name switch is item 0x01012022 as the ready configuration
// manager keeps it (read from the initialisation store); the store the line
// reads is never asked, and without a manager names are written.
TEST_F(GenericLineTest, UserNamesFollowTheManagersCachedSwitch) {
  struct Case {
    const char* what;
    bool manager;
    bool cached;  // the initialisation store's item
    bool stored;  // the item in the store the line reads
    const char16_t* named;
    const char16_t* unnamed;
  } cases[] = {
      {"no manager, stored off", false, true, false, u"PC\\alice", u"NT_AUTHORITY\\SYSTEM"},
      {"cached off, stored on", true, false, true, u"DISABLED", u"DISABLED"},
      {"cached on, stored off", true, true, false, u"PC\\alice", u"NT_AUTHORITY\\SYSTEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The initialisation store holds the cached switch, while the fixture's store is the one the
    // line reads.
    auto init = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
    init->Set<bool>(0x01012022, c.cached);
    store->Set<bool>(0x01012022, c.stored);
    std::optional<UtilTest::ConfigManagerScope> manager;
    // The manager exists only in the cases that ask for one, and the optional destroys it at the
    // end of each pass.
    if (c.manager) manager.emplace(store.get(), init.get());
    // With the cached switch off every name becomes DISABLED. Otherwise a real name stands, and an
    // unknown or empty one becomes NT_AUTHORITY\SYSTEM.
    EXPECT_EQ(GetLogUserName(u"PC\\alice", store.get()), c.named);
    EXPECT_EQ(GetLogUserName(u"<unknown>\\<unknown>", store.get()), c.unnamed);
    EXPECT_EQ(GetLogUserName(u"", store.get()), c.unnamed);
  }
}

}  // namespace
}  // namespace LogTest
