// The kind-300 line of a modification an Office program saved through a
// temporary file: the operation recorded for its document is taken from the
// Office file-operation registry and the line reports sub-kind 202.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controller/log/data_control_lines.h"
#include "controller/util/system/office_file_operations.h"
#include "record_line_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// Word's image under the `\\?\` prefix, in the folder that the App Paths value set in `SetUp`
// names.
constexpr char16_t kOfficeLineWord[] = u"\\\\?\\C:\\Program Files\\Office16\\WINWORD.EXE";
constexpr char16_t kOfficeLineDocument[] = u"C:\\Data\\report.docx";
constexpr uint32_t kOfficeLineSavedThroughTemporary = 2;  // bit of the event's item 0x1A

// The record-line fixture on a machine with Word installed machine-wide.
class DataControlOfficeLineTest : public RecordLineTestBase {
 protected:
  // Installs the simulated machine first, with Word's App Paths value and image file. The
  // canonizer, registries and globals are then built on it. It is released only after the base
  // teardown.
  void SetUp() override {
    Forget();
    m_officeMachine = std::make_unique<Vexo::Os::SimMachineScope>(
        OperationsTest::OperationsMachine()
            .RegValue(Vexo::Os::HKLM, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\winword.exe", u"Path",
                      u"C:\\Program Files\\Office16")
            .File(u"C:\\Program Files\\Office16\\WINWORD.EXE", "MZ")
            .Install());
    CreateCanonizer(nullptr, nullptr);
    InitEventRegistries();
    InitOperationGlobals();
    Vexo::Agent::ResetAgentForTesting();
    VersionFlagCache::ResetForTesting();
    ResetReportSinkAgentVersionForTesting();
    store->Set<std::u16string>(0x01012019, u"03.19.00.0000");
    store->Set<uint32_t>(0x01012009, 1);
    services.configuration = store.get();
    InstallLogObject(log.get());
    // The Office registry is a singleton. Destroying it here, in `TearDown` and before each case
    // keeps recorded operations from carrying over.
    OfficeFileOperation::DestroyInstance();
  }
  void TearDown() override {
    OfficeFileOperation::DestroyInstance();
    RecordLineTestBase::TearDown();
    m_officeMachine.reset();
  }
  // A close of a modified document by Word (type 47), saved through a
  // temporary file or not.
  VexoPtr<COperationInfoBase> Modified(bool throughTemporary) {
    // Type 47 closes the document. Item 0x1A holds bit 2 when it was saved through a temporary
    // file and 0 otherwise.
    Vexo::Host::Testing::OLEventWriter record(47, 10001, OperationsTest::kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, kOfficeLineWord);
    record.Text(Vexo::Host::Testing::kItemTargetPath, kOfficeLineDocument);
    record.Number32(0x1A, throughTemporary ? kOfficeLineSavedThroughTemporary : 0);
    auto notification = Vexo::Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetEventId(++m_eventId);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(m_eventId, true, true));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    return operation;
  }
  // Returns "" when there is no line or the last line has a single field.
  std::string SubKindOfLastLine() const {
    const auto lines = Lines();
    if (lines.empty()) return {};
    const auto fields = FieldsOf(lines.back().text);
    return fields.size() > 1 ? fields[1] : std::string();
  }

 private:
  std::unique_ptr<Vexo::Os::SimMachineScope> m_officeMachine;
  uint64_t m_eventId = 100;
};

TEST_F(DataControlOfficeLineTest, SubKindByTheRecordedOfficeOperation) {
  struct Case {
    const char* name;
    bool throughTemporary;
    uint32_t recorded;
    const char* subKind;
    uint32_t left;
  };
  // Through a temporary file with two recorded operations: 202, one consumed, one left. Through a
  // temporary file with none recorded: 201, none left. Saved in place with one recorded: 202 from
  // its type, and the record stays.
  const Case cases[] = {
      {"saved through a temporary file, recorded", true, 2, "202", 1},
      {"saved through a temporary file, nothing recorded", true, 0, "201", 0},
      {"saved in place, recorded", false, 1, "202", 1},  // the sub-kind of its type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfficeFileOperation::DestroyInstance();
    const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
    for (uint32_t count = 0; count < c.recorded; ++count) {
      office->RecordOperation(kOfficeLineDocument, OperationsTest::kAliceProcess);
    }
    auto operation = Modified(c.throughTemporary);
    EXPECT_TRUE(WriteDataControlLine(*log, *operation));
    EXPECT_EQ(SubKindOfLastLine(), c.subKind);
    // The count left shows whether the line took a recorded operation from the registry.
    EXPECT_EQ(office->CountOf(kOfficeLineDocument, OperationsTest::kAliceProcess), c.left);
  }
}

}  // namespace
}  // namespace LogTest
