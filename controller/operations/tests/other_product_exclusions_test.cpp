// The exclusion test of operations: other products' and the system's noisy
// operations, and repeats of one operation within 200 ms.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/operations/kind_functions.h"
#include "controller/operations/other_product_exclusions.h"
#include "controller/operations/servicing_exclusions.h"
#include "controller/util/system/rdp_port.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/time/version_flag_cache.h"
#include "operations_test_support.h"

namespace {

using namespace Vexo::Controller;
using OperationsTest::Notified;

// The base SetUp already clears the repeat keys through Forget. Clearing again here, and before
// the base TearDown, keeps each test's repeat window empty at both ends.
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

// Each case decides only by kind, image and target. The conversion helper is excluded only for a
// tilde-named .doc, not for a .tmp or a name without the tilde. A subkey of the time service key
// is kept, while the key itself is dropped.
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
    // Without an event, Init did not parse the notification, and the exclusion answer would say
    // nothing about the rule.
    ASSERT_NE(operation->GetEvent(), nullptr) << c.name;
    EXPECT_EQ(IsOtherProductExclusion(*operation), c.excluded) << c.name;
  }
}

// The same creation by the same program within 200 ms is dropped; one
// 300 ms after is kept. A process creation is never a repeat.
TEST_F(OtherProductExclusionsTest, RepeatsWithin200MillisecondsAreDropped) {
  // Trace, with every image writer.exe: step 0 at t keeps report.doc; step 1 at t+150 is within
  // 200 ms of it and dropped; step 2 names another file. Step 3 lands at t+450, 300 ms after the
  // last report.doc check, so it is kept. The kind-0 steps are kept even 10 ms apart.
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
  // The operations' Init already entered their keys, so without this reset the first step would
  // count as a repeat of its own creation.
  ClearRepeatKeys();
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock.Advance(steps[i].advanceMs);
    EXPECT_EQ(IsRepeatedOperation(*operations[i]), steps[i].excluded) << steps[i].name;
  }
}

// The repeat window hashes its keys upper-cased; the key is handed to it as
// made, which gives the same hash only because upper-casing an upper-cased
// unit changes nothing, for every unit.
TEST(RepeatKeyCaseTest, UpperCasingTwiceMapsAsOnce) {
  std::u16string units;
  // A 32-bit counter lets the loop reach 0xFFFF and still stop, which a char16_t counter could
  // not.
  for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) units.push_back(static_cast<char16_t>(unit));
  const std::u16string once = ProcessLocale::ToUpper(units);
  const std::u16string twice = ProcessLocale::ToUpper(once);
  size_t differing = 0;
  for (size_t at = 0; at < once.size(); ++at) differing += once[at] != twice[at] ? 1 : 0;
  EXPECT_EQ(differing, 0u);
}

// Operations whose key texts differ only by case are one operation to the
// window; another kind or target is another.
TEST_F(OtherProductExclusionsTest, KeysThatDifferOnlyByCaseAreOneOperation) {
  // Each step comes 10 ms after the last, so every repeat falls inside the window and only the key
  // decides. The accented steps differ from the ASCII ones, so step 4 is new and step 5, its
  // upper-cased form, repeats it.
  struct Step {
    const char* name;
    uint32_t kind;
    std::u16string image;
    std::u16string target;
    bool repeat;
  } steps[] = {
      {"first write", 1, u"C:\\Tools\\writer.exe", u"C:\\Data\\Report.doc", false},
      {"image and target in other cases", 1, u"c:\\TOOLS\\Writer.EXE", u"c:\\data\\REPORT.DOC", true},
      {"another kind", 2, u"C:\\Tools\\writer.exe", u"C:\\Data\\Report.doc", false},
      {"another target", 1, u"C:\\Tools\\writer.exe", u"C:\\Data\\Report2.doc", false},
      {"non-ASCII letters in other cases", 1, u"C:\\Tools\\\u00e9crire.exe", u"C:\\\u00c9t\u00e9\\a.doc", false},
      {"the same, upper-cased", 1, u"C:\\TOOLS\\\u00c9CRIRE.EXE", u"C:\\\u00c9T\u00c9\\A.DOC", true},
  };
  std::vector<VexoPtr<COperationInfoBase>> operations;
  for (const Step& step : steps) {
    operations.push_back(Operation(Notified{.operationType = step.kind, .target = step.target, .image = step.image}));
    ASSERT_NE(operations.back()->GetEvent(), nullptr) << step.name;
  }
  ClearRepeatKeys();
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock.Advance(10);
    EXPECT_EQ(IsRepeatedOperation(*operations[i]), steps[i].repeat) << steps[i].name;
  }
}

// The key is the kind formatted with six decimals, then the upper-cased image, then the target.
// For kind 1, w.exe and a.doc this gives "1.000000C:\TOOLS\W.EXEC:\DATA\A.DOC". For kinds 7, 8 and
// 6 in these folders, the target is cut to a folder fragment.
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
    // Each unit is narrowed to a char so a mismatch prints readably; the expected keys are all
    // ASCII.
    for (char16_t u : BuildRepeatKey(*operation)) got += static_cast<char>(u);
    for (char16_t u : c.key) want += static_cast<char>(u);
    EXPECT_EQ(got, want) << c.kind;
  }
}

// A name server written with the data it had is noise; changed data, or the
// same data on another interface, is kept.
TEST_F(OtherProductExclusionsTest, NameServerWritesAreExcludedOnlyWhenTheirDataRepeats) {
  // Steps are 1000 ms apart, so the 200 ms repeat window cannot drop them and only the registry
  // value memory decides. The key, the value name and the data together make a write new; a
  // DhcpNameServer value is remembered apart from NameServer.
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
  // The value memory is cleared before and after, so no other test's writes count as earlier data
  // here.
  ClearRegistryValueMemory();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock.Manual().Advance(1000);
    Vexo::Host::Testing::OLEventWriter record(12, 10001, OperationsTest::kAliceProcess);
    std::vector<uint8_t> data;
    // The data is written as little-endian UTF-16 with its terminating NUL, as item 0x24 raw
    // bytes; item 0x23 holds the value name and item 0x27 is written as 1.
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
    // A write counts as excluded exactly when Init answers kOperationNotHandled.
    EXPECT_EQ(status == kOperationNotHandled, step.excluded);
  }
  ClearRegistryValueMemory();
}

}  // namespace

namespace {

using Vexo::Host::Testing::OLEventWriter;

// Each code both makes its notification and is passed to Init, so it decides how Init reads the
// notification.
constexpr uint32_t kMitreCode = 0x200054;
constexpr uint32_t kRemediationCode = 0x00100030;
constexpr uint32_t kUrlDownloadCode = 0x200018;
constexpr uint32_t kSessionLoginCode = 0x20002E;
// Process 4 goes with the image "System" in the socket and attack cases.
constexpr uint64_t kSystemProcess = 4;

// What a behaviour (or MITRE) notification carries for the exclusion rules.
struct Behaviour {
  uint32_t kind = 1;
  std::u16string image = u"C:\\Tools\\tool.exe";
  std::u16string target = u"C:\\Data\\report.doc";
  uint64_t process = OperationsTest::kAliceProcess;
  uint32_t operationId = 10001;
  std::u16string valueName{};  // item 0x23
  std::u16string valueData{};  // item 0x24, a text written with its NUL
  uint32_t direction = 0;      // item 0x2D
  uint16_t firstPort = 0;      // item 0x28
  uint16_t secondPort = 0;     // item 0x29
  uint32_t item1B = 0;         // item 0x1B
  int64_t item0A = -1;         // item 0x0A; -1: not written
};

// For example, "ab" becomes 61 00 62 00 00 00, six bytes including the NUL.
std::vector<uint8_t> TextBytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : std::u16string(text) + u'\0') {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Items are written only when set. A value name always comes with item 0x27 = 1. Both port items
// are written, little-endian, whenever either port is non-zero, so port 443 becomes BB 01 and an
// unset partner becomes 00 00. Item 0x0A is written only when not negative. The event id is always
// 41.
VexoPtr<Vexo::Host::NotificationObject> BehaviourNotification(const Behaviour& what, uint32_t code) {
  OLEventWriter record(what.kind, what.operationId, what.process);
  if (!what.image.empty()) record.Text(Vexo::Host::Testing::kItemImagePath, what.image);
  if (!what.target.empty()) record.Text(Vexo::Host::Testing::kItemTargetPath, what.target);
  if (!what.valueName.empty()) record.Text(0x23, what.valueName).Number32(0x27, 1);
  if (!what.valueData.empty()) record.Raw(0x24, TextBytes(what.valueData));
  if (what.direction != 0) record.Number32(0x2D, what.direction);
  if (what.firstPort != 0 || what.secondPort != 0) {
    const uint8_t first[] = {static_cast<uint8_t>(what.firstPort), static_cast<uint8_t>(what.firstPort >> 8)};
    const uint8_t second[] = {static_cast<uint8_t>(what.secondPort), static_cast<uint8_t>(what.secondPort >> 8)};
    record.Raw(0x28, first).Raw(0x29, second);
  }
  if (what.item1B != 0) record.Number32(0x1B, what.item1B);
  if (what.item0A >= 0) record.Number32(0x0A, static_cast<uint32_t>(what.item0A));
  auto notification = Vexo::Host::NotificationObject::Make(code);
  notification->SetEventId(41);
  notification->SetBytes(u"OLEvent", record.Bytes());
  return notification;
}

// An operation initialised from `notification`; `status` receives Init's
// answer.
VexoPtr<COperationInfoBase> FromNotification(Vexo::Host::NotificationObject* notification, uint32_t code,
                                             uint32_t* status = nullptr) {
  // The operation is made with event 41 to match BehaviourNotification, and it is returned even
  // when Init refuses it.
  auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
  const uint32_t result = operation->Init(notification, code);
  if (status != nullptr) *status = result;
  return operation;
}

VexoPtr<COperationInfoBase> FromBehaviour(const Behaviour& what, uint32_t code = OperationsTest::kBehaviourCode,
                                          uint32_t* status = nullptr) {
  auto notification = BehaviourNotification(what, code);
  return FromNotification(notification.get(), code, status);
}

std::string Narrow(std::u16string_view text) {
  std::string narrow;
  // Each unit keeps only its low byte, which reproduces the text only for units below 0x100; the
  // keys compared here are ASCII.
  for (char16_t unit : text) narrow += static_cast<char>(unit);
  return narrow;
}

// The operations' machine with the agent installed, another security
// product's install folder in the registry, the maker's other products'
// folders and the programs the cases run.
class ExclusionRulesTest : public OperationsTest::OperationsTestBase {
 protected:
  // The base SetUp is not called: this repeats its steps on a larger machine, so the base's
  // machine scope is never made. The caches are reset before installing, so the other-product
  // folder, the RDP port and the version flags are read from this machine. The two registry values
  // give the agent's install folder and another security product's install folder.
  void SetUp() override {
    Forget();
    ResetCaches();
    m_rulesMachine = std::make_unique<Vexo::Os::SimMachineScope>(
        OperationsTest::OperationsMachine()
            .RegValue(Vexo::Os::HKLM, u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup", u"Path",
                      u"C:\\Program Files\\Vexo\\")
            .RegValue(Vexo::Os::HKLM, u"SOFTWARE\\ESET\\ESET Security\\CurrentVersion\\Info", u"InstallDir",
                      u"C:\\Program Files\\ESET\\ESET Security\\")
            .File(u"C:\\Tools\\tool.exe", "MZ")
            .File(u"C:\\Tools\\viewer.exe", "MZ")
            .File(u"C:\\Office\\winword.exe", "MZ")
            .Directory(u"C:\\Program Files (x86)\\Tarsk Direzoze\\Endpoint Agent\\Cache")
            .Directory(u"C:\\Program Files (x86)\\Tarsk Direzoze\\Endpoint Agent Data\\Logs")
            .Directory(u"C:\\Program Files\\Tarsk Direzoze\\Endpoint Agent\\Cache")
            .Install());
    CreateCanonizer(nullptr, nullptr);
    InitEventRegistries();
    InitOperationGlobals();
  }
  void TearDown() override {
    // The base TearDown frees the globals and canonizer and runs Forget; the caches are reset
    // after it, matching SetUp.
    OperationsTestBase::TearDown();
    ResetCaches();
  }
  static void ResetCaches() {
    ResetOtherProductFolderForTesting();
    ResetRdpPortForTesting();
    VersionFlagCache::ResetForTesting();
  }

 private:
  std::unique_ptr<Vexo::Os::SimMachineScope> m_rulesMachine;
};

TEST_F(ExclusionRulesTest, TheFixedListOfEachKind) {
  // The history knows processes 2200 and 2300 only by command line, so a service host is judged by
  // its -k group, and process 2400, which the history does not know, is kept.
  services.historyAvailable = true;
  services.historyCommandLines[2200] = u"C:\\Windows\\system32\\svchost.exe -k defragsvc";
  services.historyCommandLines[2300] = u"C:\\Windows\\system32\\svchost.exe -k netsvcs -p";
  const std::u16string svchost = u"C:\\Windows\\System32\\svchost.exe";
  const std::u16string dns = u"C:\\Windows\\System32\\dns.exe";
  const std::u16string managementService =
      u"C:\\Program Files (x86)\\Tarsk Direzoze\\Systems Management\\TDSysMgmtSvc.exe";
  const std::u16string managementLog = u"C:\\ProgramData\\Tarsk Direzoze\\Logs\\TDSysMgmtSvc.log";
  const std::u16string securityLog = u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\EventLog\\Security";
  struct Case {
    const char* name;
    Behaviour what;
    bool excluded;
  } cases[] = {
      // The agent's own helper modules, directly in its install folder.
      {"agent's helper module", {.image = u"\\\\?\\C:\\Program Files\\Vexo\\KVXAEInj64.dll"}, true},
      {"helper module's name in a subfolder", {.image = u"\\\\?\\C:\\Program Files\\Vexo\\bin\\KVXAEInj64.dll"}, false},
      // Another security product's service in its install folder.
      {"other product's service", {.image = u"C:\\Program Files\\ESET\\ESET Security\\ekrn.exe"}, true},
      {"same name elsewhere", {.image = u"C:\\Tools\\ekrn.exe"}, false},
      // Kind 8: the folders of the maker's other agent, by any other image.
      {"other agent's folder",
       {.kind = 8, .target = u"C:\\Program Files (x86)\\Tarsk Direzoze\\Endpoint Agent\\Cache"},
       true},
      {"other agent's data folder",
       {.kind = 8, .target = u"C:\\Program Files (x86)\\Tarsk Direzoze\\Endpoint Agent Data\\Logs"},
       true},
      {"the 64-bit program folder",
       {.kind = 8, .target = u"C:\\Program Files\\Tarsk Direzoze\\Endpoint Agent\\Cache"},
       false},
      {"browser decides alone",
       {.kind = 8,
        .image = u"C:\\Chrome\\chrome.exe",
        .target = u"C:\\Program Files (x86)\\Tarsk Direzoze\\Endpoint Agent\\Cache"},
       false},
      {"office helper's solution packages",
       {.kind = 8,
        .image = u"C:\\Office\\sdxhelper.exe",
        .target = u"C:\\Users\\alice\\AppData\\Local\\Microsoft\\Office\\SolutionPackages\\x"},
       true},
      // Kinds 10 and 50: the defragmenter's service host, the management
      // service's log.
      {"defragmenter's service host", {.kind = 50, .image = svchost, .process = 2200}, true},
      {"another service host", {.kind = 50, .image = svchost, .process = 2300}, false},
      {"a service host the history does not know", {.kind = 50, .image = svchost, .process = 2400}, false},
      {"management service's log", {.kind = 50, .image = managementService, .target = managementLog}, true},
      {"management service's other file", {.kind = 50, .image = managementService}, false},
      // Kinds 47 and 48: the management service's log.
      {"log closed modified", {.kind = 47, .image = managementService, .target = managementLog}, true},
      {"log closed read", {.kind = 48, .image = managementService, .target = managementLog}, true},
      {"that log by another program", {.kind = 47, .target = managementLog}, false},
      // The security event log's key: the registry action decides without
      // a value name; its access rights are always kept.
      {"security log key, action 3", {.kind = 11, .image = svchost, .target = securityLog, .operationId = 30003}, true},
      {"security log key, action 0",
       {.kind = 11, .image = svchost, .target = securityLog, .operationId = 30001},
       false},
      {"security log's access rights",
       {.kind = 12, .image = svchost, .target = securityLog, .valueName = u"CustomSD"},
       false},
      {"security log's size", {.kind = 12, .image = svchost, .target = securityLog, .valueName = u"MaxSize"}, true},
      {"security log's file", {.kind = 12, .image = svchost, .target = securityLog, .valueName = u"File"}, true},
      // Kind 24: sockets of the system's services and the maker's products.
      {"System's socket",
       {.kind = 24,
        .image = u"System",
        .target = u"",
        .process = kSystemProcess,
        .direction = 2,
        .firstPort = 443,
        .secondPort = 50000},
       true},
      {"System's remote-desktop socket",
       {.kind = 24,
        .image = u"System",
        .target = u"",
        .process = kSystemProcess,
        .direction = 1,
        .firstPort = 50000,
        .secondPort = 3389},
       false},
      {"service host's socket",
       {.kind = 24, .image = svchost, .target = u"", .direction = 2, .firstPort = 443, .secondPort = 3389},
       true},
      {"service host's remote-desktop socket",
       {.kind = 24, .image = svchost, .target = u"", .direction = 1, .firstPort = 50000, .secondPort = 3389},
       false},
      {"service host outside the system folder",
       {.kind = 24, .image = u"C:\\Tools\\svchost.exe", .target = u"", .direction = 2, .firstPort = 443},
       false},
      {"DNS server's socket",
       {.kind = 24, .image = dns, .target = u"", .direction = 1, .firstPort = 50000, .secondPort = 53},
       true},
      {"DNS server's query on port 53",
       {.kind = 24, .image = dns, .target = u"", .direction = 2, .firstPort = 50000, .secondPort = 53},
       false},
      {"other agent's service socket",
       {.kind = 24,
        .image = u"C:\\Program Files (x86)\\Tarsk Direzoze\\Endpoint Agent\\TDEndpointSvc.exe",
        .target = u"",
        .direction = 2,
        .firstPort = 443},
       true},
      {"management service's socket",
       {.kind = 24, .image = managementService, .target = u"", .direction = 2, .firstPort = 443},
       true},
      {"another program's socket", {.kind = 24, .target = u"", .direction = 2, .firstPort = 443}, false},
      // Kind 76: the System process, or a directory.
      {"attack reported on the System process", {.kind = 76, .image = u"System", .process = kSystemProcess}, true},
      {"attack reported on a directory", {.kind = 76, .target = u"C:\\Data"}, true},
      {"attack reported on a file", {.kind = 76, .target = u"C:\\Data\\report.doc"}, false},
  };
  for (const Case& c : cases) {
    auto operation = FromBehaviour(c.what);
    // Each case checks only the exclusion answer of an operation whose Init produced an event.
    ASSERT_NE(operation->GetEvent(), nullptr) << c.name;
    EXPECT_EQ(IsOtherProductExclusion(*operation), c.excluded) << c.name;
  }
}

// A compound file opened again by the same program is dropped; the first
// open, another file or another program is kept. Opens of data-control
// files (kind 50) are not counted.
TEST_F(ExclusionRulesTest, ARepeatedCompoundOpenIsExcluded) {
  // Trace: the first winword open of report.doc is kept and the second dropped. marked.doc and
  // viewer.exe each make a new pair. The kind-50 open of report.doc is not counted as a repeat.
  struct Step {
    const char* name;
    uint32_t kind;
    std::u16string image;
    std::u16string target;
    bool excluded;
  } steps[] = {
      {"first open", 10, u"C:\\Office\\winword.exe", u"C:\\Data\\report.doc", false},
      {"the same open again", 10, u"C:\\Office\\winword.exe", u"C:\\Data\\report.doc", true},
      {"another file", 10, u"C:\\Office\\winword.exe", u"C:\\Data\\marked.doc", false},
      {"another program", 10, u"C:\\Tools\\viewer.exe", u"C:\\Data\\report.doc", false},
      {"a data-control open of the same", 50, u"C:\\Office\\winword.exe", u"C:\\Data\\report.doc", false},
  };
  std::vector<VexoPtr<COperationInfoBase>> operations;
  for (const Step& step : steps) {
    operations.push_back(FromBehaviour({.kind = step.kind, .image = step.image, .target = step.target}));
    ASSERT_NE(operations.back()->GetEvent(), nullptr) << step.name;
  }
  // Made again: the opens seen while the operations were made are forgotten.
  InitOperationGlobals();
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(IsOtherProductExclusion(*operations[i]), steps[i].excluded) << steps[i].name;
  }
}

// Remediation actions of action 5 or with a result, MITRE creations the
// driver marks and MITRE changes of a directory are dropped before analysis.
TEST_F(ExclusionRulesTest, RemediationAndMitreFileOperationsAreDropped) {
  // Action 5 is dropped whatever the result; any other action is dropped only with a non-zero
  // result.
  struct Remediation {
    const char* name;
    uint32_t action;
    uint32_t result;
    bool dropped;
  } remediations[] = {
      {"action 5", 5, 0, true},
      {"another action with a result", 3, 1, true},
      {"another action without a result", 3, 0, false},
  };
  for (const Remediation& r : remediations) {
    // Each notification comes 1000 ms after the last, so the 200 ms repeat window takes no part in
    // the result.
    clock.Advance(1000);  // apart from the repeat window
    auto notification = Vexo::Host::NotificationObject::Make(kRemediationCode);
    notification->SetNumber(u"ActionID", r.action);
    notification->SetNumber(u"ProcessPID", OperationsTest::kAliceProcess);
    notification->SetNumber(u"Result", r.result);
    uint32_t status = 0;
    auto operation = FromNotification(notification.get(), kRemediationCode, &status);
    // A remediation notification always becomes kind 83, whatever action it reports.
    ASSERT_EQ(operation->GetKind(), 83u) << r.name;
    EXPECT_EQ(status == kOperationNotHandled, r.dropped) << r.name;
  }

  struct Mitre {
    const char* name;
    Behaviour what;
    bool dropped;
  } mitres[] = {
      {"creation marked by the driver", {.kind = 201, .item1B = 1}, true},
      {"creation with another mark", {.kind = 201, .item1B = 2}, false},
      {"change of a directory", {.kind = 202, .target = u"C:\\Data"}, true},
      {"change of a file", {.kind = 202, .target = u"C:\\Data\\report.doc"}, false},
  };
  for (const Mitre& m : mitres) {
    clock.Advance(1000);
    uint32_t status = 0;
    auto operation = FromBehaviour(m.what, kMitreCode, &status);
    ASSERT_EQ(operation->GetKind(), m.what.kind) << m.name;
    EXPECT_EQ(status == kOperationNotHandled, m.dropped) << m.name;
  }
}

// Only operation id 0x2717 writes the traced line; a deletion with any other id, such as 10006,
// writes none.
TEST_F(ExclusionRulesTest, ADeletionOfSubCode0x2717IsTraced) {
  OperationsTest::OperationTraceLines traces;
  FromBehaviour({.kind = 6, .target = u"C:\\Data\\old.exe", .operationId = 10006});
  EXPECT_EQ(traces.Count("sub-code 0x2717"), 0u);
  FromBehaviour({.kind = 6, .target = u"C:\\Data\\gone.exe", .operationId = 0x2717});
  EXPECT_EQ(traces.Count("sub-code 0x2717"), 1u);
}

// In these registry keys, the trailing number after the value name depends on the data: other data
// gives another number and no data gives none. The upgrade host's keys are cut to their hive
// prefix, and the monitored file's item 10 is appended in decimal when present.
TEST_F(ExclusionRulesTest, TheRepeatKeyOfEachKind) {
  const std::u16string runKey =
      u"\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::u16string setupHost = u"C:\\$WINDOWS.~BT\\Sources\\SetupHost.exe";
  struct Case {
    const char* name;
    Behaviour what;
    std::string key;
  } cases[] = {
      // Registry values: the key, the value name and the CRC-32 of the data.
      {"monitored value with data",
       {.kind = 33, .target = runKey, .valueName = u"Updater", .valueData = u"C:\\Tools\\a.exe"},
       "33.000000C:\\TOOLS\\TOOL.EXE\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\SOFTWARE\\MICROSOFT\\WINDOWS\\"
       "CURRENTVERSION\\RUNUPDATER4251459176"},
      {"monitored value, other data",
       {.kind = 33, .target = runKey, .valueName = u"Updater", .valueData = u"C:\\Tools\\b.exe"},
       "33.000000C:\\TOOLS\\TOOL.EXE\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\SOFTWARE\\MICROSOFT\\WINDOWS\\"
       "CURRENTVERSION\\RUNUPDATER2331430040"},
      {"monitored value without data",
       {.kind = 33, .target = runKey, .valueName = u"Updater"},
       "33.000000C:\\TOOLS\\TOOL.EXE\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\SOFTWARE\\MICROSOFT\\WINDOWS\\"
       "CURRENTVERSION\\RUNUPDATER"},
      {"autorun value",
       {.kind = 69, .target = runKey, .valueName = u"Updater", .valueData = u"C:\\Tools\\a.exe"},
       "69.000000C:\\TOOLS\\TOOL.EXE\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\SOFTWARE\\MICROSOFT\\WINDOWS\\"
       "CURRENTVERSION\\RUNUPDATER4251459176"},
      {"executable value",
       {.kind = 12, .target = runKey, .valueName = u"Updater", .valueData = u"C:\\Tools\\b.exe"},
       "12.000000C:\\TOOLS\\TOOL.EXE\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\SOFTWARE\\MICROSOFT\\WINDOWS\\"
       "CURRENTVERSION\\RUNUPDATER2331430040"},
      {"upgrade's machine key",
       {.kind = 69,
        .image = setupHost,
        .target = u"\\REGISTRY\\MACHINE\\SOFTWARE\\X",
        .valueName = u"V",
        .valueData = u"1"},
       "69.000000C:\\$WINDOWS.~BT\\SOURCES\\SETUPHOST.EXE\\REGISTRY\\MACHINE\\"},
      {"upgrade's mounted hive",
       {.kind = 33,
        .image = setupHost,
        .target = u"\\REGISTRY\\A\\{d3fc64c3-d736-1a09-4e08-be7e86bc0dde}\\Root\\InventoryApplicationFile\\x",
        .valueName = u"V"},
       "33.000000C:\\$WINDOWS.~BT\\SOURCES\\SETUPHOST.EXE"
       "\\REGISTRY\\A\\{D3FC64C3-D736-1A09-4E08-BE7E86BC0DDE}\\ROOT\\"},
      // A monitored file: its target and item 10.
      {"monitored file with item 10",
       {.kind = 26, .target = u"C:\\Data\\report.doc", .item0A = 7},
       "26.000000C:\\TOOLS\\TOOL.EXEC:\\DATA\\REPORT.DOC7"},
      {"monitored file without it",
       {.kind = 26, .target = u"C:\\Data\\report.doc"},
       "26.000000C:\\TOOLS\\TOOL.EXEC:\\DATA\\REPORT.DOC"},
  };
  for (const Case& c : cases) {
    auto operation = FromBehaviour(c.what);
    ASSERT_NE(operation->GetEvent(), nullptr) << c.name;
    EXPECT_EQ(Narrow(BuildRepeatKey(*operation)), c.key) << c.name;
  }

  // A download: the target and the downloaded content's MD5.
  auto download = Vexo::Host::NotificationObject::Make(kUrlDownloadCode);
  const std::vector<uint8_t> md5 = {0x31, 0xd6, 0xce, 0x49, 0xc8, 0x50, 0x92, 0x02,
                                    0x45, 0xab, 0x9b, 0xb7, 0x73, 0x18, 0x80, 0x89};
  download->SetBytes(u"InterceptedMD5", md5);
  download->SetText(u"InterceptionURL", u"https://downloads.example.test/setup.exe");
  download->SetNumber(u"ProcessPID", OperationsTest::kAliceProcess);
  auto downloaded = FromNotification(download.get(), kUrlDownloadCode);
  ASSERT_EQ(downloaded->GetKind(), 16u);
  EXPECT_EQ(Narrow(BuildRepeatKey(*downloaded)), "16.000000<UNKNOWN>31D6CE49C850920245AB9BB773188089");

  // A session login: its action type and logon type in place of a target.
  auto login = Vexo::Host::NotificationObject::Make(kSessionLoginCode);
  // The login key has kind 59 and no image. The action type 0 and logon type 10 stand for the
  // target, formatted with six decimals as "0.000000" and "10.000000". The user name is left out
  // of the key.
  login->SetNumber(u"ActionType", 0);
  login->SetNumber(u"Type", 10);
  login->SetText(u"User", u"bob");
  auto logged = FromNotification(login.get(), kSessionLoginCode);
  ASSERT_EQ(logged->GetKind(), 59u);
  EXPECT_EQ(Narrow(BuildRepeatKey(*logged)), "59.0000000.00000010.000000");
}

// A value written again with new data is another operation; with the same
// data it is a repeat.
TEST_F(ExclusionRulesTest, ARegistryValueRewrittenWithNewDataIsNoRepeat) {
  const std::u16string runKey =
      u"\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  struct Step {
    const char* name;
    std::u16string value;
    std::u16string data;
    bool repeat;
  } steps[] = {
      {"first write", u"Updater", u"C:\\Tools\\a.exe", false},
      {"new data 50 ms later", u"Updater", u"C:\\Tools\\b.exe", false},
      {"the same data 50 ms later", u"Updater", u"C:\\Tools\\b.exe", true},
      {"another value with that data", u"Helper", u"C:\\Tools\\b.exe", false},
  };
  // Trace: steps are 50 ms apart. Step 1 changes the data and step 3 changes the value name, so
  // both are new. Step 2 matches step 1 within the window, so it repeats. The same holds for kind
  // 33 and kind 12.
  for (uint32_t kind : {33u, 12u}) {
    std::vector<VexoPtr<COperationInfoBase>> operations;
    for (const Step& step : steps) {
      operations.push_back(
          FromBehaviour({.kind = kind, .target = runKey, .valueName = step.value, .valueData = step.data}));
      ASSERT_NE(operations.back()->GetEvent(), nullptr) << step.name;
    }
    // The window is emptied after each kind's operations are made, and 1000 ms passes before the
    // next kind, so the two kinds do not affect each other.
    ClearRepeatKeys();
    for (size_t i = 0; i < std::size(steps); ++i) {
      clock.Advance(50);
      EXPECT_EQ(IsRepeatedOperation(*operations[i]), steps[i].repeat) << "kind " << kind << ": " << steps[i].name;
    }
    clock.Advance(1000);
  }
}

}  // namespace
