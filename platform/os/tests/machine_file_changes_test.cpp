/*
 * Tests how changes made through the simulated Windows calls show in the installed machine.
 * Directories created with a security descriptor keep its text and are removed only when empty.
 * Files are truncated and written, and their attributes guard them. The security calls around
 * logon, restricted tokens, integrity levels and impersonation are recorded as text, in call
 * order. The tests also check the profile paths and the ProfileList keys derived from staged user
 * accounts. Listing collects every name FindFirstFileW and FindNextFileW give for a pattern, or
 * none when nothing matches.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"
#include "platform/os/restricted_tokens.h"
#include "platform/os/security_descriptors.h"
#include "platform/os/volume_paths.h"

namespace Vexo::Os {
namespace {

std::vector<std::u16string> Listing(const char16_t* pattern) {
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(pattern, &data);
  if (find == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    names.emplace_back(data.cFileName);
  } while (FindNextFileW(find, &data) != 0);
  // The loop must have ended because the listing ran out, not because of another error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(find);
  return names;
}

TEST(MachineFileChanges, DirectoriesKeepTheirDescriptorAndGoOnlyWhenEmpty) {
  auto machine = SimMachineBuilder().Install();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The SDDL gives a DACL that grants Everyone generic all, inherited by subfolders and files; the
  // folder created with it must keep exactly this text.
  ASSERT_NE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:AI(A;OICI;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                                 nullptr),
            0);
  const SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, 0};
  // Creating a folder whose parent is missing fails with ERROR_PATH_NOT_FOUND; the parent is not
  // created along the way.
  EXPECT_EQ(CreateDirectoryW(u"\\\\?\\C:\\a\\b", &attributes), 0);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_NE(CreateDirectoryW(u"\\\\?\\C:\\a", nullptr), 0);
  // The parent spelled "A" matches the folder created as "a", so this succeeds.
  ASSERT_NE(CreateDirectoryW(u"\\\\?\\C:\\A\\b", &attributes), 0);
  // A trailing backslash and another case still name the existing folder, so this creation fails
  // with ERROR_ALREADY_EXISTS.
  EXPECT_EQ(CreateDirectoryW(u"C:\\a\\B\\", &attributes), 0);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The descriptor is freed before the checks below, so the machine must keep its own text of it,
  // not the pointer.
  LocalFree(descriptor);
  EXPECT_EQ(CreationSecurityDescriptorText(u"C:\\a\\b"), u"D:AI(A;OICI;GA;;;WD)");
  // A folder created without security attributes records an empty text; a path that was never
  // created gives no value at all.
  EXPECT_EQ(CreationSecurityDescriptorText(u"C:\\a"), u"");
  EXPECT_EQ(CreationSecurityDescriptorText(u"C:\\nothing"), std::nullopt);

  HANDLE file = CreateFileW(u"C:\\a\\b\\x.txt", GENERIC_READ | GENERIC_WRITE, 3, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // RemoveDirectoryW refuses a folder that still holds a file.
  EXPECT_EQ(RemoveDirectoryW(u"C:\\a\\b"), 0);
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  ASSERT_NE(DeleteFileW(u"C:\\a\\b\\x.txt"), 0);
  ASSERT_NE(RemoveDirectoryW(u"C:\\a\\b"), 0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\a\\b"), INVALID_FILE_ATTRIBUTES);
  // After the removal, the parent lists only "." and "..".
  EXPECT_EQ(Listing(u"C:\\a\\*"), (std::vector<std::u16string>{u".", u".."}));
}

TEST(MachineFileChanges, FilesAreWrittenTruncatedAndGuardedByTheirAttributes) {
  auto machine = SimMachineBuilder().File(u"C:\\d\\old.txt", "a much longer old content").Install();
  // TRUNCATE_EXISTING empties the staged content, so after three bytes are written the file is 3
  // bytes long and none of the longer old text remains.
  HANDLE file = CreateFileW(u"C:\\d\\old.txt", GENERIC_READ | GENERIC_WRITE, 3, nullptr, TRUNCATE_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_NE(WriteFile(file, "new", 3, &written, nullptr), 0);
  EXPECT_EQ(written, 3u);
  LARGE_INTEGER size{};
  ASSERT_NE(GetFileSizeEx(file, &size), 0);
  EXPECT_EQ(size.QuadPart, 3);
  CloseHandle(file);

  ASSERT_NE(SetFileAttributesW(u"C:\\d\\old.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\d\\old.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  // A read-only file cannot be opened for writing with truncation; the open fails with
  // ERROR_ACCESS_DENIED.
  EXPECT_EQ(CreateFileW(u"C:\\d\\old.txt", GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // OPEN_EXISTING never creates the missing file.
  EXPECT_EQ(CreateFileW(u"C:\\d\\new.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_NE(SetFileAttributesW(u"C:\\d", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0);
  // FILE_ATTRIBUTE_DIRECTORY is kept in the attributes read back, though the call did not set it.
  EXPECT_EQ(GetFileAttributesW(u"C:\\d"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // The hidden, read-only file is still listed; hidden files are not filtered out of the find.
  EXPECT_EQ(Listing(u"C:\\d\\*.txt"), (std::vector<std::u16string>{u"old.txt"}));
}

TEST(MachineRestrictedTokens, ARestrictedMediumTokenIsImpersonatedAndRecorded) {
  auto machine = SimMachineBuilder().Install();
  HANDLE logon = nullptr;
  // The logon with type 2 fails with ERROR_LOGON_FAILURE. The clear that follows keeps it out of
  // the record checked below.
  EXPECT_EQ(LogonUserW(u".", u".", u".", 2, LOGON32_PROVIDER_DEFAULT, &logon), 0);
  EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
  ClearRecordedSecurityCalls();
  ASSERT_NE(LogonUserW(u".", u".", u".", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_DEFAULT, &logon), 0);
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = 4;
  // A 4-byte buffer is too small: the call fails and reports the 12 bytes this SID needs, 8 header
  // bytes plus one 4-byte subauthority.
  EXPECT_EQ(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size), 0);
  EXPECT_EQ(size, 12u);
  size = sizeof(system);
  ASSERT_NE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size), 0);
  size = sizeof(administrators);
  ASSERT_NE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size), 0);
  const SID_AND_ATTRIBUTES disabled[] = {{system, 0}, {administrators, 0}};
  HANDLE restricted = nullptr;
  // The two SIDs are passed as the SIDs to disable, and the record shows both as deny-only.
  ASSERT_NE(CreateRestrictedToken(logon, 0, 2, disabled, 0, nullptr, 0, nullptr, &restricted), 0);
  PSID medium = nullptr;
  ASSERT_NE(ConvertStringSidToSidW(u"S-1-16-8192", &medium), 0);
  TOKEN_MANDATORY_LABEL label{{medium, 0}};
  // A label whose attributes lack SE_GROUP_INTEGRITY is refused and leaves no record; only the
  // second call, with the flag set, is recorded.
  EXPECT_EQ(SetTokenInformation(restricted, TokenIntegrityLevel, &label, GetLengthSid(medium) + 8), 0);
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  ASSERT_NE(SetTokenInformation(restricted, TokenIntegrityLevel, &label, GetLengthSid(medium) + 8), 0);
  // The SID is freed before the impersonation, whose record still names the integrity SID, so the
  // token keeps its own copy.
  LocalFree(medium);
  ASSERT_NE(ImpersonateLoggedOnUser(restricted), 0);
  RevertToSelf();
  CloseHandle(restricted);
  CloseHandle(logon);
  // Each entry pairs the call's name with its effect as text; the logon's user is the local system
  // SID S-1-5-18.
  const std::vector<SecurityCallRecord> expected = {
      {"LogonUserW", u"new credentials, user S-1-5-18"},
      {"CreateRestrictedToken", u"deny-only S-1-5-18 S-1-5-32-544"},
      {"SetTokenInformation", u"integrity S-1-16-8192"},
      {"ImpersonateLoggedOnUser", u"user S-1-5-18, restricted, integrity S-1-16-8192"},
      {"RevertToSelf", u""},
  };
  EXPECT_EQ(RecordedSecurityCalls(), expected);
}

// Each call is recorded, however often it repeats, in the order of the calls.
TEST(MachineRestrictedTokens, RepeatedCallsAreRecordedEachTime) {
  auto machine = SimMachineBuilder().Install();
  HANDLE logon = nullptr;
  ASSERT_NE(LogonUserW(u".", u".", u".", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_DEFAULT, &logon), 0);
  ClearRecordedSecurityCalls();
  for (int i = 0; i < 3; ++i) {
    // Each RevertToSelf is recorded, even when nothing is being impersonated.
    RevertToSelf();
  }
  ASSERT_NE(ImpersonateLoggedOnUser(logon), 0);
  ASSERT_NE(ImpersonateLoggedOnUser(logon), 0);
  RevertToSelf();
  const SecurityCallRecord revert{"RevertToSelf", u""};
  const SecurityCallRecord impersonate{"ImpersonateLoggedOnUser", u"user S-1-5-18"};
  const std::vector<SecurityCallRecord> expected = {revert, revert, revert, impersonate, impersonate, revert};
  EXPECT_EQ(RecordedSecurityCalls(), expected);
  EXPECT_EQ(RecordedSecurityCalls(), expected);  // reading leaves the record as it is
  ClearRecordedSecurityCalls();
  RevertToSelf();
  // Clearing empties the record, and the next call starts it afresh.
  EXPECT_EQ(RecordedSecurityCalls(), std::vector<SecurityCallRecord>{revert});
  CloseHandle(logon);
}

TEST(MachineProfiles, ProfilesDirectoryVolumeAndProfileList) {
  UserAccount temporary{.sid = u"S-1-5-21-1-2-3-1009",
                        .name = u"tmp",
                        .domain = u"PC",
                        .profilePath = u"C:\\Users\\TEMP",
                        .profileType = PT_TEMPORARY};
  // alice is an ordinary account; the second user is staged with PT_TEMPORARY and a profile path
  // of its own.
  auto machine = SimMachineBuilder().User(u"S-1-5-21-1-2-3-1001", u"alice", u"PC").User(temporary).Install();
  char16_t buffer[MAX_PATH] = {};
  DWORD size = 3;
  // A 3-character buffer is too small for "C:\Users". The call fails and sets size to 9, its 8
  // characters plus the NUL, which the second call then uses.
  EXPECT_EQ(GetProfilesDirectoryW(buffer, &size), 0);
  EXPECT_EQ(size, 9u);
  ASSERT_NE(GetProfilesDirectoryW(buffer, &size), 0);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Users");
  ASSERT_NE(GetVolumePathNameW(u"\\\\?\\c:\\Windows\\system32", buffer, MAX_PATH), 0);
  EXPECT_EQ(std::u16string(buffer), u"C:\\");
  // The return counts characters without the NUL: "C:\Windows" gives 10.
  EXPECT_EQ(GetSystemWindowsDirectoryW(buffer, MAX_PATH), 10u);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, buffer), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Users\\Public\\Documents");

  const std::u16string list = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
  // Each staged user has a ProfileList key named by its SID. The ordinary account's State is 0 and
  // the temporary one's is 0x800. value starts at 99, so an unwritten value would show.
  for (const auto& [sid, state] : {std::pair{u"S-1-5-21-1-2-3-1001", 0u}, std::pair{u"S-1-5-21-1-2-3-1009", 0x800u}}) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (list + sid).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD value = 99;
    DWORD bytes = sizeof(value);
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"State", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes), ERROR_SUCCESS);
    EXPECT_EQ(value, state);
    RegCloseKey(key);
  }
}

}  // namespace
}  // namespace Vexo::Os
