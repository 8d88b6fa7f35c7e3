// The R15 log object's sent-event section: lines kept per event id,
// decorations merged into the kept line's group (found at its kind's field,
// with the fields after it untouched) and sent again once the section's lock
// is free, pending tails handed to the event's next line, lines that cannot
// be read sent without being kept, purge by age, trim by count with the
// log-trim event, the switch, and the section shared by two objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/operation_log.h"
#include "controller/log/sent_event_section.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "log_test_support.h"
#include "platform/maker/kvlalloc/event.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;
using OperationsTest::Notified;

constexpr uint32_t kItemSentEventSwitch = 0x01016002;
constexpr uint64_t kEvent = 41;

std::vector<std::string> Fields(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  fields.push_back(text.substr(start));
  return fields;
}

// A kind-1 line of 43 fields: its group at fields 36 to 38, then three
// session values and the pairing value.
std::string KindOneLine(const std::string& group) {
  std::string line = "1;0";
  for (int i = 2; i < 34; ++i) line += ";f" + std::to_string(i);
  return line + ";2023-11-14T22:13:20.123+00:00;3" + group + ";7;8;9;0";
}

class R15LogTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Vexo::Agent::ResetAgentForTesting();
    VersionFlagCache::ResetForTesting();
    SetSwitch(true);
    log = MakeLog();
    InstallLogObject(log.get());
  }
  void TearDown() override {
    InstallLogObject(nullptr);
    log.reset();
    VersionFlagCache::ResetForTesting();
    Vexo::Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  std::unique_ptr<COrlendaLogR15> MakeLog(SentEventLimits limits = {}) {
    auto made = std::make_unique<COrlendaLogR15>(limits);
    made->SetLogSink(AgentSink());
    return made;
  }

  bool Send(COrlendaLogR15& target, std::string line, uint64_t eventId = kEvent) {
    return target.SendLine(kRecordTypeEvent, line, false, eventId);
  }

  std::string Kept(uint64_t eventId = kEvent) const {
    std::string line;
    return log->FindSentLine(eventId, &line) ? line : "<none>";
  }

  // An operation the controller answered with an allow (result code 0).
  static VexoPtr<COperationInfoBase> Made(uint32_t type, uint64_t eventId = kEvent) {
    Notified what;
    what.operationType = type;
    what.eventId = eventId;
    VexoPtr<COperationInfoBase> operation = Operation(what);
    operation->SetLogAction(0);
    return operation;
  }

  // The switch, as the configuration manager's cache knows it.
  void SetSwitch(bool on) {
    store->Set<bool>(kItemSentEventSwitch, on);
    manager.Manager()->OnItemChanged(0, kItemSentEventSwitch, nullptr);
  }

  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  UtilTest::ConfigManagerScope manager{store.get()};
  ConfigHooks hooks{store.get()};
  std::unique_ptr<COrlendaLogR15> log;
};

TEST_F(R15LogTest, DecorationLandsOnTheGroupAndLeavesTheSessionFieldsAndPairingValue) {
  ASSERT_TRUE(log->IsSentEventSectionOpen());
  ASSERT_TRUE(Send(*log, KindOneLine(";x;;0")));
  EXPECT_EQ(Kept(), KindOneLine(";x;;0"));

  EXPECT_TRUE(log->Decorate(kEvent, u"y", u"", false));
  auto lines = Vexo::Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].recordType, kRecordTypeEvent);
  EXPECT_EQ(lines[1].text, KindOneLine(";x|y;;1") + "\n");
  EXPECT_EQ(Kept(), KindOneLine(";x|y;;1"));
  const std::vector<std::string> fields = Fields(lines[1].text);
  ASSERT_EQ(fields.size(), 43u);
  EXPECT_EQ(fields[42], "0");  // the pairing value stays as it was

  // The same text again differs from the merged field: merged and sent once
  // more, the field unchanged.
  EXPECT_TRUE(log->Decorate(kEvent, u"y", u"", false));
  lines = Vexo::Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].text, KindOneLine(";x|y;;1") + "\n");

  // A text equal to its field, and no second text: nothing is sent.
  EXPECT_TRUE(log->Decorate(kEvent, u"x|y", u"", false));
  EXPECT_EQ(Vexo::Agent::ReceivedLines().size(), 3u);
}

TEST_F(R15LogTest, KindOneLineOfTheWriterIsDecoratedAtItsGroup) {
  auto operation = Made(Vexo::kOperationTypeCreateProcess);
  ASSERT_EQ(LogOperation(operation.get()), 1);
  ASSERT_EQ(Vexo::Agent::ReceivedLines().size(), 1u);
  const std::vector<std::string> sent = Fields(Vexo::Agent::ReceivedLines()[0].text);
  ASSERT_EQ(sent.size(), 43u);

  EXPECT_TRUE(log->Decorate(kEvent, u"T1059", u"Command line", false));
  const auto lines = Vexo::Agent::ReceivedLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> decorated = Fields(lines[1].text);
  ASSERT_EQ(decorated.size(), 43u);
  EXPECT_EQ(decorated[36], "T1059");
  EXPECT_EQ(decorated[37], "Command line");
  EXPECT_EQ(decorated[38], "1");
  // Everything else is the line as it was sent.
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i < 36 || i > 38) {
      EXPECT_EQ(decorated[i], sent[i]) << "field " << i;
    }
  }
}

TEST_F(R15LogTest, MergedLineIsSentOnceTheSectionLockIsFree) {
  const std::shared_ptr<SentEventMaps> maps = OpenSentEventMaps();
  std::vector<bool> lockFree;
  Vexo::Agent::SetLineObserver([&](uint32_t, std::string_view) {
    const bool free = maps->lock.try_lock();
    if (free) maps->lock.unlock();
    lockFree.push_back(free);
  });
  ASSERT_TRUE(Send(*log, KindOneLine(";;;0")));
  EXPECT_TRUE(log->Decorate(kEvent, u"a", u"b", false));
  Vexo::Agent::SetLineObserver(nullptr);
  CloseSentEventMaps();
  EXPECT_EQ(lockFree, (std::vector<bool>{true, true}));
  EXPECT_EQ(Vexo::Agent::ReceivedLines().size(), 2u);
}

TEST_F(R15LogTest, DecorationWithoutAKeptLineWaitsForTheEventsNextLine) {
  EXPECT_FALSE(log->Decorate(kEvent, u"T1", u"first", false));
  std::string tail;
  ASSERT_TRUE(log->FindPendingTail(kEvent, &tail));
  EXPECT_EQ(tail, ";T1;first;1");
  // A further decoration is merged into the pending tail.
  EXPECT_FALSE(log->Decorate(kEvent, u"T2", u"", false));
  ASSERT_TRUE(log->FindPendingTail(kEvent, &tail));
  EXPECT_EQ(tail, ";T1|T2;first;1");
  EXPECT_TRUE(Vexo::Agent::ReceivedLines().empty());

  // The event's next line carries it, once.
  auto operation = Made(Vexo::kOperationTypeCreateProcess);
  ASSERT_EQ(LogOperation(operation.get()), 1);
  const std::vector<std::string> fields = Fields(Vexo::Agent::ReceivedLines()[0].text);
  ASSERT_EQ(fields.size(), 43u);
  EXPECT_EQ(fields[36] + ";" + fields[37] + ";" + fields[38], "T1|T2;first;1");
  EXPECT_EQ(log->GetLastSentText(operation.get()), ";;;0");
  EXPECT_EQ(log->PendingTailCount(), 0u);

  // Event id 0 is no event: nothing waits under it.
  EXPECT_FALSE(log->Decorate(0, u"T1", u"", false));
  EXPECT_EQ(log->PendingTailCount(), 0u);
}

TEST_F(R15LogTest, LinesThatAreNotKeptAreStillSent) {
  struct Case {
    const char* line;
    uint64_t eventId;
  } cases[] = {
      // clang-format off
      {"60;a;b;c;d", kEvent},         // a kind that is not kept
      {"1;55;x;y", kEvent},           // the attacked-product line
      {"1;0;x;y", 0},                 // no event
      {"x1;a;b;c", kEvent},           // a kind that is no number
      {"1;zz;x;y", kEvent},           // an operation type that is no number
      {"99999999999;a;b", kEvent},    // a kind out of range
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Send(*log, c.line, c.eventId)) << c.line;
    EXPECT_EQ(log->SentLineCount(), 0u) << c.line;
  }
  EXPECT_EQ(Vexo::Agent::ReceivedLines().size(), std::size(cases));
}

TEST_F(R15LogTest, KeptLineWithoutACompleteGroupIsNotDecorated) {
  ASSERT_TRUE(Send(*log, "14;a;b;c"));
  EXPECT_EQ(Kept(), "14;a;b;c");
  EXPECT_FALSE(log->Decorate(kEvent, u"y", u"", false));
  EXPECT_EQ(Kept(), "14;a;b;c");
  EXPECT_EQ(Vexo::Agent::ReceivedLines().size(), 1u);
}

TEST_F(R15LogTest, PurgeDropsEntriesOlderThanTwelveHours) {
  const uint64_t now = static_cast<uint64_t>(Vexo::Os::SystemUnixTime());
  const uint64_t kept = (now - 43'200) * 1'000'000'000;
  const uint64_t old = (now - 43'201) * 1'000'000'000;
  ASSERT_TRUE(Send(*log, KindOneLine(";;;0"), old));
  ASSERT_TRUE(Send(*log, KindOneLine(";;;0"), kept));
  log->Decorate(old + 1, u"a", u"", false);
  log->Decorate(kept + 1, u"a", u"", false);
  log->Purge();
  std::string text;
  EXPECT_FALSE(log->FindSentLine(old, &text));
  EXPECT_TRUE(log->FindSentLine(kept, &text));
  EXPECT_FALSE(log->FindPendingTail(old + 1, &text));
  EXPECT_TRUE(log->FindPendingTail(kept + 1, &text));
}

// The log-trim event as the network-activity tracker hands it over.
class R15TrimEventProbe final : public LogTrimEvent {
 public:
  void Set() override { set = true; }
  void Reset() override { set = false; }
  bool set = false;
};

TEST_F(R15LogTest, FullMapSignalsTheLogTrimEventAndTrimCutsAboveTheLimit) {
  log.reset();
  log = MakeLog(SentEventLimits{4, 3});
  const auto event = std::make_shared<R15TrimEventProbe>();
  log->SetLogTrimEvent(event);
  for (uint64_t id = 1; id <= 3; ++id) Send(*log, "15;a", id);
  EXPECT_FALSE(event->set);
  Send(*log, "15;a", 4);
  EXPECT_TRUE(event->set);

  // Exactly at the limit nothing is cut; the event is reset all the same.
  log->Trim();
  EXPECT_EQ(log->SentLineCount(), 4u);
  EXPECT_FALSE(event->set);

  Send(*log, "15;a", 5);
  log->Trim();
  EXPECT_EQ(log->SentLineCount(), 2u);
  std::string text;
  EXPECT_TRUE(log->FindSentLine(4, &text));
  EXPECT_FALSE(log->FindSentLine(3, &text));

  // Pending tails count against the same limit.
  for (uint64_t id = 11; id <= 14; ++id) log->Decorate(id, u"a", u"", false);
  EXPECT_TRUE(event->set);
  log->SetLogTrimEvent(nullptr);
}

TEST_F(R15LogTest, SwitchOffEmptiesTheSharedMapsForEveryUser) {
  auto second = MakeLog();
  ASSERT_TRUE(second->IsSentEventSectionOpen());
  EXPECT_EQ(SentEventUsers(), 2u);
  ASSERT_TRUE(Send(*log, KindOneLine(";;;0")));
  log->Decorate(kEvent + 1, u"a", u"", false);
  EXPECT_EQ(second->SentLineCount(), 1u);  // one section for both

  SetSwitch(false);
  log->OnConfigChanged(0, kItemSentEventSwitch);
  EXPECT_FALSE(log->IsSentEventSectionOpen());
  EXPECT_TRUE(second->IsSentEventSectionOpen());
  EXPECT_EQ(second->SentLineCount(), 0u);
  EXPECT_EQ(second->PendingTailCount(), 0u);
  EXPECT_EQ(SentEventUsers(), 1u);

  // With the switch off the other object keeps nothing and hands out nothing,
  // though it still decorates what it shares.
  ASSERT_TRUE(Send(*second, KindOneLine(";;;0")));
  EXPECT_EQ(second->SentLineCount(), 0u);
  second->Decorate(kEvent, u"a", u"", false);
  auto operation = Made(Vexo::kOperationTypeCreateProcess);
  EXPECT_EQ(second->GetLastSentText(operation.get()), ";;;0");
  EXPECT_EQ(second->PendingTailCount(), 1u);

  // Switched off again while closed: nothing happens.
  log->OnConfigChanged(0, kItemSentEventSwitch);
  EXPECT_EQ(second->PendingTailCount(), 1u);
  second.reset();
  EXPECT_EQ(SentEventUsers(), 0u);

  // Switched on again: a fresh, empty section.
  SetSwitch(true);
  log->OnConfigChanged(0, kItemSentEventSwitch);
  EXPECT_TRUE(log->IsSentEventSectionOpen());
  EXPECT_EQ(log->PendingTailCount(), 0u);
  // Other items change nothing.
  SetSwitch(false);
  log->OnConfigChanged(0, 0x01016003);
  EXPECT_TRUE(log->IsSentEventSectionOpen());
}

TEST_F(R15LogTest, ClosedSectionOnlySends) {
  log.reset();
  SetSwitch(false);
  log = MakeLog();
  EXPECT_FALSE(log->IsSentEventSectionOpen());
  EXPECT_TRUE(Send(*log, KindOneLine(";;;0")));
  EXPECT_FALSE(log->Decorate(kEvent, u"a", u"", false));
  EXPECT_EQ(log->GetLastSentText(nullptr), ";;;0");
  EXPECT_EQ(Vexo::Agent::ReceivedLines().size(), 1u);
}

TEST_F(R15LogTest, SentLinesAndDecorationsFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (uint64_t i = 0; i < 50; ++i) {
        const uint64_t id = 1 + (i % 10);
        if (t % 2 == 0) {
          Send(*log, KindOneLine(";;;0"), id);
        } else {
          log->Decorate(id, u"a" + std::u16string(1, static_cast<char16_t>(u'0' + t)), u"", false);
          log->GetLastSentText(nullptr);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(log->SentLineCount(), 10u);
  for (uint64_t id = 1; id <= 10; ++id) {
    std::string line;
    if (log->FindSentLine(id, &line)) {
      EXPECT_EQ(Fields(line).size(), 43u) << line;
    }
  }
}

// The section opened and closed by config changes while other threads send
// lines and take tails: once the switching ends with the section open, a
// line sent is kept (the object's open mark agrees with its maps), and once
// it ends closed, none is.
TEST_F(R15LogTest, SectionSwitchedWhileLinesAreSent) {
  for (const bool endOpen : {true, false}) {
    SCOPED_TRACE(endOpen ? "ends open" : "ends closed");
    std::atomic<bool> switching{true};
    std::vector<std::thread> senders;
    for (uint64_t t = 0; t < 3; ++t) {
      senders.emplace_back([this, t, &switching] {
        uint64_t id = 100 + t * 1000;
        while (switching.load()) {
          Send(*log, KindOneLine(";;;0"), ++id);
          log->GetLastSentText(nullptr);
        }
      });
    }
    for (int round = 0; round < 40; ++round) {
      SetSwitch(round % 2 == 0);
      log->OnConfigChanged(0, kItemSentEventSwitch);
    }
    SetSwitch(endOpen);
    log->OnConfigChanged(0, kItemSentEventSwitch);
    switching.store(false);
    for (auto& thread : senders) thread.join();

    EXPECT_EQ(log->IsSentEventSectionOpen(), endOpen);
    const size_t before = log->SentLineCount();
    ASSERT_TRUE(Send(*log, KindOneLine(";;;0"), 999999));
    std::string line;
    EXPECT_EQ(log->FindSentLine(999999, &line), endOpen);
    EXPECT_EQ(log->SentLineCount(), endOpen ? before + 1 : 0u);
  }
}

}  // namespace
}  // namespace LogTest
