// Machine and operating-system facts of the simulated machine: computer name,
// version and edition, system directories, the guest architectures the
// machine runs, and Remote Desktop session facts.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

enum COMPUTER_NAME_FORMAT : uint32_t {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
};

// Product types and suites.
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;
inline constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;
inline constexpr WORD VER_SUITE_TERMINAL = 0x0010;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

// The extended form begins with the plain one, so a pointer to it passes
// where an OSVERSIONINFOW* is asked; dwOSVersionInfoSize tells them apart.
struct OSVERSIONINFOEXW : OSVERSIONINFOW {
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;

// Remote Desktop Services.
inline HANDLE const WTS_CURRENT_SERVER_HANDLE = nullptr;
inline constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFF;
enum WTS_INFO_CLASS : uint32_t {
  WTSUserName = 5,
  WTSDomainName = 7,
  WTSClientName = 10,
  WTSClientAddress = 14,
  WTSClientProtocolType = 16,
};
enum WTS_CONNECTSTATE_CLASS : uint32_t { WTSActive = 0 };

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};

// The client's address: AF_INET with the 4 bytes at Address[2..5], AF_INET6
// with the 16 bytes at Address[0..15], AF_UNSPEC (0) without a client.
struct WTS_CLIENT_ADDRESS {
  DWORD AddressFamily;
  BYTE Address[20];
};
inline constexpr USHORT WTS_PROTOCOL_TYPE_CONSOLE = 0;
inline constexpr USHORT WTS_PROTOCOL_TYPE_ICA = 1;
inline constexpr USHORT WTS_PROTOCOL_TYPE_RDP = 2;

// The DNS host name (as staged) or the NetBIOS name (upper-case, at most 15
// characters). A buffer too small (or none) answers ERROR_MORE_DATA with the
// size needed, NUL included; on success `size` receives the length without
// the NUL.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size);

// The true version (a module with a compatibility manifest sees no other).
// Both accept OSVERSIONINFOW and OSVERSIONINFOEXW by their size field.
// GetVersionExW fails with ERROR_CALL_NOT_IMPLEMENTED on a machine that lists
// it among its missing functions (any module).
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* versionInformation);
BOOL GetVersionExW(OSVERSIONINFOW* versionInformation);

// System metrics: only SM_STARTER (1 on a starter edition of Windows, else
// 0) is modelled; any other index answers 0, as Windows does for an index it
// does not know.
inline constexpr int SM_STARTER = 0x58;
int GetSystemMetrics(int index);

// <windows>\system32. Answers the length copied without the NUL, or the size
// needed with the NUL when the buffer is too small.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

// <windows>\SysWOW64 on a 64-bit machine; 0 with ERROR_CALL_NOT_IMPLEMENTED
// on a 32-bit one.
UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size);

// The system directory of a WOW64 guest architecture: SysWOW64 for x86,
// SysArm32 for ARM32 on a machine that runs it; 0 for anything else.
UINT GetSystemWow64Directory2W(LPWSTR buffer, UINT size, WORD imageFileMachineType);

// Whether the machine runs WOW64 guests of that architecture.
HRESULT IsWow64GuestMachineSupported(USHORT wowGuestMachine, BOOL* machineIsSupported);

// Every session of this server (version 1, reserved 0), all active, named
// "Console" or "RDP-Tcp#<id>"; the array is freed with WTSFreeMemory.
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFOW** sessionInfo, DWORD* count);

// A fact of a session of this server: WTSClientProtocolType (USHORT: 0
// console, 2 Remote Desktop), WTSUserName, WTSDomainName and WTSClientName
// (texts, empty when unknown) or WTSClientAddress (WTS_CLIENT_ADDRESS); the
// buffer is freed with WTSFreeMemory. ERROR_CTX_WINSTATION_NOT_FOUND for an
// unknown session.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                 DWORD* bytesReturned);
void WTSFreeMemory(PVOID memory);

}  // namespace Vexo::Os
