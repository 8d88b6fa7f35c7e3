// Reading scenarios: what a well-formed scenario becomes, and that every
// malformed one is refused before anything runs, with a message that names
// the step (or member) at fault.
#include "host/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "host/scenario_json.h"
#include "platform/os/registry.h"

namespace Vexo::Host {
namespace {

namespace fs = std::filesystem;
// The reader's file size limit, 67108864 bytes per the expected messages below; the bounded-size
// test makes one file exactly this large and one a byte larger.
constexpr uint64_t kMaxScenarioFileSize = ScenarioJson::kMaxFileSize;

// Gives each test a private scratch folder holding rules.bin; scenarios' relative "file" members
// are read against this folder.
class ScenarioFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder after gtest's random seed and the current test's name keeps the tests of
    // one run from sharing or removing each other's files.
    folder = fs::temp_directory_path() /
             ("vexo_scenario_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
    // The explicit length 7 is needed because the bytes include a NUL; built from the literal
    // alone, the string would stop after 4 bytes. Tests that read rules.bin expect exactly 7.
    std::ofstream(folder / "rules.bin", std::ios::binary) << std::string("\x03\x03\x07\x01\x00\xFE\x00", 7);
  }
  // remove_all deletes the folder with everything a test added to it, such as large.bin and
  // folder.bin.
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
};

// One scenario covering the machine model, both config forms and five step kinds; each step's
// position sets its number and so its default event id.
TEST_F(ScenarioFolder, ReadsEveryKindOfStepAndTheMachine) {
  // ParseScenario takes the text and the folder that "file" members resolve against, and throws
  // ScenarioError on any fault, as the refusal tests show.
  const Scenario scenario = ParseScenario(R"({
    "machine": {"computer_name": "WS-1", "os": {"major": 6, "minor": 1, "build": 7601, "product": "server"},
                "registry": [{"key": "HKLM\\SOFTWARE\\X", "name": "Level", "type": "dword", "value": "0x10"}],
                "processes": [{"id": 4321, "parent_id": 1000, "image": "C:\\Windows\\notepad.exe"}]},
    "config": [{"item": "0x01016002", "type": "bool", "value": true},
               {"scope": -2, "item": 16850945, "type": "text_list", "value": ["a", "\u00e9"]}],
    "steps": [
      {"signatures": {"kind": 2020, "file": "rules.bin"}},
      {"note": "a process", "notification": {"code": "0x200014", "values": {
          "OLEvent": {"type": "bytes", "hex": "0A 0b"}, "InterceptionTxF": {"type": "bool", "value": true},
          "PID": {"type": "u64", "value": "0xFFFFFFFFFFFFFFFF"}, "Path": {"type": "text", "value": "C:\\x"}}}},
      {"notification": {"code": 2097172, "event_id": 77}},
      {"config_change": {"item": "0x01016002", "type": "bool", "value": false}},
      {"advance_ms": 1500}
    ]})",
                                          folder);

  // No "deliverables" member is given, so this is the list the reader falls back to.
  EXPECT_EQ(scenario.deliverables, std::vector<std::string>{"KVXIOAPLG"});
  // Build turns the parsed machine description into the simulated machine model; the checks read
  // that model rather than the raw JSON.
  const Os::SimMachineModel machine = scenario.machine.Build();
  EXPECT_EQ(machine.computerName, u"WS-1");
  EXPECT_EQ(machine.os.build, 7601u);
  // "product": "server" becomes the VER_NT_SERVER product type.
  EXPECT_EQ(machine.os.productType, Os::VER_NT_SERVER);
  const auto process = std::find_if(machine.processes.begin(), machine.processes.end(),
                                    [](const Os::ProcessEntry& entry) { return entry.id == 4321; });
  // ASSERT ends the test here, so the end iterator is never dereferenced below.
  ASSERT_NE(process, machine.processes.end());
  EXPECT_EQ(process->imagePath, u"C:\\Windows\\notepad.exe");
  EXPECT_EQ(process->parentId, 1000u);

  ASSERT_EQ(scenario.config.size(), 2u);
  // The first config entry gives no scope and reads as 0; the second entry's -2 is kept as given.
  EXPECT_EQ(scenario.config[0].scope, 0);
  EXPECT_TRUE(scenario.config[0].value.boolean);
  EXPECT_EQ(scenario.config[1].scope, -2);
  // The item was written as the decimal 16850945, which is 0x01012001: 16777216 + 73728 + 1.
  EXPECT_EQ(scenario.config[1].item, 0x01012001u);
  EXPECT_EQ(scenario.config[1].value.texts, (std::vector<std::u16string>{u"a", u"\u00e9"}));

  ASSERT_EQ(scenario.steps.size(), 5u);
  // std::get throws if the step holds another kind, so a wrong kind fails the test here.
  const auto& signatures = std::get<SignatureStep>(scenario.steps[0].action);
  EXPECT_EQ(signatures.kind, 2020u);
  EXPECT_EQ(signatures.stream.size(), 7u);  // read relative to the scenario's folder, bytes as they are

  const auto& notification = std::get<NotificationStep>(scenario.steps[1].action);
  EXPECT_EQ(scenario.steps[1].note, "a process");
  // Step 3 writes its code as the decimal 2097172, which is the same 0x200014 (2097152 + 20); both
  // forms read alike.
  EXPECT_EQ(notification.code, 0x200014u);
  EXPECT_EQ(notification.eventId, 2u) << "a notification's event id defaults to its step number";
  ASSERT_EQ(notification.values.size(), 4u);
  // Values are matched by name, so the check does not depend on the order in which the reader
  // stores them.
  for (const NotificationValue& value : notification.values) {
    if (value.name == u"OLEvent") {
      EXPECT_EQ(value.type, NotificationValueType::Bytes);
      // "0A 0b" shows that spaces and either letter case are accepted in hex text.
      EXPECT_EQ(value.bytes, (std::vector<uint8_t>{0x0A, 0x0B}));
    } else if (value.name == u"PID") {
      // Given as hex text, the value reaches the full unsigned 64-bit range.
      EXPECT_EQ(value.number, UINT64_MAX);
    } else if (value.name == u"Path") {
      EXPECT_EQ(value.text, u"C:\\x");
    }
  }
  // An explicit "event_id" replaces the step-number default.
  EXPECT_EQ(std::get<NotificationStep>(scenario.steps[2].action).eventId, 77u);
  EXPECT_FALSE(std::get<ConfigChangeStep>(scenario.steps[3].action).item.value.boolean);
  EXPECT_EQ(std::get<AdvanceStep>(scenario.steps[4].action).milliseconds, 1500u);
  // StepKindName gives back the JSON member that chose the step's kind.
  EXPECT_EQ(StepKindName(scenario.steps[4]), "advance_ms");
}

// The user's reply to an alert: the alert's code and the values written
// into it before its callback runs.
TEST_F(ScenarioFolder, ReadsAnAlertReply) {
  // The first reply gives its code as hex text; the second gives the decimal 16850946 (0x01012002)
  // and no values at all.
  const Scenario scenario = ParseScenario(R"({"steps": [
    {"alert_reply": {"code": "0x01012001", "values": {"Response": {"type": "u32", "value": 4}}}},
    {"alert_reply": {"code": 16850946}}]})",
                                          folder);
  ASSERT_EQ(scenario.steps.size(), 2u);
  const auto& reply = std::get<AlertReplyStep>(scenario.steps[0].action);
  EXPECT_EQ(StepKindName(scenario.steps[0]), "alert_reply");
  EXPECT_EQ(reply.code, 0x01012001u);
  ASSERT_EQ(reply.values.size(), 1u);
  EXPECT_EQ(reply.values[0].name, u"Response");
  EXPECT_EQ(reply.values[0].type, NotificationValueType::U32);
  EXPECT_EQ(reply.values[0].number, 4u);
  const auto& bare = std::get<AlertReplyStep>(scenario.steps[1].action);
  EXPECT_EQ(bare.code, 0x01012002u);
  EXPECT_TRUE(bare.values.empty());
}

// A restart of the service, and a file use the host's process history
// learns (with or without the content's MD5).
TEST_F(ScenarioFolder, ReadsARestartAndFileUses) {
  // "restart": true carries no data of its own; a "note" member can sit beside it on the same
  // step.
  const Scenario scenario = ParseScenario(R"({"steps": [
    {"restart": true, "note": "the service restarts"},
    {"file_use": {"process": 2400, "path": "C:\\Users\\bob\\Downloads\\setup.exe",
                  "md5": "F3154216774DAA27DACB6AFAD3107617"}},
    {"file_use": {"process": 2401, "path": "C:\\a.txt"}}]})",
                                          folder);
  ASSERT_EQ(scenario.steps.size(), 3u);
  EXPECT_EQ(StepKindName(scenario.steps[0]), "restart");
  EXPECT_TRUE(std::holds_alternative<RestartStep>(scenario.steps[0].action));
  EXPECT_EQ(StepKindName(scenario.steps[1]), "file_use");
  const auto& use = std::get<FileUseStep>(scenario.steps[1].action);
  EXPECT_EQ(use.processId, 2400u);
  EXPECT_EQ(use.path, u"C:\\Users\\bob\\Downloads\\setup.exe");
  EXPECT_TRUE(use.md5Known);
  // The 32 hex digits fill 16 bytes in order: the leading "F3" becomes byte 0 and the trailing
  // "17" becomes byte 15.
  EXPECT_EQ(use.md5[0], 0xF3);
  EXPECT_EQ(use.md5[15], 0x17);
  const auto& bare = std::get<FileUseStep>(scenario.steps[2].action);
  // Without an "md5" member, the step is marked as having no known digest.
  EXPECT_FALSE(bare.md5Known);
}

// A decoration: the event's notification as a notification step reads it
// (its event id the step's number by default), the texts and the flag.
TEST_F(ScenarioFolder, ReadsADecorationWithItsEventsNotification) {
  // The decoration's event is read the way a notification step's is; the second step gives nothing
  // but the code.
  const Scenario scenario = ParseScenario(R"({"steps": [
    {"decorate": {"code": "0x1103003A", "event_id": 40, "values": {"DetectionID": {"type": "u32", "value": 58}},
                  "first": "T1059", "second": "cmd", "flag": true}},
    {"decorate": {"code": 3}}]})",
                                          folder);
  ASSERT_EQ(scenario.steps.size(), 2u);
  EXPECT_EQ(StepKindName(scenario.steps[0]), "decorate");
  const auto& decorate = std::get<DecorateStep>(scenario.steps[0].action);
  EXPECT_EQ(decorate.event.code, 0x1103003Au);
  EXPECT_EQ(decorate.event.eventId, 40u);
  ASSERT_EQ(decorate.event.values.size(), 1u);
  EXPECT_EQ(decorate.event.values[0].name, u"DetectionID");
  EXPECT_EQ(decorate.event.values[0].number, 58u);
  EXPECT_EQ(decorate.first, u"T1059");
  EXPECT_EQ(decorate.second, u"cmd");
  EXPECT_TRUE(decorate.flag);
  const auto& bare = std::get<DecorateStep>(scenario.steps[1].action);
  EXPECT_EQ(bare.event.code, 3u);
  // The bare decoration is the scenario's second step, so its event id defaults to 2.
  EXPECT_EQ(bare.event.eventId, 2u);
  EXPECT_TRUE(bare.event.values.empty());
  EXPECT_TRUE(bare.first.empty());
  EXPECT_TRUE(bare.second.empty());
  EXPECT_FALSE(bare.flag);
}

// A machine file's bytes come as text or, for binary content, in
// hexadecimal: every byte as it stands, NUL and high bytes included.
TEST_F(ScenarioFolder, ReadsMachineFilesAsTextOrHexadecimalBytes) {
  const Scenario scenario = ParseScenario(R"({
    "machine": {"files": [{"path": "C:\\Data\\text.txt", "content": "MZ\u00e9"},
                          {"path": "C:\\Data\\binary.dat", "content_hex": "00 ff 4D5a\n80"},
                          {"path": "C:\\Data\\empty.dat", "content_hex": ""},
                          {"path": "C:\\Data\\none.dat"}]},
    "steps": []})",
                                          folder);
  // Four files: UTF-8 text, hex with spaces, a newline and mixed case, empty hex, and no content
  // member at all.
  const Os::SimMachineModel machine = scenario.machine.Build();
  const auto content = [&](std::u16string_view path) -> std::string {
    const auto file = std::find_if(machine.files.begin(), machine.files.end(),
                                   [&](const Os::FileEntry& entry) { return entry.path == path; });
    return file != machine.files.end() ? file->content : "(missing)";
  };
  // Text content is stored as UTF-8, so é becomes the two bytes C3 A9.
  EXPECT_EQ(content(u"C:\\Data\\text.txt"), "MZ\xC3\xA9");
  // Whitespace between hex digits is skipped, so "00 ff 4D5a\n80" gives five bytes; the length
  // argument keeps the leading NUL in the expected string.
  EXPECT_EQ(content(u"C:\\Data\\binary.dat"), std::string("\x00\xFF\x4D\x5A\x80", 5));
  EXPECT_EQ(content(u"C:\\Data\\empty.dat"), "");
  // An empty "content_hex" and an absent content both give an empty file.
  EXPECT_EQ(content(u"C:\\Data\\none.dat"), "");
}

// The host's path canonizer engine answers the scenario's canonical texts,
// each path's in both directions.
TEST_F(ScenarioFolder, ReadsTheCanonicalPathsOfTheHostsEngine) {
  // Canonical texts are kept verbatim, in the order listed.
  const Scenario scenario = ParseScenario(R"({
    "path_canonizer": [{"path": "C:\\Windows\\explorer.exe", "canonical": "3|WINDOWS|\\explorer.exe"},
                       {"path": "C:\\Temp\\a.exe", "canonical": "3|TEMP|\\a.exe"}],
    "steps": []})",
                                          folder);
  ASSERT_EQ(scenario.canonicalPaths.size(), 2u);
  EXPECT_EQ(scenario.canonicalPaths[0].path, u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(scenario.canonicalPaths[0].canonical, u"3|WINDOWS|\\explorer.exe");
  EXPECT_EQ(scenario.canonicalPaths[1].canonical, u"3|TEMP|\\a.exe");
  // Without a "path_canonizer" member, the list is empty.
  EXPECT_TRUE(ParseScenario(R"({"steps": []})", folder).canonicalPaths.empty());
}

// The expected messages show how an error names its place: "scenario:" for the top level, "step N
// (kind):" with steps counted from 1, and member paths with indices such as
// "machine.files[1].content_hex".
TEST_F(ScenarioFolder, RefusesMalformedScenariosNamingThePlace) {
  // Each case pairs a scenario text with a fragment its error message must contain; an empty
  // fragment means the text must be accepted.
  const struct {
    const char* scenario;
    const char* message;  // what the error must contain
  } cases[] = {
      {R"({"steps": [)", "not valid JSON"},
      {R"({"steps": []} )", ""},  // well-formed: the check below expects no error
      {R"({"stepz": []})", "scenario: unknown member \"stepz\""},
      {R"({})", "missing member \"steps\""},
      {R"({"steps": [{"advance_ms": 1}, {"notification": {"code": "0x2000ZZ"}}]})",
       "step 2 (notification): code: \"0x2000ZZ\" is not a number"},
      {R"({"steps": [{"advance_ms": 1}, {"advance_ms": 2}, {"wait": 5}]})",
       "step 3: has none of signatures, notification, config_change, advance_ms, report, alert_reply, restart, file_use, "
       "decorate"},
      {R"({"steps": [{"advance_ms": 1, "signatures": {"kind": 2020, "hex": ""}}]})",
       "step 1: has both \"signatures\" and \"advance_ms\""},
      {R"({"steps": [{"advance_ms": -5}]})", "step 1 (advance_ms): must not be negative"},
      {R"({"steps": [{"signatures": {"kind": 2020, "file": "missing.bin"}}]})",
       "step 1 (signatures): file: cannot read"},
      {R"({"steps": [{"signatures": {"kind": 2020, "hex": "00", "file": "rules.bin"}}]})",
       "step 1 (signatures): give the bytes as exactly one of \"hex\" or \"file\""},
      {R"({"steps": [{"notification": {"code": 1, "values": {"OLEvent": {"type": "bytes", "hex": "ABC"}}}}]})",
       "step 1 (notification): values.OLEvent.hex: odd number of hexadecimal digits"},
      {R"({"steps": [{"notification": {"code": 1, "values": {"X": {"type": "u16", "value": 65536}}}}]})",
       "step 1 (notification): values.X.value: 65536 is too large"},
      {R"({"steps": [{"notification": {"code": 1, "values": {"X": {"type": "float", "value": 1}}}}]})",
       "step 1 (notification): values.X.type: \"float\" is none of"},
      {R"({"steps": [{"notification": {"code": 1, "values": {"L": {"type": "i32_list", "value": 5}}}}]})",
       "step 1 (notification): values.L.value: must be a JSON array of numbers"},
      {R"({"steps": [{"notification": {"code": 1, "values": {"L": {"type": "i32_list", "value": [1, 2147483648]}}}}]})",
       "step 1 (notification): values.L.value[1]: 2147483648 is too large"},
      {R"({"file_analyses": [{"kind": 2, "values": {"L": {"type": "i32_list", "value": [1]}}}], "steps": []})",
       "file_analyses[0].values.L: an analysis answer holds no lists"},
      {R"({"steps": [{"notification": {"code": 1, "valuez": {}}}]})",
       "step 1 (notification): unknown member \"valuez\""},
      {R"({"steps": [{"alert_reply": {"values": {}}}]})", "step 1 (alert_reply): missing member \"code\""},
      {R"({"steps": [{"restart": false}]})", "step 1 (restart): must be true"},
      {R"({"steps": [{"file_use": {"process": 1, "path": "C:\\a", "md5": "00"}}]})",
       "step 1 (file_use): md5: must be 32 hexadecimal digits"},
      {R"({"steps": [{"file_use": {"path": "C:\\a"}}]})", "step 1 (file_use): missing member \"process\""},
      {R"({"steps": [{"decorate": {"first": "a"}}]})", "step 1 (decorate): missing member \"code\""},
      {R"({"steps": [{"decorate": {"code": 1, "flag": 1}}]})", "step 1 (decorate): flag: must be true or false"},
      {R"({"steps": [{"decorate": {"code": 1, "second": 5}}]})", "step 1 (decorate): second: must be a text"},
      {R"({"steps": [{"decorate": {"code": 1, "third": ""}}]})", "step 1 (decorate): unknown member \"third\""},
      {R"({"steps": [{"decorate": {"code": 1, "values": {"X": {"type": "u8", "value": 256}}}}]})",
       "step 1 (decorate): values.X.value: 256 is too large"},
      {R"({"steps": [{"decorate": [1]}]})", "step 1 (decorate): must be a JSON object"},
      {R"({"steps": [{"alert_reply": {"code": 1, "values": {"Response": {"type": "u32"}}}}]})",
       "step 1 (alert_reply): values.Response"},
      {R"({"steps": [{"config_change": {"item": "0x01016002", "type": "bool", "value": 1}}]})",
       "step 1 (config_change): value: must be true or false"},
      {R"({"config": [{"item": 1, "type": "text", "value": "a"}, {"item": 2, "type": "uint"}], "steps": []})",
       "config[1]: missing member \"value\""},
      {R"({"deliverables": ["KVXOLCTRL"], "steps": []})", "deliverables[0]: \"KVXOLCTRL\" is not a deliverable"},
      {R"({"machine": {"registry": [{"key": "HKCU\\X", "name": "a", "type": "sz", "value": "b"}]}, "steps": []})",
       "machine.registry[0].key: must start with HKLM\\ or HKU\\"},
      {R"({"machine": {"drives": [{"letter": "D", "type": "floppy"}]}, "steps": []})",
       "machine.drives[0].type: \"floppy\" is none of fixed, removable, cdrom, ramdisk"},
      {R"({"machine": {"processes": [{"id": 5}]}, "steps": []})", "machine.processes[0]: missing member \"image\""},
      {R"({"machine": {"files": [{"path": "C:\\a.dat", "content_hex": "ABC"}]}, "steps": []})",
       "machine.files[0].content_hex: odd number of hexadecimal digits"},
      {R"({"machine": {"files": [{"path": "C:\\a"}, {"path": "C:\\b.dat", "content_hex": "0g"}]}, "steps": []})",
       "machine.files[1].content_hex: 'g' is not a hexadecimal digit"},
      {R"({"machine": {"files": [{"path": "C:\\a.dat", "content_hex": 12}]}, "steps": []})",
       "machine.files[0].content_hex: must be a text"},
      {R"({"machine": {"files": [{"path": "C:\\a.dat", "content": "MZ", "content_hex": "4D5A"}]}, "steps": []})",
       "machine.files[0]: give at most one of \"content\" or \"content_hex\""},
      {R"({"machine": {"files": [{"path": "C:\\D", "directory": true, "content_hex": ""}]}, "steps": []})",
       "machine.files[0]: a directory has no \"content\" or \"content_hex\""},
      {R"({"path_canonizer": {"path": "C:\\a"}, "steps": []})", "path_canonizer: must be a JSON array"},
      {R"({"path_canonizer": [{"path": "C:\\a"}], "steps": []})", "path_canonizer[0]: missing member \"canonical\""},
      {R"({"path_canonizer": [{"path": "", "canonical": "3|a"}], "steps": []})",
       "path_canonizer[0].path: must not be empty"},
      {R"({"path_canonizer": [{"path": "C:\\a", "canonical": "3|a", "user": "x"}], "steps": []})",
       "path_canonizer[0]: unknown member \"user\""},
      // Numbers that overflow are refused where they stand.
      {R"({"steps":[{"advance_ms":1e999}]})", "step 1 (advance_ms): number overflow parsing '1e999'"},
      {R"(9e499)", "scenario: number overflow"},
      {R"({"steps": [{"advance_ms": 1}, -1e999]})", "step 2: number overflow"},
      {R"({"steps": [{"notification": {"code": 1, "values": {"X": {"type": "u32", "value": 2e400}}}}]})",
       "step 1 (notification): values.X.value: number overflow"},
      {R"({"machine": {"drives": [{"letter": "D"}, {"letter": "E", "type": 1e400}]}, "steps": []})",
       "machine.drives[1].type: number overflow"},
      {R"({"config": [], "steps": [], "description": [[1], [2, 3e999]]})", "description[1][1]: number overflow"},
  };
  // Each case is parsed on its own; only ScenarioError is caught, so any other exception fails the
  // whole test.
  for (const auto& entry : cases) {
    std::string error;
    try {
      ParseScenario(entry.scenario, folder);
    } catch (const ScenarioError& refused) {
      error = refused.what();
    }
    if (std::string(entry.message).empty()) {
      EXPECT_EQ(error, "") << entry.scenario;
    } else {
      // A substring match, so a case states only the part of the message it cares about; on
      // failure the scenario and the actual error are printed.
      EXPECT_NE(error.find(entry.message), std::string::npos) << entry.scenario << "\n  gave: " << error;
    }
  }
}

// Files are read only when they are regular and at most the stated size:
// a device such as /dev/zero never ends, a pipe waits for a writer.
TEST_F(ScenarioFolder, ReadsOnlyRegularFilesOfBoundedSize) {
  // A file of exactly the limit must still be read, so the size check is inclusive.
  fs::resize_file(fs::path(folder / "rules.bin"), kMaxScenarioFileSize);  // sparse: takes no room
  std::ofstream(folder / "large.bin").close();
  // One byte over the limit, 67108865, must be refused with both sizes named in the message.
  fs::resize_file(folder / "large.bin", kMaxScenarioFileSize + 1);
  // A directory exists but is not a regular file, which tests the regular-file rule apart from the
  // missing-file case.
  fs::create_directories(folder / "folder.bin");
  const struct {
    std::string file;
    const char* message;  // empty: read
  } cases[] = {
      {"rules.bin", ""},
      {"large.bin", "large.bin holds 67108865 bytes, more than the 67108864 a scenario may read"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {"folder.bin", "folder.bin is not a regular file"},
      {"missing.bin", "cannot read"},
  };
  // The file is named by the scenario's second step, so every refusal must carry the prefix "step
  // 2 (signatures): file: ".
  for (const auto& c : cases) {
    const std::string scenario =
        R"({"steps": [{"advance_ms": 1}, {"signatures": {"kind": 2020, "file": ")" + c.file + R"("}}]})";
    std::string error;
    try {
      ParseScenario(scenario, folder);
    } catch (const ScenarioError& refused) {
      error = refused.what();
    }
    if (std::string(c.message).empty()) {
      // An accepted file must give no error at all.
      EXPECT_EQ(error, "") << c.file;
    } else {
      // The prefix pins the place of the error, and the find below pins its reason.
      EXPECT_TRUE(error.starts_with("step 2 (signatures): file: ")) << error;
      EXPECT_NE(error.find(c.message), std::string::npos) << c.file << "\n  gave: " << error;
    }
  }
  // The scenario file itself is held to the same rules: a device and an oversized file are both
  // refused.
  EXPECT_THROW(LoadScenarioFile("/dev/zero"), ScenarioError);
  EXPECT_THROW(LoadScenarioFile(folder / "large.bin"), ScenarioError);
}

TEST_F(ScenarioFolder, LoadsAScenarioFileWithItsFilesBesideIt) {
  // The scenario refers to rules.bin by a bare name.
  std::ofstream(folder / "scenario.json") << R"({"steps": [{"signatures": {"kind": 2020, "file": "rules.bin"}}]})";
  const Scenario scenario = LoadScenarioFile(folder / "scenario.json");
  // Seven bytes show that the relative name was resolved against the scenario file's own folder.
  EXPECT_EQ(std::get<SignatureStep>(scenario.steps[0].action).stream.size(), 7u);
  // A scenario file that does not exist is refused with ScenarioError, like any other fault.
  EXPECT_THROW(LoadScenarioFile(folder / "absent.json"), ScenarioError);
}

}  // namespace
}  // namespace Vexo::Host
