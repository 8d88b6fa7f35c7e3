/*
 * Checks what parsed value references compute from a test event, fake rule-set tables and fake
 * controller services. Most tests build a reference with StreamWriter, parse it with ParseValue
 * and read it as text through Read, changing event fields or service answers between reads. The
 * services record the paths and ids they are asked about, so tests can also check which questions
 * were put and which were skipped.
 */
#include "ioa/engine/computed_values.h"

#include <gtest/gtest.h>

#include "ioa/engine/tests/stream_writer.h"
#include "ioa/engine/tests/test_eval_context.h"
#include "ioa/engine/tests/test_fakes.h"
#include "ioa/engine/value_parser.h"

namespace Vexo::Ioa {
namespace {

using Testing::FakeControllerServices;
using Testing::FakeRuleSetTables;
using Testing::StreamWriter;
using Testing::TestEvalContext;
using Testing::TestEvent;

class ComputedValuesTest : public ::testing::Test {
 protected:
  // Reads a value reference against the event, as text.
  std::u16string Read(const StreamWriter& reference, bool upper = false) {
    StreamReader reader = reference.Reader();
    std::unique_ptr<CIValue> value = ParseValue(reader, tables, 1);
    EXPECT_TRUE(value);
    if (!value) return u"<none>";
    // Text values go through GetValue so upper can upper-case them; any other type is printed by
    // ToText, so a bool reads "1" or "0" and a number its decimal digits.
    if (CValue<std::u16string>* text = AsValue<std::u16string>(*value)) return text->GetValue(context, upper);
    return value->ToText(context);
  }

  // Declaration order matters: context takes event and services, so both are built before it, and
  // later changes to either show in the same context's reads.
  TestEvent event;
  FakeRuleSetTables tables;
  FakeControllerServices services;
  TestEvalContext context{event, &services};
};

TEST(RegistryActionTest, ByOperationType) {
  // 0xFFFFFFFF is the answer for types outside the mapped ones, here 30011, 30012, 30021, 30000
  // and 0.
  const std::pair<uint32_t, uint32_t> cases[] = {
      // clang-format off
      {30001, 0}, {30002, 0}, {30003, 3}, {30004, 3}, {30005, 1}, {30006, 1}, {30007, 4}, {30008, 4},
      {30009, 5}, {30010, 5}, {30011, 0xFFFFFFFF}, {30012, 0xFFFFFFFF}, {30013, 3}, {30020, 3},
      {30021, 0xFFFFFFFF}, {30000, 0xFFFFFFFF}, {0, 0xFFFFFFFF},
      // clang-format on
  };
  for (const auto& [type, action] : cases) EXPECT_EQ(RegistryActionOf(type), action) << type;
}

TEST(ProductGuidTest, OnlyABracedGuidOf78Bytes) {
  const std::u16string braced = u"{12345678-ABCD-EF01-2345-6789ABCDEF01}";
  // Lays the text out as little-endian UTF-16 in a zero-filled buffer of exactly size bytes: the
  // 38 units of the braced GUID fill 76 bytes, so 78 adds one zero unit after the closing brace
  // and 80 adds two.
  auto bytesOf = [](std::u16string_view text, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    for (size_t i = 0; i < text.size() && 2 * i + 1 < size; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return bytes;
  };
  EXPECT_EQ(ProductGuidFromRegistryValue(bytesOf(braced, 78)), u"12345678-ABCD-EF01-2345-6789ABCDEF01");
  // Only the 78-byte form yields the GUID, without its braces; 76 bytes, 80 bytes and an empty
  // buffer give empty text.
  EXPECT_EQ(ProductGuidFromRegistryValue(bytesOf(braced, 76)), u"");
  EXPECT_EQ(ProductGuidFromRegistryValue(bytesOf(braced, 80)), u"");
  EXPECT_EQ(ProductGuidFromRegistryValue({}), u"");
}

TEST_F(ComputedValuesTest, IsDriveRemoteFromTheDirectoryPart) {
  const std::pair<std::u16string_view, bool> cases[] = {
      // clang-format off
      {u"\\\\server\\share\\tool.exe", true},
      {u"\\\\?\\UNC\\server\\share\\tool.exe", true},
      {u"\\??\\UNC\\server\\tool.exe", true},
      {u"UNC\\server\\tool.exe", true},
      {u"unc\\server\\tool.exe", false},   // the prefix is case-sensitive
      {u"C:\\Windows\\tool.exe", false},
      {u"\\\\?\\C:\\Windows\\tool.exe", false},
      {u"\\\\tool.exe", false},            // a directory part of two characters
      {u"tool.exe", false},                // no backslash at all
      // clang-format on
  };
  for (const auto& [path, remote] : cases) {
    event.Set(9, std::u16string(path));
    TestEvalContext fresh(event, &services);
    const StreamWriter reference = StreamWriter().SideField(71, 1);
    StreamReader reader = reference.Reader();
    std::unique_ptr<CIValue> value = ParseValue(reader, tables, 1);
    ASSERT_TRUE(value);
    EXPECT_EQ(AsValue<bool>(*value)->Get(fresh), remote) << std::string(path.begin(), path.end());
  }
}

TEST_F(ComputedValuesTest, IsExternalPathAsksAgainAsTheEventUser) {
  event.Set(7, u"Z:\\tool.exe");
  // Removable reads 1 and fixed reads 0, and neither answer makes the services ask again as the
  // event user, so userDrivePaths stays empty.
  services.driveType = kDriveRemovable;
  EXPECT_EQ(Read(StreamWriter().SideField(24, 0)), u"1");
  services.driveType = kDriveFixed;
  EXPECT_EQ(Read(StreamWriter().SideField(24, 0)), u"0");
  EXPECT_TRUE(services.userDrivePaths.empty());
  // A no-root-directory answer sends the path to the as-user query, whose remote answer decides;
  // without services the value reads false.
  services.driveType = kDriveNoRootDirectory;
  services.driveTypeAsUser = kDriveRemote;
  EXPECT_EQ(Read(StreamWriter().SideField(24, 0)), u"1");
  EXPECT_EQ(services.userDrivePaths, std::vector<std::u16string>{u"Z:\\tool.exe"});
  TestEvalContext withoutServices(event);
  const StreamWriter reference = StreamWriter().SideField(24, 0);
  StreamReader reader = reference.Reader();
  EXPECT_FALSE(AsValue<bool>(*ParseValue(reader, tables, 1))->Get(withoutServices));
}

TEST_F(ComputedValuesTest, SessionHiddenFileAndDeviceTypeAskTheServices) {
  event.Set(0, uint64_t{11}).Set(2, uint64_t{22}).Set(6, u"C:\\image.exe").Set(8, u"C:\\target.txt");
  // Side 1 asks about field 2's process id (22), not field 0's; with the optional answer reset,
  // the value reads 0.
  services.sessionRemote = true;
  EXPECT_EQ(Read(StreamWriter().SideField(93, 1)), u"1");
  EXPECT_EQ(services.sessionProcessIds, std::vector<uint64_t>{22});
  services.sessionRemote.reset();
  EXPECT_EQ(Read(StreamWriter().SideField(93, 0)), u"0");

  // Only the hidden bit counts: hidden plus 0x20 reads 1, 0x4 alone reads 0; side 0 asks about
  // field 6's path, side 1 about field 8's.
  services.fileAttributes = kFileAttributeHidden | 0x20;
  EXPECT_EQ(Read(StreamWriter().SideField(83, 0)), u"1");
  services.fileAttributes = 0x4;
  EXPECT_EQ(Read(StreamWriter().SideField(83, 1)), u"0");
  EXPECT_EQ(services.attributePaths, (std::vector<std::u16string>{u"C:\\image.exe", u"C:\\target.txt"}));
  services.fileAttributes = kFileAttributeHidden;
  EXPECT_EQ(Read(StreamWriter().SideField(83, 2)), u"0");  // side 2 has no path
  // With no path no attribute question is put, so the hidden answer goes unused and the recorded
  // paths stay at two.
  EXPECT_EQ(services.attributePaths.size(), 2u);

  services.pathDeviceType = 4;
  EXPECT_EQ(Read(StreamWriter().SideField(70, 0)), u"4");
}

TEST_F(ComputedValuesTest, OperationClassSteersTheFieldRead) {
  event.Set(10, u"cmd line")
      .Set(50, u"amsi buffer")
      .Set(155, u"cmd buffer")
      .Set(64, u"wmi query")
      .Set(99, u"wmi monitor query")
      .Set(126, uint32_t{1})
      .Set(146, uint32_t{2})
      .Set(168, uint32_t{3});
  struct Case {
    uint32_t operationType;
    std::u16string_view bufferOperation;
    std::u16string_view wmiQuery;
    std::u16string_view detectionId;
    std::u16string_view operation;
  };
  // Field 17 picks the source: type 72 makes field 53 read field 50 and field 0 read 14; 82
  // switches field 39 to field 99; 204 and 34 read field 18 from field 146, 53 from field 168, the
  // rest from field 126.
  const Case cases[] = {
      {0, u"cmd line", u"wmi query", u"1", u"0"},
      {72, u"amsi buffer", u"wmi query", u"1", u"14"},
      {211, u"cmd buffer", u"wmi query", u"1", u"34"},
      {82, u"", u"wmi monitor query", u"1", u"23"},
      {204, u"", u"wmi query", u"2", u"15"},
      {34, u"", u"wmi query", u"2", u"17"},
      {53, u"", u"wmi query", u"3", u"31"},
      {5, u"", u"wmi query", u"1", u"4294967295"},  // not a listed type
  };
  for (const Case& c : cases) {
    event.Set(17, c.operationType);
    EXPECT_EQ(Read(StreamWriter().Field(53)), c.bufferOperation) << c.operationType;
    EXPECT_EQ(Read(StreamWriter().Field(39)), c.wmiQuery) << c.operationType;
    EXPECT_EQ(Read(StreamWriter().Field(18)), c.detectionId) << c.operationType;
    EXPECT_EQ(Read(StreamWriter().Field(0)), c.operation) << c.operationType;
  }
  event.Set(17, uint32_t{0});
  EXPECT_EQ(Read(StreamWriter().Field(53), true), u"CMD LINE");
}

TEST_F(ComputedValuesTest, FlagsAndComparisonsOfEventFields) {
  // Bits 35 and 25 plus equal fields 32 and 33 make fields 23, 38 and 75 read 1; clearing bit 35
  // drops field 23 to 0, and setting field 33 to 5 drops field 75.
  event.Set(132, (uint64_t{1} << 35) | (uint64_t{1} << 25)).Set(32, uint32_t{4}).Set(33, uint32_t{4});
  EXPECT_EQ(Read(StreamWriter().Field(23)), u"1");
  EXPECT_EQ(Read(StreamWriter().Field(38)), u"1");
  EXPECT_EQ(Read(StreamWriter().Field(75)), u"1");
  event.Set(132, uint64_t{1} << 25).Set(33, uint32_t{5});
  EXPECT_EQ(Read(StreamWriter().Field(23)), u"0");
  EXPECT_EQ(Read(StreamWriter().Field(75)), u"0");

  // IPPublic: a session login's "local" flag negated, else the public flag.
  event.Set(17, uint32_t{59}).Set(145, false).Set(166, false);
  EXPECT_EQ(Read(StreamWriter().Field(69)), u"1");
  event.Set(145, true);
  EXPECT_EQ(Read(StreamWriter().Field(69)), u"0");
  event.Set(17, uint32_t{24}).Set(166, true);
  EXPECT_EQ(Read(StreamWriter().Field(69)), u"1");

  event.Set(17, uint32_t{30011});
  EXPECT_EQ(Read(StreamWriter().Field(98)), u"4294967295");
  EXPECT_EQ(Read(StreamWriter().Field(89)), u"0");
  EXPECT_EQ(Read(StreamWriter().Field(91)), u"0");
  EXPECT_EQ(Read(StreamWriter().Field(92)), u"");
}

TEST_F(ComputedValuesTest, DigestsFileNamesAndInternalNames) {
  event.Set(7, u"C:\\dir\\Parent.exe").Set(9, u"C:\\dir\\Child.dll");
  // Digests come from the context by side index, not from the event.
  context.imageMd5[0] = u"00ff";
  context.imageMd5[1] = u"abcd";
  context.internalExtensionMatches = true;
  EXPECT_EQ(Read(StreamWriter().SideField(27, 0)), u"00ff");
  EXPECT_EQ(Read(StreamWriter().SideField(27, 1), true), u"ABCD");
  EXPECT_EQ(Read(StreamWriter().SideField(4, 1)), u"Child.dll");
  EXPECT_EQ(Read(StreamWriter().SideField(4, 0), true), u"PARENT.EXE");
  EXPECT_EQ(Read(StreamWriter().Field(77)), u"0");
  EXPECT_EQ(Read(StreamWriter().Field(78)), u"1");
}

TEST_F(ComputedValuesTest, MachineNameIsReadOncePerProcess) {
  services.machineName = u"Host-1";
  EXPECT_EQ(Read(StreamWriter().Field(52)), u"Host-1");
  EXPECT_EQ(Read(StreamWriter().Field(52), true), u"HOST-1");
  // The first name read is kept: a later change to the services' answer does not reach the field.
  services.machineName = u"Other";
  EXPECT_EQ(Read(StreamWriter().Field(52)), u"Host-1");
}

}  // namespace
}  // namespace Vexo::Ioa
