// Shared-key request signing: the string to sign (verb, body digest, content
// type, time, resource) hashed with HMAC-SHA1 under the caller's key, sent as
// the "Authorization", "Content-MD5" and "x-tarsk-date" headers; and the
// signed send, which signs again once with the service's time when the
// service rejects the first time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tracking/http_client.h"

namespace Vexo::Tracking {

// The only signing kind.
inline constexpr uint32_t kSigningKindSharedKey = 1;
// The longest string to sign, in bytes (longer ones fail: never cut).
inline constexpr size_t kMaxStringToSign = 4095;

struct SigningBody {
  const char16_t* contentType = nullptr;
  const void* data = nullptr;
  uint32_t length = 0;
};

// Codes of a 403 answer's "x-tarsk-error-code" header.
int32_t SigningErrorCode(std::u16string_view text);

// The string to sign, 8-bit (UTF-8):
// "<verb>\n<Content-MD5>\n<content type>\n<seconds>\n<resource>".
std::string StringToSign(std::u16string_view verb, std::string_view contentMd5, std::u16string_view contentType,
                         int64_t seconds, std::u16string_view resource);

// Seconds since 1970-01-01 UTC of a SYSTEMTIME; none for an invalid one.
std::optional<int64_t> UnixSeconds(const Os::SYSTEMTIME& time);

// Signs the request: replaces its signature headers. FALSE with
// ERROR_INVALID_PARAMETER for a missing body or record or a wrong marker,
// ERROR_INSUFFICIENT_BUFFER for a string to sign longer than the limit.
Os::BOOL SignRequest(HttpRequestContext* context, const SigningBody* body, SigningRecord* record, uint32_t flags);

Os::BOOL LHW__SendRequestSigned(HttpRequestContext* context, uint32_t signingKind, SigningRecord* record,
                                const char16_t* contentType, const void* data, uint32_t length, uint32_t flags);

// Digests and Base64 (RFC 4648, "=" fill). Each fails when the output does
// not fit; ToBase64 fails for an empty input. Sizes in/out in bytes.
bool ComputeMd5(const void* data, size_t length, uint8_t* digest, uint32_t* digestSize);
bool ComputeHmacSha1(const uint8_t* key, size_t keyLength, const void* data, size_t length, uint8_t* digest,
                     uint32_t* digestSize);
bool ToBase64(const void* data, size_t length, char* text, uint32_t* textLength);

}  // namespace Vexo::Tracking
