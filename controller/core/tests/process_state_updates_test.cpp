// The restored-sample table filled from an answered operation.
#include "controller/core/process_state_updates.h"

#include <gtest/gtest.h>

#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/channels/process_state_table.h"

namespace {

using namespace Vexo::Controller;

// Builds operations with an event through the shared operations test base.
class ProcessStateUpdatesTest : public OperationsTest::OperationsTestBase {};

TEST_F(ProcessStateUpdatesTest, TheAnswerIsKeptUnderTheObjectsCanonicalPath) {
  auto operation = Operation({.target = u"C:\\Data\\sample.doc"});
  ASSERT_NE(operation->GetEvent(), nullptr);
  operation->SetReasonCode(0x77);
  operation->SetClassification(9);
  operation->SetLogAction(0x25);  // the answer's result code
  const std::u16string key = operation->GetEvent()->GetCanonicalTargetPath();

  // Adding twice under the same canonical path updates one record, so its use count becomes 2.
  AddOrUpdateProcessState(*operation);
  AddOrUpdateProcessState(*operation);
  ProcessStateRecord stored;
  ASSERT_TRUE(TheProcessStateTable().Find(key, &stored));
  EXPECT_EQ(stored.useCount, 2);
  EXPECT_EQ(stored.object.path, key);
  EXPECT_EQ(stored.process.key, operation->GetEvent()->GetProcessKey());
  // With no detection on the operation, the stored detection code comes from the reason code 0x77.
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

}  // namespace
