/*
 * Checks the staged machine's system queries: computer name and version, a system metric, system
 * and WOW64 directories, terminal sessions, numeric address parsing, known folders and environment
 * expansion, profile type, shares, the machine's own network addresses, and binding functions by
 * name. Folder and Expand wrap SHGetFolderPathW and ExpandEnvironmentStringsForUserW and return
 * "(none)" or "(failed)" on failure. They take an optional token, so one helper can answer for
 * either the thread or a given user. Most tests install a separate machine per block or per case,
 * so settings such as the native machine or the process architecture do not carry over; the
 * InetPtonW test installs none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/machine.h"
#include "platform/os/modules.h"
#include "platform/os/network.h"
#include "platform/os/profiles.h"
#include "platform/os/system_info.h"
#include "platform/os/tests/machine_test_support.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using Testing::kAliceProcess;

// A null token asks for the calling thread's user. MAX_PATH units hold every folder these tests
// expect.
std::u16string Folder(int csidl, HANDLE token = nullptr) {
  char16_t path[MAX_PATH];
  return SHGetFolderPathW(nullptr, csidl, token, SHGFP_TYPE_CURRENT, path) == S_OK ? path : u"(none)";
}

// The size is given in characters. A return of 0 means failure and yields "(failed)".
std::u16string Expand(const char16_t* text, HANDLE token = nullptr) {
  char16_t expanded[261];
  return ExpandEnvironmentStringsForUserW(token, text, expanded, 261) != 0 ? expanded : u"(failed)";
}

TEST(MachineSystemTest, ComputerNameAndVersion) {
  // The host name is 28 characters long, and the version is staged as 6.1 build 7601 on a server
  // product.
  auto machine = SimMachineBuilder().Computer(u"Workstation-With-A-Long-Name").Os(6, 1, 7601, VER_NT_SERVER).Install();
  DWORD size = 0;
  // The sizing call counts the NUL and reports 29; the successful call then reports the length
  // without it, 28.
  EXPECT_EQ(GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size), 0);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, 29u);
  std::vector<char16_t> name(size);
  ASSERT_NE(GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size), 0);
  EXPECT_EQ(size, 28u);
  EXPECT_EQ(std::u16string(name.data()), u"Workstation-With-A-Long-Name");
  size = static_cast<DWORD>(name.size());
  // The NetBIOS name is the host name upper-cased and cut to 15 characters, giving
  // "WORKSTATION-WIT".
  ASSERT_NE(GetComputerNameExW(ComputerNameNetBIOS, name.data(), &size), 0);
  EXPECT_EQ(std::u16string(name.data()), u"WORKSTATION-WIT");

  OSVERSIONINFOEXW extended{};
  extended.dwOSVersionInfoSize = sizeof(extended);
  // RtlGetVersion reports the staged numbers together with the NT platform id.
  ASSERT_EQ(RtlGetVersion(&extended), STATUS_SUCCESS);
  EXPECT_EQ(extended.dwMajorVersion, 6u);
  EXPECT_EQ(extended.dwMinorVersion, 1u);
  EXPECT_EQ(extended.dwBuildNumber, 7601u);
  EXPECT_EQ(extended.wProductType, VER_NT_SERVER);
  EXPECT_EQ(extended.dwPlatformId, VER_PLATFORM_WIN32_NT);
  OSVERSIONINFOW plain{};
  plain.dwOSVersionInfoSize = sizeof(plain);
  ASSERT_NE(GetVersionExW(&plain), 0);
  EXPECT_EQ(plain.dwBuildNumber, 7601u);
  // 12 matches the size of neither structure, so GetVersionExW refuses the call.
  plain.dwOSVersionInfoSize = 12;
  EXPECT_EQ(GetVersionExW(&plain), 0);
}

TEST(MachineSystemTest, StarterEditionMetricFollowsTheMachine) {
  struct Case {
    bool starter;
    int index;
    int expected;
  };
  const Case cases[] = {
      // clang-format off
      {false, SM_STARTER, 0},
      {true, SM_STARTER, 1},
      {true, 0, 0},  // other metrics are not modelled
      // clang-format on
  };
  // Each case installs its own machine, so the starter flag from one case never leaks into the
  // next.
  for (const Case& item : cases) {
    auto machine = SimMachineBuilder().StarterEdition(item.starter).Install();
    EXPECT_EQ(GetSystemMetrics(item.index), item.expected) << item.starter << " " << item.index;
  }
}

TEST(MachineSystemTest, SystemDirectoriesAndGuestsFollowTheNativeMachine) {
  struct Case {
    WORD native;
    const char16_t* wow64;     // GetSystemWow64DirectoryW, null: none
    const char16_t* forX86;    // GetSystemWow64Directory2W
    const char16_t* forArm32;  // GetSystemWow64Directory2W
    BOOL runsX86;
    BOOL runsArm32;
  };
  // An x64 machine runs only x86 guests from SysWOW64. ARM64 runs both x86 and 32-bit ARM guests,
  // each with its own directory. A 32-bit x86 machine has no guest directory at all.
  const Case cases[] = {
      {IMAGE_FILE_MACHINE_AMD64, u"C:\\Windows\\SysWOW64", u"C:\\Windows\\SysWOW64", nullptr, 1, 0},
      {IMAGE_FILE_MACHINE_ARM64, u"C:\\Windows\\SysWOW64", u"C:\\Windows\\SysWOW64", u"C:\\Windows\\SysArm32", 1, 1},
      {IMAGE_FILE_MACHINE_I386, nullptr, nullptr, nullptr, 0, 0},
  };
  // A length of 0 means the call failed. Otherwise the length counts the text without its NUL.
  auto answer = [](UINT length, const char16_t* buffer) {
    return length == 0 ? std::u16string(u"(none)") : std::u16string(buffer, length);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.native);
    auto machine = SimMachineBuilder().NativeMachine(c.native).Install();
    char16_t buffer[MAX_PATH];
    EXPECT_EQ(answer(GetSystemDirectoryW(buffer, MAX_PATH), buffer), u"C:\\Windows\\system32");
    EXPECT_EQ(answer(GetSystemWow64DirectoryW(buffer, MAX_PATH), buffer), c.wow64 ? c.wow64 : u"(none)");
    EXPECT_EQ(answer(GetSystemWow64Directory2W(buffer, MAX_PATH, IMAGE_FILE_MACHINE_I386), buffer),
              c.forX86 ? c.forX86 : u"(none)");
    EXPECT_EQ(answer(GetSystemWow64Directory2W(buffer, MAX_PATH, IMAGE_FILE_MACHINE_ARMNT), buffer),
              c.forArm32 ? c.forArm32 : u"(none)");
    // For every native machine listed, asking for an AMD64 guest directory returns 0.
    EXPECT_EQ(GetSystemWow64Directory2W(buffer, MAX_PATH, IMAGE_FILE_MACHINE_AMD64), 0u);
    // 2 is neither possible answer, so reading back 0 or 1 proves the call wrote the flag.
    BOOL supported = 2;
    ASSERT_EQ(IsWow64GuestMachineSupported(IMAGE_FILE_MACHINE_I386, &supported), S_OK);
    EXPECT_EQ(supported, c.runsX86);
    ASSERT_EQ(IsWow64GuestMachineSupported(IMAGE_FILE_MACHINE_ARMNT, &supported), S_OK);
    EXPECT_EQ(supported, c.runsArm32);
  }
  auto machine = SimMachineBuilder().Install();
  char16_t small[5];
  // "C:\Windows\system32" is 19 characters, so a 5-unit buffer gets back 20, the size including
  // the NUL.
  EXPECT_EQ(GetSystemDirectoryW(small, 5), 20u);  // the size needed, NUL included
}

TEST(MachineSystemTest, SessionsTellTheirProtocol) {
  // Only session 2 is staged as RDP. Sessions 0 and 1 answer as console sessions without being
  // staged.
  auto machine = SimMachineBuilder().Session(2, WTS_PROTOCOL_TYPE_RDP).Install();
  auto protocol = [](DWORD session) -> int {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSClientProtocolType, &buffer, &bytes) == 0) {
      // A failure is returned as the negated error code, so it cannot be mistaken for a protocol
      // value.
      return -static_cast<int>(GetLastError());
    }
    // The protocol is a USHORT copied out of the returned buffer, which WTSFreeMemory then
    // releases.
    EXPECT_EQ(bytes, sizeof(USHORT));
    USHORT type;
    std::memcpy(&type, buffer, sizeof(type));
    WTSFreeMemory(buffer);
    return type;
  };
  EXPECT_EQ(protocol(0), WTS_PROTOCOL_TYPE_CONSOLE);
  EXPECT_EQ(protocol(1), WTS_PROTOCOL_TYPE_CONSOLE);
  EXPECT_EQ(protocol(2), WTS_PROTOCOL_TYPE_RDP);
  EXPECT_EQ(protocol(WTS_CURRENT_SESSION), WTS_PROTOCOL_TYPE_CONSOLE);  // the service's session 0
  EXPECT_EQ(protocol(7), -static_cast<int>(ERROR_CTX_WINSTATION_NOT_FOUND));
}

TEST(MachineSystemTest, RemoteDesktopSessionsNameTheirUserAndClient) {
  // Session 4 has no domain or client name, and its client address is IPv6.
  auto machine = SimMachineBuilder()
                     .RemoteSession(3, u"mallory", u"CORP", u"LAPTOP-7", u"10.1.2.3")
                     .RemoteSession(4, u"eve", u"", u"", u"fe80::5")
                     .Install();
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  // The reserved argument is 0 and the version is 1. Two remote sessions plus sessions 0 and 1
  // make four, listed by id, so index 2 is session 3.
  ASSERT_NE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count), 0);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(sessions[0].SessionId, 0u);
  EXPECT_EQ(std::u16string(sessions[0].pWinStationName), u"Console");
  EXPECT_EQ(sessions[2].SessionId, 3u);
  EXPECT_EQ(std::u16string(sessions[2].pWinStationName), u"RDP-Tcp#3");
  WTSFreeMemory(sessions);
  // Version 2 is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &sessions, &count), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  auto text = [](DWORD session, WTS_INFO_CLASS fact) {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, fact, &buffer, &bytes) == 0) {
      return std::u16string(u"<failed>");
    }
    std::u16string value(buffer);
    // The byte count includes the terminating NUL; for example, "mallory" is 7 units, so 16 bytes.
    EXPECT_EQ(bytes, (value.size() + 1) * sizeof(char16_t));
    WTSFreeMemory(buffer);
    return value;
  };
  EXPECT_EQ(text(3, WTSUserName), u"mallory");
  EXPECT_EQ(text(3, WTSDomainName), u"CORP");
  EXPECT_EQ(text(3, WTSClientName), u"LAPTOP-7");
  // The console has no client name, and it answers with an empty string rather than a failure.
  EXPECT_EQ(text(0, WTSClientName), u"");
  // An unknown session makes the query fail, and the helper returns "<failed>".
  EXPECT_EQ(text(9, WTSUserName), u"<failed>");

  auto address = [](DWORD session) {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    WTS_CLIENT_ADDRESS value{};
    EXPECT_NE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSClientAddress, &buffer, &bytes), 0);
    EXPECT_EQ(bytes, sizeof(value));
    std::memcpy(&value, buffer, sizeof(value));
    WTSFreeMemory(buffer);
    return value;
  };
  const WTS_CLIENT_ADDRESS v4 = address(3);
  EXPECT_EQ(v4.AddressFamily, 2u);
  EXPECT_EQ(std::vector<BYTE>(v4.Address + 2, v4.Address + 6), (std::vector<BYTE>{10, 1, 2, 3}));
  const WTS_CLIENT_ADDRESS v6 = address(4);
  EXPECT_EQ(v6.AddressFamily, 23u);
  EXPECT_EQ(v6.Address[0], 0xfe);
  EXPECT_EQ(v6.Address[15], 5);
  // The console has no client, so the address comes back zeroed.
  EXPECT_EQ(address(1).AddressFamily, 0u);  // the console has no client
}

TEST(MachineSystemTest, InetPtonReadsNumericAddressesOfOneFamily) {
  // No machine is needed here. Each call returns 1 on success, 0 for text that is not an address
  // of the given family, and SOCKET_ERROR for a rejected family or a null text.
  BYTE bytes[16] = {};
  EXPECT_EQ(InetPtonW(AF_INET, u"10.1.2.3", bytes), 1);
  EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 4), (std::vector<BYTE>{10, 1, 2, 3}));
  EXPECT_EQ(InetPtonW(AF_INET6, u"fe80::5", bytes), 1);
  EXPECT_EQ(bytes[0], 0xfe);
  EXPECT_EQ(bytes[15], 5);
  // An IPv6 text, a three-part dotted address, a host name and the empty text are all rejected for
  // AF_INET.
  for (const char16_t* text : {u"fe80::5", u"10.1.2", u"host", u""}) {
    EXPECT_EQ(InetPtonW(AF_INET, text, bytes), 0);
  }
  EXPECT_EQ(InetPtonW(AF_INET6, u"10.1.2.3", bytes), 0);
  // A zone suffix such as %3 is not accepted as part of a numeric IPv6 address.
  EXPECT_EQ(InetPtonW(AF_INET6, u"fe80::5%3", bytes), 0);
  // 17 is rejected as a family, and the reason is read through WSAGetLastError.
  EXPECT_EQ(InetPtonW(17, u"10.1.2.3", bytes), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(InetPtonW(AF_INET, nullptr, bytes), SOCKET_ERROR);
}

TEST(MachineSystemTest, FoldersAndVariablesFollowTheCallersArchitectureAndUser) {
  {
    // Tools holds an unexpanded reference, which shows whether expansion makes a second pass.
    auto machine = Testing::WithTwoUsers().Variable(u"Tools", u"%ProgramFiles%\\Tools").Install();
    // The current process is 32-bit on a 64-bit machine.
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES), u"C:\\Program Files (x86)");
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), u"C:\\Program Files (x86)");
    // A flag bit ORed into the CSIDL leaves the returned path unchanged.
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES_COMMON | 0x8000), u"C:\\Program Files (x86)\\Common Files");
    EXPECT_EQ(Folder(CSIDL_SYSTEMX86), u"C:\\Windows\\SysWOW64");
    EXPECT_EQ(Folder(CSIDL_COMMON_APPDATA), u"C:\\ProgramData");
    EXPECT_EQ(Expand(u"%ProgramFiles%\\App"), u"C:\\Program Files (x86)\\App");
    // %PROGRAMW6432% still names the 64-bit folder, and variable names match regardless of case.
    EXPECT_EQ(Expand(u"%PROGRAMW6432%"), u"C:\\Program Files");
    EXPECT_EQ(Expand(u"%Tools%"), u"%ProgramFiles%\\Tools");  // values are not expanded again
    EXPECT_EQ(Expand(u"%APPDATA%\\x"), u"%APPDATA%\\x");      // no user: machine variables only
    // A lone % with no closing partner stays as plain text.
    EXPECT_EQ(Expand(u"100% sure"), u"100% sure");
    // An unknown name keeps both of its percent signs, and the scan still finds the next variable:
    // %SystemDrive% becomes C:.
    EXPECT_EQ(Expand(u"%Unknown%%SystemDrive%"), u"%Unknown%C:");

    HANDLE alice = Testing::ImpersonationTokenOf(kAliceProcess);
    // With a token, the user's variables are added to the machine's.
    EXPECT_EQ(Expand(u"%APPDATA%\\x", alice), u"C:\\Users\\alice\\AppData\\Roaming\\x");
    EXPECT_EQ(Expand(u"%USERNAME%@%USERDOMAIN% %TEMP%", alice), u"alice@PC C:\\Users\\alice\\AppData\\Local\\Temp");
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA, alice), u"C:\\Users\\alice\\AppData\\Local");
    // The user's token does not change the architecture, so a 32-bit process still gets the x86
    // folder.
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES, alice), u"C:\\Program Files (x86)");
    char16_t tooSmall[8];
    // "C:\Users\alice\AppData\Roaming" does not fit in 8 units, so the call fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(ExpandEnvironmentStringsForUserW(alice, u"%APPDATA%", tooSmall, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(alice);
  }
  {
    // A 64-bit process on the default machine sees the native Program Files through both the
    // folder and the variable.
    auto machine = SimMachineBuilder().Process({.id = 1000, .machine = IMAGE_FILE_MACHINE_AMD64}).Install();
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES), u"C:\\Program Files");
    EXPECT_EQ(Expand(u"%ProgramFiles%"), u"C:\\Program Files");
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), u"C:\\Program Files (x86)");
  }
  {
    // On a 32-bit machine both folders are the single Program Files. ProgramFiles(x86) is not
    // defined there, so it stays as written.
    auto machine = SimMachineBuilder().NativeMachine(IMAGE_FILE_MACHINE_I386).Install();
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES), u"C:\\Program Files");
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), u"C:\\Program Files");
    EXPECT_EQ(Expand(u"%ProgramFiles(x86)%"), u"%ProgramFiles(x86)%");
  }
}

TEST(MachineSystemTest, ProfileTypeIsTheEffectiveUsers) {
  auto machine = Testing::WithTwoUsers()
                     .User({.sid = Testing::kAliceSid,
                            .name = u"alice",
                            .domain = u"PC",
                            .profilePath = u"C:\\Users\\alice",
                            .profileType = PT_ROAMING})
                     .Install();
  // The flags start at 0xFF so a result of 0 proves the call wrote them; SYSTEM's profile has no
  // type flags.
  DWORD flags = 0xFF;
  ASSERT_NE(GetProfileType(&flags), 0);
  EXPECT_EQ(flags, 0u);
  // alice is staged with a roaming profile, so impersonating her changes the answer.
  Testing::ScopedImpersonation alice(kAliceProcess);
  ASSERT_NE(GetProfileType(&flags), 0);
  EXPECT_EQ(flags, PT_ROAMING);
}

TEST(MachineSystemTest, SharesAreListedByTheServerService) {
  {
    auto machine = SimMachineBuilder()
                       .Computer(u"PC1")
                       .Share(u"docs", u"C:\\Data\\Docs")
                       .Share(u"Public", u"C:\\Users\\Public")
                       .Install();
    BYTE* buffer = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    // Level 503 with MAX_PREFERRED_LENGTH returns every share in one buffer, in staging order,
    // with "*" as the server name.
    ASSERT_EQ(NetShareEnum(nullptr, 503, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
    ASSERT_EQ(read, 2u);
    EXPECT_EQ(total, 2u);
    const auto* shares = reinterpret_cast<const SHARE_INFO_503*>(buffer);
    EXPECT_EQ(std::u16string(shares[0].shi503_netname), u"docs");
    EXPECT_EQ(std::u16string(shares[0].shi503_path), u"C:\\Data\\Docs");
    EXPECT_EQ(std::u16string(shares[1].shi503_path), u"C:\\Users\\Public");
    EXPECT_EQ(std::u16string(shares[1].shi503_servername), u"*");
    NetApiBufferFree(buffer);

    // A small preferred length answers a share at a time.
    DWORD resume = 0;
    std::vector<std::u16string> names;
    NET_API_STATUS status = ERROR_MORE_DATA;
    while (status == ERROR_MORE_DATA) {
      // \\PC1 matches the staged computer name, so this names the local server.
      status = NetShareEnum(const_cast<LPWSTR>(u"\\\\PC1"), 502, &buffer, 1, &read, &total, &resume);
      ASSERT_EQ(read, 1u);
      names.emplace_back(reinterpret_cast<const SHARE_INFO_502*>(buffer)->shi502_netname);
      NetApiBufferFree(buffer);
    }
    EXPECT_EQ(status, NERR_Success);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"docs", u"Public"}));

    // A server other than this computer is a bad network path, and level 2 is refused as an
    // invalid level.
    EXPECT_EQ(NetShareEnum(const_cast<LPWSTR>(u"\\\\OTHER"), 503, &buffer, MAX_PREFERRED_LENGTH, &read, &total,
                           nullptr),
              ERROR_BAD_NETPATH);
    EXPECT_EQ(NetShareEnum(nullptr, 2, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr), ERROR_INVALID_LEVEL);
  }
  {
    // Without the LanmanServer device, enumeration fails with NERR_ServerNotStarted and leaves the
    // buffer null, so there is nothing to free.
    auto machine = SimMachineBuilder().NoDevice(u"\\Device\\LanmanServer").Share(u"docs", u"C:\\Docs").Install();
    BYTE* buffer = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    EXPECT_EQ(NetShareEnum(nullptr, 503, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_ServerNotStarted);
    EXPECT_EQ(buffer, nullptr);
  }
}

TEST(MachineSystemTest, OwnAddressesResolveAndFormatAsWindowsWritesThem) {
  auto machine = SimMachineBuilder()
                     .Computer(u"PC1")
                     .Address(u"192.168.1.20")
                     .Address(u"fe80::1:2%7")
                     .Address(u"2001:db8::5")
                     .Install();
  ADDRINFOW* list = nullptr;
  // Before WSAStartup, every resolution fails with WSANOTINITIALISED.
  EXPECT_EQ(GetAddrInfoW(u"..localmachine", nullptr, nullptr, &list), WSANOTINITIALISED);
  WSADATA data;
  // Version 1.1 is requested and granted, as wVersion shows.
  ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  // "..localmachine" yields the staged addresses in staging order, and the link-local one keeps
  // its %7 scope id when formatted.
  ASSERT_EQ(GetAddrInfoW(u"..localmachine", nullptr, nullptr, &list), 0);
  std::vector<std::u16string> texts;
  std::vector<int> families;
  for (ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    families.push_back(entry->ai_family);
    char16_t text[46];
    DWORD length = 46;
    ASSERT_EQ(WSAAddressToStringW(entry->ai_addr, static_cast<DWORD>(entry->ai_addrlen), nullptr, text, &length), 0);
    // The returned length counts the NUL.
    EXPECT_EQ(length, std::u16string_view(text).size() + 1);
    texts.emplace_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"192.168.1.20", u"fe80::1:2%7", u"2001:db8::5"}));
  EXPECT_EQ(families, (std::vector<int>{AF_INET, AF_INET6, AF_INET6}));
  char16_t tiny[4];
  DWORD length = 4;
  EXPECT_EQ(WSAAddressToStringW(list->ai_addr, static_cast<DWORD>(list->ai_addrlen), nullptr, tiny, &length),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(length, 13u);
  FreeAddrInfoW(list);

  // The computer name resolves regardless of case, while a name that is not the machine's gives
  // WSAHOST_NOT_FOUND.
  EXPECT_EQ(GetAddrInfoW(u"pc1", nullptr, nullptr, &list), 0);
  FreeAddrInfoW(list);
  EXPECT_EQ(GetAddrInfoW(u"elsewhere.example", nullptr, nullptr, &list), WSAHOST_NOT_FOUND);
  // The single WSAStartup permits exactly one WSACleanup, so the second one fails.
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

TEST(MachineSystemTest, FunctionsAreBoundByNameUnlessMissing) {
  {
    // IsWow64Process2 is removed from kernel32 on this machine only; every other export stays
    // bound.
    auto machine = SimMachineBuilder().MissingFunction("kernel32", "IsWow64Process2").Install();
    // Module lookups here ignore case and accept names with or without ".dll".
    HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
    ASSERT_NE(kernel32, nullptr);
    EXPECT_EQ(GetProcAddress(kernel32, "IsWow64Process2"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    auto* isWow64 = reinterpret_cast<decltype(&IsWow64Process)>(GetProcAddress(kernel32, "IsWow64Process"));
    ASSERT_NE(isWow64, nullptr);
    BOOL wow64 = 0;
    ASSERT_NE(isWow64(GetCurrentProcess(), &wow64), 0);
    // The default process is 32-bit on a 64-bit machine, so it reports running under WOW64.
    EXPECT_EQ(wow64, 1);
    // A 32-bit process's ntdll exports the NtWow64 calls, while an unknown name still returns
    // null.
    EXPECT_NE(GetProcAddress(GetModuleHandleA("ntdll"), "NtWow64ReadVirtualMemory64"), nullptr);
    EXPECT_EQ(GetProcAddress(GetModuleHandleA("ntdll"), "NtNoSuchCall"), nullptr);

    // psapi answers once loaded, and is gone again when its last user frees it.
    EXPECT_EQ(GetModuleHandleA("psapi.dll"), nullptr);
    HMODULE psapi = LoadLibraryExA("psapi.dll", nullptr, 0);
    ASSERT_NE(psapi, nullptr);
    auto* enumerate = reinterpret_cast<decltype(&EnumProcesses)>(GetProcAddress(psapi, "EnumProcesses"));
    ASSERT_NE(enumerate, nullptr);
    DWORD ids[8];
    DWORD bytes = 0;
    EXPECT_NE(enumerate(ids, sizeof(ids), &bytes), 0);
    EXPECT_NE(FreeLibrary(psapi), 0);
    EXPECT_EQ(GetModuleHandleA("psapi"), nullptr);
    // Freeing psapi does not unload ntdll.
    EXPECT_NE(GetModuleHandleA("ntdll"), nullptr);
  }
  {
    // A 64-bit process's ntdll has no WOW64 calls.
    auto machine = SimMachineBuilder().Process({.id = 1000, .machine = IMAGE_FILE_MACHINE_AMD64}).Install();
    // With a 64-bit process, the same NtWow64 family is not exported.
    EXPECT_EQ(GetProcAddress(GetModuleHandleA("ntdll"), "NtWow64QueryInformationProcess64"), nullptr);
  }
}

}  // namespace
}  // namespace Vexo::Os
