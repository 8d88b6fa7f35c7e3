// The file rules: the no-delete extensions published to the filter, the
// exclusions document, the folder macros, the exclusion test, and the test
// running while a configuration change rebuilds the entries (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ioa/engine/file_rule_exclusions.h"
#include "ioa/engine/tests/monitoring_rules_fakes.h"

namespace Vexo::Ioa {
namespace {

using namespace Testing;
using Strings = std::vector<std::string>;
using ExclusionTexts = std::vector<std::u16string>;

// Stands in for the lookups the rules call: it reports process history from a flag, records every
// path it is asked to canonicalize along with the last token and key, and returns the canonical
// text only for paths containing "\Temp\".
class FakeLookups final : public IFileRulesLookups {
 public:
  bool ProcessHistoryPresent() override { return processHistory; }
  std::u16string CanonicalizePathWithKey(std::u16string_view path, uint32_t token, uint64_t key) override {
    asked.emplace_back(path);
    lastToken = token;
    lastKey = key;
    // Only the temporary folder has a canonical token here.
    return path.find(u"\\Temp\\") != std::u16string_view::npos ? canonical : std::u16string();
  }
  // True by default, so macro paths are tried unless a test turns history off.
  bool processHistory = true;
  std::u16string canonical;
  std::vector<std::u16string> asked;
  uint32_t lastToken = 0;
  uint64_t lastKey = 0;
};

// Wraps an exclusions body in a full document whose version defaults to "3"; for example,
// Exclusions(u"<X/>") gives
// "<FileRules><Version>3</Version><Exclusions><X/></Exclusions></FileRules>", which is why
// ExclusionTest expects Version() to be 3.
std::u16string Exclusions(std::u16string_view body, std::u16string_view version = u"3") {
  return u"<FileRules><Version>" + std::u16string(version) + u"</Version><Exclusions>" + std::u16string(body) +
         u"</Exclusions></FileRules>";
}

// Members are built in declaration order, so the configuration, variables and lookups exist before
// rules is constructed over them.
class FileRulesTest : public ::testing::Test {
 protected:
  FakeRulesConfiguration configuration;
  RecordingVariables variables;
  FakeLookups lookups;
  CFileRules rules{configuration, variables, lookups};
};

// Load publishes a clear followed by one add per extension, dropping at most one leading dot, so
// "..x" is published as ".x".
TEST_F(FileRulesTest, NoDeleteExtensionsArePublishedWithoutOneLeadingDot) {
  configuration.noDeleteExtensions = ExclusionTexts{u".exe", u"dll", u"..x"};
  rules.Load();
  EXPECT_EQ(variables.Taken(), (Strings{"clear IOA_NOPE_DELETE_EXTENSIONS", "add IOA_NOPE_DELETE_EXTENSIONS exe",
                                        "add IOA_NOPE_DELETE_EXTENSIONS dll", "add IOA_NOPE_DELETE_EXTENSIONS .x"}));
  rules.Load();  // loaded once
  EXPECT_TRUE(variables.Taken().empty());

  configuration.noDeleteExtensions = ExclusionTexts{u"js"};
  rules.OnConfigChanged(kItemNoDeleteExtensions);
  EXPECT_EQ(variables.Taken(), (Strings{"clear IOA_NOPE_DELETE_EXTENSIONS", "add IOA_NOPE_DELETE_EXTENSIONS js"}));
  configuration.noDeleteExtensions.reset();  // unreadable: cleared, nothing added
  rules.OnConfigChanged(kItemNoDeleteExtensions);
  EXPECT_EQ(variables.Taken(), Strings{"clear IOA_NOPE_DELETE_EXTENSIONS"});

  // Clearing publishes the clear and leaves the rules unloaded, so a later configuration change is
  // ignored.
  rules.ClearNoDeleteExtensions();
  EXPECT_EQ(variables.Taken(), Strings{"clear IOA_NOPE_DELETE_EXTENSIONS"});
  EXPECT_FALSE(rules.IsLoaded());
  rules.OnConfigChanged(kItemNoDeleteExtensions);  // not loaded: nothing
  EXPECT_TRUE(variables.Taken().empty());
}

// The path matches both the tmp extension and the C:\T prefix, so the false result at the end
// comes only from the rules being off.
TEST_F(FileRulesTest, NothingHappensWhileTheRulesAreOff) {
  configuration.enabled = false;
  configuration.noDeleteExtensions = ExclusionTexts{u"exe"};
  configuration.exclusionsXml = Exclusions(u"<Extensions>tmp</Extensions><Paths>C:\\T</Paths>");
  rules.Load();
  rules.OnConfigChanged(kItemFileRuleExclusions);
  EXPECT_TRUE(variables.Taken().empty());
  EXPECT_FALSE(rules.IsLoaded());
  EXPECT_FALSE(rules.IsExcluded(u"C:\\T\\a.tmp", 1, 0));
}

// C:\b is the only plain path; the other paths go to macroPaths in their input order. Only the
// exact upper-case macro text is rewritten, and it is rewritten at every place it appears, so
// "%APPDATA%\z\%APPDATA%" becomes "3|APPDATA|\z\3|APPDATA|".
TEST(FileRuleMacros, PathsSortedByFolderMacro) {
  const ExclusionEntry entry = ExpandPathMacros({u"tmp"}, {u"%TEMP%\\a", u"C:\\b", u"%temp%\\x", u"%LocalAppData%\\y",
                                                           u"%APPDATA%\\z\\%APPDATA%"});
  EXPECT_EQ(entry.plainPaths, ExclusionTexts{u"C:\\b"});
  // %temp% starts with the macro ignoring case but holds no "%TEMP%": kept as it is.
  EXPECT_EQ(entry.macroPaths,
            (ExclusionTexts{u"3|TEMP|\\a", u"%temp%\\x", u"%LocalAppData%\\y", u"3|APPDATA|\\z\\3|APPDATA|"}));
}

// Each match is consumed before the scan goes on, so "%TEMP%%TEM%TEMP%%" reads as "%TEMP%",
// "%TEM", "%TEMP%", "%" and becomes "3|TEMP|%TEM3|TEMP|%". Lower-case and unterminated macros are
// left as they are.
TEST(FileRuleMacros, EveryOccurrenceIsReplacedLeftToRight) {
  std::u16string many;
  std::u16string manyReplaced;
  // The 20000 copies give 120000 characters in and 140000 out, which checks that long input is
  // fully replaced.
  for (int i = 0; i < 20000; ++i) {
    many += u"%TEMP%";
    manyReplaced += u"3|TEMP|";
  }
  const ExclusionEntry entry =
      ExpandPathMacros({u"js"}, {u"%TEMP%%TEMP%x%TEMP%", u"%TEMP%%TEM%TEMP%%", u"%TEMP%\\%temp%\\%TEMP", many});
  EXPECT_EQ(entry.macroPaths, (ExclusionTexts{u"3|TEMP|3|TEMP|x3|TEMP|", u"3|TEMP|%TEM3|TEMP|%",
                                              u"3|TEMP|\\%temp%\\%TEMP", manyReplaced}));
}

// An entry comes from an Extensions element directly followed by a Paths element. A Paths element
// with anything else before it yields an entry with no extensions. Entries are read only after a
// nonzero Version, and a document that fails to parse reports version 0 with no entries, even if a
// Version was already read.
TEST(FileRuleDocument, EntriesFromTheDocument) {
  struct Case {
    const char* name;
    std::string xml;
    uint32_t version;
    std::vector<std::pair<std::set<std::u16string>, ExclusionTexts>> entries;  // extensions, plain paths
  };
  const Case cases[] = {
      {"pairs",
       "<R><Version>2</Version><Exclusions><Extensions>tmp,log</Extensions><Paths>C:\\A;C:\\B</Paths>"
       "<Extensions>bak</Extensions><Paths>D:\\</Paths></Exclusions></R>",
       2,
       {{{u"tmp", u"log"}, {u"C:\\A", u"C:\\B"}}, {{u"bak"}, {u"D:\\"}}}},
      {"version after exclusions",
       "<R><Exclusions><Extensions>tmp</Extensions><Paths>C:\\A</Paths></Exclusions>"
       "<Version>2</Version></R>",
       2,
       {}},
      {"version 0",
       "<R><Version>0</Version><Exclusions><Extensions>tmp</Extensions><Paths>C:\\A</Paths>"
       "</Exclusions></R>",
       0,
       {}},
      {"text between",
       "<R><Version>1</Version><Exclusions><Extensions>tmp</Extensions>\n<Paths>C:\\A</Paths>"
       "</Exclusions></R>",
       1,
       {{{}, {u"C:\\A"}}}},
      {"empty items dropped",
       "<R><Version>1</Version><Exclusions><Extensions>tmp,,</Extensions>"
       "<Paths>;C:\\A;;C:\\B;</Paths></Exclusions></R>",
       1,
       {{{u"tmp"}, {u"C:\\A", u"C:\\B"}}}},
      {"other children",
       "<R><Version>1</Version><Exclusions><Extensions>a</Extensions><X/><Paths>C:\\A</Paths>"
       "<Paths>C:\\B</Paths></Exclusions></R>",
       1,
       {{{}, {u"C:\\A"}}, {{}, {u"C:\\B"}}}},
      {"malformed", "<R><Version>1</Version><Exclusions>", 0, {}},
  };
  // Each expectation streams the case name so a failure identifies the case. The ASSERT on the
  // size returns from the test before any out-of-range index, which also skips the remaining
  // cases.
  for (const Case& c : cases) {
    const ParsedExclusions parsed = ParseFileRulesXml(c.xml);
    EXPECT_EQ(parsed.version, c.version) << c.name;
    ASSERT_EQ(parsed.entries.size(), c.entries.size()) << c.name;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(parsed.entries[i].extensions, c.entries[i].first) << c.name;
      EXPECT_EQ(parsed.entries[i].plainPaths, c.entries[i].second) << c.name;
    }
  }
}

TEST_F(FileRulesTest, ExclusionTest) {
  configuration.exclusionsXml =
      Exclusions(u"<Extensions>tmp,LOG</Extensions><Paths>C:\\Build\\;C:\\Data\\*\\cache;%TEMP%\\setup*</Paths>");
  // Any path containing "\Temp\" canonicalizes to this text, which matches the expanded pattern
  // "3|TEMP|\setup*".
  lookups.canonical = u"3|TEMP|\\setup-42\\x.tmp";
  rules.Load();
  EXPECT_EQ(rules.Version(), 3u);
  struct Case {
    std::u16string_view path;
    bool expected;
  };
  const Case cases[] = {
      // clang-format off
      {u"c:\\build\\obj\\a.tmp", true},        // prefix, ignoring case
      {u"C:\\Data\\x\\cache\\f.tmp", true},    // wildcard, may end early
      {u"C:\\Data\\x\\other\\f.tmp", false},
      {u"C:\\Build\\a.TMP", false},            // extensions compare exactly
      {u"C:\\Build\\a.LOG", true},
      {u"C:\\Users\\u\\AppData\\Local\\Temp\\setup-42\\x.tmp", true},  // through the canonical text
      // clang-format on
  };
  // The second argument reaches the lookup as the key and the third as the token, as the next two
  // checks show.
  for (const Case& c : cases) EXPECT_EQ(rules.IsExcluded(c.path, 77, 5), c.expected) << Text::Utf16ToUtf8(c.path);
  EXPECT_EQ(lookups.lastKey, 77u);
  EXPECT_EQ(lookups.lastToken, 5u);

  lookups.processHistory = false;  // no process history: macro paths are not tried
  lookups.asked.clear();
  EXPECT_FALSE(rules.IsExcluded(u"C:\\Users\\u\\AppData\\Local\\Temp\\setup-42\\x.tmp", 77, 5));
  // An empty list shows that the lookup was never called.
  EXPECT_TRUE(lookups.asked.empty());
  lookups.processHistory = true;
  lookups.canonical.clear();  // no canonizer
  EXPECT_FALSE(rules.IsExcluded(u"C:\\Users\\u\\AppData\\Local\\Temp\\setup-42\\x.tmp", 77, 5));
}

// The trailing ";" makes an empty path item, which is dropped rather than becoming an empty prefix
// that every path would match.
TEST_F(FileRulesTest, TrailingSeparatorDoesNotExcludeEveryFile) {
  configuration.exclusionsXml = Exclusions(u"<Extensions>exe</Extensions><Paths>C:\\Tools\\;</Paths>");
  rules.Load();
  EXPECT_TRUE(rules.IsExcluded(u"C:\\Tools\\a.exe", 1, 0));
  EXPECT_FALSE(rules.IsExcluded(u"C:\\Windows\\a.exe", 1, 0));
}

// A configuration change replaces the whole set of entries, and Version() follows the new
// document.
TEST_F(FileRulesTest, ConfigurationChangeReplacesTheExclusions) {
  configuration.exclusionsXml = Exclusions(u"<Extensions>tmp</Extensions><Paths>C:\\A\\</Paths>");
  rules.Load();
  EXPECT_TRUE(rules.IsExcluded(u"C:\\A\\x.tmp", 1, 0));
  configuration.SetExclusionsXml(Exclusions(u"<Extensions>tmp</Extensions><Paths>C:\\B\\</Paths>", u"4"));
  rules.OnConfigChanged(kItemFileRuleExclusions);
  EXPECT_FALSE(rules.IsExcluded(u"C:\\A\\x.tmp", 1, 0));
  EXPECT_TRUE(rules.IsExcluded(u"C:\\B\\x.tmp", 1, 0));
  EXPECT_EQ(rules.Version(), 4u);
  configuration.SetExclusionsXml(u"<not xml");  // a malformed document leaves no entries
  rules.OnConfigChanged(kItemFileRuleExclusions);
  EXPECT_FALSE(rules.IsExcluded(u"C:\\B\\x.tmp", 1, 0));
  EXPECT_EQ(rules.Version(), 0u);
}

// Exclusion tests on several threads while configuration changes rebuild
// the entries: each test reads one whole set of entries.
TEST_F(FileRulesTest, ExclusionTestsWhileTheEntriesAreRebuilt) {
  // Both documents carry version 3 and differ only in their paths, so every complete set of
  // entries excludes exactly one of the two probes.
  const std::u16string a = Exclusions(u"<Extensions>tmp</Extensions><Paths>C:\\A\\;C:\\A2\\</Paths>");
  const std::u16string b = Exclusions(u"<Extensions>tmp</Extensions><Paths>C:\\B\\;C:\\B2\\</Paths>");
  configuration.exclusionsXml = a;
  rules.Load();
  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> readers;
  // The three readers share rules, done and inconsistent by reference with the writer loop below.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const bool inA = rules.IsExcluded(u"C:\\A\\x.tmp", 1, 0);
        const bool inB = rules.IsExcluded(u"C:\\B\\x.tmp", 1, 0);
        // Two calls can see different sets, so missing both probes alone proves nothing. Missing
        // both while Version() reads 0 is counted as having seen a set with no entries.
        if (!inA && !inB && rules.Version() == 0) inconsistent.fetch_add(1);
      }
    });
  }
  // The writer alternates the documents 200 times, starting with b and ending with a.
  for (int i = 0; i < 200; ++i) {
    configuration.SetExclusionsXml(i % 2 == 0 ? b : a);
    rules.OnConfigChanged(kItemFileRuleExclusions);
  }
  // The stop flag is set only after every change has been made, and the readers are joined before
  // the count is read.
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
}  // namespace Vexo::Ioa
