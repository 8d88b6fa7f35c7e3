// The redirection stand-in: which paths count as redirected, and the
// per-thread disable/revert state with its saved values.
#include <gtest/gtest.h>

#include <thread>

#include "platform/maker/kvlutil/kvlutil.h"

namespace {

class KvlUtilFsRedirection : public testing::Test {
 protected:
  void TearDown() override { KvlUtilSetRedirectedPathPrefixes({}); }
};

TEST_F(KvlUtilFsRedirection, NothingIsRedirectedByDefault) {
  EXPECT_FALSE(OSUtil_IsFileRedirectedByFs(u"C:\\Windows\\System32\\cmd.exe", 11));
  EXPECT_FALSE(OSUtil_IsFileRedirectedByFs(nullptr, 11));
}

TEST_F(KvlUtilFsRedirection, ConfiguredPrefixes) {
  KvlUtilSetRedirectedPathPrefixes({u"C:\\Windows\\System32\\", u"C:\\Program Files"});
  const struct {
    const char16_t* path;
    bool redirected;
  } cases[] = {
      {u"C:\\Windows\\System32\\cmd.exe", true},
      {u"c:\\WINDOWS\\system32\\drivers\\x.sys", true},
      {u"C:\\Windows\\System32", true},
      {u"\\\\?\\C:\\Windows\\System32\\cmd.exe", true},
      {u"\\??\\C:\\Program Files\\App\\a.exe", true},
      {u"C:\\Windows\\System32x\\cmd.exe", false},
      {u"C:\\Windows\\SysWOW64\\cmd.exe", false},
      {u"C:\\Windows", false},
      {u"D:\\Windows\\System32\\cmd.exe", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(OSUtil_IsFileRedirectedByFs(c.path, 11), c.redirected);
  }
}

TEST_F(KvlUtilFsRedirection, NestedDisableAndRevertRestoreEachLevel) {
  ASSERT_FALSE(KvlUtilIsFsRedirectionDisabled());
  void* outer = nullptr;
  void* inner = nullptr;
  ASSERT_TRUE(OSUtil_DisableWow32FsRedirection(&outer));
  EXPECT_TRUE(KvlUtilIsFsRedirectionDisabled());
  ASSERT_TRUE(OSUtil_DisableWow32FsRedirection(&inner));
  EXPECT_NE(inner, outer);

  ASSERT_TRUE(OSUtil_RevertWow32FsRedirection(inner));
  EXPECT_TRUE(KvlUtilIsFsRedirectionDisabled());  // the outer disable still holds
  ASSERT_TRUE(OSUtil_RevertWow32FsRedirection(outer));
  EXPECT_FALSE(KvlUtilIsFsRedirectionDisabled());
}

TEST_F(KvlUtilFsRedirection, BadArgumentsChangeNothing) {
  EXPECT_FALSE(OSUtil_DisableWow32FsRedirection(nullptr));
  EXPECT_FALSE(KvlUtilIsFsRedirectionDisabled());

  void* saved = nullptr;
  ASSERT_TRUE(OSUtil_DisableWow32FsRedirection(&saved));
  int unrelated = 0;
  EXPECT_FALSE(OSUtil_RevertWow32FsRedirection(&unrelated));
  EXPECT_FALSE(OSUtil_RevertWow32FsRedirection(nullptr));
  EXPECT_TRUE(KvlUtilIsFsRedirectionDisabled());
  ASSERT_TRUE(OSUtil_RevertWow32FsRedirection(saved));
  EXPECT_FALSE(KvlUtilIsFsRedirectionDisabled());
}

TEST_F(KvlUtilFsRedirection, StateBelongsToTheCallingThread) {
  void* saved = nullptr;
  ASSERT_TRUE(OSUtil_DisableWow32FsRedirection(&saved));
  bool otherThreadSawDisabled = true;
  std::thread other([&] { otherThreadSawDisabled = KvlUtilIsFsRedirectionDisabled(); });
  other.join();
  EXPECT_FALSE(otherThreadSawDisabled);
  ASSERT_TRUE(OSUtil_RevertWow32FsRedirection(saved));
}

}  // namespace
