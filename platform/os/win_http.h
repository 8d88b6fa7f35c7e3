// The HTTP layer: WinHTTP-shaped calls over libcurl, synchronous mode only,
// as the tracking program's HTTP client uses them. Requests go to real
// sockets; the proxy configuration of the machine and its users (what the
// discovery calls answer) is staged (HttpNetworkModel below).
//
// Handles: a session (WinHttpOpen), a connection to one host and port
// (WinHttpConnect) and a request (WinHttpOpenRequest), each closed with
// WinHttpCloseHandle; a request must be closed before its connection and
// session. Every call sets the thread's last error (handles.h) on failure,
// with the WinHTTP error codes below.
//
// Where the layer stops short of WinHTTP:
// - Only synchronous sessions; no callbacks, no credentials for the server,
//   no automatic redirects.
// - The object name is sent as given, with the characters WinHTTP escapes by
//   default (controls, space, '"', '<', '>', and every non-ASCII character,
//   as UTF-8) written as %XX; a fragment in it is sent as it stands.
// - Request bodies are streamed: WinHttpSendRequest sends the headers and
//   the optional data, WinHttpWriteData the rest, and the response is read
//   block by block, never loaded whole.
// - Time-outs run on real time (they wait on real sockets), and can be
//   capped for the whole process by the staged network model.
// - Proxy auto-configuration scripts are not run: WinHttpGetProxyForUrl
//   answers what the model stages for the script's URL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/os/system_time.h"
#include "platform/os/win_types.h"

namespace Vexo::Os {

struct HInternetTag;
using HINTERNET = HInternetTag*;
using INTERNET_PORT = WORD;

inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0;

// Access types.
inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

inline constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;

// Header modifiers.
inline constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// Options.
inline constexpr DWORD WINHTTP_OPTION_PROXY = 38;
inline constexpr DWORD WINHTTP_OPTION_CLIENT_CERT_CONTEXT = 47;
inline constexpr DWORD WINHTTP_OPTION_PROXY_USERNAME = 0x1002;
inline constexpr DWORD WINHTTP_OPTION_PROXY_PASSWORD = 0x1003;

// Queries.
inline constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD WINHTTP_QUERY_DATE = 9;
inline constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr DWORD WINHTTP_QUERY_CUSTOM = 65535;
inline constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
inline constexpr DWORD WINHTTP_QUERY_FLAG_SYSTEMTIME = 0x40000000;

// Proxy auto-configuration.
inline constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

// Error codes.
inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect;
  LPWSTR lpszAutoConfigUrl;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
  DWORD dwFlags;
  DWORD dwAutoDetectFlags;
  LPCWSTR lpszAutoConfigUrl;
  LPVOID lpvReserved;
  DWORD dwReserved;
  BOOL fAutoLogonIfChallenged;
};

enum INTERNET_SCHEME : int32_t {
  INTERNET_SCHEME_HTTP = 1,
  INTERNET_SCHEME_HTTPS = 2,
};

// WinHttpCrackUrl's answer. A length of -1 on the way in asks for a pointer
// into the URL, with the length of the part on the way out; a part the URL
// lacks answers null with length 0.
struct URL_COMPONENTS {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};

HINTERNET WinHttpOpen(LPCWSTR userAgent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD flags);
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT serverPort, DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version, LPCWSTR referrer,
                             LPCWSTR* acceptTypes, DWORD flags);
BOOL WinHttpCloseHandle(HINTERNET handle);

// Header lines "Name: value", each ended by CR LF (the last one may lack
// it); `length` in units or (DWORD)-1 for a NUL-ended text. With
// WINHTTP_ADDREQ_FLAG_REPLACE a header of the same name (any case) is
// replaced in place. A line with a control character in it is refused.
BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers);

// WINHTTP_OPTION_PROXY (a WINHTTP_PROXY_INFO), WINHTTP_OPTION_PROXY_USERNAME
// and _PASSWORD (texts, `length` in units) on a request;
// WINHTTP_OPTION_CLIENT_CERT_CONTEXT only with no certificate.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);

// Resolve, connect, send and receive time-outs in milliseconds (0: none).
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout, int receiveTimeout);

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength,
                        DWORD totalLength, ULONG_PTR context);
BOOL WinHttpWriteData(HINTERNET request, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten);
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);

// The status line and headers of the final response. `bufferLength` is in
// bytes; a buffer too small (or none) answers ERROR_INSUFFICIENT_BUFFER with
// the bytes needed. Texts are written with their NUL (not counted in the
// answer's length); WINHTTP_QUERY_FLAG_NUMBER gives a DWORD and
// WINHTTP_QUERY_FLAG_SYSTEMTIME a SYSTEMTIME. WINHTTP_QUERY_CUSTOM takes the
// header's name in `name`. ERROR_WINHTTP_HEADER_NOT_FOUND for a header the
// response lacks.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer, DWORD* bufferLength,
                         DWORD* index);

// Bytes of the body that can be read now; 0 at its end.
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* bytesAvailable);
BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead);

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, URL_COMPONENTS* components);

// Proxy configuration (the texts are freed with GlobalFree).
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* proxyInfo);
// The browser configuration of the thread's effective user (read under
// impersonation), from that user's registry key
// HKU\<SID>\Software\Microsoft\Windows\CurrentVersion\Internet Settings, values "ProxyEnable" (DWORD),
// "ProxyServer", "ProxyOverride", "AutoConfigURL" (texts) and, in place of
// the binary connection settings, "AutoDetect" (DWORD). FALSE with
// ERROR_FILE_NOT_FOUND when the user has no such key.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig);
BOOL WinHttpDetectAutoProxyConfigUrl(DWORD autoDetectFlags, LPWSTR* autoConfigUrl);
BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* autoProxyOptions,
                           WINHTTP_PROXY_INFO* proxyInfo);

// Frees what the proxy calls hand out; answers null.
HLOCAL GlobalFree(HLOCAL memory);

// ---------------------------------------------------------------------------
// The staged network configuration.

struct HttpNetworkModel {
  // WinHttpGetDefaultProxyConfiguration's answer: access type and proxy
  // text (none: the call fails).
  std::optional<std::pair<DWORD, std::u16string>> defaultProxy{};
  // What automatic discovery finds (none: ERROR_WINHTTP_AUTODETECTION_FAILED).
  std::optional<std::u16string> detectedAutoConfigUrl{};
  // The proxy list each auto-configuration script gives, by the script's URL
  // ("" means a direct connection); an unknown URL cannot be downloaded.
  std::map<std::u16string, std::u16string> autoConfigResults{};
  // The longest time-out any request may use, in milliseconds (0: no cap).
  uint32_t timeoutLimitMs = 0;
  // A PEM file of the certificates to trust in place of the system's
  // (empty: the system's).
  std::string trustedCertificates{};
};

// Replaces the process's network model; answers the previous one.
HttpNetworkModel SetHttpNetwork(HttpNetworkModel model);

}  // namespace Vexo::Os
