// The storage-service client: every operation first asks the service's
// access-control endpoint, with a signed GET naming the device and the
// operation's resources, which verb, URL and headers to use, and then makes
// that request with the operation's body. A 403 is tried once more from a
// fresh access request where the operation allows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tracking/http_records.h"

namespace Vexo::Tracking {

struct StorageContext;

// Limits of the context's texts, in characters.
inline constexpr size_t kMaxStorageHost = 255;
inline constexpr size_t kMaxAccessName = 31;
inline constexpr size_t kMaxDeviceId = 127;
inline constexpr size_t kMaxAccessPath = 255;
inline constexpr size_t kMaxStorageUserAgent = 255;
inline constexpr size_t kMaxAccessUrl = 2047;
inline constexpr size_t kMaxETag = 255;  // the callers' ETag texts hold 256 units with the NUL
// Limits of the access-control settings, in characters.
inline constexpr size_t kMaxSettingsHost = 255;
inline constexpr size_t kMaxSettingsVerb = 31;
inline constexpr size_t kMaxSettingsPath = 2047;
inline constexpr size_t kMaxSettingsHeaders = 4095;
// A queue message body may not exceed this many bytes.
inline constexpr uint32_t kMaxQueueMessage = 65500;

// What the access-control endpoint answered; an empty verb means the service
// gave no settings.
struct AccessControlSettings {
  std::u16string host;
  uint32_t port = 0;
  std::u16string verb;
  std::u16string path;     // from the path on, query and fragment included
  std::u16string headers;  // "Key: Value\r\n" lines
  uint32_t secure = 0;
};

StorageContext* LSS__InitializeEx(const char16_t* userAgent, const char16_t* host, const char16_t* accessPath,
                                  uint32_t accessVersion, const char16_t* accessName, const char16_t* deviceId,
                                  uint32_t signingKind, const SigningRecord* signing);
void LSS__Terminate(StorageContext* context);
Os::BOOL LSS__SetProxySettings(StorageContext* context, const SimpleProxyRecord* proxy);
Os::BOOL LSS__ClearParameters(StorageContext* context);
// Refuses names and values that would change the query's structure: "&",
// "=", "#", "?", "%" or control characters, and an empty name.
Os::BOOL LSS__AddParameter(StorageContext* context, const char16_t* name, const char16_t* value);
Os::BOOL LSS__UploadFile(StorageContext* context, const char16_t* container, const char16_t* fileName,
                         const char16_t* localPath);
Os::BOOL LSS__PushBufferToQueue(StorageContext* context, const char16_t* queueName, const void* data, uint32_t size);
// Downloads into a temporary file beside the target, which is replaced only
// when the whole body arrived.
Os::BOOL LSS__DownloadFile(StorageContext* context, const char16_t* container, const char16_t* localPath);
uint32_t LSS__GetDataById(StorageContext* context, const char16_t* rowId, char16_t* etag, MemoryBody* body);
uint32_t LSS__SetDataById(StorageContext* context, char16_t* etag, const char16_t* rowId, const char* message);
uint32_t LSS__PushEventToEventHub(StorageContext* context, const char* data, const char16_t* eventType,
                                  const char16_t* contentType);

// The context's access-control settings (null when there are none), made
// when `create` is set and there are none.
AccessControlSettings* LSS__AccessControlSettings(StorageContext* context, bool create);
// One access request with the parameters added so far.
Os::BOOL LSS__RequestAccessControl(StorageContext* context);
// The parameter text as it stands ("name=value&...").
std::u16string LSS__ParameterText(const StorageContext* context);

// The pieces of the protocol, apart for testing.
bool ParseAccessControlAnswer(std::string_view json, AccessControlSettings& settings);
bool BuildQueueMessage(const void* data, uint32_t size, std::string& message);
std::string BuildTableEntity(std::string_view message);
// The text of the first d:Message element: none without one, empty for a
// self-closed one.
std::optional<std::string> ExtractXmlElement(std::string_view text);
// The ETag header's value in raw response headers; false when absent. `size`
// (in units, with the NUL) receives what is needed; the value is copied only
// when it fits.
bool ReadETagHeader(std::u16string_view headers, char16_t* value, uint32_t* size);

}  // namespace Vexo::Tracking
