// The kind-45 lines: the stream lines of WMI command-line and persistence
// events, the composed line of the WMI monitor (local and remote clients,
// the event filter, the store's WMI merge, the flush's line without an
// operation, a decorated operation), and the dispatcher's scope commit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controller/log/log_line.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/merge_records.h"
#include "controller/log/operation_log.h"
#include "controller/log/system_event_lines.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "staged_event_operation.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

constexpr uint32_t kTypeWmiCommandLine = 55;
constexpr uint32_t kTypeWmiPersistence = 57;
constexpr uint32_t kTypeWmiMonitor = 82;
constexpr uint32_t kTypeLoginAttempt = 84;
constexpr uint32_t kTypeAmsi = 206;

class SystemEventLinesTest : public StagedLineTestBase {
 protected:
  VexoPtr<StagedOperation> Wmi(uint32_t type, bool local, uint64_t eventId = 41) {
    StagedValues values;
    values.wmiName = u"Win32_Process";
    values.wmiFilterName = u"Filter;1";
    values.wmiConsumerName = u"Consumer";
    values.wmiQuery = u"SELECT * FROM x";
    values.wmiLocal = local;
    values.wmiOperation = u"ExecQuery";
    values.wmiClientProcessId = 0x60;
    values.clientMachineIp = u"10.0.0.8";
    auto operation = Staged(type, values, eventId);
    operation->Event().SetRemoteHostName(u"CLIENT-1");
    operation->Event().SetRemoteUser(u"CORP\\bob");
    operation->Event().SetCommandLine(u"wmic process call create x");
    operation->SetCanonicalObjectPath(u"3|SYSTEM|\\wbem\\wmic.exe");
    return operation;
  }
  static std::string Host() { return EscapeLogField(Utf16ToUtf8(GetComputerNameText())); }
};

TEST_F(SystemEventLinesTest, StreamLines) {
  struct Case {
    const char* name;
    bool (*writer)(std::string&, COperationInfoBase&);
    std::string expected;
  };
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
    auto operation = Wmi(kTypeWmiCommandLine, true);
    operation->decoration = u"x;y";
    std::string line;
    c.writer(line, *operation);
    EXPECT_EQ(line, Expand(*operation, c.expected));
    EXPECT_EQ(FieldsOf(line).size(), 23u);
  }
}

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
      {"user created, flag set", 62, 1, 0, "45;4;{T};S-1-5-21-9;OK;;CORP\\carol;;;;{D};1081;;;;1;;;0;0;3;77\n"},
      {"user created, flag clear", 62, 0, 0, "45;5;{T};S-1-5-21-9;OK;;CORP\\carol;;;;{D};1081;;;;1;;;0;0;3;77\n"},
      {"password reset", 77, 0, 0, "45;12;{T};carol;CORP;;TGT\\dave;;TGTDOM;;{D};0;;;;1;;;0;0;3;77\n"},
      {"account changed", 79, 0, 0, "45;11;{T};carol;CORP;TGTDOM;TGT\\dave;;;;{D};0;;;;1;;;0;0;3;77\n"},
      {"filtering, operation 1", 88, 0, 1, "45;18;{T};612;1;" + host + ";CORP\\erin;;rule-a;;{D};;;;;1;;;0;0;3;77\n"},
      {"filtering, other operation", 88, 0, 7, "45;18;{T};612;2;" + host + ";CORP\\erin;;rule-a;;{D};;;;;1;;;0;0;3;77\n"},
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
    values.accountOperationType = c.creationFlag;
    values.wmiProcessId = 612;
    values.wmiOperationCode = c.filterOperation;
    values.wmiUser = u"CORP\\erin";
    values.wmiObjectName = u"rule-a";
    auto operation = Staged(c.type, values);
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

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
    values.attemptRemoteDomain = c.remoteDomain;
    values.attemptRemoteUser = u"mallory";
    values.attemptRemotePort = u"445";
    values.attemptDomain = u"CORP";
    values.attemptUser = u"alice";
    values.attemptProcess = u"lsass.exe";
    values.attemptRemoteMachine = u"HOST;9";
    auto operation = Staged(kTypeLoginAttempt, values);
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

TEST_F(SystemEventLinesTest, ServiceInstallLines) {
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "remote");
    Vexo::Agent::ResetAgentForTesting();
    StagedValues values;
    values.serviceName = u"EvilSvc";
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

TEST_F(SystemEventLinesTest, TaskAndPrivilegeLines) {
  struct Case {
    const char* name;
    uint32_t type;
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
    operation->Event().SetTargetProcessKey(4660);
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

TEST_F(SystemEventLinesTest, PersistenceWritesTwoLinesAndCommitsTheFirstAnswer) {
  auto operation = Wmi(kTypeWmiPersistence, true);
  EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(FieldsOf(lines[0].text)[1], "2");
  EXPECT_EQ(FieldsOf(lines[1].text)[1], "3");
  EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
}

TEST_F(SystemEventLinesTest, WriterNotBuiltWritesNothingAndCommitsNotLogged) {
  auto operation = Wmi(kTypeAmsi, true);
  EXPECT_FALSE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(services.eventLog.back(), "not logged 41 scope");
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
    auto operation = Wmi(kTypeWmiMonitor, c.local);
    EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
    // The store's merge counts the new entry 1.
    EXPECT_EQ(OnlyLineText(), Expand(*operation, c.expected));
  }
}

TEST_F(SystemEventLinesTest, WmiMonitorRepeatsAreMergedByTheStore) {
  log->SetStore(std::make_unique<CLogStore>(log.get()));
  auto first = Wmi(kTypeWmiMonitor, true, 41);
  auto repeat = Wmi(kTypeWmiMonitor, true, 42);
  EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *first));
  EXPECT_FALSE(WriteSystemEventLine(*log, kRecordTypeEvent, *repeat));
  ASSERT_EQ(Lines().size(), 1u);
  // A new entry counts 1.
  EXPECT_EQ(FieldsOf(Lines()[0].text)[16], "1");
}

TEST_F(SystemEventLinesTest, EventFilterBanDropsTheComposedLine) {
  log->SetEventFilter([](std::string_view line) { return line.starts_with("45;13;") ? kFilterBan : kFilterAllow; });
  auto operation = Wmi(kTypeWmiMonitor, true);
  EXPECT_FALSE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SystemEventLinesTest, DecoratedMonitorLineCarriesItsDecoration) {
  log->SetEventFilter([](std::string_view) { return kFilterBan; });
  log->SetStore(std::make_unique<CLogStore>(log.get()));
  auto operation = Wmi(kTypeWmiMonitor, true);
  operation->decoration = u"p;q";
  operation->decorationFlag = 5;
  // Neither matched here nor merged: the road's own filter still bans it.
  EXPECT_FALSE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  log->SetEventFilter({});
  EXPECT_TRUE(WriteSystemEventLine(*log, kRecordTypeEvent, *operation));
  ASSERT_EQ(Lines().size(), 1u);
  const auto fields = FieldsOf(Lines()[0].text);
  EXPECT_EQ(fields[16], "0");
  EXPECT_EQ(fields[17], "p");
  EXPECT_EQ(fields[18], "q");
  EXPECT_EQ(fields[19], "5");
}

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
  EXPECT_EQ(fields[17] + ";" + fields[18] + ";" + fields[19], ";;0");
  EXPECT_EQ(fields[20] + ";" + fields[21] + ";" + fields[22], "2;4;6");
}

TEST_F(SystemEventLinesTest, LineKindMapWritesKind45AndLeavesTheScopeToIt) {
  auto operation = Wmi(kTypeWmiCommandLine, true);
  EXPECT_TRUE(OperationToLineKind(kRecordTypeRelog, *operation));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].text.substr(0, 5), "45;0;");
  EXPECT_EQ(services.eventLog.back(), "logged 41 scope");
}

}  // namespace
}  // namespace LogTest
