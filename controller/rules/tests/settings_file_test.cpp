// The detection-settings file of each generation read through the data-file
// reader from a staged install folder: parsed once, then deleted.
#include <gtest/gtest.h>

// The test enciphers its own fixtures with the low-level calls.
#include <openssl/blowfish.h>

#include <string>

#include "controller/rules/behaviour_hooks.h"
#include "controller/rules/tests/rules_test_support.h"
#include "controller/util/config/install_path.h"
#include "platform/maker/kvlcrypt/kvlcrypt.h"
#include "platform/os/files.h"
#include "platform/os/machine.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;

// SetUp installs this as the data-file key, so the reader can decipher the fixtures that Encipher
// produces with it.
const std::string kTestKey = "detection settings test key";
constexpr char16_t kSetupKey[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";
constexpr char16_t kFolder[] = u"C:\\Program Files\\Vexo\\";

// Pads with count bytes of value count, where count runs from 1 to 8. A 13-byte text gains 3 bytes
// of value 3, and a 16-byte text gains a whole block of eights. Each 8-byte block is then
// enciphered in place with Blowfish in ECB mode.
std::string Encipher(std::string plain) {
  const size_t count = 8 - plain.size() % 8;
  plain.append(count, static_cast<char>(count));
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(kTestKey.size()), reinterpret_cast<const unsigned char*>(kTestKey.data()));
  for (size_t offset = 0; offset + 8 <= plain.size(); offset += 8) {
    auto* block = reinterpret_cast<unsigned char*>(plain.data() + offset);
    BF_ecb_encrypt(block, block, &schedule, BF_ENCRYPT);
  }
  return plain;
}

class SettingsFileTest : public testing::Test {
 protected:
  // The install-path cache is cleared so that the folder comes from this test's simulated registry
  // value. The key is set before any behaviour object is made.
  void SetUp() override {
    ResetInstallPathCacheForTesting();
    ASSERT_TRUE(KvlCryptSetDataFileKey(kTestKey.data(), kTestKey.size()));
  }
  // Undoes both settings, so the next test starts with no data-file key and no cached folder.
  void TearDown() override {
    KvlCryptResetDataFileSettings();
    ResetInstallPathCacheForTesting();
  }
};

TEST_F(SettingsFileTest, EachGenerationReadsItsOwnFileOnce) {
  const std::string fixture = RulesTest::ReadFixture("detections_r15.xml");
  // false stands for the generation that reads KVXOLDet.dat and true for the one that reads
  // KVXOLDetINJ.dat. Both files get the same fixture, so only the checks on deletion show which
  // file was taken.
  for (const bool r16 : {false, true}) {
    const std::u16string own = std::u16string(kFolder) + (r16 ? u"KVXOLDetINJ.dat" : u"KVXOLDet.dat");
    const std::u16string other = std::u16string(kFolder) + (r16 ? u"KVXOLDet.dat" : u"KVXOLDetINJ.dat");
    auto machine = SimMachineBuilder()
                       .RegValue(HKLM, kSetupKey, u"Path", kFolder)
                       .File(own, Encipher(fixture))
                       .File(other, Encipher(fixture))
                       .Install();
    auto behaviour = CreateBehaviourObject(r16, nullptr, nullptr, "");
    ASSERT_NE(behaviour, nullptr);
    // Both generations expect the same 12 detections from the one fixture. Streaming r16 marks
    // which generation failed.
    EXPECT_EQ(behaviour->Detections().size(), 12u) << r16;
    // INVALID_FILE_ATTRIBUTES means the file no longer exists: the generation's own file is
    // deleted once it is parsed, while the other file stays.
    EXPECT_EQ(GetFileAttributesW(own.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(other.c_str()), INVALID_FILE_ATTRIBUTES);
    // The defaults of the behaviour switches are set with the file.
    EXPECT_TRUE(behaviour->BehaviourSwitch(4));
    EXPECT_TRUE(behaviour->BehaviourSwitch(kSwitchNtvdmCheck));
  }
}

// No settings file is staged, so the loading sequence finds nothing. Detections stay empty,
// detection 100 answers 255, and the NTVDM switch still reads on.
TEST_F(SettingsFileTest, MissingFileLeavesEveryActionUnset) {
  auto machine = SimMachineBuilder().RegValue(HKLM, kSetupKey, u"Path", kFolder).Install();
  auto behaviour = CreateBehaviourObject(false, nullptr, nullptr, "");
  behaviour->RunLoadingSequence();
  EXPECT_TRUE(behaviour->Detections().empty());
  EXPECT_EQ(behaviour->GetDetectionAction(100), 255);
  EXPECT_TRUE(behaviour->BehaviourSwitch(kSwitchNtvdmCheck));
}

}  // namespace
