// The antivirus rule of on-access opens: an office program (image record
// trusted) that opens a file a tracked process wrote leaves its process key
// and the document's canonical path in the opened-document map.
#include <gtest/gtest.h>

#include "controller/operations/operation_av.h"
#include "controller/util/channels/locked_id_text_map.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using Vexo::Controller::COperationInfoAV;
using Vexo::Controller::LockedIdTextMap;

class OpenedDocumentRuleTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    LockedIdTextMap::CreateInstance();
  }
  void TearDown() override {
    LockedIdTextMap::DestroyInstance();
    OperationsTestBase::TearDown();
  }
};

TEST_F(OpenedDocumentRuleTest, OfficeProgramsOpeningTrackedWritesAreRemembered) {
  struct Case {
    const char* name;
    std::u16string image;
    uint8_t imageState;
    uint64_t documentFlags;
    bool remembered;
  };
  const Case cases[] = {
      {"excel", u"C:\\Office\\excel.exe", 1, 0x10, true},
      {"EXCEL in capitals", u"C:\\Office\\EXCEL.EXE", 1, 0x10, true},
      {"winword", u"C:\\Office\\WinWord.exe", 1, 0x10, true},
      {"a document no tracked process wrote", u"C:\\Office\\excel.exe", 1, 0, false},
      {"an office image not trusted", u"C:\\Office\\excel.exe", 0, 0x10, false},
      {"another program", u"C:\\Windows\\notepad.exe", 1, 0x10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Manual().Advance(1000);
    LockedIdTextMap::Instance()->Remove(kAliceProcess);
    // The records outlive the operation, which reads them when released.
    FakeRecord image{.state = c.imageState};
    FakeRecord document{.flags = c.documentFlags};
    auto operation = VexoPtr<COperationInfoAV>::Adopt(new COperationInfoAV(41, true, true));
    auto notification = Notification({.operationType = 64, .target = u"C:\\Data\\report.doc", .image = c.image});
    operation->Init(notification.get(), kBehaviourCode);
    ASSERT_NE(operation->GetEvent(), nullptr);
    operation->SetProcessRecord(image.AsFile(), true);
    operation->SetObjectRecord(document.AsFile(), true);
    EXPECT_EQ(operation->OnAccessOpenRule(), 0u);
    EXPECT_EQ(LockedIdTextMap::Instance()->Contains(kAliceProcess), c.remembered);
  }
}

}  // namespace
}  // namespace OperationsTest
