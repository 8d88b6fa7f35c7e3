// The library's registry monitoring rules and file rules through its
// exports: the registry rules' data file is read, deciphered and deleted at
// service start, and the filter variables reach the host's filter in their
// order: the registry keys, the no-delete extensions, their changes, and
// their withdrawal at pre-stop and finalisation.
#include <gtest/gtest.h>

#include <openssl/blowfish.h>

#include <string>
#include <vector>

#include "ioa/controller/tests/controller_test_support.h"
#include "platform/maker/kvlcrypt/blowfish.h"
#include "platform/os/files.h"
#include "platform/os/machine.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;
using Strings = std::vector<std::string>;

constexpr uint32_t kMonitoringRulesItemIoaEnabled = 0x01016002;
constexpr uint32_t kItemNoDeleteExtensions = 0x0101600C;
const std::string kMonitoringRulesKey = "registry rules test key";
constexpr char16_t kMonitoringRulesSetupKey[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";
constexpr char16_t kMonitoringRulesFolder[] = u"C:\\Program Files (x86)\\Vexo\\";
constexpr char16_t kRulesFile[] = u"C:\\Program Files (x86)\\Vexo\\KVXIOARegRules.dat";

// Whole blocks in ECB mode after PKCS#5 padding, as the data files come.
std::string MonitoringRulesEncipher(std::string plain) {
  plain.append(8 - plain.size() % 8, static_cast<char>(8 - plain.size() % 8));
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(kMonitoringRulesKey.size()),
             reinterpret_cast<const unsigned char*>(kMonitoringRulesKey.data()));
  for (size_t offset = 0; offset + 8 <= plain.size(); offset += 8) {
    auto* block = reinterpret_cast<unsigned char*>(plain.data() + offset);
    BF_ecb_encrypt(block, block, &schedule, BF_ENCRYPT);
  }
  return plain;
}

class MonitoringRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(KvlCryptSetDataFileKey(kMonitoringRulesKey.data(), kMonitoringRulesKey.size())); }
  void TearDown() override { KvlCryptResetDataFileSettings(); }

  // The filter-variable messages since the last call, as "op NAME value".
  Strings Messages() {
    Strings messages;
    for (const Host::FilterService::Message& message : controller.Host().Filter().Messages()) {
      messages.push_back((message.operation == 3 ? "clear " : "add ") + Text::Utf16ToUtf8(message.variable) +
                         (message.operation == 3 ? "" : " " + Text::Utf16ToUtf8(message.text)));
    }
    controller.Host().Filter().Clear();
    return messages;
  }

  LoadedController controller;
};

TEST_F(MonitoringRulesTest, RulesReachTheFilterInOrder) {
  const std::string document =
      "<?xml version=\"1.0\"?><RegRules><Version>12</Version><Rule>"
      "<RegRule Action=\"3\">HKLM\\SOFTWARE\\WOW6432Node\\Run|*</RegRule>"
      "<RegRule Action=\"3\">HKLM\\SOFTWARE\\Run|Other</RegRule>"
      "<RegRule Action=\"1\">HKU\\*\\Environment</RegRule>"
      "</Rule></RegRules>";
  const Os::SimMachineScope machine = Os::SimMachineBuilder()
                                          .NativeMachine(0x8664)
                                          .RegValue(Os::HKLM, kMonitoringRulesSetupKey, u"Path", kMonitoringRulesFolder)
                                          .File(kRulesFile, MonitoringRulesEncipher(document))
                                          .Install();
  controller.Host().Config().SetTextList(0, kItemNoDeleteExtensions, {u".docx", u"pdf"});
  controller.Start();
  EXPECT_EQ(Messages(), (Strings{"clear IOA_MONITORED_REG_KEYS", "add IOA_MONITORED_REG_KEYS HKLM\\SOFTWARE\\Run",
                                 "add IOA_MONITORED_REG_KEYS HKLM\\SOFTWARE\\Wow6432Node\\Run",
                                 "add IOA_MONITORED_REG_KEYS HKU\\*\\Environment", "clear IOA_NOPE_DELETE_EXTENSIONS",
                                 "add IOA_NOPE_DELETE_EXTENSIONS docx", "add IOA_NOPE_DELETE_EXTENSIONS pdf"}));
  // The data file is read once and deleted.
  EXPECT_EQ(Os::GetFileAttributesW(kRulesFile), Os::INVALID_FILE_ATTRIBUTES);

  // Switching IOA off withdraws the extensions; on again publishes them.
  controller.Host().Config().SetBool(0, kMonitoringRulesItemIoaEnabled, false);
  controller.Host().Config().DeliverChange(0, kMonitoringRulesItemIoaEnabled);
  EXPECT_EQ(Messages(), Strings{"clear IOA_NOPE_DELETE_EXTENSIONS"});
  controller.Host().Config().SetBool(0, kMonitoringRulesItemIoaEnabled, true);
  controller.Host().Config().DeliverChange(0, kMonitoringRulesItemIoaEnabled);
  EXPECT_EQ(Messages(), (Strings{"clear IOA_NOPE_DELETE_EXTENSIONS", "add IOA_NOPE_DELETE_EXTENSIONS docx",
                                 "add IOA_NOPE_DELETE_EXTENSIONS pdf"}));

  controller.PreStopAndFinalize();
  EXPECT_EQ(Messages(), (Strings{"clear IOA_MONITORED_REG_KEYS", "clear IOA_NOPE_DELETE_EXTENSIONS"}));
}

// A rule set that reports every registry change with its key.
Ioa::Testing::StreamWriter RegistryChangeRules() {
  constexpr uint32_t kRowOperation = 0;
  constexpr uint32_t kRowRegistryKey = 21;
  constexpr uint32_t kClassRegistry = 16;
  Ioa::Testing::StreamWriter stream;
  stream.VersionRecord(4);
  stream.ConditionRecord(1, Ioa::Testing::StreamWriter().Field(kRowOperation), 0x00, 0,
                         Ioa::Testing::StreamWriter().Varint(kClassRegistry));
  stream.RuleRecord("1", Ioa::Testing::WriteReportAction(MakeRuleId(9),
                                                         {Ioa::Testing::StreamWriter().Field(kRowRegistryKey)}));
  stream.EndRecord();
  return stream;
}

// Registry changes reach the rules only when a registry rule of action 3
// asks for them; key and value enumerations never do.
TEST_F(MonitoringRulesTest, RegistryRulesChooseTheRegistryEventsThatReachTheRules) {
  const std::string document =
      "<RegRules><Version>3</Version><Rule>"
      "<RegRule Action=\"3\">HKLM\\SOFTWARE\\*\\CurrentVersion\\Run|*</RegRule>"
      "<RegRule Action=\"1\">HKLM\\SYSTEM\\Audit</RegRule>"
      "</Rule></RegRules>";
  const Os::SimMachineScope machine = Os::SimMachineBuilder()
                                          .RegValue(Os::HKLM, kMonitoringRulesSetupKey, u"Path", kMonitoringRulesFolder)
                                          .File(kRulesFile, MonitoringRulesEncipher(document))
                                          .Install();
  controller.Start();
  ASSERT_EQ(controller.UpdateSignatures(RegistryChangeRules()), 0u);
  struct Case {
    uint32_t operationId;
    std::u16string_view key;
    bool reported;
  };
  const Case cases[] = {
      // clang-format off
      {30006, u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", true},
      {30006, u"HKLM\\SYSTEM\\Audit", false},         // a rule, but not of action 3
      {30006, u"HKLM\\SOFTWARE\\Other", false},       // no rule
      {30014, u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", false},  // an enumeration
      // clang-format on
  };
  uint64_t eventId = 100;
  for (const Case& c : cases) {
    controller.Host().Reports().Clear();
    const VexoPtr<Host::NotificationObject> notification = controller.MakeNotification(
        0x200054, ++eventId, OlEventBuilder(205, c.operationId, 3000).Text(0x03, c.key).Text(0x23, u"V").Record());
    controller.Deliver(notification.get());
    EXPECT_EQ(controller.Host().Reports().ReportCount(), c.reported ? 1u : 0u) << Text::Utf16ToUtf8(c.key);
  }
}

TEST_F(MonitoringRulesTest, WithoutTheDataFileOnlyTheExtensionsArePublished) {
  const Os::SimMachineScope machine =
      Os::SimMachineBuilder().RegValue(Os::HKLM, kMonitoringRulesSetupKey, u"Path", kMonitoringRulesFolder).Install();
  controller.Start();
  EXPECT_EQ(Messages(), Strings{"clear IOA_NOPE_DELETE_EXTENSIONS"});
  controller.PreStopAndFinalize();
  EXPECT_EQ(Messages(), Strings{"clear IOA_NOPE_DELETE_EXTENSIONS"});
}

}  // namespace
}  // namespace Vexo::IoaController
