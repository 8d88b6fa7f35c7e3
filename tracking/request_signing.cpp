/*
 * Builds shared-key signatures for HTTP requests and sends signed requests. SignRequest digests
 * the body with MD5 and takes the time from the record or the clock. It joins verb, digest,
 * content type, seconds and canonical resource with StringToSign, signs that with HMAC-SHA1 under
 * the record's key, and hands the Authorization, Content-MD5 and x-tarsk-date headers to the
 * request context. LHW__SendRequestSigned wraps this around a send. After a 403 that has no error
 * code, or has the expired-timestamp code, it copies the service's date into the record and signs
 * again with kSignDateOnce.
 */
#include "tracking/request_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <cstring>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/win_http.h"
#include "platform/text/text.h"
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {
namespace {

constexpr uint32_t kMd5Size = 16;
constexpr uint32_t kSha1Size = 20;
constexpr uint32_t kHttpForbidden = 403;
// The error-code header is read into 64 bytes: at most 31 characters.
constexpr size_t kErrorCodeUnits = 31;

// One row per known value of a 403 answer's x-tarsk-error-code header; code 1, the expired
// timestamp, is the only one LHW__SendRequestSigned answers with a second attempt.
struct ErrorCodeRow {
  std::u16string_view text;
  int32_t code;
};
constexpr ErrorCodeRow kErrorCodes[] = {
    {u"ExpiredTimestampException", 1},
    {u"InvalidSignatureException", 2},
    {u"InvalidOwnerException", 3},
};

// Widens byte by byte, one char16_t per char; used only for Base64 text and decimal digits, which
// are ASCII.
std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// A record date counts as set when its year or month is non-zero; kSignDateOnce clears exactly
// these two fields to mark it unset again.
bool DateIsSet(const Os::SYSTEMTIME& date) { return date.wYear != 0 || date.wMonth != 0; }

}  // namespace

// Exact, case-sensitive comparison; any text not in kErrorCodes gives -1.
int32_t SigningErrorCode(std::u16string_view text) {
  for (const ErrorCodeRow& row : kErrorCodes) {
    if (row.text == text) {
      return row.code;
    }
  }
  return -1;
}

std::optional<int64_t> UnixSeconds(const Os::SYSTEMTIME& time) {
  Os::FILETIME fileTime{};
  if (!Os::SystemTimeToFileTime(&time, &fileTime)) {
    return std::nullopt;
  }
  // FILETIME counts 100-nanosecond intervals since 1601 in two 32-bit halves; dividing by the
  // units per second and subtracting the 1601-to-1970 span gives Unix seconds, so the Unix epoch
  // itself gives 0.
  const uint64_t units = (uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime;
  return static_cast<int64_t>(units / Os::kFileTimeUnitsPerSecond) - static_cast<int64_t>(Os::kSecondsFrom1601To1970);
}

// Fields are joined by newlines with none at the end, so an empty field still keeps its separator:
// verb GET, no body, no content type, seconds 1000 and resource "/a" give "GET\n\n\n1000\n/a".
std::string StringToSign(std::u16string_view verb, std::string_view contentMd5, std::u16string_view contentType,
                         int64_t seconds, std::u16string_view resource) {
  std::string out = Text::Utf16ToUtf8(verb);
  out += '\n';
  out += contentMd5;
  out += '\n';
  out += Text::Utf16ToUtf8(contentType);
  out += '\n';
  out += std::to_string(seconds);
  out += '\n';
  out += Text::Utf16ToUtf8(resource);
  return out;
}

bool ComputeMd5(const void* data, size_t length, uint8_t* digest, uint32_t* digestSize) {
  // The caller's buffer must hold all 16 bytes before hashing; a null pointer is accepted only
  // with a zero length.
  if (digest == nullptr || digestSize == nullptr || *digestSize < kMd5Size || (data == nullptr && length != 0)) {
    return false;
  }
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1) {
    return false;
  }
  *digestSize = size;
  return true;
}

bool ComputeHmacSha1(const uint8_t* key, size_t keyLength, const void* data, size_t length, uint8_t* digest,
                     uint32_t* digestSize) {
  if (digest == nullptr || digestSize == nullptr || *digestSize < kSha1Size || (key == nullptr && keyLength != 0) ||
      (data == nullptr && length != 0)) {
    return false;
  }
  // HMAC gets a pointer to this byte in place of a null key or body; with a zero length the byte
  // is never read.
  static const uint8_t kEmpty = 0;
  unsigned int size = 0;
  if (HMAC(EVP_sha1(), key != nullptr ? key : &kEmpty, static_cast<int>(keyLength),
           static_cast<const unsigned char*>(data != nullptr ? data : &kEmpty), length, digest, &size) == nullptr) {
    return false;
  }
  *digestSize = size;
  return true;
}

bool ToBase64(const void* data, size_t length, char* text, uint32_t* textLength) {
  if (data == nullptr || length == 0 || text == nullptr || textLength == nullptr) {
    return false;
  }
  // Every started group of three bytes becomes four characters: the 16-byte MD5 needs 24 and the
  // 20-byte SHA-1 needs 28, the sizes of SignRequest's buffers.
  const size_t needed = 4 * ((length + 2) / 3);
  if (*textLength < needed) {
    *textLength = static_cast<uint32_t>(needed);
    return false;
  }
  // EVP_EncodeBlock writes a NUL after the text: encode into our own buffer.
  std::string encoded(needed + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      static_cast<const unsigned char*>(data), static_cast<int>(length));
  if (written < 0 || static_cast<size_t>(written) != needed) {
    return false;
  }
  // Only the characters are copied; the caller's buffer gets no terminating NUL, and *textLength
  // gives the length.
  std::memcpy(text, encoded.data(), needed);
  *textLength = static_cast<uint32_t>(needed);
  return true;
}

Os::BOOL SignRequest(HttpRequestContext* context, const SigningBody* body, SigningRecord* record, uint32_t flags) {
  if (context == nullptr) {
    return 0;
  }
  if (body == nullptr || record == nullptr || record->size != kSigningRecordMarker ||
      (record->key == nullptr && record->keyLength != 0)) {
    SetContextError(context, Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A null or zero-length body is signed as empty: no Content-MD5, and an empty content type in
  // the string to sign.
  const bool hasData = body->data != nullptr && body->length != 0;
  std::string contentMd5;
  if (hasData) {
    uint8_t digest[kMd5Size];
    uint32_t digestSize = sizeof(digest);
    char text[24];
    uint32_t textLength = sizeof(text);
    if (!ComputeMd5(body->data, body->length, digest, &digestSize) ||
        !ToBase64(digest, digestSize, text, &textLength)) {
      TraceError("the body digest could not be made");
      SetContextError(context, Os::ERROR_INVALID_PARAMETER);
      return 0;
    }
    contentMd5.assign(text, textLength);
  }
  // A date stored in the record, such as the service's date after a refusal, wins over the clock.
  Os::SYSTEMTIME date{};
  if (DateIsSet(record->date)) {
    date = record->date;
  } else {
    Os::GetSystemTime(&date);
  }
  // With kSignDateOnce the stored date serves this signing only; later signings go back to the
  // current time.
  if ((flags & kSignDateOnce) != 0) {
    record->date.wYear = 0;
    record->date.wMonth = 0;
  }
  const std::optional<int64_t> seconds = UnixSeconds(date);
  if (!seconds) {
    TraceError("the signing date is not a valid time");
    SetContextError(context, Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint32_t options = kResourceNoFragment | ((flags & kSignQueryUnsorted) != 0 ? 0 : kResourceSortedQuery);
  const std::u16string resource = LHW__CanonicalResource(context, options);
  const std::u16string_view contentType =
      hasData && body->contentType != nullptr ? std::u16string_view(body->contentType) : std::u16string_view();
  const std::string toSign = StringToSign(ContextVerb(context), contentMd5, contentType, *seconds, resource);
  if (toSign.size() > kMaxStringToSign) {
    TraceError("the string to sign has {} bytes, more than {}", toSign.size(), kMaxStringToSign);
    SetContextError(context, Os::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  uint8_t mac[kSha1Size];
  uint32_t macSize = sizeof(mac);
  char signature[28];
  uint32_t signatureLength = sizeof(signature);
  if (!ComputeHmacSha1(record->key, record->keyLength, toSign.data(), toSign.size(), mac, &macSize) ||
      !ToBase64(mac, macSize, signature, &signatureLength)) {
    TraceError("the signature could not be made");
    SetContextError(context, Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Header form: "Authorization: <scheme> <keyId> : <signature>"; a missing scheme or key id
  // leaves its place empty.
  std::u16string headers = u"Authorization: ";
  headers += record->scheme != nullptr ? record->scheme : u"";
  headers += u' ';
  headers += record->keyId != nullptr ? record->keyId : u"";
  headers += u" : ";
  headers += Widen(std::string_view(signature, signatureLength));
  headers += u"\r\n";
  if (!contentMd5.empty()) {
    headers += u"Content-MD5: " + Widen(contentMd5) + u"\r\n";
  }
  headers += u"x-tarsk-date: " + Widen(std::to_string(*seconds)) + u"\r\n";
  SetSignatureHeaders(context, std::move(headers));
  std::memset(mac, 0, sizeof(mac));
  return 1;
}

Os::BOOL LHW__SendRequestSigned(HttpRequestContext* context, uint32_t signingKind, SigningRecord* record,
                                const char16_t* contentType, const void* data, uint32_t length, uint32_t flags) {
  TraceScope scope("LHW__SendRequestSigned");
  if (context == nullptr) {
    return 0;
  }
  // Clears the context's error so a success leaves none from an earlier call.
  SetContextError(context, 0);
  uint32_t extraFlags = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (signingKind != kSigningKindSharedKey) {
      TraceError("signing kind {} is not supported", signingKind);
      SetContextError(context, Os::ERROR_INVALID_PARAMETER);
      return 0;
    }
    const SigningBody body{contentType, data, length};
    if (!SignRequest(context, &body, record, flags | extraFlags)) {
      return 0;
    }
    if (!LHW__SendRequest(context, contentType, data, length)) {
      return 0;
    }
    uint32_t status = 0;
    Os::SYSTEMTIME date{};
    // The response's date is kept so that a retry can sign with the service's time.
    LHW__WaitForRequest(context, &status, &date);
    if (status != kHttpForbidden) {
      return 1;
    }
    std::u16string codeText;
    const bool codeRead = QueryResponseHeader(context, u"x-tarsk-error-code", kErrorCodeUnits, codeText);
    const int32_t code = codeRead ? SigningErrorCode(codeText) : 0;
    TraceWarning("the service refused the signed request (code {})", code);
    // A recognized code other than 1, or an unknown one (-1), is not cured by a new time, so the
    // 403 is left to the caller; a missing header (code 0) leads to a retry.
    if (codeRead && code != 1) {
      return 1;  // the caller reads the status
    }
    record->date = date;
    extraFlags = kSignDateOnce;
  }
  // Reached only when both attempts got a 403 that asked for a new time.
  TraceError("the service refused the signed request twice");
  return 0;
}

}  // namespace Vexo::Tracking
