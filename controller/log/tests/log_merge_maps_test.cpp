// The log store's merge maps: each map's key and merge rule, the summary
// lines of the flushes, the flusher threads on the manual clock and their
// final flush at the stop (nothing merged is lost), and a stop while they
// wait.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "controller/log/generic_line.h"
#include "controller/log/log_line.h"
#include "controller/log/log_merge_maps.h"
#include "controller/log/log_object.h"
#include "controller/log/log_store.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_encoding.h"
#include "log_test_support.h"
#include "platform/os/manual_clock.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// Splits a line at every ';' and keeps empty fields, so "a;;b" gives {"a", "", "b"}, a trailing
// ';' gives a final empty field and "" gives one empty field. A line end is not stripped, so a
// last field can carry the '\n'.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(';', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Builds a local record with sub-kind 1 and a fixed client machine. For local records the cases
// below show the canonical path as the merge key, and that its letter case is ignored.
SystemEventLogRecord WmiRecord(std::u16string path, std::u16string operation = u"select * from Win32_Process") {
  SystemEventLogRecord record;
  record.subKind = 1;
  record.isLocal = 1;
  record.canonicalPath = std::move(path);
  record.clientMachine = u"REMOTE-PC";
  record.operationText = std::move(operation);
  return record;
}

class MergeMapsTest : public LogTestBase {
 protected:
  void SetUp() override {
    LogTestBase::SetUp();
    // Flushed WMI records and URLs go to these vectors instead of the log. App-control and
    // operation flushes still reach the log and are read with Lines().
    merges.SetFlushWriters({[this](SystemEventLogRecord& record) { wmiLines.push_back(record); },
                            [this](const BlockedUrlRecord& record) { urlLines.push_back(record.url); }});
  }

  // Declared before merges, so the manual clock exists before the maps and their flusher threads
  // are built. The flushers' timed waits then run on it.
  Vexo::Os::ScopedManualClock clock;
  LogMergeMaps merges{log.get()};
  std::vector<SystemEventLogRecord> wmiLines;
  std::vector<std::string> urlLines;
};

TEST_F(MergeMapsTest, WmiRecordsMergeByObjectOrClientMachineAndCountTheirRepeats) {
  struct Case {
    const char* what;
    std::vector<SystemEventLogRecord> records;
    std::vector<bool> writeNow;
    std::vector<uint64_t> counts;
    size_t flushedLines;  // of map A
    uint64_t flushedCount;
  };
  SystemEventLogRecord remote = WmiRecord(u"3|SYSTEM|\\a.exe");
  remote.isLocal = 0;
  SystemEventLogRecord remoteOtherPath = remote;
  remoteOtherPath.canonicalPath = u"3|SYSTEM|\\b.exe";
  // Repeats return false and raise repeatCount on the caller's record (1, 2, 3). A flush writes
  // one record only for a key that was repeated, so "seen once" and "two objects" flush nothing.
  // In the remote case the paths differ but the client machine matches, so the second record
  // merges.
  const Case cases[] = {
      // clang-format off
      {"seen three times", {WmiRecord(u"3|SYSTEM|\\A.exe"), WmiRecord(u"3|system|\\a.EXE"), WmiRecord(u"3|SYSTEM|\\a.exe")},
       {true, false, false}, {1, 2, 3}, 1, 3},
      {"seen once", {WmiRecord(u"3|SYSTEM|\\a.exe")}, {true}, {1}, 0, 0},
      {"two objects", {WmiRecord(u"3|SYSTEM|\\a.exe"), WmiRecord(u"3|SYSTEM|\\b.exe")}, {true, true}, {1, 1}, 0, 0},
      {"remote: the client machine is the key", {remote, remoteOtherPath}, {true, false}, {1, 2}, 1, 2},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wmiLines.clear();
    for (size_t i = 0; i < c.records.size(); ++i) {
      SystemEventLogRecord record = c.records[i];
      // The result says whether the record is to be written now: true only for a key not yet in
      // the map.
      EXPECT_EQ(merges.MergeWmiRecord(record, kWmiMergeAllow, 0), c.writeNow[i]) << i;
      EXPECT_EQ(record.repeatCount, c.counts[i]) << i;
    }
    merges.FlushWmiMap(0);
    ASSERT_EQ(wmiLines.size(), c.flushedLines);
    if (!wmiLines.empty()) {
      EXPECT_EQ(wmiLines[0].repeatCount, c.flushedCount);
    }
    // A flush empties map 0.
    EXPECT_EQ(merges.WmiMapSize(0), 0u);
    // A flushed key is new again.
    SystemEventLogRecord again = c.records[0];
    // Re-merging the first record proves the key was removed. The second flush clears this single
    // entry, which writes nothing, so the next case starts empty.
    EXPECT_TRUE(merges.MergeWmiRecord(again, kWmiMergeAllow, 0));
    merges.FlushWmiMap(0);
  }
}

TEST_F(MergeMapsTest, QueryGroupsAreSuppressedForADayAfterMaxEventsTimes) {
  struct Case {
    int32_t maxEvents;
    std::vector<bool> writeNow;  // four queries of new classes of one group
    bool suppressed;
  };
  // With maxEvents 2, the first two new query classes of a group are written, later ones are not,
  // and the group becomes suppressed. Zero, negative or a limit above four never suppresses these
  // four queries.
  const Case cases[] = {
      {2, {true, true, false, false}, true},
      {0, {true, true, true, true}, false},
      {-1, {true, true, true, true}, false},
      {5, {true, true, true, true}, false},
  };
  const std::u16string classes[] = {u"select * from Win32_Process", u"SELECT Name FROM Win32_Service where x",
                                    u"select * from win32_bios", u"no query at all"};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxEvents);
    // Each case gets its own group (groupa, groupb, ...) so counts from one case cannot reach the
    // next.
    const std::u16string group = u"3|SYSTEM|\\group" + std::u16string(1, static_cast<char16_t>(u'a' + round++));
    for (size_t i = 0; i < 4; ++i) {
      SystemEventLogRecord record = WmiRecord(group, classes[i]);
      EXPECT_EQ(merges.MergeWmiRecord(record, kWmiMergeQueryGroup, c.maxEvents), c.writeNow[i]) << i;
    }
    EXPECT_EQ(merges.IsQueryGroupSuppressed(group), c.suppressed);
  }
  // A day after the suppression the group writes again.
  clock.Advance(86'401'000);
  SystemEventLogRecord record = WmiRecord(u"3|SYSTEM|\\groupa", u"select * from Win32_Thread");
  // groupa was suppressed by the first case with a limit of 2. After the advance, a new class
  // writes and the suppression is gone.
  EXPECT_TRUE(merges.MergeWmiRecord(record, kWmiMergeQueryGroup, 2));
  EXPECT_FALSE(merges.IsQueryGroupSuppressed(u"3|SYSTEM|\\groupa"));
}

TEST_F(MergeMapsTest, TheFourThousandNinetySixthEntryOfMapAAndTheOperationMapAbove4096WakeTheirFlush) {
  // The bit is checked before each merge, so it must still be clear after kMergeMapFlushSize - 1
  // entries and be raised only by the last distinct key.
  for (uint32_t i = 0; i < kMergeMapFlushSize; ++i) {
    SystemEventLogRecord record = WmiRecord(u"3|SYSTEM|\\" + Utf8ToUtf16(std::to_string(i)));
    EXPECT_EQ(merges.RaisedSignals() & LogMergeMaps::kSignalWmiA, 0u) << i;
    merges.MergeWmiRecord(record, kWmiMergeAllow, 0);
  }
  EXPECT_NE(merges.RaisedSignals() & LogMergeMaps::kSignalWmiA, 0u);
  // Runs one step further than the WMI loop. The operation bit must stay clear at exactly
  // kMergeMapFlushSize entries and rise only once the map holds more.
  for (uint32_t i = 0; i <= kMergeMapFlushSize; ++i) {
    EXPECT_EQ(merges.RaisedSignals() & LogMergeMaps::kSignalOperations, 0u) << i;
    merges.MergeOperation(i, MergedOperationRecord{});
  }
  EXPECT_NE(merges.RaisedSignals() & LogMergeMaps::kSignalOperations, 0u);
}

// Every record shares process path, kind and texts. The parameters change only the fields that
// some detection codes use as part of their key.
AppControlRecord AppControl(uint32_t code, std::string objectMd5 = "md5", std::string objectPath = "path",
                            std::string ruleId = "rule", std::string history = "history") {
  AppControlRecord record;
  record.lineKind = 99;
  record.value3 = 5;
  record.detectionCode = code;
  record.processPath = "3|SYSTEM|\\app.exe";
  record.objectMd5 = std::move(objectMd5);
  record.objectPath = std::move(objectPath);
  record.ruleId = std::move(ruleId);
  record.historyText = std::move(history);
  return record;
}

TEST_F(MergeMapsTest, ApplicationControlKeysByDetectionCode) {
  struct Case {
    const char* what;
    AppControlRecord first;
    AppControlRecord second;
    bool secondWritten;
    bool stored;  // kept in a map for the flush
  };
  // In each case the second record differs only in the fields passed. secondWritten says whether
  // that difference makes a new key under the code's rule. An unlisted code is written every time
  // and never stored.
  const Case cases[] = {
      {"object MD5: same", AppControl(0x01912368), AppControl(0x01912368, "md5", "other path"), false, true},
      {"object MD5: other", AppControl(0x0191236B), AppControl(0x0191236B, "other"), true, true},
      {"object path: same", AppControl(0x0191236A), AppControl(0x0191236A, "other md5"), false, true},
      {"object path: other", AppControl(0x0190E881), AppControl(0x0190E881, "md5", "other"), true, true},
      {"rule id", AppControl(0x028F6ED8), AppControl(0x028F6ED8, "x", "y", "rule"), false, true},
      {"code alone", AppControl(0x0190E87E), AppControl(0x0190E87E, "x", "y", "z"), false, true},
      {"another code, same texts", AppControl(0x0190E87E), AppControl(0x0190E87F), true, true},
      {"unlisted code", AppControl(0x01234567), AppControl(0x01234567), true, false},
      {"classified: path and history", AppControl(0x02941452), AppControl(0x02941452, "x", "y", "z"), false, true},
      {"classified: other history", AppControl(0x02941467), AppControl(0x02941467, "md5", "path", "rule", "h2"), true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh map set per case, built with no log, so no key from an earlier case is seen as a
    // repeat.
    LogMergeMaps maps(nullptr);
    EXPECT_TRUE(maps.MergeAppControlRecord(c.first));
    EXPECT_EQ(maps.MergeAppControlRecord(c.second), c.secondWritten);
    EXPECT_EQ(maps.AppControlMapSize() + maps.ClassifiedMapSize() != 0, c.stored);
    // The classified map is used exactly when IsClassifiedRecordCode accepts the code; otherwise
    // entries go to the app-control map.
    EXPECT_EQ(maps.ClassifiedMapSize() != 0, IsClassifiedRecordCode(c.first.detectionCode));
  }
}

TEST_F(MergeMapsTest, RepeatedApplicationControlKeepsTheNewestAndClassifiedTheFirstRecord) {
  AppControlRecord first = AppControl(0x0190E87E);
  first.commandLine = "first";
  AppControlRecord second = first;
  second.commandLine = "second";
  merges.MergeAppControlRecord(first);
  merges.MergeAppControlRecord(second);
  // Three merges of one key: the first is written now, and the two repeats replace the stored
  // record, so the flushed line carries "second" and a count of 2.
  merges.MergeAppControlRecord(second);
  AppControlRecord classifiedFirst = AppControl(0x02941453);
  classifiedFirst.commandLine = "first";
  AppControlRecord classifiedSecond = classifiedFirst;
  classifiedSecond.commandLine = "second";
  merges.MergeAppControlRecord(classifiedFirst);
  // A classified key keeps its first record; one repeat gives the count 1 and the command line
  // "first".
  merges.MergeAppControlRecord(classifiedSecond);

  // The URL flush adds nothing here, so the two lines are the app-control summary followed by the
  // classified one.
  merges.FlushAppControlMap();
  merges.FlushUrlMaps();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> app = Fields(lines[0].text);
  // The last field still holds the '\n', which is why the check of the line end further down can
  // use the raw text.
  ASSERT_EQ(app.size(), 55u);
  EXPECT_EQ(app[0], "99");
  EXPECT_EQ(app[16], "second");  // position 17
  EXPECT_EQ(app[42], "2");       // position 43: the count
  // History text is written Base64-encoded.
  EXPECT_EQ(app[26], Base64EncodeString("history"));
  const std::vector<std::string> classified = Fields(lines[1].text);
  ASSERT_EQ(classified.size(), 55u);
  EXPECT_EQ(classified[16], "first");
  EXPECT_EQ(classified[42], "1");
  EXPECT_EQ(lines[0].text.back(), '\n');
}

TEST_F(MergeMapsTest, MergedRecordLineHasEveryStoredValueInItsPosition) {
  AppControlRecord r = AppControl(0x0190E87E, "omd5", "[ESC]o%3Bpath", "rule-1", "hist");
  r.lineKind = 199;
  r.reportTag = "tag";
  r.agentVersion = "03.21.00.0001";
  r.item03078003 = "i3";
  r.productVersion = "pv";
  r.processMd5 = "pmd5";
  r.processBlake2s = "pb2";
  r.processFlags = 11;
  r.objectBlake2s = "ob2";
  r.objectFlags = 15;
  r.objectTimeText = "01/02/2024 03:04:05";
  r.commandLine = "cmd";
  r.classification = -18;
  r.resultCode = 20;
  r.monitoringMode = 1;
  r.userText = "PC\\alice";
  r.secondHistoryText = "aGk=";
  r.processUid = 29;
  r.controllerStartText = "start";
  r.objectSize = 32;
  r.state = 3;
  r.objectSha256 = "osha";
  r.treeId = 51;
  r.sessionShortId = 52;
  r.threadValue = 53;
  r.processSha256 = "psha";
  r.discardText = "discard";
  r.repeatCount = 7;
  ASSERT_TRUE(WriteMergedRecordLine(*log, r));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].recordType, 0x666u);
  std::string text = lines[0].text;
  // Drops the line end before splitting so the last field compares as empty.
  text.pop_back();
  std::vector<std::string> f = Fields(text);
  ASSERT_EQ(f.size(), 55u);
  // The two time fields are the log's own; blank them out for the compare.
  f[1] = "T";
  f[33] = "ISO";
  std::string joined;
  for (const std::string& field : f) joined += field + ";";
  // The detection code 0x0190E87E is printed in decimal as 26273918. History "hist" appears
  // Base64-encoded as "aGlzdA==". The object time text appears twice, and the repeat count 7 sits
  // in field 42. The object path with its escape and "%3B" is written as given.
  EXPECT_EQ(joined,
            "199;T;5;tag;03.21.00.0001;i3;pv;pmd5;pb2;3|SYSTEM|\\app.exe;11;omd5;ob2;[ESC]o%3Bpath;15;"
            "01/02/2024 03:04:05;cmd;-18;26273918;20;1;;;;PC\\alice;0;aGlzdA==;aGk=;29;start;01/02/2024 03:04:05;"
            "32;3;ISO;3;0;;;;;;;7;;;osha;;rule-1;;;51;52;53;psha;discard;");
}

TEST_F(MergeMapsTest, BlockedUrlsAreWrittenOnceNowAndOnceByTheNextFlush) {
  BlockedUrlRecord url;
  url.url = "http://bad.example/";
  url.processPath = "3|SYSTEM|\\browser.exe";
  EXPECT_TRUE(merges.MergeBlockedUrl(url));
  // Repeats of the same URL and process path are not written now.
  EXPECT_FALSE(merges.MergeBlockedUrl(url));
  EXPECT_FALSE(merges.MergeBlockedUrl(url));
  BlockedUrlRecord other = url;
  other.processPath = "3|SYSTEM|\\other.exe";
  // A different process path makes a new key, so the process path is part of the URL key.
  EXPECT_TRUE(merges.MergeBlockedUrl(other));
  merges.FlushUrlMaps();
  // Unlike the WMI map, a URL seen once still gets a flushed line, so both keys produce one.
  EXPECT_EQ(urlLines.size(), 2u);
  // The flush removed the key, so the URL is new again.
  EXPECT_TRUE(merges.MergeBlockedUrl(url));
}

TEST_F(MergeMapsTest, WhileStoppingMergesKeepNothingButRepeatsAreStillCounted) {
  MergedOperationRecord operation;
  // Merged before the stop, so this entry must survive it.
  merges.MergeOperation(1, operation);
  merges.SetStopping(true);
  SystemEventLogRecord wmi = WmiRecord(u"3|SYSTEM|\\a.exe");
  BlockedUrlRecord url;
  EXPECT_FALSE(merges.MergeWmiRecord(wmi, kWmiMergeAllow, 0));
  EXPECT_FALSE(merges.MergeOperation(2, operation));
  EXPECT_FALSE(merges.MergeAppControlRecord(AppControl(0x0190E87E)));
  EXPECT_FALSE(merges.MergeAppControlRecord(AppControl(0x02941452)));
  EXPECT_FALSE(merges.MergeBlockedUrl(url));
  // While stopping, each merge returns false and stores nothing in the WMI, app-control,
  // classified or URL maps.
  EXPECT_EQ(merges.WmiMapSize(0) + merges.AppControlMapSize() + merges.ClassifiedMapSize() + merges.UrlMapSize(), 0u);
  EXPECT_EQ(merges.OperationMapSize(), 1u);
  // The entry stored before the stop still answers as a repeat.
  EXPECT_TRUE(merges.IsMergedOperationRepeat(1));
}

TEST_F(MergeMapsTest, FlushersRunOnTheClockAndTheStopFlushesWhatIsLeft) {
  merges.StartThreads();
  // Waits until both flusher threads are blocked on the manual clock. Otherwise the advance below
  // could pass before they start waiting.
  ASSERT_TRUE(clock.AwaitWaiters(2));
  BlockedUrlRecord url;
  url.url = "http://a/";
  merges.MergeBlockedUrl(url);
  SystemEventLogRecord wmi = WmiRecord(u"3|SYSTEM|\\b.exe");
  merges.MergeWmiRecord(wmi, kWmiMergeAllow, 0);
  merges.MergeWmiRecord(wmi, kWmiMergeAllow, 0);
  // A minute: the periodic flusher writes the URL; map A waits.
  clock.Advance(60'000);
  // Waits for the woken flusher to finish its pass and wait again before the vectors are read.
  ASSERT_TRUE(clock.Manual().AwaitWokenWaiting());
  EXPECT_EQ(urlLines.size(), 1u);
  EXPECT_TRUE(wmiLines.empty());
  // The flush-all signal flushes map A.
  merges.SignalFlushAll();
  // Polls up to about two seconds for the flush-all signal to empty map A. The WMI key was merged
  // twice, so its flush gives one record.
  for (int i = 0; i < 2000 && merges.WmiMapSize(0) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Both flushers must be waiting again before the stop, so the final flush is what writes the
  // next batch.
  ASSERT_TRUE(clock.AwaitWaiters(2));
  EXPECT_EQ(wmiLines.size(), 1u);
  // Whatever is merged when the stop comes is written by the final flushes.
  url.url = "http://b/";
  merges.MergeBlockedUrl(url);
  merges.MergeWmiRecord(wmi, kWmiMergeAllow, 0);
  merges.MergeWmiRecord(wmi, kWmiMergeAllow, 0);
  MergedOperationRecord directory;
  directory.typeCode = 8;
  directory.processMd5 = "m";
  directory.processPathText = "p";
  merges.MergeOperation(5, directory);
  // Key 5 is asked as a repeat here; the final flush is then expected to write one kind-1 line for
  // it.
  merges.IsMergedOperationRepeat(5);
  // Stopping joins the flushers after their last flush: one more URL, one more WMI record and the
  // operation summary.
  merges.StopThreads();
  EXPECT_FALSE(merges.ThreadsRunning());
  EXPECT_EQ(urlLines.size(), 2u);
  EXPECT_EQ(wmiLines.size(), 2u);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].text.starts_with("1;8;")) << lines[0].text;
}

TEST_F(MergeMapsTest, StopEndsWaitingFlushersWhileWritersMerge) {
  merges.StartThreads();
  ASSERT_TRUE(clock.AwaitWaiters(2));
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    // Each writer merges into every map and signals flush-all every 50 rounds. It stops after
    // about 2000 rounds even if done is never set. Writer 0 uses the query-group rule with a limit
    // of 3.
    writers.emplace_back([this, t, &done] {
      for (int i = 0; !done.load(); ++i) {
        SystemEventLogRecord record = WmiRecord(u"3|SYSTEM|\\" + Utf8ToUtf16(std::to_string(i % 7)));
        merges.MergeWmiRecord(record, t == 0 ? kWmiMergeQueryGroup : kWmiMergeAllow, 3);
        merges.MergeOperation(static_cast<uint64_t>(i % 5), MergedOperationRecord{});
        merges.IsMergedOperationRepeat(static_cast<uint64_t>(i % 5));
        BlockedUrlRecord url;
        url.url = std::to_string(i % 3);
        merges.MergeBlockedUrl(url);
        if (i % 50 == 0) merges.SignalFlushAll();
        if (i > 2000) break;
      }
    });
  }
  // The stop is called while the writers are still merging. The test checks that the waiting
  // flushers end anyway and the stop returns.
  merges.StopThreads();
  done.store(true);
  for (std::thread& writer : writers) writer.join();
  EXPECT_FALSE(merges.ThreadsRunning());
}

// The kind-1 writer and the operation map: the first of a merged type is
// written and kept, repeats of its key write nothing (and are not counted by
// the line store), and the flush writes one line with the count.
class OperationMergeTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    // Resets the agent's received lines and the version cache so nothing from another test leaks
    // in; TearDown repeats this in reverse order.
    Vexo::Agent::ResetAgentForTesting();
    VersionFlagCache::ResetForTesting();
  }
  void TearDown() override {
    VersionFlagCache::ResetForTesting();
    Vexo::Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  // Each call gets a new event id. The result is whether the line was written now; a merged repeat
  // returns false.
  bool Write(uint32_t type, std::u16string target) {
    OperationsTest::Notified what;
    what.operationType = type;
    what.target = std::move(target);
    what.eventId = ++eventId;
    auto operation = Operation(what);
    return WriteGenericOperationLine(*log, *operation, 0, 0);
  }

  static std::vector<Vexo::Agent::ReceivedLine> Lines() { return Vexo::Agent::ReceivedLines(); }
  // The line store's count of kind-1 lines of explorer.exe with the
  // sub-kind, keyed by the event's canonical image path.
  uint32_t StoreCount(uint32_t subKind) {
    return log->Store()->CountOf(LineKey{HashPathKey(u"C:\\Windows\\explorer.exe"), 1000 + subKind});
  }

  // Declared before hooks, which takes the store's pointer, so the store is constructed first.
  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  ConfigHooks hooks{store.get()};
  std::unique_ptr<COrlendaLog> log = CreateLogObject(true, AgentSink());
  uint64_t eventId = 100;
};

TEST_F(OperationMergeTest, MergedTypesWriteTheirFirstLineAndCountRepeatsUntilTheFlush) {
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<std::u16string> targets;
    size_t written;
    std::vector<std::string> countFields;  // field 25 of the flushed lines
    uint32_t storeCount;                   // the store's count of the key
  };
  // Types 8, 9, 10 and 76 are merged: a repeated target writes one line now, and the flush adds a
  // line with the repeat count ("2 " for three writes). Distinct targets, or type 7, write every
  // line and flush nothing.
  const Case cases[] = {
      {"directory created three times", 8, {u"C:\\Data\\d", u"C:\\Data\\d", u"C:\\Data\\d"}, 1, {"2 "}, 1},
      {"compound file created twice", 9, {u"C:\\Data\\c.doc", u"C:\\Data\\c.doc"}, 1, {"1 "}, 1},
      {"compound file opened twice", 10, {u"C:\\Data\\c.doc", u"C:\\Data\\c.doc"}, 1, {"1 "}, 1},
      {"attack on the product twice", 76, {u"C:\\Data\\p.exe", u"C:\\Data\\p.exe"}, 1, {"1 "}, 1},
      {"two directories", 8, {u"C:\\Data\\d1", u"C:\\Data\\d2"}, 2, {}, 2},
      {"a path with ';' twice", 8, {u"C:\\Data\\a;b", u"C:\\Data\\a;b"}, 1, {"1 "}, 1},
      {"not a merged type", 7, {u"C:\\Data\\d", u"C:\\Data\\d"}, 2, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vexo::Agent::ResetAgentForTesting();
    // A fresh store: each case's key is counted from 0.
    log = CreateLogObject(true, AgentSink());
    size_t written = 0;
    for (const std::u16string& target : c.targets) written += Write(c.type, target) ? 1 : 0;
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(Lines().size(), c.written);
    // Only the lines written count towards the daily quota and the key's
    // ban limit.
    EXPECT_EQ(log->Store()->TotalLines(), c.written);
    EXPECT_EQ(StoreCount(c.type), c.storeCount);
    log->Store()->Merges().FlushOperationMap();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), c.written + c.countFields.size());
    for (size_t i = 0; i < c.countFields.size(); ++i) {
      const std::vector<std::string> first = Fields(lines[0].text);
      const std::vector<std::string> merged = Fields(lines[c.written + i].text);
      // Equal field counts show the ';' in the target did not split the summary line into extra
      // fields.
      ASSERT_EQ(merged.size(), first.size());
      EXPECT_EQ(merged[0], "1");
      EXPECT_EQ(merged[1], first[1]);    // the line type
      EXPECT_EQ(merged[7], first[7]);    // the process path
      EXPECT_EQ(merged[10], first[10]);  // the target
      // The summary line copies field 24 of the first line behind a prefix of the count and a
      // space.
      EXPECT_TRUE(merged[24].starts_with(c.countFields[i])) << merged[24];
      EXPECT_EQ(merged[24].substr(c.countFields[i].size()), first[24]);
      EXPECT_EQ(merged[33], "0");
      EXPECT_EQ(merged.back(), "0\n");
    }
    // After the flush the key is new again.
    if (!c.countFields.empty()) {
      // The flush removed the key, so the same target is written again; the second flush empties
      // the map for the next case.
      EXPECT_TRUE(Write(c.type, c.targets[0]));
      log->Store()->Merges().FlushOperationMap();
    }
  }
}

// A merged type's line that the drop tests stop is neither kept for the
// summary nor makes its repeats count as merged.
TEST_F(OperationMergeTest, DroppedLinesOfAMergedTypeAreNotSummarised) {
  // Every line is banned, so neither write is kept for a summary, and the flush produces nothing.
  log->SetEventFilter([](std::string_view) { return kFilterBan; });
  EXPECT_FALSE(Write(8, u"C:\\Data\\d"));
  EXPECT_FALSE(Write(8, u"C:\\Data\\d"));
  log->Store()->Merges().FlushOperationMap();
  EXPECT_TRUE(Lines().empty());
  // Once the filter lets it go, the next one is the first occurrence.
  log->SetEventFilter(nullptr);
  EXPECT_TRUE(Write(8, u"C:\\Data\\d"));
  // This is the only repeat after the filter is lifted, so the summary count is "1 ". The two
  // banned writes were not counted.
  EXPECT_FALSE(Write(8, u"C:\\Data\\d"));
  log->Store()->Merges().FlushOperationMap();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Fields(lines[1].text)[24].substr(0, 2), "1 ");
}

}  // namespace
}  // namespace LogTest
