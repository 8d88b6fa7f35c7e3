// The inventory and file-transfer lines: the installed-program line with
// its escaped and unescaped fields, the removed-program line and the
// file-sent line, all with record type 0x667.
#include <gtest/gtest.h>

#include <string>

#include "controller/log/inventory_lines.h"
#include "controller/log/log_line.h"
#include "controller/util/system/installed_software.h"
#include "record_line_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// The installed-program line prints this key as its field 2, exactly as given.
constexpr char16_t kInventoryKey[] = u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool";

class InventoryLinesTest : public LogTestBase {};

TEST_F(InventoryLinesTest, InstalledProgramLines) {
  const struct Case {
    const char* name;
    const char16_t* displayName;
    const char16_t* version;
    size_t fieldCount;
    ExpectedFields expected;
  } cases[] = {
      {"only a display name",
       u"Tool",
       nullptr,
       18,
       {{0, "12"}, {3, "Tool"}, {4, ""}, {10, ""}, {13, ""}, {14, ""}, {15, ""}}},
      {"a display name with ';' is escaped", u"Tool;2", nullptr, 18, {{3, "[ESC]Tool%3B2"}}},
      {"a version with ';' is not escaped", u"Tool", u"1;2", 19, {{13, "1"}, {14, "2"}, {15, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    InstalledSoftwareRecord record;
    // Only the display name and, in one case, the version are set, so the other checked fields
    // come out empty.
    record.fields[kSoftwareDisplayName] = std::u16string(c.displayName);
    // The version is written without escaping, so "1;2" splits into fields 13 and 14 and the line
    // grows from 18 to 19 fields.
    if (c.version != nullptr) record.fields[kSoftwareVersion] = std::u16string(c.version);
    EXPECT_TRUE(WriteInstalledSoftwareLine(*log, kInventoryKey, record));
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].recordType, kRecordTypeInventory);
    const auto fields = FieldsOf(lines[0].text);
    // 18 fields in the plain cases, and 19 when the version's ';' adds one.
    ASSERT_EQ(fields.size(), c.fieldCount);
    EXPECT_EQ(fields[2], "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool");
    ExpectFields(fields, c.expected);
  }
}

TEST_F(InventoryLinesTest, RemovedProgramAndFileSentLines) {
  // The removed-program line is kind 13 and has five fields.
  EXPECT_TRUE(WriteUninstalledSoftwareLine(*log, kInventoryKey));
  // The file-sent line is kind 4 and shows the 4 argument in field 2. The empty second text leaves
  // field 4 empty, and 0xFEA00001 prints unsigned as 4271898625.
  EXPECT_TRUE(WriteFileSentLine(*log, u"00112233445566778899aabbccddeeff", u"", 4, 0xFEA00001));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto removed = FieldsOf(lines[0].text);
  ASSERT_EQ(removed.size(), 5u);
  EXPECT_EQ(removed[0], "13");
  EXPECT_EQ(lines[1].recordType, kRecordTypeInventory);
  const auto sent = FieldsOf(lines[1].text);
  ASSERT_EQ(sent.size(), 8u);
  ExpectFields(sent, {{0, "4"}, {2, "4"}, {3, "00112233445566778899aabbccddeeff"}, {4, ""}, {5, "4271898625"}});
}

TEST_F(InventoryLinesTest, ARejectedProgramLineIsWrapped) {
  InstalledSoftwareRecord record;
  // An empty display name makes the writer refuse the line and return false, while the sink still
  // receives it wrapped as a kind-60 line.
  record.fields[kSoftwareDisplayName] = std::u16string();
  EXPECT_FALSE(WriteInstalledSoftwareLine(*log, kInventoryKey, record));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].text.starts_with("60;")) << lines[0].text;
}

}  // namespace
}  // namespace LogTest
