// The id maps' trimming by the oldest quarter of their last puts, and their
// reads.
#include "controller/util/common/id_maps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

// The allocation of this thread that fails (1: the next one); 0: none.
thread_local int t_failingAllocation = 0;

}  // namespace

// The plain operator new of this test program, so that a test can make one
// allocation of its own thread fail; every other one goes to malloc. (Not
// where the sanitizer's runtime brings its own: Clang's ThreadSanitizer.)
#if !defined(VEXO_SANITIZER_OWNS_OPERATOR_NEW)
void* operator new(std::size_t size) {
  if (t_failingAllocation > 0 && --t_failingAllocation == 0) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Inlined where a block of operator new is freed, these make GCC report a
// mismatch (-Wmismatched-new-delete): it does not see that the operator new
// above takes its blocks from std::malloc. A false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
#pragma GCC diagnostic pop
#endif

namespace Vexo::Controller {
namespace {

// While it lives, the `which`-th allocation of this thread fails.
class FailingAllocation {
 public:
  explicit FailingAllocation(int which) { t_failingAllocation = which; }
  ~FailingAllocation() { t_failingAllocation = 0; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  bool Failed() const { return t_failingAllocation == 0; }
};

LogonEntry Entry(uint64_t id) {
  return {u"user" + std::u16string(1, static_cast<char16_t>(u'A' + id % 26)), u"PC", u"10.0.0.1"};
}

TEST(IdMapsTest, TwoHundredAndOneLogonsKeepTheNewestHundredAndFiftyOne) {
  IdEntryMap map;
  for (uint64_t id = 1; id <= 201; ++id) map.Put(id, Entry(id));
  EXPECT_EQ(map.Size(), 151u);
  LogonEntry out{u"untouched", u"", u""};
  EXPECT_EQ(map.Get(50, out), kIdMapAbsent);
  EXPECT_EQ(out.userName, u"untouched");
  EXPECT_EQ(map.Get(51, out), 0u);
  EXPECT_EQ(out.userName, Entry(51).userName);
}

TEST(IdMapsTest, ReputtingTheOldestSavesIt) {
  IdEntryMap map;
  for (uint64_t id = 1; id <= 200; ++id) map.Put(id, Entry(id));
  map.Put(1, LogonEntry{u"again", u"", u""});  // now the newest
  LogonEntry out;
  map.Get(2, out);  // reads do not change the order
  map.Put(201, Entry(201));
  EXPECT_EQ(map.Size(), 151u);
  EXPECT_EQ(map.Get(1, out), 0u);
  EXPECT_EQ(out.userName, u"again");
  for (uint64_t gone = 2; gone <= 51; ++gone) EXPECT_FALSE(map.Get(gone, out) == 0u) << gone;
  EXPECT_EQ(map.Get(52, out), 0u);
}

TEST(IdMapsTest, FingerprintMapTrimsFiveHundredAtTwoThousandAndOne) {
  IdValueMap map;
  for (uint64_t id = 1; id <= 2000; ++id) map.Put(id, FileFingerprint{static_cast<uint8_t>(id)});
  EXPECT_EQ(map.Size(), 2000u);
  EXPECT_TRUE(map.Contains(1));
  map.Put(2001, FileFingerprint{});
  EXPECT_EQ(map.Size(), 1501u);
  EXPECT_FALSE(map.Contains(500));
  EXPECT_TRUE(map.Contains(501));
  FileFingerprint out{};
  EXPECT_EQ(map.Get(501, out), 0u);
  EXPECT_EQ(out[0], static_cast<uint8_t>(501));
}

// A put that runs out of memory, whichever of its allocations fails, leaves
// the map as it was: the id and its place among the puts go together, and
// later puts and trims go on as if it had not been tried. The 64th id is
// the one whose place needs new room.
TEST(IdMapsTest, APutThatRunsOutOfMemoryLeavesTheMapAsItWas) {
#if defined(VEXO_SANITIZER_OWNS_OPERATOR_NEW)
  GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation can be made to fail";
#endif
  const LogonEntry again{u"user put again", u"machine put again", u"10.0.0.2"};
  for (int failing = 1; failing <= 6; ++failing) {
    IdEntryMap map;
    for (uint64_t id = 1; id < 64; ++id) map.Put(id, Entry(id));
    LogonEntry out;
    const LogonEntry entry64 = Entry(64);
    bool failed = false;
    {
      FailingAllocation scope(failing);
      map.Put(64, entry64);
      failed = scope.Failed();
    }
    EXPECT_EQ(map.Size(), failed ? 63u : 64u) << failing;
    EXPECT_EQ(map.Contains(64), !failed) << failing;
    {
      FailingAllocation scope(failing);
      map.Put(1, again);
      failed = scope.Failed();
    }
    ASSERT_EQ(map.Get(1, out), 0u) << failing;
    EXPECT_EQ(out.userName, failed ? Entry(1).userName : again.userName) << failing;

    // Put again and past the limit: one place per id, trimmed by the oldest.
    for (uint64_t id = 64; id <= 201; ++id) map.Put(id, Entry(id));
    map.Put(64, Entry(64));
    EXPECT_EQ(map.Size(), 151u) << failing;
    EXPECT_TRUE(map.Contains(64)) << failing;
    EXPECT_TRUE(map.Contains(201)) << failing;
  }
}

TEST(IdMapsTest, InstancesLiveBetweenCreationAndDestruction) {
  EXPECT_EQ(TheIdEntryMap(), nullptr);
  CreateIdMaps();
  ASSERT_NE(TheIdEntryMap(), nullptr);
  ASSERT_NE(TheIdValueMap(), nullptr);
  TheIdValueMap()->Put(7, FileFingerprint{});
  DestroyIdMaps();
  EXPECT_EQ(TheIdEntryMap(), nullptr);
  EXPECT_EQ(TheIdValueMap(), nullptr);
}

}  // namespace
}  // namespace Vexo::Controller
