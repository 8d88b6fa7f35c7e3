// The native file utilities on a staged machine: running calls under a
// user's token without redirection, directory entries, file identity, the
// NT-path open and the owner test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controller/util/files/file_owner.h"
#include "controller/util/files/file_version_string.h"
#include "controller/util/files/impersonated_call.h"
#include "controller/util/files/native_file_calls.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/tests/machine_utils_test_support.h"
#include "controller/util/text/process_locale.h"
#include "framework/vexo_result.h"
#include "platform/maker/kvlutil/kvlutil.h"
#include "platform/os/files.h"
#include "platform/os/security.h"

namespace {

using namespace Vexo::Controller;
using namespace Vexo::Os;
using UtilTest::kAliceProcess;
using UtilTest::kAliceSid;
using UtilTest::kBobSid;
using UtilTest::ScopedHandle;

// kWritten is the largest of these three times, so it is a file's latest time unless a test sets a
// later one.
constexpr uint64_t kCreated = 0x01D9000011112222;
constexpr uint64_t kAccessed = 0x01D9000033334444;
constexpr uint64_t kWritten = 0x01DA0000ABCD1234;

// Kept facts are cleared before and after each test, so looked-up functions and facts from one
// staged machine never carry into the next.
class NativeFileUtilsTest : public testing::Test {
 protected:
  void SetUp() override { UtilTest::ForgetKeptFacts(); }
  void TearDown() override { UtilTest::ForgetKeptFacts(); }
};

// The standard CRC-32 (reflected 0xEDB88320), bit by bit, of UTF-16
// little-endian text.
uint32_t ReferenceCrc32(std::u16string_view text) {
  // The CRC starts from all ones and is inverted at the end, as the standard CRC-32 requires.
  uint32_t crc = 0xFFFFFFFF;
  for (char16_t unit : text) {
    // Each UTF-16 unit is fed low byte first. For example u'C' (0x43) feeds 0x43 and then 0x00,
    // which matches the bytes of little-endian text.
    for (uint8_t byte : {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)}) {
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit) {
        // 0u - (crc & 1u) is 0xFFFFFFFF when the bit shifted out is 1 and 0 when it is 0. The
        // polynomial is therefore applied only after a 1 bit, without a branch.
        crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
      }
    }
  }
  return ~crc;
}

// Report.txt has 10 bytes and three distinct times, and Root.txt sits in the drive root. Alice is
// denied C:\Private. only64.dll has 2 bytes and exists only in System32. The "data" share makes
// \\PC\data reach C:\Data for the UNC cases.
SimMachineBuilder WithFiles() {
  SimMachineBuilder builder = UtilTest::WithTwoUsers();
  builder
      .File({.path = u"C:\\Data\\Report.txt",
             .content = "0123456789",
             .creationTime = kCreated,
             .lastAccessTime = kAccessed,
             .lastWriteTime = kWritten})
      .File({.path = u"C:\\Root.txt", .content = "r", .lastWriteTime = kWritten})
      .File({.path = u"C:\\Private", .directory = true, .deniedSids = {kAliceSid}})
      .File({.path = u"C:\\Private\\Secret.txt", .content = "secret"})
      .File(u"C:\\Windows\\System32\\only64.dll", "64")
      .Share(u"data", u"C:\\Data");
  return builder;
}

// Under alice's token the denied directory gives INVALID_FILE_ATTRIBUTES. With a null token the
// call runs as the service and sees the directory.
TEST_F(NativeFileUtilsTest, RunsTheCallUnderTheTokenAndRestoresTheThread) {
  auto machine = WithFiles().Install();
  ScopedHandle alice(OpenProcessImpersonationToken(kAliceProcess));
  ASSERT_NE(alice.Get(), nullptr);
  const char16_t* denied = u"C:\\Private";

  EXPECT_EQ(RunImpersonatedNoRedirect(&GetFileAttributesCall, alice.Get(), denied, nullptr), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(RunImpersonatedNoRedirect(&GetFileAttributesCall, nullptr, denied, nullptr), FILE_ATTRIBUTE_DIRECTORY);
  // The impersonation ended with the call.
  EXPECT_EQ(GetFileAttributesW(denied), FILE_ATTRIBUTE_DIRECTORY);
  // The current process's token still names the service account, so only the thread took alice's
  // identity.
  EXPECT_EQ(GetTokenUserName(nullptr, GetCurrentProcessId()), u"NT AUTHORITY\\SYSTEM");
}

// Only a call with redirection off can see only64.dll, and here it reports the archive attribute.
// A plain call afterwards misses the file, and the redirection flag reads off.
TEST_F(NativeFileUtilsTest, SwitchesRedirectionOffOnlyForTheCall) {
  auto machine = WithFiles().Install();  // the service is a 32-bit process on x64
  const char16_t* native = u"C:\\Windows\\System32\\only64.dll";
  EXPECT_EQ(RunImpersonatedNoRedirect(&GetFileAttributesCall, nullptr, native, nullptr), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(native), INVALID_FILE_ATTRIBUTES);  // redirected to SysWOW64 again
  EXPECT_FALSE(KvlUtilIsFsRedirectionDisabled());

  // GetFileDirectoryInfo with a null token also finds the System32-only file (size 2), so it too
  // runs without redirection.
  FileDirectoryInfo info;
  EXPECT_TRUE(GetFileDirectoryInfo(native, info, nullptr));
  EXPECT_EQ(info.sizeLow, 2u);
}

TEST_F(NativeFileUtilsTest, DirectoryEntryOfTheFileItself) {
  auto machine = WithFiles().Install();
  struct Case {
    const char16_t* path;
    bool found;
    uint32_t size;
  };
  // A stream suffix is cut before the name and pattern checks: "Report.txt:*" is found, while
  // ":stream" leaves no name. Wildcard characters are refused because a listing by pattern could
  // return some other entry. A path with no directory or no name is also a miss.
  const Case cases[] = {
      // clang-format off
      {u"C:\\Data\\Report.txt", true, 10},
      {u"c:\\DATA\\report.TXT", true, 10},
      {u"C:\\Data\\Report.txt:stream", true, 10},  // the stream name is ignored
      {u"C:\\Data\\Report.txt::$DATA", true, 10},
      {u"\\\\?\\C:\\Data\\Report.txt", true, 10},
      {u"C:\\Root.txt", true, 1},                  // a file in the drive root
      {u"\\\\?\\C:\\Root.txt", true, 1},
      {u"\\\\PC\\data\\Report.txt", true, 10},     // UNC, through this machine's share
      {u"\\\\?\\UNC\\PC\\data\\Report.txt", true, 10},
      {u"C:\\Data\\Missing.txt", false, 0},
      {u"C:\\Nowhere\\Report.txt", false, 0},
      {u"Report.txt", false, 0},                   // no directory
      {u"C:\\Data\\", false, 0},                   // no name
      {u"C:\\Data\\*.txt", false, 0},              // a pattern would pick some other entry
      {u"C:\\Data\\Rep?rt.txt", false, 0},
      {u"C:\\Data\\Report<", false, 0},
      {u"C:\\Data\\Rep>rt.txt", false, 0},
      {u"C:\\Data\\Rep\"rt.txt", false, 0},
      {u"C:\\Data\\Report.txt:*", true, 10},       // the stream name is cut before the pattern test
      {u"C:\\Data\\:stream", false, 0},            // no name before the stream
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // Every field starts nonzero, so a miss has to clear sizeLow and lastWriteTime for the checks
    // below to pass.
    FileDirectoryInfo info{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(QueryDirectoryEntry(c.path, info), c.found);
    EXPECT_EQ(info.sizeLow, c.size);
    if (!c.found) {
      EXPECT_EQ(info.lastWriteTime, 0u);  // cleared first
    }
  }

  // A found entry carries all three of the file's times, a zero sizeHigh and the archive
  // attribute.
  FileDirectoryInfo info;
  ASSERT_TRUE(QueryDirectoryEntry(u"C:\\Data\\Report.txt", info));
  EXPECT_EQ(info.creationTime, kCreated);
  EXPECT_EQ(info.lastAccessTime, kAccessed);
  EXPECT_EQ(info.lastWriteTime, kWritten);
  EXPECT_EQ(info.sizeHigh, 0u);
  EXPECT_EQ(info.attributes, FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(NativeFileUtilsTest, DeniedUserFallsBackToTheServiceExceptForUncPaths) {
  // The "private" share lets the UNC cases reach the folder alice is denied.
  auto machine = WithFiles().Share(u"private", u"C:\\Private").Install();
  ScopedHandle alice(OpenProcessImpersonationToken(kAliceProcess));
  FileDirectoryInfo info;
  // Alice herself cannot list C:\Private.
  const auto queryEntry = [](const char16_t* path, void* context) -> uint32_t {
    return QueryDirectoryEntry(path, *static_cast<FileDirectoryInfo*>(context)) ? 1 : 0;
  };
  EXPECT_EQ(RunImpersonatedNoRedirect(queryEntry, alice.Get(), u"C:\\Private\\Secret.txt", &info), 0u);

  // Under alice's token a direct query fails, yet GetFileDirectoryInfo still succeeds for the
  // drive-letter forms, because it falls back to the service. For the UNC forms it does not fall
  // back, so only a null token finds the file.
  EXPECT_TRUE(GetFileDirectoryInfo(u"C:\\Private\\Secret.txt", info, alice.Get()));
  EXPECT_EQ(info.sizeLow, 6u);
  EXPECT_TRUE(GetFileDirectoryInfo(u"\\\\?\\C:\\Private\\Secret.txt", info, alice.Get()));
  for (const char16_t* unc : {u"\\\\PC\\private\\Secret.txt", u"\\\\?\\UNC\\PC\\private\\Secret.txt",
                              u"\\??\\UNC\\PC\\private\\Secret.txt"}) {
    SCOPED_TRACE(testing::Message() << "UNC path " << (unc[2] == u'P' ? 0 : unc[1] == u'\\' ? 1 : 2));
    EXPECT_FALSE(GetFileDirectoryInfo(unc, info, alice.Get()));
    EXPECT_TRUE(GetFileDirectoryInfo(unc, info, nullptr));  // the service itself sees it
  }
  // An empty path fails even for the service.
  EXPECT_FALSE(GetFileDirectoryInfo(u"", info, nullptr));
}

TEST_F(NativeFileUtilsTest, LatestTimeAndSize) {
  auto machine = WithFiles()
                     .File({.path = u"C:\\Data\\Copied.txt",
                            .content = "abc",
                            .creationTime = kWritten + 1,
                            .lastWriteTime = kCreated})
                     .Install();
  // The result is the latest of the file's times. Report.txt gives kWritten. Copied.txt was
  // created at kWritten + 1, after its last write at kCreated, so its creation time wins. A
  // missing file gives 0 for both time and size.
  EXPECT_EQ(GetFileLatestTime(u"C:\\Data\\Report.txt", nullptr), kWritten);
  EXPECT_EQ(GetFileLatestTime(u"C:\\Data\\Copied.txt", nullptr), kWritten + 1);  // created after its last write
  EXPECT_EQ(GetFileLatestTime(u"C:\\Data\\Missing.txt", nullptr), 0u);
  EXPECT_EQ(GetFileSizeByPath(u"C:\\Data\\Report.txt", nullptr), 10u);
  EXPECT_EQ(GetFileSizeByPath(u"C:\\Data\\Missing.txt", nullptr), 0u);
}

TEST_F(NativeFileUtilsTest, FileIdentity) {
  auto machine = WithFiles().Install();
  // The identity is four 32-bit words. uid[0] is the CRC-32 of the upper-cased path, uid[1] the
  // size (10), uid[2] the low half of the last write time, and uid[3] the high half XORed with a
  // value that is zero for this file.
  FileUid uid{};
  ASSERT_EQ(ComputeFileUid(nullptr, u"C:\\Data\\Report.txt", uid), 0u);
  EXPECT_EQ(uid[0], ReferenceCrc32(u"C:\\DATA\\REPORT.TXT"));
  EXPECT_EQ(uid[1], 10u);
  EXPECT_EQ(uid[2], static_cast<uint32_t>(kWritten));
  EXPECT_EQ(uid[3], 0u ^ static_cast<uint32_t>(kWritten >> 32));

  // Paths that differ only in case name the same file and share word 1.
  FileUid other{};
  // The lower-case spelling hashes to the same upper-case text, so all four words match.
  ASSERT_EQ(ComputeFileUid(nullptr, u"c:\\data\\report.TXT", other), 0u);
  EXPECT_EQ(other, uid);

  // The path is hashed as given: another spelling of the same file has
  // another word 1 but the same entry words.
  ASSERT_EQ(ComputeFileUid(nullptr, u"\\\\?\\C:\\Data\\Report.txt", other), 0u);
  // The extended prefix is hashed as written, so uid[0] changes while the size word stays 10.
  EXPECT_EQ(other[0], ReferenceCrc32(u"\\\\?\\C:\\DATA\\REPORT.TXT"));
  EXPECT_EQ(other[1], uid[1]);

  uid = FileUid{1, 2, 3, 4};
  // A missing file returns VEXO_E_NO_ENTRY and zeroes all four words, even though they held 1 to 4
  // before the call.
  EXPECT_EQ(ComputeFileUid(nullptr, u"C:\\Data\\Missing.txt", uid), VEXO_E_NO_ENTRY);
  EXPECT_EQ(uid, (FileUid{0, 0, 0, 0}));
}

// The identity's word 1 upper-cases every unit through the process locale,
// whether the path is ASCII throughout or not, and in each piece of a long
// path; a path with a NUL unit has its entry read up to the NUL.
TEST_F(NativeFileUtilsTest, FileIdentityUpperCasesEveryUnitThroughTheLocale) {
  const std::u16string a100(100, u'a');
  const std::u16string b100(100, u'b');
  const std::u16string longAscii = u"C:\\Data\\" + a100 + u"\\" + a100 + u"\\" + a100;
  // The three paths cover non-ASCII units alone, a long ASCII start with a non-ASCII end, and a
  // non-ASCII start with a long ASCII end, so no single-piece or ASCII-only shortcut can pass.
  const std::u16string paths[] = {
      u"C:\\Data\\r\u00e9sum\u00e9 \u00ff\u00df.txt",  // é, ÿ (upper outside Latin-1), ß (no one-unit upper)
      longAscii + u"\\\u00e9t\u00e9.txt",              // the first piece ASCII, the second not
      u"C:\\\u00c9t\u00e9\\" + b100 + u"\\" + b100 + u"\\" + b100 + u".txt",
  };
  SimMachineBuilder builder = WithFiles();
  for (const std::u16string& path : paths) {
    builder.File({.path = path, .content = "abc", .lastWriteTime = kWritten});
  }
  auto machine = builder.Install();
  for (const std::u16string& path : paths) {
    SCOPED_TRACE(testing::Message() << "path of " << path.size() << " units");
    FileUid uid{};
    ASSERT_EQ(ComputeFileUid(nullptr, path, uid), 0u);
    // The expected hash is upper-cased through the same ProcessLocale::ToUpper, so any other case
    // mapping would give a different word.
    EXPECT_EQ(uid[0], ReferenceCrc32(ProcessLocale::ToUpper(path)));
    EXPECT_EQ(uid[1], 3u);
  }
  // This pins the locale's mapping: ÿ becomes U+0178, outside the single-byte range, é becomes É,
  // and ß stays as it is.
  EXPECT_EQ(ProcessLocale::ToUpper(u"\u00ff\u00e9\u00df"), u"\u0178\u00c9\u00df");

  FileDirectoryInfo info;
  // The path has 30 units: the 18-unit Report.txt path, a NUL, then "C:\Root.txt". Only the part
  // before the NUL is read, so the size is 10.
  const std::u16string withNul(u"C:\\Data\\Report.txt\0C:\\Root.txt", 30);
  ASSERT_TRUE(GetFileDirectoryInfo(withNul, info, nullptr));
  EXPECT_EQ(info.sizeLow, 10u);
  // Cut at the NUL, this 19-unit path becomes "C:\Data\", which has no name, so the lookup fails.
  EXPECT_FALSE(GetFileDirectoryInfo(std::u16string(u"C:\\Data\\\0Report.txt", 19), info, nullptr));
}

// Paths longer than the usual path room (hundreds of units) are read as
// short ones are: the entry, the service fallback and the identity.
TEST_F(NativeFileUtilsTest, LongPathsBeyondTheUsualRoom) {
  std::u16string directory = u"C:\\Data";
  // Seven 100-unit directories, 'a' through 'g', give a path of 723 units.
  for (char16_t letter = u'a'; letter < u'h'; ++letter) directory += u"\\" + std::u16string(100, letter);
  const std::u16string path = directory + u"\\Long.txt";
  ASSERT_GT(path.size(), 700u);
  auto machine = WithFiles().File({.path = path, .content = "long", .lastWriteTime = kWritten}).Install();

  FileDirectoryInfo info;
  ASSERT_TRUE(QueryDirectoryEntry(path, info));
  EXPECT_EQ(info.sizeLow, 4u);
  // The extended prefix and the stream suffix are handled at this length as well.
  EXPECT_TRUE(QueryDirectoryEntry(u"\\\\?\\" + path + u":stream", info));
  ScopedHandle alice(OpenProcessImpersonationToken(kAliceProcess));
  // Alice is not denied here, so her token finds the long path; a missing name under it is still a
  // miss.
  EXPECT_TRUE(GetFileDirectoryInfo(path, info, alice.Get()));
  EXPECT_FALSE(GetFileDirectoryInfo(directory + u"\\Missing.txt", info, alice.Get()));

  FileUid uid{};
  ASSERT_EQ(ComputeFileUid(nullptr, path, uid), 0u);
  std::u16string upper = path;
  // The path is all ASCII, so an A-to-Z upper-casing matches the locale's result.
  for (char16_t& unit : upper) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  }
  EXPECT_EQ(uid[0], ReferenceCrc32(upper));
  EXPECT_EQ(uid[1], 4u);
  EXPECT_EQ(uid[2], static_cast<uint32_t>(kWritten));
}

TEST_F(NativeFileUtilsTest, FileExistsAnswersTheFirstMatch) {
  auto machine = WithFiles().Install();
  // The result is the first match's attributes as int32_t, or -1 when nothing matches. The pattern
  // matches Report.txt, and the directory reports its own attribute.
  EXPECT_EQ(FileExists(u"C:\\Data\\Report.txt"), static_cast<int32_t>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(FileExists(u"C:\\Data\\*.txt"), static_cast<int32_t>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(FileExists(u"C:\\Data"), static_cast<int32_t>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(FileExists(u"C:\\Data\\*.exe"), -1);
  EXPECT_EQ(FileExists(u"C:\\Data\\Missing.txt"), -1);
}

TEST_F(NativeFileUtilsTest, OpenFileByNtPathOpensDiskFilesOnly) {
  auto machine = WithFiles().Install();
  {
    ScopedHandle file(OpenFileByNtPath(u"\\\\?\\C:\\Data\\Report.txt", nullptr));
    ASSERT_NE(file.Get(), INVALID_HANDLE_VALUE);
    char buffer[16] = {};
    DWORD read = 0;
    ASSERT_NE(ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr), 0);
    EXPECT_EQ(std::string(buffer, read), "0123456789");
  }
  ScopedHandle plain(OpenFileByNtPath(u"C:\\Data\\Report.txt", nullptr));
  EXPECT_NE(plain.Get(), INVALID_HANDLE_VALUE);
  ScopedHandle nt(OpenFileByNtPath(u"\\??\\C:\\Data\\Report.txt", nullptr));
  EXPECT_NE(nt.Get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenFileByNtPath(u"C:\\Data", nullptr), INVALID_HANDLE_VALUE);  // a directory
  EXPECT_EQ(OpenFileByNtPath(u"C:\\Data\\Missing.txt", nullptr), INVALID_HANDLE_VALUE);
  ScopedHandle alice(OpenProcessImpersonationToken(kAliceProcess));
  EXPECT_EQ(OpenFileByNtPath(u"C:\\Private", alice.Get()), INVALID_HANDLE_VALUE);
}

TEST_F(NativeFileUtilsTest, MissingNativeFunctionsFailTheCalls) {
  // With NtOpenFile absent from ntdll, both the NT-path open and the directory query fail.
  auto machine = WithFiles().MissingFunction("ntdll", "NtOpenFile").Install();
  EXPECT_EQ(OpenFileByNtPath(u"C:\\Data\\Report.txt", nullptr), INVALID_HANDLE_VALUE);
  FileDirectoryInfo info;
  EXPECT_FALSE(QueryDirectoryEntry(u"C:\\Data\\Report.txt", info));
  HANDLE file = nullptr;
  EXPECT_EQ(CallNtOpenFile(&file, 0, nullptr, nullptr, 0, 0), kMissingNativeFunctionStatus);
  // NtCreateFile is present, so its null arguments bring back some status other than
  // kMissingNativeFunctionStatus.
  EXPECT_NE(CallNtCreateFile(&file, 0, nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0), kMissingNativeFunctionStatus)
      << "NtCreateFile is there and judges its arguments itself";
}

TEST_F(NativeFileUtilsTest, OwnerTestLooksOnlyAtSharedOrRemoteFiles) {
  auto machine = WithFiles()
                     .File({.path = u"C:\\Shared\\Alice.txt", .content = "a", .ownerSid = kAliceSid})
                     .File({.path = u"C:\\Shared\\System.txt", .content = "s", .ownerSid = u"S-1-5-18"})
                     .File({.path = u"C:\\Shared\\Installer.txt",
                            .content = "t",
                            .ownerSid = u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"})
                     .File({.path = u"C:\\Shared\\Admins.txt", .content = "d"})  // BUILTIN\Administrators
                     .File({.path = u"C:\\Unshared\\Alice.txt", .content = "a", .ownerSid = kAliceSid})
                     .File({.path = u"\\\\srv\\pub\\Remote.txt", .content = "r", .ownerSid = kAliceSid})
                     .Share(u"shared", u"C:\\Shared")
                     .NetworkDrive(u'Z', u"\\\\srv\\pub")
                     .Install();
  struct Case {
    const char16_t* path;
    const char16_t* user;
    bool otherUser;
  };
  // Only files on a shared folder or a network drive are tested. The user name is compared without
  // regard to case. An owner that is the named user, or one of the three other owners listed,
  // counts as not another user's, and so does a missing file.
  const Case cases[] = {
      // clang-format off
      {u"C:\\Shared\\Alice.txt", u"PC\\bob", true},
      {u"\\\\?\\C:\\Shared\\Alice.txt", u"PC\\bob", true},
      {u"C:\\Shared\\Alice.txt", u"pc\\ALICE", false},  // the user's own file
      {u"C:\\Shared\\System.txt", u"PC\\bob", false},
      {u"C:\\Shared\\Installer.txt", u"PC\\bob", false},
      {u"C:\\Shared\\Admins.txt", u"PC\\bob", false},
      {u"C:\\Shared\\Missing.txt", u"PC\\bob", false},
      {u"C:\\Unshared\\Alice.txt", u"PC\\bob", false},  // a local file in an unshared folder
      {u"Z:\\Remote.txt", u"PC\\bob", true},             // a network drive
      {u"Z:\\Remote.txt", u"PC\\alice", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(IsFileOwnedByOtherUser(c.path, c.user), c.otherUser);
    // The call adapter gives 1 or 0 and takes the user name through the context pointer, which is
    // not const, hence the cast.
    EXPECT_EQ(RunImpersonatedNoRedirect(&IsFileOwnedByOtherUserCall, nullptr, c.path, const_cast<char16_t*>(c.user)),
              c.otherUser ? 1u : 0u);
  }
}

TEST_F(NativeFileUtilsTest, VersionStringsOfTheFirstTranslation) {
  auto machine = SimMachineBuilder()
                     .File({.path = u"C:\\Tools\\tool.exe",
                            .content = "MZ",
                            .version = {{0x0407, 0x04E4, {{u"CompanyName", u"Beispiel"}, {u"FileVersion", u"1.2"}}},
                                        {0x0409, 0x04B0, {{u"CompanyName", u"Example"}, {u"ProductName", u"Tool"}}}}})
                     .File(u"C:\\Tools\\plain.exe", "MZ")
                     .Install();
  // Only the first translation table listed is read. ProductName, set only in the second, gives an
  // empty string, as does a file with no version data or no file at all.
  EXPECT_EQ(GetFileVersionString(u"C:\\Tools\\tool.exe", u"CompanyName"), u"Beispiel");
  EXPECT_EQ(GetFileVersionString(u"C:\\Tools\\tool.exe", u"FileVersion"), u"1.2");
  EXPECT_EQ(GetFileVersionString(u"C:\\Tools\\tool.exe", u"ProductName"), u"");  // only in the second table
  EXPECT_EQ(GetFileVersionString(u"C:\\Tools\\plain.exe", u"CompanyName"), u"");
  EXPECT_EQ(GetFileVersionString(u"C:\\Tools\\missing.exe", u"CompanyName"), u"");
}

TEST_F(NativeFileUtilsTest, ServerServicePresence) {
  struct Case {
    DWORD major;
    DWORD minor;
    std::vector<std::u16string> missingDevices;
    bool present;
  };
  const std::vector<std::u16string> allDevices = {u"\\Device\\LanmanServer", u"\\Device\\SrvAdmin", u"\\Device\\Srv2"};
  // The devices are probed only on version 6.1, where opening any one of the three is enough.
  // Other versions count as present even with every device missing.
  const Case cases[] = {
      // clang-format off
      {6, 1, {}, true},
      {6, 1, {u"\\Device\\LanmanServer", u"\\Device\\SrvAdmin"}, true},  // Srv2 still opens
      {6, 1, allDevices, false},
      {10, 0, allDevices, true},  // only version 6.1 is asked
      {6, 2, allDevices, true},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    SimMachineBuilder builder;
    builder.Os(c.major, c.minor, 7601);
    for (const auto& device : c.missingDevices) {
      builder.NoDevice(device);
    }
    auto machine = builder.Install();
    EXPECT_EQ(IsServerServicePresent(), c.present);
  }
}

}  // namespace
