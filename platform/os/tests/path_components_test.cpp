/*
 * Tests PathComponents, a list of names that keeps up to kInline of them in place and the rest
 * elsewhere. The single test builds lists on both sides of that limit and puts each through ranged
 * replacement, appending, erasing from the front, copying, moving and shrinking. After each step
 * it compares the list with a std::vector of views that was changed the same way.
 */
#include "platform/os/path_components.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vexo::Os::Detail {
namespace {

// Pushes each name in order. The literals passed here live for the whole program, so whatever the
// list keeps of them stays valid.
PathComponents Names(std::initializer_list<std::u16string_view> names) {
  PathComponents components;
  for (std::u16string_view name : names) components.push_back(name);
  return components;
}

// Copies the names out into a std::vector so that gtest can compare them with an expected vector
// and print both on failure.
std::vector<std::u16string_view> Held(const PathComponents& components) {
  return std::vector<std::u16string_view>(components.begin(), components.end());
}

// Names held in place and, past the room in place, on the heap: replaced in
// the middle, at the front and at the end, copied and moved.
TEST(PathComponentsTest, NamesAreReplacedCopiedAndMovedInPlaceAndOnTheHeap) {
  // Owned texts that outlive every list and expected vector in the test. Each one is distinct; for
  // example, i = 27 gives 'a' + 1 and 27 / 26 + 1 = 2 x's, which makes "nbxx".
  std::vector<std::u16string> texts;
  for (size_t i = 0; i < 2 * PathComponents::kInline + 3; ++i) {
    texts.push_back(u"n" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + std::u16string(i / 26 + 1, u'x'));
  }
  // The counts are a small list, exactly the room in place, one past it, and more than twice it,
  // so the replacements below cross the limit in both directions.
  for (const size_t count : {size_t{3}, PathComponents::kInline, PathComponents::kInline + 1, texts.size()}) {
    SCOPED_TRACE(count);
    PathComponents components;
    std::vector<std::u16string_view> expected;
    for (size_t i = 0; i < count; ++i) {
      components.push_back(texts[i]);
      expected.push_back(texts[i]);
    }
    ASSERT_EQ(Held(components), expected);

    const PathComponents two = Names({u"SysWOW64", u"x"});
    components.Replace(1, 1, two.begin(), two.end());  // one name for two
    expected.erase(expected.begin() + 1);
    expected.insert(expected.begin() + 1, {u"SysWOW64", u"x"});
    EXPECT_EQ(Held(components), expected);

    components.Replace(0, 2, two.begin(), two.begin() + 1);  // two names for one
    expected.erase(expected.begin(), expected.begin() + 2);
    expected.insert(expected.begin(), u"SysWOW64");
    EXPECT_EQ(Held(components), expected);

    PathComponents remote = Names({u"server", u"share"});
    // Replacing zero names at size() appends. For counts near kInline this makes remote outgrow
    // its room in place.
    remote.Replace(remote.size(), 0, components.begin(), components.end());
    std::vector<std::u16string_view> joined = {u"server", u"share"};
    joined.insert(joined.end(), expected.begin(), expected.end());
    EXPECT_EQ(Held(remote), joined);

    remote.EraseFront(2);
    EXPECT_EQ(Held(remote), expected);
    PathComponents copy = remote;
    PathComponents moved = std::move(remote);
    EXPECT_EQ(Held(copy), expected);
    EXPECT_EQ(Held(moved), expected);
    EXPECT_TRUE(remote.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    copy = moved;
    // Shrinking the copy leaves moved untouched, which shows that copy assignment gave copy
    // storage of its own.
    copy.resize(1);
    EXPECT_EQ(Held(copy), std::vector<std::u16string_view>{expected[0]});
    EXPECT_EQ(Held(moved), expected);
  }
}

}  // namespace
}  // namespace Vexo::Os::Detail
