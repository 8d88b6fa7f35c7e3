// The redirection stand-in: which paths count as redirected, and the
// per-thread disable/revert state with its saved values.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/maker/kvlutil/kvlutil.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"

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

// Many disable calls outstanding at once, reverted out of order: each value
// is its own, reverts once, and restores its level.
TEST_F(KvlUtilFsRedirection, DeepNestingRevertedOutOfOrder) {
  std::vector<void*> values(20);
  for (void*& value : values) {
    ASSERT_TRUE(OSUtil_DisableWow32FsRedirection(&value));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = i + 1; j < values.size(); ++j) {
      ASSERT_NE(values[i], values[j]);
    }
  }
  // The inner half from the middle outwards, then the outer half from the
  // first; the state is the first call's until the first value reverts.
  for (size_t index : {10, 15, 11, 19, 12, 18, 13, 17, 14, 16, 9, 8, 7, 6, 5, 4, 3, 2, 1}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(OSUtil_RevertWow32FsRedirection(values[index]));
    EXPECT_FALSE(OSUtil_RevertWow32FsRedirection(values[index]));
  }
  EXPECT_TRUE(KvlUtilIsFsRedirectionDisabled());
  EXPECT_TRUE(OSUtil_RevertWow32FsRedirection(values[0]));
  EXPECT_FALSE(KvlUtilIsFsRedirectionDisabled());

  // A value another thread handed out is not this thread's to revert.
  void* other = nullptr;
  std::thread([&] { ASSERT_TRUE(OSUtil_DisableWow32FsRedirection(&other)); }).join();
  EXPECT_FALSE(OSUtil_RevertWow32FsRedirection(other));
}

// A new prefix list reaches a thread that has read an earlier one.
TEST_F(KvlUtilFsRedirection, NewPrefixListsReachOtherThreads) {
  const char16_t* path = u"D:\\Tools\\a.exe";
  std::promise<void> listChanged;
  std::promise<bool> before;
  std::thread reader([&, changed = listChanged.get_future()]() mutable {
    before.set_value(OSUtil_IsFileRedirectedByFs(path, 11));
    changed.wait();
    EXPECT_TRUE(OSUtil_IsFileRedirectedByFs(path, 11));
    KvlUtilSetRedirectedPathPrefixes({u"E:\\"});
    EXPECT_FALSE(OSUtil_IsFileRedirectedByFs(path, 11));
  });
  EXPECT_FALSE(before.get_future().get());
  KvlUtilSetRedirectedPathPrefixes({u"d:\\tools\\"});
  listChanged.set_value();
  reader.join();
  EXPECT_FALSE(OSUtil_IsFileRedirectedByFs(path, 11));  // the reader's list replaced this thread's
  EXPECT_TRUE(OSUtil_IsFileRedirectedByFs(u"E:\\x", 11));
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

// On a simulated machine the calls act on the system's redirector: a 32-bit
// process on a 64-bit machine sees SysWOW64 in place of System32 until it
// switches redirection off.
TEST_F(KvlUtilFsRedirection, DrivesTheSystemRedirectorOfAWow64Process) {
  using namespace Vexo::Os;
  auto machine = SimMachineBuilder()
                     .File(u"C:\\Windows\\System32\\only64.dll", "64")
                     .File(u"C:\\Windows\\SysWOW64\\only32.dll", "32")
                     .Install();
  const char16_t* native = u"C:\\Windows\\System32\\only64.dll";
  EXPECT_TRUE(OSUtil_IsFileRedirectedByFs(native, 11));
  EXPECT_TRUE(OSUtil_IsFileRedirectedByFs(u"\\\\?\\c:\\windows\\SYSTEM32", 11));
  EXPECT_FALSE(OSUtil_IsFileRedirectedByFs(u"C:\\Windows\\SysWOW64\\only32.dll", 11));
  EXPECT_FALSE(OSUtil_IsFileRedirectedByFs(u"C:\\Windows\\System32x\\a.dll", 11));

  EXPECT_EQ(GetFileAttributesW(native), INVALID_FILE_ATTRIBUTES);
  void* outer = nullptr;
  void* inner = nullptr;
  ASSERT_TRUE(OSUtil_DisableWow32FsRedirection(&outer));
  EXPECT_NE(GetFileAttributesW(native), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(OSUtil_DisableWow32FsRedirection(&inner));
  ASSERT_TRUE(OSUtil_RevertWow32FsRedirection(inner));
  EXPECT_NE(GetFileAttributesW(native), INVALID_FILE_ATTRIBUTES);  // the outer disable still holds
  ASSERT_TRUE(OSUtil_RevertWow32FsRedirection(outer));
  EXPECT_EQ(GetFileAttributesW(native), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(OSUtil_RevertWow32FsRedirection(outer));  // a value reverts once
}

// The system's functions are those of the machine installed at the call: a
// machine without IsWow64Process, between two with it, redirects nothing.
TEST_F(KvlUtilFsRedirection, EachMachineAnswersWithItsOwnFunctions) {
  using namespace Vexo::Os;
  const char16_t* native = u"C:\\Windows\\System32\\cmd.exe";
  for (const bool lacksIsWow64Process : {false, true, false}) {
    SimMachineBuilder builder;
    if (lacksIsWow64Process) {
      builder.MissingFunction("kernel32", "IsWow64Process");
    }
    auto machine = builder.Install();
    EXPECT_EQ(OSUtil_IsFileRedirectedByFs(native, 11), !lacksIsWow64Process);
    EXPECT_EQ(OSUtil_IsFileRedirectedByFs(native, 11), !lacksIsWow64Process);
  }
}

// What a thread learnt of one machine does not outlive it: machines of
// either architecture installed one after another each answer for
// themselves, on the same thread.
TEST_F(KvlUtilFsRedirection, EachMachineAnswersWithItsOwnArchitecture) {
  using namespace Vexo::Os;
  for (const WORD native : {IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64}) {
    SCOPED_TRACE(native);
    auto machine = SimMachineBuilder().NativeMachine(native).Install();
    const bool wow64 = native == IMAGE_FILE_MACHINE_AMD64;
    EXPECT_EQ(OSUtil_IsFileRedirectedByFs(u"C:\\Windows\\System32\\cmd.exe", 11), wow64);
    EXPECT_EQ(OSUtil_IsFileRedirectedByFs(u"c:\\windows\\system32", 11), wow64);
    void* saved = nullptr;
    ASSERT_TRUE(OSUtil_DisableWow32FsRedirection(&saved));
    ASSERT_TRUE(OSUtil_RevertWow32FsRedirection(saved));
  }
}

// The thread's last error after a check: a check that the machine answers
// leaves it alone; a lookup that fails sets it on every check.
TEST_F(KvlUtilFsRedirection, LastErrorOfEachCheck) {
  using namespace Vexo::Os;
  const char16_t* path = u"C:\\Windows\\System32\\cmd.exe";
  {
    auto machine = SimMachineBuilder().Install();
    for (int round = 0; round < 2; ++round) {
      SetLastError(1234);
      EXPECT_TRUE(OSUtil_IsFileRedirectedByFs(path, 11));
      EXPECT_EQ(GetLastError(), 1234u);
    }
  }
  auto machine = SimMachineBuilder().MissingFunction("kernel32", "IsWow64Process").Install();
  for (int round = 0; round < 2; ++round) {
    SetLastError(0);
    EXPECT_FALSE(OSUtil_IsFileRedirectedByFs(path, 11));
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
}

TEST_F(KvlUtilFsRedirection, NativeProcessIsNotRedirected) {
  using namespace Vexo::Os;
  auto machine = SimMachineBuilder().Process({.id = 1000, .imagePath = u"C:\\Windows\\System32\\svc.exe"}).Install();
  EXPECT_FALSE(OSUtil_IsFileRedirectedByFs(u"C:\\Windows\\System32\\cmd.exe", 11));
}

}  // namespace
