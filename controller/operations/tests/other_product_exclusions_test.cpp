// The exclusion test of operations: other products' and the system's noisy
// operations, and repeats of one operation within 200 ms.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "controller/operations/kind_functions.h"
#include "controller/operations/other_product_exclusions.h"
#include "controller/operations/servicing_exclusions.h"
#include "operations_test_support.h"

namespace {

using namespace Vexo::Controller;
using OperationsTest::Notified;

class OtherProductExclusionsTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    ClearRepeatKeys();
  }
  void TearDown() override {
    ClearRepeatKeys();
    OperationsTestBase::TearDown();
  }
};

TEST_F(OtherProductExclusionsTest, TheFixedListOfPrograms) {
  struct Case {
    const char* name;
    uint32_t kind;
    std::u16string image;
    std::u16string target;
    bool excluded;
  } cases[] = {
      {"conversion helper's temporary document", 1, u"C:\\Office\\LYNCHTMLCONV.EXE", u"C:\\Data\\~conv.doc", true},
      {"conversion helper's temporary file", 1, u"C:\\Office\\LYNCHTMLCONV.EXE", u"C:\\Data\\~conv.tmp", false},
      {"conversion helper, name without the tilde", 1, u"C:\\Office\\lynchtmlconv.exe", u"C:\\Data\\conv.doc", false},
      {"old java of the business application", 1, u"C:\\TF7\\java\\jre1.6\\bin\\javaw.exe", u"C:\\Data\\a.txt", true},
      {"other java", 1, u"C:\\Java\\bin\\javaw.exe", u"C:\\Data\\a.txt", false},
      {"browser's jump-list icons", 8, u"C:\\Chrome\\chrome.exe",
       u"C:\\Users\\alice\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\JumpListIcons", true},
      {"browser's other folder", 8, u"C:\\Chrome\\chrome.exe", u"C:\\Users\\alice\\Documents\\New", false},
      {"profile manager's folder", 8, u"C:\\Tools\\UserProfileManager.exe", u"C:\\Data\\New", true},
      {"transfer manager's file", 9, u"C:\\SAE\\TransferManager.exe", u"C:\\SAE\\TransferManager\\a.dat", true},
      {"transfer manager elsewhere", 9, u"C:\\SAE\\TransferManager.exe", u"C:\\Data\\a.dat", false},
      {"time service configuration key", 11, u"C:\\Windows\\System32\\svchost.exe",
       u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\W32Time\\Config", true},
      {"a subkey of it", 11, u"C:\\Windows\\System32\\svchost.exe",
       u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\W32Time\\Config\\Sub", false},
      {"background activity key", 12, u"C:\\Tools\\any.exe",
       u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002\\Services\\bam\\State", true},
      {"run key", 11, u"C:\\Tools\\any.exe",
       u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\x", false},
      {"class files of the IDE", 64, u"C:\\IDE\\bin\\netbeans.exe", u"C:\\Work\\Main.class", true},
      {"sources of the IDE", 64, u"C:\\IDE\\bin\\netbeans.exe", u"C:\\Work\\Main.java", false},
      {"an ordinary program", 1, u"C:\\Tools\\tool.exe", u"C:\\Data\\report.doc", false},
  };
  for (const Case& c : cases) {
    auto operation = Operation(Notified{.operationType = c.kind, .target = c.target, .image = c.image});
    ASSERT_NE(operation->GetEvent(), nullptr) << c.name;
    EXPECT_EQ(IsOtherProductExclusion(*operation), c.excluded) << c.name;
  }
}

// The same creation by the same program within 200 ms is dropped; one
// 300 ms after is kept. A process creation is never a repeat.
TEST_F(OtherProductExclusionsTest, RepeatsWithin200MillisecondsAreDropped) {
  struct Step {
    const char* name;
    uint32_t kind;
    std::u16string target;
    uint64_t advanceMs;
    bool excluded;
  } steps[] = {
      {"first creation", 1, u"C:\\Data\\report.doc", 0, false},
      {"repeat after 150 ms", 1, u"C:\\Data\\report.doc", 150, true},
      {"another file", 1, u"C:\\Data\\other.doc", 0, false},
      {"repeat 300 ms after the last", 1, u"C:\\Data\\report.doc", 300, false},
      {"process creation", 0, u"C:\\Tools\\tool.exe", 0, false},
      {"process creation again", 0, u"C:\\Tools\\tool.exe", 10, false},
  };
  // The operations are made first (their Init asks the test too), then
  // asked again in turn on an empty window.
  std::vector<VexoPtr<COperationInfoBase>> operations;
  for (const Step& step : steps) {
    operations.push_back(
        Operation(Notified{.operationType = step.kind, .target = step.target, .image = u"C:\\Tools\\writer.exe"}));
    ASSERT_NE(operations.back()->GetEvent(), nullptr) << step.name;
  }
  ClearRepeatKeys();
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock.Advance(steps[i].advanceMs);
    EXPECT_EQ(IsRepeatedOperation(*operations[i]), steps[i].excluded) << steps[i].name;
  }
}

TEST_F(OtherProductExclusionsTest, TheRepeatKeyNamesKindProgramAndTarget) {
  struct Case {
    uint32_t kind;
    std::u16string image;
    std::u16string target;
    std::u16string key;
  } cases[] = {
      {1, u"C:\\Tools\\w.exe", u"C:\\Data\\a.doc", u"1.000000C:\\TOOLS\\W.EXEC:\\DATA\\A.DOC"},
      {7, u"C:\\Windows\\System32\\wuauclt.exe", u"C:\\Windows\\SoftwareDistribution\\Download\\x.cab",
       u"7.000000C:\\WINDOWS\\SYSTEM32\\WUAUCLT.EXE\\WINDOWS|\\SOFTWAREDISTRIBUTION\\"},
      {8, u"C:\\Windows\\System32\\svchost.exe", u"C:\\Windows\\SoftwareDistribution\\New",
       u"8.000000C:\\WINDOWS\\SYSTEM32\\SVCHOST.EXE\\SOFTWAREDISTRIBUTION\\"},
      {6, u"C:\\Windows\\System32\\svchost.exe", u"C:\\Windows.old\\a.exe",
       u"6.000000C:\\WINDOWS\\SYSTEM32\\SVCHOST.EXE\\WINDOWS.OLD\\"},
  };
  for (const Case& c : cases) {
    auto operation = Operation(Notified{.operationType = c.kind, .target = c.target, .image = c.image});
    ASSERT_NE(operation->GetEvent(), nullptr);
    std::string got, want;
    for (char16_t u : BuildRepeatKey(*operation)) got += static_cast<char>(u);
    for (char16_t u : c.key) want += static_cast<char>(u);
    EXPECT_EQ(got, want) << c.kind;
  }
}

// A name server written with the data it had is noise; changed data, or the
// same data on another interface, is kept.
TEST_F(OtherProductExclusionsTest, NameServerWritesAreExcludedOnlyWhenTheirDataRepeats) {
  const std::u16string interfaceA =
      u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters\\Interfaces\\{A}";
  const std::u16string interfaceB =
      u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters\\Interfaces\\{B}";
  struct Step {
    const char* name;
    std::u16string key;
    std::u16string value;
    std::u16string data;
    bool excluded;
  } steps[] = {
      {"first write", interfaceA, u"NameServer", u"10.0.0.1", false},
      {"the same data again", interfaceA, u"NameServer", u"10.0.0.1", true},
      {"new data", interfaceA, u"NameServer", u"10.0.0.2", false},
      {"another interface", interfaceB, u"NameServer", u"10.0.0.2", false},
      {"the DHCP value of the first", interfaceA, u"DhcpNameServer", u"10.0.0.2", false},
      {"the DHCP value again", interfaceA, u"DhcpNameServer", u"10.0.0.2", true},
  };
  ClearRegistryValueMemory();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock.Manual().Advance(1000);
    Vexo::Host::Testing::OLEventWriter record(12, 10001, OperationsTest::kAliceProcess);
    std::vector<uint8_t> data;
    for (char16_t unit : step.data + u'\0') {
      data.push_back(static_cast<uint8_t>(unit));
      data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\System32\\svchost.exe")
        .Text(Vexo::Host::Testing::kItemTargetPath, step.key)
        .Text(0x23, step.value)
        .Raw(0x24, data)
        .Number32(0x27, 1);
    auto notification = Vexo::Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
    // The operation's own exclusion test asks the memory, once.
    const uint32_t status = operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    ASSERT_NE(operation->GetEvent(), nullptr);
    EXPECT_EQ(status == kOperationNotHandled, step.excluded);
  }
  ClearRegistryValueMemory();
}

}  // namespace
