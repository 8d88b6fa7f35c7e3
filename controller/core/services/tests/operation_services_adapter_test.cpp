// The controller's own operation services where they reach the path
// canonizer: the folders listed for a user (searched for a same-named copy
// of a written file); and a record flag claimed in one step.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controller/core/services/operation_services_adapter.h"
#include "controller/core/records/record_tables.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {
namespace {

constexpr char16_t kServicesAlice[] = u"PC\\alice";

TEST(OperationServicesAdapterTest, AUsersFolderListComesFromTheCanonizer) {
  const Os::SimMachineScope machine = OperationsTest::OperationsMachine()
                                          .RegValue(Os::HKU,
                                                    std::u16string(OperationsTest::kAliceSid) +
                                                        u"\\SOFTWARE\\Microsoft\\Office\\16.0\\Outlook\\Security",
                                                    u"OutlookSecureTempFolder", u"C:\\Users\\alice\\OLK1\\")
                                          .Install();
  InstallOperationServices(&TheOperationServicesAdapter());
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
  InstallOperationServices(nullptr);
}

// A mark of a file record tested and set in one step: of eight threads that
// claim it at once exactly one gets it; the other bits stay and the record
// is marked modified.
TEST(OperationServicesAdapterTest, OfThreadsClaimingARecordsFlagOnlyOneGetsIt) {
  InstallOperationServices(&TheOperationServicesAdapter());
  FileRecord record({}, 0);
  TheOperationServices().SetFileRecordFlagBits(&record, 0x10);
  record.modified = 0;
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int index = 0; index < 8; ++index) {
    threads.emplace_back([&] {
      if (TheOperationServices().ClaimFileRecordFlagBits(&record, 0x100)) ++claimed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(TheOperationServices().FileRecordFlags(&record), 0x110u);
  EXPECT_EQ(record.modified, 1);
  EXPECT_FALSE(TheOperationServices().ClaimFileRecordFlagBits(nullptr, 0x100));
  InstallOperationServices(nullptr);
}

}  // namespace
}  // namespace Vexo::Controller
