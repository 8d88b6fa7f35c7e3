// The deep-hardening configuration read from its file, documents refused
// whole, the list tests, the rules and the exception table over tables of
// operations, the evaluation of the analysis' rules stage and the autorun
// file.
#include <gtest/gtest.h>

#include <string>

#include "controller/rules/deep_hardening_config.h"
#include "controller/rules/deep_hardening_evaluation.h"
#include "controller/rules/deep_hardening_rules.h"
#include "controller/rules/profile_reader.h"
#include "controller/rules/tests/fake_policy_operation.h"
#include "controller/rules/tests/policy_file_support.h"
#include "controller/util/system/command_line_analysis.h"
#include "platform/os/files.h"

namespace {

using namespace Vexo::Controller;
using namespace RulesTest;

// The shared document for the file and rules tests. The empty second L1 adds nothing, and the
// repeated P1 builds a two-entry list. The wscript rule has no op attribute and reads op 556. The
// mshta rule's non-numeric active and op attributes both read 0.
const char kDocument[] =
    "<DeepHardeningConfiguration>"
    "<Version>DH-7</Version>"
    "<L1>a.exe|b.exe</L1><L1></L1>"
    "<E1>.exe|.vbs</E1>"
    "<P1>wscript.exe</P1><P1>cscript.exe</P1>"
    "<P2>office.exe</P2>"
    "<DeepHardeningRules>1|1|0|1</DeepHardeningRules>"
    "<CmdRules>"
    "<CmdRule name=\"powershell.exe\" active=\"1\" op=\"12\"><str>-enc</str><str>Invoke-Expression</str></CmdRule>"
    "<CmdRule name=\"wscript.exe\" active=\"2\" temp=\"1\"><Exclude>*\\safe\\*</Exclude></CmdRule>"
    "<CmdRule name=\"cscript.exe\" active=\"1\" vindex=\"1\"/>"
    "<CmdRule name=\"mshta.exe\" active=\"x\" op=\"y\"/>"
    "</CmdRules>"
    "</DeepHardeningConfiguration>";

// Each test sets the data-file key before staging and resets the key settings and the install-path
// cache afterwards, so every test starts from the same state.
class DeepHardeningFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(KvlCryptSetDataFileKey(kPolicyTestKey.data(), kPolicyTestKey.size())); }
  void TearDown() override {
    KvlCryptResetDataFileSettings();
    ResetInstallPathCacheForTesting();
  }
};

// Loading reads the staged file into the config and then deletes it, which is why its attributes
// read INVALID_FILE_ATTRIBUTES afterwards.
TEST_F(DeepHardeningFileTest, TheFileIsReadOnceAndDeleted) {
  const std::string document(kDocument);
  auto machine = StagePolicyFile(u"KVXOLCfg.dat", &document);
  DeepHardeningConfig config;
  LoadDeepHardeningFile(config, nullptr);
  EXPECT_EQ(config.version, u"DH-7");
  EXPECT_EQ(config.L1, (std::vector<std::u16string>{u"a.exe", u"b.exe"}));
  EXPECT_EQ(config.P1, (std::vector<std::u16string>{u"wscript.exe", u"cscript.exe"}));
  // The two P1 entries come first, followed by 21 built-in hosts; index 2 is the first built-in,
  // javaw.exe.
  ASSERT_EQ(config.scriptHosts.size(), 2u + 21u);
  EXPECT_EQ(config.scriptHosts[2], u"javaw.exe");
  EXPECT_EQ(config.scriptHosts.back(), u"Microsoft.Workflow.Compiler.exe");
  ASSERT_EQ(config.cmdRules.size(), 4u);
  EXPECT_EQ(config.cmdRules[0].op, 12);
  EXPECT_EQ(config.cmdRules[0].str.size(), 2u);
  EXPECT_EQ(config.cmdRules[1].op, 556);
  EXPECT_TRUE(config.cmdRules[1].temp);
  EXPECT_EQ(config.cmdRules[1].active, 2);  // no configuration: kept
  EXPECT_TRUE(config.cmdRules[2].vindex);
  EXPECT_EQ(config.cmdRules[3].op, 0);
  EXPECT_EQ(config.cmdRules[3].active, 0);
  const std::u16string file = std::u16string(kPolicyFolder) + u"KVXOLCfg.dat";
  EXPECT_EQ(Vexo::Os::GetFileAttributesW(file.c_str()), Vexo::Os::INVALID_FILE_ATTRIBUTES);
}

// Without a file the version is "D0" and neither the built-in hosts nor any rule is filled in.
TEST_F(DeepHardeningFileTest, WithoutFileNothingIsListed) {
  auto machine = StagePolicyFile(u"KVXOLCfg.dat", nullptr);
  DeepHardeningConfig config;
  LoadDeepHardeningFile(config, nullptr);
  EXPECT_EQ(config.version, u"D0");
  EXPECT_TRUE(config.scriptHosts.empty());
  EXPECT_TRUE(config.cmdRules.empty());
}

// The documents are refused as a whole: one is unclosed, one has another root, one is empty.
// Parsing returns "" and leaves the existing L1 untouched, and loading the same text from a file
// gives "D0" with nothing listed.
TEST_F(DeepHardeningFileTest, MalformedDocumentsAreRefusedWhole) {
  const char* const documents[] = {
      "<DeepHardeningConfiguration><Version>X</Version><L1>a.exe</L1><CmdRules>",
      "<Other><L1>a.exe</L1></Other>",
      "",
  };
  for (const char* document : documents) {
    DeepHardeningConfig config;
    config.L1 = {u"kept.exe"};
    EXPECT_EQ(LoadDeepHardeningConfiguration(config, document), u"") << document;
    EXPECT_EQ(config.L1, std::vector<std::u16string>{u"kept.exe"}) << document;

    const std::string text(document);
    auto machine = StagePolicyFile(u"KVXOLCfg.dat", &text);
    DeepHardeningConfig loaded;
    LoadDeepHardeningFile(loaded, nullptr);
    EXPECT_EQ(loaded.version, u"D0") << document;
    EXPECT_TRUE(loaded.L1.empty()) << document;
  }
}

// An element without text contributes nothing: a later empty "Version"
// keeps the earlier one, and a file whose only "Version" is empty keeps
// "D0".
TEST_F(DeepHardeningFileTest, AnEmptyVersionKeepsTheOneBeforeIt) {
  // `parsed` is what the parse returns and `loaded` is what the file load keeps; only a file with
  // no version text falls back to "D0".
  const struct {
    const char* document;
    const char16_t* parsed;
    const char16_t* loaded;
  } cases[] = {
      {"<DeepHardeningConfiguration><Version>7</Version><Version></Version></DeepHardeningConfiguration>", u"7", u"7"},
      {"<DeepHardeningConfiguration><Version>7</Version><Version/></DeepHardeningConfiguration>", u"7", u"7"},
      {"<DeepHardeningConfiguration><Version>7</Version><Version>8</Version></DeepHardeningConfiguration>", u"8", u"8"},
      {"<DeepHardeningConfiguration><Version/></DeepHardeningConfiguration>", u"", u"D0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    DeepHardeningConfig config;
    EXPECT_EQ(LoadDeepHardeningConfiguration(config, c.document), c.parsed);

    const std::string text(c.document);
    auto machine = StagePolicyFile(u"KVXOLCfg.dat", &text);
    DeepHardeningConfig loaded;
    LoadDeepHardeningFile(loaded, nullptr);
    EXPECT_EQ(loaded.version, c.loaded);
  }
}

TEST(DeepHardeningConfigTest, ListsAndVersion) {
  DeepHardeningConfig config;
  // The version element is empty, so the parse returns "" even though E1 is still read and used
  // below.
  EXPECT_EQ(LoadDeepHardeningConfiguration(config,
                                           "<DeepHardeningConfiguration><Version></Version>"
                                           "<E1>.exe</E1></DeepHardeningConfiguration>"),
            u"");
  // The name is compared only after a backslash, and without case: "3|X|\A.EXE" finds "a.exe", but
  // a bare "a.exe" has no separator and is not found.
  EXPECT_FALSE(IsFileNameInList(u"a.exe", {u"a.exe"}));  // no separator
  EXPECT_TRUE(IsFileNameInList(u"3|X|\\A.EXE", {u"a.exe"}));
  EXPECT_TRUE(config.IsListedExtension(u"C:\\a\\b.EXE"));
  EXPECT_FALSE(config.IsListedExtension(u"C:\\a\\file"));
  config.E1.push_back(u".");
  // A file without an extension matches only once "." is in E1.
  EXPECT_TRUE(config.IsListedExtension(u"C:\\a\\file"));
  // With no rule switches loaded, switch 1 reads '0'.
  EXPECT_EQ(config.RuleSwitch(1), u'0');

  InstallDeepHardeningConfig(nullptr);
  EXPECT_EQ(GetDeepHardeningVersion(), u"");
  EXPECT_EQ(GetDeepHardeningRuleText(0x0160E860), u"");
  config.version = u"DH-2";
  config.DeepHardeningRules = {u"1", u"0", u"3"};
  // Installing keeps the address, not a copy: setting `loaded` on the local afterwards changes
  // what the getters return.
  InstallDeepHardeningConfig(&config);
  EXPECT_EQ(GetDeepHardeningVersion(), u"DH-2");
  // The lines carry nothing until a file was read.
  EXPECT_EQ(GetLoggedDeepHardeningVersion(), u"");
  EXPECT_EQ(GetDeepHardeningRuleText(0x0160E860), u"");
  config.loaded = true;
  EXPECT_EQ(GetLoggedDeepHardeningVersion(), u"DH-2");
  EXPECT_EQ(GetDeepHardeningRuleText(0x0160E860), u"G3");
  EXPECT_EQ(GetDeepHardeningRuleText(0x01243A70), u"");
  config.DeepHardeningRules = {u"0"};
  EXPECT_EQ(GetDeepHardeningRuleText(0x01243A70), u"G1");
  // Uninstalled before `config` goes out of scope, because the installed address points at this
  // local.
  InstallDeepHardeningConfig(nullptr);
}

// The installed configuration's command rules reach the command-line
// analysis, which names a whole mshta.exe command line by them; a rule
// switched off names nothing, and none apply once the configuration is
// withdrawn.
TEST(DeepHardeningConfigTest, CommandRulesReachTheCommandLineAnalysis) {
  DeepHardeningConfig config;
  ASSERT_EQ(LoadDeepHardeningConfiguration(config,
                                           "<DeepHardeningConfiguration><Version>C1</Version><CmdRules>"
                                           "<CmdRule name=\"mshta.exe\" active=\"1\"><str>javascript:</str></CmdRule>"
                                           "<CmdRule name=\"mshta.exe\" active=\"0\"><str>vbscript:</str></CmdRule>"
                                           "</CmdRules></DeepHardeningConfiguration>"),
            u"C1");
  struct Case {
    const char* name;
    bool installed;
    std::u16string command;
    uint32_t kind;
  };
  const Case cases[] = {
      {"rule text, installed", true, u"mshta.exe \"javascript:close()\"", kTargetMshtaCommandRule},
      {"rule switched off", true, u"mshta.exe \"vbscript:close()\"", kTargetFile},
      {"no rule text", true, u"mshta.exe page.hta", kTargetFile},
      {"rule text, withdrawn", false, u"mshta.exe \"javascript:close()\"", kTargetFile},
  };
  for (const Case& c : cases) {
    InstallDeepHardeningConfig(c.installed ? &config : nullptr);
    uint32_t kind = kTargetFile;
    // `kind` stays kTargetFile unless an active rule of the installed configuration has its text
    // in the command. "javascript:" with the active rule installed gives kTargetMshtaCommandRule,
    // while the inactive "vbscript:" rule names nothing.
    ExtractCommandLineTargets(u"C:\\Windows\\System32\\mshta.exe", c.command, nullptr, kind, 0);
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  InstallDeepHardeningConfig(nullptr);
}

TEST(DeepHardeningConfigTest, TrackedProcessesAndOrigin) {
  DeepHardeningConfig config;
  config.E1 = {u".vbs"};
  config.L1 = {u"launcher.exe"};
  config.AddProcessToList(7, 0);
  EXPECT_TRUE(config.IsTrackedProcess(7));
  EXPECT_FALSE(config.TestProcessFlags(7, 1));
  config.SetProcessMapValue(7, 1);
  EXPECT_TRUE(config.TestProcessFlags(7, 1));
  config.EraseProcessKey(7);
  EXPECT_FALSE(config.IsTrackedProcess(7));

  auto machine = Vexo::Os::SimMachineBuilder().Install();
  config.AddProcessToList(9, 0);
  EXPECT_FALSE(config.IsTrackedOrigin(9, u"C:\\x.exe", u"3|TEMP|\\x.exe", u"3|X|\\y.exe", u"WS\\bob", nullptr));
  EXPECT_TRUE(config.IsTrackedOrigin(9, u"C:\\x.vbs", u"3|X|\\x.vbs", u"3|X|\\y.exe", u"WS\\bob", nullptr));
  EXPECT_TRUE(config.IsTrackedOrigin(1, u"C:\\x.vbs", u"3|X|\\x.vbs", u"3|X|\\Launcher.exe", u"WS\\bob", nullptr));
  EXPECT_TRUE(config.IsTrackedOrigin(1, u"C:\\x.vbs", u"3|TEMP|\\Rar$EX01\\x.vbs", u"3|X|\\y.exe", u"WS\\bob",
                                     nullptr));
  EXPECT_FALSE(config.IsTrackedOrigin(1, u"C:\\x.vbs", u"3|temp|\\Rar$EX01\\x.vbs", u"3|X|\\y.exe", u"WS\\bob",
                                      nullptr));
}

// ---------------------------------------------------------------- rules

DeepHardeningConfig RulesConfig() {
  // Fills scriptHosts the way the file load does, with P1 first and then the built-in hosts; the
  // parse alone leaves the list empty.
  DeepHardeningConfig config;
  LoadDeepHardeningConfiguration(config, kDocument);
  config.scriptHosts = config.P1;
  for (const std::u16string& host : BuiltInScriptHosts()) config.scriptHosts.push_back(host);
  return config;
}

// The object path is both the canonical path and the event target, so lookups by target (sizes,
// known hashes) find the same object.
FakePolicyOperation CommandOperation(const std::u16string& image, const std::u16string& object,
                                     const std::u16string& command) {
  FakePolicyOperation op;
  op.kind = 0;
  op.eventImage = image;
  op.canonicalPath = object;
  op.commandLine = command;
  op.eventCanonicalTarget = object;
  return op;
}

TEST(DeepHardeningRulesTest, CommandRulesTable) {
  struct Case {
    const char* name;
    std::u16string image;
    std::u16string object;
    std::u16string command;
    uint32_t pathFlags;
    std::vector<std::u16string> lineage;
    bool matched;
    uint8_t mode;
  };
  const std::vector<Case> cases = {
      {"listed text", u"3|SYSTEM|\\PowerShell.exe", u"3|X|\\p.ps1", u"powershell -ENC abc", 0, {}, true, 1},
      {"text not listed", u"3|SYSTEM|\\powershell.exe", u"3|X|\\p.ps1", u"powershell -File x", 0, {}, false, 0},
      {"temp folder", u"3|SYSTEM|\\wscript.exe", u"3|TEMP|\\x.vbs", u"wscript x.vbs", 0, {}, true, 2},
      {"temp in another case", u"3|SYSTEM|\\wscript.exe", u"3|temp|\\x.vbs", u"wscript x.vbs", 0, {}, false, 0},
      {"excluded object", u"3|SYSTEM|\\wscript.exe", u"3|TEMP|\\safe\\x.vbs", u"wscript x.vbs", 0, {}, false, 0},
      {"tracked origin", u"3|SYSTEM|\\cscript.exe", u"3|X|\\x.vbs", u"cscript x.vbs", 0x10, {}, true, 1},
      {"untracked", u"3|SYSTEM|\\cscript.exe", u"3|X|\\x.vbs", u"cscript x.vbs", 0, {}, false, 0},
      {"listed ancestor",
       u"3|SYSTEM|\\cscript.exe",
       u"3|X|\\x.vbs",
       u"cscript x.vbs",
       0,
       {u"3|SYSTEM|\\cscript.exe", u"3|X|\\cmd.exe", u"3|X|\\B.EXE"},
       true,
       1},
      {"rule off", u"3|SYSTEM|\\mshta.exe", u"3|X|\\x.hta", u"mshta x", 0x10, {}, false, 0},
      {"printing script withdrawn",
       u"3|SYSTEM|\\cscript.exe",
       u"3|X|\\printmonitor\\GeneratePcl.vbs",
       u"cscript GeneratePcl.vbs",
       0x10,
       {},
       false,
       1},  // the withdrawn match keeps its level
  };
  const DeepHardeningConfig config = RulesConfig();
  for (const Case& c : cases) {
    FakePolicyOperation op = CommandOperation(c.image, c.object, c.command);
    op.pathFlags = c.pathFlags;
    op.lineage = c.lineage;
    uint8_t mode = 0;
    EXPECT_EQ(MatchCmdRules(config, c.image, c.object, c.command, op, mode), c.matched) << c.name;
    EXPECT_EQ(mode, c.mode) << c.name;
  }
  // A listed ancestor marks the path record.
  FakePolicyOperation op = CommandOperation(u"3|SYSTEM|\\cscript.exe", u"3|X|\\x.vbs", u"");
  op.lineage = {u"3|SYSTEM|\\cscript.exe", u"3|X|\\a.exe"};
  uint8_t mode = 0;
  EXPECT_TRUE(MatchCmdRules(config, op.eventImage, op.canonicalPath, op.commandLine, op, mode));
  EXPECT_EQ(op.pathFlags, 0x10u);
}

// With only the first switch present, the command rules are off, so even "-enc" does not match.
TEST(DeepHardeningRulesTest, CommandRulesNeedTheirSwitch) {
  DeepHardeningConfig config = RulesConfig();
  config.DeepHardeningRules = {u"1"};
  FakePolicyOperation op = CommandOperation(u"3|SYSTEM|\\powershell.exe", u"3|X|\\p.ps1", u"-enc");
  uint8_t mode = 0;
  EXPECT_FALSE(MatchCmdRules(config, op.eventImage, op.canonicalPath, op.commandLine, op, mode));
}

// A drop matches only for kind 64, a script-host image, a .vbs object and a readable size above 10
// bytes; 11 passes, while 10 or an unreadable size fails. The mode is the script-drop action, 1 or
// 2, and action 0 matches nothing.
TEST(DeepHardeningRulesTest, ScriptDropRuleTable) {
  struct Case {
    const char* name;
    int32_t kind;
    std::u16string image;
    std::u16string object;
    std::optional<uint64_t> size;
    uint8_t action;
    bool matched;
    uint8_t mode;
  };
  const std::vector<Case> cases = {
      {"script dropped", 64, u"3|X|\\javaw.exe", u"3|TEMP|\\a.vbs", 11, 1, true, 1},
      {"notify", 64, u"3|X|\\javaw.exe", u"3|TEMP|\\a.vbs", 11, 2, true, 2},
      {"ten bytes", 64, u"3|X|\\javaw.exe", u"3|TEMP|\\a.vbs", 10, 1, false, 0},
      {"size unreadable", 64, u"3|X|\\javaw.exe", u"3|TEMP|\\a.vbs", std::nullopt, 1, false, 0},
      {"not a script", 64, u"3|X|\\javaw.exe", u"3|TEMP|\\a.txt", 11, 1, false, 0},
      {"not a host", 64, u"3|X|\\notepad.exe", u"3|TEMP|\\a.vbs", 11, 1, false, 0},
      {"detection off", 64, u"3|X|\\javaw.exe", u"3|TEMP|\\a.vbs", 11, 0, false, 0},
      {"other kind", 0, u"3|X|\\javaw.exe", u"3|TEMP|\\a.vbs", 11, 1, false, 0},
  };
  const DeepHardeningConfig config = RulesConfig();
  for (const Case& c : cases) {
    FakePolicyOperation op = CommandOperation(c.image, c.object, u"");
    op.kind = c.kind;
    // Both switches are on in every row, so rows differ only in the listed fields.
    op.globalSwitch = true;
    op.ruleFour = true;
    op.actions[kDetectionScriptDrop] = c.action;
    op.eventCanonicalTarget = c.object;
    if (c.size.has_value()) op.sizes[c.object] = *c.size;
    uint8_t mode = 0;
    EXPECT_EQ(MatchScriptDropRule(config, c.image, c.object, op, nullptr, mode), c.matched) << c.name;
    EXPECT_EQ(mode, c.mode) << c.name;
  }
}

// FilterDeepHardeningHit returns true when the hit stands and false when an exception applies.
// Exceptions come from text in the object, the command or a lineage entry; "jwmi.vbs" is excepted
// under "TEMP" or "WINDOWS|\Temp" but not under lower-case "temp". A tracked batch file stands
// when a browser wrote it, is excepted when another program did, and stands when untracked.
TEST(DeepHardeningRulesTest, ExceptionTable) {
  struct Case {
    const char* name;
    int32_t kind;
    std::u16string image;
    std::u16string object;
    std::u16string command;
    uint32_t pathFlags;
    std::vector<std::u16string> lineage;
    std::u16string writer;
    bool stands;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"no exception", 0, u"3|X|\\wscript.exe", u"3|X|\\a.vbs", u"wscript a.vbs", 0, {}, u"", true},
      {"office scratch", 0, u"3|X|\\x.exe", u"3|X|\\a", u"x C:\\TEMP\\Centennial.Detection.IsCentennialOfficeInstalled.scratch", 0, {}, u"", false},
      {"zimbra", 0, u"3|X|\\zdclient.exe", u"C:\\Zimbra\\Zimbra Desktop\\bin\\zdctl-wrapper.vbs start", u"", 0, {}, u"", false},
      {"perl remotizer", 0, u"3|X|\\perl.exe", u"C:\\x\\Kernel/etc/Remotizer.pl", u"", 0, {}, u"", false},
      {"copia datos", 0, u"3|X|\\wscript.exe", u"C:\\winmigrate\\CopiaDatos\\CopiaDatos.vbs", u"", 0, {}, u"", false},
      {"print monitor", 0, u"3|X|\\cscript.exe", u"C:\\printmonitor\\GeneratePcl.vbs", u"", 0, {}, u"", false},
      {"jwmi in temp", 0, u"3|X|\\cscript.exe", u"3|TEMP|\\jwmi.vbs", u"", 0, {}, u"", false},
      {"jwmi in lower-case temp", 0, u"3|X|\\cscript.exe", u"3|temp|\\jwmi.vbs", u"", 0, {}, u"", true},
      {"jwmi in windows temp", 0, u"3|X|\\cscript.exe", u"3|WINDOWS|\\Temp\\jwmi.vbs", u"", 0, {}, u"", false},
      {"policy test script", 64, u"3|X|\\powershell.exe", u"3|TEMP|\\__PSScriptPolicyTest_1.ps1", u"", 0, {}, u"", false},
      {"policy test command", 0, u"3|X|\\powershell.exe", u"3|X|\\a", u"C:\\TEMP\\__PSScriptPolicyTest_1.ps1", 0, {}, u"", false},
      {"vmware", 0, u"3|X|\\x.exe", u"3|X|\\a", u"vmware-dataservice-sca", 0, {}, u"", false},
      // clang-format on
      {"java setup",
       0,
       u"3|X|\\cscript.exe",
       u"3|X|\\a.vbs",
       u"",
       0,
       // clang-format off
       {u"3|X|\\cscript.exe", u"C:\\Soft\\em\\Setup_files\\JRE_windows_x86_64\\bin\\java.exe"}, u"", false},
      {"batch from a browser", 0, u"3|X|\\cmd.exe", u"3|X|\\run.bat", u"", 0x10, {}, u"C:\\x\\chrome.exe", true},
      {"batch from elsewhere", 0, u"3|X|\\cmd.exe", u"3|X|\\run.bat", u"", 0x10, {}, u"C:\\x\\tool.exe", false},
      {"batch not tracked", 0, u"3|X|\\cmd.exe", u"3|X|\\run.bat", u"", 0, {}, u"C:\\x\\tool.exe", true},
      // clang-format on
  };
  for (const Case& c : cases) {
    FakePolicyOperation op = CommandOperation(c.image, c.object, c.command);
    op.kind = c.kind;
    op.pathFlags = c.pathFlags;
    op.lineage = c.lineage;
    op.historyWriter = c.writer;
    // The fifth argument is the image's file name, taken after its last backslash.
    const std::u16string name = c.image.substr(c.image.rfind(u'\\') + 1);
    EXPECT_EQ(FilterDeepHardeningHit(c.image, c.object, c.command, name, op), c.stands) << c.name;
  }
  // The batch rows mark the operation.
  FakePolicyOperation browser = CommandOperation(u"3|X|\\cmd.exe", u"3|X|\\run.bat", u"");
  browser.pathFlags = 0x10;
  browser.historyWriter = u"C:\\x\\chrome.exe";
  EXPECT_TRUE(FilterDeepHardeningHit(browser.eventImage, browser.canonicalPath, u"", u"cmd.exe", browser));
  // A tracked batch written by a browser stands, and the operation gets the exception detection
  // code and classification 10.
  EXPECT_EQ(browser.detectionCode, kDeepHardeningExceptionDetection);
  EXPECT_EQ(browser.classificationCode, 10u);
  FakePolicyOperation other = browser;
  other.detectionCode = 0;
  other.historyWriter = u"";
  EXPECT_FALSE(FilterDeepHardeningHit(other.eventImage, other.canonicalPath, u"", u"cmd.exe", other));
  // When the exception applies, the reason code is set and the detection code stays 0.
  EXPECT_EQ(other.reasonCode, kDeepHardeningExceptionReason);
  EXPECT_EQ(other.detectionCode, 0u);
}

// The logon share path is empty by default, so the hit stands. Once set, it excepts the command
// even though its case differs. Resetting with {} restores the default for later tests.
TEST(DeepHardeningRulesTest, DeploymentValuesAreEmptyByDefaultAndApplyWhenSet) {
  FakePolicyOperation op = CommandOperation(u"3|X|\\cmd.exe", u"3|X|\\a", u"\\\\corp\\logon\\run.cmd");
  EXPECT_TRUE(FilterDeepHardeningHit(op.eventImage, op.canonicalPath, op.commandLine, u"cmd.exe", op));
  DeepHardeningDeploymentValues values;
  values.logonSharePath = u"\\\\CORP\\LOGON\\";
  SetDeepHardeningDeploymentValues(values);
  EXPECT_FALSE(FilterDeepHardeningHit(op.eventImage, op.canonicalPath, op.commandLine, u"cmd.exe", op));
  SetDeepHardeningDeploymentValues({});
}

// A listed command gives kDetectionCommandRule with mode 1. Once the target is among the known
// hashes, the hit is dropped with id and mode reset to 0, and a policy-test script in the command
// also ends at id 0.
TEST(DeepHardeningRulesTest, EvaluationDropsKnownAndExceptedHits) {
  const DeepHardeningConfig config = RulesConfig();
  FakePolicyOperation op = CommandOperation(u"3|SYSTEM|\\powershell.exe", u"3|X|\\p.ps1", u"powershell -enc abc");
  uint8_t mode = 0;
  uint32_t id = 0;
  EXPECT_TRUE(EvaluateDeepHardeningRules(config, op.eventImage, op.canonicalPath, op.commandLine, op, nullptr, mode,
                                         id));
  EXPECT_EQ(id, kDetectionCommandRule);
  EXPECT_EQ(mode, 1);
  op.knownHashes.insert(op.eventCanonicalTarget);
  mode = 0;
  EXPECT_FALSE(EvaluateDeepHardeningRules(config, op.eventImage, op.canonicalPath, op.commandLine, op, nullptr, mode,
                                          id));
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(mode, 0);
  op.knownHashes.clear();
  op.commandLine = u"powershell -enc abc C:\\TEMP\\__PSScriptPolicyTest_2.ps1";
  EXPECT_FALSE(EvaluateDeepHardeningRules(config, op.eventImage, op.canonicalPath, op.commandLine, op, nullptr, mode,
                                          id));
  EXPECT_EQ(id, 0u);
}

// ---------------------------------------------------------------- evaluation

TEST(DeepHardeningEvaluationTest, RulesStageTable) {
  // Switch "2" gives notify 1, and switch "1" gives 0. The executable rule needs record flag 0x10,
  // a size under the "50 MiB" row's 0x3200000, and a verdict state other than 1; the global switch
  // also turns it on. Kind 3 with an injected process gives the injected id. With verdict state 1,
  // target classes 2, 4 (kind 39) and 5 map to their ids, and class 6 gives none. Classes 2 and 6
  // set extra 1. An empty switch list gives 0.
  struct Case {
    const char* name;
    int32_t kind;
    std::vector<std::u16string> switches;
    bool global;
    uint8_t verdictState;
    uint64_t recordFlags;
    uint64_t size;
    uint32_t targetClass;
    bool injected;
    uint32_t expected;
    uint8_t extra;
    uint8_t notify;
  };
  const std::vector<Case> cases = {
      // clang-format off
      {"tracked executable", 0, {u"1", u"0"}, false, 0, 0x10, 1000, 0, false, kDetectionExecutableRule, 0, 0},
      {"tracked executable, notify", 0, {u"2", u"0"}, false, 0, 0x10, 1000, 0, false, kDetectionExecutableRule, 0, 1},
      {"injected acting process", 3, {u"1", u"0"}, false, 0, 0x10, 1000, 0, true, kDetectionExecutableRuleInjected, 0, 0},
      {"executable rule by the global switch", 0, {u"0", u"0"}, true, 0, 0x10, 1000, 0, false, kDetectionExecutableRule, 0, 0},
      {"executable rule off", 0, {u"0", u"0"}, false, 0, 0x10, 1000, 0, false, 0, 0, 0},
      {"50 MiB", 0, {u"1", u"0"}, false, 0, 0x10, 0x3200000, 0, false, 0, 0, 0},
      {"untracked", 0, {u"1", u"0"}, false, 0, 0, 1000, 0, false, 0, 0, 0},
      {"known file", 0, {u"1", u"0"}, false, 1, 0x10, 1000, 0, false, 0, 0, 0},
      {"interpreter command", 0, {u"0", u"1"}, false, 1, 0, 1000, 2, false, kDetectionInterpreterCommand, 1, 1},
      {"script argument", 39, {u"0", u"1"}, false, 1, 0, 1000, 4, false, kDetectionCommandRule, 0, 0},
      {"web address, notify", 0, {u"0", u"2"}, false, 1, 0, 1000, 5, false, kDetectionWebAddress, 0, 1},
      {"class beyond 5", 0, {u"0", u"1"}, false, 1, 0, 1000, 6, false, 0, 1, 0},
      {"command rule off", 0, {u"0", u"0"}, false, 1, 0, 1000, 2, false, 0, 0, 0},
      {"short switch list", 0, {}, false, 1, 0, 1000, 2, false, 0, 0, 0},
      // clang-format on
  };
  for (const Case& c : cases) {
    DeepHardeningConfig config;
    config.DeepHardeningRules = c.switches;
    FakePolicyOperation op;
    op.kind = c.kind;
    op.globalSwitch = c.global;
    op.verdictState = c.verdictState;
    op.recordFlags = c.recordFlags;
    op.objectSize = c.size;
    op.targetClass = c.targetClass;
    op.injected = c.injected;
    uint8_t extra = 0;
    uint8_t notify = 0;
    EXPECT_EQ(EvaluateDeepHardening(config, op, extra, notify), c.expected) << c.name;
    EXPECT_EQ(extra, c.extra) << c.name;
    EXPECT_EQ(notify, c.notify) << c.name;
  }
}

// For kind 64 with verdict state 3, the verdict's detection is returned, notify is cleared and the
// state override is set to 3. Without that verdict, the script-drop rule decides, and action 2
// sets notify.
TEST(DeepHardeningEvaluationTest, OpenOnAccessTakesTheVerdictOrTheRules) {
  DeepHardeningConfig config = RulesConfig();
  FakePolicyOperation op;
  op.kind = 64;
  op.verdictState = 3;
  op.verdictDetection = 0x01000001;
  uint8_t extra = 0;
  uint8_t notify = 1;
  EXPECT_EQ(EvaluateDeepHardening(config, op, extra, notify), 0x01000001u);
  EXPECT_EQ(notify, 0);
  EXPECT_EQ(op.stateOverride, std::optional<uint8_t>(3));

  // A script dropped by a script host, judged by the rules.
  FakePolicyOperation drop;
  drop.kind = 64;
  drop.globalSwitch = true;
  drop.ruleFour = true;
  drop.actions[kDetectionScriptDrop] = 2;
  drop.canonicalProcessPath = u"3|X|\\javaw.exe";
  drop.canonicalPath = u"3|TEMP|\\a.js";
  drop.eventCanonicalTarget = u"3|TEMP|\\a.js";
  drop.sizes[u"3|TEMP|\\a.js"] = 400;
  notify = 0;
  EXPECT_EQ(EvaluateDeepHardening(config, drop, extra, notify), kDetectionScriptDrop);
  EXPECT_EQ(notify, 1);
}

TEST(DeepHardeningEvaluationTest, AutorunFileNamesTheTarget) {
  auto machine = Vexo::Os::SimMachineBuilder()
                     .Drive(u'E', 2)
                     .File(u"E:\\autorun.inf", "[autorun]\r\nopen=..\\TOOLS\\RUN.EXE /s\r\nicon=x.ico\r\n")
                     .File(u"E:\\TOOLS\\RUN.EXE", "MZ")
                     .Install();
  // The relative "..\TOOLS" from the drive root resolves to E:\TOOLS. A target the file does not
  // name, or an autorun file that does not exist, gives false.
  EXPECT_TRUE(ReadAutorunInf(u"E:\\autorun.inf", u"E:\\TOOLS\\RUN.EXE"));
  EXPECT_FALSE(ReadAutorunInf(u"E:\\autorun.inf", u"E:\\TOOLS\\OTHER.EXE"));
  EXPECT_FALSE(ReadAutorunInf(u"F:\\autorun.inf", u"E:\\TOOLS\\RUN.EXE"));

  DeepHardeningConfig config;
  config.DeepHardeningRules = {u"0", u"0", u"0", u"2"};
  FakePolicyOperation op;
  op.kind = 0;
  op.canonicalPath = u"2|\\TOOLS\\RUN.EXE";
  op.eventTarget = u"\\\\?\\e:\\tools\\run.exe";
  uint8_t extra = 0;
  uint8_t notify = 0;
  // With the fourth switch at "2", the lower-case long-path target on E: still matches, giving
  // kDetectionAutorun with notify 1.
  EXPECT_EQ(EvaluateDeepHardening(config, op, extra, notify), kDetectionAutorun);
  EXPECT_EQ(notify, 1);
}

// Section and key names compare without case, and only the first [AutoRun] counts, so "shell" from
// the second section falls back to "none". Values are trimmed around "=" and at the end, but keep
// their quotes.
TEST(ProfileReaderTest, SectionsKeysAndValues) {
  const ProfileFile profile = ProfileFile::FromText(
      u"; comment\n[AutoRun]\nOpen = \"setup.exe\" /x \nIcon=a.ico\n[autorun]\nShell=second\n[Other]\nk=v\n");
  size_t returned = 0;
  const std::vector<std::u16string> keys = profile.KeyNames(u"AUTORUN", 512, &returned);
  // Only the first section of a name counts.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Open", u"Icon"}));
  // The key list "Open" and "Icon" each end with a terminator: 4+1+4+1 gives 10.
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(profile.Value(u"autorun", u"shell", u"none", 260), u"none");
  EXPECT_EQ(profile.Value(u"autorun", u"open", u"", 260), u"\"setup.exe\" /x");
  EXPECT_EQ(profile.Value(u"Other", u"k", u"", 260), u"v");
  EXPECT_EQ(profile.Value(u"Other", u"missing", u"none", 260), u"none");
  // A size of 3 leaves room for two characters plus the terminator, so "a.ico" comes back as "a.".
  EXPECT_EQ(profile.Value(u"autorun", u"icon", u"", 3), u"a.");
  profile.KeyNames(u"Missing", 512, &returned);
  // A missing section returns no keys and a count of 0.
  EXPECT_EQ(returned, 0u);
}

}  // namespace
