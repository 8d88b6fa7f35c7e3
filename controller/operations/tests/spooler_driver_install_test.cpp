// The spooler's driver-install windows: staging files the spooler writes are
// remembered, and its load of a driver file named as the newest of them
// within the windows is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/operations/other_product_exclusions.h"
#include "controller/operations/spooler_driver_install.h"
#include "controller/util/paths/recent_path_list.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// Staging paths are in canonical object form, with the "3|SYSTEM|" prefix standing for
// C:\Windows\System32 as the load test rebuilds it; both files lie in a New subfolder.
constexpr char16_t kSpooler[] = u"C:\\Windows\\System32\\spoolsv.exe";
constexpr char16_t kStagingA[] = u"3|SYSTEM|\\spool\\drivers\\x64\\3\\New\\alpha.dll";
constexpr char16_t kStagingB[] = u"3|SYSTEM|\\spool\\drivers\\x64\\3\\New\\beta.dll";

class SpoolerDriverInstallTest : public OperationsTestBase {
 protected:
  // The repeat keys and the recent path list live outside the fixture, so both are cleared before
  // each test and the list again after it, which keeps tests independent.
  void SetUp() override {
    OperationsTestBase::SetUp();
    ClearRepeatKeys();
    ForgetRecentPaths();
  }
  void TearDown() override {
    ForgetRecentPaths();
    OperationsTestBase::TearDown();
  }
};

TEST_F(SpoolerDriverInstallTest, OnlyTheSpoolersStagingWritesAreRememberedAndOnlyItsLoadsAsked) {
  struct Case {
    const char* name;
    uint32_t kind;
    const char16_t* image;
    const char16_t* target;
    size_t remembered;
    bool libraryLoad;
  };
  // Only a kind 71 write by spoolsv.exe inside a New folder is remembered; a write one folder
  // higher or by another image is not. A kind 3 operation of spoolsv.exe counts as a library load.
  const Case cases[] = {
      {"a staging write of the spooler", 71, kSpooler, u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\New\\a.dll", 1,
       false},
      {"a write outside the staging folder", 71, kSpooler, u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\a.dll", 0,
       false},
      {"a staging write of another program", 71, u"C:\\Windows\\explorer.exe",
       u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\New\\a.dll", 0, false},
      {"a library load of the spooler", 3, kSpooler, u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\a.dll", 0, true},
      {"a library load of another program", 3, u"C:\\Windows\\explorer.exe",
       u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\a.dll", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty list one second later, so no entry from an earlier case can
    // pair with this one.
    ForgetRecentPaths();
    clock.Advance(1000);
    auto operation = Operation({.operationType = c.kind, .target = c.target, .image = c.image});
    ASSERT_NE(operation->GetEvent(), nullptr);
    NoteSpoolerDriverWrite(*operation);
    EXPECT_EQ(RecentPathCountForTesting(), c.remembered);
    EXPECT_EQ(IsSpoolerLibraryLoad(*operation), c.libraryLoad);
    // services.released staying empty is how the test sees that no file record was taken and
    // released.
    if (!c.libraryLoad) {
      // Not the spooler's load: answered without a file record.
      services.released.clear();
      EXPECT_EQ(IsSpoolerDriverInstall(*operation), 0u);
      EXPECT_TRUE(services.released.empty());
    }
  }
}

TEST_F(SpoolerDriverInstallTest, ALoadNamedAsTheNewestStagingFileWithinTheWindowsIsReported) {
  struct Write {
    uint64_t advanceMs;  // before the write
    const char16_t* path;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    uint64_t loadAfterMs;  // after the last write
    const char16_t* load;  // canonical object path of the load
    uint8_t recordState;
    uint32_t detection;
    size_t rememberedAfter;
  };
  const char16_t* const loadB = u"3|SYSTEM|\\spool\\drivers\\x64\\3\\beta.dll";
  const char16_t* const loadA = u"3|SYSTEM|\\spool\\drivers\\x64\\3\\alpha.dll";
  // Traced: A is written at 0 ms and B at 4000 ms. A load named as B 30000 ms later is reported
  // and empties the list, while one named as A is not reported and both entries stay. A second
  // file 12 s after the first empties the list before the load comes. The oldest entry may be at
  // most 60000 ms old: a load 56000 ms after B is reported, but one at 56001 ms is not and clears
  // the list.
  const Case cases[] = {
      {"two staging files 4 s apart, the second's name 30 s later",
       {{0, kStagingA}, {4000, kStagingB}},
       30'000,
       loadB,
       0,
       kDetectionSpoolerDriverInstall,
       0},
      {"the first file's name", {{0, kStagingA}, {4000, kStagingB}}, 30'000, loadA, 0, 0, 2},
      {"one staging file never suffices", {{0, kStagingB}}, 1000, loadB, 0, 0, 0},
      {"the second file 12 s later empties the list", {{0, kStagingA}, {12'000, kStagingB}}, 1000, loadB, 0, 0, 0},
      {"oldest entry exactly 60 s old",
       {{0, kStagingA}, {4000, kStagingB}},
       56'000,
       loadB,
       0,
       kDetectionSpoolerDriverInstall,
       0},
      {"oldest entry 60.001 s old", {{0, kStagingA}, {4000, kStagingB}}, 56'001, loadB, 0, 0, 0},
      {"a file that is no executable",
       {},
       0,
       u"3|SYSTEM|\\spool\\drivers\\x64\\3\\table.dat",
       0,
       kDetectionSpoolerDriverFile,
       0},
      {"a known-bad record", {{0, kStagingA}, {4000, kStagingB}}, 1000, loadB, 1, 0, 2},
      {"a load outside the driver folders",
       {{0, kStagingA}, {4000, kStagingB}},
       1000,
       u"3|SYSTEM|\\other\\beta.dll",
       0,
       0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetRecentPaths();
    for (const Write& write : c.writes) {
      clock.Advance(write.advanceMs);
      RememberRecentPath(write.path);
    }
    clock.Advance(c.loadAfterMs);
    const std::u16string load = c.load;
    // asGiven swaps the "3|SYSTEM|" prefix for C:\Windows\System32, so loadB becomes
    // C:\Windows\System32\spool\drivers\x64\3\beta.dll, the form in which a load names its file.
    const std::u16string asGiven = u"C:\\Windows\\System32" + load.substr(std::u16string(u"3|SYSTEM|").size());
    // Apart from the timing, a name that is no executable gives the driver-file detection with no
    // writes at all, while record state 1 or a path outside the driver folders reports nothing and
    // keeps both entries.
    EXPECT_EQ(SpoolerDriverLoadDetection(asGiven, load, c.recordState, 0), c.detection);
    EXPECT_EQ(RecentPathCountForTesting(), c.rememberedAfter);
  }
}

TEST_F(SpoolerDriverInstallTest, TheSameStagingPathTwiceWithinTheWindowIsKeptOnce) {
  RememberRecentPath(kStagingA);
  clock.Advance(3000);
  RememberRecentPath(kStagingA);
  EXPECT_EQ(RecentPathCountForTesting(), 1u);
  clock.Advance(11'000);
  RememberRecentPath(kStagingA);  // after the window: the only entry again
  EXPECT_EQ(RecentPathCountForTesting(), 1u);
  clock.Advance(2000);
  RememberRecentPath(kStagingB);
  // B, written 2000 ms after the last A, is the newest entry, so it is the path answered.
  EXPECT_EQ(GetRecentPath(), kStagingB);
}

}  // namespace
}  // namespace OperationsTest
