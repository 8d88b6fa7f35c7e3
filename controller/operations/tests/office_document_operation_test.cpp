// Office programs deleting their own documents: the data-control deletion
// is counted in the Office file-operation registry instead of being looked
// at, and the registry answers for an operation's event.
#include <gtest/gtest.h>

#include <memory>

#include "controller/operations/operation_data_control.h"
#include "controller/rules/data_control_manager.h"
#include "controller/util/system/office_file_operations.h"
#include "host/config_service.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// Word's image in the long-path form; the machine below registers Word in that same folder.
constexpr char16_t kOfficeOpWord[] = u"\\\\?\\C:\\Program Files\\Office16\\WINWORD.EXE";

// The operations' machine with Word installed machine-wide.
class OfficeDocumentOperationTest : public OperationsTestBase {
 protected:
  // Builds its own machine, with Word's App Paths value and image added to the operations'
  // machine, before the canonizer, event registries and operation globals that follow it are set
  // up.
  void SetUp() override {
    Forget();
    m_officeMachine = std::make_unique<Vexo::Os::SimMachineScope>(
        OperationsMachine()
            .RegValue(Vexo::Os::HKLM, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\winword.exe", u"Path",
                      u"C:\\Program Files\\Office16\\")
            .File(u"C:\\Program Files\\Office16\\WINWORD.EXE", "MZ")
            .Install());
    CreateCanonizer(nullptr, nullptr);
    InitEventRegistries();
    InitOperationGlobals();
    // Drops the Office registry singleton so no counts carry over from an earlier test; the next
    // GetInstance gives a fresh one.
    OfficeFileOperation::DestroyInstance();
    // The discovery switch must be set before ReadDataControlConfiguration runs; the assertion
    // below confirms the manager read it.
    config->SetBool(0, 0x01012043, true);  // discovery
    manager = std::make_unique<CDataControlMngr>(static_cast<IConfigTransport*>(config.get()));
    manager->ReadDataControlConfiguration();
    InstallDataControlManager(manager.get());
    ASSERT_TRUE(manager->IsDiscoveryOn());
  }
  // Teardown runs in the reverse of setup: the manager is uninstalled before it is destroyed, and
  // the machine goes last so the base teardown still has it.
  void TearDown() override {
    InstallDataControlManager(nullptr);
    OfficeFileOperation::DestroyInstance();
    OperationsTestBase::TearDown();
    m_officeMachine.reset();
  }
  // Moves the manual clock on by 1000 before each deletion. The second test relies on two
  // identical deletions both being counted. Init's result comes back through fill.
  VexoPtr<COperationInfoBase> Deletion(const Notified& what, uint32_t* fill) {
    clock.Manual().Advance(1000);
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl(what.eventId, false, true));
    *fill = operation->Init(Notification(what).get(), kBehaviourCode);
    return operation;
  }

  VexoPtr<Vexo::Host::ConfigService> config = Vexo::Host::ConfigService::Create(nullptr);
  std::unique_ptr<CDataControlMngr> manager;

 private:
  std::unique_ptr<Vexo::Os::SimMachineScope> m_officeMachine;
};

TEST_F(OfficeDocumentOperationTest, DeletionsOfOwnDocumentsAreCountedNotLookedAt) {
  struct Case {
    const char* name;
    const char16_t* image;
    const char16_t* target;
    uint32_t fill;
    uint32_t count;
  };
  // Only Word deleting the .DOCX file is counted (count 1) and answered kOperationNotHandled. Word
  // deleting a spreadsheet, or another program deleting the document, goes through the normal path
  // with fill 0 and no count.
  const Case cases[] = {
      {"Word deleting its document", kOfficeOpWord, u"C:\\Data\\~WRL0001.DOCX", kOperationNotHandled, 1},
      {"Word deleting a spreadsheet", kOfficeOpWord, u"C:\\Data\\sums.xlsx", 0, 0},
      {"another program deleting a document", u"\\\\?\\C:\\Windows\\explorer.exe", u"C:\\Data\\~WRL0001.DOCX", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfficeFileOperation::DestroyInstance();
    const Notified what{.operationType = 49, .target = c.target, .image = c.image};
    // Starts at 1, so a 0 can only come from Init.
    uint32_t fill = 1;
    auto operation = Deletion(what, &fill);
    EXPECT_EQ(fill, c.fill);
    const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
    EXPECT_EQ(office->CountOf(c.target, kAliceProcess), c.count);
    // A take succeeds exactly when the deletion was counted.
    EXPECT_EQ(office->TakeOperation(*operation, false), c.count != 0);
  }
}

// The operation's questions go to its event: image path, object path,
// process key; a take consumes one count at a time.
TEST_F(OfficeDocumentOperationTest, TakeOperationConsumesTheEventsCounts) {
  const Notified what{.operationType = 49, .target = u"C:\\Data\\a.docx", .image = kOfficeOpWord};
  uint32_t fill = 1;
  auto first = Deletion(what, &fill);
  auto second = Deletion(what, &fill);
  const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
  ASSERT_EQ(office->CountOf(u"C:\\Data\\a.docx", kAliceProcess), 2u);
  // Takes are matched by the event's image, path and process key, not by the operation object. So
  // first can take both counts, and second then finds none left.
  EXPECT_TRUE(office->TakeOperation(*first, true));
  EXPECT_TRUE(office->TakeOperation(*first, true));
  EXPECT_FALSE(office->TakeOperation(*second, true));
  // Another process's operation on the same document has its own count.
  const Notified bobs{.operationType = 49,
                      .target = u"C:\\Data\\a.docx",
                      .image = kOfficeOpWord,
                      .processId = kBobProcess,
                      .eventId = 42};
  // Bob's deletion of the same document counts under his process key only; Alice's count stays at
  // 0 after her two takes.
  auto third = Deletion(bobs, &fill);
  EXPECT_EQ(office->CountOf(u"C:\\Data\\a.docx", kBobProcess), 1u);
  EXPECT_EQ(office->CountOf(u"C:\\Data\\a.docx", kAliceProcess), 0u);
}

}  // namespace
}  // namespace OperationsTest
