// The Office file-operation registry: Office programs found machine-wide and
// per user, the document types of each, the counts per document and process,
// and the instance dropped by the controller's stop while others use it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/util/system/office_file_operations.h"
#include "controller/util/tests/machine_utils_test_support.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/tests/machine_test_support.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;
using Vexo::Os::Testing::ImpersonationTokenOf;
using Vexo::Os::Testing::kAliceProcess;
using Vexo::Os::Testing::kAliceSid;
using Vexo::Os::Testing::kBobProcess;

constexpr char16_t kOfficeTestFolder[] = u"C:\\Program Files\\Office16";
constexpr char16_t kOfficeTestWord[] = u"\\\\?\\C:\\Program Files\\Office16\\WINWORD.EXE";
constexpr char16_t kOfficeTestAliceFolder[] = u"C:\\Users\\alice\\Office\\";
constexpr char16_t kOfficeTestAliceExcel[] = u"\\\\?\\C:\\Users\\alice\\Office\\EXCEL.EXE";

std::u16string OfficeTestAppPathsKey(const char16_t* image) {
  return std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + image;
}

std::u16string OfficeTestOptionsKey(const char16_t* version) {
  return std::u16string(kAliceSid) + u"\\SOFTWARE\\Microsoft\\Office\\" + version + u"\\Word\\Options";
}

// Word installed machine-wide (its App Paths entry and its file); Excel's
// App Paths entry names a folder without the program.
SimMachineBuilder OfficeTestMachine() {
  SimMachineBuilder builder = Testing::WithTwoUsers();
  builder.RegValue(HKLM, OfficeTestAppPathsKey(u"winword.exe"), u"Path", kOfficeTestFolder)
      .RegValue(HKLM, OfficeTestAppPathsKey(u"excel.exe"), u"Path", u"C:\\Program Files\\Missing")
      .RegValue(HKLM, OfficeTestAppPathsKey(u"powerpnt.exe"), u"Path", u"")
      .File(u"C:\\Program Files\\Office16\\WINWORD.EXE", "MZ")
      .File(u"C:\\Program Files\\Office16\\EXCEL.EXE", "MZ");
  return builder;
}

class OfficeFileOperationTest : public testing::Test {
 protected:
  void SetUp() override {
    UtilTest::ForgetKeptFacts();
    OfficeFileOperation::DestroyInstance();
  }
  void TearDown() override {
    OfficeFileOperation::DestroyInstance();
    UtilTest::ForgetKeptFacts();
  }
};

TEST_F(OfficeFileOperationTest, ProgramPathHasTheExtendedPrefixOneBackslashAndLowerCase) {
  EXPECT_EQ(OfficeFileOperation::ProgramPath(u"C:\\Office", u"WINWORD.EXE"), u"\\\\?\\c:\\office\\winword.exe");
  EXPECT_EQ(OfficeFileOperation::ProgramPath(u"C:\\Office\\", u"excel.exe"), u"\\\\?\\c:\\office\\excel.exe");
  EXPECT_EQ(OfficeFileOperation::ProgramPath(u"\\\\?\\D:\\Apps\\", u"powerpnt.exe"), u"\\\\?\\d:\\apps\\powerpnt.exe");
}

TEST_F(OfficeFileOperationTest, MachineWideProgramsAreThoseWhoseFileExists) {
  auto machine = OfficeTestMachine().Install();
  const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(office->MachineProgramPaths(),
            (OfficeFileOperation::ProgramPaths{{u"\\\\?\\c:\\program files\\office16\\winword.exe", 0}}));
  EXPECT_EQ(OfficeFileOperation::GetInstance(), office);
}

// Word writing its own document types, compared in lower case; another
// program's type only when the user's own programs list it.
TEST_F(OfficeFileOperationTest, DocumentTypesOfTheProgram) {
  auto machine = OfficeTestMachine().Install();
  const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
  UtilTest::ScopedHandle alice(ImpersonationTokenOf(kAliceProcess));
  struct Case {
    const char16_t* process;
    const char16_t* file;
    bool office;
  };
  const Case cases[] = {
      {kOfficeTestWord, u"C:\\Users\\alice\\Report.DOCX", true},
      {kOfficeTestWord, u"C:\\Users\\alice\\notes.txt", true},
      {u"\\\\?\\c:\\program files\\office16\\winword.exe", u"C:\\x\\old.Doc", true},
      {kOfficeTestWord, u"C:\\Users\\alice\\Book.xlsx", false},
      {kOfficeTestWord, u"C:\\Users\\alice\\docx", false},
      {kOfficeTestWord, u"C:\\Users\\alice.docx\\readme", false},
      {u"C:\\Program Files\\Office16\\WINWORD.EXE", u"C:\\Users\\alice\\Report.docx", false},
      {u"\\\\?\\C:\\Windows\\notepad.exe", u"C:\\Users\\alice\\Report.docx", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(office->IsOfficeDocumentForProcess(c.process, c.file, kAliceProcess, alice.Get(), nullptr), c.office)
        << testing::PrintToString(std::u16string(c.process)) << " " << testing::PrintToString(std::u16string(c.file));
  }
}

// The user's own Office folder adds the programs found there, once per
// user; a path the machine already has is not added again.
TEST_F(OfficeFileOperationTest, UserProgramsAddToTheMachinesOnesForThatUserOnly) {
  auto machine = OfficeTestMachine()
                     .RegValue(HKU, OfficeTestOptionsKey(u"12.0"), u"PROGRAMDIR", kOfficeTestFolder)
                     .RegValue(HKU, OfficeTestOptionsKey(u"16.0"), u"PROGRAMDIR", kOfficeTestAliceFolder)
                     .RegKey(HKU, OfficeTestOptionsKey(u"15.0"))
                     .File(u"C:\\Users\\alice\\Office\\EXCEL.EXE", "MZ")
                     .Install();
  const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
  UtilTest::ScopedHandle alice(ImpersonationTokenOf(kAliceProcess));
  UtilTest::ScopedHandle bob(ImpersonationTokenOf(kBobProcess));

  EXPECT_TRUE(office->IsOfficeDocumentForProcess(kOfficeTestAliceExcel, u"C:\\d\\Sums.XLSX", kAliceProcess, alice.Get(),
                                                 nullptr));
  EXPECT_FALSE(office->IsOfficeDocumentForProcess(kOfficeTestAliceExcel, u"C:\\d\\Sums.docx", kAliceProcess,
                                                  alice.Get(), nullptr));
  EXPECT_FALSE(office->IsOfficeDocumentForProcess(kOfficeTestAliceExcel, u"C:\\d\\Sums.xlsx", kBobProcess, bob.Get(),
                                                  nullptr));
  // The Program Files folder named for 12.0 holds Word (already machine-wide)
  // and Excel, which the machine-wide entry does not give.
  EXPECT_EQ(office->UserProgramPaths(u"PC\\alice"),
            (OfficeFileOperation::ProgramPaths{{u"\\\\?\\c:\\program files\\office16\\excel.exe", 1},
                                               {u"\\\\?\\c:\\users\\alice\\office\\excel.exe", 1}}));
  EXPECT_TRUE(office->UserProgramPaths(u"PC\\bob").empty());
}

// Without a user name (no token and no process the machine knows) the
// process is judged by the machine-wide programs alone, and no map is read
// from the service's own hive.
TEST_F(OfficeFileOperationTest, ProcessWithoutUserIsJudgedByTheMachineAlone) {
  auto machine = OfficeTestMachine()
                     .RegValue(HKU, u"S-1-5-18\\SOFTWARE\\Microsoft\\Office\\16.0\\Word\\Options", u"PROGRAMDIR",
                               kOfficeTestAliceFolder)
                     .File(u"C:\\Users\\alice\\Office\\EXCEL.EXE", "MZ")
                     .Install();
  const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
  constexpr uint64_t kUnknownProcess = 7777;
  EXPECT_TRUE(office->IsOfficeDocumentForProcess(kOfficeTestWord, u"C:\\a.docx", kUnknownProcess, nullptr, nullptr));
  EXPECT_FALSE(office->IsOfficeDocumentForProcess(kOfficeTestAliceExcel, u"C:\\a.xlsx", kUnknownProcess, nullptr,
                                                  nullptr));
  EXPECT_TRUE(office->UserProgramPaths(u"<unknown>\\<unknown>").empty());
}

TEST_F(OfficeFileOperationTest, CountsPerDocumentAndProcess) {
  auto machine = OfficeTestMachine().Install();
  const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
  constexpr char16_t kDocument[] = u"C:\\d\\Report.docx";
  office->RecordOperation(kDocument, 10);
  office->RecordOperation(kDocument, 10);
  office->RecordOperation(kDocument, 11);
  EXPECT_FALSE(office->TakeRecordedOperation(u"C:\\d\\report.docx", 10, true));  // letter case counts
  EXPECT_TRUE(office->TakeRecordedOperation(kDocument, 10, false));
  EXPECT_EQ(office->CountOf(kDocument, 10), 2u);
  EXPECT_TRUE(office->TakeRecordedOperation(kDocument, 10, true));
  EXPECT_TRUE(office->TakeRecordedOperation(kDocument, 10, true));
  EXPECT_FALSE(office->TakeRecordedOperation(kDocument, 10, true));
  EXPECT_EQ(office->CountOf(kDocument, 10), 0u);
  EXPECT_EQ(office->CountOf(kDocument, 11), 1u);
}

// The stop drops the instance: a holder keeps using the old one, the next
// use makes a fresh one without the old counts.
TEST_F(OfficeFileOperationTest, StopDropsTheInstanceAndItsCounts) {
  auto machine = OfficeTestMachine().Install();
  const std::shared_ptr<OfficeFileOperation> before = OfficeFileOperation::GetInstance();
  before->RecordOperation(u"C:\\d\\a.docx", 10);
  OfficeFileOperation::DestroyInstance();
  EXPECT_TRUE(before->TakeRecordedOperation(u"C:\\d\\a.docx", 10, true));
  const std::shared_ptr<OfficeFileOperation> after = OfficeFileOperation::GetInstance();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->CountOf(u"C:\\d\\a.docx", 10), 0u);
  EXPECT_EQ(after->MachineProgramPaths().size(), 1u);
}

// Handlers record and take while the controller's stop drops the instance.
TEST_F(OfficeFileOperationTest, StopWhileOperationsAreCountedOnOtherThreads) {
  auto machine = OfficeTestMachine().Install();
  std::atomic<bool> done{false};
  std::vector<std::thread> handlers;
  for (uint64_t key = 1; key <= 3; ++key) {
    handlers.emplace_back([&done, key] {
      while (!done.load()) {
        if (const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance()) {
          office->RecordOperation(u"C:\\d\\a.docx", key);
          office->TakeRecordedOperation(u"C:\\d\\a.docx", key, true);
        }
      }
    });
  }
  for (int stop = 0; stop < 50; ++stop) OfficeFileOperation::DestroyInstance();
  done.store(true);
  for (std::thread& handler : handlers) handler.join();
  EXPECT_NE(OfficeFileOperation::GetInstance(), nullptr);
}

}  // namespace
