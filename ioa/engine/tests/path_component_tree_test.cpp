#include "ioa/engine/path_component_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vexo::Ioa {
namespace {

using Components = std::vector<std::u16string_view>;

TEST(PathComponentTreeTest, SplitsFromTheFileNameToTheHead) {
  struct Case {
    std::u16string_view path;
    Components components;
  };
  const Case cases[] = {
      {u"\\\\?\\C:\\dir\\file", {u"file", u"dir", u"\\\\?\\C:"}},
      {u"\\??\\C:\\a", {u"a", u"\\??\\C:"}},
      {u"C:\\dir\\", {u"", u"dir", u"C:"}},
      {u"file", {u"file"}},
      {u"\\\\?\\", {u"\\\\?\\"}},
      {u"\\file", {u"file", u""}},
      // The UNC prefixes also begin with "\\?\", which takes them: UNC stays
      // with the head.
      {u"\\\\?\\UNC\\server\\share\\x", {u"x", u"share", u"server", u"\\\\?\\UNC"}},
      {u"\\\\server\\share", {u"share", u"server", u"", u""}},
      {u"", {u""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitPathComponents(c.path), c.components) << std::string(c.path.begin(), c.path.end());
  }
}

TEST(PathComponentTreeTest, TheSamePathTextGivesTheSameKey) {
  const FileKey key = FindOrAddPathNode(u"C:\\Windows\\System32\\cmd.exe");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(FindOrAddPathNode(std::u16string(u"C:\\Windows\\System32\\cmd.exe")), key);
  // Exact comparison: case and prefix make other files.
  EXPECT_NE(FindOrAddPathNode(u"C:\\WINDOWS\\System32\\cmd.exe"), key);
  EXPECT_NE(FindOrAddPathNode(u"\\\\?\\C:\\Windows\\System32\\cmd.exe"), key);
  EXPECT_NE(FindOrAddPathNode(u"C:\\Windows\\System32\\cmd.exe\\"), key);
  EXPECT_NE(FindOrAddPathNode(u"C:\\Windows\\cmd.exe"), key);
  // The empty path is one empty component: a file like any other.
  const FileKey empty = FindOrAddPathNode(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(FindOrAddPathNode(std::u16string()), empty);
  EXPECT_NE(FindOrAddPathNode(u"\\"), empty);
}

}  // namespace
}  // namespace Vexo::Ioa
