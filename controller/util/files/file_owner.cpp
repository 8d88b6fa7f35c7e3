/*
 * Decides whether a file reached over the network, or lying directly in a folder this machine
 * shares, is owned by an account other than a given user. RootOf feeds the drive-type check; for a
 * local drive, DirectoryOf and IsSharedDirectory are consulted, but only when
 * IsServerServicePresent answers true. The owner SID is then read from the file's security
 * descriptor, turned into a domain and name, and judged by IsOtherUsersAccount.
 * IsFileOwnedByOtherUserCall wraps the check for a caller that passes the user as an untyped
 * pointer and wants 1 or 0.
 */
#include "controller/util/files/file_owner.h"

#include <string>

#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/text/text_compare.h"
#include "platform/os/drives.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/modules.h"
#include "platform/os/native_files.h"
#include "platform/os/network.h"
#include "platform/os/security.h"
#include "platform/os/system_info.h"

namespace Vexo::Controller {
namespace {

// The devices of the server service.
constexpr const char16_t* kServerDevices[] = {
    u"\\Device\\LanmanServer",
    u"\\Device\\SrvAdmin",
    u"\\Device\\Srv2",
};

// Owners that never count as another user: the system's accounts, and the
// administrators (a name beginning with kAdministratorPrefix).
constexpr std::u16string_view kSystemOwners[] = {u"SYSTEM", u"TRUSTEDINSTALLER"};
constexpr std::u16string_view kAdministratorPrefix = u"ADMIN";

constexpr Os::DWORD kShareInfoLevel = 503;
constexpr Os::DWORD kAccountNameUnits = 260;

// The root of a drive or UNC path ("C:\", "\\server\share\"), empty when it
// has none.
std::u16string RootOf(std::u16string_view path) {
  const std::u16string plain = ToPlainPath(path);
  if (plain.size() >= 2 && plain[1] == u':') {
    return plain.substr(0, 2) + u"\\";
  }
  if (plain.starts_with(u"\\\\")) {
    const size_t serverEnd = plain.find(u'\\', 2);
    if (serverEnd == std::u16string::npos) {
      return {};
    }
    const size_t shareEnd = plain.find(u'\\', serverEnd + 1);
    return plain.substr(0, shareEnd) + u"\\";
  }
  return {};
}

// The path up to its last '\', without a "\\?\" or "\??\" prefix; a drive
// root keeps its backslash.
std::u16string DirectoryOf(std::u16string_view path) {
  const std::u16string plain = StripNtPathPrefix(path);
  const size_t lastBackslash = plain.rfind(u'\\');
  if (lastBackslash == std::u16string::npos) {
    return {};
  }
  std::u16string directory = plain.substr(0, lastBackslash);
  if (directory.ends_with(u':')) {
    directory += u'\\';
  }
  return directory;
}

// Walks this machine's shares at level 503 and compares each share's local path with `directory`
// without regard to case, so only a file directly in a shared folder counts, not one in a
// subfolder of it.
bool IsSharedDirectory(std::u16string_view directory) {
  if (directory.empty()) {
    return false;
  }
  Os::DWORD resume = 0;
  Os::NET_API_STATUS status = 0;
  bool shared = false;
  do {
    Os::BYTE* buffer = nullptr;
    Os::DWORD read = 0;
    Os::DWORD total = 0;
    status = Os::NetShareEnum(nullptr, kShareInfoLevel, &buffer, Os::MAX_PREFERRED_LENGTH, &read, &total, &resume);
    // ERROR_MORE_DATA still carries a usable batch; `resume` carries the position into the next
    // call, and the loop stops early once a match is found.
    if ((status == Os::NERR_Success || status == Os::ERROR_MORE_DATA) && buffer != nullptr) {
      const auto* shares = reinterpret_cast<const Os::SHARE_INFO_503*>(buffer);
      for (Os::DWORD i = 0; i < read && !shared; ++i) {
        shared = shares[i].shi503_path != nullptr && EqualsNoCaseSz(directory, shares[i].shi503_path);
      }
    }
    // The buffer is freed on every round, including failed ones that returned one.
    if (buffer != nullptr) {
      Os::NetApiBufferFree(buffer);
    }
  } while (status == Os::ERROR_MORE_DATA && !shared);
  return shared;
}

// Traced: name "Administrator" begins with "ADMIN" and answers false; domain "CORP", name "bob"
// and user "corp\BOB" build "CORP\bob", which equals the user without regard to case, so false;
// with user "CORP\ann" the answer is true.
bool IsOtherUsersAccount(std::u16string_view name, std::u16string_view domain, std::u16string_view user) {
  for (std::u16string_view system : kSystemOwners) {
    if (EqualsNoCaseW(name, system)) {
      return false;
    }
  }
  if (StartsWithNoCase(name, kAdministratorPrefix)) {
    return false;
  }
  std::u16string account(domain);
  account += u'\\';
  account += name;
  return !EqualsNoCaseW(account, user);
}

}  // namespace

bool IsServerServicePresent() {
  using RtlGetVersionFunction = decltype(&Os::RtlGetVersion);
  using RtlInitUnicodeStringFunction = decltype(&Os::RtlInitUnicodeString);
  using NtOpenFileFunction = decltype(&Os::NtOpenFile);
  using NtCloseFunction = decltype(&Os::NtClose);

  // If ntdll cannot be loaded the service is assumed present, so the share check still runs.
  const Os::HMODULE ntdll = Os::LoadLibraryExA("ntdll.dll", nullptr, 0);
  if (ntdll == nullptr) {
    return true;
  }
  bool present = true;
  const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(Os::GetProcAddress(ntdll, "RtlGetVersion"));
  Os::RTL_OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  // Only on version 6.1 is presence probed; any other version, or a failed version query, leaves
  // `present` true.
  if (rtlGetVersion != nullptr && Os::NT_SUCCESS(rtlGetVersion(&version)) && version.dwMajorVersion == 6 &&
      version.dwMinorVersion == 1) {
    const auto initString =
        reinterpret_cast<RtlInitUnicodeStringFunction>(Os::GetProcAddress(ntdll, "RtlInitUnicodeString"));
    const auto ntOpenFile = reinterpret_cast<NtOpenFileFunction>(Os::GetProcAddress(ntdll, "NtOpenFile"));
    const auto ntClose = reinterpret_cast<NtCloseFunction>(Os::GetProcAddress(ntdll, "NtClose"));
    present = false;
    if (initString != nullptr && ntOpenFile != nullptr && ntClose != nullptr) {
      for (const char16_t* device : kServerDevices) {
        Os::UNICODE_STRING name{};
        initString(&name, device);
        Os::OBJECT_ATTRIBUTES attributes{sizeof(attributes),       nullptr, &name,
                                         Os::OBJ_CASE_INSENSITIVE, nullptr, nullptr};
        Os::IO_STATUS_BLOCK ioStatus{};
        Os::HANDLE handle = nullptr;
        // The first device that opens is enough: its handle is closed at once and the walk stops.
        if (Os::NT_SUCCESS(ntOpenFile(&handle, Os::GENERIC_ALL, &attributes, &ioStatus,
                                      Os::FILE_SHARE_READ | Os::FILE_SHARE_WRITE | Os::FILE_SHARE_DELETE, 0))) {
          ntClose(handle);
          present = true;
          break;
        }
      }
    }
  }
  // Releases the reference taken by LoadLibraryExA on every path past the load.
  Os::FreeLibrary(ntdll);
  return present;
}

bool IsFileOwnedByOtherUser(std::u16string_view path, std::u16string_view user) {
  const std::u16string root = RootOf(path);
  // A path with no drive or UNC root gets DRIVE_UNKNOWN and so can only qualify through the share
  // check.
  const Os::UINT driveType = root.empty() ? Os::DRIVE_UNKNOWN : Os::GetDriveTypeW(root.c_str());
  if (driveType != Os::DRIVE_REMOTE && !(IsServerServicePresent() && IsSharedDirectory(DirectoryOf(path)))) {
    return false;
  }
  const Os::HANDLE file = OpenFileByNtPath(path, nullptr);
  if (file == Os::INVALID_HANDLE_VALUE) {
    return false;
  }
  Os::PSID owner = nullptr;
  Os::PSECURITY_DESCRIPTOR descriptor = nullptr;
  const Os::DWORD error = Os::GetSecurityInfo(file, Os::SE_FILE_OBJECT, Os::OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                              nullptr, nullptr, &descriptor);
  // The file handle is no longer needed once the descriptor is fetched; `owner` points into
  // `descriptor`, which must stay allocated until LookupAccountSidW has used it.
  Os::CloseHandle(file);
  if (error != Os::ERROR_SUCCESS || owner == nullptr) {
    if (descriptor != nullptr) {
      Os::LocalFree(descriptor);
    }
    return false;
  }
  char16_t name[kAccountNameUnits] = {};
  char16_t domain[kAccountNameUnits] = {};
  // These lengths are sizes in characters going in; on return they hold the lengths the lookup
  // wrote.
  Os::DWORD nameLength = kAccountNameUnits;
  Os::DWORD domainLength = kAccountNameUnits;
  Os::SID_NAME_USE use{};
  const bool found = Os::LookupAccountSidW(nullptr, owner, name, &nameLength, domain, &domainLength, &use) != 0;
  // Freed after the lookup and before the comparison, since `name` and `domain` are local copies.
  Os::LocalFree(descriptor);
  return found && IsOtherUsersAccount(name, domain, user);
}

uint32_t IsFileOwnedByOtherUserCall(const char16_t* path, void* userText) {
  // Either null pointer answers 0 without touching the file.
  if (path == nullptr || userText == nullptr) {
    return 0;
  }
  return IsFileOwnedByOtherUser(path, static_cast<const char16_t*>(userText)) ? 1 : 0;
}

}  // namespace Vexo::Controller
