// The detection configuration file: read once from the install folder,
// deciphered with the key of the setting and deleted; leftovers of an
// earlier update deleted by their exact pattern; nothing read or deleted
// without an install folder. What a document gives: the detections with
// their effective actions, the notification codes the library consumes and
// builds events for, and the injector configuration the host is given.
#include <gtest/gtest.h>

// The test enciphers its own fixture with the low-level calls.
#include <openssl/blowfish.h>

#include <optional>
#include <string>
#include <vector>

#include "controller/util/config/install_path.h"
#include "ioa/controller/detection_config.h"
#include "ioa/controller/tests/controller_test_support.h"
#include "platform/maker/kvlcrypt/kvlcrypt.h"
#include "platform/os/files.h"
#include "platform/os/machine.h"

namespace Vexo::IoaController {
namespace {

using namespace Os;

const std::string kKey = "detection test key";
constexpr char16_t kSetupKey[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";
constexpr char16_t kFolder[] = u"C:\\Program Files (x86)\\Vexo\\";
const std::string kDocument = "<?xml version=\"1.0\"?><Detections><Det ID=\"40\"/></Detections>";

std::string Encipher(std::string plain) {
  const size_t count = 8 - plain.size() % 8;
  plain.append(count, static_cast<char>(count));
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(kKey.data()));
  for (size_t offset = 0; offset + 8 <= plain.size(); offset += 8) {
    auto* block = reinterpret_cast<unsigned char*>(plain.data() + offset);
    BF_ecb_encrypt(block, block, &schedule, BF_ENCRYPT);
  }
  return plain;
}

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class DetectionConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Controller::ResetInstallPathCacheForTesting();
    ASSERT_TRUE(KvlCryptSetDataFileKey(kKey.data(), kKey.size()));
  }
  void TearDown() override {
    KvlCryptResetDataFileSettings();
    Controller::ResetInstallPathCacheForTesting();
  }
};

TEST_F(DetectionConfigTest, TheFileIsReadOnceDecipheredAndDeleted) {
  const std::u16string file = std::u16string(kFolder) + u"KVXIOADet.dat";
  auto machine =
      SimMachineBuilder().RegValue(HKLM, kSetupKey, u"Path", kFolder).File(file, Encipher(kDocument)).Install();
  DetectionConfig first;
  first.Load();
  EXPECT_EQ(first.DocumentText(), kDocument);
  EXPECT_FALSE(Exists(file));
  DetectionConfig second;
  second.Load();
  EXPECT_EQ(second.DocumentText(), "");
}

TEST_F(DetectionConfigTest, LeftoversAreDeletedByTheirPattern) {
  const std::u16string folder = kFolder;
  auto machine = SimMachineBuilder()
                     .RegValue(HKLM, kSetupKey, u"Path", kFolder)
                     .File(folder + u"kvxIOADet.dat_01", "x")
                     .File(folder + u"KVXIOADET.DAT_ab", "x")
                     .File(folder + u"kvxIOADet.dat", "x")
                     .File(folder + u"kvxIOADet.dat_123", "x")
                     .File(folder + u"kvxIOADet.dat.bak", "x")
                     .Install();
  DeleteLeftoverDetectionFiles();
  EXPECT_FALSE(Exists(folder + u"kvxIOADet.dat_01"));
  EXPECT_FALSE(Exists(folder + u"KVXIOADET.DAT_ab"));
  EXPECT_TRUE(Exists(folder + u"kvxIOADet.dat"));
  EXPECT_TRUE(Exists(folder + u"kvxIOADet.dat_123"));
  EXPECT_TRUE(Exists(folder + u"kvxIOADet.dat.bak"));
}

TEST_F(DetectionConfigTest, WithoutAnInstallFolderNothingIsReadOrDeleted) {
  // Files of those names elsewhere (the root of the drive) stay untouched.
  auto machine =
      SimMachineBuilder().File(u"C:\\KVXIOADet.dat", Encipher(kDocument)).File(u"C:\\kvxIOADet.dat_01", "x").Install();
  DetectionConfig config;
  config.Load();
  EXPECT_EQ(config.DocumentText(), "");
  DeleteLeftoverDetectionFiles();
  EXPECT_TRUE(Exists(u"C:\\KVXIOADet.dat"));
  EXPECT_TRUE(Exists(u"C:\\kvxIOADet.dat_01"));
}

// Four detections: one with its own action and process exceptions, one
// without an action, one switched off (Ignore) and one dumped; notifications
// for two detections with a notification code and one without; one
// decoration. Padding follows the document, as in the files the agent gets.
const std::string kRealDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DetectionSettings><Detections>"
    "<Det ID=\"40\" Action=\"Block\"><Exceptions>"
    "<Exception Action=\"Notify\" procnames=\"setup.exe|Tool.exe\"/>"
    "<Exception Action=\"Bogus\" procnames=\"ignored.exe\"/>"
    "</Exceptions></Det>"
    "<Det ID=\"26273919\"/>"
    "<Det ID=\"41\" Action=\"Ignore\"/>"
    "<Det ID=\"42\" Action=\"Dump\"/>"
    "</Detections><Notifications><Det ID=\"40\"/><Det ID=\"26273919\"/><Det ID=\"99999\"/></Notifications>"
    "<NotificationsDecoration><Det ID=\"42\"/></NotificationsDecoration></DetectionSettings>";

// Detection 0x0190E87F (26273919) has notification code 0x11020004;
// detection k of 1..66 has 0x11030000 + k; detection 99999 has none.
constexpr uint32_t kCodeOfDetection40 = 0x11030028;
constexpr uint32_t kCodeOfDetection42 = 0x1103002A;
constexpr uint32_t kCodeOf0190E87F = 0x11020004;
const std::string kRealInjectorText =
    "<InyectorConfig><Version>1</Version><Detections>"
    "<Det ID=\"40\" Action=\"Block\"><Exclusions>"
    "<Exclusion Action=\"Notify\" procnames=\"SETUP.EXE|TOOL.EXE\" ></Exclusion></Exclusions></Det>"
    "<Det ID=\"42\" Action=\"Dump\"></Det>"
    "<Det ID=\"26273919\" Action=\"Notify\"></Det>"
    "</Detections></InyectorConfig>";
const std::string kEmptyInjectorText = "<InyectorConfig><Version>1</Version><Detections></Detections></InyectorConfig>";

TEST_F(DetectionConfigTest, ADocumentGivesDetectionsCodesAndTheInjectorText) {
  const std::u16string file = std::u16string(kFolder) + u"KVXIOADet.dat";
  auto machine =
      SimMachineBuilder().RegValue(HKLM, kSetupKey, u"Path", kFolder).File(file, Encipher(kRealDocument)).Install();
  DetectionConfig config;
  config.Load();
  EXPECT_EQ(config.DocumentText(), kRealDocument);

  // Ignore entries are not kept; a detection without an action is notified.
  const DetectionRules& detections = config.Detections();
  ASSERT_EQ(detections.size(), 3u);
  EXPECT_EQ(detections.at(40).fileAction, Controller::kActionBlock);
  EXPECT_EQ(detections.at(40).effectiveAction, Controller::kActionBlock);
  EXPECT_EQ(detections.at(26273919).fileAction, Controller::kActionNotSet);
  EXPECT_EQ(detections.at(26273919).effectiveAction, Controller::kActionNotify);
  EXPECT_EQ(detections.at(42).effectiveAction, Controller::kActionDump);
  EXPECT_EQ(detections.count(41), 0u);

  // The codes ascend; a detection without a notification code adds none.
  EXPECT_EQ(config.CollectNotificationIds(), (std::vector<uint32_t>{kCodeOf0190E87F, kCodeOfDetection40}));
  EXPECT_EQ(config.DecorationIds(), (std::set<uint32_t>{kCodeOfDetection42}));
  EXPECT_EQ(config.InjectorText(), kRealInjectorText);
}

TEST_F(DetectionConfigTest, AMissingOrMalformedDocumentGivesTheInjectorTextOfNoDetections) {
  const std::u16string file = std::u16string(kFolder) + u"KVXIOADet.dat";
  // No file, a document cut short, and a text that is no document.
  const std::optional<std::string> contents[] = {std::nullopt, "<DetectionSettings><Detections>",
                                                 "not a document at all"};
  for (const std::optional<std::string>& content : contents) {
    SimMachineBuilder builder;
    builder.RegValue(HKLM, kSetupKey, u"Path", kFolder);
    if (content) builder.File(file, Encipher(*content));
    auto machine = builder.Install();
    DetectionConfig config;
    config.Load();
    EXPECT_TRUE(config.Detections().empty()) << content.value_or("(no file)");
    EXPECT_TRUE(config.CollectNotificationIds().empty());
    EXPECT_EQ(config.InjectorText(), kEmptyInjectorText);
    EXPECT_FALSE(Exists(file));
  }
}

// Through the exports: the library reads the file at initialisation, builds
// events for and subscribes to the document's codes, publishes the injector
// configuration at service start and follows the IOA switch.
class DetectionPublicationTest : public DetectionConfigTest {
 protected:
  static constexpr uint32_t kItemIoaEnabled = 0x01016002;
  static constexpr uint32_t kItemAgentVersion = 0x01012019;
  static constexpr uint32_t kItemInjectorConfiguration = 0x01016100;

  void Switch(bool on) {
    controller.Host().Config().SetBool(0, kItemIoaEnabled, on);
    controller.Host().Config().DeliverChange(0, kItemIoaEnabled);
  }
  // The publisher's calls, as "set <document>" and "withdraw".
  std::vector<std::string> PublisherCalls() {
    std::vector<std::string> calls;
    for (const Host::HostCall& call : controller.Host().Log().Calls()) {
      if (call.operation == "InjectorConfigPublisher::SetItem") {
        EXPECT_EQ(call.arguments, std::vector<int64_t>{kItemInjectorConfiguration});
        calls.push_back("set " + std::string(call.name.begin(), call.name.end()));
      } else if (call.operation == "InjectorConfigPublisher::WithdrawItem") {
        EXPECT_EQ(call.arguments, std::vector<int64_t>{kItemInjectorConfiguration});
        calls.push_back("withdraw");
      }
    }
    controller.Host().Log().Clear();
    return calls;
  }
  std::vector<uint32_t> FieldListCodes(bool removed) {
    std::vector<uint32_t> codes;
    for (const Host::HostCall& call : controller.Host().Log().CallsOf(
             removed ? "NotificationObjectService::RemoveFieldList" : "NotificationObjectService::RegisterFieldList")) {
      codes.push_back(static_cast<uint32_t>(call.arguments[0]));
    }
    return codes;
  }
  uint32_t DeliverCode(uint32_t code, uint64_t eventId) {
    auto notification = controller.MakeNotification(code, eventId);
    return controller.Deliver(notification.get());
  }

  Testing::LoadedController controller;
};

TEST_F(DetectionPublicationTest, TheHostGetsTheDocumentsCodesAndInjectorConfiguration) {
  const std::u16string file = std::u16string(kFolder) + u"KVXIOADet.dat";
  auto machine =
      SimMachineBuilder().RegValue(HKLM, kSetupKey, u"Path", kFolder).File(file, Encipher(kRealDocument)).Install();
  controller.Host().Config().SetText(0, kItemAgentVersion, u"03.20.00.0000");
  controller.Start();
  EXPECT_FALSE(Exists(file));

  // The document's codes get the injector's field list, with the injector
  // report.
  const std::vector<uint32_t> codes = FieldListCodes(false);
  ASSERT_GE(codes.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>(codes.end() - 5, codes.end()),
            (std::vector<uint32_t>{0x200027, 0x200076, kCodeOf0190E87F, kCodeOfDetection40, 0x1018001}));
  const auto lists = controller.Host().Objects().FieldLists();
  EXPECT_EQ(lists.at(kCodeOfDetection40), lists.at(0x1018001));
  EXPECT_EQ(lists.count(kCodeOfDetection42), 0u) << "a decoration is not consumed";

  EXPECT_EQ(PublisherCalls(), std::vector<std::string>{"set " + kRealInjectorText});
  EXPECT_EQ(controller.Host().Injector().Published(kItemInjectorConfiguration), kRealInjectorText);

  // The document's codes build events (queued); a code it does not name has
  // no event class.
  EXPECT_EQ(DeliverCode(kCodeOfDetection40, 1), 0u);
  EXPECT_EQ(DeliverCode(kCodeOfDetection42, 2), 0x80000000u);

  Switch(false);
  EXPECT_EQ(PublisherCalls(), std::vector<std::string>{"withdraw"});
  EXPECT_EQ(controller.Host().Injector().Published(kItemInjectorConfiguration), std::nullopt);
  Switch(true);
  EXPECT_EQ(PublisherCalls(), std::vector<std::string>{"set " + kRealInjectorText});

  // The stop removes the document's codes first among the second
  // generation's own.
  controller.PreStopAndFinalize();
  const std::vector<uint32_t> removed = FieldListCodes(true);
  ASSERT_GE(removed.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>(removed.end() - 5, removed.end()),
            (std::vector<uint32_t>{kCodeOf0190E87F, kCodeOfDetection40, 0x200027, 0x200076, 0x1018001}));
  EXPECT_TRUE(PublisherCalls().empty());
}

TEST_F(DetectionPublicationTest, StartingSwitchedOffWithdrawsAndOlderAgentsNeitherPublishNorRead) {
  const std::u16string file = std::u16string(kFolder) + u"KVXIOADet.dat";
  {
    auto machine =
        SimMachineBuilder().RegValue(HKLM, kSetupKey, u"Path", kFolder).File(file, Encipher(kRealDocument)).Install();
    controller.Host().Config().SetText(0, kItemAgentVersion, u"03.20.00.0000");
    controller.Host().Config().SetBool(0, kItemIoaEnabled, false);
    controller.Start();
    EXPECT_EQ(PublisherCalls(), std::vector<std::string>{"withdraw"});
    controller.PreStopAndFinalize();
  }
  auto machine =
      SimMachineBuilder().RegValue(HKLM, kSetupKey, u"Path", kFolder).File(file, Encipher(kRealDocument)).Install();
  controller.Host().Config().SetText(0, kItemAgentVersion, u"03.19.00.0000");
  controller.Host().Config().SetBool(0, kItemIoaEnabled, true);
  controller.Start();
  Switch(false);
  Switch(true);
  EXPECT_TRUE(PublisherCalls().empty());
  EXPECT_TRUE(Exists(file)) << "below 03.20.00.0000 the file is not read";
  EXPECT_EQ(controller.Host().Objects().FieldLists().count(kCodeOfDetection40), 0u);
}

}  // namespace
}  // namespace Vexo::IoaController
