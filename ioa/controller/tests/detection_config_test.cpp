// The detection configuration file: read once from the install folder,
// deciphered with the key of the setting and deleted; leftovers of an
// earlier update deleted by their exact pattern; nothing read or deleted
// without an install folder.
#include <gtest/gtest.h>

// The test enciphers its own fixture with the low-level calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <string>

#include "controller/util/config/install_path.h"
#include "ioa/controller/detection_config.h"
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
  auto machine = SimMachineBuilder().RegValue(HKLM, kSetupKey, u"Path", kFolder).File(file, Encipher(kDocument)).Install();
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
  auto machine = SimMachineBuilder()
                     .File(u"C:\\KVXIOADet.dat", Encipher(kDocument))
                     .File(u"C:\\kvxIOADet.dat_01", "x")
                     .Install();
  DetectionConfig config;
  config.Load();
  EXPECT_EQ(config.DocumentText(), "");
  DeleteLeftoverDetectionFiles();
  EXPECT_TRUE(Exists(u"C:\\KVXIOADet.dat"));
  EXPECT_TRUE(Exists(u"C:\\kvxIOADet.dat_01"));
}

}  // namespace
}  // namespace Vexo::IoaController
