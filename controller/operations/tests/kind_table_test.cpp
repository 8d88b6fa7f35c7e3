// The operation kind table: its rows, how Init and Act use them, and the
// forwarders through which the class of an operation decides what runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "controller/events/event_registries.h"
#include "controller/operations/operation_kind_table.h"
#include "controller/operations/other_product_exclusions.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

TEST(OperationKindTableTest, RowsCarryTheirKindsNamesAndFunctions) {
  const std::set<int32_t> withFill = {1,  2,  7,  9,  10, 16, 17, 26, 36, 37, 38, 39, 44, 45, 47,
                                      48, 49, 50, 51, 53, 61, 65, 66, 67, 71, 75, 76, 95, 96};
  const std::set<int32_t> withoutAct = {9, 10, 36, 37, 39, 61, 71, 84, 85, 86};
  const auto rows = OperationKindTable();
  ASSERT_EQ(rows.size(), 83u);
  for (const OperationKindEntry& row : rows) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(std::u16string(row.name), GetOperationTypeName(row.kind));
    EXPECT_EQ(row.fill != nullptr, withFill.count(row.kind) == 1);
    EXPECT_EQ(row.act != nullptr, withoutAct.count(row.kind) == 0);
    EXPECT_EQ(FindOperationKind(row.kind), &row);
  }
  for (int32_t kind :
       {20, 21, 23, 25, 34, 40, 42, 46, 52, 55, 56, 57, 64, 77, 78, 79, 82, 94, 208, 210, 212, 556, -1}) {
    EXPECT_EQ(FindOperationKind(kind), nullptr) << kind;
  }
}

TEST(OperationKindTableTest, SharedAndBorrowedFunctionsSitInTheirRows) {
  struct Row {
    int32_t kind;
    OperationKindFunction fill;
    OperationKindFunction act;
  };
  const Row rows[] = {
      {17, FillTargetProcessLink, ActRemoteThread},
      {39, ActAnalyzeObjectFile, nullptr},  // the analysis runs as the fill
      {50, ForwardFillIcOpened, ForwardActIcOpened},
      {51, ForwardFillIcRenamed, ForwardActIcOpened},  // shares the act of 50
      {58, nullptr, ActNothing},
      {60, nullptr, ActDnsNotificationKind},
      {61, FillOpenProcess, nullptr},
      {95, FillBlockedUrl, ActNothing},
      {96, FillDecoyDetection, ActDecoyDetection},
      {209, nullptr, FillDecoyDetection},  // the decoy fill runs as the act
      {211, nullptr, ActNothing},
  };
  for (const Row& row : rows) {
    const OperationKindEntry* entry = FindOperationKind(row.kind);
    ASSERT_NE(entry, nullptr) << row.kind;
    EXPECT_EQ(entry->fill, row.fill) << row.kind;
    EXPECT_EQ(entry->act, row.act) << row.kind;
  }
}

// Every test starts with an empty repeat window: the clock of each test
// starts at the same instant, so an operation of an earlier test would
// count as a repeat.
class KindTableOperationTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Vexo::Controller::ClearRepeatKeys();
  }
};

// How Init, Act and HasAct treat a kind: with a row, without one, past
// the last kind.
TEST_F(KindTableOperationTest, InitActAndHasActFollowTheRowOfTheKind) {
  OperationTraceLines traces;
  struct Case {
    uint32_t kind;
    uint32_t init;
    uint32_t act;
    bool hasAct;
    const char* seamCalled;  // a function of another layer that ran, or null
  };
  const Case cases[] = {
      // clang-format off
      {20, 0, 0, false, nullptr},                                  // named kind without a row
      {64, 0, 0, false, nullptr},
      {84, 0, 0, false, nullptr},                                  // a row without functions
      {58, 0, 0, true, nullptr},                                   // an act that does nothing
      // clang-format on
      // Fill only: the written file's path record, from tables left out.
      {9, 0x80000000, 0, false, "FindOrCreatePathRecordByText"},
      // The object-file acts reach the record tables, which these tests
      // leave out: the lookup fails.
      // clang-format off
      {39, 0x80000000, 0, false, "FindOrCreateFileRecord"},
      {61, kOperationNotHandled, 0, false, "FindOrCreateFileRecord"},  // always "nothing to do"
      {0, 0, 0x80000000, true, "FindOrCreateFileRecord"},
      {209, 0, 0x80000000, true, "FindOrCreateFileRecord"},    // the decoy fill as the act
      {17, 0, 0x80000000, true, "FindOrCreateFileRecord"},
      {600, kOperationNoEvent, kOperationNoEvent, false, nullptr},  // past the last kind
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    traces.Clear();
    uint32_t status = 0;
    auto operation = Operation({.operationType = c.kind}, &status);
    ASSERT_NE(operation->GetEvent(), nullptr);
    EXPECT_EQ(operation->GetKind(), c.kind);
    EXPECT_EQ(status, c.init);
    EXPECT_EQ(operation->HasAct(), c.hasAct);
    EXPECT_EQ(operation->Act(), c.act);
    EXPECT_EQ(operation->GetActCount(), 1u);
    if (c.seamCalled != nullptr) {
      EXPECT_GE(traces.Count(std::string(c.seamCalled) + ": no service installed"), 1u);
    }
  }
}

TEST_F(KindTableOperationTest, TheLastKindNeedsAnInterceptionEvent) {
  for (const uint32_t interception : {0u, 7u}) {
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(1, false, false));
    auto notification = Notification({.operationType = Vexo::kOperationLast});
    if (interception != 0) notification->SetNumber(u"InterceptionEvent", interception);
    EXPECT_EQ(operation->Init(notification.get(), kBehaviourCode),
              interception == 0 ? kOperationNoEvent : kOperationNotHandled);
    EXPECT_EQ(operation->Act(), kOperationNoEvent);
  }
}

// An operation class that answers every class-specific fill and act with a
// code of its own and records which ran.
class RecordingOperation final : public COperationInfoBase {
 public:
  RecordingOperation() : COperationInfoBase(0, false, false) {}
  std::vector<std::string> calls;
  uint32_t answer = 0x10;

#define VEXO_RECORDING_SLOT(name) \
  uint32_t name() override {      \
    calls.push_back(#name);       \
    return answer;                \
  }
  VEXO_RECORDING_SLOT(FillIcOpened)
  VEXO_RECORDING_SLOT(ActIcOpened)
  VEXO_RECORDING_SLOT(FillCloseModifiedIc)
  VEXO_RECORDING_SLOT(ActCloseModifiedIc)
  VEXO_RECORDING_SLOT(FillIcDeleted)
  VEXO_RECORDING_SLOT(ActIcDeleted)
  VEXO_RECORDING_SLOT(FillIcRenamed)
  VEXO_RECORDING_SLOT(ActCloseReadAllIc)
  VEXO_RECORDING_SLOT(FillCloseReadAllIc)
  VEXO_RECORDING_SLOT(FillClipboardCopy)
  VEXO_RECORDING_SLOT(ActClipboardCopy)
  VEXO_RECORDING_SLOT(FillClipboardPaste)
  VEXO_RECORDING_SLOT(ActClipboardPaste)
  VEXO_RECORDING_SLOT(FillMapiAttachment)
  VEXO_RECORDING_SLOT(ActMapiAttachment)
#undef VEXO_RECORDING_SLOT
};

TEST_F(KindTableOperationTest, ForwardersLetTheClassOfTheOperationDecide) {
  struct Case {
    uint32_t kind;
    const char* fill;
    const char* act;
  };
  const Case cases[] = {
      // clang-format off
      {44, "FillClipboardCopy", "ActClipboardCopy"},   {45, "FillClipboardPaste", "ActClipboardPaste"},
      {47, "FillCloseModifiedIc", "ActCloseModifiedIc"}, {48, "FillCloseReadAllIc", "ActCloseReadAllIc"},
      {49, "FillIcDeleted", "ActIcDeleted"},           {50, "FillIcOpened", "ActIcOpened"},
      {51, "FillIcRenamed", "ActIcOpened"},            {75, "FillMapiAttachment", "ActMapiAttachment"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto recording = VexoPtr<RecordingOperation>::Adopt(new RecordingOperation());
    auto notification = Notification({.operationType = c.kind});
    EXPECT_EQ(recording->Init(notification.get(), kBehaviourCode), 0x10u);
    EXPECT_EQ(recording->Act(), 0x10u);
    EXPECT_EQ(recording->calls, (std::vector<std::string>{c.fill, c.act}));

    // The base class handles none of them.
    uint32_t status = 0;
    auto base = Operation({.operationType = c.kind}, &status);
    EXPECT_EQ(status, kOperationNotHandled);
    EXPECT_EQ(base->Act(), kOperationNotHandled);
  }
}

TEST_F(KindTableOperationTest, AnActAskedAgainCountsEveryRunAndStillClassifies) {
  OperationTraceLines traces;
  // The empty file's MD5: the submission, with sending on, says it never
  // offers it, which shows that it ran.
  FakeRecord own{
      .md5 = {0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xB2, 0x04, 0xE9, 0x80, 0x09, 0x98, 0xEC, 0xF8, 0x42, 0x7E},
      .recordClass = 6};
  auto store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
  store->Set<bool>(0x01012005, true);
  services.configuration = store.get();
  auto operation = VexoPtr<RecordingOperation>::Adopt(new RecordingOperation());
  auto notification = Notification({.operationType = 45});
  ASSERT_EQ(operation->Init(notification.get(), kBehaviourCode), 0x10u);
  operation->SetOwnRecord(own.AsFile());
  operation->answer = kOperationActAgain;
  for (uint32_t round = 1; round <= 4; ++round) {
    EXPECT_EQ(operation->Act(), kOperationActAgain);
    EXPECT_EQ(operation->GetActCount(), round);
  }
  EXPECT_EQ(operation->GetClassification(), 6u);
  // The unknown-file submission follows successful acts only.
  EXPECT_EQ(traces.Count("file never offered"), 0u);
  operation->answer = 0;
  EXPECT_EQ(operation->Act(), 0u);
  EXPECT_EQ(traces.Count("file never offered"), 1u);
  services.configuration = nullptr;
}

}  // namespace
}  // namespace OperationsTest
