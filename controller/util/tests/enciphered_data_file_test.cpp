// The data-file reader on a staged install folder: the container header,
// XML trimming, deletion after every read that opened the file, and no read
// at all without an install path. Fixtures are enciphered here with a test
// key.
#include <gtest/gtest.h>

// The test enciphers its own fixtures with the low-level calls.
#include <openssl/blowfish.h>

#include <cstdint>
#include <string>

#include "controller/util/config/enciphered_data_file.h"
#include "controller/util/config/install_path.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/maker/kvlcrypt/kvlcrypt.h"
#include "platform/os/files.h"
#include "platform/os/machine.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;

const std::string kTestKey = "data-file test key";
constexpr char16_t kSetupKey[] = u"SOFTWARE\\WOW6432Node\\Tarsk Direzoze\\Vexo Av\\Setup";
constexpr char16_t kFolder[] = u"C:\\Program Files\\Vexo\\";
constexpr char kName[] = "KVXOLEv.dat";

// Whole blocks enciphered in ECB mode; with padding, PKCS#5 first.
std::string Encipher(std::string plain, bool pad = true) {
  if (pad) {
    const size_t count = 8 - plain.size() % 8;
    plain.append(count, static_cast<char>(count));
  }
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(kTestKey.size()), reinterpret_cast<const unsigned char*>(kTestKey.data()));
  for (size_t offset = 0; offset + 8 <= plain.size(); offset += 8) {
    auto* block = reinterpret_cast<unsigned char*>(plain.data() + offset);
    BF_ecb_encrypt(block, block, &schedule, BF_ENCRYPT);
  }
  return plain;
}

std::string Decipher(std::string data) {
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(kTestKey.size()), reinterpret_cast<const unsigned char*>(kTestKey.data()));
  for (size_t offset = 0; offset + 8 <= data.size(); offset += 8) {
    auto* block = reinterpret_cast<unsigned char*>(data.data() + offset);
    BF_ecb_encrypt(block, block, &schedule, BF_DECRYPT);
  }
  return data;
}

// The container header for `name`: "MZPE", 142 bytes, the name and its NUL,
// then `extra` bytes.
std::string Header(const std::string& name, size_t extra) {
  std::string header = "MZPE";
  header.append(142, '\x11');
  header += name;
  header += '\0';
  header.append(extra, '\x22');
  return header;
}

std::u16string InFolder(const char* name) {
  std::u16string path = kFolder;
  for (const char* unit = name; *unit != '\0'; ++unit) {
    path += static_cast<char16_t>(*unit);
  }
  return path;
}

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Reads the file and answers the text, or "(null)"; frees the block.
std::string Read(const char* name, uint32_t extra) {
  char* text = ReadEncipheredDataFile(name, extra);
  if (text == nullptr) {
    return "(null)";
  }
  std::string copy(text);
  Pfree(text);
  return copy;
}

class EncipheredDataFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetInstallPathCacheForTesting();
    ASSERT_TRUE(KvlCryptSetDataFileKey(kTestKey.data(), kTestKey.size()));
  }
  void TearDown() override {
    KvlCryptResetDataFileSettings();
    ResetInstallPathCacheForTesting();
  }

  static SimMachineBuilder WithFile(const std::string& content, const char* name = kName) {
    SimMachineBuilder builder;
    builder.RegValue(HKLM, kSetupKey, u"Path", kFolder).File(InFolder(name), content);
    return builder;
  }
};

TEST_F(EncipheredDataFileTest, XmlEndsAtItsLastBracketAndTheFileIsGone) {
  const std::string xml = "<?xml version=\"1.0\"?><rules><rule id=\"1\"/></rules>";
  auto machine = WithFile(Encipher(xml + "\x01\x02 trailing")).Install();
  EXPECT_EQ(Read(kName, 0), xml);
  EXPECT_FALSE(Exists(InFolder(kName)));
  EXPECT_EQ(Read(kName, 0), "(null)");  // consumed once
}

TEST_F(EncipheredDataFileTest, TextThatIsNotXmlKeepsEveryByte) {
  struct Case {
    std::string plain;
  };
  const Case cases[] = {
      {"plain <b> text after"},
      {"<?xml without a closing bracket"},
      {"<?xm>"},
  };
  for (const Case& c : cases) {
    auto machine = WithFile(Encipher(c.plain)).Install();
    EXPECT_EQ(Read(kName, 0), c.plain);
  }
}

TEST_F(EncipheredDataFileTest, HeaderOfThisFileIsSkipped) {
  const std::string xml = "<?xml version=\"1.0\"?><list/>";
  {
    auto machine = WithFile(Header(kName, 0) + Encipher(xml)).Install();
    EXPECT_EQ(Read(kName, 0), xml);
  }
  {
    // The binary rule file carries four bytes of its own after the name.
    auto machine = WithFile(Header("KVXOLGwr.dat", 4) + Encipher("binary rules"), "KVXOLGwr.dat").Install();
    EXPECT_EQ(Read("KVXOLGwr.dat", 4), "binary rules");
  }
}

// A header for another name (or another case of the name) is not this
// file's: the whole file, header included, is deciphered.
TEST_F(EncipheredDataFileTest, HeaderOfAnotherNameIsDecipheredWithTheRest) {
  ASSERT_TRUE(KvlCryptSetDataFileMode(KvlCryptChaining::Ecb, nullptr, KvlCryptPadding::None));
  for (const std::string& otherName : {std::string("kvxolev.dat"), std::string("KVXOLMF.dat")}) {
    std::string file = Header(otherName, 0) + Encipher("<?xml?><x/>", false);
    file.resize(file.size() / 8 * 8 + 8, '\x33');  // whole blocks
    auto machine = WithFile(file).Install();
    const std::string whole = Decipher(file);
    EXPECT_EQ(Read(kName, 0), whole.substr(0, whole.find('\0'))) << otherName;
    EXPECT_FALSE(Exists(InFolder(kName)));
  }
}

TEST_F(EncipheredDataFileTest, FilesThatCannotBeDecipheredAreDeletedAllTheSame) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not whole blocks", Encipher("<?xml?><x/>") + "abc"},
      {"header only", Header(kName, 0)},
      {"shorter than a header", "MZPE"},
  };
  for (const Case& c : cases) {
    auto machine = WithFile(c.content).Install();
    EXPECT_EQ(Read(kName, 0), "(null)") << c.what;
    EXPECT_FALSE(Exists(InFolder(kName))) << c.what;
  }
}

TEST_F(EncipheredDataFileTest, MissingFileGivesNullAndDeletesNothing) {
  auto machine = WithFile(Encipher("<?xml?><x/>"), "KVXOLMF.dat").Install();
  EXPECT_EQ(Read(kName, 0), "(null)");
  EXPECT_TRUE(Exists(InFolder("KVXOLMF.dat")));
  EXPECT_EQ(ReadEncipheredDataFile(nullptr, 0), nullptr);
}

// Without an install path the bare name would be read relative to the
// current directory and deleted there.
TEST_F(EncipheredDataFileTest, WithoutAnInstallPathNothingIsReadOrDeleted) {
  auto machine = SimMachineBuilder()
                     .Process({.id = 1000,
                               .imagePath = u"C:\\Agent\\host.exe",
                               .currentDirectory = u"C:\\Agent",
                               .machine = IMAGE_FILE_MACHINE_I386})
                     .File(u"C:\\Agent\\KVXOLEv.dat", Encipher("<?xml?><x/>"))
                     .Install();
  ASSERT_TRUE(Exists(u"KVXOLEv.dat"));  // the bare name reaches it
  EXPECT_EQ(Read(kName, 0), "(null)");
  EXPECT_TRUE(Exists(u"C:\\Agent\\KVXOLEv.dat"));
}

}  // namespace
