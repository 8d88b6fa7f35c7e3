// The thread's reusable line texts: each writer starts from empty texts, a
// writer nested in another gets texts of its own, and the room of a very
// long line is not kept.
#include <gtest/gtest.h>

#include <string>

#include "controller/log/line_scratch.h"

namespace LogTest {
namespace {

using Vexo::Controller::LineScratch;

TEST(LineScratch, WritersStartEmptyAndNestedWritersDoNotShareTexts) {
  {
    LineScratch first;
    first.Line() = "1;first line";
    first.Key() = u"C:\\a.exe*key";
  }
  LineScratch outer;
  EXPECT_TRUE(outer.Line().empty());
  EXPECT_TRUE(outer.Key().empty());
  outer.Line() = "1;outer";
  outer.Key() = u"outer key";
  {
    LineScratch inner;
    EXPECT_TRUE(inner.Line().empty());
    EXPECT_TRUE(inner.Key().empty());
    inner.Line() = "1;inner";
    inner.Key() = u"inner key";
    EXPECT_NE(&inner.Line(), &outer.Line());
  }
  EXPECT_EQ(outer.Line(), "1;outer");
  EXPECT_EQ(outer.Key(), u"outer key");
}

TEST(LineScratch, RoomOfAVeryLongLineIsGivenBack) {
  {
    LineScratch writer;
    writer.Line().assign(1 << 20, 'x');
    writer.Key().assign(1 << 20, u'x');
  }
  LineScratch next;
  EXPECT_LT(next.Line().capacity(), size_t{1} << 20);
  EXPECT_LT(next.Key().capacity(), size_t{1} << 20);
}

}  // namespace
}  // namespace LogTest
