// Network facts of the simulated machine: its local shares (the server
// service) and its own addresses. Nothing here touches a real network.
// AF_INET and AF_INET6 carry their Windows values (2, 23): do not include
// this header beside the C library's socket headers, which define them as
// macros.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

using NET_API_STATUS = DWORD;
inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr NET_API_STATUS NERR_ServerNotStarted = 2114;
inline constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;

// Share types.
inline constexpr DWORD STYPE_DISKTREE = 0;
inline constexpr DWORD STYPE_IPC = 3;
inline constexpr DWORD STYPE_SPECIAL = 0x80000000;

struct SHARE_INFO_502 {
  LPWSTR shi502_netname;
  DWORD shi502_type;
  LPWSTR shi502_remark;
  DWORD shi502_permissions;
  DWORD shi502_max_uses;
  DWORD shi502_current_uses;
  LPWSTR shi502_path;
  LPWSTR shi502_passwd;
  DWORD shi502_reserved;
  PSECURITY_DESCRIPTOR shi502_security_descriptor;
};

struct SHARE_INFO_503 {
  LPWSTR shi503_netname;
  DWORD shi503_type;
  LPWSTR shi503_remark;
  DWORD shi503_permissions;
  DWORD shi503_max_uses;
  DWORD shi503_current_uses;
  LPWSTR shi503_path;
  LPWSTR shi503_passwd;
  LPWSTR shi503_servername;  // "*"
  DWORD shi503_reserved;
  PSECURITY_DESCRIPTOR shi503_security_descriptor;
};

// The local shares at level 502 or 503 (ERROR_INVALID_LEVEL, 124, for any
// other), in one buffer freed with NetApiBufferFree. With a preferred length
// other than MAX_PREFERRED_LENGTH, as many entries as fit in it (at least
// one) and ERROR_MORE_DATA while entries remain; the resume handle carries
// on. The server name must be null or this machine's name (ERROR_BAD_NETPATH
// otherwise); NERR_ServerNotStarted when the machine has no
// \Device\LanmanServer.
NET_API_STATUS NetShareEnum(LPWSTR serverName, DWORD level, BYTE** buffer, DWORD preferredMaximumLength,
                            DWORD* entriesRead, DWORD* totalEntries, DWORD* resumeHandle);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

// Windows Sockets, as far as the machine's own addresses.
inline constexpr int AF_INET = 2;
inline constexpr int AF_INET6 = 23;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  USHORT iMaxSockets;
  USHORT iMaxUdpDg;
  char* lpVendorInfo;
};

struct SOCKADDR {
  USHORT sa_family;
  char sa_data[14];
};

struct SOCKADDR_IN {
  USHORT sin_family;
  USHORT sin_port;  // network byte order
  BYTE sin_addr[4];
  char sin_zero[8];
};

struct SOCKADDR_IN6 {
  USHORT sin6_family;
  USHORT sin6_port;  // network byte order
  ULONG sin6_flowinfo;
  BYTE sin6_addr[16];
  ULONG sin6_scope_id;
};

struct ADDRINFOW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  PWSTR ai_canonname;
  SOCKADDR* ai_addr;
  ADDRINFOW* ai_next;
};

// Versions 1.1 to 2.2; every successful start is matched by a cleanup.
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();

inline constexpr int AI_NUMERICHOST = 0x00000004;
inline constexpr int NI_NUMERICHOST = 0x02;
inline constexpr int NI_NAMEREQD = 0x04;
inline constexpr DWORD NI_MAXHOST = 1025;
inline constexpr int WSANO_DATA = 11004;

// The machine's addresses, for "..localmachine" or the computer's name (no
// service), in the order staged; answers 0 or a WSA error code
// (WSAHOST_NOT_FOUND for another name or a machine without addresses,
// WSANOTINITIALISED before WSAStartup). With AI_NUMERICHOST in the hints the
// node must be a numeric IPv4 or IPv6 address, answered as the one entry
// (WSAHOST_NOT_FOUND otherwise); other hints are ignored. Free the list with
// FreeAddrInfoW.
int GetAddrInfoW(PCWSTR nodeName, PCWSTR serviceName, const ADDRINFOW* hints, ADDRINFOW** result);
void FreeAddrInfoW(ADDRINFOW* addressInfo);

// The name of an address from the machine's table of host names (staged
// with SimMachineBuilder::HostName; nothing asks a real resolver). Without a
// name the numeric text is given, unless NI_NAMEREQD asks for a name
// (WSAHOST_NOT_FOUND); NI_NUMERICHOST always gives the numeric text. The
// service is not simulated (a service buffer gets the empty text). Answers 0
// or a WSA error code: WSAEFAULT for a host buffer too small, WSAEINVAL for
// a malformed address, WSANOTINITIALISED before WSAStartup.
int GetNameInfoW(const SOCKADDR* address, int addressLength, PWSTR host, DWORD hostLength, PWSTR service,
                 DWORD serviceLength, int flags);

// Parses a numeric address of the family (AF_INET: dotted decimal, AF_INET6:
// the IPv6 text, without a zone) into `address` (4 or 16 bytes). Answers 1,
// 0 for a text that is not such an address, or SOCKET_ERROR with
// WSAEAFNOSUPPORT for another family (WSAEFAULT for a null pointer).
inline constexpr int WSAEAFNOSUPPORT = 10047;
int InetPtonW(int family, PCWSTR addressText, void* address);

// "192.168.1.20" or "fe80::1%7" ("[...]:port" / "a.b.c.d:port" when a port
// is set). `length` gives the buffer's units and receives the units written
// with the NUL; SOCKET_ERROR with WSAEFAULT (and the size needed) when it
// does not fit.
int WSAAddressToStringW(SOCKADDR* address, DWORD addressLength, void* protocolInfo, LPWSTR addressString,
                        DWORD* addressStringLength);

}  // namespace Vexo::Os
