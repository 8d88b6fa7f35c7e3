#include "ioa/engine/path_component_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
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

// Many more paths than the tree keeps at hand, looked up in one order and
// again in another: each text keeps its key, and different texts have
// different keys, also where they differ only in a folder or a prefix.
TEST(PathComponentTreeTest, KeysFollowTheTextsWhateverTheOrderOfLookups) {
  const std::u16string_view parts[] = {u"C:", u"\\\\?\\C:", u"\\??\\UNC", u"", u"a", u"b", u"ab", u"x.y"};
  std::vector<std::u16string> paths;
  for (const std::u16string_view first : parts) {
    for (const std::u16string_view second : parts) {
      for (const std::u16string_view third : parts) {
        for (const std::u16string_view fourth : parts) {
          std::u16string path(first);
          for (const std::u16string_view part : {second, third, fourth}) path.append(u"\\").append(part);
          paths.push_back(path);
          paths.push_back(path.substr(0, path.size() - fourth.size()));  // a trailing backslash
          paths.push_back(std::u16string(fourth) + u"\\" + std::u16string(first));
        }
      }
    }
  }
  std::map<std::u16string, FileKey> keys;
  for (const std::u16string& path : paths) {
    const FileKey key = FindOrAddPathNode(path);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(keys.try_emplace(path, key).first->second, key);
  }
  std::set<FileKey> distinct;
  for (const auto& [path, key] : keys) distinct.insert(key);
  EXPECT_EQ(distinct.size(), keys.size());
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) EXPECT_EQ(FindOrAddPathNode(*path), keys.at(*path));
}

}  // namespace
}  // namespace Vexo::Ioa
