// Waiting times of operations that wait for their post notification, the
// re-check test of a file record, the object record's file time and the DNS
// act.
#include <gtest/gtest.h>

#include "controller/util/files/native_file_utils.h"
#include "operations_test_support.h"
#include "platform/os/clock.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// The fixture adds nothing, and each test uses the base's manual clock, fake services and
// Operation factory.
class SmallActsTest : public OperationsTestBase {};

TEST_F(SmallActsTest, OperationsThatWaitTooLongAreMarkedWithTheirWaitingTime) {
  struct Case {
    uint32_t kind;
    uint64_t waited;
    bool late;
  };
  // An operation is late only when its wait exceeds its kind's limit: kind 0 is late at 30001 ms
  // but not at 30000, kind 3 at 1201 but not at 1200, kind 64 at 1201, and kind 1 is not late even
  // after 999999 ms.
  const Case cases[] = {
      {0, 30000, false}, {0, 30001, true}, {3, 1200, false}, {3, 1201, true}, {64, 1201, true}, {1, 999999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.waited);
    auto operation = Operation({.operationType = c.kind});
    // The wait counts from the operation's creation, so advancing the clock right after building
    // it gives a wait of exactly c.waited.
    clock.Advance(c.waited);
    EXPECT_EQ(operation->CheckPendingTimeout(), c.late);
    EXPECT_EQ((operation->GetOperationFlags() & kOperationWaitedTooLong) != 0, c.late);
    // A late operation's pending text is its wait in decimal, widened byte by byte to UTF-16 (for
    // example u"30001"); otherwise the text is empty.
    const std::string digits = std::to_string(c.waited);
    EXPECT_EQ(operation->GetPendingText(), c.late ? std::u16string(digits.begin(), digits.end()) : u"");
  }
}

TEST_F(SmallActsTest, StartTimeRestartsOnlyTheWaitOfProcessImageAndOpenKinds) {
  for (const uint32_t kind : {0u, 1u}) {
    auto operation = Operation({.operationType = kind});
    clock.Advance(20000);
    // SetStartTime(0) restarts kind 0's wait, which then shows 20000 ms elapsed, while kind 1
    // keeps counting to 40000 ms; neither is late, kind 0 being under 30000 and kind 1 having no
    // limit.
    operation->SetStartTime(0);  // from now
    clock.Advance(20000);
    EXPECT_EQ(operation->CheckPendingTimeout(), false) << kind;
    EXPECT_EQ(operation->GetTimeout().GetElapsedMs(), kind == 0 ? 20000u : 40000u);
  }
  auto operation = Operation({.operationType = 3});
  // A nonzero start time is an absolute monotonic time, so setting it 5000 ms back puts kind 3
  // past its 1200 ms limit at once.
  operation->SetStartTime(Vexo::Os::MonotonicMilliseconds() - 5000);
  EXPECT_TRUE(operation->CheckPendingTimeout());
}

TEST_F(SmallActsTest, RecheckIsDueWhenTheIntervalOfTheRecordsAgeHasPassed) {
  const uint64_t now = static_cast<uint64_t>(Vexo::Os::SystemUnixTime());
  struct Case {
    const char* name;
    uint32_t kind;
    uint8_t state;
    uint64_t interval;  // what the interval tables answer
    uint64_t lastAnalysis;
    bool due;
  };
  // A recheck is due once at least the interval has passed since the last analysis: 600 s exactly
  // is due, 599 s is not. States 4 and above 8 skip the interval, but an analysis time in the
  // future is still not due, and kind 1 is never due.
  const Case cases[] = {
      // clang-format off
      {"interval passed", 0, 1, 600, now - 600, true},
      {"interval not passed", 3, 1, 600, now - 599, false},
      {"state 4 uses no interval", 39, 4, 600, now, true},
      {"state above 8 uses no interval", 0, 9, 600, now, true},
      {"analysis in the future", 0, 4, 0, now + 1, false},
      {"other kinds are never due", 1, 1, 0, 0, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.recheckInterval = c.interval;
    FakeRecord record{.state = c.state, .lastAnalysis = c.lastAnalysis, .created = now - 86400};
    auto operation = Operation({.operationType = c.kind});
    EXPECT_EQ(operation->IsRecheckDue(record.AsFile()), c.due);
  }
}

TEST_F(SmallActsTest, ObjectFileTimeIsFilledOnceFromTheFile) {
  auto withoutRecord = Operation({});
  EXPECT_EQ(withoutRecord->GetObjectFileTime(), 0u);

  FakeRecord record;
  auto operation = Operation({});
  operation->SetObjectRecord(record.AsFile(), true);
  const uint64_t latest = GetFileLatestTime(u"C:\\Data\\report.doc", nullptr);
  ASSERT_NE(latest, 0u);
  EXPECT_EQ(operation->GetObjectFileTime(), latest);
  EXPECT_EQ(record.fileTime, latest);
  EXPECT_TRUE(record.modified);

  record.fileTime = 1234;  // stored: the file is not read again
  EXPECT_EQ(operation->GetObjectFileTime(), 1234u);

  FakeRecord missing;
  auto gone = Operation({.target = u"C:\\Data\\missing.doc"});
  gone->SetObjectRecord(missing.AsFile(), true);
  EXPECT_EQ(gone->GetObjectFileTime(), 0u);
  EXPECT_FALSE(missing.modified);
}

// The status starts at 1, so reading 0 afterwards shows that building a kind 60 operation wrote
// it.
TEST_F(SmallActsTest, ADnsNotificationWithoutDomainsActsWithNothingMerged) {
  uint32_t status = 1;
  auto operation = Operation({.operationType = 60}, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(operation->HasAct());
  EXPECT_EQ(operation->Act(), 0u);
  EXPECT_EQ(services.domainsMerged, 0);
}

}  // namespace
}  // namespace OperationsTest
