// The unknown-file submission: which records qualify, the sent mark (status
// 11) set before sending and taken back when the file could not be sent,
// the switch, and the acting image offered whatever the decision word says.
#include <gtest/gtest.h>

#include "antivirus_road_fake.h"
#include "controller/operations/unknown_file_submission.h"
#include "controller/util/tests/config_manager_scope.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using Vexo::Controller::SubmitUnknownFileRecord;
using Vexo::Controller::SubmitUnknownFiles;
using Vexo::Controller::SubmitUnknownPath;

class UnknownFileSubmissionTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    // Turns the configuration item on for every test, so submission is allowed unless a case
    // clears it; the switch test sets it per case and shows that off means nothing is handed over.
    store->Set<bool>(0x01012005, true);
    // The submission code reads configuration through the fixture's services, so the store is
    // linked here; TearDown unlinks it before the base teardown, because the store is a member and
    // is released with the fixture.
    services.configuration = store.get();
  }
  void TearDown() override {
    services.configuration = nullptr;
    OperationsTestBase::TearDown();
  }

  VexoPtr<UtilTest::ItemStore> store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
  // The fake road records every hand-over in `sent`, and the MD5s in `sentMd5`; `serviceAnswers`
  // decides whether a hand-over counts as sent, and a failed one is still recorded in `sent`.
  FakeAntivirusRoad road;
};

// Each case gives the submitted record's flags, state and status, a detection code set on the
// operation, and a detection held by the operation's own object record. Status 11 is the sent
// mark, so status 11 is not sent again. Flag 0x20000000 alone blocks sending, but a detection on
// either the operation or the object record lifts the block. A path in the recycle bin is never
// sent.
TEST_F(UnknownFileSubmissionTest, AFileRecordIsSentOnlyWhenItsFlagsStateAndStatusAllowIt) {
  struct Case {
    const char* name;
    uint64_t flags;
    uint8_t state;
    uint32_t status;
    uint32_t operationDetection;
    uint32_t chosenDetection;
    const char16_t* path;
    bool sent;
  };
  const Case cases[] = {
      {"unknown, never sent", 0, 0, 0, 0, 0, u"C:\\Data\\a.exe", true},
      {"status 6 is sent", 0, 0, 6, 0, 0, u"C:\\Data\\a.exe", true},
      {"status 3 is sent", 0, 0, 3, 0, 0, u"C:\\Data\\a.exe", true},
      {"status 11: sent before", 0, 0, 11, 0, 0, u"C:\\Data\\a.exe", false},
      {"status 4 is not sent", 0, 0, 4, 0, 0, u"C:\\Data\\a.exe", false},
      {"state 1 is not sent", 0, 1, 0, 0, 0, u"C:\\Data\\a.exe", false},
      {"state 2 with flag 0x40", 0x40, 2, 0, 0, 0, u"C:\\Data\\a.exe", false},
      {"state 2 without flag 0x40", 0, 2, 0, 0, 0, u"C:\\Data\\a.exe", true},
      {"flag 0x8", 0x8, 0, 0, 0, 0, u"C:\\Data\\a.exe", false},
      {"flag 0x100000", 0x100000, 0, 0, 0, 0, u"C:\\Data\\a.exe", false},
      {"flag 0x10000000", 0x10000000, 0, 0, 0, 0, u"C:\\Data\\a.exe", false},
      {"flag 0x20000000 alone", 0x20000000, 0, 0, 0, 0, u"C:\\Data\\a.exe", false},
      {"flag 0x20000000 with a detection", 0x20000000, 0, 0, 0x123, 0, u"C:\\Data\\a.exe", true},
      {"flag 0x20000000 with field 5", 0x20000000, 0, 0, 0, 7, u"C:\\Data\\a.exe", true},
      {"a recycle bin", 0, 0, 0, 0, 0, u"C:\\$Recycle.Bin\\S-1-5-21\\$R1.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    road.sent.clear();
    FakeRecord chosen{.detection = c.chosenDetection};  // outlives the operation
    auto operation = Operation({.operationType = 45});
    // The object record is the one read for the "field 5" detection; submitting a different record
    // leaves it untouched.
    operation->SetObjectRecord(chosen.AsFile(), true);
    if (c.operationDetection != 0) operation->SetDetectionCode(c.operationDetection);
    // The MD5 starts with 0x11, 0x22, so the first recorded hand-over can be matched against this
    // record.
    FakeRecord record{.md5 = {0x11, 0x22}, .state = c.state, .flags = c.flags, .status = c.status};
    SubmitUnknownFileRecord(*operation, c.path, record.AsFile(), nullptr);
    EXPECT_EQ(road.sent.size(), c.sent ? 1u : 0u);
    // A sent record ends at status 11 whatever it held before, for example 0, 3 or 6; a record
    // that is not sent keeps its status unchanged.
    EXPECT_EQ(record.status, c.sent ? 11u : c.status);
    if (c.sent) {
      EXPECT_EQ(road.sentMd5[0], record.md5);
    }
  }
}

// When the road does not answer, the record is still handed over but its status stays at 6. Path
// records follow the same rule: status 0 stays after a failed send, becomes 11 after a successful
// one, and a third call is held back. That gives three hand-overs in all: the file record, the
// failed path and the sent path.
TEST_F(UnknownFileSubmissionTest, AFileThatCouldNotBeSentKeepsItsStatus) {
  road.serviceAnswers = false;
  auto operation = Operation({.operationType = 45});
  FakeRecord record{.status = 6};
  SubmitUnknownFileRecord(*operation, u"C:\\Data\\a.exe", record.AsFile(), nullptr);
  EXPECT_EQ(road.sent.size(), 1u);
  EXPECT_EQ(record.status, 6u);

  FakeRecord path{};
  SubmitUnknownPath(u"C:\\Data\\a.js", path.AsPath(), nullptr);
  EXPECT_EQ(path.status, 0u);
  road.serviceAnswers = true;
  SubmitUnknownPath(u"C:\\Data\\a.js", path.AsPath(), nullptr);
  EXPECT_EQ(path.status, 11u);
  // Sent once: the mark holds it back.
  SubmitUnknownPath(u"C:\\Data\\a.js", path.AsPath(), nullptr);
  EXPECT_EQ(road.sent.size(), 3u);
}

TEST_F(UnknownFileSubmissionTest, ADirectoryIsNeverHandedOver) {
  // A directory path with no hashes is refused before anything reaches the road.
  Vexo::Controller::SendFileForAnalysis(u"C:\\Windows", {}, nullptr);
  EXPECT_TRUE(road.sent.empty());
}

// Cases: with the switch off, nothing is sent. With it on, the target path is offered first and
// then the acting image path. With decision bit 0x4, only the image is offered, so the image is
// offered whatever the decision word holds.
TEST_F(UnknownFileSubmissionTest, TheSwitchDecidesAndTheActingImageIsOfferedWhateverTheDecisionWord) {
  struct Case {
    const char* name;
    bool switchOn;
    uint32_t decisionBits;
    std::vector<std::u16string> sent;
  };
  const std::vector<std::u16string> both = {u"C:\\Data\\report.doc", u"C:\\Windows\\explorer.exe"};
  const Case cases[] = {
      {"switch off", false, 0, {}},
      {"both offered", true, 0, both},
      {"decision bit 2: the image only", true, 0x4, {u"C:\\Windows\\explorer.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    road.sent.clear();
    store->Set<bool>(0x01012005, c.switchOn);
    // Forgets the keys of earlier operations, since every case builds the same event again.
    Vexo::Controller::ClearRepeatKeys();
    // Kind 1 (PECREATED) of a written-file analysis (format 47) keeps both
    // records.
    FakeRecord object{}, image{};  // outlive the operation, which reads them when released
    auto operation = Operation({.operationType = 1});
    ASSERT_NE(operation->GetEvent(), nullptr);
    operation->GetEvent()->SetSampleNotificationFormat(47);
    operation->SetObjectRecord(object.AsFile(), true);
    operation->SetProcessRecord(image.AsFile(), true);
    // The bits are set before the submission, which reads them to choose whether the target is
    // offered.
    operation->SetDecisionWordBits(c.decisionBits);
    SubmitUnknownFiles(*operation);
    EXPECT_EQ(road.sent, c.sent);
  }
}

}  // namespace
}  // namespace OperationsTest
