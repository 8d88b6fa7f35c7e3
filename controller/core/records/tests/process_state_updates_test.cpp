// The restored-sample table filled from an answered operation.
#include "controller/core/records/process_state_updates.h"

#include <gtest/gtest.h>

#include <optional>

#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/channels/process_state_table.h"

namespace {

using namespace Vexo::Controller;

class ProcessStateUpdatesTest : public OperationsTest::OperationsTestBase {};

TEST_F(ProcessStateUpdatesTest, TheAnswerIsKeptUnderTheObjectsCanonicalPath) {
  auto operation = Operation({.target = u"C:\\Data\\sample.doc"});
  ASSERT_NE(operation->GetEvent(), nullptr);
  operation->SetReasonCode(0x77);
  operation->SetClassification(9);
  operation->SetLogAction(0x25);  // the answer's result code
  const std::u16string key = operation->GetEvent()->GetCanonicalTargetPath();

  AddOrUpdateProcessState(*operation);
  AddOrUpdateProcessState(*operation);
  ProcessStateRecord stored;
  ASSERT_TRUE(TheProcessStateTable().Find(key, &stored));
  EXPECT_EQ(stored.useCount, 2);
  EXPECT_EQ(stored.object.path, key);
  EXPECT_EQ(stored.process.key, operation->GetEvent()->GetProcessKey());
  EXPECT_EQ(stored.detectionCode, 0x77u) << "no detection: the reason code";
  EXPECT_EQ(stored.classification, 9u);
  EXPECT_EQ(stored.resultCode, 0x25u);
  EXPECT_EQ(stored.user, operation->GetUserName());

  // Two refreshes take the two answers back.
  for (int refresh = 0; refresh < 2; ++refresh) {
    RestoredSampleItem item;
    item.object.path = key;
    TheProcessStateTable().RefreshFromOperation(item, nullptr, nullptr);
    EXPECT_EQ(item.detectionCode, 0x77u);
  }
  EXPECT_FALSE(TheProcessStateTable().Find(key, nullptr));
}

// The result code a restored item keeps: what the operation was answered
// with, and 26 (undefined) while nothing answered it, so that the item's
// line takes the undefined road.
TEST_F(ProcessStateUpdatesTest, ARestoredItemTakesTheOperationsResultCodeOnlyOnceAnswered) {
  struct Case {
    const char* name;
    const char16_t* target;
    std::optional<uint32_t> answer;  // none: never answered
    uint32_t itemResult;
  };
  const Case cases[] = {
      {"never answered", u"C:\\Data\\never.doc", {}, 26},
      {"answered with an allow", u"C:\\Data\\allowed.doc", 0, 0},
      {"answered with a block", u"C:\\Data\\blocked.doc", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = Operation({.target = c.target});
    ASSERT_NE(operation->GetEvent(), nullptr);
    if (c.answer) operation->SetLogAction(*c.answer);
    AddOrUpdateProcessState(*operation);
    RestoredSampleItem item;
    item.object.path = operation->GetEvent()->GetCanonicalTargetPath();
    TheProcessStateTable().RefreshFromOperation(item, nullptr, nullptr);
    EXPECT_EQ(item.resultCode, c.itemResult);
  }
}

}  // namespace
