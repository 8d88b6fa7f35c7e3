// The records the HTTP client library (LHW__) and its callers exchange. Each
// begins with a size marker that must hold the record kind's fixed value
// (the size of the record in the 32-bit build), whatever this build's
// layout: a wrong marker fails the call with ERROR_INVALID_PARAMETER.
#pragma once

#include <cstdint>

#include "platform/os/system_time.h"
#include "platform/os/win_types.h"

namespace Vexo::Tracking {

inline constexpr uint32_t kSimpleProxyRecordMarker = 16;
inline constexpr uint32_t kProxyEntryRecordMarker = 28;
inline constexpr uint32_t kMemoryBodyMarker = 16;
inline constexpr uint32_t kFileBodyMarker = 20;
inline constexpr uint32_t kResponseInfoMarker = 36;
inline constexpr uint32_t kHttpResponseMarker = 40;
inline constexpr uint32_t kSigningRecordMarker = 36;

// Information classes of a body record.
inline constexpr uint32_t kNoBody = 0;
inline constexpr uint32_t kMemoryBodyClass = 1;
inline constexpr uint32_t kFileBodyClass = 2;

// Request flags.
inline constexpr uint32_t kRequestSecure = 0x01;
inline constexpr uint32_t kRequestHttp11 = 0x40;

// Canonical-resource options.
inline constexpr uint32_t kResourceNoFragment = 0x1;
inline constexpr uint32_t kResourceSortedQuery = 0x2;
inline constexpr uint32_t kResourceWithOrigin = 0x8;

// Proxy entry kinds.
inline constexpr uint32_t kProxyDirect = 0;
inline constexpr uint32_t kProxyNamed = 1;
inline constexpr uint32_t kProxyAutoConfig = 2;

struct SimpleProxyRecord {
  uint32_t size = kSimpleProxyRecordMarker;
  const char16_t* server = nullptr;
  const char16_t* user = nullptr;
  const char16_t* password = nullptr;
};

struct ProxyEntryRecord {
  uint32_t size = kProxyEntryRecordMarker;
  uint32_t kind = kProxyDirect;
  const char16_t* server = nullptr;
  const char16_t* user = nullptr;
  const char16_t* password = nullptr;
  const char16_t* autoConfigUrl = nullptr;
  Os::HANDLE token = nullptr;  // the user to send as; not owned
};

struct MemoryBody {
  uint32_t size = kMemoryBodyMarker;
  uint32_t owned = 0;  // 1: the library allocated `data` (freed by LHW__TerminateByInformationClass)
  uint8_t* data = nullptr;
  uint32_t length = 0;
};

struct FileBody {
  uint32_t size = kFileBodyMarker;
  uint32_t unused = 0;
  Os::HANDLE file = nullptr;
  uint32_t blockSize = 0;  // 0: 16384 when sending
  uint32_t byteCount = 0;  // bytes to send
};

struct ResponseInfo {
  uint32_t size = kResponseInfoMarker;
  uint32_t owned = 0;
  uint32_t status = 0;
  uint32_t contentLength = 0;
  char16_t* headers = nullptr;  // raw headers, allocated by the library
  Os::SYSTEMTIME date{};
};

struct HttpResponse {
  uint32_t size = kHttpResponseMarker;
  uint32_t owned = 0;
  uint32_t status = 0;
  char16_t* headers = nullptr;
  uint8_t* body = nullptr;
  uint32_t bodyLength = 0;
  Os::SYSTEMTIME date{};
};

// Pointers into `url`; a part the URL lacks is null with length 0.
struct UrlParts {
  const char16_t* url = nullptr;
  const char16_t* query = nullptr;     // from "?" up to a "#"
  const char16_t* fragment = nullptr;  // from "#" on
  const char16_t* host = nullptr;
  const char16_t* password = nullptr;
  const char16_t* scheme = nullptr;
  const char16_t* path = nullptr;
  const char16_t* userName = nullptr;
  uint32_t queryLength = 0;
  uint32_t fragmentLength = 0;
  uint32_t hostLength = 0;
  uint32_t passwordLength = 0;
  uint32_t schemeLength = 0;
  uint32_t pathLength = 0;
  uint32_t userNameLength = 0;
  uint32_t port = 0;
};

// The shared-key signing credentials of a request. The key stays with the
// caller; the library reads it only to sign.
struct SigningRecord {
  uint32_t size = kSigningRecordMarker;
  Os::SYSTEMTIME date{};  // all zero: sign with the current time
  const uint8_t* key = nullptr;
  uint32_t keyLength = 0;
  const char16_t* scheme = nullptr;
  const char16_t* keyId = nullptr;
};

// Signing flags.
inline constexpr uint32_t kSignQueryUnsorted = 0x1;
inline constexpr uint32_t kSignDateOnce = 0x4;

}  // namespace Vexo::Tracking
