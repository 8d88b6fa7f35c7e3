// Helpers of the canonizer's callers: decanonized path lists, path-pattern
// lists and the reverse name lookup.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "canonizer_test_support.h"
#include "controller/util/paths/canonical_path_lists.h"
#include "controller/util/paths/canonizer.h"

namespace UtilTest {
namespace {

using Vexo::Controller::DecanonizePathList;
using Vexo::Controller::MatchesPathSpecList;

class CanonicalPathListsTest : public CanonizerTestBase {
 protected:
  void TearDown() override {
    Vexo::Controller::DestroyCanonizer();
    CanonizerTestBase::TearDown();
  }
};

TEST_F(CanonicalPathListsTest, ListsAreDecanonicalizedForTheUnknownUser) {
  auto machine = CanonizerMachine().Install();
  const std::vector<std::u16string> source = {u"%SystemRoot%\\x", u"", u"D:\\plain"};
  std::vector<std::u16string> destination = {u"stale"};
  std::mutex lock;
  DecanonizePathList(source, destination, &lock);  // without a canonizer: copied
  EXPECT_EQ(destination, (std::vector<std::u16string>{u"%SystemRoot%\\x", u"D:\\plain"}));
  Vexo::Controller::CreateCanonizer(nullptr, nullptr);
  DecanonizePathList(source, destination, nullptr);
  EXPECT_EQ(destination, (std::vector<std::u16string>{u"C:\\Windows\\x", u"D:\\plain"}));
}

TEST_F(CanonicalPathListsTest, PathSpecPatternsAreFoldersInExtendedForm) {
  auto machine = CanonizerMachine().Install();
  Vexo::Controller::CreateCanonizer(nullptr, nullptr);
  CSyncElement lock;
  const std::vector<std::u16string> patterns = {u"C:\\Tools", u"%SystemRoot%\\Temp\\", u"D:\\x\\logs*"};
  struct Case {
    const char16_t* path;
    bool matches;
  };
  const Case cases[] = {
      {u"\\\\?\\C:\\Tools\\a.exe", true},
      {u"\\\\?\\C:\\tools\\sub\\a.exe", true},
      {u"\\\\?\\C:\\ToolsX\\a.exe", false},
      {u"C:\\Tools\\a.exe", false},  // patterns are in extended-length form
      // A variable pattern is not in extended-length form when it is made
      // one, so it matches the plain path it expands to.
      {u"\\\\?\\C:\\Windows\\Temp\\t.tmp", false},
      {u"C:\\Windows\\Temp\\t.tmp", true},
      // A pattern ending with '*' is taken as it is.
      {u"\\\\?\\D:\\x\\logs.txt", true},
      {u"\\\\?\\D:\\x\\logs2\\a", true},
      {u"\\\\?\\D:\\x\\a.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesPathSpecList(c.path, patterns, &lock, u"<unknown>\\<unknown>"), c.matches)
        << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
  }
  EXPECT_FALSE(MatchesPathSpecList(u"\\\\?\\C:\\Tools\\a.exe", {}, nullptr, u""));
}

TEST_F(CanonicalPathListsTest, ReverseLookupAsksTheResolverForANameOnly) {
  auto machine = CanonizerMachine().HostName(u"192.168.1.30", u"fileserver.corp.example").Install();
  std::u16string name;
  EXPECT_TRUE(Vexo::Controller::ReverseLookupAddress(u"192.168.1.30", name));
  EXPECT_EQ(name, u"fileserver.corp.example");
  name.clear();
  EXPECT_FALSE(Vexo::Controller::ReverseLookupAddress(u"192.168.1.31", name));
  EXPECT_FALSE(Vexo::Controller::ReverseLookupAddress(u"fileserver", name));
  EXPECT_EQ(name, u"");
}

}  // namespace
}  // namespace UtilTest
