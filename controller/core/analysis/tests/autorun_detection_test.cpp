// The programs registered to run script files (their command keys under
// the classes root) and the autorun check of the analysis chain.
#include "controller/core/analysis/autorun_detection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <map>
#include <memory>
#include <string>

#include "controller/operations/tests/operations_test_support.h"
#include "controller/rules/monitoring_rules.h"
#include "platform/os/machine.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

// The prefix under HKLM to which the class-relative command key paths of these tests are appended.
constexpr char16_t kClasses[] = u"SOFTWARE\\Classes\\";

TEST(ScriptInterpreterHashes, TheProgramOfACommandValue) {
  // The program is the text between the quotes, or the text before the first space when unquoted.
  // An unquoted value with no space, an unclosed quote or a key with no default value gives an
  // empty program.
  struct Case {
    const char* what;
    std::u16string command;  // empty: no value
    std::u16string program;
  } cases[] = {
      {"quoted path with an argument", u"\"C:\\Python\\python.exe\" \"%1\" %*", u"C:\\Python\\python.exe"},
      {"quoted path alone", u"\"C:\\Tools\\tool.exe\"", u"C:\\Tools\\tool.exe"},
      {"unquoted path with an argument", u"C:\\Windows\\System32\\mshta.exe \"%1\"",
       u"C:\\Windows\\System32\\mshta.exe"},
      {"unquoted path without arguments", u"C:\\Tools\\perl.exe", u""},
      {"a quote that is not closed", u"\"C:\\Tools\\perl.exe %1", u""},
      {"no value", u"", u""},
  };
  for (const Case& c : cases) {
    Os::SimMachineBuilder builder;
    if (c.command.empty()) {
      // The key exists but has no default value, which differs from the missing key checked after
      // the loop.
      builder.RegKey(Os::HKLM, std::u16string(kClasses) + u"Python.File\\shell\\open\\command");
    } else {
      builder.RegValue(Os::HKLM, std::u16string(kClasses) + u"Python.File\\shell\\open\\command", u"", c.command);
    }
    auto machine = builder.Install();
    EXPECT_EQ(ReadRegistryCommandProgram(u"Python.File\\shell\\open\\command"), c.program) << c.what;
  }
  // A machine with no keys at all: a class that is not registered gives an empty program, as an
  // empty value does.
  auto empty = Os::SimMachineBuilder().Install();
  EXPECT_EQ(ReadRegistryCommandProgram(u"Missing\\shell\\open\\command"), u"");
}

TEST(ScriptInterpreterHashes, TheProgramIsKeptByItsMd5) {
  const std::string content = "MZ the interpreter";
  auto machine = Os::SimMachineBuilder()
                     .File(u"C:\\Tools\\AutoIt3.exe", content)
                     .RegValue(Os::HKLM, std::u16string(kClasses) + u"AutoIt3Script\\shell\\run\\command", u"",
                               u"\"C:\\Tools\\AutoIt3.exe\" \"%1\"")
                     .RegValue(Os::HKLM, std::u16string(kClasses) + u"PerlScript\\shell\\open\\command", u"",
                               u"\"C:\\Tools\\missing.exe\" \"%1\"")
                     .Install();
  std::array<uint8_t, 16> md5{};
  unsigned int length = 0;
  // The expected table key is computed on its own, with OpenSSL's MD5 of the same file content.
  EVP_Digest(content.data(), content.size(), md5.data(), &length, EVP_md5(), nullptr);

  std::map<std::array<uint8_t, 16>, std::u16string> table;
  EXPECT_TRUE(RecordInterpreterHash(table, u"AutoIt3Script\\shell\\run\\command"));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at(md5), u"\\\\?\\C:\\Tools\\AutoIt3.exe");
  // A program that cannot be hashed and a missing key leave the table alone.
  EXPECT_FALSE(RecordInterpreterHash(table, u"PerlScript\\shell\\open\\command"));
  // No htafile key exists on this machine at all.
  EXPECT_FALSE(RecordInterpreterHash(table, u"htafile\\shell\\open\\command"));
  EXPECT_EQ(table.size(), 1u);
}

// Fixes every environment query: autorun action 1, protection on, no hit counts, the machine in
// force, folders reported missing, LNK hosts listed, and variable changes ignored.
MonitoringEnvironment AutorunEnvironment() {
  MonitoringEnvironment environment;
  environment.autorunAction = [] { return uint8_t{1}; };
  environment.protectionOn = [] { return true; };
  environment.anyHitCounts = [] { return false; };
  environment.customerAccountId = [] { return std::u16string(); };
  environment.machineInForce = [](uint16_t) { return true; };
  environment.folderExists = [](const std::u16string&, Os::HANDLE) { return false; };
  environment.officeRecentFiles = [](Os::HANDLE) { return std::u16string(); };
  environment.setVariable = [](std::u16string_view, std::u16string_view) {};
  environment.clearVariable = [](std::u16string_view, uint32_t) {};
  environment.lnkHostListed = [](std::u16string_view) { return true; };
  environment.installPath = [] { return std::u16string(u"C:\\Program Files\\Vexo\\"); };
  return environment;
}

class AutorunCheckTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    rules->ApplyMonitoringRules();
  }

  VexoPtr<COperationInfoBase> Autorun(uint32_t type, std::u16string_view target, std::u16string_view valueName = {},
                                      uint32_t valueType = 0, std::vector<uint8_t> data = {}) {
    Host::Testing::OLEventWriter record(type, 30005, OperationsTest::kAliceProcess);
    record.Text(Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe");
    record.Text(Host::Testing::kItemTargetPath, target);
    if (!valueName.empty()) record.Text(0x23, valueName);
    if (valueType != 0) record.Number32(0x27, valueType);
    if (!data.empty()) record.Raw(0x24, data);
    auto notification = Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    // Each operation gets a fresh event id, counting up from 901.
    notification->SetEventId(++m_eventId);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(m_eventId, true, true));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    return operation;
  }

  // One autorun file pattern and two autorun keys with different Action attributes; the second key
  // ends in "|*", and the cases under Run2 rely on that form.
  std::unique_ptr<MonitoringRules> rules =
      std::make_unique<MonitoringRules>(std::string("<R><Rule>"
                                                    "<AutoRunFile Send=\"0\">C:\\Autorun\\*.exe</AutoRunFile>"
                                                    "<AutoRunKey Action=\"0\">HKLM\\SOFTWARE\\Run</AutoRunKey>"
                                                    "<AutoRunKey Action=\"1\">HKLM\\SOFTWARE\\Run2|*</AutoRunKey>"
                                                    "</Rule></R>"),
                                        AutorunEnvironment());
  uint64_t m_eventId = 900;
};

TEST_F(AutorunCheckTest, WritesIntoAutorunLocationsByTypeAndAction) {
  struct Case {
    const char* what;
    uint32_t type;
    std::u16string target;
    uint32_t valueType;
    uint8_t action;
    uint32_t detection;
    // Action 1 detects without notifying and 2 detects and notifies. 0 turns the check off, and
    // 255 detects without notifying.
    bool notify;
  } cases[] = {
      {"a program written into the autorun folder", 66, u"\\\\?\\C:\\Autorun\\x.exe", 0, 1, kAutorunDetectionId, false},
      {"the same, action notify", 67, u"\\\\?\\C:\\Autorun\\x.exe", 0, 2, kAutorunDetectionId, true},
      {"a text file there", 66, u"\\\\?\\C:\\Autorun\\x.txt", 0, 1, 0, false},
      {"action 0 disables the check", 66, u"\\\\?\\C:\\Autorun\\x.exe", 0, 0, 0, false},
      {"no settings for the detection", 66, u"\\\\?\\C:\\Autorun\\x.exe", 0, 255, kAutorunDetectionId, false},
      {"a key created under a Run key", 68, u"HKLM\\SOFTWARE\\Run", 0, 1, kAutorunDetectionId, false},
      {"a value written under another Run key", 69, u"HKLM\\SOFTWARE\\Run2", 1, 2, kAutorunDetectionId, true},
      {"a binary value is matched with no text", 69, u"HKLM\\SOFTWARE\\Run2", 3, 1, kAutorunDetectionId, false},
      {"a key elsewhere", 68, u"HKLM\\SOFTWARE\\Elsewhere", 0, 1, 0, false},
      {"not an autorun type", 26, u"\\\\?\\C:\\Autorun\\x.exe", 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    // Only value writes (type 69) carry a value name and the two data bytes 'a', 0; the binary
    // case (value type 3) still detects.
    auto operation =
        c.type == 69 ? Autorun(c.type, c.target, u"Updater", c.valueType, {'a', 0}) : Autorun(c.type, c.target);
    // Reset for each case, so a notify from one case cannot carry over into the next.
    bool notify = false;
    EXPECT_EQ(CheckAutorunDetection(*operation, c.action, rules.get(), notify), c.detection) << c.what;
    EXPECT_EQ(notify, c.notify) << c.what;
  }
}

TEST_F(AutorunCheckTest, NoRulesNoDetection) {
  bool notify = false;
  auto file = Autorun(66, u"\\\\?\\C:\\Autorun\\x.exe");
  // Without rules there is no detection, even with action 2 on a path and key that match in the
  // other test, and notify stays false.
  EXPECT_EQ(CheckAutorunDetection(*file, 2, nullptr, notify), 0u);
  auto key = Autorun(68, u"HKLM\\SOFTWARE\\Run");
  EXPECT_EQ(CheckAutorunDetection(*key, 2, nullptr, notify), 0u);
  EXPECT_FALSE(notify);
}

}  // namespace
