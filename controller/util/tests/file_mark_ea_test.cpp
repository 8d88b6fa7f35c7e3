// Device paths and the data-control mark on the staged machine: what the
// mark's bytes look like after a round trip, a user who may not open the
// file, volumes without extended attributes, a missing ntdll function, and
// paths that do not fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "controller/util/paths/dos_device_path.h"
#include "controller/util/files/file_mark_ea.h"
#include "controller/util/files/native_file_calls.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/tests/machine_test_support.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;
using Vexo::Os::Testing::ImpersonationTokenOf;
using Vexo::Os::Testing::kAliceProcess;
using Vexo::Os::Testing::kAliceSid;

// The output of DosDeviceToPath up to its NUL, or "(no NUL)".
std::u16string DevicePath(const char16_t* path) {
  // The buffer holds exactly kDevicePathUnits units, so a result that fills it leaves no room for
  // a terminator; the "(no NUL)" answer makes that case visible.
  char16_t out[kDevicePathUnits];
  EXPECT_TRUE(DosDeviceToPath(path, out));
  // The view spans the whole buffer instead of stopping at the first NUL, so find returns npos
  // only when DosDeviceToPath wrote no terminator anywhere in it.
  const std::u16string_view whole(out, kDevicePathUnits);
  const size_t end = whole.find(u'\0');
  return end == std::u16string_view::npos ? u"(no NUL)" : std::u16string(whole.substr(0, end));
}

TEST(DosDevicePathTest, DriveLettersBecomeDeviceNames) {
  // Z: is staged as a network drive so the table can check that a mapped letter expands to its
  // share under \Device\MUP, while C: maps to a local volume.
  auto machine = SimMachineBuilder().NetworkDrive(u'Z', u"\\\\fileserver\\docs").Install();
  struct Case {
    const char16_t* path;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"C:\\Data\\doc.txt", u"\\Device\\HarddiskVolume1\\Data\\doc.txt"},
      {u"c:\\Data\\doc.txt", u"\\Device\\HarddiskVolume1\\Data\\doc.txt"},
      {u"\\\\?\\C:\\Data\\doc.txt", u"\\Device\\HarddiskVolume1\\Data\\doc.txt"},  // the letter before ':'
      {u"Z:\\reports\\q1.xlsx", u"\\Device\\MUP\\fileserver\\docs\\reports\\q1.xlsx"},
      {u"\\\\fileserver\\docs\\q1.xlsx", u""},  // no ':'
      {u"Q:\\x.txt", u""},                      // no such drive
      {u":\\x.txt", u""},
  };
  // Each failure prints its input path, because several cases share the same expected text.
  for (const Case& c : cases) {
    EXPECT_EQ(DevicePath(c.path), c.expected) << testing::PrintToString(std::u16string(c.path));
  }
  char16_t out[kDevicePathUnits];
  // A null output buffer makes the call fail, while a null input succeeds with an empty result,
  // checked through the first unit being the terminator.
  EXPECT_FALSE(DosDeviceToPath(u"C:\\x", nullptr));
  EXPECT_TRUE(DosDeviceToPath(nullptr, out));
  EXPECT_EQ(out[0], u'\0');

  // Cut at the buffer's size: no NUL.
  const std::u16string longPath = u"C:\\" + std::u16string(1100, u'a');
  // The drive prefix plus 1100 units exceeds the buffer, yet the call still reports success; the
  // test expects the copy cut at the buffer's end with no NUL.
  EXPECT_EQ(DevicePath(longPath.c_str()), u"(no NUL)");
}

constexpr char16_t kDocument[] = u"C:\\Data\\doc.txt";
// Eight bytes, the length ReadFileMarkEa is expected to report back after a round trip.
const uint8_t kMarkValue[8] = {'K', 'V', 'D', 'L', 'P', 'P', 'I', 'C'};

class FileMarkTest : public testing::Test {
 protected:
  // Both function tables are reset before and after each test, so state left behind by one test's
  // simulated machine does not carry into the next.
  void SetUp() override {
    ResetFileMarkFunctionsForTesting();
    ResetNativeFileCallsForTesting();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(FileMarkTest, MarkWrittenIsTheMarkRead) {
  auto machine = SimMachineBuilder().File(kDocument, "text").File(u"C:\\Data\\plain.txt", "text").Install();
  ASSERT_TRUE(WriteFileMarkEa(kDocument, kFileMarkName, kMarkValue, nullptr));

  uint8_t out[16] = {};
  // size is in and out: the room in out on entry, the value's length on return.
  uint32_t size = sizeof(out);
  ASSERT_TRUE(ReadFileMarkEa(kDocument, out, &size, nullptr));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(out, kMarkValue, 8), 0);

  // A file without the mark: the value length is 0.
  size = sizeof(out);
  // Reading an unmarked file returns false but sets size to 0, not to the room given.
  EXPECT_FALSE(ReadFileMarkEa(u"C:\\Data\\plain.txt", out, &size, nullptr));
  EXPECT_EQ(size, 0u);

  // Less room than the value: the query itself fails.
  size = 4;
  // With room for 4 of the 8 bytes the read fails, yet size reports the 8 the value needs.
  EXPECT_FALSE(ReadFileMarkEa(kDocument, out, &size, nullptr));
  EXPECT_EQ(size, 8u);

  // No value given: eight zero bytes.
  ASSERT_TRUE(WriteFileMarkEa(kDocument, kFileMarkName, nullptr, nullptr));
  size = sizeof(out);
  ASSERT_TRUE(ReadFileMarkEa(kDocument, out, &size, nullptr));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(out, "\0\0\0\0\0\0\0\0", 8), 0);
}

TEST_F(FileMarkTest, FilesTheTokensUserMayNotOpenAreNotMarked) {
  // The document's entry denies Alice's SID, so opening it under her impersonation token is
  // expected to fail before any attribute is read or written.
  auto machine = Testing::WithTwoUsers()
                     .File(FileEntry{.path = kDocument, .content = "secret", .deniedSids = {kAliceSid}})
                     .Install();
  HANDLE alice = ImpersonationTokenOf(kAliceProcess);
  EXPECT_FALSE(WriteFileMarkEa(kDocument, kFileMarkName, kMarkValue, alice));
  uint8_t out[8] = {};
  uint32_t size = sizeof(out);
  EXPECT_FALSE(ReadFileMarkEa(kDocument, out, &size, alice));
  EXPECT_EQ(size, 8u);  // not opened: left as it was

  // The same file still takes the mark with no token, so the earlier refusals come from the
  // token's access rights and not from the file.
  EXPECT_TRUE(WriteFileMarkEa(kDocument, kFileMarkName, kMarkValue, nullptr));
  CloseHandle(alice);
}

TEST_F(FileMarkTest, RefusedWritesAndReads) {
  auto machine = SimMachineBuilder()
                     .Drive(u'E', DRIVE_REMOVABLE, {}, u"FAT32")
                     .File(kDocument, "text")
                     .File(u"E:\\stick.txt", "text")
                     .Install();
  EXPECT_FALSE(WriteFileMarkEa(u"E:\\stick.txt", kFileMarkName, kMarkValue, nullptr));  // no EAs on FAT
  EXPECT_FALSE(WriteFileMarkEa(u"C:\\Data\\missing.txt", kFileMarkName, kMarkValue, nullptr));
  // A null name is refused; 254 characters are accepted and 255 are refused, which places the name
  // limit between them.
  EXPECT_FALSE(WriteFileMarkEa(kDocument, nullptr, kMarkValue, nullptr));
  EXPECT_FALSE(WriteFileMarkEa(kDocument, std::string(255, 'N').c_str(), kMarkValue, nullptr));
  EXPECT_TRUE(WriteFileMarkEa(kDocument, std::string(254, 'N').c_str(), kMarkValue, nullptr));
  const std::u16string tooLong = u"C:\\Data\\" + std::u16string(1100, u'a');
  // A path longer than the device-path buffer is refused by the write, where DosDeviceToPath alone
  // would cut it and still report success.
  EXPECT_FALSE(WriteFileMarkEa(tooLong.c_str(), kFileMarkName, kMarkValue, nullptr));

  uint8_t out[8] = {};
  uint32_t size = sizeof(out);
  EXPECT_FALSE(ReadFileMarkEa(u"E:\\stick.txt", out, &size, nullptr));
  // A null output buffer or a null size pointer each make the read fail.
  EXPECT_FALSE(ReadFileMarkEa(kDocument, nullptr, &size, nullptr));
  EXPECT_FALSE(ReadFileMarkEa(kDocument, out, nullptr, nullptr));
}

TEST_F(FileMarkTest, MissingNtdllFunctionsFailCleanly) {
  auto machine = SimMachineBuilder()
                     .File(kDocument, "text")
                     .MissingFunction("ntdll", "NtSetEaFile")
                     .MissingFunction("ntdll", "NtQueryEaFile")
                     .Install();
  // Both EA functions are absent from ntdll on this machine, so both calls are expected to report
  // failure.
  EXPECT_FALSE(WriteFileMarkEa(kDocument, kFileMarkName, kMarkValue, nullptr));
  uint8_t out[8] = {};
  uint32_t size = sizeof(out);
  EXPECT_FALSE(ReadFileMarkEa(kDocument, out, &size, nullptr));
  // When the query function cannot be found, size keeps the room the caller passed in.
  EXPECT_EQ(size, 8u);
}

}  // namespace
