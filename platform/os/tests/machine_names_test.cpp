// Long and short names, the current process's environment and temp folder,
// shell path specs and reverse name lookup of the simulated machine.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/drives.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/network.h"
#include "platform/os/profiles.h"
#include "platform/os/shell_paths.h"

namespace Vexo::Os {
namespace {

// Returns the long form, or an empty string when the call fails (0) or reports a needed size of
// MAX_PATH or more instead of a length.
std::u16string LongName(const char16_t* path) {
  char16_t buffer[MAX_PATH] = {};
  const DWORD length = GetLongPathNameW(path, buffer, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::u16string() : std::u16string(buffer, length);
}

// The same for the short form, with the same empty result on failure or overflow.
std::u16string ShortName(const char16_t* path) {
  char16_t buffer[MAX_PATH] = {};
  const DWORD length = GetShortPathNameW(path, buffer, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::u16string() : std::u16string(buffer, length);
}

// Short names are upper-cased and cut to six characters plus ~N, with the extension cut to three.
// LongDocumentName.text becomes LONGDO~1.TEX, and the two folders sharing the PROGRA prefix take
// ~1 and ~2. A short enough name such as App is still upper-cased.
TEST(MachineNamesTest, ShortNamesAreNumberedInDirectoryOrder) {
  auto machine = SimMachineBuilder()
                     .File(u"C:\\Program Files\\App\\a.txt", "a")
                     .File(u"C:\\Program Files (x86)\\Old\\b.txt", "b")
                     .File(u"C:\\Data\\LongDocumentName.text", "c")
                     .Install();
  // GetLastError is streamed because ShortName's empty string hides the failure code.
  EXPECT_EQ(ShortName(u"C:\\Program Files\\App\\a.txt"), u"C:\\PROGRA~1\\APP\\A.TXT") << GetLastError();
  EXPECT_EQ(ShortName(u"C:\\Program Files\\App"), u"C:\\PROGRA~1\\APP") << GetLastError();
  EXPECT_EQ(ShortName(u"C:\\Program Files"), u"C:\\PROGRA~1") << GetLastError();
  EXPECT_EQ(ShortName(u"C:\\Program Files (x86)"), u"C:\\PROGRA~2");
  EXPECT_EQ(ShortName(u"C:\\Data\\LongDocumentName.text"), u"C:\\DATA\\LONGDO~1.TEX");

  EXPECT_EQ(LongName(u"C:\\PROGRA~1\\App\\a.txt"), u"C:\\Program Files\\App\\a.txt");
  EXPECT_EQ(LongName(u"\\\\?\\C:\\progra~2\\OLD"), u"\\\\?\\C:\\Program Files (x86)\\Old");
  EXPECT_EQ(LongName(u"C:\\Data\\LONGDO~1.TEX"), u"C:\\Data\\LongDocumentName.text");
  // A trailing backslash and a bare root come back unchanged.
  EXPECT_EQ(LongName(u"C:\\Data\\"), u"C:\\Data\\");
  EXPECT_EQ(LongName(u"C:\\"), u"C:\\");
}

// A short name with no match sets ERROR_FILE_NOT_FOUND. An unstaged drive and a relative path also
// return 0; their error code is not checked.
TEST(MachineNamesTest, LongNameOfAMissingFileFails) {
  auto machine = SimMachineBuilder().Directory(u"C:\\Data").Install();
  char16_t buffer[MAX_PATH] = {};
  EXPECT_EQ(GetLongPathNameW(u"C:\\Data\\NOSUCH~1.TXT", buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLongPathNameW(u"Q:\\x", buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLongPathNameW(u"relative\\x", buffer, MAX_PATH), 0u);
}

TEST(MachineNamesTest, LongNameTooLargeAnswersTheUnitsNeeded) {
  auto machine = SimMachineBuilder().Directory(u"C:\\Program Files").Install();
  char16_t buffer[8] = {u'x'};
  EXPECT_EQ(GetLongPathNameW(u"C:\\PROGRA~1", buffer, 8), 17u);  // "C:\Program Files" and its NUL
  // On overflow the buffer is left as it was.
  EXPECT_EQ(buffer[0], u'x');
}

// Without an environment block, variables come from the process's user, SYSTEM. With a block, only
// the block's variables count.
TEST(MachineNamesTest, ProcessEnvironmentIsItsBlockOrItsUsersVariables) {
  {
    auto machine = SimMachineBuilder().Install();  // the current process runs as SYSTEM with no block
    char16_t buffer[MAX_PATH] = {};
    // The result "C:\Windows\x;%NOPE%" is 19 units, plus the NUL gives 20; an undefined variable
    // stays literal.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%SystemRoot%\\x;%NOPE%", buffer, MAX_PATH), 20u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\x;%NOPE%");
    // With no block, the temp folder falls under the SYSTEM profile.
    const DWORD length = GetTempPathW(MAX_PATH, buffer);
    EXPECT_EQ(std::u16string(buffer, length), u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local\\Temp\\");
  }
  {
    // Staging id 1000 gives the running process its own block and image machine.
    ProcessEntry self{.id = 1000,
                      .environment = std::vector<std::u16string>{u"TEMP=D:\\T", u"Path=C:\\a;C:\\b"},
                      .machine = IMAGE_FILE_MACHINE_I386};
    auto machine = SimMachineBuilder().Process(self).Install();
    char16_t buffer[MAX_PATH] = {};
    // Lookup ignores case, so %PATH% finds Path. SystemRoot stays literal because the block
    // replaces the user's variables entirely.
    ExpandEnvironmentStringsW(u"%PATH%|%SystemRoot%", buffer, MAX_PATH);
    EXPECT_EQ(std::u16string(buffer), u"C:\\a;C:\\b|%SystemRoot%");
    // The TEMP value gains a trailing backslash; the 5 returned counts "D:\T\" without its NUL.
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 5u);
    EXPECT_EQ(std::u16string(buffer), u"D:\\T\\");
    // The needed size is the 5 characters plus the NUL.
    EXPECT_EQ(GetTempPathW(3, buffer), 6u);  // too small: the units needed

    // The block is NUL-terminated strings laid back to back. "TEMP=D:\T" is 9 units plus a NUL, so
    // the second string starts at 10. It is 14 units, so its NUL sits at 24 and the block's
    // closing NUL at 25.
    char16_t* block = GetEnvironmentStringsW();
    EXPECT_EQ(std::u16string(block), u"TEMP=D:\\T");
    EXPECT_EQ(std::u16string(block + 10), u"Path=C:\\a;C:\\b");
    EXPECT_EQ(block[10 + 15], u'\0');
    FreeEnvironmentStringsW(block);
  }
}

// Each existing folder given with a trailing backslash answers its volume's type, with C: fixed
// and the UNC share remote. A path without the trailing backslash, a missing folder or a device
// path answers DRIVE_NO_ROOT_DIR.
TEST(MachineNamesTest, ExistingFoldersAnswerTheTypeOfTheirVolume) {
  auto machine = SimMachineBuilder()
                     .Drive(u'E', DRIVE_CDROM)
                     .Directory(u"C:\\Windows")
                     .Directory(u"E:\\setup")
                     .Directory(u"\\\\srv\\pub\\docs")
                     .Install();
  EXPECT_EQ(GetDriveTypeW(u"C:\\Windows\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(u"\\\\?\\C:\\windows\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(u"E:\\setup\\"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeW(u"\\\\srv\\pub\\docs\\"), DRIVE_REMOTE);
  EXPECT_EQ(GetDriveTypeW(u"C:\\Windows"), DRIVE_NO_ROOT_DIR);  // no trailing backslash
  EXPECT_EQ(GetDriveTypeW(u"C:\\Missing\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(u"\\Device\\HarddiskVolume1\\"), DRIVE_NO_ROOT_DIR);
}

TEST(MachineNamesTest, PathMatchSpecFollowsTheShellRules) {
  struct Case {
    const char16_t* file;
    const char16_t* pattern;
    bool matches;
  };
  // Matching ignores case and treats '*' as any run, backslashes included. An empty name matches
  // "*", an empty pattern matches nothing, and ';' separates patterns.
  const Case cases[] = {
      {u"report.doc", u"*.doc", true},
      {u"REPORT.DOC", u"*.doc", true},
      {u"report.docx", u"*.doc", false},
      {u"C:\\Users\\a\\x.txt", u"C:\\Users\\*", true},  // '*' crosses backslashes
      {u"C:\\Users", u"C:\\Users\\*", false},
      {u"abc", u"a?c", true},
      {u"ac", u"a?c", false},
      {u"noext", u"*.*", true},
      {u"a.txt", u"*.exe; *.txt", true},  // several patterns, blanks skipped
      {u"a.bat", u"*.exe;*.txt", false},
      {u"", u"*", true},
      {u"x", u"", false},
      {u"aXbXc", u"a*b*c", true},
      {u"aXbXd", u"a*b*c", false},
  };
  for (const Case& c : cases) {
    // The file name is narrowed unit by unit only for the failure message.
    EXPECT_EQ(PathMatchSpecW(c.file, c.pattern) != 0, c.matches)
        << std::string(c.file, c.file + std::char_traits<char16_t>::length(c.file));
  }
  // A null name or a null pattern is a non-match.
  EXPECT_EQ(PathMatchSpecW(nullptr, u"*"), 0);
  EXPECT_EQ(PathMatchSpecW(u"x", nullptr), 0);
}

// Reverse lookups answer only the staged address-to-name pairs.
TEST(MachineNamesTest, ReverseLookupAnswersFromTheStagedNames) {
  auto machine = SimMachineBuilder()
                     .HostName(u"192.168.1.30", u"fileserver.corp.example")
                     .HostName(u"fe80::0005", u"printer.corp.example")
                     .Install();
  WSADATA data{};
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  // AI_NUMERICHOST makes a host name fail in GetAddrInfoW, and that error returns before
  // GetNameInfoW is reached.
  auto lookup = [](const char16_t* address, int flags, std::u16string& name) {
    ADDRINFOW hints{};
    hints.ai_flags = AI_NUMERICHOST;
    ADDRINFOW* result = nullptr;
    int answer = GetAddrInfoW(address, nullptr, &hints, &result);
    if (answer != 0) {
      return answer;
    }
    char16_t host[NI_MAXHOST] = {};
    answer = GetNameInfoW(result->ai_addr, static_cast<int>(result->ai_addrlen), host, NI_MAXHOST, nullptr, 0, flags);
    FreeAddrInfoW(result);
    // The name is copied even when GetNameInfoW fails, so the caller checks the return value
    // first.
    name = host;
    return answer;
  };
  std::u16string name;
  EXPECT_EQ(lookup(u"192.168.1.30", NI_NAMEREQD, name), 0);
  EXPECT_EQ(name, u"fileserver.corp.example");
  // "fe80::5" finds the name staged for "fe80::0005" because both parse to the same address.
  EXPECT_EQ(lookup(u"fe80::5", NI_NAMEREQD, name), 0);
  EXPECT_EQ(name, u"printer.corp.example");
  // NI_NAMEREQD turns an unstaged address into WSAHOST_NOT_FOUND; without that flag its numeric
  // text comes back.
  EXPECT_EQ(lookup(u"10.0.0.9", NI_NAMEREQD, name), WSAHOST_NOT_FOUND);
  EXPECT_EQ(lookup(u"10.0.0.9", 0, name), 0);
  EXPECT_EQ(name, u"10.0.0.9");
  EXPECT_EQ(lookup(u"fileserver", NI_NAMEREQD, name), WSAHOST_NOT_FOUND);  // not numeric
  EXPECT_EQ(WSACleanup(), 0);
}

}  // namespace
}  // namespace Vexo::Os
