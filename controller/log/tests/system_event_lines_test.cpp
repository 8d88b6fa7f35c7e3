// The kind-45 lines: the stream lines of WMI command-line and persistence
// events, the composed line of the WMI monitor (local and remote clients,
// the event filter, the store's WMI merge, the flush's line without an
// operation, a decorated operation), and the dispatcher's scope commit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/log/event_filter.h"
#include "controller/log/log_line.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/merge_records.h"
#include "controller/log/operation_log.h"
#include "controller/log/system_event_lines.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// Fixture for the kind-45 line cases: it stages operations with fixed values, and `Host` gives
// this machine's name in the form a line field carries it.
class SystemEventLinesTest : public StagedLineTestBase {
 protected:
  // Stages an operation of `type` with a fixed set of WMI names, query, operation text, client
  // process id and client address. It also puts a remote host, a remote user and a command line on
  // its event and sets its canonical object path. `local` changes only the WMI locality flag. The
  // default eventId 41 is the id the scope checks expect, as in "logged 41 scope".
  VexoPtr<StagedOperation> Wmi(uint32_t type, bool local, uint64_t eventId = 41) {
    StagedValues values;
    values.wmiName = u"Win32_Process";
    // The ';' is the line's field separator, so the lines show this name escaped as
    // "[ESC]Filter%3B1".
    values.wmiFilterName = u"Filter;1";
    values.wmiConsumerName = u"Consumer";
    values.wmiQuery = u"SELECT * FROM x";
    values.wmiLocal = local;
    values.wmiOperation = u"ExecQuery";
    // 0x60 is 96: a remote monitor line carries it raw in field 12, while the local one shows
    // 1096.
    values.wmiClientProcessId = 0x60;
    values.clientMachineIp = u"10.0.0.8";
    auto operation = Staged(type, values, eventId);
    operation->Event().SetRemoteHostName(u"CLIENT-1");
    operation->Event().SetRemoteUser(u"CORP\\bob");
    operation->Event().SetCommandLine(u"wmic process call create x");
    operation->SetCanonicalObjectPath(u"3|SYSTEM|\\wbem\\wmic.exe");
    return operation;
  }
  // Converted to UTF-8 and escaped like any other field, so cases that compare with it hold
  // whatever the machine is called.
  static std::string Host() { return EscapeLogField(Utf16ToUtf8(GetComputerNameText())); }
};

TEST_F(SystemEventLinesTest, StreamLines) {
  struct Case {
    const char* name;
    // Appends one line built from the operation to the string; the result is not checked here.
    bool (*writer)(std::string&, COperationInfoBase&);
    std::string expected;
  };
  // The writer, not the operation type, picks the sub-kind (0, 2 or 3). The two persistence lines
  // differ only in field 4: the consumer name, then the query.
  const Case cases[] = {
      {"command line", &WriteWmiCommandLineLine,
       "45;0;{T};Win32_Process;wmic process call create x;CLIENT-1;CORP\\bob;1;;;{D};1081;;;;1;x;y;0;0;3;77"},
      {"persistence", &WriteWmiPersistenceLine,
       "45;2;{T};[ESC]Filter%3B1;Consumer;CLIENT-1;CORP\\bob;1;;;{D};1081;;;;1;x;y;0;0;3;77"},
      {"persistence detail", &WriteWmiPersistenceDetailLine,
       "45;3;{T};[ESC]Filter%3B1;SELECT * FROM x;CLIENT-1;CORP\\bob;1;;;{D};1081;;;;1;x;y;0;0;3;77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three cases stage the command-line event type, so only the writer varies between them.
    auto operation = Wmi(Vexo::kOperationTypeWmiCommandLineEvent, true);
    // The decoration is split at its ';' into fields 17 and 18 ("x", "y"), after the count "1" in
    // field 16.
    operation->decoration = u"x;y";
    std::string line;
    c.writer(line, *operation);
    EXPECT_EQ(line, Expand(*operation, c.expected));
    // 23 fields, indexes 0 to 22. {D} covers two of them (fields 10 and 11), as the explicit lines
    // of the query-group case show.
    EXPECT_EQ(FieldsOf(line).size(), 23u);
  }
}

// Types 62, 77, 79 and 88 map to sub-kinds 4 or 5, 12, 11 and 18. The creation flag picks 4 or 5,
// and the filtering operation code decides field 4.
TEST_F(SystemEventLinesTest, AccountAndFilteringLines) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t creationFlag;
    uint32_t filterOperation;
    std::string expected;
  };
  const std::string host = Host();
  const Case cases[] = {
      // clang-format off
      {"user created, flag set", 62, 1, 0, "45;4;{T};S-1-5-21-9;OK;;CORP\\carol;;;;{D};1081;;;;1;;;0;0;3;77\n"},
      {"user created, flag clear", 62, 0, 0, "45;5;{T};S-1-5-21-9;OK;;CORP\\carol;;;;{D};1081;;;;1;;;0;0;3;77\n"},
      {"password reset", 77, 0, 0, "45;12;{T};carol;CORP;;TGT\\dave;;TGTDOM;;{D};0;;;;1;;;0;0;3;77\n"},
      {"account changed", 79, 0, 0, "45;11;{T};carol;CORP;TGTDOM;TGT\\dave;;;;{D};0;;;;1;;;0;0;3;77\n"},
      {"filtering, operation 1", 88, 0, 1, "45;18;{T};612;1;" + host + ";CORP\\erin;;rule-a;;{D};;;;;1;;;0;0;3;77\n"},
      {"filtering, other operation", 88, 0, 7, "45;18;{T};612;2;" + host + ";CORP\\erin;;rule-a;;{D};;;;;1;;;0;0;3;77\n"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    values.accountName = u"carol";
    values.accountDomain = u"CORP";
    values.accountSid = u"S-1-5-21-9";
    values.accountStatus = u"OK";
    values.targetAccountName = u"TGT\\dave";
    values.targetDomain = u"TGTDOM";
    // For type 62 this flag is the creation flag: 1 gives sub-kind 4 and 0 gives sub-kind 5; the
    // fields after it do not change.
    values.accountOperationType = c.creationFlag;
    values.wmiProcessId = 612;
    // For type 88, code 1 writes "1" in field 4 and any other code (7 here) writes "2".
    values.wmiOperationCode = c.filterOperation;
    values.wmiUser = u"CORP\\erin";
    values.wmiObjectName = u"rule-a";
    auto operation = Staged(c.type, values);
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

// Field 3 joins the remote domain and user with '\'. The remote machine "HOST;9" lands escaped in
// field 13.
TEST_F(SystemEventLinesTest, LoginAttemptLines) {
  struct Case {
    const char* name;
    std::u16string remoteDomain;
    std::string expected;
  };
  const Case cases[] = {
      {"remote domain and user", u"REMOTE",
       "45;14;{T};REMOTE\\mallory;445;;CORP\\alice;;lsass.exe;;{D};81;[ESC]HOST%3B9;;;1;;;0;0;3;77\n"},
      // The two are joined even when one is empty.
      {"no remote domain", u"",
       "45;14;{T};\\mallory;445;;CORP\\alice;;lsass.exe;;{D};81;[ESC]HOST%3B9;;;1;;;0;0;3;77\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    // An empty domain still gets its separator, giving "\mallory".
    values.attemptRemoteDomain = c.remoteDomain;
    values.attemptRemoteUser = u"mallory";
    values.attemptRemotePort = u"445";
    values.attemptDomain = u"CORP";
    values.attemptUser = u"alice";
    values.attemptProcess = u"lsass.exe";
    values.attemptRemoteMachine = u"HOST;9";
    auto operation = Staged(Vexo::kOperationTypeWmiLoginAttempt, values);
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

// Type 78 writes sub-kind 10. Only field 15 follows the account's locality ("1" local, "0"
// remote); the escaped command line, service type and start type sit in fields 4, 5 and 12.
TEST_F(SystemEventLinesTest, ServiceInstallLines) {
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "remote");
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    values.serviceName = u"EvilSvc";
    // Contains ';', so field 4 carries it escaped as "%3B".
    values.serviceCommandLine = u"C:\\x.exe -a;b";
    values.serviceAccount = u"LocalSystem";
    values.serviceType = 16;
    values.serviceStart = 2;
    values.accountName = u"CORP\\admin";
    values.accountLocal = local;
    values.clientMachineIp = u"10.0.0.5";
    auto operation = Staged(78, values);
    operation->Event().SetRemoteHostName(u"WS-2");
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, std::string("45;10;{T};EvilSvc;[ESC]C:\\x.exe -a%3Bb;16;CORP\\admin;;"
                                                             "LocalSystem;;{D};2;WS-2;10.0.0.5;") +
                                                     (local ? "1" : "0") + ";1;;;0;0;3;77\n"));
  }
}

// Type 85 writes sub-kind 15 and type 86 writes sub-kind 16. Both take the target process key 4660
// in field 12 or 0, the remote host in field 13 and the client address in field 14.
TEST_F(SystemEventLinesTest, TaskAndPrivilegeLines) {
  struct Case {
    const char* name;
    uint32_t type;
    // For the task line, the logon type is the second part of field 8's '|'-joined "process|logon
    // type|auth type|task operation".
    uint32_t logonType;
    std::string expected;
  };
  const Case cases[] = {
      {"scheduled task", 85, 3,
       "45;15;{T};Update;[ESC]a%3Db;SRV-1;CORP\\carol;1;svchost.exe|3|Kerberos|2;;{D};4660;WS-2;10.0.0.5;;1;;;0;0;3;"
       "77\n"},
      {"scheduled task, a type of 2^31", 85, 0x80000000,
       "45;15;{T};Update;[ESC]a%3Db;SRV-1;CORP\\carol;1;svchost.exe|18446744071562067968|Kerberos|2;;{D};4660;WS-2;"
       "10.0.0.5;;1;;;0;0;3;77\n"},
      {"special privileges", 86, 3,
       // The event model keeps no second process for this type: 0.
       "45;16;{T};Kerberos|svchost.exe;SeDebugPrivilege;SRV-1;CORP\\dave;1;3;;{D};0;WS-2;10.0.0.5;;1;;;0;0;3;77\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    values.taskName = u"Update";
    values.taskContent = u"a=b";
    values.machineName = u"SRV-1";
    values.accountDomain = u"CORP";
    values.accountName = u"carol";
    values.attemptDomain = u"CORP";
    values.attemptUser = u"dave";
    values.attemptProcess = u"svchost.exe";
    values.authType = u"Kerberos";
    values.privilegeList = u"SeDebugPrivilege";
    values.logonType = c.logonType;
    values.taskOperationType = 2;
    values.logonLocal = true;
    values.clientMachineIp = u"10.0.0.5";
    auto operation = Staged(c.type, values);
    operation->Event().SetRemoteHostName(u"WS-2");
    // Field 12 of the task line; the privilege line writes 0 there whatever this key is.
    operation->Event().SetTargetProcessKey(4660);
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

// A persistence subscription writes the persistence line (sub-kind 2) and then its detail line
// (sub-kind 3), and the scope of event 41 is committed once as logged.
TEST_F(SystemEventLinesTest, PersistenceWritesTwoLinesAndCommitsTheFirstAnswer) {
  auto operation = Wmi(Vexo::kOperationTypeWmiStandardPersistenceSubscription, true);
  EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Field 1 holds the sub-kind.
  EXPECT_EQ(FieldsOf(lines[0].text)[1], "2");
  EXPECT_EQ(FieldsOf(lines[1].text)[1], "3");
  EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
}

// Type 56 (active script) and type 63 (group change) both write sub-kind-bearing lines over the
// staged WMI operation, and each commits the scope as logged.
TEST_F(SystemEventLinesTest, ActiveScriptAndGroupChangeLines) {
  struct Case {
    const char* name;
    uint32_t type;
    std::u16string fileName;
    uint32_t groupFlag;
    std::string expected;
  };
  // 32 characters, the width of an MD5 in hex.
  const std::string zeros(32, '0');
  const Case cases[] = {
      // The script's MD5 is asked without a token; a file that cannot be
      // hashed gives 32 zeros.
      {"active script", 56, u"C:\\Scripts\\run;1.vbs", 0,
       "45;1;{T};Win32_Process;wmic process call create x;CLIENT-1;CORP\\bob;1;[ESC]C:\\Scripts\\run%3B1.vbs;" + zeros +
           ";{D};1081;;;;1;;;0;0;3;77\n"},
      {"active script without a file name", 56, u"", 0,
       "45;1;{T};Win32_Process;wmic process call create x;CLIENT-1;CORP\\bob;1;;" + zeros +
           ";{D};1081;;;;1;;;0;0;3;77\n"},
      // The raw add/remove flag is the sub-kind; the member's account name,
      // then its SID.
      {"member added", 63, u"", 1, "45;1;{T};Administrators;;;CORP\\eve;1;S-1-5-21-9-1104;;{D};1081;;;;1;;;0;0;3;77\n"},
      {"member removed", 63, u"", 0,
       "45;0;{T};Administrators;;;CORP\\eve;1;S-1-5-21-9-1104;;{D};1081;;;;1;;;0;0;3;77\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    // The WMI values of `Wmi` stay on the event; the group-change lines take only the group,
    // member and locality values set below.
    auto operation = Wmi(c.type, true);
    operation->Event().v.wmiFileName = c.fileName;
    operation->Event().v.groupName = u"Administrators";
    operation->Event().v.memberSid = u"S-1-5-21-9-1104";
    operation->Event().v.memberFullName = u"CORP\\eve";
    operation->Event().v.accountLocal = true;
    // For type 63 this flag becomes the sub-kind: 1 gives "45;1;" and 0 gives "45;0;".
    operation->Event().v.accountOperationType = c.groupFlag;
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
    EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
  }
}

// The group-change gate: the account's class is stored into the event and
// a class of 0 (an account kind other than 0 or 1 whose SID is in no row)
// writes nothing; the sub-kind stays the raw "OperationType" flag.
TEST_F(SystemEventLinesTest, GroupChangeLinesPassTheAccountClassGate) {
  // Each case sets the SID and the kind (the "OperationType" flag) and checks both the class the
  // gate stores and the line it lets through.
  struct Case {
    const char* name;
    std::u16string accountSid;
    uint32_t flag;
    uint32_t accountClass;  // stored by the gate; 0: none
    std::string expected;   // empty: no line
  };
  // Fields 3 to 22 of every passing case. The event stamp in field 10 is one second before the
  // clock's "01/01/2024 00:00:00" in field 2.
  const std::string tail =
      ";Administrators;;;CORP\\eve;1;S-1-5-21-9-1104;;2023-12-31T23:59:59.000+00:00;3;1081;;;;1;;;0;0;3;77\n";
  const Case cases[] = {
      {"member added", u"", 1, 6, "45;1;01/01/2024 00:00:00.000000000" + tail},
      {"member removed", u"", 0, 7, "45;0;01/01/2024 00:00:00.000000000" + tail},
      // The administrators' SID gives class 8 even with the kind 0.
      {"administrators", u"S-1-5-32-544", 0, 8, "45;0;01/01/2024 00:00:00.000000000" + tail},
      // A kind outside 0 and 1 passes only on a SID of the table.
      {"remote interactive logon, kind 2", u"S-1-5-14", 2, 9, "45;2;01/01/2024 00:00:00.000000000" + tail},
      {"ordinary SID, kind 2", u"S-1-5-21-9-1104", 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    // File times count 100 ns units, so 10,000,000 is one second; this gives the stamp
    // 2023-12-31T23:59:59 in field 10.
    values.wmiTimestamp = Vexo::Os::ManualClock::kDefaultFileTime - 10'000'000;
    values.groupName = u"Administrators";
    values.memberSid = u"S-1-5-21-9-1104";
    values.memberFullName = u"CORP\\eve";
    values.accountLocal = true;
    values.accountSid = c.accountSid;
    values.accountOperationType = c.flag;
    auto operation = Staged(63, values);
    // The write answers true exactly when a line is expected.
    EXPECT_EQ(WriteSystemEventLine(*log, kRecordTypeEvent, *operation), !c.expected.empty());
    // The class is stored in every case; it stays 0 when the gate rejects the account.
    EXPECT_EQ(operation->Event().v.accountClass, c.accountClass);
    if (c.expected.empty()) {
      EXPECT_TRUE(Lines().empty());
      // A rejected event still has its scope committed, as "not logged".
      EXPECT_EQ(services.eventLog.back(), "not logged 41 scope");
    } else {
      EXPECT_EQ(OnlyLineText(), c.expected);
      EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
    }
  }
  // Logged again: the flag was left alone, so the line is the same.
  Vexo::Agent::ResetAgentForTesting();
  StagedValues values;
  values.accountOperationType = 1;
  auto operation = Staged(63, values);
  ASSERT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  // Writes the same operation a second time as a relog; its line must keep sub-kind 1.
  ASSERT_TRUE(OperationToLineKind(kRecordTypeRelog, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(FieldsOf(lines[1].text)[1], "1");
}

// A history that knows the acting process 0x51 and gives its command line.
class CommandLineHistory final : public ProcessSessionSources {
 public:
  // A process of the history with zero for every value except the command line it was built with.
  class Process final : public SessionProcess {
   public:
    explicit Process(std::u16string commandLine) : m_commandLine(std::move(commandLine)) {}
    uint32_t ThreadValue(uint32_t) override { return 0; }
    uint32_t SessionId() override { return 0; }
    uint32_t TreeId() override { return 0; }
    std::unique_ptr<SessionProcess> Related() override { return nullptr; }
    uint64_t Uid() override { return 0; }
    uint64_t StartTime() override { return 0; }
    std::u16string CommandLine() override { return m_commandLine; }

   private:
    std::u16string m_commandLine;
  };
  // Installs itself as the process-session sources on construction and keeps the sources it
  // replaced, so the installation lasts exactly as long as this object.
  explicit CommandLineHistory(std::u16string commandLine) : m_commandLine(std::move(commandLine)) {
    m_previous = InstallProcessSessionSources(this);
  }
  // Puts the replaced sources back, so a history made inside a loop body is gone before the next
  // case.
  ~CommandLineHistory() override { InstallProcessSessionSources(m_previous); }
  bool HasUidCache() override { return true; }
  bool HasHistory() override { return true; }
  // A uid is the process id plus 1000; for example, 0x51 (81) gives 1081.
  uint64_t ResolveProcessUid(uint64_t processId) override { return processId + 1000; }
  std::unique_ptr<SessionProcess> ProcessById(uint32_t processId) override {
    // Every id the writer asks about is recorded, so a case can check that none was asked.
    asked.push_back(processId);
    // Any other id gets null, so only the acting process has a command line.
    return processId == StagedOperation::kProcess ? std::make_unique<Process>(m_commandLine) : nullptr;
  }
  std::vector<uint32_t> asked;

 private:
  std::u16string m_commandLine;
  ProcessSessionSources* m_previous = nullptr;
};

// The AMSI event writes sub-kind 17 with the application name raw in field 3; the ';' and '=' of
// the path and content name are escaped in fields 4 and 5.
TEST_F(SystemEventLinesTest, AmsiLine) {
  StagedValues values;
  values.amsiAppName = u"PowerShell_C:\\ps.exe_10.0";
  values.amsiProcessPath = u"C:\\Windows\\ps;1.exe";
  values.amsiContentName = u"C:\\x\\a=b.ps1";
  values.amsiContent = u"Write-Host hi";
  auto operation = Staged(Vexo::kOperationTypeMitreAmsi, values);
  EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  // No user and no locality: the log form of an empty name and "0"; field
  // 10 the MD5 of the content's UTF-16 bytes.
  EXPECT_EQ(OnlyLineText(),
            Expand(*operation,
                   "45;17;{T};PowerShell_C:\\ps.exe_10.0;[ESC]C:\\Windows\\ps%3B1.exe;[ESC]C:\\x\\a%3Db.ps1;"
                   "NT_AUTHORITY\\SYSTEM;0;;2cf337d323567296fe87a1b49bd32af9;{D};1081;;;;1;;;0;0;3;77\n"));
  EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
}

// `ComposeAmsiBufferXml` writes the given ids, date and hash as they are, and the buffer in
// base64. The hash is passed in, not computed from the bytes.
TEST_F(SystemEventLinesTest, AmsiBufferDocument) {
  struct Case {
    const char* name;
    std::u16string customerId;
    std::u16string content;
    std::string hash;
    std::string base64;
  };
  const Case cases[] = {
      {"a buffer", u"CUSTOMER-0107", u"Write-Host hi", "2cf337d323567296fe87a1b49bd32af9",
       "VwByAGkAdABlAC0ASABvAHMAdAAgAGgAaQA="},
      // An empty content: the MD5 of no bytes and an empty element; a
      // missing id leaves its element empty.
      {"an empty buffer", u"", u"", "d41d8cd98f00b204e9800998ecf8427e", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes;
    // Each UTF-16 unit is stored low byte first, as the content's bytes in memory on a
    // little-endian machine.
    for (const char16_t unit : c.content) {
      bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    const std::string document =
        ComposeAmsiBufferXml(c.customerId, u"DEV-9", "01/01/2024 00:00:00.0000000", Utf8ToUtf16(c.hash), bytes.data(),
                             static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(document,
              "<?xml version=\"1.0\"?>\n"
              "<AMSIBufferInfo xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
              "\t<TarskId>" +
                  Utf16ToUtf8(c.customerId) +
                  "</TarskId>\n"
                  "\t<DeviceId>DEV-9</DeviceId>\n"
                  "\t<Date>01/01/2024 00:00:00.0000000</Date>\n"
                  "\t<Hash>" +
                  c.hash +
                  "</Hash>\n"
                  "\t<BufferBase64>" +
                  c.base64 +
                  "</BufferBase64>\n"
                  "</AMSIBufferInfo>");
  }
  // Without an analysis service nothing is submitted.
  const uint8_t byte = 'a';
  // The builder declines here even though one byte of content is given.
  EXPECT_FALSE(BuildAmsiBufferXml(u"", u"", "", u"", &byte, 1));
}

// Type 211 writes sub-kind 19. Field 3 holds the escaped command, field 4 the acting process's
// command line from the history, field 5 this machine and field 8 the canonical process path.
TEST_F(SystemEventLinesTest, MitreCommandLines) {
  struct Case {
    const char* name;
    std::u16string historyCommandLine;
    std::u16string processPath;
    std::string expected;
  };
  const std::string host = Host();
  const Case cases[] = {
      // The history's text of the acting process, trailing blanks removed.
      {"with history", u"cmd.exe /c x;y   ", u"3|SYSTEM|\\cmd.exe",
       "45;19;{T};[ESC]certutil -f http://x/a%3Db;[ESC]cmd.exe /c x%3By;" + host +
           ";PC\\alice;0;3|SYSTEM|\\cmd.exe;;{D};1081;;;;1;;;0;0;3;77\n"},
      // No canonical path: the empty marker. Field 8: the event carries no
      // user token, which counts as a remote session's ("0").
      {"no canonical path", u"", u"",
       "45;19;{T};[ESC]certutil -f http://x/a%3Db;;" + host + ";PC\\alice;0;0|EMPTY;;{D};1081;;;;1;;;0;0;3;77\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    // Installed for this case only; its destructor restores the earlier sources at the end of the
    // iteration.
    CommandLineHistory history(c.historyCommandLine);
    StagedValues values;
    values.cmdCommand = u"certutil -f http://x/a=b";
    auto operation = Staged(211, values);
    // An empty path takes the marker "0|EMPTY" in field 8.
    operation->SetCanonicalProcessPath(c.processPath);
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

// For process keys 4 and 0xFFFFFFFF, the history is never asked, and the line's field 4 stays
// empty.
TEST_F(SystemEventLinesTest, MitreHistoryIsNotAskedForSystemProcessKeys) {
  for (const uint64_t key : {uint64_t{4}, uint64_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(key);
    Vexo::Agent::ResetAgentForTesting();
    CommandLineHistory history(u"x");
    auto operation = Staged(211, StagedValues{});
    operation->Event().SetProcessKey(key);
    std::string line;
    // Written into a local string, so no log line or scope is involved.
    WriteMitreCmdLine(line, *operation);
    EXPECT_EQ(FieldsOf(line)[4], "");
    // Proves that the writer skipped the history rather than getting a null answer from it.
    EXPECT_TRUE(history.asked.empty());
  }
}

TEST_F(SystemEventLinesTest, WmiMonitorLines) {
  struct Case {
    const char* name;
    bool local;
    std::string expected;
  };
  const Case cases[] = {
      // A local client: its machine in field 6, field 14 empty, its uid.
      {"local", true,
       "45;13;{T};ExecQuery;wmic process call create x;CLIENT-1;CORP\\bob;1;3|SYSTEM|\\wbem\\wmic.exe;;{D};1096;;"
       "10.0.0.8;;1;;;0;0;3;77\n"},
      // A remote client: this machine in field 6, the client in field 14, the
      // raw process id.
      {"remote", false,
       "45;13;{T};ExecQuery;wmic process call create x;" + Host() +
           ";CORP\\bob;0;3|SYSTEM|\\wbem\\wmic.exe;;{D};96;CLIENT-1;10.0.0.8;;1;;;0;0;3;77\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vexo::Agent::ResetAgentForTesting();
    // Only the locality flag differs between the cases; it moves the machine names between fields
    // 5 and 13 and switches field 12 between the uid and the raw id.
    auto operation = Wmi(Vexo::kOperationTypeWmiMonitor, c.local);
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    // The store's merge counts the new entry 1.
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

// With a store installed, a second monitor event with the same values and a new event id is merged
// into the first. The repeat writes nothing and answers false.
TEST_F(SystemEventLinesTest, WmiMonitorRepeatsAreMergedByTheStore) {
  // Repeats are merged only through this store.
  log->SetStore(std::make_unique<CLogStore>(log.get()));
  auto first = Wmi(Vexo::kOperationTypeWmiMonitor, true, 41);
  auto repeat = Wmi(Vexo::kOperationTypeWmiMonitor, true, 42);
  EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *first));
  EXPECT_FALSE(WriteSystemEventLine(*log, kRecordTypeEvent, *repeat));
  ASSERT_EQ(Lines().size(), 1u);
  // A new entry counts 1.
  EXPECT_EQ(FieldsOf(Lines()[0].text)[16], "1");
}

// The event filter's WMIQueryGroup entry hands its MaxEvents to the
// store's query-group merge: three queries of one object, each of its own
// class, write as many lines as MaxEvents lets through (0: no limit).
TEST_F(SystemEventLinesTest, QueryGroupMaxEventsOfTheEventFilterLimitsTheLines) {
  // MaxEvents as text for the filter table, and the number of lines it should let through.
  struct Case {
    const char* maxEvents;
    size_t lines;
  };
  const Case cases[] = {{"1", 1}, {"2", 2}, {"0", 3}};
  store->Set<std::u16string>(0x01012001, u"CUSTOMER-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxEvents);
    Vexo::Agent::ResetAgentForTesting();
    // A new store for each case, so merge state from one limit does not carry into the next.
    log->SetStore(std::make_unique<CLogStore>(log.get()));
    // The entry matches kind 45, sub-kind 13, with "wmic.exe" at position 8, the field that holds
    // the canonical path "3|SYSTEM|\wbem\wmic.exe".
    UseEventFilterTable(*log,
                        EventFilterTable::FromText(
                            std::string("<EventFilters><Version>1</Version><Event><Type>45</Type><Subtype>13</Subtype>"
                                        "<List><Item><Pos>8</Pos><Value>wmic.exe</Value></Item></List>"
                                        "<Action>WMIQueryGroup</Action><MaxEvents>") +
                            c.maxEvents + "</MaxEvents></Event></EventFilters>"));
    uint64_t eventId = 60;
    for (const char16_t* query :
         {u"SELECT * FROM Win32_Process", u"SELECT Name FROM Win32_Service", u"SELECT * FROM Win32_Share"}) {
      auto operation = Wmi(Vexo::kOperationTypeWmiMonitor, true, ++eventId);
      // The query goes into the operation text, which is field 3 of the monitor line.
      operation->Event().v.wmiOperation = query;
      // One second before the clock, so field 10 holds 2023-12-31T23:59:59.
      operation->Event().v.wmiTimestamp = Vexo::Os::ManualClock::kDefaultFileTime - 10'000'000;
      WriteSystemEventLine(*log, kRecordTypeEvent, *operation);
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), c.lines);
    // Whatever the limit, the first query's line is written first and in full.
    EXPECT_EQ(lines[0].text,
              "45;13;01/01/2024 00:00:00.000000000;SELECT * FROM Win32_Process;wmic process call create x;CLIENT-1;"
              "CORP\\bob;1;3|SYSTEM|\\wbem\\wmic.exe;;2023-12-31T23:59:59.000+00:00;3;1096;;10.0.0.8;;1;;;0;0;3;77\n");
  }
}

TEST_F(SystemEventLinesTest, EventFilterBanDropsTheComposedLine) {
  // Bans only the composed monitor lines (kind 45, sub-kind 13); every other line passes.
  log->SetEventFilter([](std::string_view line) { return line.starts_with("45;13;") ? kFilterBan : kFilterAllow; });
  auto operation = Wmi(Vexo::kOperationTypeWmiMonitor, true);
  EXPECT_FALSE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  EXPECT_TRUE(Lines().empty());
}

// A decorated monitor line carries its count in field 16 (0), its decoration split into fields 17
// and 18, and the decoration flag in field 19.
TEST_F(SystemEventLinesTest, DecoratedMonitorLineCarriesItsDecoration) {
  log->SetEventFilter([](std::string_view) { return kFilterBan; });
  log->SetStore(std::make_unique<CLogStore>(log.get()));
  auto operation = Wmi(Vexo::kOperationTypeWmiMonitor, true);
  operation->decoration = u"p;q";
  operation->decorationFlag = 5;
  // Neither matched here nor merged: the road's own filter still bans it.
  EXPECT_FALSE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  // Clearing the filter lets the same operation write its line.
  log->SetEventFilter({});
  EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  ASSERT_EQ(Lines().size(), 1u);
  const auto fields = FieldsOf(Lines()[0].text);
  // Here the count is 0, where the store-merged monitor lines carry 1.
  EXPECT_EQ(fields[16], "0");
  EXPECT_EQ(fields[17], "p");
  EXPECT_EQ(fields[18], "q");
  EXPECT_EQ(fields[19], "5");
}

// With no operation, a flushed record fills the line by itself. Operation text, client machine and
// user go to fields 3, 5 and 6, the uid to 12, the repeat count to 16, and the session's tree,
// short id and history value to fields 20 to 22.
TEST_F(SystemEventLinesTest, FlushedRecordLineHasNoOperation) {
  SystemEventLogRecord record;
  record.subKind = 13;
  record.operationText = u"Op";
  record.isLocal = 1;
  record.clientMachine = u"M";
  record.userName = u"U\\v";
  record.processUid = 5;
  record.repeatCount = 7;
  record.session.treeId = 2;
  record.session.sessionShortId = 4;
  record.session.historyValue = 6;
  EXPECT_TRUE(ComposeSystemEventLine(*log, kRecordTypeEvent, record, false, nullptr));
  const auto fields = FieldsOf(OnlyLineText());
  ASSERT_EQ(fields.size(), 23u);
  EXPECT_EQ(fields[3], "Op");
  EXPECT_EQ(fields[5], "M");
  EXPECT_EQ(fields[6], "U\\v");
  EXPECT_EQ(fields[12], "5");
  EXPECT_EQ(fields[13], "");
  EXPECT_EQ(fields[16], "7");
  // With no operation there is no decoration: fields 17 and 18 are empty and the flag is 0.
  EXPECT_EQ(fields[17] + ";" + fields[18] + ";" + fields[19], ";;0");
  EXPECT_EQ(fields[20] + ";" + fields[21] + ";" + fields[22], "2;4;6");
}

// The line-kind map sends a WMI command-line event to a kind-45 line with sub-kind 0 and commits
// the scope of event 41 as logged.
TEST_F(SystemEventLinesTest, LineKindMapWritesKind45AndLeavesTheScopeToIt) {
  auto operation = Wmi(Vexo::kOperationTypeWmiCommandLineEvent, true);
  EXPECT_TRUE(OperationToLineKind(kRecordTypeRelog, *operation));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].text.substr(0, 5), "45;0;");
  EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
}

}  // namespace
}  // namespace LogTest
