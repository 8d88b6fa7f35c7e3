// The script-file (kind 30), file-access (kind 31) and upload (kind 4)
// lines: their fields, the extension-only setting, the logged mark of the
// path record that keeps a file from being written twice, the writer looked
// up in the process history, and the dispatcher's rules for the script,
// autorun and on-access operation types.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/log/generic_line.h"
#include "controller/log/log_line.h"
#include "controller/log/log_seams.h"
#include "controller/log/operation_log.h"
#include "controller/log/script_file_lines.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

constexpr char16_t kScriptPath[] = u"C:\\Users\\bob\\run;1.vbs";
constexpr char16_t kWriterImage[] = u"C:\\Tools\\writer.exe";
constexpr uint64_t kWriterKey = 0x99;

// The operation services the writers reach beyond the fake ones: path
// records by key (with their flag words) and the history's writer of a
// path. Everything else goes to the fake.
class ScriptFileServices final : public OperationServices {
 public:
  explicit ScriptFileServices(OperationsTest::FakeOperationServices& fake) : m_fake(fake) {
    m_previous = InstallOperationServices(this);
  }
  ~ScriptFileServices() override { InstallOperationServices(m_previous); }

  HostTimeService* TimeService() override { return m_fake.TimeService(); }
  IConfigurable* Configuration() override { return m_fake.Configuration(); }
  bool ProcessHistoryAvailable() override { return historyAvailable; }
  void CommitEventLog(uint64_t eventId, bool logged, bool scopeFlag) override {
    m_fake.CommitEventLog(eventId, logged, scopeFlag);
  }
  bool IsGlobalSwitchOn() override { return globalSwitch; }

  int32_t FindExistingPathRecord(uint64_t key, PathRecord** out) override {
    const auto found = pathFlags.find(key);
    if (found == pathFlags.end()) return -1;
    *out = reinterpret_cast<PathRecord*>(&found->second);
    return 0;
  }
  uint64_t PathRecordFlags(PathRecord* record) override { return *reinterpret_cast<uint64_t*>(record); }
  void AssignPathRecordFlags(PathRecord* record, uint64_t flags) override {
    *reinterpret_cast<uint64_t*>(record) = flags;
  }
  void ReleasePathRecord(PathRecord* /*record*/, uint32_t state) override { releasedStates.push_back(state); }
  bool PathHistoryWriterProcess(std::u16string_view path, std::u16string& writerImage, uint64_t& writerKey) override {
    if (path != writerOf) return false;
    writerImage = kWriterImage;
    writerKey = kWriterKey;
    return true;
  }
  // The MD5 of the files of `md5s`; every other file cannot be hashed.
  bool ComputeFileHashes(std::u16string_view path, uint8_t* md5, uint8_t* /*blake2s*/, uint8_t* /*sha256*/,
                         Vexo::Os::HANDLE /*token*/, bool /*cacheOnly*/) override {
    const auto found = md5s.find(std::u16string(path));
    if (found == md5s.end() || md5 == nullptr) return true;
    std::copy(found->second.begin(), found->second.end(), md5);
    return false;
  }

  std::map<uint64_t, uint64_t> pathFlags;                  // path key -> flag word
  std::map<std::u16string, std::array<uint8_t, 16>> md5s;  // path -> file MD5
  std::vector<uint32_t> releasedStates;
  std::u16string writerOf;  // the path whose writer the history knows
  bool historyAvailable = true;
  bool globalSwitch = true;

 private:
  OperationsTest::FakeOperationServices& m_fake;
  OperationServices* m_previous = nullptr;
};

class ScriptFileLinesTest : public StagedLineTestBase {
 protected:
  void SetUp() override {
    StagedLineTestBase::SetUp();
    scriptServices = std::make_unique<ScriptFileServices>(services);
  }
  void TearDown() override {
    scriptServices.reset();
    StagedLineTestBase::TearDown();
  }

  VexoPtr<StagedOperation> Script(uint32_t type) {
    auto operation = Staged(type, StagedValues{});
    operation->Event().SetPath(u"C:\\Tools\\t;1.exe");
    operation->Event().SetTargetPath(kScriptPath);
    operation->SetCanonicalObjectPath(u"3|PROFILE|\\run;1.vbs");
    operation->SetObjectMd5Text(u"fedcba9876543210fedcba9876543210");
    return operation;
  }
  // "{N}" as the current log time and "{C}" as "date;code" of the current
  // time.
  // The log clock's fraction moves on every read, so field 1 of a line
  // written at the current time is compared as "{N}".
  static std::string Now(std::string expected) {
    std::string logTime;
    std::string isoTime;
    const uint32_t code = GetCurrentLogTimeFields(logTime, isoTime, LogConfigService().get());
    Replace(expected, "{C}", isoTime + ";" + std::to_string(code));
    return expected;
  }
  std::string OnlyLineAtNow() const {
    std::string line = OnlyLineText();
    const size_t start = line.find(';') + 1;
    const size_t end = line.find(';', start);
    if (start != 0 && end != std::string::npos) line.replace(start, end - start, "{N}");
    return line;
  }
  uint64_t& PathFlags(std::u16string_view path) { return scriptServices->pathFlags[HashPathKey(path)]; }

  std::unique_ptr<ScriptFileServices> scriptServices;
};

TEST_F(ScriptFileLinesTest, ExtensionOnlySetting) {
  struct Case {
    const char* name;
    bool set;
    uint32_t value;
    std::u16string text;
    std::u16string expected;
  };
  const Case cases[] = {
      {"item 0: the whole path", true, 0, u"3|PROFILE|\\a.b\\run.vbs", u"3|PROFILE|\\a.b\\run.vbs"},
      {"item 1: the extension", true, 1, u"3|PROFILE|\\a.b\\run.vbs", u".vbs"},
      {"no item: the extension", false, 0, u"3|PROFILE|\\run.vbs", u".vbs"},
      {"no dot: the whole text", true, 7, u"3|PROFILE|\\README", u"3|PROFILE|\\README"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set) {
      store->Set<uint32_t>(0x0101201F, c.value);
    } else {
      store->Remove(0x0101201F);
    }
    EXPECT_EQ(ApplyExtensionOnlySetting(c.text), c.expected);
  }
}

TEST_F(ScriptFileLinesTest, ScriptFileLineAndItsMark) {
  store->Set<uint32_t>(0x0101201F, 0);
  PathFlags(kScriptPath) = 0x10;
  auto operation = Script(Vexo::kOperationTypeCloseModifiedNoPeScript);
  EXPECT_TRUE(DispatchOperationLog(*log, *operation, 0));
  // Field 8 with 0x4000 set, field 9 with 0x8000 set; the monitoring mode 1;
  // the session block of the staged operation.
  EXPECT_EQ(OnlyLineAtNow(), Now("30;{N};0123456789abcdef0123456789abcdef;[ESC]3|PROGRAMFILES|\\Tools\\t%3B1.exe;1081;"
                                 "[ESC]3|PROFILE|\\run%3B1.vbs;fedcba9876543210fedcba9876543210;16384;32768;0;0;1;"
                                 "PC\\alice;{C};;;0;0;3;77\n"));
  EXPECT_EQ(Lines()[0].recordType, kRecordTypeEvent);
  EXPECT_EQ(PathFlags(kScriptPath), 0x10 | kPathFlagScriptLineLogged);
}

TEST_F(ScriptFileLinesTest, AMarkedFileIsNotWrittenAgainAsAutorun) {
  scriptServices->writerOf = kScriptPath;
  PathFlags(kScriptPath) = kPathFlagScriptLineLogged;
  auto operation = Script(Vexo::kOperationTypeCreateFileInAutorunPath);
  EXPECT_FALSE(DispatchOperationLog(*log, *operation, 0));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ScriptFileLinesTest, AutorunLineNamesTheWriterOfTheHistory) {
  struct Case {
    const char* name;
    std::u16string writerOf;
    bool globalSwitch;
    bool written;
  };
  const Case cases[] = {
      {"writer known", kScriptPath, true, true},
      {"no writer in the history", u"", true, false},
      {"global switch off", kScriptPath, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    scriptServices->writerOf = c.writerOf;
    scriptServices->globalSwitch = c.globalSwitch;
    PathFlags(kScriptPath) = 0;
    auto operation = Script(Vexo::kOperationTypeCreateFileInAutorunPath);
    EXPECT_EQ(DispatchOperationLog(*log, *operation, 0), c.written);
    if (!c.written) {
      EXPECT_TRUE(Lines().empty());
      continue;
    }
    // The writer's canonical image (no token: the operation's user), its uid, an
    // image MD5 of zeros (it cannot be hashed), field 8 always 16384; the
    // extension-only setting (no item) leaves the extension.
    EXPECT_EQ(OnlyLineAtNow(),
              Now("30;{N};00000000000000000000000000000000;1|SYSTEMDRIVE|\\Tools\\writer.exe;1153;.vbs;"
                  "fedcba9876543210fedcba9876543210;16384;32768;0;0;1;PC\\alice;{C};;;0;0;3;77\n"));
    EXPECT_EQ(PathFlags(kScriptPath), kPathFlagScriptLineLogged);
  }
}

TEST_F(ScriptFileLinesTest, AutorunFileCreatedByTheActingProcessGetsItsScriptLine) {
  struct Case {
    const char* name;
    uint32_t subCode;
    bool written;
  };
  // The history knows no writer: only a file whose creation the interception
  // saw (sub-code 10003) is written, as a script the acting process wrote.
  const Case cases[] = {
      {"created", 10003, true},
      {"modified", 10010, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    store->Set<uint32_t>(0x0101201F, 0);
    PathFlags(kScriptPath) = 0;
    auto operation = Script(Vexo::kOperationTypeCreateFileInAutorunPath);
    operation->Event().SetOperationId(c.subCode);
    EXPECT_EQ(DispatchOperationLog(*log, *operation, 0), c.written);
    if (!c.written) {
      EXPECT_TRUE(Lines().empty());
      continue;
    }
    EXPECT_EQ(OnlyLineAtNow(),
              Now("30;{N};0123456789abcdef0123456789abcdef;[ESC]3|PROGRAMFILES|\\Tools\\t%3B1.exe;1081;"
                  "[ESC]3|PROFILE|\\run%3B1.vbs;fedcba9876543210fedcba9876543210;16384;32768;0;0;1;"
                  "PC\\alice;{C};;;0;0;3;77\n"));
    EXPECT_EQ(PathFlags(kScriptPath), kPathFlagScriptLineLogged);
  }
}

TEST_F(ScriptFileLinesTest, ScriptOpenedByAScriptHostOfTheController) {
  struct Case {
    const char* name;
    std::u16string image;
    bool controller;
    size_t lines;
  };
  const Case cases[] = {
      // The built-in hosts and the configured ones, names without case.
      {"built-in host", u"3|WINDOWS|\\System32\\WMIC.EXE", true, 1},
      {"configured host", u"3|PROGRAMFILES|\\Tools\\MYHOST.exe", true, 1},
      {"other program", u"3|PROGRAMFILES|\\Tools\\t.exe", true, 0},
      {"no controller", u"3|WINDOWS|\\System32\\wmic.exe", false, 0},
  };
  DeepHardeningConfig config;
  config.scriptHosts = {u"myhost.exe"};
  config.scriptHosts.insert(config.scriptHosts.end(), BuiltInScriptHosts().begin(), BuiltInScriptHosts().end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    InstallDeepHardeningConfig(c.controller ? &config : nullptr);
    auto operation = Script(Vexo::kOperationTypeOpenOnAccessFile);
    operation->Event().SetCanonicalPaths(c.image, u"3|PROFILE|\\a.vbs");
    EXPECT_EQ(DispatchOperationLog(*log, *operation, 0), c.lines == 1);
    InstallDeepHardeningConfig(nullptr);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_TRUE(lines[0].text.starts_with("31;")) << lines[0].text;
    }
  }
}

// The rule reads the event's canonical target and image paths; the
// operation's forms for the acting process, which may differ, only fill the
// line.
TEST_F(ScriptFileLinesTest, OnAccessRule) {
  constexpr char16_t kWord[] = u"3|PROGRAMFILES|\\Office\\WINWORD.EXE";
  constexpr char16_t kDocument[] = u"3|PROFILE|\\a.DOCM";
  constexpr char16_t kOtherProgram[] = u"3|PROGRAMFILES|\\Tools\\t.exe";
  constexpr char16_t kText[] = u"3|PROFILE|\\a.txt";
  struct Case {
    const char* name;
    std::u16string image;  // the event's canonical paths
    std::u16string target;
    bool globalSwitch;
    size_t lines;
    std::u16string operationImage = kWord;  // the operation's
    std::u16string operationTarget = kDocument;
  };
  const Case cases[] = {
      // A document opened by a document host qualifies, names and
      // extensions compared without case.
      {"document host", kWord, kDocument, true, 1},
      {"lower-case names", u"3|PROGRAMFILES|\\Office\\winword.exe", u"3|PROFILE|\\a.docm", true, 1},
      {"other program", kOtherProgram, kDocument, true, 0},
      {"switch off", kWord, kDocument, false, 0},
      {"the event's paths qualify, the operation's do not", kWord, kDocument, true, 1, kOtherProgram, kText},
      {"the operation's paths qualify, the event's do not", kOtherProgram, kText, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    scriptServices->globalSwitch = c.globalSwitch;
    auto operation = Script(Vexo::kOperationTypeOpenOnAccessFile);
    operation->Event().SetCanonicalPaths(c.image, c.target);
    operation->SetCanonicalProcessPath(c.operationImage);
    operation->SetCanonicalObjectPath(c.operationTarget);
    EXPECT_EQ(DispatchOperationLog(*log, *operation, 0), c.lines == 1);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines == 1) {
      // Only the on-access line: the history knows no writer of the file.
      // Field 4 the operation's canonical image path, field 5 the event id,
      // field 6 the extension of the operation's canonical target path,
      // field 10 the target path (no history entry).
      const std::u16string extension = c.operationTarget.substr(c.operationTarget.rfind(u'.'));
      EXPECT_EQ(lines[0].text,
                Expand(*operation, "31;{T};0123456789abcdef0123456789abcdef;" + Utf16ToUtf8(c.operationImage) + ";41;" +
                                       Utf16ToUtf8(extension) +
                                       ";fedcba9876543210fedcba9876543210;16384;32768;"
                                       "[ESC]C:\\Users\\bob\\run%3B1.vbs;0;1;PC\\alice;{D};;;0;0;3;77\n"));
    }
  }
}

// A process start that the command rule or the script-drop rule judged by
// the script its command line names: before the start's own line come the
// script's line (its writer from the process history) and the start's
// file-access line.
TEST_F(ScriptFileLinesTest, ProcessStartJudgedByItsScriptWritesTheScriptAndFileAccessLines) {
  constexpr char16_t kStartedImage[] = u"C:\\Windows\\System32\\wscript.exe";
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t detection;
    std::vector<std::string> kinds;  // of the lines written, in order
  };
  const Case cases[] = {
      {"command rule", 0, 0x01243A70, {"30", "31", "1"}},
      {"script-drop rule", 0, 0x01912EA4, {"30", "31", "1"}},
      {"another detection", 0, 0x01243A72, {"1"}},
      {"no detection", 0, 0, {"1"}},
      {"an image load with the command rule", 3, 0x01243A70, {"1"}},
  };
  scriptServices->writerOf = kScriptPath;
  scriptServices->md5s[kWriterImage] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                        0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  scriptServices->md5s[kScriptPath] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                       0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    PathFlags(kScriptPath) = 0x10;
    auto operation = Staged(c.type, StagedValues{});
    operation->Event().SetPath(u"C:\\Tools\\t;1.exe");
    operation->Event().SetTargetPath(kStartedImage);
    operation->Event().SetTargetProcessKey(0x62);
    operation->Event().SetCommandLine(u"wscript.exe \"C:\\Users\\bob\\run;1.vbs\"");
    operation->SetSecondPath(kScriptPath, 0);
    operation->SetCanonicalObjectPath(u"3|SYSTEM|\\wscript.exe");
    operation->SetObjectMd5Text(u"fedcba9876543210fedcba9876543210");
    operation->SetStateOverride(6);
    WriteGenericOperationLine(*log, *operation, c.detection, 0);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), c.kinds.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].text.starts_with(c.kinds[i] + ";")) << lines[i].text;
    }
    if (c.kinds.size() == 1) {
      EXPECT_EQ(PathFlags(kScriptPath), 0x10u);
      continue;
    }
    // The script's line: its writer (no token: the operation's user), the
    // script's extension alone (no extension-only item) and MD5, flag words
    // 16384 and 32768, the script's size (0: not on the machine) and the
    // analysis state 6.
    std::string script = lines[0].text;
    script.replace(3, script.find(';', 3) - 3, "{N}");
    EXPECT_EQ(script, Now("30;{N};112233445566778899aabbccddeeff00;1|SYSTEMDRIVE|\\Tools\\writer.exe;1153;.vbs;"
                          "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf;16384;32768;0;6;1;PC\\alice;{C};;;0;0;3;77\n"));
    EXPECT_EQ(PathFlags(kScriptPath), 0x10 | kPathFlagScriptLineLogged);
    // The start's file-access line at the operation's time: the started
    // image's MD5 and path, the started process's uid, the script's
    // extension and MD5, the script path record's flag 0x10 in field 9, the
    // command line and the analysis state 6.
    EXPECT_EQ(lines[1].text, Expand(*operation,
                                    "31;{T};fedcba9876543210fedcba9876543210;3|SYSTEM|\\wscript.exe;1098;.vbs;"
                                    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf;16384;32784;"
                                    "[ESC]wscript.exe \"C:\\Users\\bob\\run%3B1.vbs\";6;1;PC\\alice;{D};;;0;"
                                    "0;3;77\n"));
    EXPECT_EQ(lines[0].recordType, kRecordTypeEvent);
    EXPECT_EQ(lines[1].recordType, kRecordTypeEvent);
  }
}

TEST_F(ScriptFileLinesTest, FileUploadedLine) {
  struct Case {
    const char* name;
    uint32_t result;
  };
  for (const Case& c : {Case{"accepted", 0}, Case{"refused", 0xB02}}) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    auto operation = Staged(42, values);
    operation->Event().v.srfOrigin = 4;
    operation->Event().v.srfInnerMd5 = u"0123456789abcdef0123456789abcdef";
    operation->Event().v.srfPacketMd5 = u"aaaabbbbccccddddeeeeffff00001111";
    operation->Event().v.srfResult = c.result;
    EXPECT_TRUE(WriteFileUploadedLine(*operation));
    // Eight fields; "FILEUPLOADED" is only the store's filter key.
    EXPECT_EQ(OnlyLineAtNow(), Now("4;{N};4;0123456789abcdef0123456789abcdef;aaaabbbbccccddddeeeeffff00001111;" +
                                   std::to_string(c.result) + ";{C}\n"));
    EXPECT_EQ(Lines()[0].recordType, kRecordTypeInventory);
  }
}

}  // namespace
}  // namespace LogTest
