// The event decoration side request on the library's state: its gates, and
// where the newer generation's decoration goes for each event-log state.
// The decoration back ends trace which one was chosen.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "controller/core/shared/core_trace.h"
#include "controller/core/library/library_lifecycle.h"
#include "controller/core/shared/library_state.h"
#include "controller/log/event_log_map.h"
#include "controller/log/log_object.h"
#include "host/notification_object.h"
#include "platform/os/trace.h"

namespace Vexo::Controller {
namespace {

// Codes of fixed kinds: 62 (tracked), 84 (tracked and MITRE-like), 75 (not
// tracked).
constexpr uint32_t kCodeTrackedKind = 0x20002F;
constexpr uint32_t kCodeMitreLikeKind = 0x200053;
constexpr uint32_t kCodeUntrackedKind = 0x200033;
constexpr uint64_t kEventId = 0x1000;

// What a decoration led to.
enum class Outcome { Nothing, Mitre, Default, Stored };

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Nothing:
      return "nothing";
    case Outcome::Mitre:
      return "MITRE line";
    case Outcome::Default:
      return "decoration line";
    case Outcome::Stored:
      return "stored";
  }
  return "?";
}

// The library's state staged for one generation with its log object, no
// controller, the core's traces captured; everything put back afterwards.
class DecorateEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VEXO_TRACE", "5", 1);
    RegisterCoreTrace();
    m_previousSink = Os::SetTraceSink([this](const Os::TraceRecord& record) {
      if (record.module == "ol_controller") m_traces.emplace_back(record.text);
    });
    m_previousGeneration = State().generation.load();
    ClearEventDecorationsForTesting();
  }
  void TearDown() override {
    State().logObject.reset();
    CloseEventLogMapUse();
    State().stopping.store(false);
    State().generation.store(m_previousGeneration);
    ClearEventDecorationsForTesting();
    Os::SetTraceSink(m_previousSink);
    UnregisterCoreTrace();
    unsetenv("VEXO_TRACE");
  }

  static ControllerLibraryState& State() { return ControllerLibrary(); }

  void UseR16(bool withEventLogMap) {
    State().generation.store(static_cast<int32_t>(ControllerGeneration::R16));
    State().logObject = std::make_unique<COrlendaLogR16>();
    if (withEventLogMap) OpenEventLogMapUse();
  }
  void UseR15() {
    State().generation.store(static_cast<int32_t>(ControllerGeneration::R15));
    State().logObject = std::make_unique<COrlendaLogR15>();
  }

  // Takes the event to `state` through the map's own transitions.
  static void StageState(uint64_t eventId, int32_t state) {
    switch (state) {
      case kEventLogPending:
        EnterPendingEventLog(eventId);
        break;
      case kEventLogWritten:
        EnterPendingEventLog(eventId);
        MarkEventLogged(eventId, true);
        break;
      case kEventLogNotWritten:
        EnterPendingEventLog(eventId);
        MarkEventNotLogged(eventId);
        break;
      case kEventLogWrittenAgain:
        EnterPendingEventLog(eventId);
        MarkEventLogged(eventId, true);
        MarkEventLogged(eventId, false);
        break;
      case kEventLogWrittenLate:
        EnterPendingEventLog(eventId);
        MarkEventNotLogged(eventId);
        MarkEventLogged(eventId, true);
        break;
      case kEventLogWrittenUnknown:
        MarkEventLogged(eventId, true);
        break;
      case kEventLogNotWrittenUnknown:
        MarkEventNotLogged(eventId);
        break;
      default:
        break;  // no entry
    }
    ASSERT_EQ(GetEventLogState(eventId), state);
  }

  static VexoPtr<Host::NotificationObject> Notification(uint32_t code, uint64_t eventId = kEventId) {
    auto notification = Host::NotificationObject::Make(code);
    notification->SetEventId(eventId);
    return notification;
  }

  bool Traced(const std::string& text) const {
    for (const std::string& line : m_traces) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // What the last decoration of `eventId` led to; one outcome only.
  Outcome OutcomeFor(uint64_t eventId) const {
    std::vector<Outcome> seen;
    const std::string id = std::to_string(eventId);
    if (Traced("DecorateEventWithMitre of event " + id + " ")) seen.push_back(Outcome::Mitre);
    if (Traced("DecorateEventDefault of event " + id + " ")) seen.push_back(Outcome::Default);
    if (GetEventDecoration(eventId) != ";") seen.push_back(Outcome::Stored);
    EXPECT_LE(seen.size(), 1u);
    return seen.empty() ? Outcome::Nothing : seen.front();
  }

  std::vector<std::string> m_traces;

 private:
  Os::TraceSink m_previousSink;
  int32_t m_previousGeneration = 0;
};

// Each gate ends the call before anything is decorated, although the event
// is pending and would otherwise keep the texts for its line.
TEST_F(DecorateEventTest, GatesStopTheCallBeforeAnythingIsDecorated) {
  struct Case {
    const char* name;
    bool stopping;
    bool gateClosed;
    uint32_t code;  // 0: a null notification
    const char* traced;
  };
  const Case cases[] = {
      {"stopping", true, false, kCodeTrackedKind, "OLCtrlDecorateEvent: stopping"},
      {"untracked kind", false, false, kCodeUntrackedKind, "not an important event kind (event)"},
      {"null notification", false, false, 0, "not an important event kind (null)"},
      {"call refused", false, true, kCodeTrackedKind, "OLCtrlDecorateEvent: call refused"},
  };
  UseR16(true);
  StageState(kEventId, kEventLogPending);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_traces.clear();
    State().stopping.store(c.stopping);
    if (c.gateClosed) State().calls.Close();
    auto notification = Notification(c.code);
    DecorateEvent(c.code != 0 ? notification.get() : nullptr, u"first", u"second", false);
    EXPECT_TRUE(Traced(c.traced));
    EXPECT_EQ(OutcomeFor(kEventId), Outcome::Nothing);
    EXPECT_EQ(State().calls.Count(), c.gateClosed ? -1 : 0);
    if (c.gateClosed) State().calls.Reopen();
  }
  State().stopping.store(false);
  DecorateEvent(Notification(kCodeTrackedKind).get(), u"first", u"second", false);
  EXPECT_EQ(GetEventDecoration(kEventId), "first;second");
}

// The newer generation with its event-log map: where the decoration goes by
// the event's state, the kind and which texts are given.
TEST_F(DecorateEventTest, NewerGenerationFollowsTheEventLogState) {
  struct Case {
    int32_t state;
    uint32_t code;
    const char16_t* first;
    const char16_t* second;
    Outcome outcome;
  };
  const Case cases[] = {
      // A written line: the decoration gets its own line, unless the first
      // text is empty.
      {kEventLogWritten, kCodeTrackedKind, u"b", u"c", Outcome::Default},
      {kEventLogWrittenAgain, kCodeTrackedKind, u"b", nullptr, Outcome::Default},
      {kEventLogWrittenLate, kCodeTrackedKind, u"b", u"", Outcome::Default},
      {kEventLogWrittenUnknown, kCodeMitreLikeKind, u"b", u"c", Outcome::Default},
      {kEventLogWritten, kCodeTrackedKind, u"", u"c", Outcome::Nothing},
      {kEventLogWritten, kCodeMitreLikeKind, nullptr, u"c", Outcome::Nothing},
      // Pending: kept for the line, even for a MITRE-like kind.
      {kEventLogPending, kCodeTrackedKind, u"b", u"c", Outcome::Stored},
      {kEventLogPending, kCodeMitreLikeKind, u"b", u"c", Outcome::Stored},
      {kEventLogPending, kCodeTrackedKind, nullptr, u"c", Outcome::Stored},
      {kEventLogPending, kCodeTrackedKind, u"", nullptr, Outcome::Nothing},
      // Not written while pending: the MITRE line, whatever the texts.
      {kEventLogNotWritten, kCodeTrackedKind, u"b", u"c", Outcome::Mitre},
      {kEventLogNotWritten, kCodeTrackedKind, nullptr, nullptr, Outcome::Mitre},
      // Not written without an entry: only a MITRE-like kind.
      {kEventLogNotWrittenUnknown, kCodeTrackedKind, u"b", u"c", Outcome::Nothing},
      {kEventLogNotWrittenUnknown, kCodeMitreLikeKind, u"b", u"c", Outcome::Mitre},
      // Not in the map: the MITRE line with a first text or a MITRE-like kind.
      {kEventLogNoEntry, kCodeTrackedKind, u"b", nullptr, Outcome::Mitre},
      {kEventLogNoEntry, kCodeTrackedKind, nullptr, u"c", Outcome::Nothing},
      {kEventLogNoEntry, kCodeMitreLikeKind, u"", u"c", Outcome::Mitre},
  };
  UseR16(true);
  uint64_t eventId = kEventId;
  for (const Case& c : cases) {
    ++eventId;
    SCOPED_TRACE("event " + std::to_string(eventId) + " in state " + std::to_string(c.state));
    StageState(eventId, c.state);
    DecorateEvent(Notification(c.code, eventId).get(), c.first, c.second, true);
    const Outcome outcome = OutcomeFor(eventId);
    EXPECT_EQ(outcome, c.outcome) << OutcomeName(outcome) << " instead of " << OutcomeName(c.outcome);
  }
  // The export's flag reaches the back ends as mode 1.
  EXPECT_TRUE(Traced("DecorateEventDefault of event " + std::to_string(kEventId + 1) + " (mode 1)"));
}

// A kept decoration is the two texts joined by ';' in UTF-8, a null text
// counting as empty.
TEST_F(DecorateEventTest, PendingEventKeepsBothTextsInUtf8) {
  UseR16(true);
  struct Case {
    const char16_t* first;
    const char16_t* second;
    const char* kept;
  };
  const Case cases[] = {
      {u"T1059|T1105", u"Ausf\u00fchrung", "T1059|T1105;Ausf\xc3\xbchrung"},
      {nullptr, u"c", ";c"},
      {u"b", nullptr, "b;"},
  };
  uint64_t eventId = kEventId;
  for (const Case& c : cases) {
    ++eventId;
    StageState(eventId, kEventLogPending);
    DecorateEvent(Notification(kCodeTrackedKind, eventId).get(), c.first, c.second, false);
    EXPECT_EQ(GetEventDecoration(eventId), c.kept);
  }
}

// Without the event-log map, or in the older generation without a kept line,
// the log object answers false; with no controller nothing more happens, and
// nothing is kept for the newer generation's lines. Without a log object
// nothing is decorated at all.
TEST_F(DecorateEventTest, WithoutTheMapOrALogObjectNothingIsDecoratedWithoutAController) {
  ASSERT_EQ(State().controller, nullptr);
  UseR16(false);
  DecorateEvent(Notification(kCodeMitreLikeKind, kEventId + 1).get(), u"b", u"c", false);
  EXPECT_EQ(OutcomeFor(kEventId + 1), Outcome::Nothing);

  State().logObject.reset();
  DecorateEvent(Notification(kCodeMitreLikeKind, kEventId + 2).get(), u"b", u"c", false);
  EXPECT_EQ(OutcomeFor(kEventId + 2), Outcome::Nothing);
  EXPECT_TRUE(Traced("event 4098: no log object, nothing decorated"));

  UseR15();
  DecorateEvent(Notification(kCodeTrackedKind, kEventId + 3).get(), u"b", u"c", false);
  EXPECT_EQ(OutcomeFor(kEventId + 3), Outcome::Nothing);
}

}  // namespace
}  // namespace Vexo::Controller
