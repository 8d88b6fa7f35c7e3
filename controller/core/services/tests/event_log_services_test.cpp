// The event-log scopes of operations through the controller's own
// services: a primary operation's event goes pending, a not-written commit
// marks it so, and at the operation's end a stored decoration has its line
// written again (record type 0x66C) carrying the decoration.
#include <gtest/gtest.h>

#include <string>

#include "controller/core/services/operation_services_adapter.h"
#include "controller/core/shared/library_state.h"
#include "controller/log/event_log_map.h"
#include "controller/log/log_object.h"
#include "controller/log/tests/log_test_support.h"
#include "controller/operations/tests/operations_test_support.h"

namespace Vexo::Controller {
namespace {

class EventLogServicesTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Agent::ResetAgentForTesting();
    m_previousGeneration = ControllerLibrary().generation.load();
    ControllerLibrary().generation.store(static_cast<int32_t>(ControllerGeneration::R16));
    // The controller's services in place of the test's fakes.
    InstallOperationServices(&TheOperationServicesAdapter());
    OpenEventLogMapUse();
    InstallLogObject(m_log.get());
    ClearEventDecorationsForTesting();
  }
  void TearDown() override {
    InstallLogObject(nullptr);
    CloseEventLogMapUse();
    ClearEventDecorationsForTesting();
    InstallOperationServices(nullptr);
    ControllerLibrary().generation.store(m_previousGeneration);
    Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  std::unique_ptr<COrlendaLog> m_log = CreateLogObject(true, LogTest::AgentSink());
  int32_t m_previousGeneration = 0;
};

TEST_F(EventLogServicesTest, StatesFollowTheScopesThroughTheControllersServices) {
  OperationsTest::Notified what;
  what.eventId = 0x501;
  {
    auto operation = Operation(what);
    EXPECT_EQ(GetEventLogState(0x501), kEventLogPending);
    operation->GetEventLogScope().Commit(true);
    EXPECT_EQ(GetEventLogState(0x501), kEventLogWritten);
  }
  EXPECT_EQ(GetEventLogState(0x501), kEventLogWritten);
  EXPECT_TRUE(m_log->Decorate(0x501, u"a", u"b", false));
  // A scope that is not primary leaves no pending mark.
  {
    auto secondary = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(0x502, true, false));
    EXPECT_EQ(GetEventLogState(0x502), kEventLogNoEntry);
  }
  EXPECT_EQ(GetEventLogState(0x502), kEventLogNotWrittenUnknown);
  EXPECT_FALSE(m_log->Decorate(0x502, u"a", u"b", false));
}

TEST_F(EventLogServicesTest, ADecorationOfAnEventNotWrittenRidesOnItsLineWrittenAgain) {
  OperationsTest::Notified what;
  what.eventId = 0x601;
  what.operationType = 0;  // a process creation: kind 1 on the re-log road
  what.target = u"C:\\Data\\setup.exe";
  {
    auto operation = Operation(what);
    // A detection, so that the line of a file that is no library image is
    // written again.
    operation->SetDetectionCode(0x01243A70);
    operation->GetEventLogScope().Commit(false);
    EXPECT_FALSE(operation->GetEventLogScope().IsCommitted());
    EXPECT_EQ(GetEventLogState(0x601), kEventLogNotWritten);
    ASSERT_EQ(StoreEventDecoration(0x601, "T1204;User run"), 0u);
  }
  const auto lines = Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType & ~0x100u, 0x66Cu);
  EXPECT_TRUE(lines[0].text.starts_with("1;0;")) << lines[0].text;
  EXPECT_NE(lines[0].text.find(";T1204;User run;0;"), std::string::npos) << lines[0].text;
  // The line took the decoration: it is not kept for a line of its own.
  EXPECT_EQ(GetEventDecoration(0x601), ";");
  // Written after it was not: the decoration now finds its line.
  EXPECT_EQ(GetEventLogState(0x601), kEventLogWrittenLate);
  EXPECT_TRUE(m_log->Decorate(0x601, u"x", u"y", false));
}

// A line takes its event's decoration from agent version "03.20.00.0000"
// on: the text kept for the event, then nothing more; below it the two
// fields stay empty and the decoration stays kept.
TEST_F(EventLogServicesTest, ALineTakesItsEventsDecorationFromTheNewerGenerationOn) {
  OperationsTest::Notified what;
  what.eventId = 0x701;
  auto operation = Operation(what);
  ASSERT_EQ(StoreEventDecoration(0x701, "T1204;User run"), 0u);

  ControllerLibrary().generation.store(static_cast<int32_t>(ControllerGeneration::R15));
  EXPECT_EQ(operation->GetDecorationText(), u";");
  EXPECT_EQ(GetEventDecoration(0x701), "T1204;User run");

  ControllerLibrary().generation.store(static_cast<int32_t>(ControllerGeneration::R16));
  EXPECT_EQ(operation->GetDecorationText(), u"T1204;User run");
  EXPECT_EQ(GetEventDecoration(0x701), ";");
  EXPECT_EQ(operation->GetDecorationText(), u";");
  operation->GetEventLogScope().Commit(true);
}

}  // namespace
}  // namespace Vexo::Controller
