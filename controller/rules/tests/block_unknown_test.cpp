// The block-unknown settings read from their file or the built-in document,
// documents refused whole, the script-host test, and the decision over a
// table of operations.
#include <gtest/gtest.h>

#include <string>

#include "controller/rules/block_unknown_decision.h"
#include "controller/rules/block_unknown_settings.h"
#include "controller/rules/tests/fake_policy_operation.h"
#include "controller/rules/tests/policy_file_support.h"
#include "platform/os/files.h"

namespace {

using namespace Vexo::Controller;
using namespace RulesTest;

class BlockUnknownSettingsTest : public testing::Test {
 protected:
  // ASSERT_TRUE in SetUp stops the test at once if the test key cannot be installed. Otherwise
  // every later load would run without the key the staged files are written for.
  void SetUp() override { ASSERT_TRUE(KvlCryptSetDataFileKey(kPolicyTestKey.data(), kPolicyTestKey.size())); }
  // Teardown clears both the data-file key settings and the install-path cache. A key or a cached
  // policy folder from one test therefore cannot reach the next one.
  void TearDown() override {
    KvlCryptResetDataFileSettings();
    ResetInstallPathCacheForTesting();
  }
};

TEST_F(BlockUnknownSettingsTest, WithoutFileTheBuiltInDocumentApplies) {
  // A null document stages no file, so the load must fall back to the built-in document. The
  // returned object is kept in a local so that it lives until the test ends.
  auto machine = StagePolicyFile(u"KVXOLBU.dat", nullptr);
  BlockUnknownSettings settings;
  LoadBlockUnknownSettings(settings);
  EXPECT_EQ(settings.LimitSizeRules, 52428800u);
  EXPECT_EQ(settings.Fileage, 0);
  EXPECT_EQ(settings.FoldersHrisk.size(), 8u);
  EXPECT_EQ(settings.FoldersMrisk.size(), 12u);
  EXPECT_EQ(settings.FoldersLrisk.size(), 3u);
  EXPECT_EQ(settings.UnitRisk.size(), 2u);
  EXPECT_EQ(settings.FileScript.size(), 11u);
  EXPECT_TRUE(settings.ApplyExclusionsFileScript);
  EXPECT_EQ(settings.L5, (std::vector<std::u16string>{u"Rundll32.exe", u"REGSVR32.EXE", u"iexplore.exe"}));
  EXPECT_EQ(settings.Separator, u"{|}");
  // In the built-in switch text, positions 0, 1, 2 and 4 read '1' and position 3 reads '0'.
  // Streaming the position names the failing index.
  for (size_t position : {0u, 1u, 2u, 4u}) EXPECT_EQ(settings.StateSwitch(position), u'1') << position;
  EXPECT_EQ(settings.StateSwitch(3), u'0');
}

TEST_F(BlockUnknownSettingsTest, TheFileIsReadOnceAndDeleted) {
  // The document has two FoldersHriskList elements, an unknown <Other> child inside the first one,
  // and three State entries, so positions 3 and 4 lie past the list.
  const std::string document =
      "<BlockUnknownSettings><LimitSizeRules>1000</LimitSizeRules><Fileage>60</Fileage>"
      "<FoldersHriskList><FoldersHrisk>3|TEMP|/*</FoldersHrisk><Other>x</Other></FoldersHriskList>"
      "<FoldersHriskList><FoldersHrisk>3|APPDATA|/*</FoldersHrisk></FoldersHriskList>"
      "<StateList><State>1</State><State>2</State><State>1</State></StateList>"
      "<ApplyExclusionsFileScript>True</ApplyExclusionsFileScript>"
      "<FileScriptList><FileScript>4|/**/cscript.exe</FileScript></FileScriptList>"
      "</BlockUnknownSettings>";
  auto machine = StagePolicyFile(u"KVXOLBU.dat", &document);
  BlockUnknownSettings settings;
  LoadBlockUnknownSettings(settings);
  EXPECT_EQ(settings.LimitSizeRules, 1000u);
  EXPECT_EQ(settings.Fileage, 60);
  // A second list replaces the first entirely.
  EXPECT_EQ(settings.FoldersHrisk, std::vector<std::u16string>{u"3|APPDATA|/*"});
  // Lists the file does not name stay empty: the built-in document is not
  // mixed in.
  EXPECT_TRUE(settings.FoldersMrisk.empty());
  // Position 1 is the second State, "2". Positions 3 and 4 have no entry and read '0', unlike the
  // built-in document, where position 4 is '1'.
  EXPECT_EQ(settings.StateSwitch(1), u'2');
  EXPECT_EQ(settings.StateSwitch(3), u'0');
  EXPECT_EQ(settings.StateSwitch(4), u'0');
  // "True" is not "true".
  EXPECT_FALSE(settings.ApplyExclusionsFileScript);
  EXPECT_TRUE(settings.IsFileScriptHost(u"4|\\\\Server\\Share\\cscript.exe"));
  const std::u16string file = std::u16string(kPolicyFolder) + u"KVXOLBU.dat";
  // GetFileAttributesW returns INVALID_FILE_ATTRIBUTES for a path that does not exist, which
  // proves the load removed the staged file.
  EXPECT_EQ(Vexo::Os::GetFileAttributesW(file.c_str()), Vexo::Os::INVALID_FILE_ATTRIBUTES);
}

TEST_F(BlockUnknownSettingsTest, MalformedDocumentsAreRefusedWhole) {
  // The three inputs break in different ways: the first is truncated after fields that parse, the
  // second has the wrong root element, and the third is not markup at all.
  const char* const documents[] = {
      // clang-format off
      "<BlockUnknownSettings><LimitSizeRules>1000</LimitSizeRules><FoldersHriskList>",  // cut short
      "<OtherSettings><LimitSizeRules>1000</LimitSizeRules></OtherSettings>",            // another root
      "not a document",
      // clang-format on
  };
  for (const char* document : documents) {
    BlockUnknownSettings settings;
    // The sentinel values 77 and one folder entry show that a refused parse writes nothing. In the
    // truncated document, LimitSizeRules 1000 comes before the break, yet 77 must survive.
    settings.FoldersHrisk = {u"3|TEMP|/*"};
    settings.LimitSizeRules = 77;
    // std::char_traits<char>::length gives the length without the terminator, like strlen, so the
    // parser gets exactly the text.
    EXPECT_FALSE(ParseBlockUnknownSettings(document, std::char_traits<char>::length(document), settings)) << document;
    EXPECT_EQ(settings.LimitSizeRules, 77u) << document;
    EXPECT_EQ(settings.FoldersHrisk, std::vector<std::u16string>{u"3|TEMP|/*"}) << document;

    // From the file: the refused document does not switch the protection
    // off; the built-in settings apply.
    const std::string text(document);
    auto machine = StagePolicyFile(u"KVXOLBU.dat", &text);
    BlockUnknownSettings loaded;
    LoadBlockUnknownSettings(loaded);
    // Counts of 8 and 11 are the built-in list sizes checked in the first test, so a refused file
    // leads to the full built-in lists, not empty ones.
    EXPECT_EQ(loaded.FoldersHrisk.size(), 8u) << document;
    EXPECT_EQ(loaded.FileScript.size(), 11u) << document;
  }
}

TEST(BlockUnknownScriptHostTest, RemoteHostsAreExcludedWhileTheSwitchIsOn) {
  BlockUnknownSettings settings;
  const std::string_view builtIn = BuiltInBlockUnknownDocument();
  // The built-in document is parsed directly, with no staged file. The ASSERT shows that it
  // parses.
  ASSERT_TRUE(ParseBlockUnknownSettings(builtIn.data(), builtIn.size(), settings));
  EXPECT_TRUE(settings.IsFileScriptHost(u"3|SYSTEM|\\wscript.exe"));
  EXPECT_TRUE(settings.IsFileScriptHost(u"3|\\Python\\python.exe"));
  EXPECT_FALSE(settings.IsFileScriptHost(u"3|SYSTEM|\\notepad.exe"));
  // A host on a share is refused while ApplyExclusionsFileScript is true, even after an entry that
  // matches it is added. Clearing the switch lets the same entry match.
  EXPECT_FALSE(settings.IsFileScriptHost(u"4|\\\\Server\\Share\\wscript.exe"));
  settings.FileScript.push_back(u"4|/**/wscript.exe");
  EXPECT_FALSE(settings.IsFileScriptHost(u"4|\\\\Server\\Share\\wscript.exe"));
  settings.ApplyExclusionsFileScript = false;
  EXPECT_TRUE(settings.IsFileScriptHost(u"4|\\\\Server\\Share\\wscript.exe"));
}

// ---------------------------------------------------------------- decision

BlockUnknownSettings BuiltIn() {
  BlockUnknownSettings settings;
  const std::string_view builtIn = BuiltInBlockUnknownDocument();
  // The parse result is ignored here; the script-host test asserts that the built-in document
  // parses.
  ParseBlockUnknownSettings(builtIn.data(), builtIn.size(), settings);
  return settings;
}

// A process creation of an unknown program (state 0, flag 0x20).
FakePolicyOperation UnknownProgram(const std::u16string& canonical) {
  FakePolicyOperation op;
  // A kind of 0 is the process creation the comment above describes. The launching image is
  // explorer, which is not in the built-in L5 list; the low-risk test relies on that.
  op.kind = 0;
  op.eventImage = u"3|WINDOWS|\\explorer.exe";
  op.eventCanonicalTarget = canonical;
  op.canonicalPath = canonical;
  op.objectRecord = PolicyFileRecord{{}, 0, 0, 0x20, 0};
  // A size of 4096 is far below the built-in LimitSizeRules, so the size check passes unless a
  // case overrides it.
  op.sizes[canonical] = 4096;
  return op;
}

// An empty state_list keeps the built-in State list. global sets op.globalSwitch, expected is a
// detection id or 0 for none, and notify is the expected out-flag.
struct DecisionCase {
  const char* name;
  std::u16string path;
  int32_t kind;
  uint8_t state;
  bool global;
  std::vector<std::u16string> state_list;  // empty: the built-in
  uint64_t size;
  uint32_t expected;
  bool notify;
};

TEST(BlockUnknownDecisionTest, UnknownProgramsTable) {
  // The size cases pin the limit: 52428800, equal to the built-in LimitSizeRules, gives 0, while
  // one byte less is detected, so only sizes strictly below the limit are checked. A State of "0"
  // turns the high-risk check off unless the global switch is on. "2" returns the detection and
  // sets notify, but not while the global switch is on.
  const std::vector<DecisionCase> cases = {
      {"high-risk folder", u"3|APPDATA|\\dropper.exe", 0, 0, false, {}, 4096, kDetectionHighRiskFolder, false},
      {"medium-risk folder", u"3|PROFILE|\\Downloads\\x.exe", 0, 0, false, {}, 4096, 0, false},
      {"medium-risk folder, new", u"3|TEMP|\\setup.exe", 0, 0, false, {}, 4096, kDetectionMediumRiskFolder, false},
      {"removable drive", u"2|\\tools\\run.exe", 0, 0, false, {}, 4096, kDetectionRiskyUnit, false},
      {"library on a removable drive", u"2|\\x.dll", 3, 0, false, {}, 4096, kDetectionRiskyUnit, false},
      {"known good program", u"3|APPDATA|\\dropper.exe", 0, 1, false, {}, 4096, 0, false},
      {"program files", u"3|PROGRAM_FILES|\\Vendor\\app.exe", 0, 0, false, {}, 4096, 0, false},
      {"size at the limit", u"3|APPDATA|\\dropper.exe", 0, 0, false, {}, 52428800, 0, false},
      {"size below the limit", u"3|APPDATA|\\dropper.exe", 0, 0, false, {}, 52428799, kDetectionHighRiskFolder, false},
      {"switch off", u"3|APPDATA|\\dropper.exe", 0, 0, false, {u"0", u"1", u"1"}, 4096, 0, false},
      {"empty switch text is on",
       u"3|APPDATA|\\dropper.exe",
       0,
       0,
       false,
       {u""},
       4096,
       kDetectionHighRiskFolder,
       false},
      {"switch off, global on",
       u"3|APPDATA|\\dropper.exe",
       0,
       0,
       true,
       {u"0", u"1", u"1"},
       4096,
       kDetectionHighRiskFolder,
       false},
      {"notify", u"3|APPDATA|\\dropper.exe", 0, 0, false, {u"2"}, 4096, kDetectionHighRiskFolder, true},
      {"notify ignored with global on",
       u"3|APPDATA|\\dropper.exe",
       0,
       0,
       true,
       {u"2"},
       4096,
       kDetectionHighRiskFolder,
       false},
      {"other kind", u"3|APPDATA|\\dropper.exe", 1, 0, false, {}, 4096, 0, false},
  };
  for (const DecisionCase& c : cases) {
    // Each case starts from a fresh built-in copy, so a replaced State list does not carry into
    // the next case.
    BlockUnknownSettings settings = BuiltIn();
    if (!c.state_list.empty()) settings.State = c.state_list;
    FakePolicyOperation op = UnknownProgram(c.path);
    op.kind = c.kind;
    op.objectRecord->state = c.state;
    op.globalSwitch = c.global;
    // This overwrites the 4096 that UnknownProgram stored for the same path.
    op.sizes[c.path] = c.size;
    // notify starts false, so a true value after the call can only come from the decision.
    bool notify = false;
    EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), c.expected) << c.name;
    EXPECT_EQ(notify, c.notify) << c.name;
  }
}

// Only a switch text that begins with '0' turns its check off: empty
// "State" elements leave theirs on, and a position the list lacks is off.
TEST(BlockUnknownDecisionTest, AnEmptySwitchTextLeavesTheCheckOn) {
  // The cases pair State position 0 with the high-risk folder, 1 with medium-risk, 2 with the
  // removable unit, and 3, which the three-entry list lacks, with low-risk.
  const std::string document =
      "<BlockUnknownSettings>"
      "<FoldersHriskList><FoldersHrisk>3|APPDATA|/*</FoldersHrisk></FoldersHriskList>"
      "<FoldersMriskList><FoldersMrisk>3|TEMP|/*</FoldersMrisk></FoldersMriskList>"
      "<UnitRiskList><UnitRisk>2|/**/*</UnitRisk></UnitRiskList>"
      "<FoldersLriskList><FoldersLrisk>3|LOCAL_APPDATA|/**/*</FoldersLrisk></FoldersLriskList>"
      "<StateList><State/><State>0</State><State></State></StateList>"
      "<L5><Name>Rundll32.exe</Name></L5>"
      "</BlockUnknownSettings>";
  BlockUnknownSettings settings;
  ASSERT_TRUE(ParseBlockUnknownSettings(document.data(), document.size(), settings));
  const struct {
    const char* name;
    std::u16string path;
    int32_t kind;
    uint32_t expected;
  } cases[] = {
      {"high-risk folder, <State/>", u"3|APPDATA|\\dropper.exe", 0, kDetectionHighRiskFolder},
      {"medium-risk folder, \"0\"", u"3|TEMP|\\setup.exe", 0, 0},
      {"removable drive, <State></State>", u"2|\\tools\\run.exe", 0, kDetectionRiskyUnit},
      {"low-risk folder, not given", u"3|LOCAL_APPDATA|\\Vendor\\Sub\\x.dll", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePolicyOperation op = UnknownProgram(c.path);
    op.kind = c.kind;
    // The launching image is set to a host named in L5, in a different case from "Rundll32.exe",
    // so the low-risk case returns 0 only because of its missing switch position.
    op.eventImage = u"3|SYSTEM|\\RUNDLL32.EXE";
    // notify starts true, so a blocking result must clear it rather than simply leave it alone.
    bool notify = true;
    EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), c.expected);
    if (c.expected != 0) {
      EXPECT_FALSE(notify);  // blocking, not notifying
    }
  }
}

TEST(BlockUnknownDecisionTest, LowRiskFolderNeedsAListedOrUnknownHost) {
  BlockUnknownSettings settings = BuiltIn();
  // A library in the low-risk folder launched from explorer gives 0. The upper-case RUNDLL32.EXE,
  // listed as "Rundll32.exe" in the built-in L5, gives a detection. So does an unlisted image
  // whose record has state 0 and flag 0x20.
  FakePolicyOperation op = UnknownProgram(u"3|LOCAL_APPDATA|\\Vendor\\Sub\\x.dll");
  op.kind = 3;
  bool notify = false;
  EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), 0u);
  op.eventImage = u"3|SYSTEM|\\RUNDLL32.EXE";
  EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), kDetectionLowRiskFolder);
  op.eventImage = u"3|APPDATA|\\Vendor\\unknown.exe";
  op.imageRecord = PolicyFileRecord{{}, 0, 0, 0x20, 0};
  EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), kDetectionLowRiskFolder);
}

TEST(BlockUnknownDecisionTest, AnOldFileIsNotNewWithAFileAge) {
  BlockUnknownSettings settings = BuiltIn();
  // With Fileage 0, the table's TEMP case is detected. With a 3600 window and a record time of 1,
  // the file is not new, and the medium-risk check returns 0.
  settings.Fileage = 3600;
  FakePolicyOperation op = UnknownProgram(u"3|TEMP|\\setup.exe");
  op.objectRecord->time = 1;  // written in 1601
  bool notify = false;
  EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), 0u);
}

// A script host started with a script on a removable drive.
FakePolicyOperation ScriptOnUsb(uint64_t scriptSize) {
  FakePolicyOperation op;
  op.kind = 0;
  // The global switch, ruleFour and action 1 are set together so that the risky-unit script check
  // runs. The script's canonical form "2|\\run.vbs" puts it on a removable drive, while the host
  // itself sits under SYSTEM.
  op.globalSwitch = true;
  op.ruleFour = true;
  op.actions[kDetectionScriptOnRiskyUnit] = 1;
  op.eventImage = u"3|WINDOWS|\\explorer.exe";
  op.eventCanonicalTarget = u"3|SYSTEM|\\wscript.exe";
  op.canonicalPath = u"3|SYSTEM|\\wscript.exe";
  op.canonicalProcessPath = u"3|WINDOWS|\\explorer.exe";
  op.commandLine = u"wscript.exe E:\\run.vbs";
  op.objectRecord = PolicyFileRecord{{}, 1, 0, 0, 0};
  op.interpreterArguments = {u"E:\\run.vbs"};
  op.canonical[u"E:\\run.vbs"] = u"2|\\run.vbs";
  op.canonicalTargetPath = u"2|\\run.vbs";
  op.secondPath = u"E:\\run.vbs";
  op.sizes[u"E:\\run.vbs"] = scriptSize;
  return op;
}

TEST(BlockUnknownDecisionTest, ScriptHostsTable) {
  struct Case {
    const char* name;
    uint64_t size;
    uint8_t action;
    bool known;
    uint32_t expected;
    bool notify;
  };
  // The size cases show that a script of 2000 or 0 bytes is detected while one of 5 bytes is not.
  // Action 2 returns the detection with notify set, and action 0 returns nothing.
  const Case cases[] = {
      {"script on a USB drive", 2000, 1, false, kDetectionScriptOnRiskyUnit, false},
      {"notify action", 2000, 2, false, kDetectionScriptOnRiskyUnit, true},
      {"script of 5 bytes", 5, 1, false, 0, false},
      {"script of 0 bytes", 0, 1, false, kDetectionScriptOnRiskyUnit, false},
      {"detection off", 2000, 0, false, 0, false},
      {"known to the hash cache", 2000, 1, true, 0, false},
  };
  BlockUnknownSettings settings = BuiltIn();
  for (const Case& c : cases) {
    FakePolicyOperation op = ScriptOnUsb(c.size);
    op.actions[kDetectionScriptOnRiskyUnit] = c.action;
    // Both spellings of the script path are listed, so the match does not depend on which case the
    // hash lookup uses.
    if (c.known) op.knownHashes = {u"E:\\run.vbs", u"E:\\RUN.VBS"};
    bool notify = false;
    EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), c.expected) << c.name;
    EXPECT_EQ(notify, c.notify) << c.name;
  }
}

TEST(BlockUnknownDecisionTest, AnalysisAnswersDecideForScriptsInRiskyFolders) {
  BlockUnknownSettings settings = BuiltIn();
  FakePolicyOperation op = ScriptOnUsb(2000);
  // Moving the script into TEMP takes it off the unit. The decision then asks for one analysis,
  // which the fake records with the value 23, and takes its result from the answer.
  op.canonical[u"E:\\run.vbs"] = u"3|TEMP|\\run.vbs";  // a risky folder, not a unit
  op.answers[u"E:\\run.vbs"] = PolicyAnalysisAnswer{0x01ABCDEF, 30, 0, 0};
  bool notify = false;
  // The answer's detection id is the result.
  EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), 0x01ABCDEFu);
  ASSERT_EQ(op.requests.size(), 1u);
  EXPECT_EQ(op.requests[0].second, 23u);
  // A good answer without detection lets the script through.
  op.answers[u"E:\\run.vbs"] = PolicyAnalysisAnswer{0, 30, 0, 0};
  EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), 0u);
  // An unknown answer in a risky folder that is no unit: the classification
  // is stored on the process creation, and nothing is detected.
  op.answers[u"E:\\run.vbs"] = PolicyAnalysisAnswer{0, 40, 0, 0};
  // The op is reused, so requests keep growing; only the first request is checked. An answer of 40
  // stores classification 0 on the process creation.
  EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), 0u);
  EXPECT_EQ(op.storedClassification, std::optional<uint8_t>(0));
}

TEST(BlockUnknownDecisionTest, BuiltInExclusions) {
  // The cscript targets under NETLOGON and sysvol scripts are excluded, as are the upper-case
  // GPSCRIPT.EXE and the agent under PROGRAM_FILES, whatever their target. A plain share is not
  // excluded.
  EXPECT_TRUE(IsBuiltInBlockUnknownExclusion(u"3|SYSTEM|\\cscript.exe", u"4|\\\\dc\\NETLOGON\\logon.vbs"));
  EXPECT_TRUE(IsBuiltInBlockUnknownExclusion(u"3|SYSTEM|\\cscript.exe", u"4|\\\\dc\\sysvol\\dom\\scripts\\a.vbs"));
  EXPECT_TRUE(IsBuiltInBlockUnknownExclusion(u"3|SYSTEM|\\GPSCRIPT.EXE", u"2|\\a.vbs"));
  EXPECT_TRUE(IsBuiltInBlockUnknownExclusion(u"3|PROGRAM_FILES|\\Meraki\\x\\m_agent_service.exe", u"2|\\a.vbs"));
  EXPECT_FALSE(IsBuiltInBlockUnknownExclusion(u"3|SYSTEM|\\cscript.exe", u"4|\\\\dc\\share\\a.vbs"));
}

TEST(BlockUnknownDecisionTest, Rundll32TargetWithOneComma) {
  BlockUnknownSettings settings = BuiltIn();
  // The rundll32 record has state 1, so the process itself passes. The argument "evil.dll,Run"
  // resolves to the SYSTEM copy, whose unknown record and removable-drive mapping give the
  // risky-unit detection.
  FakePolicyOperation op = UnknownProgram(u"3|SYSTEM|\\rundll32.exe");
  op.objectRecord->state = 1;
  op.eventImage = u"3|SYSTEM|\\rundll32.exe";
  op.argv = {u"rundll32.exe", u"evil.dll,Run"};
  op.canonical[u"evil.dll"] = u"evil.dll";
  op.libraries[u"3|SYSTEM|\\evil.dll"] = PolicyFileRecord{{}, 0, 0, 0x20, 0};
  op.canonical[u"3|SYSTEM|\\evil.dll"] = u"2|\\evil.dll";  // as if on a removable drive
  op.sizes[u"3|SYSTEM|\\evil.dll"] = 100;
  bool notify = false;
  EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), kDetectionRiskyUnit);
  ASSERT_EQ(op.resolvedLibraries.size(), 1u);
  EXPECT_EQ(op.resolvedLibraries[0], u"3|SYSTEM|\\evil.dll");
  // Two commas: skipped.
  op.argv = {u"rundll32.exe", u"evil.dll,Run,x"};
  op.resolvedLibraries.clear();
  EXPECT_EQ(CheckBlockUnknownOperation(settings, op, notify), 0u);
  EXPECT_TRUE(op.resolvedLibraries.empty());
}

}  // namespace
