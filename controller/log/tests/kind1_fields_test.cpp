// Fields of the kind-1 line taken from the operation: the extra code field
// with the value kept beside the extra code, the command-line field of a
// hook or socket start-up event that carries a buffer (and the remote-thread
// hook that keeps its command line), and the response an image load is
// given when its verdict is not enforced.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controller/log/generic_line.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_merge_maps.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/operation_log.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/tests/fake_config_store.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_ptr.h"
#include "log_test_support.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

class BufferEvent final : public CEventBase {
 public:
  BufferEvent(std::vector<uint8_t> buffer, bool amsi) : m_buffer(std::move(buffer)), m_amsi(amsi) {}
  const uint8_t* GetBufferData() const override { return m_buffer.empty() ? nullptr : m_buffer.data(); }
  uint32_t GetBufferSize() const override { return static_cast<uint32_t>(m_buffer.size()); }
  bool IsInjectionAmsi() const override { return m_amsi; }

 private:
  std::vector<uint8_t> m_buffer;
  bool m_amsi;
};

class AnsweredOperation final : public COperationInfoBase {
 public:
  explicit AnsweredOperation(std::unique_ptr<CEventBase> event) : COperationInfoBase(7, false, false) {
    AdoptEvent(std::move(event));
  }
};

std::vector<uint8_t> Wide(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Field 19: the extra code's index when the code is listed, else the value
// kept beside it (the last non-zero answer code) in unsigned form.
TEST(Kind1Fields, ExtraCodeFieldFallsBackToTheAnswerCode) {
  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  AnsweredOperation operation(std::make_unique<CEventBase>());
  EXPECT_EQ(CollectGenericLineValues(operation, 0, 0, store.get()).extraCodeText, "0");
  operation.KeepAnswerCode(4000000000u);
  operation.KeepAnswerCode(0);  // a 0 keeps the code before
  EXPECT_EQ(operation.GetAnswerCode(), 4000000000u);
  EXPECT_EQ(CollectGenericLineValues(operation, 0, 0, store.get()).extraCodeText, "4000000000");
  operation.SetExtraCode(static_cast<int32_t>(0xFFFF05FF));
  EXPECT_EQ(CollectGenericLineValues(operation, 0, 0, store.get()).extraCodeText, "-2") << "a listed code wins";
  EXPECT_EQ(FormatIntField(-1, 17), "17");
  EXPECT_EQ(FormatIntField(0, 17), "17");
}

TEST(Kind1Fields, BufferTextIsTheBase64OfTheBufferOrOfAScanBuffersText) {
  const struct {
    const char* name;
    std::vector<uint8_t> buffer;
    bool amsi;
    std::string text;
  } cases[] = {
      {"no buffer", {}, false, ""},
      {"bytes as they are", {'M', 'Z', 0x90, 0x00}, false, "TVqQAA=="},
      {"one byte", {0xFF}, false, "/w=="},
      {"scan buffer: wide text to UTF-8", Wide(u"Invoke-X \u00e9"), true, "SW52b2tlLVggw6k="},
      {"scan buffer: up to the first NUL", Wide(std::u16string(u"ab\0cd", 5)), true, "YWI="},
      {"scan buffer: an odd last byte is not read", {'a', 0, 'b'}, true, "YQ=="},
      {"scan buffer: a NUL first gives nothing", {0, 0, 'a', 0}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BufferCommandLineText(BufferEvent(c.buffer, c.amsi)), c.text);
  }
}

// --- Through the kind-1 writer.

// A hook or socket start-up event of any type, with its buffer.
class HookEvent final : public CEventBase {
 public:
  HookEvent(uint32_t type, std::vector<uint8_t> buffer, bool amsi) : m_buffer(std::move(buffer)), m_amsi(amsi) {
    // The command line is set under a type that keeps one, whatever the
    // type the event then has: the writer's choice of field is under test.
    SetOperationType(0);
    SetCommandLine(u"cmd /c run");
    SetOperationType(type);
    SetProcessKey(0x1234);
    SetPath(u"C:\\Windows\\System32\\cmd.exe");
  }
  const uint8_t* GetBufferData() const override { return m_buffer.empty() ? nullptr : m_buffer.data(); }
  uint32_t GetBufferSize() const override { return static_cast<uint32_t>(m_buffer.size()); }
  bool IsAntiExploitAmsi() const override { return m_amsi; }

 private:
  std::vector<uint8_t> m_buffer;
  bool m_amsi;
};

class HookOperation final : public COperationInfoBase {
 public:
  HookOperation(uint64_t eventId, std::unique_ptr<CEventBase> event) : COperationInfoBase(eventId, false, false) {
    AdoptEvent(std::move(event));
  }
};

std::vector<std::string> SplitKind1Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(';', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

class Kind1WriterTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Vexo::Agent::ResetAgentForTesting();
  }
  void TearDown() override {
    Vexo::Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  ConfigHooks hooks{store.get()};
  std::unique_ptr<COrlendaLog> log = CreateLogObject(true, AgentSink());
};

// Types 31 and 43 write their buffer in Base64 in place of the command line
// (escaped like any command line: '=' becomes "%3D"), an empty field when a
// scan buffer's text is empty; a type-43
// remote-thread hook (0x012A5C77) is written as type 17 with its command
// line, and types 204 and 211 as type 43 without a buffer text and without a
// detection code.
TEST_F(Kind1WriterTest, HookAndSocketStartUpLinesCarryTheirBufferInBase64) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  const struct {
    const char* name;
    uint32_t type;
    uint32_t detection;
    std::vector<uint8_t> buffer;
    bool amsi;
    const char* lineType;
    const char* commandLine;
    const char* detectionField;
  } cases[] = {
      {"socket start-up with a buffer", 31, 0, bytes, false, "31", "[ESC]AQIDBAU%3D", "0"},
      {"socket start-up, scan buffer", 31, 0, Wide(u"ab"), true, "31", "[ESC]YWI%3D", "0"},
      {"socket start-up without a buffer", 31, 0, {}, false, "31", "cmd /c run", "0"},
      {"socket start-up, scan buffer of one byte", 31, 0, {'a'}, true, "31", "", "0"},
      {"heuristic hook, scan buffer with a NUL first", 43, 0x01200001, Wide(std::u16string(u"\0ab", 3)), true, "43", "",
       "18874369"},
      {"heuristic hook with a buffer", 43, 0x01200001, bytes, false, "43", "[ESC]AQIDBAU%3D", "18874369"},
      {"heuristic hook without a buffer", 43, 0x01200001, {}, false, "43", "cmd /c run", "18874369"},
      {"remote-thread hook keeps its command line", 43, 0x012A5C77, bytes, false, "17", "cmd /c run", "19553399"},
      {"type 204 is written as 43 with its command line", 204, 0x01200001, bytes, false, "43", "cmd /c run", "0"},
      {"type 211 is written as 43 with its command line", 211, 0x01200001, bytes, false, "43", "cmd /c run", "0"},
      {"another type keeps its command line", 7, 0, bytes, false, "7", "cmd /c run", "0"},
  };
  uint64_t eventId = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    HookOperation operation(++eventId, std::make_unique<HookEvent>(c.type, c.buffer, c.amsi));
    EXPECT_TRUE(WriteGenericOperationLine(*log, operation, c.detection, 0));
    const auto lines = Vexo::Agent::ReceivedLines();
    ASSERT_EQ(lines.size(), 1u);
    std::string text = lines[0].text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::vector<std::string> fields = SplitKind1Fields(text);
    ASSERT_GE(fields.size(), 28u) << text;
    EXPECT_EQ(fields[0], "1");
    EXPECT_EQ(fields[1], c.lineType);
    EXPECT_EQ(fields[17], c.commandLine);
    EXPECT_EQ(fields[27], c.detectionField);
  }
}

// A re-logged technique-tagged hook keeps its detection code in field 28
// (written as type 43 with its command line); its first-time line has 0.
TEST_F(Kind1WriterTest, ReloggedTaggedHookKeepsItsDetectionCode) {
  uint64_t eventId = 600;
  for (const uint32_t type : {204u, 211u}) {
    SCOPED_TRACE(type);
    Vexo::Agent::ResetAgentForTesting();
    HookOperation operation(++eventId, std::make_unique<HookEvent>(type, std::vector<uint8_t>{1, 2, 3}, false));
    operation.SetDetectionCode(0x01200001);
    EXPECT_TRUE(RelogGenericLine(*log, kRecordTypeRelog, operation));
    EXPECT_TRUE(WriteGenericOperationLine(*log, operation, 0x01200001, 0));
    const auto lines = Vexo::Agent::ReceivedLines();
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::string> relogged = SplitKind1Fields(lines[0].text);
    const std::vector<std::string> first = SplitKind1Fields(lines[1].text);
    ASSERT_GE(relogged.size(), 28u);
    ASSERT_GE(first.size(), 28u);
    EXPECT_EQ(relogged[1], "43");
    EXPECT_EQ(relogged[17], "cmd /c run");
    EXPECT_EQ(relogged[27], "18874369");
    EXPECT_EQ(first[27], "0");
  }
}

// A rename: the event's second path is the name the file had.
class RenamedEvent final : public CEventBase {
 public:
  explicit RenamedEvent(std::u16string_view former) {
    SetOperationType(Vexo::kOperationTypePeRenamed);
    SetProcessKey(0x1234);
    SetPath(u"C:\\Windows\\System32\\cmd.exe");
    SetTargetPath(u"C:\\Data\\new.txt");
    SetSecondaryPath(former);
  }
};

// A re-logged rename shows in field 18 the name the file had, canonical for
// the acting process's user and escaped; its first-time line keeps the
// command-line field (a rename carries none).
TEST_F(Kind1WriterTest, ReloggedRenameShowsTheFormerNameInTheCommandLineField) {
  HookOperation operation(900, std::make_unique<RenamedEvent>(u"C:\\Data\\old;1.txt"));
  EXPECT_TRUE(RelogGenericLine(*log, kRecordTypeRelog, operation));
  EXPECT_TRUE(WriteGenericOperationLine(*log, operation, 0, 0));
  const auto lines = Vexo::Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> relogged = SplitKind1Fields(lines[0].text);
  const std::vector<std::string> first = SplitKind1Fields(lines[1].text);
  ASSERT_GE(relogged.size(), 18u);
  ASSERT_GE(first.size(), 18u);
  EXPECT_EQ(relogged[1], "7");
  EXPECT_EQ(relogged[17], "[ESC]3|SYSTEMDRIVE|\\Data\\old%3B1.txt") << lines[0].text;
  EXPECT_EQ(first[17], "");
}

// A technique-tagged read by the scanner service whose image record is
// clean (state 1) is not logged again without a decoration; with one, the
// decoration is taken once and goes with the line.
class DecoratedOperation final : public COperationInfoBase {
 public:
  DecoratedOperation(uint64_t eventId, std::unique_ptr<CEventBase> event) : COperationInfoBase(eventId, false, false) {
    AdoptEvent(std::move(event));
  }
  // The decoration kept for the event, removed once taken.
  std::u16string GetDecorationText() override {
    ++takes;
    return std::exchange(kept, u";");
  }
  std::u16string kept = u";";
  int takes = 0;
};

TEST_F(Kind1WriterTest, ScannerServiceReadIsLoggedAgainOnlyWithItsDecoration) {
  OperationsTest::FakeRecord image;
  image.state = 1;
  for (const bool decorated : {false, true}) {
    SCOPED_TRACE(decorated ? "decorated" : "no decoration");
    Vexo::Agent::ResetAgentForTesting();
    DecoratedOperation operation(910, std::make_unique<HookEvent>(Vexo::kOperationTypeMitreReadComplete,
                                                                  std::vector<uint8_t>{}, false));
    operation.SetProcessRecord(image.AsFile(), true);
    operation.SetCanonicalProcessPath(u"3|COMMON_APPDATA|\\Microsoft\\Windows Defender\\Platform\\4.18\\MsMpEng.exe");
    if (decorated) operation.kept = u"T1005;Local data";
    EXPECT_EQ(RelogGenericLine(*log, kRecordTypeRelog, operation), decorated);
    EXPECT_EQ(operation.takes, 1);
    const auto lines = Vexo::Agent::ReceivedLines();
    ASSERT_EQ(lines.size(), decorated ? 1u : 0u);
    if (decorated) {
      EXPECT_NE(lines[0].text.find(";T1005;Local data;0;"), std::string::npos) << lines[0].text;
    }
  }
}

// Fields 3 and 4 are the status words of the process image record and of
// the object record (the file-object record when the operation acts on its
// file object and has that record), a status of 15 or more printed as 0; the
// re-logged line and the merged summary line carry the same. The records'
// classes differ from their statuses and are not printed there.
TEST_F(Kind1WriterTest, StatusFieldsAreTheRecordsStatusWords) {
  const struct {
    const char* name;
    bool fileObject;
    bool ownRecord;
    uint32_t imageStatus;
    const char* processStatus;
    const char* objectStatus;
  } cases[] = {
      {"file object with its record", true, true, 4, "4", "9"},
      {"own record not acted on", false, true, 14, "14", "5"},
      {"no own record, image status 15", false, false, 15, "0", "5"},
  };
  uint64_t eventId = 800;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    log = CreateLogObject(true, AgentSink());  // a fresh merge map
    OperationsTest::FakeRecord image;
    OperationsTest::FakeRecord object;
    OperationsTest::FakeRecord own;
    image.status = c.imageStatus;
    object.status = 5;
    own.status = 9;
    image.recordClass = 2;
    object.recordClass = 12;
    own.recordClass = 13;
    const auto made = [&] {
      auto operation = std::make_unique<HookOperation>(
          ++eventId, std::make_unique<HookEvent>(Vexo::kOperationTypeDirectoryCreated, std::vector<uint8_t>{}, false));
      operation->SetProcessRecord(image.AsFile(), true);
      operation->SetObjectRecord(object.AsFile(), true);
      if (c.ownRecord && c.fileObject) operation->SetOwnRecord(own.AsFile());
      if (c.ownRecord && !c.fileObject) operation->TakeOwnRecordNotPreferred(own.AsFile());
      return operation;
    };
    auto firstOperation = made();
    auto repeat = made();
    EXPECT_TRUE(WriteGenericOperationLine(*log, *firstOperation, 0, 0));
    EXPECT_FALSE(WriteGenericOperationLine(*log, *repeat, 0, 0));  // merged
    log->Store()->Merges().FlushOperationMap();
    EXPECT_TRUE(RelogGenericLine(*log, kRecordTypeRelog, *firstOperation));
    const auto lines = Vexo::Agent::ReceivedLines();
    ASSERT_EQ(lines.size(), 3u);  // the line, the summary, the re-logged line
    for (const auto& line : lines) {
      const std::vector<std::string> fields = SplitKind1Fields(line.text);
      ASSERT_GE(fields.size(), 4u);
      EXPECT_EQ(fields[1], "8");
      EXPECT_EQ(fields[2], c.processStatus) << line.text;
      EXPECT_EQ(fields[3], c.objectStatus) << line.text;
    }
  }
}

// The logon-session byte the probe below gives an operation it first sees.
uint8_t g_probedLogonByte = 0;
void ProbeLogonSession(COperationInfoBase& operation) {
  if (!operation.IsUserLogonTaken()) operation.TakeUserLogon(g_probedLogonByte);
}

// Line flags get 0x20000 while the logon-session probe saw no user's
// session for the operation (or there is no probe); the last field is the
// pairing stamp the pre/post list left in the last data-control value.
TEST_F(Kind1WriterTest, LogonSessionFlagAndPairingValue) {
  const struct {
    const char* name;
    bool probe;
    uint8_t logonByte;
    uint32_t pairing;
    std::string expected;
  } cases[] = {
      {"no probe", false, 0, 0,
       "1;7;0;0;01/01/2024 00:00:00.0000000;;00000000000000000000000000000000;3|SYSTEM|\\cmd.exe;0;"
       "00000000000000000000000000000000;;0;0;0;131072;;;cmd /c run;0;;;0;0;1;  ;;0;0;;NT_AUTHORITY\\SYSTEM;;;"
       "NT_AUTHORITY\\SYSTEM;0;2013-11-21T10:20:30.123+04:00;3;;;0;0;0;0;0\n"},
      {"the user's session was seen", true, 1, 0x1234,
       "1;7;0;0;01/01/2024 00:00:00.0000000;;00000000000000000000000000000000;3|SYSTEM|\\cmd.exe;0;"
       "00000000000000000000000000000000;;0;0;0;0;;;cmd /c run;0;;;0;0;1;  ;;0;0;;NT_AUTHORITY\\SYSTEM;;;"
       "NT_AUTHORITY\\SYSTEM;0;2013-11-21T10:20:30.123+04:00;3;;;0;0;0;0;4660\n"},
      {"no user's session yet", true, 0, 0x1234,
       "1;7;0;0;01/01/2024 00:00:00.0000000;;00000000000000000000000000000000;3|SYSTEM|\\cmd.exe;0;"
       "00000000000000000000000000000000;;0;0;0;131072;;;cmd /c run;0;;;0;0;1;  ;;0;0;;NT_AUTHORITY\\SYSTEM;;;"
       "NT_AUTHORITY\\SYSTEM;0;2013-11-21T10:20:30.123+04:00;3;;;0;0;0;0;4660\n"},
  };
  uint64_t eventId = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    g_probedLogonByte = c.logonByte;
    const LogonSessionProbe previous = InstallLogonSessionProbe(c.probe ? &ProbeLogonSession : nullptr);
    HookOperation operation(++eventId, std::make_unique<HookEvent>(7, std::vector<uint8_t>{}, false));
    operation.SetDataControlValues({0, 0, 0, 0, c.pairing});
    EXPECT_TRUE(WriteGenericOperationLine(*log, operation, 0, 0));
    InstallLogonSessionProbe(previous);
    const auto lines = Vexo::Agent::ReceivedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.expected);
  }
}

// An image load whose record state is 2, 6 or 7 and whose verdict is not
// enforced gets the response of its state (action 0, 3 or 8, code 3, reason
// 1) and its record's state read again; anything else keeps its response.
TEST_F(Kind1WriterTest, ImageLoadResponseByStateAndEnforcement) {
  const struct {
    const char* name;
    uint32_t type;
    uint8_t cachedState;
    bool enforced;
    bool answered;
    uint8_t action;
  } cases[] = {
      {"image load, state 2", 3, 2, false, true, 0},
      {"image load, state 6", 3, 6, false, true, 3},
      {"image load, state 7", 3, 7, false, true, 8},
      {"image load, state 2, enforced", 3, 2, true, false, 0},
      {"image load, state 7, enforced", 3, 7, true, false, 0},
      {"image load, state 0", 3, 0, false, false, 0},
      {"image load, state 1", 3, 1, false, false, 0},
      {"image load, state 3", 3, 3, false, false, 0},
      {"image load, state 8", 3, 8, false, false, 0},
      {"file creation, state 2", 1, 2, false, false, 0},
      {"technique-tagged image load (203), state 6", 203, 6, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VexoPtr<UtilTest::FakeConfigStore> items =
        VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
    items->Set<bool>(0x04009079, c.enforced);
    items->Set<bool>(0x0400902B, true);  // no analysis profile accepts a state
    UtilTest::ConfigManagerScope manager(items.get());
    OperationsTest::FakeRecord record;
    record.state = 9;  // the record's state moved on since the state was cached
    HookOperation operation(77, std::make_unique<HookEvent>(c.type, std::vector<uint8_t>{}, false));
    operation.SetObjectRecord(record.AsFile(), true);
    operation.SetLogState(c.cachedState);
    const int32_t codeBefore = operation.GetResponseCode();
    const int32_t reasonBefore = operation.GetResponseReason();
    ApplyLibraryLoadResponse(operation);
    if (c.answered) {
      EXPECT_EQ(operation.GetResponseAction(), c.action);
      EXPECT_EQ(operation.GetResponseCode(), 3);
      EXPECT_EQ(operation.GetResponseReason(), 1);
      EXPECT_EQ(operation.GetLogState(), 9) << "the record's state is read again";
    } else {
      EXPECT_EQ(operation.GetResponseCode(), codeBefore);
      EXPECT_EQ(operation.GetResponseReason(), reasonBefore);
      EXPECT_EQ(operation.GetLogState(), c.cachedState);
    }
    operation.SetObjectRecord(nullptr, false);
  }
}

// The line store counts and reports a kind-1 line under the event's own
// canonical paths as they stand, not under the acting process's rendering
// that the line shows (the staged operation's "3|PROGRAMFILES|\Tools\t;1.exe"):
// a process creation under image * target * escaped command line * object
// MD5 with sub-kind 0, every other type under the image path with the type
// the line goes on with; an empty image path counts as "EMPTY_PATH".
class Kind1StoreKeyTest : public StagedLineTestBase {
 protected:
  VexoPtr<StagedOperation> Operation(uint32_t type, std::u16string_view image, std::u16string_view target,
                                     std::u16string_view commandLine = u"") {
    auto operation = Staged(type, {}, ++eventId);
    operation->Event().SetCommandLine(commandLine);
    operation->Event().SetCanonicalPaths(image, target);
    return operation;
  }
  uint64_t eventId = 500;
};

TEST_F(Kind1StoreKeyTest, KeyTextIsTheEventsCanonicalPaths) {
  const std::u16string noMd5(32, u'0');
  const struct {
    const char* name;
    uint32_t type;
    std::u16string image;
    std::u16string target;
    std::u16string commandLine;
    std::u16string key;
    uint32_t kindCode;
  } cases[] = {
      {"process creation", Vexo::kOperationTypeCreateProcess, u"3|SYSTEM|\\cmd.exe", u"3|TEMP|\\a;b%.exe", u"x;y=1",
       u"3|SYSTEM|\\cmd.exe*3|TEMP|\\a;b%.exe*[ESC]x%3By%3D1*" + noMd5, 1000},
      {"process creation without paths", Vexo::kOperationTypeCreateProcess, u"", u"", u"run", u"**run*" + noMd5, 1000},
      {"autorun value", Vexo::kOperationTypeModifyValueInAutorunKey, u"3|PROGRAMFILES|\\a;b%.exe", u"HKLM\\Run", u"",
       u"3|PROGRAMFILES|\\a;b%.exe", 1012},
      {"file deleted without an image path", Vexo::kOperationTypePeDeleted, u"", u"3|TEMP|\\x.exe", u"", u"EMPTY_PATH",
       1006},
  };
  const std::shared_ptr<CLogStore> lineStore = log->Store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    auto operation = Operation(c.type, c.image, c.target, c.commandLine);
    EXPECT_TRUE(WriteGenericOperationLine(*log, *operation, 0, 0));
    // The line shows the operation's rendering of the acting image.
    const std::vector<std::string> fields = SplitKind1Fields(OnlyLineText());
    ASSERT_GE(fields.size(), 8u);
    EXPECT_EQ(fields[7], "[ESC]3|PROGRAMFILES|\\Tools\\t%3B1.exe");
    EXPECT_EQ(lineStore->CountOf({HashPathKey(c.key), c.kindCode}), 1u) << Utf16ToUtf8(c.key);
    EXPECT_EQ(lineStore->GetLineText(HashPathKey(c.key)), c.key);
  }
}

// Past the quota the store names the noisy key by that text: the kind-101
// line of the banned autorun key carries it escaped, the Overquota report as
// it stands.
TEST_F(Kind1StoreKeyTest, QuotaReportNamesTheKeyText) {
  const uint32_t limit = GetPerKeyLimit();
  for (uint32_t index = 0; index <= limit; ++index) {
    auto operation = Operation(Vexo::kOperationTypeModifyValueInAutorunKey, u"3|PROGRAMFILES|\\a;b%.exe", u"HKLM\\Run");
    ASSERT_TRUE(WriteGenericOperationLine(*log, *operation, 0, 0));
  }
  Vexo::Agent::ResetAgentForTesting();
  const std::shared_ptr<CLogStore> lineStore = log->Store();
  for (uint32_t index = limit + 1; index <= GetLineQuota(); ++index) lineStore->ShouldDropLine(u"", 22, 0, nullptr);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> quotaLine = FieldsOf(lines[0].text);
  ASSERT_GE(quotaLine.size(), 7u);
  EXPECT_EQ(quotaLine[0], "101");
  EXPECT_EQ(quotaLine[4], "[ESC]3|PROGRAMFILES|\\a%3Bb%25.exe");
  EXPECT_EQ(quotaLine[5], "1:12");
  EXPECT_EQ(quotaLine[6], std::to_string(limit + 1));
  const std::string report = "Overquota;3|PROGRAMFILES|\\a;b%.exe|||1:12|||" + std::to_string(limit + 1) + ";";
  EXPECT_TRUE(lines[1].text.starts_with("61;")) << lines[1].text;
  EXPECT_NE(lines[1].text.find(Base64EncodeString(report)), std::string::npos) << lines[1].text;
  // The key is banned: its next line is dropped.
  auto next = Operation(Vexo::kOperationTypeModifyValueInAutorunKey, u"3|PROGRAMFILES|\\a;b%.exe", u"HKLM\\Run");
  EXPECT_FALSE(WriteGenericOperationLine(*log, *next, 0, 0));
}

}  // namespace
}  // namespace LogTest
