/*
 * Tests the file system of the simulated machine through the Win32 and native calls it answers. It
 * covers how paths of every form and case reach staged files, the shape of native directory
 * listings and named queries, and extended attributes. It also covers access by the thread's user,
 * WOW64 redirection of System32, deletion and read-only rules, reading, version resources, drive
 * types and device names, and binary types read from image headers. Each test stages files,
 * installs a machine for its own scope and reads back through the calls under test. The helpers
 * build or parse the native structures byte by byte at their fixed offsets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/binary_type.h"
#include "platform/os/drives.h"
#include "platform/os/file_version.h"
#include "platform/os/files.h"
#include "platform/os/machine.h"
#include "platform/os/native_files.h"
#include "platform/os/security.h"
#include "platform/os/tests/machine_test_support.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using Testing::kAliceProcess;
using Testing::kAliceSid;
using Testing::OpenNt;

constexpr ACCESS_MASK kReadAccess = 0x80100081;  // generic read, synchronize, read attributes and data
constexpr ULONG kOpenFileOptions = 0x160;        // synchronous, non-directory, complete if oplocked
constexpr ULONG kOpenDirectoryOptions = 0x120;   // synchronous, complete if oplocked

// Converts a UTF-16 path to UTF-8 so that a failing check can print it.
std::string Narrow(std::u16string_view text) { return Text::Utf16ToUtf8(text); }

TEST(MachineFilesTest, FilesAreFoundWhateverTheCaseAndPathForm) {
  // Process 1000 is the current process, and its current directory C:\Data lets a bare name and a
  // path rooted without a drive reach report.txt. The share docs exposes C:\Data as \\PC\docs, and
  // Z is mapped without a user.
  auto machine = Testing::WithTwoUsers()
                     .File(u"C:\\Data\\Report.TXT", "local")
                     .File(u"\\\\srv\\pub\\ReadMe.md", "remote")
                     .Share(u"docs", u"C:\\Data")
                     .NetworkDrive(u'Z', u"\\\\srv\\pub")
                     .Process({.id = 1000, .imagePath = u"C:\\agent.exe", .currentDirectory = u"C:\\Data"})
                     .Install();
  struct Case {
    const char16_t* path;
    const char* content;
  };
  const Case win32[] = {
      // clang-format off
      {u"C:\\Data\\Report.TXT", "local"},
      {u"c:\\data\\report.txt", "local"},
      {u"C:/DATA/report.Txt", "local"},
      {u"C:\\Data\\..\\Data\\.\\report.txt", "local"},
      {u"\\\\?\\C:\\DATA\\REPORT.TXT", "local"},
      {u"report.txt", "local"},            // relative to the current directory
      {u"\\Data\\report.txt", "local"},     // rooted on the current drive
      {u"\\\\PC\\docs\\report.txt", "local"},  // a share of this machine
      {u"\\\\localhost\\DOCS\\report.txt", "local"},
      {u"\\\\?\\UNC\\pc\\docs\\report.txt", "local"},
      {u"\\\\srv\\pub\\readme.MD", "remote"},
      {u"\\\\?\\UNC\\SRV\\PUB\\readme.md", "remote"},
      {u"Z:\\README.md", "remote"},  // a network drive for everybody
      // clang-format on
  };
  for (const auto& c : win32) {
    // A file that cannot be read yields "(none)", which no case expects, so a miss shows in the
    // message.
    EXPECT_EQ(Testing::ReadWholeFile(c.path).value_or("(none)"), c.content) << Narrow(c.path);
  }

  const Case native[] = {
      {u"\\??\\C:\\data\\report.txt", "local"},
      {u"\\??\\c:\\DATA\\Report.txt", "local"},
      {u"\\Device\\HarddiskVolume1\\Data\\report.txt", "local"},
      {u"\\??\\UNC\\srv\\pub\\readme.md", "remote"},
      {u"\\Device\\Mup\\SRV\\pub\\readme.md", "remote"},
      {u"\\??\\Z:\\readme.md", "remote"},
  };
  for (const auto& c : native) {
    HANDLE file = nullptr;
    ASSERT_EQ(OpenNt(c.path, kReadAccess, kOpenFileOptions, file), STATUS_SUCCESS) << Narrow(c.path);
    EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
    EXPECT_EQ(Testing::ReadHandle(file), c.content) << Narrow(c.path);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
  }

  // The redirector's device path of the network drive reaches the share too.
  char16_t device[128];
  // The device name is whatever the machine answers for Z:, and appending a file name to it must
  // reach the same share.
  ASSERT_GT(QueryDosDeviceW(u"Z:", device, 128), 0u);
  HANDLE file = nullptr;
  ASSERT_EQ(OpenNt(std::u16string(device) + u"\\readme.md", kReadAccess, kOpenFileOptions, file), STATUS_SUCCESS);
  CloseHandle(file);

  struct Failure {
    const char16_t* path;
    DWORD error;
  };
  const Failure failures[] = {
      {u"C:\\Data\\missing.txt", ERROR_FILE_NOT_FOUND},
      {u"C:\\Nowhere\\report.txt", ERROR_PATH_NOT_FOUND},
      {u"C:\\Data\\report.txt\\below", ERROR_PATH_NOT_FOUND},
      {u"\\\\?\\C:\\Data\\..\\Data\\report.txt", ERROR_INVALID_NAME},  // taken literally
      {u"\\\\srv\\other\\readme.md", ERROR_BAD_NETPATH},
      {u"\\\\PC\\unshared\\report.txt", ERROR_BAD_NETPATH},
      {u"Q:\\report.txt", ERROR_PATH_NOT_FOUND},
      {u"C:\\Data\\re|port.txt", ERROR_INVALID_NAME},
  };
  // Each failure is told apart by its error. A missing last name gives FILE_NOT_FOUND; a missing
  // or non-folder part before it, or an unknown drive, gives PATH_NOT_FOUND; an unknown share
  // gives BAD_NETPATH. Under \\?\, ".." is not resolved, so that name is invalid.
  for (const auto& f : failures) {
    // Cleared first so that a stale error from an earlier case cannot match.
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(f.path), INVALID_FILE_ATTRIBUTES) << Narrow(f.path);
    EXPECT_EQ(GetLastError(), f.error) << Narrow(f.path);
  }
  HANDLE none = nullptr;
  // The native statuses split the same way: a missing file, a missing folder, a folder opened as a
  // file and a file opened with FILE_DIRECTORY_FILE each give their own status.
  EXPECT_EQ(OpenNt(u"\\??\\C:\\Data\\missing.txt", kReadAccess, kOpenFileOptions, none), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(OpenNt(u"\\??\\C:\\Nowhere\\x.txt", kReadAccess, kOpenFileOptions, none), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(OpenNt(u"\\??\\C:\\Data", kReadAccess, kOpenFileOptions, none), STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(OpenNt(u"\\??\\C:\\Data\\report.txt", kReadAccess, FILE_DIRECTORY_FILE, none), STATUS_NOT_A_DIRECTORY);
}

// One entry of a FileDirectoryInformation answer, read field by field.
struct ListedEntry {
  std::u16string name;
  // FileAttributes, from offset 56 of the entry.
  DWORD attributes;
  // EndOfFile, the size in bytes, from offset 40.
  uint64_t size;
  // Times keep the entry's 100-nanosecond units; creation is at offset 8 and last write at offset
  // 24.
  uint64_t creationTime;
  uint64_t lastWriteTime;
};

// Walks a FILE_DIRECTORY_INFORMATION answer. Each next entry starts at the current one plus its
// NextEntryOffset, the entry's first four bytes; the last entry has 0 there, and nothing past used
// is read. The name's byte length is at offset 60, and the name starts at
// kFileDirectoryInformationNameOffset. An answer with used 0 gives no entries.
std::vector<ListedEntry> ParseDirectoryAnswer(const std::vector<BYTE>& buffer, size_t used) {
  std::vector<ListedEntry> entries;
  size_t at = 0;
  while (at < used) {
    // Fields are copied out with memcpy rather than read through a cast, which stays valid
    // whatever the alignment of the vector's bytes.
    auto read32 = [&](size_t offset) {
      uint32_t value;
      std::memcpy(&value, buffer.data() + at + offset, 4);
      return value;
    };
    auto read64 = [&](size_t offset) {
      uint64_t value;
      std::memcpy(&value, buffer.data() + at + offset, 8);
      return value;
    };
    // Each entry must start on an 8-byte boundary of the answer.
    EXPECT_EQ(at % 8, 0u);
    const uint32_t nameBytes = read32(60);
    // The length is in bytes, so a 10-byte name holds 5 UTF-16 units.
    std::u16string name(nameBytes / 2, u'\0');
    std::memcpy(name.data(), buffer.data() + at + kFileDirectoryInformationNameOffset, nameBytes);
    // In the struct's order: attributes at 56, size at 40, creation time at 8, last write time at
    // 24.
    entries.push_back({name, read32(56), read64(40), read64(8), read64(24)});
    const uint32_t next = read32(0);
    if (next == 0) {
      break;
    }
    at += next;
  }
  return entries;
}

// Each file keeps its own staged facts among files whose paths have the same
// length, differ in one byte or extend one another.
TEST(MachineFilesTest, StagedFactsBelongToTheirOwnFile) {
  struct Case {
    const char16_t* path;
    DWORD attributes;
  };
  // The paths have equal lengths, differ in one byte, or one extends another. A lookup that
  // matched by length or prefix alone would hand out another file's attributes.
  const Case cases[] = {
      {u"C:\\Data\\a1.txt", FILE_ATTRIBUTE_HIDDEN},
      {u"C:\\Data\\a2.txt", FILE_ATTRIBUTE_READONLY},
      {u"C:\\Data\\b1.txt", FILE_ATTRIBUTE_SYSTEM},
      {u"C:\\Data\\a1.txt2", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
      {u"C:\\Data\\a.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM},
  };
  SimMachineBuilder builder;
  for (const Case& c : cases) {
    builder.File({.path = c.path, .content = "x", .attributes = c.attributes});
  }
  // A file staged with content only reads back as FILE_ATTRIBUTE_ARCHIVE.
  builder.File(u"C:\\Data\\a3.txt", "plain");
  auto machine = builder.Install();
  for (const Case& c : cases) {
    EXPECT_EQ(GetFileAttributesW(c.path), c.attributes) << Narrow(c.path);
  }
  EXPECT_EQ(GetFileAttributesW(u"C:\\Data\\a3.txt"), FILE_ATTRIBUTE_ARCHIVE);
}

TEST(MachineFilesTest, DirectoryQueriesAnswerInTheNativeShape) {
  // Native times in 100-nanosecond units; the two differ by 10,000,000, which is one second.
  constexpr uint64_t kCreated = 133000000000000000;
  constexpr uint64_t kWritten = 133000000010000000;
  auto machine = SimMachineBuilder()
                     .File({.path = u"C:\\Dir\\b.txt",
                            .content = "abc",
                            .attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
                            .creationTime = kCreated,
                            .lastWriteTime = kWritten})
                     .File(u"C:\\Dir\\A.txt", "")
                     .Directory(u"C:\\Dir\\c")
                     .File(u"C:\\top.txt", "t")
                     .Install();
  HANDLE directory = nullptr;
  ASSERT_EQ(OpenNt(u"\\??\\C:\\Dir", kReadAccess, kOpenDirectoryOptions, directory), STATUS_SUCCESS);
  std::vector<BYTE> buffer(2048);
  IO_STATUS_BLOCK status{};
  // ReturnSingleEntry 0, no name and RestartScan 1 ask for the whole folder from its start in one
  // answer.
  ASSERT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), FileDirectoryInformation, 0, nullptr, 1),
            STATUS_SUCCESS);
  std::vector<ListedEntry> entries = ParseDirectoryAnswer(buffer, status.Information);
  // Five entries: "." and ".." first, then A.txt, b.txt and the folder c. top.txt lies one folder
  // up.
  ASSERT_EQ(entries.size(), 5u);
  const std::u16string names[] = {u".", u"..", u"A.txt", u"b.txt", u"c"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
  }
  // b.txt keeps its staged size of 3, its attributes and both times exactly.
  EXPECT_EQ(entries[3].size, 3u);
  EXPECT_EQ(entries[3].attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(entries[3].creationTime, kCreated);
  EXPECT_EQ(entries[3].lastWriteTime, kWritten);
  // A file staged without attributes is ARCHIVE, and a staged directory is DIRECTORY only.
  EXPECT_EQ(entries[2].attributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(entries[4].attributes, FILE_ATTRIBUTE_DIRECTORY);
  // The scan goes on where it stopped: nothing is left.
  EXPECT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(), 2048,
                                 FileDirectoryInformation, 0, nullptr, 0),
            STATUS_NO_MORE_FILES);

  // One named entry, as the entry of a single file is read.
  UNICODE_STRING name;
  // A name without wildcards matches without case, and the answer gives the stored spelling.
  RtlInitUnicodeString(&name, u"B.TXT");
  ASSERT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(), 2048,
                                 FileDirectoryInformation, 1, &name, 1),
            STATUS_SUCCESS);
  entries = ParseDirectoryAnswer(buffer, status.Information);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, u"b.txt");

  // Entry by entry, and a buffer too small for a name.
  RtlInitUnicodeString(&name, u"*.txt");
  ASSERT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(), 2048,
                                 FileDirectoryInformation, 1, &name, 1),
            STATUS_SUCCESS);
  // With *.txt and a single entry asked for, the first match is A.txt.
  EXPECT_EQ(ParseDirectoryAnswer(buffer, status.Information)[0].name, u"A.txt");
  // The buffer holds the fixed part and only one UTF-16 unit, too little for the next entry's
  // name, so the call gives STATUS_BUFFER_OVERFLOW.
  EXPECT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(),
                                 kFileDirectoryInformationNameOffset + 2, FileDirectoryInformation, 1, nullptr, 0),
            STATUS_BUFFER_OVERFLOW);
  RtlInitUnicodeString(&name, u"nothing*");
  // A pattern that matches nothing gives STATUS_NO_SUCH_FILE; STATUS_NO_MORE_FILES is what a scan
  // that has run out gives.
  EXPECT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(), 2048,
                                 FileDirectoryInformation, 1, &name, 1),
            STATUS_NO_SUCH_FILE);
  CloseHandle(directory);

  // A drive's root lists no "." and "..".
  HANDLE root = nullptr;
  ASSERT_EQ(OpenNt(u"\\??\\C:\\", kReadAccess, kOpenDirectoryOptions, root), STATUS_SUCCESS);
  ASSERT_EQ(NtQueryDirectoryFile(root, nullptr, nullptr, nullptr, &status, buffer.data(), 2048,
                                 FileDirectoryInformation, 0, nullptr, 1),
            STATUS_SUCCESS);
  entries = ParseDirectoryAnswer(buffer, status.Information);
  ASSERT_FALSE(entries.empty());
  // The root listing starts with Dir, with no "." or ".." before it.
  EXPECT_EQ(entries[0].name, u"Dir");
  CloseHandle(root);
  // The root of drive C reads as a hidden system directory.
  EXPECT_EQ(GetFileAttributesW(u"C:\\"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

// A query for one name (the form file facts are read with) answers exactly
// the entry the whole listing holds for it: spelt as staged or in another
// case, a directory, "." and "..", a link to nothing, and nothing at all.
TEST(MachineFilesTest, ANamedQueryAnswersTheListedEntry) {
  // Kept.TXT carries a size of 5, the read-only attribute and a write time, so a named answer that
  // took its facts from another entry would differ.
  auto machine = SimMachineBuilder()
                     .File({.path = u"C:\\Dir\\Kept.TXT",
                            .content = "12345",
                            .attributes = FILE_ATTRIBUTE_READONLY,
                            .lastWriteTime = 133000000010000000})
                     .File(u"C:\\Dir\\plain.dat", "")
                     .Directory(u"C:\\Dir\\Sub")
                     .Install();
  std::error_code error;
  // A host symbolic link to a target that does not exist; the listing still holds it as Link.
  std::filesystem::create_symlink(MachineRoot() / "C" / "Dir" / "gone-target", MachineRoot() / "C" / "Dir" / "Link",
                                  error);
  ASSERT_FALSE(error) << error.message();
  HANDLE directory = nullptr;
  ASSERT_EQ(OpenNt(u"\\??\\C:\\Dir", kReadAccess, kOpenDirectoryOptions, directory), STATUS_SUCCESS);
  std::vector<BYTE> buffer(2048);
  IO_STATUS_BLOCK status{};
  ASSERT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), FileDirectoryInformation, 0, nullptr, 1),
            STATUS_SUCCESS);
  const std::vector<ListedEntry> listed = ParseDirectoryAnswer(buffer, status.Information);
  ASSERT_EQ(listed.size(), 6u);  // ".", "..", Kept.TXT, Link, plain.dat, Sub
  for (const char16_t* name : {u"Kept.TXT", u"kept.txt", u"PLAIN.DAT", u"sub", u".", u"..", u"link", u"none.txt"}) {
    SCOPED_TRACE(Narrow(name));
    const ListedEntry* expected = nullptr;
    // The expected entry is picked from the full listing by a match without case; none.txt is the
    // only name that finds nothing.
    for (const ListedEntry& entry : listed) {
      if (Text::EqualsNoCase(entry.name, name)) expected = &entry;
    }
    UNICODE_STRING pattern;
    RtlInitUnicodeString(&pattern, name);
    // Asks for a single entry with the name as pattern and a restarted scan.
    const NTSTATUS answer = NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(), 2048,
                                                 FileDirectoryInformation, 1, &pattern, 1);
    if (expected == nullptr) {
      EXPECT_EQ(answer, STATUS_NO_SUCH_FILE);
      continue;
    }
    ASSERT_EQ(answer, STATUS_SUCCESS);
    const std::vector<ListedEntry> found = ParseDirectoryAnswer(buffer, status.Information);
    ASSERT_EQ(found.size(), 1u);
    // The answer gives the listed spelling, not the one asked for, and every fact matches the
    // listing.
    EXPECT_EQ(found[0].name, expected->name);
    EXPECT_EQ(found[0].attributes, expected->attributes);
    EXPECT_EQ(found[0].size, expected->size);
    EXPECT_EQ(found[0].creationTime, expected->creationTime);
    EXPECT_EQ(found[0].lastWriteTime, expected->lastWriteTime);
  }
  CloseHandle(directory);
}

// A named query hands out its one entry in the call that finds it, cut to a
// buffer too small for its name, and the scan has nothing left after it.
TEST(MachineFilesTest, ANamedQueryHandsOutItsEntryOnce) {
  auto machine = SimMachineBuilder().File(u"C:\\Dir\\LongerName.txt", "x").Install();
  HANDLE directory = nullptr;
  ASSERT_EQ(OpenNt(u"\\??\\C:\\Dir", kReadAccess, kOpenDirectoryOptions, directory), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"longername.TXT");
  struct Case {
    ULONG length;
    NTSTATUS status;
    size_t information;
    std::u16string nameWritten;
  };
  // The fixed part plus the 14 UTF-16 units of LongerName.txt, 28 bytes in all.
  const ULONG whole = static_cast<ULONG>(kFileDirectoryInformationNameOffset + 14 * sizeof(char16_t));
  // One byte short drops the last unit whole, leaving 13 units; a buffer of the fixed part alone
  // gets no name at all. In both cut cases, Information equals the buffer's length.
  const Case cases[] = {
      {whole, STATUS_SUCCESS, whole, u"LongerName.txt"},
      {whole - 1, STATUS_BUFFER_OVERFLOW, whole - 1, u"LongerName.tx"},
      {static_cast<ULONG>(kFileDirectoryInformationNameOffset), STATUS_BUFFER_OVERFLOW,
       kFileDirectoryInformationNameOffset, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The 8 spare bytes of 0xEE past the largest length show any write beyond the length given.
    std::vector<BYTE> buffer(whole + 8, 0xEE);
    IO_STATUS_BLOCK status{};
    ASSERT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(), c.length,
                                   FileDirectoryInformation, 1, &name, 1),
              c.status);
    EXPECT_EQ(status.Information, c.information);
    uint32_t nameBytes = 0;
    std::memcpy(&nameBytes, buffer.data() + 60, 4);
    EXPECT_EQ(nameBytes, 28u);  // the whole name's length, even when cut
    const std::u16string written(reinterpret_cast<const char16_t*>(buffer.data() + kFileDirectoryInformationNameOffset),
                                 c.nameWritten.size());
    EXPECT_EQ(written, c.nameWritten);
    EXPECT_EQ(buffer[c.length], 0xEE);  // nothing past the buffer's length
    // Continuing the scan after the named query finds nothing more, even when the entry was cut.
    EXPECT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(), c.length,
                                   FileDirectoryInformation, 1, &name, 0),
              STATUS_NO_MORE_FILES);
  }
  CloseHandle(directory);
}

// Paths of more names and bytes than most are found as well, whatever their
// form.
TEST(MachineFilesTest, DeepPathsAreFound) {
  // 70 levels, level0 to level69, give 2 + 10×7 + 60×8 = 552 characters, or 561 with \deep.txt,
  // well past MAX_PATH's 260.
  std::u16string deep = u"C:";
  for (int level = 0; level < 70; ++level) {
    deep += u"\\level" + Text::Utf8ToUtf16(std::to_string(level));
  }
  auto machine = SimMachineBuilder().File(deep + u"\\deep.txt", "bottom").Install();
  EXPECT_EQ(Testing::ReadWholeFile((deep + u"\\deep.txt").c_str()).value_or("(none)"), "bottom");
  // The same place named through every level and back out of most of them.
  std::u16string wandering = deep;
  // 65 ".." steps climb from level69 back to level4. The names of levels 5 to 69 then go down
  // again in upper case, so the file is reached only if ".." and case are both resolved over the
  // long path.
  for (int level = 69; level >= 5; --level) {
    wandering += u"\\..";
  }
  for (int level = 5; level < 70; ++level) {
    wandering += u"\\LEVEL" + Text::Utf8ToUtf16(std::to_string(level));
  }
  EXPECT_EQ(Testing::ReadWholeFile((wandering + u"\\deep.txt").c_str()).value_or("(none)"), "bottom");
  HANDLE directory = nullptr;
  ASSERT_EQ(OpenNt(u"\\??\\" + deep, kReadAccess, kOpenDirectoryOptions, directory), STATUS_SUCCESS);
  CloseHandle(directory);
  HANDLE none = nullptr;
  // A missing folder under the deep path gives STATUS_OBJECT_PATH_NOT_FOUND, as it would under a
  // short path.
  EXPECT_EQ(OpenNt(u"\\??\\" + deep + u"\\missing\\x", kReadAccess, kOpenDirectoryOptions, none),
            STATUS_OBJECT_PATH_NOT_FOUND);
}

// Names beyond ASCII are found in another case, by path and by a named query.
TEST(MachineFilesTest, NamesBeyondAsciiAreFound) {
  // The staged names contain é and É; the read spells them in the other case, so case folding must
  // cover letters beyond ASCII.
  auto machine = SimMachineBuilder().File(u"C:\\Donn\u00E9es\\\u00C9t\u00E9.txt", "summer").Install();
  EXPECT_EQ(Testing::ReadWholeFile(u"C:\\DONN\u00C9ES\\\u00E9t\u00C9.TXT").value_or("(none)"), "summer");
  HANDLE directory = nullptr;
  ASSERT_EQ(OpenNt(u"\\??\\C:\\donn\u00C9es", kReadAccess, kOpenDirectoryOptions, directory), STATUS_SUCCESS);
  std::vector<BYTE> buffer(2048);
  IO_STATUS_BLOCK status{};
  for (const char16_t* name : {u"\u00C9t\u00E9.txt", u"\u00E9T\u00C9.txt"}) {
    UNICODE_STRING pattern;
    RtlInitUnicodeString(&pattern, name);
    ASSERT_EQ(NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer.data(), 2048,
                                   FileDirectoryInformation, 1, &pattern, 1),
              STATUS_SUCCESS);
    const std::vector<ListedEntry> found = ParseDirectoryAnswer(buffer, status.Information);
    ASSERT_EQ(found.size(), 1u);
    // Both spellings return the stored name and the six bytes of "summer".
    EXPECT_EQ(found[0].name, u"\u00C9t\u00E9.txt");
    EXPECT_EQ(found[0].size, 6u);
  }
  CloseHandle(directory);
}

TEST(MachineFilesTest, FindFirstFileMatchesWildcards) {
  auto machine = SimMachineBuilder().File(u"C:\\Dir\\b.TXT", "12345").File(u"C:\\Dir\\a.log", "").Install();
  struct Case {
    const char16_t* pattern;
    const char16_t* first;  // null: nothing found
  };
  // "*" and "*.*" both find "." first. A path without a wildcard finds the folder itself under its
  // own name, and a trailing backslash finds nothing.
  const Case cases[] = {
      // clang-format off
      {u"C:\\Dir\\*.txt", u"b.TXT"}, {u"C:\\Dir\\a.*", u"a.log"}, {u"C:\\Dir\\*", u"."},
      {u"C:\\Dir\\*.*", u"."},       {u"C:\\dir\\B.txt", u"b.TXT"}, {u"C:\\Dir", u"Dir"},
      {u"C:\\Dir\\*.exe", nullptr},  {u"C:\\Dir\\", nullptr},
      // clang-format on
  };
  for (const auto& c : cases) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(c.pattern, &data);
    if (c.first == nullptr) {
      EXPECT_EQ(find, INVALID_HANDLE_VALUE) << Narrow(c.pattern);
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
      continue;
    }
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << Narrow(c.pattern);
    EXPECT_EQ(std::u16string(data.cFileName), c.first);
    EXPECT_NE(FindClose(find), 0);
  }
  WIN32_FIND_DATAW data;
  // The search with the lower-case name still fills in the staged file's size, 5, and its default
  // ARCHIVE attribute.
  HANDLE find = FindFirstFileW(u"C:\\Dir\\b.txt", &data);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  FindClose(find);
  // A missing folder in the pattern gives PATH_NOT_FOUND, not FILE_NOT_FOUND.
  EXPECT_EQ(FindFirstFileW(u"C:\\Missing\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// FILE_FULL_EA_INFORMATION with one entry.
std::vector<BYTE> EaEntry(const std::string& name, const std::string& value) {
  // NextEntryOffset at 0 stays 0 for a single entry, and Flags at 4 stays 0. Next come the name
  // length at 5 and the value length at 6, then the name, its NUL and the value. Only the low byte
  // of the two-byte value length is written, so values must stay under 256 bytes.
  std::vector<BYTE> entry(kFileFullEaInformationNameOffset + name.size() + 1 + value.size(), 0);
  entry[5] = static_cast<BYTE>(name.size());
  entry[6] = static_cast<BYTE>(value.size());
  std::memcpy(entry.data() + kFileFullEaInformationNameOffset, name.data(), name.size());
  std::memcpy(entry.data() + kFileFullEaInformationNameOffset + name.size() + 1, value.data(), value.size());
  return entry;
}

// FILE_GET_EA_INFORMATION with one name.
std::vector<BYTE> EaQuery(const std::string& name) {
  // NextEntryOffset stays 0 and the name length is at offset 4; the name and its NUL follow.
  std::vector<BYTE> entry(kFileGetEaInformationNameOffset + name.size() + 1, 0);
  entry[4] = static_cast<BYTE>(name.size());
  std::memcpy(entry.data() + kFileGetEaInformationNameOffset, name.data(), name.size());
  return entry;
}

NTSTATUS OpenForEa(const char16_t* path, ACCESS_MASK access, HANDLE& file) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  // The object name is matched without case and has no root directory, so the path must be a full
  // native path.
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  IO_STATUS_BLOCK status{};
  // FILE_OPEN opens only an existing file, shared for read and write, with synchronous I/O.
  return NtCreateFile(&file, access, &attributes, &status, nullptr, 0x80, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                      FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// The value of one extended attribute, or the query's status as text.
std::string QueryEa(HANDLE file, const std::string& name, ULONG bufferSize = 64) {
  std::vector<BYTE> query = EaQuery(name);
  std::vector<BYTE> buffer(bufferSize);
  IO_STATUS_BLOCK status{};
  // Asks for a single entry for the listed name with a restarted scan. Any status other than
  // success comes back as text, so the cases can compare it like a value.
  const NTSTATUS result = NtQueryEaFile(file, &status, buffer.data(), bufferSize, 1, query.data(),
                                        static_cast<ULONG>(query.size()), nullptr, 1);
  if (result != STATUS_SUCCESS) {
    return "status " + std::to_string(static_cast<uint32_t>(result));
  }
  // The name length is the byte at offset 5 and the value length the two bytes at offset 6; the
  // name read back shows how the machine stored it.
  const size_t nameLength = buffer[5];
  USHORT valueLength;
  std::memcpy(&valueLength, buffer.data() + 6, 2);
  const std::string storedName(reinterpret_cast<char*>(buffer.data()) + kFileFullEaInformationNameOffset, nameLength);
  return storedName + "=" +
         std::string(reinterpret_cast<char*>(buffer.data()) + kFileFullEaInformationNameOffset + nameLength + 1,
                     valueLength);
}

TEST(MachineFilesTest, ExtendedAttributesAreSetAndReadThroughNativeCalls) {
  auto machine = SimMachineBuilder()
                     .File({.path = u"C:\\marked.doc", .extendedAttributes = {{"Staged", 0, {'o', 'k'}}}})
                     .File(u"C:\\plain.doc", "")
                     .Drive(u'D', DRIVE_REMOVABLE, {}, u"FAT32")
                     .File(u"D:\\stick.doc", "")
                     .Install();
  constexpr ACCESS_MASK kReadWriteEa = SYNCHRONIZE | FILE_READ_EA | FILE_WRITE_EA;
  HANDLE file = nullptr;
  ASSERT_EQ(OpenForEa(u"\\??\\C:\\plain.doc", kReadWriteEa, file), STATUS_SUCCESS);
  // Its entry takes kFileFullEaInformationNameOffset + 6 + 1 + 8 bytes.
  const std::vector<BYTE> mark = EaEntry("VxMark", "VXMARK01");
  IO_STATUS_BLOCK status{};
  ASSERT_EQ(NtSetEaFile(file, &status, const_cast<BYTE*>(mark.data()), static_cast<ULONG>(mark.size())),
            STATUS_SUCCESS);
  EXPECT_EQ(QueryEa(file, "vxmark"), "VXMARK=VXMARK01");  // stored upper-case, found without case
  EXPECT_EQ(QueryEa(file, "Other"), "OTHER=");            // an absent name has no value
  // 12 bytes cannot hold the 8-byte fixed part plus the six-letter name, so the query fails rather
  // than cutting the entry.
  EXPECT_EQ(QueryEa(file, "VXMARK", 12), "status " + std::to_string(static_cast<uint32_t>(STATUS_BUFFER_TOO_SMALL)));
  // A zero-length value removes the attribute.
  const std::vector<BYTE> removal = EaEntry("VXMARK", "");
  ASSERT_EQ(NtSetEaFile(file, &status, const_cast<BYTE*>(removal.data()), static_cast<ULONG>(removal.size())),
            STATUS_SUCCESS);
  // The name is still answered, now with an empty value, just as for a name that was never set.
  EXPECT_EQ(QueryEa(file, "VXMARK"), "VXMARK=");
  // A list whose entry runs past its end is refused.
  EXPECT_EQ(NtSetEaFile(file, &status, const_cast<BYTE*>(mark.data()), static_cast<ULONG>(mark.size() - 1)),
            STATUS_EA_LIST_INCONSISTENT);
  CloseHandle(file);

  // The staged attribute is found through another case in both path and name. This handle lacks
  // FILE_WRITE_EA, so setting is denied.
  ASSERT_EQ(OpenForEa(u"\\??\\C:\\MARKED.doc", SYNCHRONIZE | FILE_READ_EA, file), STATUS_SUCCESS);
  EXPECT_EQ(QueryEa(file, "staged"), "STAGED=ok");
  EXPECT_EQ(NtSetEaFile(file, &status, const_cast<BYTE*>(mark.data()), static_cast<ULONG>(mark.size())),
            STATUS_ACCESS_DENIED);
  CloseHandle(file);

  // Drive D is staged with FAT32, which stores no extended attributes.
  ASSERT_EQ(OpenForEa(u"\\??\\D:\\stick.doc", kReadWriteEa, file), STATUS_SUCCESS);
  EXPECT_EQ(NtSetEaFile(file, &status, const_cast<BYTE*>(mark.data()), static_cast<ULONG>(mark.size())),
            STATUS_EAS_NOT_SUPPORTED);
  CloseHandle(file);
}

TEST(MachineFilesTest, AccessFollowsTheThreadsUser) {
  // The folder denies alice's SID, and network drive Y is mapped for her alone.
  auto machine = Testing::WithTwoUsers()
                     .File({.path = u"C:\\Private", .directory = true, .deniedSids = {kAliceSid}})
                     .File(u"C:\\Private\\secret.txt", "s")
                     .NetworkDrive(u'Y', u"\\\\srv\\home", kAliceSid)
                     .File(u"\\\\srv\\home\\notes.txt", "n")
                     .Install();
  HANDLE directory = nullptr;
  // Without impersonation the thread acts as the service, which may open the denied folder.
  ASSERT_EQ(OpenNt(u"\\??\\C:\\Private", kReadAccess, kOpenDirectoryOptions, directory), STATUS_SUCCESS);
  CloseHandle(directory);
  EXPECT_EQ(GetFileAttributesW(u"Y:\\notes.txt"), INVALID_FILE_ATTRIBUTES);  // alice's drive
  EXPECT_EQ(GetDriveTypeW(u"Y:\\"), DRIVE_NO_ROOT_DIR);
  {
    // The thread acts as alice until the end of this block.
    Testing::ScopedImpersonation alice(kAliceProcess);
    EXPECT_EQ(OpenNt(u"\\??\\C:\\Private", kReadAccess, kOpenDirectoryOptions, directory), STATUS_ACCESS_DENIED);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Private"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Private\\secret.txt"), FILE_ATTRIBUTE_ARCHIVE);  // only the folder is denied
    EXPECT_EQ(GetFileAttributesW(u"Y:\\notes.txt"), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetDriveTypeW(u"Y:\\"), DRIVE_REMOTE);
    // Another thread keeps the service's own identity.
    std::thread([] {
      // Impersonation belongs to one thread: a new thread opens the folder as the service while
      // this thread is still alice.
      HANDLE other = nullptr;
      EXPECT_EQ(OpenNt(u"\\??\\C:\\Private", kReadAccess, kOpenDirectoryOptions, other), STATUS_SUCCESS);
      CloseHandle(other);
    }).join();
  }
  // Leaving the block restores the service's identity on this thread.
  ASSERT_EQ(OpenNt(u"\\??\\C:\\Private", kReadAccess, kOpenDirectoryOptions, directory), STATUS_SUCCESS);
  CloseHandle(directory);
}

TEST(MachineFilesTest, ThirtyTwoBitProcessesAreRedirectedUntilTheThreadSwitchesItOff) {
  // Stages a 64-bit and a 32-bit copy of native.dll and a file under drivers\etc, built afresh for
  // each machine.
  auto stage = [] {
    SimMachineBuilder builder;
    builder.File(u"C:\\Windows\\System32\\native.dll", "64")
        .File(u"C:\\Windows\\SysWOW64\\native.dll", "32")
        .File(u"C:\\Windows\\System32\\drivers\\etc\\hosts", "shared");
    return builder;
  };
  {
    auto machine = stage().Install();  // the current process is 32-bit
    // A 32-bit process asking for System32, in any case, reads the SysWOW64 copy, while Sysnative
    // reaches the real System32.
    EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\System32\\native.dll"), "32");
    EXPECT_EQ(Testing::ReadWholeFile(u"c:\\windows\\system32\\NATIVE.dll"), "32");
    EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\Sysnative\\native.dll"), "64");
    // drivers\etc is exempt and reads the same file for both kinds of process.
    EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\System32\\drivers\\etc\\hosts"), "shared");
    HANDLE file = nullptr;
    ASSERT_EQ(OpenNt(u"\\??\\C:\\Windows\\System32\\native.dll", kReadAccess, kOpenFileOptions, file), STATUS_SUCCESS);
    EXPECT_EQ(Testing::ReadHandle(file), "32");
    CloseHandle(file);

    PVOID old = nullptr;
    // Turns redirection off for this thread only, keeping the previous state in old for the
    // revert.
    ASSERT_NE(Wow64DisableWow64FsRedirection(&old), 0);
    EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\System32\\native.dll"), "64");
    // With redirection off, Sysnative no longer exists.
    EXPECT_FALSE(Testing::ReadWholeFile(u"C:\\Windows\\Sysnative\\native.dll"));
    std::thread([] {
      EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\System32\\native.dll"), "32");  // per thread
    }).join();
    ASSERT_NE(Wow64RevertWow64FsRedirection(old), 0);
    EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\System32\\native.dll"), "32");
  }
  {
    // A 64-bit current process is never redirected, and both the disable and the revert fail with
    // ERROR_INVALID_FUNCTION.
    auto machine = stage().Process({.id = 1000, .machine = IMAGE_FILE_MACHINE_AMD64}).Install();
    EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\System32\\native.dll"), "64");
    PVOID old = nullptr;
    EXPECT_EQ(Wow64DisableWow64FsRedirection(&old), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // Cleared so that the revert's own error is the one checked.
    SetLastError(0);
    EXPECT_EQ(Wow64RevertWow64FsRedirection(old), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  }
  // Without a machine no process is a guest; with the next one its own
  // current process decides again.
  PVOID old = nullptr;
  // No machine is installed, so there is no guest process and the call fails.
  EXPECT_EQ(Wow64DisableWow64FsRedirection(&old), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  auto machine = stage().Install();
  // The next default machine again has a 32-bit current process, so redirection can be turned off
  // and System32 reads its own file.
  EXPECT_NE(Wow64DisableWow64FsRedirection(&old), 0);
  EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\System32\\native.dll"), "64");
  EXPECT_NE(Wow64RevertWow64FsRedirection(old), 0);
}

// The redirection follows the Windows directory of the machine installed:
// one elsewhere redirects its own System32 only, and the next machine its.
TEST(MachineFilesTest, RedirectionFollowsTheInstalledWindowsDirectory) {
  auto stage = [] {
    SimMachineBuilder builder;
    builder.File(u"C:\\WinNT\\System32\\native.dll", "64")
        .File(u"C:\\WinNT\\SysWOW64\\native.dll", "32")
        .File(u"C:\\Windows\\System32\\native.dll", "plain");
    return builder;
  };
  {
    // Build gives the model, so its Windows directory can be moved to C:\WinNT before
    // InstallMachine. With no returned guard, UninstallMachine must remove this machine before the
    // next install.
    SimMachineModel model = stage().Build();
    model.windowsDirectory = u"C:\\WinNT";
    InstallMachine(std::move(model));
    EXPECT_EQ(Testing::ReadWholeFile(u"C:\\WinNT\\System32\\native.dll"), "32");
    EXPECT_EQ(Testing::ReadWholeFile(u"c:\\winnt\\SYSTEM32\\native.dll"), "32");
    // Only the installed Windows directory's System32 is redirected; C:\Windows is then an
    // ordinary folder.
    EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\System32\\native.dll"), "plain");
    UninstallMachine();
  }
  auto machine = stage().File(u"C:\\Windows\\SysWOW64\\native.dll", "32 under Windows").Install();
  // With the default Windows directory, C:\WinNT is ordinary and C:\Windows\System32 reads its
  // SysWOW64 copy.
  EXPECT_EQ(Testing::ReadWholeFile(u"C:\\WinNT\\System32\\native.dll"), "64");
  EXPECT_EQ(Testing::ReadWholeFile(u"C:\\Windows\\System32\\native.dll"), "32 under Windows");
}

TEST(MachineFilesTest, DeletionOwnersAndReadOnlyFiles) {
  // doc.txt is owned by alice's SID; the other files take the default owner.
  auto machine = Testing::WithTwoUsers()
                     .File({.path = u"C:\\Users\\alice\\doc.txt", .content = "d", .ownerSid = kAliceSid})
                     .File(u"C:\\Temp\\data.bin", "x")
                     .File({.path = u"C:\\Temp\\locked.bin", .attributes = FILE_ATTRIBUTE_READONLY})
                     .Install();
  // Returns a file's owner as domain\name, read with GetSecurityInfo and looked up with
  // LookupAccountSidW into 260-character buffers.
  auto ownerOf = [](const char16_t* ntPath) {
    HANDLE file = nullptr;
    EXPECT_EQ(OpenNt(ntPath, kReadAccess, kOpenFileOptions, file), STATUS_SUCCESS);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &descriptor),
              ERROR_SUCCESS);
    char16_t name[260];
    char16_t domain[260];
    DWORD nameLength = 260;
    DWORD domainLength = 260;
    SID_NAME_USE use;
    EXPECT_NE(LookupAccountSidW(nullptr, owner, name, &nameLength, domain, &domainLength, &use), 0);
    LocalFree(descriptor);
    CloseHandle(file);
    return std::u16string(domain) + u"\\" + name;
  };
  EXPECT_EQ(ownerOf(u"\\??\\C:\\Users\\alice\\doc.txt"), u"PC\\alice");
  // A file staged without an owner belongs to BUILTIN\Administrators.
  EXPECT_EQ(ownerOf(u"\\??\\C:\\Temp\\data.bin"), u"BUILTIN\\Administrators");

  HANDLE file = nullptr;
  // This handle has only SYNCHRONIZE and FILE_READ_ATTRIBUTES, so reading the owner or the data is
  // refused.
  ASSERT_EQ(OpenNt(u"\\??\\C:\\Temp\\data.bin", SYNCHRONIZE | FILE_READ_ATTRIBUTES, kOpenFileOptions, file),
            STATUS_SUCCESS);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &descriptor),
            ERROR_ACCESS_DENIED);  // no READ_CONTROL
  char buffer[4];
  DWORD got = 0;
  EXPECT_EQ(ReadFile(file, buffer, sizeof(buffer), &got, nullptr), 0);  // no FILE_READ_DATA
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);

  // Deletion matches the name without case, and a second attempt finds nothing.
  EXPECT_NE(DeleteFileW(u"c:\\temp\\DATA.bin"), 0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Temp\\data.bin"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(DeleteFileW(u"C:\\Temp\\data.bin"), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A read-only file cannot be deleted, and DeleteFileW refuses a folder, both with
  // ERROR_ACCESS_DENIED. Opening the read-only file for writing through the C runtime fails too.
  EXPECT_EQ(DeleteFileW(u"C:\\Temp\\locked.bin"), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteFileW(u"C:\\Temp"), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(_wfopen(u"C:\\Temp\\locked.bin", u"wb"), nullptr);
}

TEST(MachineFilesTest, ReadingMovesThroughAFile) {
  auto machine = SimMachineBuilder().File(u"C:\\f.bin", "0123456789").Install();
  HANDLE file = nullptr;
  ASSERT_EQ(OpenNt(u"\\??\\C:\\f.bin", kReadAccess, kOpenFileOptions, file), STATUS_SUCCESS);
  LARGE_INTEGER size{};
  ASSERT_NE(GetFileSizeEx(file, &size), 0);
  EXPECT_EQ(size.QuadPart, 10);
  char buffer[4] = {};
  DWORD got = 0;
  ASSERT_NE(ReadFile(file, buffer, 4, &got, nullptr), 0);
  EXPECT_EQ(std::string(buffer, got), "0123");
  // Moving 2 back from the end of a 10-byte file gives position 8, so the next read returns only
  // "89" and the one after that succeeds with 0 bytes.
  EXPECT_EQ(SetFilePointer(file, -2, nullptr, FILE_END), 8u);
  ASSERT_NE(ReadFile(file, buffer, 4, &got, nullptr), 0);
  EXPECT_EQ(std::string(buffer, got), "89");
  ASSERT_NE(ReadFile(file, buffer, 4, &got, nullptr), 0);
  EXPECT_EQ(got, 0u);  // at the end
  // A position before the start is refused with ERROR_NEGATIVE_SEEK, and INVALID_SET_FILE_POINTER
  // is returned.
  EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
  EXPECT_EQ(Testing::ReadHandle(file), "0123456789");
  CloseHandle(file);
  // After the close, the machine no longer knows the handle.
  EXPECT_EQ(ReadFile(file, buffer, 4, &got, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(MachineFilesTest, VersionResourcesAnswerTheirBlocks) {
  // Two translations, each a language and code page pair with its own strings; the second has no
  // ProductName.
  auto machine = SimMachineBuilder()
                     .File({.path = u"C:\\tool.exe",
                            .content = "MZ",
                            .version = {{0x0409, 0x04B0, {{u"CompanyName", u"Acme"}, {u"ProductName", u"Tool"}}},
                                        {0x0407, 0x04E4, {{u"CompanyName", u"Acme GmbH"}}}}})
                     .File(u"C:\\plain.exe", "MZ")
                     .Install();
  DWORD handle = 1;
  // The size query accepts the file name in another case and sets handle to 0.
  const DWORD size = GetFileVersionInfoSizeW(u"C:\\TOOL.exe", &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<BYTE> block(size);
  ASSERT_NE(GetFileVersionInfoW(u"C:\\tool.exe", 0, size, block.data()), 0);

  LPVOID value = nullptr;
  UINT length = 0;
  ASSERT_NE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length), 0);
  // Translation holds one pair of WORDs per translation, so two give 8 bytes, in staged order.
  ASSERT_EQ(length, 8u);
  WORD pairs[4];
  std::memcpy(pairs, value, sizeof(pairs));
  EXPECT_EQ(pairs[0], 0x0409);
  EXPECT_EQ(pairs[1], 0x04B0);
  EXPECT_EQ(pairs[2], 0x0407);
  EXPECT_EQ(pairs[3], 0x04E4);

  struct Case {
    const char16_t* subBlock;
    const char16_t* text;  // null: not found
  };
  // Lookups ignore case in both the hex key and the string name. A string missing from its table,
  // or a translation never staged, is not found.
  const Case cases[] = {
      // clang-format off
      {u"\\StringFileInfo\\040904b0\\CompanyName", u"Acme"},
      {u"\\StringFileInfo\\040904B0\\productname", u"Tool"},
      {u"\\StringFileInfo\\040704e4\\CompanyName", u"Acme GmbH"},
      {u"\\StringFileInfo\\040704e4\\ProductName", nullptr},
      {u"\\StringFileInfo\\041104b0\\CompanyName", nullptr},
      // clang-format on
  };
  for (const auto& c : cases) {
    const BOOL found = VerQueryValueW(block.data(), c.subBlock, &value, &length);
    if (c.text == nullptr) {
      EXPECT_EQ(found, 0) << Narrow(c.subBlock);
      continue;
    }
    ASSERT_NE(found, 0) << Narrow(c.subBlock);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), c.text);
    // The length counts characters including the NUL: "Acme" gives 5.
    EXPECT_EQ(length, std::u16string_view(c.text).size() + 1);
  }
  // The root block is VS_FIXEDFILEINFO, whose first DWORD is the signature 0xFEEF04BD.
  ASSERT_NE(VerQueryValueW(block.data(), u"\\", &value, &length), 0);
  DWORD signature;
  std::memcpy(&signature, value, 4);
  EXPECT_EQ(signature, 0xFEEF04BDu);

  // A file without a version resource fails with ERROR_RESOURCE_TYPE_NOT_FOUND, and a missing file
  // with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\plain.exe", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\missing.exe", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(MachineFilesTest, DrivesHaveTypesAndDeviceNames) {
  // Z is mapped for alice alone. The share itself is staged as a folder, so its UNC root is remote
  // for everyone.
  auto machine = Testing::WithTwoUsers()
                     .Drive(u'D', DRIVE_REMOVABLE)
                     .Drive(u'E', DRIVE_CDROM)
                     .Drive(u'R', DRIVE_RAMDISK, u"\\Device\\Ramdisk0")
                     .NetworkDrive(u'Z', u"\\\\srv\\pub", kAliceSid)
                     .Directory(u"\\\\srv\\pub")
                     .Install();
  struct Case {
    const char16_t* root;
    UINT asService;
    UINT asAlice;
  };
  const Case cases[] = {
      {u"C:\\", DRIVE_FIXED, DRIVE_FIXED},
      {u"c:", DRIVE_FIXED, DRIVE_FIXED},
      {u"\\\\?\\C:\\", DRIVE_FIXED, DRIVE_FIXED},
      {u"D:\\", DRIVE_REMOVABLE, DRIVE_REMOVABLE},
      {u"E:\\", DRIVE_CDROM, DRIVE_CDROM},
      {u"R:\\", DRIVE_RAMDISK, DRIVE_RAMDISK},
      {u"Z:\\", DRIVE_NO_ROOT_DIR, DRIVE_REMOTE},
      {u"\\\\srv\\pub\\", DRIVE_REMOTE, DRIVE_REMOTE},
      {u"\\\\?\\UNC\\srv\\pub\\", DRIVE_REMOTE, DRIVE_REMOTE},
      {u"\\\\srv\\none\\", DRIVE_NO_ROOT_DIR, DRIVE_NO_ROOT_DIR},
      {u"C:\\Windows\\", DRIVE_NO_ROOT_DIR, DRIVE_NO_ROOT_DIR},
      {u"Q:\\", DRIVE_NO_ROOT_DIR, DRIVE_NO_ROOT_DIR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetDriveTypeW(c.root), c.asService) << Narrow(c.root);
  }
  {
    // As alice, Z becomes remote, and QueryDosDeviceW answers with her drive's redirector device
    // path.
    Testing::ScopedImpersonation alice(kAliceProcess);
    for (const auto& c : cases) {
      EXPECT_EQ(GetDriveTypeW(c.root), c.asAlice) << Narrow(c.root);
    }
    char16_t device[128];
    ASSERT_GT(QueryDosDeviceW(u"Z:", device, 128), 0u);
    EXPECT_EQ(std::u16string(device), u"\\Device\\LanmanRedirector\\;Z:0000000000036c8f\\srv\\pub");
  }
  char16_t device[32];
  // \Device\HarddiskVolume1 has 23 characters; with two NULs the count is 25, and index 24 holds
  // the second NUL.
  EXPECT_EQ(QueryDosDeviceW(u"C:", device, 32), 25u);  // the name, then two NULs
  EXPECT_EQ(std::u16string(device), u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(device[24], u'\0');
  // Drives staged without a device name get numbered ones: D is HarddiskVolume2, and the CD-ROM
  // drive E is CdRom0, 14 characters plus two NULs, 16 in all.
  EXPECT_EQ(QueryDosDeviceW(u"D:", device, 32), 25u);
  EXPECT_EQ(std::u16string(device), u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(QueryDosDeviceW(u"E:", device, 32), 16u);
  EXPECT_EQ(std::u16string(device), u"\\Device\\CdRom0");
  // 24 characters cannot hold the 25 that C: needs, so the call fails with
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(QueryDosDeviceW(u"C:", device, 24), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(QueryDosDeviceW(u"Z:", device, 32), 0u);  // not the service's drive
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// An image whose DOS header points at a "PE\0\0" header with the given
// optional-header magic (none when 0: a plain DOS program).
std::string BinaryTypeImage(uint16_t magic) {
  // 256 bytes start with "MZ". When a magic is given, the DOS header field at 0x3C points to 0x80,
  // where the PE signature is followed by the 20-byte file header. The optional header's magic
  // therefore lands at 0x80 + 24, stored little-endian.
  std::string image(0x100, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  if (magic != 0) {
    image[0x3C] = static_cast<char>(0x80);
    std::memcpy(image.data() + 0x80, "PE\0\0", 4);
    image[0x80 + 24] = static_cast<char>(magic & 0xFF);
    image[0x80 + 25] = static_cast<char>(magic >> 8);
  }
  return image;
}

TEST(MachineFilesTest, BinaryTypeComesFromTheImageHeaders) {
  // Pointing at 0xF0 puts the magic at 0x108, past the 256-byte image; such a file is judged a DOS
  // program.
  std::string farHeader = BinaryTypeImage(0x10B);
  farHeader[0x3C] = static_cast<char>(0xF0);  // points past the end of the file
  auto machine = Testing::WithTwoUsers()
                     .File(u"C:\\Bin\\app32.exe", BinaryTypeImage(0x10B))
                     .File(u"C:\\Bin\\app64.exe", BinaryTypeImage(0x20B))
                     .File(u"C:\\Bin\\old.com", BinaryTypeImage(0))
                     .File(u"C:\\Bin\\rom.exe", BinaryTypeImage(0x107))
                     .File(u"C:\\Bin\\cut.exe", farHeader)
                     .File(u"C:\\Bin\\notes.txt", "plain text")
                     .Install();
  struct Case {
    const char16_t* path;
    BOOL answer;
    DWORD type;   // when answered
    DWORD error;  // when not
  };
  // 0x10B and 0x20B are the 32-bit and 64-bit optional-header magics; 0x107 is neither, and text
  // without "MZ" is also a bad format.
  const Case cases[] = {
      // clang-format off
      {u"C:\\Bin\\app32.exe", 1, SCS_32BIT_BINARY, 0},
      {u"C:\\Bin\\app64.exe", 1, SCS_64BIT_BINARY, 0},
      {u"C:\\Bin\\old.com", 1, SCS_DOS_BINARY, 0},
      {u"C:\\Bin\\cut.exe", 1, SCS_DOS_BINARY, 0},
      {u"C:\\Bin\\rom.exe", 0, 0, ERROR_BAD_EXE_FORMAT},
      {u"C:\\Bin\\notes.txt", 0, 0, ERROR_BAD_EXE_FORMAT},
      {u"C:\\Bin\\missing.exe", 0, 0, ERROR_FILE_NOT_FOUND},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    // type starts at 0xFFFF so that a failing call can be shown to leave it untouched.
    DWORD type = 0xFFFF;
    SetLastError(0);
    EXPECT_EQ(GetBinaryTypeW(c.path, &type), c.answer);
    if (c.answer) {
      EXPECT_EQ(type, c.type);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(type, 0xFFFFu);
    }
  }
}

}  // namespace
}  // namespace Vexo::Os
