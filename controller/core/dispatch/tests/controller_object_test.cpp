// The controller object's test of a notification's hashes against the hash
// knowledge: the hashes the notification carries first, the file's for the
// ones still missing, the MD5 table before the SHA-256 table.
#include "controller/core/dispatch/controller_object.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "controller/core/shared/library_state.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/rules/behavior_r15.h"
#include "controller/util/config/install_path.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "controller/util/tests/config_manager_scope.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Controller {
namespace {

constexpr char kFileBytes[] = "twelve bytes";  // C:\Data\report.doc of the test machine

// The output vector is sized by EVP_MD_size, 16 bytes for MD5 and 32 for SHA-256 and BLAKE2s-256;
// the length written back is not checked.
std::vector<uint8_t> Digest(const EVP_MD* type) {
  std::vector<uint8_t> digest(EVP_MD_size(type));
  unsigned int length = 0;
  // sizeof minus one leaves out the string's terminating null, so the digest covers exactly the
  // twelve bytes the file holds.
  EVP_Digest(kFileBytes, sizeof kFileBytes - 1, digest.data(), &length, type, nullptr);
  return digest;
}

// Lower-case hex, high nibble first: byte 0x4F becomes 4f, so a 16-byte MD5 gives 32 characters,
// the same length as otherMd5, and a SHA-256 gives 64.
std::u16string HexText(const std::vector<uint8_t>& bytes) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

class NotificationHashTest : public OperationsTest::OperationsTestBase {
 protected:
  // The item store backs the configuration manager before the controller is built, so the
  // controller reads this store; AwaitWaiters(4) must see four waiters on the manual clock before
  // any test runs.
  void SetUp() override {
    OperationsTestBase::SetUp();
    m_store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    m_scope = std::make_unique<UtilTest::ConfigManagerScope>(m_store.get());
    controller = std::make_unique<COrlendaControllerR15>();
    ASSERT_TRUE(clock.Manual().AwaitWaiters(4));
  }
  // The controller goes before the configuration scope it was built with.
  void TearDown() override {
    controller.reset();
    m_scope.reset();
    OperationsTestBase::TearDown();
  }
  // The known-hash tables as configured.
  void Know(std::vector<std::u16string> md5s, std::vector<std::u16string> sha256s) {
    // Both lists are written and then both tables of the process-wide cache are reloaded, so each
    // case sees only its own lists and none left over from the previous case.
    m_store->SetTextList(kItemKnownMd5List, std::move(md5s));
    m_store->SetTextList(kItemKnownSha256List, std::move(sha256s));
    TheHashKnowledgeCache()->Reload(kItemKnownMd5List);
    TheHashKnowledgeCache()->Reload(kItemKnownSha256List);
  }

  const std::vector<uint8_t> md5 = Digest(EVP_md5());
  // BLAKE2s is only ever carried in notifications; no configured list holds it, so it never
  // decides a case on its own.
  const std::vector<uint8_t> blake2s = Digest(EVP_blake2s256());
  const std::vector<uint8_t> sha256 = Digest(EVP_sha256());
  std::unique_ptr<COrlendaController> controller;

 private:
  VexoPtr<UtilTest::ItemStore> m_store;
  std::unique_ptr<UtilTest::ConfigManagerScope> m_scope;
};

TEST_F(NotificationHashTest, CarriedHashesThenTheFile) {
  const std::u16string fileMd5 = HexText(md5);
  const std::u16string fileSha256 = HexText(sha256);
  const std::u16string otherMd5(32, u'a');
  const std::u16string otherSha256(64, u'b');
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> wrongMd5(16, 0x11);
  const std::vector<uint8_t> shortMd5(8, 0x11);
  struct Case {
    const char* what;
    std::vector<std::u16string> md5s;
    std::vector<std::u16string> sha256s;
    std::vector<uint8_t> md5Value;  // empty: not carried
    std::vector<uint8_t> blake2sValue;
    std::vector<uint8_t> sha256Value;
    std::u16string path;  // empty: not carried
    bool known;
  } cases[] = {
      {"nothing configured", {}, {}, md5, blake2s, sha256, u"C:\\Data\\report.doc", false},
      {"carried MD5 known, the file is not read", {fileMd5}, {}, md5, none, none, u"C:\\Data\\missing.doc", true},
      {"carried MD5 unknown", {otherMd5}, {}, md5, blake2s, none, u"C:\\Data\\report.doc", false},
      {"carried MD5 wins over the file", {fileMd5}, {}, wrongMd5, blake2s, none, u"C:\\Data\\report.doc", false},
      {"MD5 of the file", {fileMd5}, {}, none, none, none, u"C:\\Data\\report.doc", true},
      {"MD5 of another size: the file's", {fileMd5}, {}, shortMd5, none, none, u"C:\\Data\\report.doc", true},
      {"MD5 missing, no path", {fileMd5}, {}, none, none, none, u"", false},
      {"MD5 missing, file missing", {fileMd5}, {}, none, none, none, u"C:\\Data\\missing.doc", false},
      {"carried SHA-256 known", {}, {fileSha256}, none, none, sha256, u"", true},
      {"SHA-256 of the file", {}, {fileSha256}, md5, none, none, u"C:\\Data\\report.doc", true},
      {"MD5 unknown, SHA-256 known", {otherMd5}, {fileSha256}, md5, none, none, u"C:\\Data\\report.doc", true},
      {"neither known", {otherMd5}, {otherSha256}, none, none, none, u"C:\\Data\\report.doc", false},
      {"SHA-256 missing and unreadable", {fileMd5}, {otherSha256}, md5, blake2s, none, u"", false},
  };
  for (const Case& c : cases) {
    Know(c.md5s, c.sha256s);
    auto notification = Host::NotificationObject::Make(0x10001C);
    if (!c.md5Value.empty()) notification->SetBytes(u"Md5", c.md5Value);
    if (!c.blake2sValue.empty()) notification->SetBytes(u"BLAKE2S", c.blake2sValue);
    if (!c.sha256Value.empty()) notification->SetBytes(u"SHA256", c.sha256Value);
    if (!c.path.empty()) notification->SetText(u"Path", c.path);
    EXPECT_EQ(controller->IsNotificationHashKnown(notification.get()), c.known) << c.what;
  }
}

TEST_F(NotificationHashTest, WithoutTheCacheNothingIsKnown) {
  Know({HexText(md5)}, {});
  auto notification = Host::NotificationObject::Make(0x10001C);
  notification->SetBytes(u"Md5", md5);
  EXPECT_TRUE(controller->IsNotificationHashKnown(notification.get()));
  // After the cache is destroyed the same notification is no longer known, and a null notification
  // is expected to give false as well.
  DestroyHashKnowledgeCache();
  EXPECT_FALSE(controller->IsNotificationHashKnown(notification.get()));
  EXPECT_FALSE(controller->IsNotificationHashKnown(nullptr));
}

// The trusted lists of the configuration store: read by the construction
// (the trusted paths with the agent's helper modules in its install folder)
// and again by a change of their item; a list that cannot be read stays as
// it was.
class TrustedListsTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kItemTrustedPaths = 0x01012014;
  static constexpr uint32_t kItemTrustedTargets = 0x01012015;

  // The install path comes from the registry value of the simulated machine, and the path cache is
  // reset on both sides so no other test's value is reused; the store and behaviour object are set
  // in the library state the controller reads at construction.
  void SetUp() override {
    ResetInstallPathCacheForTesting();
    Os::SimMachineBuilder machine;
    machine.RegValue(Os::HKLM, u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup", u"Path",
                     u"C:\\Program Files\\Vexo\\");
    m_machine = std::make_unique<Os::SimMachineScope>(machine.Install());
    m_store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    m_scope = std::make_unique<UtilTest::ConfigManagerScope>(m_store.get());
    ControllerLibrary().store = m_store.get();
    ControllerLibrary().behaviourObject = std::make_unique<CBehaviorR15>(m_store.get(), std::string());
  }
  // The controller is destroyed before the library state and store it was built with are cleared.
  void TearDown() override {
    controller.reset();
    ControllerLibrary().behaviourObject.reset();
    ControllerLibrary().store = nullptr;
    m_scope.reset();
    m_machine.reset();
    ResetInstallPathCacheForTesting();
  }

  Os::ScopedManualClock clock;
  VexoPtr<UtilTest::ItemStore> m_store;
  std::unique_ptr<COrlendaController> controller;

 private:
  std::unique_ptr<Os::SimMachineScope> m_machine;
  std::unique_ptr<UtilTest::ConfigManagerScope> m_scope;
};

TEST_F(TrustedListsTest, ReadAtConstructionAndAtEveryChangeOfTheirItem) {
  using Texts = std::vector<std::u16string>;
  const Texts modules = {u"C:\\Program Files\\Vexo\\KVXAEDump64.dll", u"C:\\Program Files\\Vexo\\KVXAEInj64.dll",
                         u"C:\\Program Files\\Vexo\\KVXAEInj32.dll"};
  const auto withModules = [&modules](Texts texts) {
    texts.insert(texts.end(), modules.begin(), modules.end());
    return texts;
  };
  m_store->SetTextList(kItemTrustedPaths, {u"C:\\Tools\\a.exe", u"", u"D:\\b.exe"});
  // At construction the empty entry is dropped and the three helper modules from the install
  // folder are appended after the configured paths, keeping their order.
  controller = std::make_unique<COrlendaControllerR15>();
  // Empty texts are left out; the target list's item is missing.
  EXPECT_EQ(controller->TrustedPaths(), withModules({u"C:\\Tools\\a.exe", u"D:\\b.exe"}));
  EXPECT_EQ(controller->TrustedTargets(), Texts{});

  m_store->SetTextList(kItemTrustedPaths, {u"E:\\c.exe"});
  m_store->SetTextList(kItemTrustedTargets, {u"F:\\t.exe"});
  // A change of the targets item reloads only the targets: the paths keep their construction value
  // although the store now holds E:\c.exe.
  controller->OnConfigChanged(0, kItemTrustedTargets);
  EXPECT_EQ(controller->TrustedTargets(), Texts{u"F:\\t.exe"});  // the targets have no modules
  EXPECT_EQ(controller->TrustedPaths(), withModules({u"C:\\Tools\\a.exe", u"D:\\b.exe"}));
  controller->OnConfigChanged(0, kItemTrustedPaths);
  EXPECT_EQ(controller->TrustedPaths(), withModules({u"E:\\c.exe"}));

  // Without the behaviour object no module is added.
  ControllerLibrary().behaviourObject.reset();
  // Once the behaviour object is gone, a reload gives the configured paths alone, with no modules
  // appended.
  controller->OnConfigChanged(0, kItemTrustedPaths);
  EXPECT_EQ(controller->TrustedPaths(), Texts{u"E:\\c.exe"});
}

}  // namespace
}  // namespace Vexo::Controller
