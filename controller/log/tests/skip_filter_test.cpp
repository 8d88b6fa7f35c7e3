// The log skip filter: each rule as a row of operations built from
// behaviour notifications with fake records, and the dispatcher writing no
// line for a skipped operation while still committing its scope.
#include "controller/log/skip_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "controller/log/log_object.h"
#include "controller/log/operation_log.h"
#include "controller/operations/tests/operations_test_support.h"
#include "log_test_support.h"
#include "platform/os/processes.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;
using OperationsTest::FakeRecord;
using OperationsTest::Notified;

// Each test runs with the filter's constants installed: a bare file name, two path suffixes and a
// 32-digit hex marker. TearDown empties the set again so that no later test inherits these rules.
class SkipFilterTest : public OperationsTest::OperationsTestBase {
 protected:
  // The base SetUp runs first, so the operations support is ready before the filter constants are
  // set.
  void SetUp() override {
    OperationsTestBase::SetUp();
    SetSkipFilterConstants({u"cryptool.exe", u"\\Agent\\Crypt\\cryptool.exe", u"\\Relay\\relay.exe",
                            u"5F3C2A9B7D1E4C6A8B0F2D4E6A8C0B1D"});
  }
  // The constants are cleared before the base TearDown, the reverse of the SetUp order.
  void TearDown() override {
    SetSkipFilterConstants({});
    OperationsTestBase::TearDown();
  }
};

// Each row builds one operation and asks ShouldSkipLogging with the row's detection value. Most
// rules appear as a skipped row next to a near miss that is logged, so a rule that matches too
// widely or too narrowly fails on the row's name.
TEST_F(SkipFilterTest, RulesInTheirOrder) {
  // Rows whose process id is `own` exercise the own-process rule; every other row uses 2000, which
  // is not expected to be this process.
  const uint64_t own = Vexo::Os::GetCurrentProcessId();
  // The optional record states decide whether the operation gets an object or acting record at
  // all, which is how the table tests rules that need a record against an operation with none.
  struct Case {
    const char* name;
    uint32_t type;
    std::u16string image;
    std::u16string target;
    uint64_t processId;
    uint32_t detection;
    std::optional<uint8_t> objectState;  // the object record's state, none without one
    std::optional<uint8_t> actingState;  // the acting image's record state
    uint32_t actionCode;
    bool skipped;
  };
  const std::u16string explorer = u"C:\\Windows\\explorer.exe";
  const std::u16string spooler = u"C:\\Windows\\System32\\spoolsv.exe";
  // For example, type 3 with an object record in state 1 and detection 0 is skipped, but detection
  // 0x1283A38 or state 0 logs it. Type 10 by the spooler into DriverStore is skipped only when the
  // acting record has state 1. Type 76 is skipped with action code 21 but not 22. The marker row's
  // target holds the marker in lowercase and is still expected to be skipped.
  const Case cases[] = {
      {"own process", 0, explorer, u"C:\\Data\\a.exe", own, 0, {}, {}, 0, true},
      {"own process with a detection goes on", 0, explorer, u"C:\\Data\\a.exe", own, 7, {}, {}, 0, false},
      {"type 556", 556, explorer, u"C:\\Data\\a.exe", 2000, 0, {}, {}, 0, true},
      {"type 555 is not skipped by the type rule", 555, explorer, u"C:\\Data\\a.exe", 2000, 0, {}, {}, 0, false},
      {"never-logged type 46", 46, explorer, u"C:\\Data\\a.exe", 2000, 0, {}, {}, 0, true},
      {"never-logged type 211", 211, explorer, u"C:\\Data\\a.exe", 2000, 0, {}, {}, 0, true},
      {"known-good image load", 3, explorer, u"C:\\Windows\\System32\\k.dll", 2000, 0, 1, {}, 0, true},
      {"image load with the library rule's detection",
       3,
       explorer,
       u"C:\\Windows\\System32\\k.dll",
       2000,
       0x1283A38,
       1,
       {},
       0,
       false},
      {"unknown image load", 3, explorer, u"C:\\Windows\\System32\\k.dll", 2000, 0, 0, {}, 0, false},
      {"no acting record: no noisy rule",
       10,
       spooler,
       u"C:\\Windows\\System32\\DriverStore\\x.inf",
       2000,
       0,
       {},
       {},
       0,
       false},
      {"spooler in the driver store",
       10,
       spooler,
       u"C:\\Windows\\System32\\DriverStore\\x.inf",
       2000,
       0,
       {},
       1,
       0,
       true},
      {"spooler acting record unknown",
       10,
       spooler,
       u"C:\\Windows\\System32\\DriverStore\\x.inf",
       2000,
       0,
       {},
       0,
       0,
       false},
      {"spooler elsewhere", 10, spooler, u"C:\\Windows\\System32\\drivers\\x.sys", 2000, 0, {}, 1, 0, false},
      {"mscorsvw outside the framework", 6, u"C:\\Tools\\MSCORSVW.EXE", u"C:\\Data\\a.exe", 2000, 0, {}, 1, 0, false},
      {"mscorsvw in the framework",
       6,
       u"C:\\Windows\\Microsoft.NET\\Framework\\v4.0\\mscorsvw.exe",
       u"C:\\Data\\a.exe",
       2000,
       0,
       {},
       1,
       0,
       true},
      {"known-good acting record state 8",
       6,
       u"C:\\Windows\\Microsoft.NET\\Framework\\v4.0\\mscorsvw.exe",
       u"C:\\Data\\a.exe",
       2000,
       0,
       {},
       8,
       0,
       true},
      {"process killer on self-protection",
       76,
       u"C:\\Tools\\procexp64.exe",
       u"C:\\Program Files\\Agent\\a.exe",
       2000,
       0,
       {},
       1,
       21,
       true},
      {"other self-protection kind",
       76,
       u"C:\\Tools\\procexp64.exe",
       u"C:\\Program Files\\Agent\\a.exe",
       2000,
       0,
       {},
       1,
       22,
       false},
      {"creation carrying the marker",
       0,
       explorer,
       u"C:\\Data\\5f3c2a9b7d1e4c6a8b0f2d4e6a8c0b1d.exe",
       2000,
       0,
       {},
       1,
       0,
       true},
      {"plain creation", 0, explorer, u"C:\\Data\\setup.exe", 2000, 0, {}, 1, 0, false},
      {"relay starts a shell",
       0,
       u"C:\\Program Files\\Relay\\relay.exe",
       u"C:\\Windows\\System32\\cmd.exe",
       2000,
       0,
       {},
       1,
       0,
       true},
      {"relay starts something else",
       0,
       u"C:\\Program Files\\Relay\\relay.exe",
       u"C:\\Windows\\System32\\net.exe",
       2000,
       0,
       {},
       1,
       0,
       false},
  };
  // SCOPED_TRACE tags every failure inside the iteration with the row's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fake records per row, so one row's state never leaks into the next.
    FakeRecord object;
    FakeRecord acting;
    Notified what;
    what.operationType = c.type;
    what.image = c.image;
    what.target = c.target;
    what.processId = c.processId;
    auto operation = Operation(what);
    // The assertion stops the row before the event is dereferenced for the action code.
    ASSERT_NE(operation->GetEvent(), nullptr);
    // Answered with an allow.
    operation->SetLogAction(0);
    // Only the type-76 rows set a non-zero action code; every other row leaves it at 0.
    operation->GetEvent()->SetActionCode(c.actionCode);
    // A record is attached only when the row gives a state, so rows with `{}` reach the filter
    // without that record.
    if (c.objectState) {
      object.state = *c.objectState;
      operation->SetObjectRecord(object.AsFile(), true);
    }
    if (c.actingState) {
      acting.state = *c.actingState;
      operation->SetProcessRecord(acting.AsFile(), true);
    }
    // False is passed as the second argument, together with the row's detection value.
    EXPECT_EQ(ShouldSkipLogging(*operation, false, c.detection), c.skipped);
    // Both records are detached at the end of every row, whether or not the row attached them.
    operation->SetObjectRecord(nullptr, false);
    operation->SetProcessRecord(nullptr, false);
  }
}

// Rule 4 reads the "waited too long" bit of the 64-bit operation flags: a
// known-good image load that waited too long is logged; the same bit in the
// 32-bit flags word does not matter.
TEST_F(SkipFilterTest, AKnownGoodImageLoadThatWaitedTooLongIsLogged) {
  // Each row changes only one of the two flag words, so a result that follows the wrong word fails
  // on one row.
  const struct {
    const char* name;
    uint32_t flagsWord;
    uint64_t operationFlags;
    bool skipped;
  } cases[] = {
      {"in time", 0, 0, true},
      {"waited too long", 0, kOperationWaitedTooLong, false},
      {"bit 0x2000 of the flags word", 0x2000, 0, true},
  };
  // The object record always has state 1 here, so the only thing a row changes is the flags.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecord object;
    object.state = 1;
    Notified what;
    what.operationType = 3;
    what.image = u"C:\\Windows\\explorer.exe";
    what.target = u"C:\\Windows\\System32\\k.dll";
    what.processId = 2000;
    auto operation = Operation(what);
    operation->SetObjectRecord(object.AsFile(), true);
    // Both words are set on every row, so each row fixes the other word at zero.
    operation->SetFlagsWordBits(c.flagsWord);
    operation->SetOperationFlags(c.operationFlags);
    operation->SetLogAction(0);  // answered: allowed
    // True is passed as the second argument here, where the other tests pass false.
    EXPECT_EQ(ShouldSkipLogging(*operation, true, 0), c.skipped);
    operation->SetObjectRecord(nullptr, false);
  }
}

// Rule 4 skips a known-good image load only once it is answered with result
// code 0: a load whose result is still undefined (26) goes on, and so does
// one answered with another code.
TEST_F(SkipFilterTest, AKnownGoodImageLoadIsSkippedOnlyWhenAnsweredWithZero) {
  // An empty result means SetLogAction is never called, so the operation keeps the result it was
  // created with.
  struct Case {
    const char* name;
    std::optional<uint32_t> result;  // none: never answered
    bool skipped;
  };
  const Case cases[] = {
      {"answered 0", 0, true},
      {"never answered", {}, false},
      {"answered 3", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A known-good object record (state 1), the same state the table test uses for the skipped
    // image load.
    FakeRecord object{.state = 1};
    Notified what;
    what.operationType = 3;
    // Only the type and target are set; the image and process id keep the Notified defaults.
    what.target = u"C:\\Windows\\System32\\k.dll";
    auto operation = Operation(what);
    ASSERT_NE(operation->GetEvent(), nullptr);
    // Without a result the operation stays unanswered, which is the "never answered" row.
    if (c.result) operation->SetLogAction(*c.result);
    operation->SetObjectRecord(object.AsFile(), true);
    EXPECT_EQ(ShouldSkipLogging(*operation, false, 0), c.skipped);
    // The record is detached before the next row builds a new operation.
    operation->SetObjectRecord(nullptr, false);
  }
}

// A skipped operation gets no line, and its scope is committed as not
// written.
TEST_F(SkipFilterTest, DispatchWritesNoLineForASkippedOperation) {
  // The agent is reset so that lines from earlier tests do not count; the reset at the end leaves
  // it empty for later tests.
  Vexo::Agent::ResetAgentForTesting();
  // The store is adopted into a VexoPtr, and the hooks route configuration reads to it for the
  // length of the test.
  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  ConfigHooks hooks{store.get()};
  // The log object writes through AgentSink, whose lines ReceivedLines reads back.
  std::unique_ptr<COrlendaLog> log = CreateLogObject(false, AgentSink());
  Notified what;
  // Type 46 is one of the never-logged types in the rule table, so the filter skips this
  // operation.
  what.operationType = 46;
  auto operation = Operation(what);
  // Clearing the event log first leaves only the entries made by this dispatch.
  services.eventLog.clear();
  // Dispatch returns false when it writes no line for the operation.
  EXPECT_FALSE(DispatchOperationLog(*log, *operation, 0));
  EXPECT_TRUE(Vexo::Agent::ReceivedLines().empty());
  // The single expected entry is the scope commit recorded as not logged; no write entry may
  // appear before it.
  EXPECT_EQ(services.eventLog, (std::vector<std::string>{"not logged 41 scope"}));
  Vexo::Agent::ResetAgentForTesting();
}

}  // namespace
}  // namespace LogTest
