/*
 * Tests the decision logic for decoy file-system events, the rate rule that pairs one process's
 * decoy deletions with its other creations, and the helpers around notifications. FixtureTests
 * supplies the four path checks DecideDecoyEvent uses, so the decision tests need no machine or
 * files. Each decision row starts with empty RateRecords, so a first deletion or creation decides
 * nothing on its own. Further tests cover the rate-record windows and concurrency, the bounded
 * list of reported interceptions, parent-directory cutting, operation names, reading event values
 * by size, and the byte layout of the evidence record.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decoy/decoy_notification.h"
#include "decoy/notification_records.h"
#include "host/notification_object.h"

namespace Vexo::Decoy {
namespace {

// Timestamps are in 100-ns units, so one second is 10 000 000.
constexpr uint64_t kSecond = 10'000'000;  // in 100-ns units
// The rate rule's pairing window, 30 s.
constexpr uint32_t kWindowMs = 30'000;

// Decoy directories and names of the fixture: two decoy directories, decoy
// files named "decoy*.docx" or "decoy*.pdf", a changed decoy named
// "decoy-changed*".
DecisionTests FixtureTests() {
  // Four checks are supplied. Directory membership is exact set lookup. A decoy file has a name
  // starting with "decoy" and ending in .docx or .pdf. A desktop is any path ending in "\desktop".
  // The last check fails for any path containing "decoy-changed" and ignores its number argument.
  static const std::set<std::u16string> directories = {u"\\\\?\\c:\\!qvhs.bin", u"\\\\?\\c:\\users\\!qvhs.bin"};
  return DecisionTests{
      [](std::u16string_view path) { return directories.count(std::u16string(path)) != 0; },
      [](std::u16string_view path) {
        // With no backslash, rfind gives npos and npos + 1 wraps to 0, so the whole path becomes
        // the name.
        const std::u16string_view name = path.substr(path.rfind(u'\\') + 1);
        const auto endsWith = [&](std::u16string_view tail) {
          return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
        };
        return name.rfind(u"decoy", 0) == 0 && (endsWith(u".docx") || endsWith(u".pdf"));
      },
      [](std::u16string_view path) { return path.size() > 8 && path.substr(path.size() - 8) == u"\\desktop"; },
      [](std::u16string_view path, uint32_t) { return path.find(u"decoy-changed") == std::u16string_view::npos; },
  };
}

const std::u16string kDir = u"\\\\?\\c:\\!qvhs.bin";
const std::u16string kOtherDir = u"\\\\?\\c:\\users\\!qvhs.bin";

// The defaults are process 100 and a timestamp of 1000 s. The rename source goes in `path`.
DecoyEvent Event(uint32_t operation, std::u16string target, std::u16string path = u"", uint64_t processId = 100,
                 uint64_t timestamp = 1000 * kSecond) {
  DecoyEvent event;
  event.operation = operation;
  event.target = std::move(target);
  event.path = std::move(path);
  event.processId = processId;
  event.timestamp = timestamp;
  return event;
}

TEST(DecoyDecisionTest, RowsOfTheDecisionTable) {
  using Kind = DecoyDecision::Kind;
  struct Row {
    const char* name;
    DecoyEvent event;
    Kind kind;
    std::u16string path;
  };
  // Renaming a decoy file to a non-decoy name in place is offending, while a decoy-to-decoy rename
  // and a move into another decoy directory are not. A new decoy-named file is offending with an
  // empty path.
  const std::vector<Row> rows = {
      {"modify of a changed decoy", Event(kOperationModify, kDir + u"\\decoy-changed.docx"), Kind::Offending,
       kDir + u"\\decoy-changed.docx"},
      {"modify of an intact decoy", Event(kOperationModify, kDir + u"\\decoy.docx"), Kind::Nothing, u""},
      {"modify of another file", Event(kOperationModify, kDir + u"\\x-changed.txt"), Kind::Nothing, u""},
      {"rename in place to a non-decoy name",
       Event(kOperationRename, kDir + u"\\decoy.docx.locked", kDir + u"\\decoy.docx"), Kind::Offending,
       kDir + u"\\decoy.docx"},
      {"rename to a decoy name", Event(kOperationRename, kDir + u"\\decoy2.docx", kDir + u"\\decoy.docx"),
       Kind::Nothing, u""},
      {"rename into another decoy directory", Event(kOperationRename, kOtherDir + u"\\x.docx", kDir + u"\\decoy.docx"),
       Kind::Nothing, u""},
      {"rename of a decoy directory", Event(kOperationRename, u"\\\\?\\c:\\moved", kDir), Kind::DirectoryRenamed, kDir},
      {"rename of anything else", Event(kOperationRename, u"\\\\?\\c:\\b.txt", u"\\\\?\\c:\\a.txt"), Kind::Nothing,
       u""},
      {"first deletion of a decoy", Event(kOperationDelete, kDir + u"\\decoy.docx"), Kind::Nothing, u""},
      {"deletion of a decoy directory", Event(kOperationDelete, kDir), Kind::DirectoryDeleted, kDir},
      {"deletion of another file", Event(kOperationDelete, u"\\\\?\\c:\\a.txt"), Kind::Nothing, u""},
      {"creation of a decoy name", Event(kOperationCreate, kDir + u"\\decoy9.pdf"), Kind::Offending, u""},
      {"first creation of another name", Event(kOperationCreate, kDir + u"\\a.txt"), Kind::Nothing, u""},
      {"creation of a desktop", Event(kOperationCreate, u"\\\\?\\c:\\users\\carol\\desktop"), Kind::DesktopCreated,
       u"\\\\?\\c:\\users\\carol\\desktop"},
      {"creation elsewhere", Event(kOperationCreate, u"\\\\?\\c:\\a.txt"), Kind::Nothing, u""},
      {"unknown operation", Event(0x12005, kDir + u"\\decoy-changed.docx"), Kind::Nothing, u""},
      {"no operation", Event(kOperationInvalid, kDir + u"\\decoy-changed.docx"), Kind::Nothing, u""},
  };
  // Rows are taken by value because the decision may rewrite the event, as in the recycle-bin test
  // below.
  for (Row row : rows) {
    RateRecords records;
    const DecoyDecision decision = DecideDecoyEvent(row.event, FixtureTests(), records, kWindowMs);
    EXPECT_EQ(decision.kind, row.kind) << row.name;
    EXPECT_EQ(decision.path, row.path) << row.name;
  }
}

// A rename into $recycle.bin is rewritten into a deletion of its source and counted as a deletion
// for process 100 in kDir.
TEST(DecoyDecisionTest, RenameIntoTheRecycleBinIsADeletion) {
  RateRecords records;
  DecoyEvent moved = Event(kOperationRename, u"\\\\?\\c:\\$recycle.bin\\s-1\\$r1.docx", kDir + u"\\decoy.docx");
  EXPECT_EQ(DecideDecoyEvent(moved, FixtureTests(), records, kWindowMs).kind, DecoyDecision::Kind::Nothing);
  EXPECT_EQ(moved.operation, kOperationDelete);
  EXPECT_EQ(moved.target, kDir + u"\\decoy.docx");
  EXPECT_EQ(records.Count(RateKind::Deletion, 100, kDir), 1u);

  // The creation comes 1005 - 1000 = 5 s after the deletion, inside the 30-s window, so it pairs.
  // The decision reports the deleted decoy's path.
  DecoyEvent created = Event(kOperationCreate, kDir + u"\\a.txt", u"", 100, 1005 * kSecond);
  const DecoyDecision decision = DecideDecoyEvent(created, FixtureTests(), records, kWindowMs);
  EXPECT_EQ(decision.kind, DecoyDecision::Kind::Offending);
  EXPECT_EQ(decision.path, kDir + u"\\decoy.docx");
}

// Sequences of one process's deletions of decoys and creations of other files.
TEST(RateRuleTest, PairsWithinTheWindowOnly) {
  struct Step {
    RateKind kind;
    uint64_t processId;
    std::u16string directory;
    // Tenths of a second are converted at the call below: 290 becomes 29 s, that is 290 000 000
    // units.
    uint64_t seconds10;  // tenths of a second
    std::u16string path;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::u16string> last;  // what the last step answers
    size_t deletionsLeft;                // of process 1 in kDir afterwards
    size_t creationsLeft;
  };
  // The cases show the rule. A pair within the window, including exactly 30 s, answers with the
  // deletion's path; the earlier entry is kept and the new one is not stored. An unpaired event is
  // stored, older entries outside the window are dropped, and an entry later than the event is
  // dropped. In the last case, d1 at 0 s is 50 s old and dropped, while d2 at 40 s is 10 s old and
  // pairs.
  const std::vector<Case> cases = {
      {"deletion then creation 29 s later",
       {{RateKind::Deletion, 1, kDir, 0, u"d1"}, {RateKind::Creation, 1, kDir, 290, u"c1"}},
       u"d1",
       1,
       0},
      {"deletion then creation 31 s later",
       {{RateKind::Deletion, 1, kDir, 0, u"d1"}, {RateKind::Creation, 1, kDir, 310, u"c1"}},
       std::nullopt,
       0,
       1},
      {"exactly at the window",
       {{RateKind::Deletion, 1, kDir, 0, u"d1"}, {RateKind::Creation, 1, kDir, 300, u"c1"}},
       u"d1",
       1,
       0},
      {"creation then deletion 10 s later",
       {{RateKind::Creation, 1, kDir, 0, u"c1"}, {RateKind::Deletion, 1, kDir, 100, u"d1"}},
       u"d1",
       0,
       1},
      {"two processes never pair",
       {{RateKind::Deletion, 2, kDir, 0, u"d1"}, {RateKind::Creation, 1, kDir, 10, u"c1"}},
       std::nullopt,
       0,
       1},
      {"two directories never pair",
       {{RateKind::Deletion, 1, kOtherDir, 0, u"d1"}, {RateKind::Creation, 1, kDir, 10, u"c1"}},
       std::nullopt,
       0,
       1},
      {"an entry later than the event is dropped",
       {{RateKind::Creation, 1, kDir, 100, u"c1"}, {RateKind::Deletion, 1, kDir, 50, u"d1"}},
       std::nullopt,
       1,
       0},
      {"old entries are dropped until one pairs",
       {{RateKind::Deletion, 1, kDir, 0, u"d1"},
        {RateKind::Deletion, 1, kDir, 400, u"d2"},
        {RateKind::Creation, 1, kDir, 500, u"c1"}},
       u"d2",
       1,
       0},
  };
  for (const Case& c : cases) {
    RateRecords records;
    std::optional<std::u16string> answer;
    for (const Step& step : c.steps) {
      // Only the last step's answer is kept. The count argument is the same, 7, for every step.
      answer = records.Check(step.kind, step.processId, step.directory, step.seconds10 * kSecond / 10, 7, step.path,
                             kWindowMs);
    }
    EXPECT_EQ(answer, c.last) << c.name;
    EXPECT_EQ(records.Count(RateKind::Deletion, 1, kDir), c.deletionsLeft) << c.name;
    EXPECT_EQ(records.Count(RateKind::Creation, 1, kDir), c.creationsLeft) << c.name;
  }
}

// Six threads, each its own process in kDir, run 300 rounds. Each round is a deletion followed 1 s
// later by a creation, and rounds lie 60 s apart, so every creation must pair with exactly its own
// round's deletion: 300 pairs per thread even with all threads sharing the records.
TEST(RateRuleTest, ConcurrentNotificationsKeepTheRule) {
  RateRecords records;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::vector<int> paired(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread is its own process in a shared directory; its rounds lie
      // a minute apart, so only the deletion and creation of one round pair.
      for (int round = 0; round < kRounds; ++round) {
        const uint64_t base = static_cast<uint64_t>(round) * 60 * kSecond;
        records.Check(RateKind::Deletion, 10 + t, kDir, base, 1, u"d", kWindowMs);
        if (records.Check(RateKind::Creation, 10 + t, kDir, base + kSecond, 1, u"c", kWindowMs)) {
          ++paired[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(paired[t], kRounds) << t;
  }
}

// Id 0 is never recorded. After ids 1 to 11, id 1 has been evicted. Marking 2 again moves it to
// the back, so marking 12 next evicts 3 instead.
TEST(ReportedInterceptionsTest, KeepsTheTenMostRecent) {
  ReportedInterceptions reported;
  EXPECT_FALSE(reported.IsInterceptionReported(0));
  reported.MarkInterceptionReported(0);
  EXPECT_FALSE(reported.IsInterceptionReported(0));
  for (uint32_t id = 1; id <= 11; ++id) {
    reported.MarkInterceptionReported(id);
  }
  EXPECT_FALSE(reported.IsInterceptionReported(1));
  EXPECT_TRUE(reported.IsInterceptionReported(2));
  // Marking again moves an id to the back.
  reported.MarkInterceptionReported(2);
  reported.MarkInterceptionReported(12);
  EXPECT_TRUE(reported.IsInterceptionReported(2));
  EXPECT_FALSE(reported.IsInterceptionReported(3));
}

// The path is cut at the last backslash, and the backslash is kept when the parent is a drive
// root. A path without a backslash, or an empty one, gives an empty parent.
TEST(DecoyNotificationTest, ParentDirectories) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"\\\\?\\c:\\a\\b.txt", u"\\\\?\\c:\\a"},
      {u"\\\\?\\c:\\b.txt", u"\\\\?\\c:\\"},
      {u"c:\\b.txt", u"c:\\"},
      {u"b.txt", u""},
      {u"", u""},
  };
  for (const auto& [path, parent] : cases) {
    EXPECT_EQ(ParentDirectory(path), parent);
  }
}

TEST(DecoyNotificationTest, OperationTexts) {
  EXPECT_STREQ(OperationCodeToText(kOperationCreate), "CREATE");
  EXPECT_STREQ(OperationCodeToText(kOperationDelete), "DELETE");
  EXPECT_STREQ(OperationCodeToText(kOperationRename), "RENAME");
  EXPECT_STREQ(OperationCodeToText(kOperationModify), "MODIFY");
  EXPECT_STREQ(OperationCodeToText(kOperationInvalid), "INVALID");
  // Codes outside the known set read as "UNKNOWN".
  EXPECT_STREQ(OperationCodeToText(7), "UNKNOWN");
}

// Values are taken only when their size matches. Timestamp, set as a 32-bit number, is ignored and
// stays 0. The target is lower-cased, the absent rename path stays empty, and the test expects no
// values left outstanding after the read.
TEST(DecoyNotificationTest, ReadsValuesWithTheirSizes) {
  auto notification = Host::NotificationObject::Make(0x20003A);
  notification->SetNumber64(u"ProcessPID", 4321);
  notification->SetNumber(u"DecoyNotifId", kOperationDelete);
  notification->SetNumber(u"Timestamp", 5);  // wrong size: absent
  notification->SetText(u"TargetPath", u"\\\\?\\C:\\!QVHS.Bin\\Decoy.DOCX");
  notification->SetBytes(u"InterceptionRemoteIpAddress", {10, 1, 2, 3});
  notification->SetNumber(u"InterceptionUniqueID", 77);
  notification->SetTag(0xABC);
  const DecoyEvent event = ReadDecoyEvent(*notification);
  EXPECT_EQ(event.processId, 4321u);
  EXPECT_EQ(event.operation, kOperationDelete);
  EXPECT_EQ(event.timestamp, 0u);
  EXPECT_EQ(event.target, u"\\\\?\\c:\\!qvhs.bin\\decoy.docx");
  EXPECT_EQ(event.path, u"");
  EXPECT_EQ(event.remoteAddress, (std::vector<uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(event.interceptionId, 77u);
  EXPECT_EQ(event.tag, 0xABCu);
  EXPECT_EQ(notification->OutstandingValues(), 0u);
}

TEST(DecoyNotificationTest, EvidenceRecordLayout) {
  DecoyEvent event = Event(kOperationDelete, u"t", u"", 0x11, 0x33);
  event.interceptedOperation = 9;
  event.threadId = 0x22;
  // The record is little-endian: the operation and intercepted-operation words, the 8-byte process
  // and thread ids, and the 8-byte timestamp. Each item after them is a 4-byte length, a 4-byte
  // tag and a 4-byte word, then its data. The length counts UTF-16 bytes including the terminator:
  // "t" gives 4 and "ab" gives 6. A 12-byte end item closes the record.
  const std::vector<uint8_t> plain = BuildDecoyEvidenceRecord(event, u"ab");
  const std::vector<uint8_t> expected = {
      0x02, 0x20, 0x01, 0, 9,    0,    0,    0,                                    // operation, intercepted operation
      0x11, 0,    0,    0, 0,    0,    0,    0,    0x22, 0, 0, 0, 0,   0, 0,   0,  // process, thread
      0x33, 0,    0,    0, 0,    0,    0,    0,                                    // timestamp
      4,    0,    0,    0, 0x03, 0,    0,    0xF0, 4,    0, 0, 0, 't', 0, 0,   0,  // target path
      6,    0,    0,    0, 0x00, 0,    0,    0xF0, 4,    0, 0, 0, 'a', 0, 'b', 0, 0, 0,  // image path
      0,    0,    0,    0, 0xFD, 0xFF, 0xFF, 0xFF, 14,   0, 0, 0,                        // end
  };
  EXPECT_EQ(plain, expected);

  event.remoteAddress = {10, 1, 2, 3};
  const std::vector<uint8_t> withAddress = BuildDecoyEvidenceRecord(event, u"ab");
  const std::vector<uint8_t> addressItem = {4, 0, 0, 0, 0x3D, 0, 0, 0xF0, 7, 0, 0, 0, 10, 1, 2, 3};
  ASSERT_EQ(withAddress.size(), expected.size() + addressItem.size());
  // The address item lies just before the 12-byte end item, 16 + 12 bytes from the record's end.
  EXPECT_TRUE(std::equal(addressItem.begin(), addressItem.end(), withAddress.end() - 12 - addressItem.size()));
}

}  // namespace
}  // namespace Vexo::Decoy
