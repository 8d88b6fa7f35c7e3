// Facts of other processes read from their process structures on a staged
// machine: environment blocks, variables, current directories and image
// paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/util/system/machine_facts.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/tests/machine_utils_test_support.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/os/processes.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;
using UtilTest::FakeProcessHistory;

// Ids of the staged processes; the tests also ask about 9999, an id that none of them has.
constexpr DWORD kThirtyTwoBit = 3000;
constexpr DWORD kSixtyFourBit = 3001;
constexpr DWORD kWithoutEnvironment = 3002;
constexpr DWORD kGuarded = 3003;
constexpr DWORD kOnShare = 3004;
// Creation time shared by the first two processes; the image-path cases ask one tick either side
// of it.
constexpr uint64_t kStarted = 133500000000000000;

// Blocks from ReadProcessEnvironmentBlock are released with Pfree through this deleter, so a Block
// frees its block on every way out of a test, a failed ASSERT included.
struct BlockFree {
  void operator()(char16_t* block) const { Pfree(block); }
};
using Block = std::unique_ptr<char16_t, BlockFree>;

// The NAME=value strings of a block.
std::vector<std::u16string> Strings(const char16_t* block) {
  std::vector<std::u16string> strings;
  // Walks a double-NUL-terminated block: each step moves past the string just stored and its NUL,
  // and the loop stops at the empty string that closes the block. For the units A=1, NUL, B=, NUL,
  // NUL it takes "A=1", steps 4, takes "B=", steps 3 and stops. The increment runs only after a
  // string was added, so back() always exists.
  for (const char16_t* entry = block; *entry != u'\0'; entry += strings.back().size() + 1) {
    strings.emplace_back(entry);
  }
  return strings;
}

class ProcessFactsTest : public testing::Test {
 protected:
  // Kept facts are forgotten before and after every test, so no result carries over between the
  // machines the tests stage.
  void SetUp() override { UtilTest::ForgetKeptFacts(); }
  void TearDown() override { UtilTest::ForgetKeptFacts(); }

  // Five processes, one for each kind of case: a 32-bit one whose environment holds a "=C:" entry
  // and A twice, and a 64-bit one with an empty value and a directory already ending in a
  // backslash. The others are one without an environment, one that opens only for limited query,
  // and one whose image lies on a share; drive D is fixed. The builder is returned before Install
  // so a test can add MissingFunction first.
  static SimMachineBuilder WithProcesses() {
    SimMachineBuilder builder;
    builder
        .Process({.id = kThirtyTwoBit,
                  .imagePath = u"C:\\Program Files (x86)\\App\\app.exe",
                  .environment =
                      std::vector<std::u16string>{u"=C:=C:\\Work", u"A=1", u"PATH=C:\\Windows;C:\\Bin", u"A=second"},
                  .currentDirectory = u"C:\\Work",
                  .creationTime = kStarted,
                  .machine = IMAGE_FILE_MACHINE_I386})
        .Process({.id = kSixtyFourBit,
                  .imagePath = u"C:\\Windows\\System32\\cmd.exe",
                  .environment = std::vector<std::u16string>{u"COMSPEC=C:\\Windows\\System32\\cmd.exe", u"EMPTY="},
                  .currentDirectory = u"D:\\Deep\\Folder\\",
                  .creationTime = kStarted,
                  .machine = IMAGE_FILE_MACHINE_AMD64})
        .Process({.id = kWithoutEnvironment, .imagePath = u"C:\\bare.exe", .machine = IMAGE_FILE_MACHINE_I386})
        .Process({.id = kGuarded,
                  .imagePath = u"C:\\Windows\\System32\\guarded.exe",
                  .environment = std::vector<std::u16string>{u"X=1"},
                  .allowedAccess = PROCESS_QUERY_LIMITED_INFORMATION})
        .Process({.id = kOnShare, .imagePath = u"\\\\srv\\tools\\tool.exe", .machine = IMAGE_FILE_MACHINE_I386})
        .Drive(u'D', DRIVE_FIXED);
    return builder;
  }
};

TEST_F(ProcessFactsTest, EnvironmentBlocksOfBothLayouts) {
  auto machine = WithProcesses().Install();
  // The 32-bit layout gives the strings back in their staged order, with the duplicate A and the
  // drive entry kept.
  Block thirtyTwo(ReadProcessEnvironmentBlock(kThirtyTwoBit));
  ASSERT_NE(thirtyTwo, nullptr);
  EXPECT_EQ(Strings(thirtyTwo.get()),
            (std::vector<std::u16string>{u"=C:=C:\\Work", u"A=1", u"PATH=C:\\Windows;C:\\Bin", u"A=second"}));
  Block sixtyFour(ReadProcessEnvironmentBlock(kSixtyFourBit));  // through the WOW64 calls
  ASSERT_NE(sixtyFour, nullptr);
  EXPECT_EQ(Strings(sixtyFour.get()),
            (std::vector<std::u16string>{u"COMSPEC=C:\\Windows\\System32\\cmd.exe", u"EMPTY="}));

  // The caller cannot tell these failures apart: no environment, refused access and an unknown id
  // each give a null block.
  EXPECT_EQ(ReadProcessEnvironmentBlock(kWithoutEnvironment), nullptr);  // parameters carry no environment
  EXPECT_EQ(ReadProcessEnvironmentBlock(kGuarded), nullptr);             // may not be read
  EXPECT_EQ(ReadProcessEnvironmentBlock(9999), nullptr);
}

// A lookup takes the name between two percent signs and returns the value of the first entry whose
// name matches with case. A missing name, a badly wrapped one or a null block gives an empty
// string.
TEST_F(ProcessFactsTest, VariablesAreLookedUpExactly) {
  auto machine = WithProcesses().Install();
  Block block(ReadProcessEnvironmentBlock(kThirtyTwoBit));
  ASSERT_NE(block, nullptr);
  struct Case {
    const char16_t* variable;
    const char16_t* value;
  };
  // The entry =C:=C:\Work splits at its first '=', so its name is empty and its value is
  // C:=C:\Work. "%%" therefore finds it, while "%=C:%" asks for the name "=C:", which no entry
  // has.
  const Case cases[] = {
      // clang-format off
      {u"%PATH%", u"C:\\Windows;C:\\Bin"},
      {u"%A%", u"1"},  // the first of two
      {u"%path%", u""},  // names compare with case
      {u"PATH", u""},
      {u"%PATH", u""},
      {u"%=C:%", u""},
      {u"%%", u"C:=C:\\Work"},  // a hidden drive entry's name is empty
      {u"%MISSING%", u""},
      // clang-format on
  };
  for (const Case& c : cases) {
    // &c - cases is the case's index in the array, printed when an expectation fails.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(LookupVariableInBlock(block.get(), c.variable), c.value);
  }
  // A null block is accepted and gives an empty string.
  EXPECT_EQ(LookupVariableInBlock(nullptr, u"%A%"), u"");
  Block other(ReadProcessEnvironmentBlock(kSixtyFourBit));
  // An entry with an empty value answers like a missing name, so the result alone cannot tell the
  // two apart.
  EXPECT_EQ(LookupVariableInBlock(other.get(), u"%EMPTY%"), u"");
  EXPECT_EQ(LookupVariableInBlock(other.get(), u"%COMSPEC%"), u"C:\\Windows\\System32\\cmd.exe");
}

TEST_F(ProcessFactsTest, EnvironmentSizeFromTheOtherProcessIsBounded) {
  // The size comes from the other process's memory: a block beyond the
  // limit is refused instead of sizing an allocation.
  const std::u16string justBelow(kMostEnvironmentBlockBytes / 2 - 8, u'x');
  // Worked sizes at two bytes a unit: the small block holds "V=", justBelow minus 4 units, its NUL
  // and the closing NUL, which is justBelow.size() units in all and 16 bytes under an even limit.
  // The large block holds above.size() + 4 units, 24 bytes over it.
  const std::u16string above(kMostEnvironmentBlockBytes / 2 + 8, u'y');
  auto machine = SimMachineBuilder()
                     .Process({.id = 4000,
                               .imagePath = u"C:\\small.exe",
                               .environment = std::vector<std::u16string>{u"V=" + justBelow.substr(4)},
                               .machine = IMAGE_FILE_MACHINE_I386})
                     .Process({.id = 4001,
                               .imagePath = u"C:\\large.exe",
                               .environment = std::vector<std::u16string>{u"V=" + above},
                               .machine = IMAGE_FILE_MACHINE_I386})
                     .Install();
  Block small(ReadProcessEnvironmentBlock(4000));
  ASSERT_NE(small, nullptr);
  // The value read back has the full staged length, justBelow.size() - 4 units, so nothing just
  // under the limit is cut.
  EXPECT_EQ(LookupVariableInBlock(small.get(), u"%V%").size(), justBelow.size() - 4);
  EXPECT_EQ(ReadProcessEnvironmentBlock(4001), nullptr);
}

// With the host's native machine set to I386, process 4000, which names no machine of its own, is
// still read.
TEST_F(ProcessFactsTest, ThirtyTwoBitLayoutOnAThirtyTwoBitHost) {
  auto machine = SimMachineBuilder()
                     .NativeMachine(IMAGE_FILE_MACHINE_I386)
                     .Process({.id = 1000, .imagePath = u"C:\\agent.exe", .machine = IMAGE_FILE_MACHINE_I386})
                     .Process({.id = 4000,
                               .imagePath = u"C:\\app.exe",
                               .environment = std::vector<std::u16string>{u"HOST=x86"},
                               .currentDirectory = u"C:\\Here"})
                     .Install();
  Block block(ReadProcessEnvironmentBlock(4000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(LookupVariableInBlock(block.get(), u"%HOST%"), u"x86");
  // A current directory comes back ending in a backslash: C:\Here reads as C:\Here\.
  EXPECT_EQ(ReadProcessCurrentDirectory(4000), u"C:\\Here\\");
}

// Without NtWow64QueryInformationProcess64 in ntdll, the 64-bit process's environment and
// directory fail, while the 32-bit process is still read.
TEST_F(ProcessFactsTest, MissingWow64CallsFailOnlyTheSixtyFourBitLayout) {
  auto machine = WithProcesses().MissingFunction("ntdll", "NtWow64QueryInformationProcess64").Install();
  EXPECT_EQ(ReadProcessEnvironmentBlock(kSixtyFourBit), nullptr);
  EXPECT_EQ(ReadProcessCurrentDirectory(kSixtyFourBit), u"");
  Block block(ReadProcessEnvironmentBlock(kThirtyTwoBit));
  EXPECT_NE(block, nullptr);

  // QueryProcessBasicInformation64 reports the missing call as kMissingProcessFunctionError. The
  // handle is opened here with PROCESS_QUERY_INFORMATION and closed by ScopedHandle.
  PROCESS_BASIC_INFORMATION64 basic{};
  UtilTest::ScopedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, 0, kSixtyFourBit));
  EXPECT_EQ(QueryProcessBasicInformation64(process.Get(), basic), kMissingProcessFunctionError);
}

TEST_F(ProcessFactsTest, CurrentDirectories) {
  auto machine = WithProcesses().Install();
  EXPECT_EQ(ReadProcessCurrentDirectory(kThirtyTwoBit), u"C:\\Work\\");
  EXPECT_EQ(ReadProcessCurrentDirectory(kSixtyFourBit), u"D:\\Deep\\Folder\\");
  // The guarded process and an unknown id both give an empty directory.
  EXPECT_EQ(ReadProcessCurrentDirectory(kGuarded), u"");
  EXPECT_EQ(ReadProcessCurrentDirectory(9999), u"");
}

TEST_F(ProcessFactsTest, ImagePathsFromTheProcess) {
  auto machine = WithProcesses().Install();
  struct Case {
    uint64_t processId;
    uint64_t time;
    const char16_t* path;
  };
  const Case cases[] = {
      {4, 0, u"SYSTEM"},
      {0, 0, u""},
      {0xFFFFFFFF, 0, u""},
      {kThirtyTwoBit, 0, u"\\\\?\\C:\\Program Files (x86)\\App\\app.exe"},
      {kThirtyTwoBit, kStarted + 1, u"\\\\?\\C:\\Program Files (x86)\\App\\app.exe"},
      {kThirtyTwoBit, kStarted - 1, u""},  // created after the time: the id was reused
      {kSixtyFourBit, 0, u"\\\\?\\C:\\Windows\\System32\\cmd.exe"},
      {kOnShare, 0, u"\\\\?\\UNC\\srv\\tools\\tool.exe"},
      {kGuarded, 0, u""},  // cannot be opened for query and memory read
      {9999, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // A null provider means no history is asked, so every answer here comes from the process
    // itself.
    EXPECT_EQ(GetProcessImagePathByPid(nullptr, c.processId, c.time), c.path);
  }
}

TEST_F(ProcessFactsTest, ImagePathFallsBackWhenTheFullNameCallIsMissing) {
  auto machine = WithProcesses().MissingFunction("kernel32", "QueryFullProcessImageNameW").Install();
  // With QueryFullProcessImageNameW missing from kernel32, the path is still found and keeps the
  // same prefixed form.
  EXPECT_EQ(GetProcessImagePathByPid(nullptr, kThirtyTwoBit, 0), u"\\\\?\\C:\\Program Files (x86)\\App\\app.exe");
}

// With a provider, a history that knows the process answers first, and its path wins over the
// process's own one.
TEST_F(ProcessFactsTest, ImagePathsFromTheHistory) {
  auto machine = WithProcesses().Install();
  UtilTest::StandInServiceProvider provider;
  FakeProcessHistory history;
  history.known = true;
  // The history reports the process as started at kStarted, so the same age rule applies to its
  // answer.
  history.answer = {true, u"", u"\\\\?\\C:\\From\\History.exe", kStarted};

  EXPECT_EQ(GetProcessImagePathByPid(&provider, kThirtyTwoBit, 0), u"\\\\?\\C:\\From\\History.exe");
  EXPECT_EQ(GetProcessImagePathByPid(&provider, kThirtyTwoBit, kStarted + 1), u"\\\\?\\C:\\From\\History.exe");
  // The history's process started after the time; the process itself too.
  EXPECT_EQ(GetProcessImagePathByPid(&provider, kThirtyTwoBit, kStarted - 1), u"");
  EXPECT_EQ(history.lastProcessId, kThirtyTwoBit);
  // The System process and the empty ids are answered without the history.
  history.questions = 0;
  // history.questions was cleared just above, so a count still at zero shows these two ids never
  // reach the history.
  EXPECT_EQ(GetProcessImagePathByPid(&provider, 4, 0), u"SYSTEM");
  EXPECT_EQ(GetProcessImagePathByPid(&provider, 0, 0), u"");
  EXPECT_EQ(history.questions, 0);
  // A history without the process leaves it to the process itself.
  history.known = false;
  EXPECT_EQ(GetProcessImagePathByPid(&provider, kSixtyFourBit, 0), u"\\\\?\\C:\\Windows\\System32\\cmd.exe");
}

}  // namespace
