// The controller's own operation services where they reach the path
// canonizer: the folders listed for a user (searched for a same-named copy
// of a written file).
#include <gtest/gtest.h>

#include "controller/core/core_operation_services.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {
namespace {

constexpr char16_t kServicesAlice[] = u"PC\\alice";

TEST(CoreOperationServicesTest, AUsersFolderListComesFromTheCanonizer) {
  const Os::SimMachineScope machine =
      OperationsTest::OperationsMachine()
          .RegValue(Os::HKU,
                    std::u16string(OperationsTest::kAliceSid) + u"\\SOFTWARE\\Microsoft\\Office\\16.0\\Outlook\\Security",
                    u"OutlookSecureTempFolder", u"C:\\Users\\alice\\OLK1\\")
          .Install();
  InstallCoreOperationServices();
  CCanonizer* canonizer = CreateCanonizer(nullptr, nullptr);
  ASSERT_NE(canonizer, nullptr);
  // The canonizer learns the user's token from a path it canonizes for her.
  const Os::HANDLE token = OpenProcessImpersonationToken(OperationsTest::kAliceProcess);
  canonizer->CanonicalizeForProcess(u"C:\\Data\\report.doc", token, kServicesAlice, OperationsTest::kAliceProcess);
  Os::CloseHandle(token);
  EXPECT_EQ(TheOperationServices().UserFolderList(kServicesAlice),
            (std::vector<std::u16string>{u"C:\\Users\\alice\\OLK1\\"}));
  DestroyCanonizer();
  EXPECT_TRUE(TheOperationServices().UserFolderList(kServicesAlice).empty());
  RemoveCoreOperationServices();
}

}  // namespace
}  // namespace Vexo::Controller
