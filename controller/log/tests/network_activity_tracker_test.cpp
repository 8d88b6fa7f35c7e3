// The network-activity tracker on the manual clock: merges by key on its
// three roads, the table limit and its event, the flusher's time-outs and
// hourly pass, the flush-all and log-trim events, and a stop while the
// flusher waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "controller/log/log_object.h"
#include "controller/log/network_activity_tracker.h"
#include "controller/operations/act_services.h"
#include "controller/util/text/text_encoding.h"
#include "platform/os/manual_clock.h"

namespace LogTest {
namespace {

using Vexo::Controller::ConnectionTrafficRecord;
using Vexo::Controller::NetworkActivityTracker;
using Vexo::Controller::NetworkLogRecord;

// What the tracker's outlets received, one text per call, in order.
class TrackerOutletProbe {
 public:
  NetworkActivityTracker::Outlets Outlets() {
    NetworkActivityTracker::Outlets outlets;
    outlets.trafficLine = [this](uint32_t recordType, const ConnectionTrafficRecord& record) {
      Note("traffic " + std::to_string(recordType) + " " + std::to_string(record.bytesSent) + "/" +
           std::to_string(record.bytesReceived));
    };
    outlets.activityLine = [this](const NetworkLogRecord& record, bool secondTable) {
      Note(std::string("activity ") + (secondTable ? "1" : "0") + " " + std::to_string(record.matchCounter));
    };
    outlets.summaryLine = [this](const NetworkLogRecord& record) {
      Note("summary " + std::to_string(record.matchCounter));
    };
    outlets.connectionProcessLine = [this](const NetworkLogRecord& record) {
      Note("process " + std::to_string(record.operationKind) + " " + std::to_string(record.matchCounter));
    };
    // Like a missing log object: the trim resets nothing.
    outlets.trimLog = [this] { Note("trim"); };
    outlets.purgeLog = [this] { Note("purge"); };
    outlets.purgeEnabled = [this] { return purge; };
    return outlets;
  }

  std::vector<std::string> Calls() {
    std::lock_guard hold(m_lock);
    return m_calls;
  }
  std::vector<std::string> Take() {
    std::lock_guard hold(m_lock);
    return std::exchange(m_calls, {});
  }
  // Blocks until `count` calls were noted (a guard of 10 s of real time
  // against a hanging test).
  bool AwaitCalls(size_t count) {
    std::unique_lock hold(m_lock);
    return m_noted.wait_for(hold, std::chrono::seconds(10), [&] { return m_calls.size() >= count; });
  }

  bool purge = false;

 private:
  void Note(std::string text) {
    {
      std::lock_guard hold(m_lock);
      m_calls.push_back(std::move(text));
    }
    m_noted.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_noted;
  std::vector<std::string> m_calls;
};

ConnectionTrafficRecord Connection(uint64_t sent, uint64_t received, std::u16string host = u"") {
  ConnectionTrafficRecord record;
  record.imageMd5 = u"0123456789abcdef0123456789abcdef";
  record.canonicalImagePath = u"3|PROGRAMFILES|\\Browser\\browser.exe";
  record.user = u"WS-0107\\bob";
  record.remoteAddress = u"203.0.113.10";
  record.destinationPort = 443;
  record.remoteHost = std::move(host);
  record.bytesSent = sent;
  record.bytesReceived = received;
  return record;
}

NetworkLogRecord Socket(uint16_t localPort = 49152, uint16_t remotePort = 443) {
  NetworkLogRecord record;
  record.operationKind = 24;
  record.canonicalImagePath = u"3|WINDOWS|\\explorer.exe";
  record.sourceAddress = u"203.0.113.10";
  record.destinationAddress = u"192.168.1.20";
  record.localPort = localPort;
  record.remotePort = remotePort;
  record.direction = 2;
  return record;
}

NetworkLogRecord Match(uint32_t kind, uint32_t detection, uint64_t counter, uint32_t ruleType = 1) {
  NetworkLogRecord record;
  record.operationKind = kind;
  record.detectionCode = detection;
  record.destinationAddress = u"198.51.100.9";
  record.matchCounter = counter;
  record.dpifRuleType = ruleType;
  return record;
}

class NetworkActivityTrackerTest : public testing::Test {
 protected:
  Vexo::Os::ScopedManualClock clock;
  TrackerOutletProbe probe;
  std::unique_ptr<NetworkActivityTracker> tracker = std::make_unique<NetworkActivityTracker>(probe.Outlets());

  // Starts the flusher and lets it take its first wait.
  void StartFlusher() {
    ASSERT_TRUE(tracker->StartFlusherThread());
    ASSERT_TRUE(clock.AwaitWaiters(1));
  }
  // One 15-minute time-out, and what it made due done.
  void TimeOut() {
    clock.Advance(NetworkActivityTracker::kFlusherWaitMs);
    ASSERT_TRUE(clock.Manual().AwaitWokenWaiting());
  }
};

TEST_F(NetworkActivityTrackerTest, OperationTrafficOfOneConnectionIsSummedIntoOneLine) {
  EXPECT_FALSE(tracker->AddConnectionTraffic(Connection(100, 2000), false));
  EXPECT_FALSE(tracker->AddConnectionTraffic(Connection(50, 500), false));
  EXPECT_EQ(tracker->TrafficCount(0), 1u);
  tracker->FlushConnectionTraffic(0);
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"traffic 1638 150/2500"}));
  EXPECT_EQ(tracker->TrafficCount(0), 0u);
}

TEST_F(NetworkActivityTrackerTest, RelogTrafficWritesOnlyTheRepeatsAtTheFlush) {
  // The first occurrence is the caller's to write; a lone one writes nothing.
  EXPECT_TRUE(tracker->AddConnectionTraffic(Connection(100, 2000), true));
  EXPECT_TRUE(tracker->AddConnectionTraffic(Connection(7, 7, u"cdn.example"), true));
  EXPECT_FALSE(tracker->AddConnectionTraffic(Connection(30, 40), true));
  EXPECT_FALSE(tracker->AddConnectionTraffic(Connection(1, 2), true));
  tracker->FlushConnectionTraffic(1);
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"traffic 1644 31/42"}));
}

TEST_F(NetworkActivityTrackerTest, TrafficKeysJoinTheirTextsWithoutSeparators) {
  const ConnectionTrafficRecord record = Connection(1, 1, u"cdn.example");
  EXPECT_EQ(NetworkActivityTracker::TrafficKeyText(record, false),
            u"0123456789abcdef0123456789abcdef3|PROGRAMFILES|\\Browser\\browser.exeWS-0107\\bob");
  EXPECT_EQ(NetworkActivityTracker::TrafficKeyText(record, true),
            u"0123456789abcdef0123456789abcdef3|PROGRAMFILES|\\Browser\\browser.exeWS-0107\\bobcdn.example443");
  EXPECT_EQ(NetworkActivityTracker::TrafficKeyText(Connection(1, 1), true),
            u"0123456789abcdef0123456789abcdef3|PROGRAMFILES|\\Browser\\browser.exeWS-0107\\bob203.0.113.10443");
}

TEST_F(NetworkActivityTrackerTest, SocketKeysTakeThePortByTheActivity) {
  NetworkLogRecord record = Socket(49152, 443);
  record.extraText = u"x";
  EXPECT_EQ(NetworkActivityTracker::SocketKeyText(record, true, false),
            u"3|WINDOWS|\\explorer.exe;203.0.113.10;192.168.1.20;49152;2");
  EXPECT_EQ(NetworkActivityTracker::SocketKeyText(record, false, false),
            u"3|WINDOWS|\\explorer.exe;203.0.113.10;192.168.1.20;443;2");
  EXPECT_EQ(NetworkActivityTracker::SocketKeyText(record, false, true),
            u"3|WINDOWS|\\explorer.exe;203.0.113.10;192.168.1.20;443;2;x");
}

TEST_F(NetworkActivityTrackerTest, MatchKeysByOperationKind) {
  NetworkLogRecord nac = Match(90, 0, 0);
  nac.ruleId = u"R-7";
  nac.connectionDenyReason = 3;
  nac.resultCode = 4;
  nac.localPort = 8080;
  EXPECT_EQ(NetworkActivityTracker::MatchKeyText(Match(53, 1234, 0)), u"1234198.51.100.9");
  EXPECT_EQ(NetworkActivityTracker::MatchKeyText(nac), u"R-7198.51.100.9348080");
  EXPECT_EQ(NetworkActivityTracker::MatchKeyText(Match(24, 1234, 0)), u"");
}

// The key is the hash of the key text, however long the text.
TEST_F(NetworkActivityTrackerTest, SocketKeysHashTheirKeyTexts) {
  NetworkLogRecord shortText = Socket(49152, 443);
  shortText.extraText = u"x";
  NetworkLogRecord longText = Socket(80, 8080);
  longText.canonicalImagePath = u"3|PROGRAMFILES|\\" + std::u16string(700, u'a') + u".exe";
  longText.extraText = std::u16string(30, u'e');
  for (const NetworkLogRecord* record : {&shortText, &longText}) {
    for (const bool socketUsed : {true, false}) {
      for (const bool extraText : {true, false}) {
        EXPECT_EQ(NetworkActivityTracker::SocketKey(*record, socketUsed, extraText),
                  Vexo::Controller::HashPathKey(NetworkActivityTracker::SocketKeyText(*record, socketUsed, extraText)));
      }
    }
  }
}

TEST_F(NetworkActivityTrackerTest, ANewSocketIsTheCallersAndARepeatIsFlushedWithItsCount) {
  NetworkLogRecord first = Socket();
  bool addedTo0 = false;
  bool addedTo1 = false;
  EXPECT_TRUE(tracker->AddSocketActivity(first, &addedTo0, &addedTo1, true));
  EXPECT_TRUE(addedTo0 && addedTo1);
  EXPECT_EQ(first.firstSeen, 1);
  // Alone until the flush: nothing written for it.
  tracker->FlushSocketTable(0);
  EXPECT_TRUE(probe.Take().empty());

  // Two SOCKET_USED activities that differ only in the remote port share a
  // key, and a key seen within the day is the flusher's.
  NetworkLogRecord again = Socket(49152, 8443);
  EXPECT_FALSE(tracker->AddSocketActivity(again, &addedTo0, &addedTo1, true));
  EXPECT_TRUE(addedTo0);
  EXPECT_FALSE(addedTo1);
  tracker->FlushSocketTable(0);
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"activity 0 0"}));
  tracker->FlushSocketTable(1);
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"activity 1 1"}));
}

// A caller that takes the kept copy gets its record back from it, first-seen
// flag included; a repeat keeps nothing new and leaves the record as it was.
TEST_F(NetworkActivityTrackerTest, TheKeptCopyHoldsTheRecordMovedIntoIt) {
  NetworkLogRecord first = Socket();
  first.user = u"WS-0107\\bob";
  std::shared_ptr<const NetworkLogRecord> kept;
  EXPECT_TRUE(tracker->AddSocketActivity(first, nullptr, nullptr, true, &kept));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->firstSeen, 1);
  EXPECT_EQ(kept->user, u"WS-0107\\bob");
  EXPECT_EQ(kept->canonicalImagePath, Socket().canonicalImagePath);
  EXPECT_EQ(kept->localPort, 49152);

  NetworkLogRecord again = Socket();
  std::shared_ptr<const NetworkLogRecord> keptAgain;
  EXPECT_FALSE(tracker->AddSocketActivity(again, nullptr, nullptr, true, &keptAgain));
  EXPECT_EQ(keptAgain, nullptr);
  EXPECT_EQ(again.canonicalImagePath, Socket().canonicalImagePath);
  tracker->FlushSocketTable(0);
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"activity 0 1"}));
}

// Each table keeps its own count and time of a key: a flush of one table
// leaves the other's entry as it was, and a key added again to the flushed
// table starts anew (not first seen any more, so written even unrepeated).
TEST_F(NetworkActivityTrackerTest, EachSocketTableKeepsItsOwnCountAndTime) {
  std::vector<std::string> written;
  NetworkActivityTracker::Outlets outlets;
  outlets.activityLine = [&written](const NetworkLogRecord& record, bool secondTable) {
    written.push_back(std::to_string(secondTable ? 1 : 0) + " count " + std::to_string(record.matchCounter) + " time " +
                      std::to_string(record.eventTime) + " first " + std::to_string(record.firstSeen) + " port " +
                      std::to_string(record.localPort));
  };
  NetworkActivityTracker own(outlets);
  const auto add = [&own](uint64_t eventTime) {
    NetworkLogRecord record = Socket();
    record.eventTime = eventTime;
    return own.AddSocketActivity(record, nullptr, nullptr, true);
  };
  EXPECT_TRUE(add(100));
  EXPECT_FALSE(add(200));
  own.FlushSocketTable(0);
  EXPECT_EQ(written, (std::vector<std::string>{"0 count 1 time 200 first 1 port 49152"}));
  EXPECT_FALSE(add(300));
  EXPECT_FALSE(add(400));
  own.FlushSocketTable(1);
  own.FlushSocketTable(0);
  EXPECT_EQ(written,
            (std::vector<std::string>{"0 count 1 time 200 first 1 port 49152", "1 count 3 time 400 first 1 port 49152",
                                      "0 count 1 time 400 first 0 port 49152"}));
  // Tables flushed and refilled (each flush hands the emptied table on to
  // the next) keep counting from nothing.
  written.clear();
  EXPECT_FALSE(add(500));
  own.FlushSocketTable(1);
  own.FlushSocketTable(0);
  EXPECT_EQ(written, (std::vector<std::string>{"1 count 0 time 500 first 0 port 49152",
                                               "0 count 0 time 500 first 0 port 49152"}));
}

// A flush writes its table's activities in the order an unordered map of
// their keys, filled in the order they were added, gives: the order the
// flushed lines have always had.
TEST_F(NetworkActivityTrackerTest, AFlushWritesInTheOrderOfAnUnorderedMapOfTheKeys) {
  std::vector<uint16_t> written;
  NetworkActivityTracker::Outlets outlets;
  outlets.activityLine = [&written](const NetworkLogRecord& record, bool) { written.push_back(record.localPort); };
  NetworkActivityTracker own(outlets);
  std::unordered_map<uint64_t, uint16_t> model;
  std::vector<uint16_t> repeated;
  for (uint32_t index = 0; index < 3000; ++index) {
    const auto port = static_cast<uint16_t>(1000 + (index * 7919) % 3000);
    NetworkLogRecord record = Socket(port, 443);
    const uint64_t key = Vexo::Controller::HashPathKey(NetworkActivityTracker::SocketKeyText(record, true, false));
    own.AddSocketActivity(record, nullptr, nullptr, true);
    model.try_emplace(key, port);
    // Every fifth socket comes again, so that its entry is written.
    if (index % 5 == 0) {
      NetworkLogRecord again = Socket(port, 443);
      own.AddSocketActivity(again, nullptr, nullptr, true);
      repeated.push_back(port);
    }
  }
  own.FlushSocketTable(0);
  std::vector<uint16_t> expected;
  for (const auto& [key, port] : model) {
    if (std::find(repeated.begin(), repeated.end(), port) != repeated.end()) expected.push_back(port);
  }
  ASSERT_EQ(expected.size(), 600u);
  EXPECT_EQ(written, expected);
}

// Also across the second 2^32 since 1970, past which a sighting's time no
// longer fits 32 bits: the table keeps only its low bits.
TEST_F(NetworkActivityTrackerTest, ASeenSocketExpiresADayAfterItsLastSighting) {
  constexpr uint64_t kFileTimeOf1970 = 116'444'736'000'000'000ull;
  constexpr uint64_t kTicksPerSecond = 10'000'000ull;
  constexpr uint64_t kStartSeconds[] = {0, (1ull << 32) - 30ull * 3600};
  for (const uint64_t startSeconds : kStartSeconds) {
    SCOPED_TRACE(startSeconds);
    if (startSeconds != 0) clock.SetSystemFileTime(kFileTimeOf1970 + startSeconds * kTicksPerSecond);
    tracker = std::make_unique<NetworkActivityTracker>(probe.Outlets());
    NetworkLogRecord record = Socket();
    tracker->AddSocketActivity(record, nullptr, nullptr, true);
    clock.Advance(20ull * 3600 * 1000);
    NetworkLogRecord again = Socket();
    EXPECT_FALSE(tracker->AddSocketActivity(again, nullptr, nullptr, true));
    clock.Advance(20ull * 3600 * 1000);
    tracker->ExpireSeenSockets();
    EXPECT_EQ(tracker->SeenSocketCount(), 1u);
    clock.Advance(4ull * 3600 * 1000 + 1000);
    tracker->ExpireSeenSockets();
    EXPECT_EQ(tracker->SeenSocketCount(), 0u);
    NetworkLogRecord later = Socket();
    EXPECT_TRUE(tracker->AddSocketActivity(later, nullptr, nullptr, true));
  }
}

// A key forgotten as seen while a socket table still holds its entry: its
// next sighting is first seen again, yet it merges into that entry rather
// than making a second one; once the entries are flushed and the key is
// forgotten again, it starts anew in both tables.
TEST_F(NetworkActivityTrackerTest, AnExpiredKeyStillInASocketTableMergesIntoItsEntry) {
  NetworkLogRecord record = Socket();
  ASSERT_TRUE(tracker->AddSocketActivity(record, nullptr, nullptr, true));
  clock.Advance(25ull * 3600 * 1000);
  tracker->ExpireSeenSockets();
  EXPECT_EQ(tracker->SeenSocketCount(), 0u);
  NetworkLogRecord again = Socket();
  bool addedTo0 = true;
  bool addedTo1 = true;
  EXPECT_TRUE(tracker->AddSocketActivity(again, &addedTo0, &addedTo1, true));
  EXPECT_FALSE(addedTo0 || addedTo1);
  EXPECT_EQ(tracker->SeenSocketCount(), 1u);
  EXPECT_EQ(tracker->SocketCount(0), 1u);
  EXPECT_EQ(tracker->SocketCount(1), 1u);
  tracker->FlushSocketTable(0);
  tracker->FlushSocketTable(1);
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"activity 0 1", "activity 1 1"}));

  clock.Advance(25ull * 3600 * 1000);
  tracker->ExpireSeenSockets();
  EXPECT_EQ(tracker->SeenSocketCount(), 0u);
  NetworkLogRecord later = Socket();
  EXPECT_TRUE(tracker->AddSocketActivity(later, &addedTo0, &addedTo1, true));
  EXPECT_TRUE(addedTo0 && addedTo1);
  tracker->FlushSocketTable(0);
  EXPECT_TRUE(probe.Take().empty());
}

TEST_F(NetworkActivityTrackerTest, MatchesCountTheirRepeats) {
  struct Row {
    uint64_t counter;
    uint64_t added;
  };
  for (const Row row : {Row{5, 5}, Row{1, 1}, Row{0, 1}}) {
    SCOPED_TRACE(row.counter);
    EXPECT_TRUE(tracker->AddDpifMatchActivity(Match(53, 77, 9)));
    EXPECT_FALSE(tracker->AddDpifMatchActivity(Match(53, 77, row.counter)));
    tracker->FlushMatchTable();
    const std::string count = std::to_string(row.added);
    EXPECT_EQ(probe.Take(), (std::vector<std::string>{"summary " + count, "process 53 " + count}));
  }
  // A lone match writes nothing at the flush.
  EXPECT_TRUE(tracker->AddDpifMatchActivity(Match(53, 78, 3)));
  tracker->FlushMatchTable();
  EXPECT_TRUE(probe.Take().empty());
}

TEST_F(NetworkActivityTrackerTest, RuleTypeThreeIsNeverStoredAndReportsWriteNoSummary) {
  EXPECT_TRUE(tracker->AddDpifMatchActivity(Match(53, 77, 2, 3)));
  EXPECT_TRUE(tracker->AddDpifMatchActivity(Match(53, 77, 2, 3)));
  EXPECT_EQ(tracker->MatchCount(), 0u);
  EXPECT_TRUE(tracker->AddDpifMatchActivity(Match(90, 0, 0)));
  EXPECT_FALSE(tracker->AddDpifMatchActivity(Match(90, 0, 0)));
  tracker->FlushMatchTable();
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"process 90 1"}));
}

TEST_F(NetworkActivityTrackerTest, FullSocketTablesAreFlushedAtOnceAndTheirEventsReset) {
  StartFlusher();
  for (uint32_t index = 0; index + 1 < NetworkActivityTracker::kTableLimit; ++index) {
    NetworkLogRecord record = Socket(static_cast<uint16_t>(index % 60000), 443);
    record.sourceAddress = u"10.0." + Vexo::Controller::Utf8ToUtf16(std::to_string(index));
    tracker->AddSocketActivity(record, nullptr, nullptr, true);
  }
  EXPECT_FALSE(tracker->IsEventSet(NetworkActivityTracker::kSocketTable0FullEvent));
  EXPECT_EQ(tracker->SocketCount(0), NetworkActivityTracker::kTableLimit - 1);
  NetworkLogRecord last = Socket(1, 1);
  last.sourceAddress = u"10.1.0.0";
  tracker->AddSocketActivity(last, nullptr, nullptr, true);
  // Every entry is a first sighting: the flushes empty the tables and write
  // nothing.
  const auto done = [this] {
    return tracker->SocketCount(0) == 0 && tracker->SocketCount(1) == 0 &&
           !tracker->IsEventSet(NetworkActivityTracker::kSocketTable0FullEvent) &&
           !tracker->IsEventSet(NetworkActivityTracker::kSocketTable1FullEvent);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(done());
  EXPECT_TRUE(probe.Calls().empty());
  // Nothing was taken for a time-out.
  EXPECT_EQ(tracker->SeenSocketCount(), NetworkActivityTracker::kTableLimit);
}

TEST_F(NetworkActivityTrackerTest, TimeOutsFlushTheShortTablesAndEveryFourthRunsTheHourlyPass) {
  std::atomic<int> attackChores{0};
  tracker->SetHourlyAttackChore([&] { ++attackChores; });
  probe.purge = true;
  NetworkLogRecord record = Socket();
  tracker->AddSocketActivity(record, nullptr, nullptr, true);
  NetworkLogRecord again = Socket();
  tracker->AddSocketActivity(again, nullptr, nullptr, true);
  tracker->AddConnectionTraffic(Connection(1, 1), true);
  tracker->AddConnectionTraffic(Connection(5, 6), true);
  tracker->AddConnectionTraffic(Connection(10, 20), false);
  StartFlusher();

  TimeOut();
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"activity 0 1", "traffic 1644 5/6", "purge"}));
  TimeOut();
  TimeOut();
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"purge", "purge"}));
  EXPECT_EQ(attackChores.load(), 0);
  TimeOut();
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"purge", "activity 1 1"}));
  EXPECT_EQ(attackChores.load(), 1);

  // Traffic table 0 is flushed once the sixteenth wake is done.
  for (int wake = 5; wake <= 15; ++wake) TimeOut();
  EXPECT_EQ(attackChores.load(), 3);
  for (const std::string& call : probe.Take()) EXPECT_EQ(call, "purge");
  TimeOut();
  EXPECT_EQ(attackChores.load(), 4);
  EXPECT_EQ(probe.Take(), (std::vector<std::string>{"purge", "traffic 1638 10/20"}));
}

TEST_F(NetworkActivityTrackerTest, FlushAllWritesEveryTableAndTheFlusherGoesOn) {
  tracker->AddConnectionTraffic(Connection(10, 20), false);
  tracker->AddDpifMatchActivity(Match(53, 5, 0));
  tracker->AddDpifMatchActivity(Match(53, 5, 0));
  StartFlusher();
  tracker->SignalFlushAll();
  ASSERT_TRUE(probe.AwaitCalls(3));
  EXPECT_EQ(probe.Calls(), (std::vector<std::string>{"traffic 1638 10/20", "summary 1", "process 53 1"}));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_TRUE(tracker->IsFlusherRunning());
  EXPECT_FALSE(tracker->IsEventSet(NetworkActivityTracker::kFlushAllEvent));
}

// The log-trim event wakes the flusher once per set, even when nothing
// resets it after the trim (no log object): the flusher must not spin.
TEST_F(NetworkActivityTrackerTest, TheLogTrimEventTrimsOncePerSet) {
  const std::shared_ptr<Vexo::Controller::LogTrimEvent> trim = tracker->LogTrimEventForLog();
  StartFlusher();
  trim->Set();
  ASSERT_TRUE(probe.AwaitCalls(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  trim->Set();
  ASSERT_TRUE(probe.AwaitCalls(2));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(probe.Calls(), (std::vector<std::string>{"trim", "trim"}));
  // Kept by the log object after the tracker is gone: a set wakes nobody.
  tracker.reset();
  trim->Set();
  trim->Reset();
}

TEST_F(NetworkActivityTrackerTest, AStopWhileTheFlusherWaitsWritesEveryTableAndEnds) {
  tracker->AddConnectionTraffic(Connection(10, 20), false);
  tracker->AddConnectionTraffic(Connection(1, 1), true);
  tracker->AddConnectionTraffic(Connection(2, 3), true);
  NetworkLogRecord record = Socket();
  tracker->AddSocketActivity(record, nullptr, nullptr, true);
  NetworkLogRecord again = Socket();
  tracker->AddSocketActivity(again, nullptr, nullptr, true);
  tracker->AddDpifMatchActivity(Match(53, 5, 0));
  tracker->AddDpifMatchActivity(Match(53, 5, 4));
  StartFlusher();

  // Adds from other threads while the stop comes in.
  std::vector<std::thread> adders;
  for (int thread = 0; thread < 3; ++thread) {
    adders.emplace_back([this] {
      for (int round = 0; round < 200; ++round) {
        NetworkLogRecord busy = Socket(7, 7);
        tracker->AddSocketActivity(busy, nullptr, nullptr, false);
        tracker->AddDpifMatchActivity(Match(53, 6, 1));
      }
    });
  }
  for (std::thread& adder : adders) adder.join();
  std::thread stopper([this] { tracker->SignalStop(); });
  stopper.join();
  tracker.reset();

  // Traffic first (re-log table, then the operation table), then both
  // socket tables, then the matches; the order within a table is the
  // table's own.
  std::vector<std::string> calls = probe.Calls();
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[0], "traffic 1644 2/3");
  EXPECT_EQ(calls[1], "traffic 1638 10/20");
  std::sort(calls.begin() + 2, calls.begin() + 4);
  std::sort(calls.begin() + 4, calls.begin() + 6);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.begin() + 6),
            (std::vector<std::string>{"activity 0 1", "activity 0 599", "activity 1 1", "activity 1 599"}));
  std::sort(calls.begin() + 6, calls.end());
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 6, calls.end()),
            (std::vector<std::string>{"process 53 4", "process 53 599", "summary 4", "summary 599"}));
}

TEST_F(NetworkActivityTrackerTest, ADestructorWithoutAStopStillEndsTheFlusher) {
  StartFlusher();
  tracker.reset();
  EXPECT_TRUE(probe.Calls().empty());
}

TEST_F(NetworkActivityTrackerTest, TheActsPortFeedsTheOperationTable) {
  tracker->Port().AddConnectionTraffic(Connection(3, 4), 0);
  tracker->Port().AddConnectionTraffic(Connection(3, 4), 0);
  EXPECT_EQ(tracker->TrafficCount(0), 1u);
  EXPECT_EQ(tracker->TrafficCount(1), 0u);
}

}  // namespace
}  // namespace LogTest
