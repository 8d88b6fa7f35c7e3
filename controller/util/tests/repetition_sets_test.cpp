// The sets that suppress repetitions: log-line keys of the monitored-file
// and registry writers, data-control line keys, and the recent-text window
// on a manual clock.
#include <gtest/gtest.h>

#include <string>

#include "controller/util/channels/data_control_line_keys.h"
#include "controller/util/channels/log_line_dedup_set.h"
#include "controller/util/channels/recent_text_window.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo::Controller;

// Builds distinct line texts, so Numbered("26;0;", 17) gives "26;0;17", whose key under kind 26 is
// "17".
std::string Numbered(const char* prefix, int number) { return prefix + std::to_string(number); }

TEST(LogLineDedupSet, KeyIsTheTextAfterTheKindsHeaderFields) {
  LogLineDedupSet set("files");
  EXPECT_EQ(set.Name(), "files");
  // Kind 26: only the text after the second ';' counts.
  EXPECT_TRUE(set.InsertIfNew("26;1001;C:\\a.txt;write"));
  // Only the second field differs from the line before, and that field is not part of the key, so
  // this is a repetition.
  EXPECT_FALSE(set.InsertIfNew("26;2002;C:\\a.txt;write"));
  EXPECT_FALSE(set.InsertIfNew("26;2002;c:\\A.TXT;WRITE"));  // keys ignore case
  EXPECT_TRUE(set.InsertIfNew("26;2002;C:\\b.txt;write"));
  // Kind 12: the first six fields are ignored.
  EXPECT_TRUE(set.InsertIfNew("12;1;2;3;4;5;HKLM\\Run;x"));
  EXPECT_FALSE(set.InsertIfNew("12;9;9;9;9;9;HKLM\\Run;x"));
  // The same key text under a short-header kind is the same key.
  EXPECT_FALSE(set.InsertIfNew("4;0;HKLM\\Run;x"));
}

TEST(LogLineDedupSet, LinesWithoutEnoughFieldsAreNeitherNewNorRecorded) {
  LogLineDedupSet set("registry");
  // Each line lacks the separators its kind needs: kind 12 needs six fields before the key, kind
  // 26 two, and an empty or unseparated line has none.
  const char* refused[] = {"", "no separator", "12;1;2;3;4", "26;only"};
  for (const char* line : refused) {
    EXPECT_FALSE(set.InsertIfNew(line)) << line;
  }
  // A kind that is not a number counts as 0 and skips five fields.
  EXPECT_TRUE(set.InsertIfNew("x;1;2;3;4;5;k"));
  // The non-numeric kind above counted as 0, so this line yields the same key "k" and is refused.
  EXPECT_FALSE(set.InsertIfNew("0;9;9;9;9;9;k"));
}

TEST(LogLineDedupSet, TheKeyAfterTheLimitEvictsTheOldestFifth) {
  LogLineDedupSet set("files");
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(set.InsertIfNew(Numbered("26;0;", i)));
  }
  EXPECT_FALSE(set.InsertIfNew("26;0;0"));
  // Filling exactly 2000 keys evicts nothing; the 2001st evicts keys 0 to 399, so those are new
  // again while 400 and later stay.
  EXPECT_TRUE(set.InsertIfNew("26;0;2000"));  // 2001 keys: the first 400 go
  EXPECT_TRUE(set.InsertIfNew("26;0;0"));
  EXPECT_TRUE(set.InsertIfNew("26;0;399"));
  EXPECT_FALSE(set.InsertIfNew("26;0;400"));
  EXPECT_FALSE(set.InsertIfNew("26;0;1999"));
}

// The key keeps the line up to the stamp's tens-of-seconds digit and appends what follows the
// stamp's ';' without that separator, so "10:20:31.1234567;3|PROGRAM_FILES..." gives
// "10:20:33|PROGRAM_FILES..."; for the WINDOWS Explorer line it cuts after the hour, giving
// "103|WINDOWS...".
TEST(DataControlLineKey, LeavesOutTheLastSecondsDigitOrEverythingAfterTheShellsHour) {
  const struct {
    const char* line;
    const char* key;
  } cases[] = {
      {"300;5;11/21/2013 10:20:31.1234567;3|PROGRAM_FILES|\\a.exe;C:\\x.docx;1",
       "300;5;11/21/2013 10:20:33|PROGRAM_FILES|\\a.exe;C:\\x.docx;1"},
      {"300;5;11/21/2013 10:20:31.1234567;3|WINDOWS|\\Explorer.EXE;C:\\x.docx",
       "300;5;11/21/2013 103|WINDOWS|\\Explorer.EXE;C:\\x.docx"},
      {"300;5;11/21/2013 10:20:31.1234567", "300;5;11/21/2013 10:20:3"},  // nothing after the stamp
      {".;x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataControlLineKey(c.line), std::string(c.key)) << c.line;
  }
  EXPECT_EQ(DataControlLineKey(""), std::nullopt);
  EXPECT_EQ(DataControlLineKey("300;5;no stamp"), std::nullopt);
  EXPECT_EQ(DataControlLineKey("300;3|WINDOWS|\\explorer.exe.x"), std::nullopt);  // no ':'
}

// 10:20:31 and 10:20:39.9 both truncate to "10:20:3" and match, while 10:20:41 gives "10:20:4";
// the Explorer lines at 10:00 and 10:59 share the hour key regardless of case, and 11:00 starts a
// new one.
TEST(DataControlLineKeySet, SameKeyWithinTenSecondsOrWithinTheShellsHour) {
  DataControlLineKeySet set;
  EXPECT_TRUE(set.InsertIfNew("300;5;11/21/2013 10:20:31.1234567;3|SYSTEM|\\a.exe;C:\\x"));
  EXPECT_FALSE(set.InsertIfNew("300;5;11/21/2013 10:20:39.9999999;3|SYSTEM|\\a.exe;C:\\x"));
  EXPECT_TRUE(set.InsertIfNew("300;5;11/21/2013 10:20:41.0000000;3|SYSTEM|\\a.exe;C:\\x"));
  EXPECT_TRUE(set.InsertIfNew("300;5;11/21/2013 10:00:00.0000000;3|WINDOWS|\\explorer.exe;C:\\x"));
  EXPECT_FALSE(set.InsertIfNew("300;5;11/21/2013 10:59:59.9999999;3|windows|\\EXPLORER.EXE;c:\\X"));
  EXPECT_TRUE(set.InsertIfNew("300;5;11/21/2013 11:00:00.0000000;3|WINDOWS|\\explorer.exe;C:\\x"));
  EXPECT_FALSE(set.InsertIfNew("300;5;without a stamp"));
}

TEST(DataControlLineKeySet, TheNewKeyAfterTheLimitEvictsTheOldest400) {
  DataControlLineKeySet set;
  // Every line carries the same stamp, so keys differ only by the trailing number.
  const auto line = [](int i) { return "300;0;1/1/2024 0:0:0.1;" + std::to_string(i); };
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(set.InsertIfNew(line(i)));
  }
  // The 2001st key evicts the 400 oldest, keys 0 to 399, so 399 is new again and 400 is still
  // held.
  EXPECT_TRUE(set.InsertIfNew(line(2000)));
  EXPECT_TRUE(set.InsertIfNew(line(399)));
  EXPECT_FALSE(set.InsertIfNew(line(400)));
}

TEST(DataControlLineKeySet, ProcessSetRemembersOnlyBetweenStartAndStop) {
  const char* line = "300;5;11/21/2013 10:20:31.1;3|SYSTEM|\\a.exe";
  // Stopping first puts the process-wide set in its stopped state whatever earlier tests did;
  // while stopped every keyed line counts as new, but a line without a stamp is still refused.
  StopDataControlLineKeys();
  EXPECT_TRUE(InsertRecordLineKeyIfNew(line));
  EXPECT_TRUE(InsertRecordLineKeyIfNew(line));  // nothing was remembered
  EXPECT_FALSE(InsertRecordLineKeyIfNew("no stamp"));
  StartDataControlLineKeys();
  EXPECT_TRUE(InsertRecordLineKeyIfNew(line));
  EXPECT_FALSE(InsertRecordLineKeyIfNew(line));
  StopDataControlLineKeys();
  StartDataControlLineKeys();  // a new start begins empty
  EXPECT_TRUE(InsertRecordLineKeyIfNew(line));
  // Leaves the process-wide set stopped, as it was found.
  StopDataControlLineKeys();
}

// Time for m_window moves only through m_clock.Advance, so the millisecond gaps below are exact.
class RecentTextWindowTest : public ::testing::Test {
 protected:
  Vexo::Os::ScopedManualClock m_clock;
  RecentTextWindow m_window;
};

// Trace with a 200 ms window: seen at 0, again at 150 (true, refreshed to 150), at 400 the gap is
// 250 (false, recorded), at 599 the gap is 199 (true), at 799 the gap is exactly 200 (false).
TEST_F(RecentTextWindowTest, ASightingIsJudgedAgainstTheLatestOne) {
  EXPECT_FALSE(m_window.CheckAndTouch(u"C:\\a.exe", 200));
  m_clock.Advance(150);
  EXPECT_TRUE(m_window.CheckAndTouch(u"C:\\a.exe", 200));
  m_clock.Advance(250);  // 250 ms after the refreshed sighting
  EXPECT_FALSE(m_window.CheckAndTouch(u"C:\\a.exe", 200));
  m_clock.Advance(199);
  EXPECT_TRUE(m_window.CheckAndTouch(u"c:\\A.EXE", 200));  // texts differing in case share a slot
  m_clock.Advance(200);
  EXPECT_FALSE(m_window.CheckAndTouch(u"C:\\a.exe", 200));  // exactly the window is not within it
}

TEST_F(RecentTextWindowTest, EmptyTextsAreNeverSeenNorRecorded) {
  EXPECT_FALSE(m_window.CheckAndTouch(u"", 4000));
  EXPECT_FALSE(m_window.CheckAndTouch(u"", 4000));
}

// text(i) gives 201 distinct two-letter texts for i from 0 to 200; recording the 201st overwrites
// text(0)'s slot, and recording text(0) again overwrites the next oldest, text(1)'s.
TEST_F(RecentTextWindowTest, The201stDistinctTextOverwritesTheOldestSlot) {
  const auto text = [](int i) {
    return u"text " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
           std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
  };
  for (int i = 0; i <= 200; ++i) {
    ASSERT_FALSE(m_window.CheckAndTouch(text(i), 4000));
  }
  EXPECT_TRUE(m_window.CheckAndTouch(text(200), 4000));
  EXPECT_TRUE(m_window.CheckAndTouch(text(2), 4000));
  EXPECT_FALSE(m_window.CheckAndTouch(text(0), 4000));  // forgotten; now it takes slot 1
  EXPECT_FALSE(m_window.CheckAndTouch(text(1), 4000));
}

// The event window is shared, so it is cleared on entry and exit; the first CheckAndTouch records
// "key" at 0 ms, at 1500 ms SeenWithin2s finds it without refreshing, and at 2100 ms the gap
// exceeds 2000 while a 4000 ms check still matches.
TEST_F(RecentTextWindowTest, SeenWithin2sNeverChangesTheEventWindow) {
  RecentTextWindow& events = RecentTextWindow::EventWindow();
  events.Clear();
  EXPECT_FALSE(RecentTextWindow::SeenWithin2s(u"key"));
  EXPECT_FALSE(events.CheckAndTouch(u"key", 2000));  // the question recorded nothing
  m_clock.Advance(1500);
  EXPECT_TRUE(RecentTextWindow::SeenWithin2s(u"KEY"));
  m_clock.Advance(600);
  EXPECT_FALSE(RecentTextWindow::SeenWithin2s(u"key"));  // not refreshed at 1500 ms
  EXPECT_TRUE(events.CheckAndTouch(u"key", 4000));
  EXPECT_FALSE(RecentTextWindow::SeenWithin2s(u""));
  events.Clear();
  EXPECT_FALSE(RecentTextWindow::SeenWithin2s(u"key"));
}

}  // namespace
