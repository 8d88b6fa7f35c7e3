// The critical-software search on a staged machine: the files the hints of
// item 0x0101201B find (file paths, registry values naming a file or its
// folder, recursive registry search, the 64-bit registry views) and their
// critical-software lines; the thread's schedule on the manual clock (the
// first search, the "Running" report and the log-sink nudges, the modes)
// and a stop from another thread while the thread waits.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "controller/core/monitors/critical_software_search.h"
#include "controller/log/tests/log_test_support.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/text_encoding.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/machine.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;
using Os::HKLM;
using Os::SimMachineBuilder;

// The hints text item and the search mode item (the mode test sets 1 and 2).
constexpr uint32_t kSearchHintsItem = 0x0101201B;
constexpr uint32_t kSearchModeItem = 0x04026010;
// One hour on the manual clock in milliseconds; the schedule test steps through the thread's
// rounds in these units.
constexpr uint64_t kSearchHour = 3'600'000;
// MD5 of "abc" and of "tool".
constexpr char kSearchAbcMd5[] = "900150983cd24fb0d6963f7d28e17f72";
constexpr char kSearchToolMd5[] = "39ab32c5aeb56c9f5ae17f073ce31023";

// Splits on ';' and keeps empty fields: "a;;b" gives "a", "", "b", and text without ';' gives
// itself as one field.
std::vector<std::string> SearchLineFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(';', start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

// One hint element.
std::string SearchHint(const std::string& id, const std::string& file, const std::string& key = {},
                       const std::string& value = {}, const std::string& recursive = {}) {
  // Only non-empty arguments add their element, so an empty id gives a hint with no HintId, which
  // the "dropped" case relies on.
  std::string text = "<CriticalSoftSearchHint>";
  if (!id.empty()) text += "<HintId>" + id + "</HintId>";
  if (!file.empty()) text += "<FileName>" + file + "</FileName>";
  if (!key.empty()) text += "<RegistryPath>" + key + "</RegistryPath>";
  if (!value.empty()) text += "<RegistryValue>" + value + "</RegistryValue>";
  if (!recursive.empty()) text += "<UseRecursiveRegistrySearch>" + recursive + "</UseRecursiveRegistrySearch>";
  return text + "</CriticalSoftSearchHint>";
}

// The hints are wrapped in Root and Hints, and the whole is turned into UTF-16 to be stored as a
// string item.
std::u16string SearchHintsDocument(const std::vector<std::string>& hints) {
  std::string text = "<Root><Hints>";
  for (const auto& hint : hints) text += hint;
  return Utf8ToUtf16(text + "</Hints></Root>");
}

class CriticalSoftwareSearchTest : public LogTest::LogTestBase {
 protected:
  // Machine facts are reset on both sides, so a native machine staged by one test does not carry
  // into the next.
  void SetUp() override {
    LogTestBase::SetUp();
    ResetMachineFactsForTesting();
  }
  void TearDown() override {
    ResetMachineFactsForTesting();
    LogTestBase::TearDown();
  }

  CriticalSoftwareSearchServices Services() {
    CriticalSoftwareSearchServices services;
    // Each service reads the fixture's store and log when called. The sink reports version 2, and
    // the report minute 10 makes each "Running" report wait ten minutes into its hour.
    services.configuration = [this] { return static_cast<IConfigurable*>(store.get()); };
    services.log = [this] { return log.get(); };
    services.timeServicePresent = [] { return true; };
    services.logSink = [](uint32_t* version) {
      *version = 2;
      return LogTest::AgentSink();
    };
    // Counts the clears, which the schedule test expects only after the second search.
    services.clearNameCounts = [this] { ++nameCountClears; };
    services.reportMinute = [] { return 10u; };
    return services;
  }

  // The result fields of the critical-software lines (kind 5) sent so far:
  // everything between the log time and the event time.
  std::vector<std::vector<std::string>> FoundLines() {
    std::vector<std::vector<std::string>> found;
    for (const auto& line : Lines()) {
      std::string text = line.text;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      auto fields = SearchLineFields(text);
      // Only kind 5 lines are kept; each must carry record type 0x667 in its low 12 bits and 16
      // fields.
      if (fields.empty() || fields[0] != "5") continue;
      EXPECT_EQ(line.recordType & 0xFFF, 0x667u);
      EXPECT_EQ(fields.size(), 2u + 12u + 2u) << text;
      // Short lines are already reported by the size check and are skipped so the slice stays
      // inside the fields.
      if (fields.size() < 16) continue;
      found.emplace_back(fields.begin() + 2, fields.begin() + 14);
    }
    return found;
  }

  size_t RunningLines() {
    size_t count = 0;
    for (const auto& line : Lines()) {
      // A "Running" report is a line starting with kind "0;" that holds ";Running;".
      if (line.text.rfind("0;", 0) == 0 && line.text.find(";Running;") != std::string::npos) ++count;
    }
    return count;
  }

  // Atomic because the search thread bumps it while the test thread reads it.
  std::atomic<int> nameCountClears{0};
};

// The lines expected for one file: "0", hint id, MD5, name, path, size, five
// empty version texts (the staged files carry no version resource), binary
// type "0".
std::vector<std::string> SearchExpected(const std::string& hint, const std::string& md5, const std::string& name,
                                        const std::string& path, const std::string& size) {
  // In the C++ literal "\\\\?\\" is the four characters \\?\, so the expected path is the staged
  // path with that prefix; the size field is the file length in bytes.
  return {"0", hint, md5, name, "\\\\?\\" + path, size, "", "", "", "", "", "0"};
}

// Each case stores its own hints and runs one search. The agent is reset first so that the exact
// comparison sees only that case's lines. The cases cover a direct path, a value naming the file,
// a value naming a folder with the file name appended, dedup by first id, recursion only on
// lowercase "true", case-sensitive roots, a bare root and an expanded environment variable.
TEST_F(CriticalSoftwareSearchTest, FindingsAndLines) {
  const std::string abc = "C:\\Apps\\Abc\\abc.exe";
  const std::string vendorKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor";
  const struct Case {
    const char* name;
    std::vector<std::string> hints;
    std::vector<std::vector<std::string>> lines;
  } cases[] = {
      // clang-format off
      {"a file path", {SearchHint("h1", abc)}, {SearchExpected("h1", kSearchAbcMd5, "abc.exe", abc, "3")}},
      {"a file that does not exist", {SearchHint("h1", "C:\\Apps\\Abc\\missing.exe")}, {}},
      {"a hint without an id is dropped", {SearchHint("", abc)}, {}},
      {"a registry value naming the file", {SearchHint("r1", "", vendorKey, "Path")},
       {SearchExpected("r1", kSearchAbcMd5, "abc.exe", abc, "3")}},
      // clang-format on
      {"a registry value naming the folder, with the file name appended",
       {SearchHint("r2", "tool.exe", vendorKey, "Folder")},
       {SearchExpected("r2", kSearchToolMd5, "tool.exe", "C:\\Apps\\Tool\\tool.exe", "4")}},
      {"a missing value", {SearchHint("r3", "", vendorKey, "Nothing")}, {}},
      {"the same file through two hints is reported once, with the first id",
       {SearchHint("first", abc), SearchHint("second", "", vendorKey, "Path")},
       {SearchExpected("first", kSearchAbcMd5, "abc.exe", abc, "3")}},
      {"a recursive search finds the value in a subkey",
       {SearchHint("rec", "", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Deep", "Path", "true")},
       {SearchExpected("rec", kSearchToolMd5, "tool.exe", "C:\\Apps\\Tool\\tool.exe", "4")}},
      {"\"True\" is not \"true\": no recursion",
       // clang-format off
       {SearchHint("rec", "", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Deep", "Path", "True")}, {}},
      {"a root written in lower case matches no root", {SearchHint("lc", "", "hkey_local_machine\\SOFTWARE\\Vendor", "Path")},
       {}},
      {"a root without a key", {SearchHint("bare", "", "HKEY_LOCAL_MACHINE\\", "Path")}, {}},
      {"an environment variable", {SearchHint("env", "%SystemDrive%\\Apps\\Abc\\abc.exe")},
       {SearchExpected("env", kSearchAbcMd5, "abc.exe", abc, "3")}},
      // clang-format on
  };
  SimMachineBuilder builder;
  // Contents "abc" and "tool" give the sizes 3 and 4 and the two MD5 constants; the value under
  // Deep\One\Two is reachable only by recursive search from Deep.
  builder.File(u"C:\\Apps\\Abc\\abc.exe", "abc")
      .File(u"C:\\Apps\\Tool\\tool.exe", "tool")
      .RegValue(HKLM, u"SOFTWARE\\Vendor", u"Path", u"C:\\Apps\\Abc\\abc.exe")
      .RegValue(HKLM, u"SOFTWARE\\Vendor", u"Folder", u"C:\\Apps\\Tool")
      .RegValue(HKLM, u"SOFTWARE\\Deep\\One\\Two", u"Path", u"C:\\Apps\\Tool\\tool.exe");
  auto machine = builder.Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent::ResetAgentForTesting();
    store->Set<std::u16string>(kSearchHintsItem, SearchHintsDocument(c.hints));
    CriticalSoftwareSearch search(Services());
    search.RunCriticalSoftwareSearch();
    EXPECT_EQ(FoundLines(), c.lines);
  }
}

// A Windows image staged with the given optional-header magic.
std::string SearchImage(uint16_t magic) {
  // Lays out a minimal image per the PE format: "MZ", the header offset 0x80 at 0x3C, the "PE\0\0"
  // signature at 0x80, and the two magic bytes little-endian at 0x80 + 24, the start of the
  // optional header after the 4-byte signature and 20-byte file header.
  std::string image(0x100, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  image[0x3C] = static_cast<char>(0x80);
  image.replace(0x80, 4, std::string("PE\0\0", 4));
  image[0x80 + 24] = static_cast<char>(magic & 0xFF);
  image[0x80 + 25] = static_cast<char>(magic >> 8);
  return image;
}

TEST_F(CriticalSoftwareSearchTest, BinaryTypeOfTheFoundFiles) {
  auto machine = SimMachineBuilder()
                     .File(u"C:\\Apps\\x86.exe", SearchImage(0x10B))
                     .File(u"C:\\Apps\\x64.exe", SearchImage(0x20B))
                     .File(u"C:\\Apps\\data.bin", "abc")
                     .Install();
  store->Set<std::u16string>(kSearchHintsItem, SearchHintsDocument({SearchHint("a", "C:\\Apps\\x86.exe"),
                                                                    SearchHint("b", "C:\\Apps\\x64.exe"),
                                                                    SearchHint("c", "C:\\Apps\\data.bin")}));
  CriticalSoftwareSearch search(Services());
  search.RunCriticalSoftwareSearch();
  std::vector<std::pair<std::string, std::string>> types;
  for (const auto& fields : FoundLines()) types.emplace_back(fields[3], fields.back());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"x86.exe", "1"}, {"x64.exe", "2"}, {"data.bin", "0"}};
  EXPECT_EQ(types, expected);
}

TEST_F(CriticalSoftwareSearchTest, MissingOrMalformedHintsFindNothing) {
  auto machine = SimMachineBuilder().File(u"C:\\Apps\\Abc\\abc.exe", "abc").Install();
  // An empty text, an unclosed document, and Hints that are not directly under the root; together
  // with the missing item, none may yield a line, even on the same search object.
  const std::u16string documents[] = {u"", u"<Root><Hints>",
                                      u"<Root><Other>" + SearchHintsDocument({}) + u"</Other></Root>"};
  CriticalSoftwareSearch search(Services());
  search.RunCriticalSoftwareSearch();  // no item at all
  for (const auto& document : documents) {
    store->Set<std::u16string>(kSearchHintsItem, document);
    search.RunCriticalSoftwareSearch();
  }
  EXPECT_TRUE(FoundLines().empty());
}

TEST_F(CriticalSoftwareSearchTest, SixtyFourBitMachineSearchesTheRedirectedViews) {
  // 0x8664 stages a 64-bit native machine. The SOFTWARE hint then reports the native key's file
  // and then the WOW6432Node copy's, both under its id, while the SYSTEM hint yields its one file.
  auto machine = SimMachineBuilder()
                     .NativeMachine(0x8664)
                     .File(u"C:\\Apps\\One\\one.exe", "abc")
                     .File(u"C:\\Apps\\Two\\two.exe", "tool")
                     .File(u"C:\\Apps\\Sys\\sys.exe", "abc")
                     .RegValue(HKLM, u"SOFTWARE\\Vendor", u"Path", u"C:\\Apps\\One\\one.exe")
                     .RegValue(HKLM, u"SOFTWARE\\WOW6432Node\\Vendor", u"Path", u"C:\\Apps\\Two\\two.exe")
                     .RegValue(HKLM, u"SYSTEM\\Vendor", u"Path", u"C:\\Apps\\Sys\\sys.exe")
                     .Install();
  store->Set<std::u16string>(
      kSearchHintsItem, SearchHintsDocument({SearchHint("soft", "", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Path"),
                                             SearchHint("sys", "", "HKEY_LOCAL_MACHINE\\SYSTEM\\Vendor", "Path")}));
  CriticalSoftwareSearch search(Services());
  search.RunCriticalSoftwareSearch();
  const std::vector<std::vector<std::string>> expected = {
      SearchExpected("soft", kSearchAbcMd5, "one.exe", "C:\\Apps\\One\\one.exe", "3"),
      SearchExpected("soft", kSearchToolMd5, "two.exe", "C:\\Apps\\Two\\two.exe", "4"),
      SearchExpected("sys", kSearchAbcMd5, "sys.exe", "C:\\Apps\\Sys\\sys.exe", "3"),
  };
  EXPECT_EQ(FoundLines(), expected);
}

TEST_F(CriticalSoftwareSearchTest, HintFieldsAndFormat) {
  SoftSearchContext context;
  const std::string twice =
      "<R><Hints><CriticalSoftSearchHint><HintId>a</HintId><HintId>b</HintId><Other>x</Other>"
      "<RegValueContainsFileName>true</RegValueContainsFileName></CriticalSoftSearchHint></Hints>"
      "<Hints><CriticalSoftSearchHint><HintId>c</HintId></CriticalSoftSearchHint></Hints></R>";
  // The second Hints element is read too; a repeated HintId keeps the last ("b"), unknown elements
  // are ignored, and RegValueContainsFileName stays false unless set.
  ASSERT_TRUE(ParseSoftSearchHints(context, twice));
  ASSERT_EQ(context.hints.size(), 2u);
  EXPECT_EQ(context.hints[0].HintId, u"b");
  EXPECT_TRUE(context.hints[0].RegValueContainsFileName);
  EXPECT_EQ(context.hints[1].HintId, u"c");
  EXPECT_FALSE(context.hints[1].RegValueContainsFileName);

  SoftSearchResult result;
  result.hintId = u"h";
  result.md5 = u"m";
  result.binaryType = u"2";
  // All twelve fields are always written, so unset ones leave empty runs between the separators.
  EXPECT_EQ(FormatSoftSearchResult(result), u"0;h;m;;;;;;;;;2");
}

class CriticalSoftwareThreadTest : public CriticalSoftwareSearchTest {
 protected:
  // Waits end only when the test advances this clock, which makes the thread's schedule
  // deterministic.
  Os::ScopedManualClock clock;
};

// The first search at once; the report in the second hour at its minute,
// with the nudge and the delivery request; the next search 24 hours after
// the first, with the name counts emptied.
TEST_F(CriticalSoftwareThreadTest, ScheduleOfSearchesAndReports) {
  auto machine = SimMachineBuilder().File(u"C:\\Apps\\Abc\\abc.exe", "abc").Install();
  store->Set<std::u16string>(kSearchHintsItem, SearchHintsDocument({SearchHint("h1", "C:\\Apps\\Abc\\abc.exe")}));
  CriticalSoftwareSearch search(Services());
  search.StartCriticalSoftwareSearch();
  // One waiter means the thread has finished its first search and is sleeping toward the next
  // round.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(FoundLines().size(), 1u);
  EXPECT_EQ(RunningLines(), 0u);
  EXPECT_EQ(Agent::NudgeCount(), 0u);
  // Each step moves the clock and then waits until the woken thread is waiting again, so checks
  // see the settled state.
  auto advance = [this](uint64_t ms) {
    clock.Advance(ms);
    ASSERT_TRUE(clock.Manual().AwaitWokenWaiting());
  };
  advance(kSearchHour);  // round 2 starts: the report waits its 10 minutes
  EXPECT_EQ(RunningLines(), 0u);
  // Ten minutes into round 2 the report minute is reached: one "Running" line and one nudge.
  advance(10 * 60'000);
  EXPECT_EQ(RunningLines(), 1u);
  EXPECT_EQ(Agent::NudgeCount(), 1u);
  advance(50 * 60'000);                                        // round 3
  // 50 minutes finish round 2, and six more hours reach round 9, which holds the next report.
  for (int hour = 3; hour <= 8; ++hour) advance(kSearchHour);  // rounds 4..9: the next report is in round 9
  EXPECT_EQ(RunningLines(), 1u);
  advance(10 * 60'000);
  EXPECT_EQ(RunningLines(), 2u);
  EXPECT_EQ(FoundLines().size(), 1u);
  EXPECT_EQ(nameCountClears.load(), 0);
  // Round 25 begins 24 hours after the first: the second search.
  // In 10-minute steps, so that the later reports' waits end on time.
  for (uint64_t elapsed = 8 * kSearchHour + 10 * 60'000; elapsed < 24 * kSearchHour; elapsed += 10 * 60'000) {
    EXPECT_EQ(FoundLines().size(), 1u);
    advance(10 * 60'000);
  }
  EXPECT_EQ(RunningLines(), 4u);  // rounds 2, 9, 16 and 23
  EXPECT_EQ(FoundLines().size(), 2u);
  EXPECT_EQ(nameCountClears.load(), 1);
  search.Stop();
}

// Mode 1: no search and no log-sink calls, but "Running" still written;
// mode 2: the thread ends at once.
TEST_F(CriticalSoftwareThreadTest, ModesOneAndTwo) {
  // Mode 1 is checked on a first object inside the block; mode 2 then gets a new object.
  auto machine = SimMachineBuilder().File(u"C:\\Apps\\Abc\\abc.exe", "abc").Install();
  store->Set<std::u16string>(kSearchHintsItem, SearchHintsDocument({SearchHint("h1", "C:\\Apps\\Abc\\abc.exe")}));
  store->Set<uint32_t>(kSearchModeItem, 1);
  {
    CriticalSoftwareSearch search(Services());
    search.StartCriticalSoftwareSearch();
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(kSearchHour);
    ASSERT_TRUE(clock.Manual().AwaitWokenWaiting());
    clock.Advance(10 * 60'000);
    ASSERT_TRUE(clock.Manual().AwaitWokenWaiting());
    // After an hour and ten minutes, mode 1 has written the report while finding nothing, nudging
    // nothing and requesting no delivery.
    EXPECT_EQ(RunningLines(), 1u);
    EXPECT_TRUE(FoundLines().empty());
    EXPECT_EQ(Agent::NudgeCount(), 0u);
    EXPECT_TRUE(Agent::DeliveryRequests().empty());
  }
  store->Set<uint32_t>(kSearchModeItem, 2);
  CriticalSoftwareSearch search(Services());
  search.StartCriticalSoftwareSearch();
  search.Stop();  // returns: the thread ended without waiting
  // No waiter remains, so the mode 2 thread never reached a wait.
  EXPECT_EQ(clock.Manual().WaiterCount(), 0u);
}

// A stop from another thread while the search thread waits (within an hour
// and within the report's minute) ends the thread promptly; the object's
// end after it, and a second stop, do nothing more.
TEST_F(CriticalSoftwareThreadTest, StopWhileTheThreadWaits) {
  auto machine = SimMachineBuilder().Install();
  // Stops once before the first hour and once in the second hour, where the thread waits for the
  // report minute.
  for (const uint64_t before : {uint64_t{0}, kSearchHour}) {
    SCOPED_TRACE(before);
    CriticalSoftwareSearch search(Services());
    search.StartCriticalSoftwareSearch();
    ASSERT_TRUE(clock.AwaitWaiters(1));
    if (before != 0) {
      clock.Advance(before);
      ASSERT_TRUE(clock.Manual().AwaitWokenWaiting());
    }
    // Joining the stopper proves that Stop returned while the thread was waiting.
    std::thread stopper([&search] { search.Stop(); });
    stopper.join();
    EXPECT_EQ(clock.Manual().WaiterCount(), 0u);
    // A start after the stop registers no waiter, so no thread runs; the final Stop must then
    // return without effect.
    search.StartCriticalSoftwareSearch();  // after the stop: nothing starts
    EXPECT_EQ(clock.Manual().WaiterCount(), 0u);
    search.Stop();
  }
}

}  // namespace
