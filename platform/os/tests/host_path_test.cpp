#include "platform/os/host_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace Vexo::Os::Detail {
namespace {

// Texts around the room in place, built piece by piece and byte by byte,
// keep their bytes and their NUL through copies, moves and truncation.
TEST(HostPathTest, TextsAroundTheRoomInPlaceKeepTheirBytes) {
  for (const size_t length : {size_t{0}, size_t{1}, HostPath::kInline - 2, HostPath::kInline - 1, HostPath::kInline,
                              HostPath::kInline + 1, 3 * HostPath::kInline}) {
    SCOPED_TRACE(length);
    std::string expected;
    for (size_t i = 0; i < length; ++i) expected.push_back(static_cast<char>('a' + i % 26));
    HostPath pieces;
    for (size_t at = 0; at < length; at += 7) pieces.append(std::string_view(expected).substr(at, 7));
    HostPath bytes;
    for (char unit : expected) bytes.push_back(unit);
    for (const HostPath* path : {&pieces, &bytes}) {
      EXPECT_EQ(path->view(), expected);
      EXPECT_EQ(std::strlen(path->c_str()), length);
    }
    HostPath copy = pieces;
    HostPath moved = std::move(pieces);
    EXPECT_EQ(copy.view(), expected);
    EXPECT_EQ(moved.view(), expected);
    EXPECT_TRUE(pieces.empty());  // NOLINT(bugprone-use-after-move): a moved-from path is empty
    EXPECT_STREQ(pieces.c_str(), "");
    copy = std::string_view("C:/x");
    EXPECT_EQ(copy.view(), "C:/x");
    if (length > 3) {
      moved.resize(length / 2);
      EXPECT_EQ(moved.view(), expected.substr(0, length / 2));
      EXPECT_EQ(std::strlen(moved.c_str()), length / 2);
      moved.append("/z");
      EXPECT_EQ(moved.view(), expected.substr(0, length / 2) + "/z");
    }
  }
}

}  // namespace
}  // namespace Vexo::Os::Detail
