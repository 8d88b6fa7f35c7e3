/*
 * A storage client that first asks an access-control service, with a shared-key signed GET, where
 * and how to perform each operation, then performs it as a real request. Each LSS__ operation
 * resets the context's settings and adds DeviceId plus its own parameters. It then calls
 * LSS__RequestAccessControl, which lowercases and sorts the parameters into the access URL and
 * parses the JSON answer into AccessControlSettings. The real request is built from a copy of
 * those settings. Upload, queue push and download return success or failure; the data-by-id and
 * event-hub operations return the HTTP status through StatusFrame, which asks for access again
 * once after a 403.
 */
#include "tracking/storage_client.h"

#include <json.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"
#include "platform/text/text.h"
#include "tracking/file_replacement.h"
#include "tracking/http_client.h"
#include "tracking/request_signing.h"
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {

// The client's state between calls, created by LSS__InitializeEx and freed by LSS__Terminate.
struct StorageContext {
  std::u16string host;
  uint32_t accessVersion = 0;
  std::u16string accessName;
  std::u16string deviceId;
  std::u16string accessPath;
  std::u16string userAgent;
  // Query text "name=value&name=value" as added, neither encoded nor sorted;
  // LSS__RequestAccessControl derives the form that is sent.
  std::u16string parameters;
  // The lowercased, sorted pieces of the last access URL.
  std::vector<std::u16string> preparedPieces;
  uint32_t signingKind = 0;
  // The signing record and the copies its pointers lead to.
  SigningRecord signing;
  // The key, scheme and key id are owned here; signing's pointers lead into them, so they live as
  // long as the context.
  std::vector<uint8_t> key;
  std::u16string scheme;
  std::u16string keyId;
  // The answer of the last access request; each operation replaces it at its start and resets it
  // at its end.
  std::unique_ptr<AccessControlSettings> settings;
  // The proxy set by LSS__SetProxySettings.
  struct Proxy {
    std::u16string server;
    std::optional<std::u16string> user;
    std::optional<std::u16string> password;
  };
  std::optional<Proxy> proxy;

  // Zeroes the key copy before the vector frees it.
  ~StorageContext() { std::fill(key.begin(), key.end(), uint8_t{0}); }
};

namespace {

constexpr uint32_t kStorageClientHttpForbidden = 403;
constexpr uint32_t kHttpNotModified = 304;
constexpr uint32_t kRequestFlagsSecure = kRequestSecure | 0x08;
constexpr char16_t kOctetStream[] = u"application/octet-stream";

// A queue message wraps the Base64 data in this XML.
constexpr char kQueuePrefix[] =
    "<?xml version=\"1.0\"?><QueueMessage xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><MessageText>";
constexpr char kQueueSuffix[] = "</MessageText></QueueMessage>";
// A table entity wraps the caller's message, as it stands, in an Atom entry's d:Message property;
// ExtractXmlElement reads the same element back.
constexpr char kEntityPrefix[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><entry xmlns=\"http://www.w3.org/2005/Atom\" "
    "xmlns:d=\"http://schemas.microsoft.com/ado/2007/08/dataservices\" "
    "xmlns:m=\"http://schemas.microsoft.com/ado/2007/08/dataservices/metadata\" "
    "xmlns:georss=\"http://www.georss.org/georss\" xmlns:gml=\"http://www.opengis.net/gml\">"
    "<id/><title/><content type=\"application/xml\"><m:properties><d:Message>";
constexpr char kEntitySuffix[] = "</d:Message></m:properties></content></entry>";

std::u16string Digits(uint32_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Any 2xx status; the boolean operations count 304 and every other status as failure.
bool IsSuccess(uint32_t status) { return status / 100 == 2; }

// Frees a request context and a response at the end of a scope.
class RequestScope {
 public:
  // The response is initialized at construction; when the scope ends it is released before the
  // request is closed.
  explicit RequestScope(HttpRequestContext* request) : m_request(request) { LHW__InitializeResponseData(&m_response); }
  ~RequestScope() {
    LHW__TerminateResponseData(&m_response);
    LHW__CloseRequest(m_request);
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  HttpRequestContext* Get() const { return m_request; }
  HttpResponse& Response() { return m_response; }

 private:
  HttpRequestContext* m_request;
  HttpResponse m_response;
};

// A null pointer fails; the limit counts UTF-16 units.
bool FitsIn(const char16_t* text, size_t limit) { return text != nullptr && std::u16string_view(text).size() <= limit; }

// Parameters go into the URL without encoding, so control characters and DEL are refused, as is
// any character that would end the query, split or join a parameter, or start an escape.
bool IsAllowedParameterText(std::u16string_view text) {
  return std::none_of(text.begin(), text.end(), [](char16_t unit) {
    return unit < 0x20 || unit == 0x7F || unit == u'&' || unit == u'=' || unit == u'#' || unit == u'?' || unit == u'%';
  });
}

// Without a proxy a null record is passed; with one, the record points into the context's strings,
// which outlive the call.
bool SetProxyOf(const StorageContext& context, HttpRequestContext* request) {
  if (!context.proxy) {
    return LHW__SetProxySettings(request, nullptr);
  }
  SimpleProxyRecord record;
  record.server = context.proxy->server.c_str();
  record.user = context.proxy->user ? context.proxy->user->c_str() : nullptr;
  record.password = context.proxy->password ? context.proxy->password->c_str() : nullptr;
  return LHW__SetProxySettings(request, &record);
}

// Parses the answer body (8-bit JSON) into the context's settings.
bool ParseInto(StorageContext& context, const HttpResponse& response) {
  // Created if absent and overwritten only after a full parse, so a bad answer leaves the previous
  // settings.
  AccessControlSettings* settings = LSS__AccessControlSettings(&context, true);
  const std::string_view body(reinterpret_cast<const char*>(response.body), response.bodyLength);
  AccessControlSettings parsed;
  if (!ParseAccessControlAnswer(body, parsed)) {
    TraceError("the access-control answer could not be read");
    return false;
  }
  *settings = std::move(parsed);
  return true;
}

HttpRequestContext* CreateRealRequest(const StorageContext& context, const AccessControlSettings& settings) {
  // The real request goes to the host, port, verb and path of the access answer, and is secure
  // when the answer's URL was https.
  const uint32_t flags = kRequestHttp11 | (settings.secure != 0 ? kRequestFlagsSecure : 0);
  HttpRequestContext* request = LHW__CreateRequest(settings.host.c_str(), context.userAgent.c_str(), settings.port,
                                                   settings.verb.c_str(), settings.path.c_str(), flags);
  if (request == nullptr) {
    TraceError("the real request could not be made");
    return nullptr;
  }
  // The answer's headers are added as one raw block; on any failure the request is closed here and
  // the caller gets null.
  if ((!settings.headers.empty() && !LHW__AddCustomHeaderRaw(request, settings.headers.c_str())) ||
      !SetProxyOf(context, request)) {
    LHW__CloseRequest(request);
    return nullptr;
  }
  return request;
}

// Stops at the first refused pair, and pairs added before it stay in the parameters.
// LSS__AddParameter refuses a null value, so a missing file name, container, row id or event type
// fails the operation.
bool AddOperationParameters(StorageContext* context,
                            std::initializer_list<std::pair<const char16_t*, const char16_t*>> list) {
  for (const auto& [name, value] : list) {
    if (!LSS__AddParameter(context, name, value)) {
      return false;
    }
  }
  return true;
}

// The access request and the settings it gives; none when it failed.
const AccessControlSettings* Access(StorageContext* context) {
  if (!LSS__RequestAccessControl(context)) {
    return nullptr;
  }
  // The pointer leads into context->settings; callers hand a copy to the real request.
  return LSS__AccessControlSettings(context, true);
}

bool Upload(StorageContext* context, const AccessControlSettings& settings, const char16_t* localPath) {
  // The file must already exist; others may still read it while it is sent.
  Os::HANDLE file =
      Os::CreateFileW(localPath, Os::GENERIC_READ, Os::FILE_SHARE_READ, nullptr, Os::OPEN_EXISTING, 0, nullptr);
  if (file == Os::INVALID_HANDLE_VALUE || file == nullptr) {
    TraceError("the file to upload cannot be opened ({})", Os::GetLastError());
    return false;
  }
  Os::LARGE_INTEGER size{};
  // The body length is 32-bit, so no request is made, and the upload fails, when the size cannot
  // be read or exceeds 0xFFFFFFFF bytes.
  const bool sized = Os::GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart <= 0xFFFFFFFFll;
  RequestScope request(sized ? CreateRealRequest(*context, settings) : nullptr);
  bool sent = false;
  if (request.Get() != nullptr) {
    FileBody body;
    body.file = file;
    body.byteCount = static_cast<uint32_t>(size.QuadPart);
    sent = LHW__SendRequestEx(request.Get(), kOctetStream, kFileBodyClass, &body);
  }
  // The file is closed once the body is sent, before the answer is received.
  Os::CloseHandle(file);
  return sent && LHW__ReceiveRequest(request.Get()) && LHW__QueryResponseData(request.Get(), &request.Response()) &&
         IsSuccess(request.Response().status);
}

bool PushToQueue(StorageContext* context, const AccessControlSettings& settings, const void* data, uint32_t size) {
  std::string message;
  // Refused for an empty or too large buffer; see BuildQueueMessage.
  if (!BuildQueueMessage(data, size, message)) {
    return false;
  }
  RequestScope request(CreateRealRequest(*context, settings));
  if (request.Get() == nullptr) {
    return false;
  }
  MemoryBody body;
  body.data = reinterpret_cast<uint8_t*>(message.data());
  body.length = static_cast<uint32_t>(message.size());
  if (!LHW__SendRequestEx(request.Get(), kOctetStream, kMemoryBodyClass, &body)) {
    TraceError("sending the queue message failed with {}", LHW__GetLastError(request.Get()));
    return false;
  }
  return LHW__ReceiveRequest(request.Get()) && LHW__QueryResponseData(request.Get(), &request.Response()) &&
         IsSuccess(request.Response().status);
}

bool Download(StorageContext* context, const AccessControlSettings& settings, const char16_t* localPath) {
  // The download goes to a staged file that is committed only after a 2xx answer and a fully
  // written body.
  StagedFile staged(localPath);
  if (staged.Handle() == nullptr) {
    TraceError("the download file cannot be created ({})", Os::GetLastError());
    return false;
  }
  RequestScope request(CreateRealRequest(*context, settings));
  if (request.Get() == nullptr || !LHW__SendRequestEx(request.Get(), kOctetStream, kNoBody, nullptr)) {
    return false;
  }
  uint32_t status = 0;
  // The status is checked before the body is read, so a failed answer's body is never written to
  // the file.
  LHW__WaitForRequest(request.Get(), &status, nullptr);
  if (!IsSuccess(status)) {
    TraceError("the download was answered {}", status);
    return false;
  }
  FileBody body;
  body.file = staged.Handle();
  return LHW__QueryResponseDataEx(request.Get(), nullptr, kFileBodyClass, &body) && staged.Commit();
}

using RealRequestOfStatus = uint32_t (*)(StorageContext*, const AccessControlSettings&, void*);

// The frame of the operations that answer an HTTP status.
uint32_t StatusFrame(StorageContext* context, const char16_t* secondName, const char16_t* secondValue,
                     RealRequestOfStatus real, void* argument) {
  // Each pass starts from fresh settings and parameters; a 403 from the real request leads to a
  // new access request, and a second 403 gives 0.
  for (int pass = 0; pass < 2; ++pass) {
    context->settings = std::make_unique<AccessControlSettings>();
    LSS__ClearParameters(context);
    if (!AddOperationParameters(context, {{u"DeviceId", context->deviceId.c_str()}, {secondName, secondValue}})) {
      return 0;
    }
    const AccessControlSettings* settings = Access(context);
    // An answer without a verb gives 0 here, while the upload, queue and download operations count
    // it as success without a real request.
    if (settings == nullptr || settings->verb.empty()) {
      return 0;
    }
    // The copy keeps the real request independent of context->settings, which the next pass
    // replaces.
    const AccessControlSettings copy = *settings;
    const uint32_t status = real(context, copy, argument);
    if (status != kStorageClientHttpForbidden) {
      return status;
    }
  }
  return 0;
}

struct GetArguments {
  char16_t* etag;
  MemoryBody* body;
};

uint32_t GetReal(StorageContext* context, const AccessControlSettings& settings, void* argument) {
  auto& arguments = *static_cast<GetArguments*>(argument);
  RequestScope request(CreateRealRequest(*context, settings));
  if (request.Get() == nullptr) {
    return 0;
  }
  // An ETag from an earlier call makes the request conditional; whatever status comes back is
  // returned, and etag and body change only on a 2xx answer.
  if (arguments.etag != nullptr && arguments.etag[0] != u'\0' &&
      !LHW__AddCustomHeader(request.Get(), u"If-None-Match", arguments.etag)) {
    return 0;
  }
  if (!LHW__SendRequest(request.Get(), nullptr, nullptr, 0) ||
      !LHW__QueryResponseData(request.Get(), &request.Response())) {
    return 0;
  }
  const HttpResponse& response = request.Response();
  if (IsSuccess(response.status)) {
    if (arguments.etag != nullptr && response.headers != nullptr) {
      // The caller's etag buffer is taken to hold kMaxETag units plus the NUL; an ETag that does
      // not fit leaves it unchanged.
      uint32_t size = kMaxETag + 1;
      ReadETagHeader(response.headers, arguments.etag, &size);
    }
    if (arguments.body != nullptr) {
      const std::string text(reinterpret_cast<const char*>(response.body), response.bodyLength);
      // Only the text of the d:Message element is kept; a missing or empty element leaves the
      // caller's body as it was.
      const std::optional<std::string> message = ExtractXmlElement(text);
      if (message && !message->empty()) {
        // The new buffer holds the text plus a NUL, and the length counts the NUL, so "abc" gives
        // 4; the body's earlier data is released first and the body then owns this buffer.
        auto* data = static_cast<uint8_t*>(std::malloc(message->size() + 1));
        if (data == nullptr) {
          return 0;
        }
        std::memcpy(data, message->c_str(), message->size() + 1);
        LHW__TerminateByInformationClass(arguments.body, kMemoryBodyClass);
        arguments.body->data = data;
        arguments.body->owned = 1;
        arguments.body->length = static_cast<uint32_t>(message->size() + 1);
      }
    }
  }
  return response.status;
}

struct SetArguments {
  char16_t* etag;
  const char* message;
};

uint32_t SetReal(StorageContext* context, const AccessControlSettings& settings, void* argument) {
  auto& arguments = *static_cast<SetArguments*>(argument);
  const std::string entity = BuildTableEntity(arguments.message);
  RequestScope request(CreateRealRequest(*context, settings));
  if (request.Get() == nullptr ||
      !LHW__SendRequest(request.Get(), nullptr, entity.data(), static_cast<uint32_t>(entity.size())) ||
      !LHW__QueryResponseData(request.Get(), &request.Response())) {
    return 0;
  }
  const HttpResponse& response = request.Response();
  if (IsSuccess(response.status) && arguments.etag != nullptr && response.headers != nullptr) {
    uint32_t size = kMaxETag + 1;
    ReadETagHeader(response.headers, arguments.etag, &size);
  }
  return response.status;
}

struct EventArguments {
  const char* data;
  const char16_t* contentType;
};

uint32_t EventReal(StorageContext* context, const AccessControlSettings& settings, void* argument) {
  auto& arguments = *static_cast<EventArguments*>(argument);
  RequestScope request(CreateRealRequest(*context, settings));
  // A Content-Type header is added only when given; the event data is sent without its terminating
  // NUL.
  if (request.Get() == nullptr ||
      (arguments.contentType != nullptr &&
       !LHW__AddCustomHeader(request.Get(), u"Content-Type", arguments.contentType)) ||
      !LHW__SendRequest(request.Get(), nullptr, arguments.data, static_cast<uint32_t>(std::strlen(arguments.data))) ||
      !LHW__QueryResponseData(request.Get(), &request.Response())) {
    return 0;
  }
  return request.Response().status;
}

}  // namespace

StorageContext* LSS__InitializeEx(const char16_t* userAgent, const char16_t* host, const char16_t* accessPath,
                                  uint32_t accessVersion, const char16_t* accessName, const char16_t* deviceId,
                                  uint32_t signingKind, const SigningRecord* signing) {
  TraceScope scope("LSS__InitializeEx");
  // Every text except the user agent is required and limited in length; the device id must also
  // pass the parameter rules because it is sent as a query parameter, and only the shared-key
  // signing kind is accepted.
  if (!FitsIn(host, kMaxStorageHost) || !FitsIn(accessPath, kMaxAccessPath) || !FitsIn(accessName, kMaxAccessName) ||
      !FitsIn(deviceId, kMaxDeviceId) || (userAgent != nullptr && !FitsIn(userAgent, kMaxStorageUserAgent)) ||
      signing == nullptr || signing->size != kSigningRecordMarker || signingKind != kSigningKindSharedKey ||
      (signing->key == nullptr && signing->keyLength != 0) || !IsAllowedParameterText(deviceId)) {
    TraceError("the storage client's settings are missing or too long");
    return nullptr;
  }
  auto* context = new (std::nothrow) StorageContext();
  if (context == nullptr) {
    return nullptr;
  }
  context->host = host;
  context->accessVersion = accessVersion;
  context->accessName = accessName;
  context->deviceId = deviceId;
  context->accessPath = accessPath;
  context->userAgent = userAgent != nullptr ? userAgent : u"";
  context->signingKind = signingKind;
  // The key, scheme and key id are copied and the context's signing record is pointed at the
  // copies, so the caller's buffers need not outlive this call.
  context->key.assign(signing->key, signing->key + signing->keyLength);
  context->scheme = signing->scheme != nullptr ? signing->scheme : u"";
  context->keyId = signing->keyId != nullptr ? signing->keyId : u"";
  context->signing = *signing;
  context->signing.key = context->key.data();
  context->signing.scheme = context->scheme.c_str();
  context->signing.keyId = context->keyId.c_str();
  return context;
}

void LSS__Terminate(StorageContext* context) { delete context; }

Os::BOOL LSS__SetProxySettings(StorageContext* context, const SimpleProxyRecord* proxy) {
  TraceScope scope("LSS__SetProxySettings");
  if (context == nullptr || (proxy != nullptr && proxy->size != kSimpleProxyRecordMarker)) {
    return 0;
  }
  // The old proxy is dropped first, so a null record clears it and a call with an empty server
  // fails with no proxy left.
  context->proxy.reset();
  if (proxy == nullptr) {
    return 1;
  }
  if (proxy->server == nullptr || *proxy->server == u'\0') {
    return 0;
  }
  context->proxy = StorageContext::Proxy{
      proxy->server, proxy->user != nullptr ? std::optional<std::u16string>(proxy->user) : std::nullopt,
      proxy->password != nullptr ? std::optional<std::u16string>(proxy->password) : std::nullopt};
  return 1;
}

Os::BOOL LSS__ClearParameters(StorageContext* context) {
  TraceScope scope("LSS__ClearParameters");
  if (context == nullptr) {
    return 0;
  }
  context->parameters.clear();
  context->preparedPieces.clear();
  return 1;
}

Os::BOOL LSS__AddParameter(StorageContext* context, const char16_t* name, const char16_t* value) {
  TraceScope scope("LSS__AddParameter");
  if (context == nullptr || name == nullptr || value == nullptr || *name == u'\0' || !IsAllowedParameterText(name) ||
      !IsAllowedParameterText(value)) {
    TraceError("a storage parameter with a missing name or a character that is not allowed");
    return 0;
  }
  // Pairs are joined with "&": adding DeviceId=D1 and then Container=Logs gives
  // "DeviceId=D1&Container=Logs".
  if (!context->parameters.empty()) {
    context->parameters += u'&';
  }
  context->parameters += name;
  context->parameters += u'=';
  context->parameters += value;
  return 1;
}

std::u16string LSS__ParameterText(const StorageContext* context) {
  return context != nullptr ? context->parameters : std::u16string();
}

// With create false this gives null until an access request or an operation has made settings.
AccessControlSettings* LSS__AccessControlSettings(StorageContext* context, bool create) {
  if (context == nullptr) {
    return nullptr;
  }
  if (!context->settings && create) {
    context->settings = std::make_unique<AccessControlSettings>();
  }
  return context->settings.get();
}

Os::BOOL LSS__RequestAccessControl(StorageContext* context) {
  TraceScope scope("LSS__RequestAccessControl");
  if (context == nullptr || context->parameters.empty()) {
    return 0;
  }
  const std::u16string lowered = Text::ToLower(context->parameters);
  context->preparedPieces.clear();
  std::u16string_view rest = lowered;
  while (!rest.empty()) {
    const size_t end = rest.find(u'&');
    // A piece is dropped when "&" starts it, so "&&" and a leading "&" add no empty pieces.
    if (end != 0) {
      context->preparedPieces.emplace_back(rest.substr(0, end));
    }
    rest = end == std::u16string_view::npos ? std::u16string_view{} : rest.substr(end + 1);
  }
  // Lowercasing and sorting make the URL independent of the order and case of additions:
  // "DeviceId=D1&Container=Logs" becomes "?container=logs&deviceid=d1".
  std::sort(context->preparedPieces.begin(), context->preparedPieces.end());
  std::u16string url = u"https://" + context->host + u"/v2/" + context->accessPath + u"/" +
                       Digits(context->accessVersion) + u"/" + context->accessName;
  for (size_t index = 0; index < context->preparedPieces.size(); ++index) {
    url += index == 0 ? u'?' : u'&';
    url += context->preparedPieces[index];
  }
  if (url.size() > kMaxAccessUrl) {
    TraceError("the access URL has {} characters, more than {}", url.size(), kMaxAccessUrl);
    return 0;
  }
  // A 403 here leads to one fresh request; LHW__SendRequestSigned already re-signs within each try
  // when the service asks for a new time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RequestScope request(LHW__CreateRequestEx(context->userAgent.c_str(), url.c_str(), u"GET", kRequestFlagsSecure));
    if (request.Get() == nullptr || !LHW__AddCustomHeader(request.Get(), u"Accept", u"text/html") ||
        !SetProxyOf(*context, request.Get())) {
      return 0;
    }
    if (!LHW__SendRequestSigned(request.Get(), kSigningKindSharedKey, &context->signing, nullptr, nullptr, 0, 0) ||
        !LHW__ReceiveRequest(request.Get()) || !LHW__QueryResponseData(request.Get(), &request.Response())) {
      TraceError("the access request failed ({})", LHW__GetLastError(request.Get()));
      return 0;
    }
    const uint32_t status = request.Response().status;
    if (status == kStorageClientHttpForbidden) {
      TraceWarning("the access request was refused");
      continue;
    }
    if (!IsSuccess(status)) {
      TraceError("the access request was answered {}", status);
      return 0;
    }
    // Only a 2xx answer is parsed into the settings.
    return ParseInto(*context, request.Response()) ? 1 : 0;
  }
  return 0;
}

Os::BOOL LSS__UploadFile(StorageContext* context, const char16_t* container, const char16_t* fileName,
                         const char16_t* localPath) {
  TraceScope scope("LSS__UploadFile");
  if (context == nullptr || localPath == nullptr) {
    return 0;
  }
  // Settings never carry over between operations: they are made empty here and reset at the end.
  context->settings = std::make_unique<AccessControlSettings>();
  bool result = false;
  if (AddOperationParameters(
          context, {{u"DeviceId", context->deviceId.c_str()}, {u"Filename", fileName}, {u"Container", container}})) {
    const AccessControlSettings* settings = Access(context);
    if (settings != nullptr) {
      // An answer with no verb counts as success, and no real request is made.
      result = settings->verb.empty() || Upload(context, AccessControlSettings(*settings), localPath);
    }
  }
  // The parameters are cleared whether or not the operation succeeded.
  LSS__ClearParameters(context);
  context->settings.reset();
  return result ? 1 : 0;
}

Os::BOOL LSS__PushBufferToQueue(StorageContext* context, const char16_t* queueName, const void* data, uint32_t size) {
  TraceScope scope("LSS__PushBufferToQueue");
  if (context == nullptr) {
    return 0;
  }
  context->settings = std::make_unique<AccessControlSettings>();
  bool result = false;
  if (AddOperationParameters(context, {{u"DeviceId", context->deviceId.c_str()}, {u"QueueName", queueName}})) {
    const AccessControlSettings* settings = Access(context);
    if (settings != nullptr) {
      result = settings->verb.empty() || PushToQueue(context, AccessControlSettings(*settings), data, size);
    }
  }
  LSS__ClearParameters(context);
  context->settings.reset();
  return result ? 1 : 0;
}

Os::BOOL LSS__DownloadFile(StorageContext* context, const char16_t* container, const char16_t* localPath) {
  TraceScope scope("LSS__DownloadFile");
  if (context == nullptr || localPath == nullptr) {
    return 0;
  }
  context->settings = std::make_unique<AccessControlSettings>();
  bool result = false;
  if (AddOperationParameters(context, {{u"DeviceId", context->deviceId.c_str()}, {u"Container", container}})) {
    const AccessControlSettings* settings = Access(context);
    if (settings != nullptr) {
      result = settings->verb.empty() || Download(context, AccessControlSettings(*settings), localPath);
    }
  }
  context->settings.reset();  // the parameters stay
  return result ? 1 : 0;
}

uint32_t LSS__GetDataById(StorageContext* context, const char16_t* rowId, char16_t* etag, MemoryBody* body) {
  TraceScope scope("LSS__GetDataById");
  // A body must carry its marker; with a null body only the ETag is read.
  if (context == nullptr || (body != nullptr && body->size != kMemoryBodyMarker)) {
    return 0;
  }
  GetArguments arguments{etag, body};
  // Returns the final HTTP status, or 0 when none was obtained.
  const uint32_t status = StatusFrame(context, u"RowId", rowId, &GetReal, &arguments);
  context->settings.reset();
  return status;
}

uint32_t LSS__SetDataById(StorageContext* context, char16_t* etag, const char16_t* rowId, const char* message) {
  TraceScope scope("LSS__SetDataById");
  if (context == nullptr || message == nullptr) {
    return 0;
  }
  SetArguments arguments{etag, message};
  const uint32_t status = StatusFrame(context, u"RowId", rowId, &SetReal, &arguments);
  context->settings.reset();
  return status;
}

uint32_t LSS__PushEventToEventHub(StorageContext* context, const char* data, const char16_t* eventType,
                                  const char16_t* contentType) {
  TraceScope scope("LSS__PushEventToEventHub");
  if (context == nullptr || data == nullptr) {
    return 0;
  }
  EventArguments arguments{data, contentType};
  const uint32_t status = StatusFrame(context, u"EventType", eventType, &EventReal, &arguments);
  context->settings.reset();
  return status;
}

bool ParseAccessControlAnswer(std::string_view text, AccessControlSettings& settings) {
  json_settings options{};
  char error[json_error_max] = {};
  // The whole answer is parsed at once; owned frees the tree on every return.
  json_value* root = json_parse_ex(&options, text.data(), text.size(), error);
  if (root == nullptr) {
    return false;
  }
  std::unique_ptr<json_value, void (*)(json_value*)> owned(root, &json_value_free);
  if (root->type != json_object) {
    return false;
  }
  AccessControlSettings parsed;
  auto textOf = [](const json_value* value) {
    return Text::AnsiToUtf16(std::string_view(value->u.string.ptr, value->u.string.length));
  };
  // Only Verb, Url and Headers are read, each only with its expected type; other or mistyped
  // members are ignored, and a repeated member overwrites the earlier one.
  for (const json_object_entry& member : root->u.object) {
    const std::string_view name(member.name, member.name_length);
    const json_value* value = member.value;
    if (name == "Verb" && value->type == json_string) {
      parsed.verb = textOf(value);
      if (parsed.verb.size() > kMaxSettingsVerb) {
        return false;
      }
    } else if (name == "Url" && value->type == json_string) {
      const std::u16string url = textOf(value);
      UrlParts parts;
      // The URL is split into scheme, host, port and path; secure is set only for the scheme
      // "https".
      if (url.size() > 4096 || !LHW__CrackUrl(url.c_str(), &parts) || parts.hostLength > kMaxSettingsHost) {
        return false;
      }
      parsed.port = parts.port;
      parsed.host.assign(parts.host, parts.hostLength);
      parsed.secure = std::u16string_view(parts.scheme, parts.schemeLength) == u"https" ? 1 : 0;
      parsed.path = std::u16string(parts.path);
      if (parsed.path.size() > kMaxSettingsPath) {
        return false;
      }
    } else if (name == "Headers" && value->type == json_array) {
      // Non-object elements are skipped, and a missing Key or Value leaves that part empty:
      // {"Key":"A"} gives "A: \r\n".
      for (const json_value* element : value->u.array) {
        if (element->type != json_object) {
          continue;
        }
        std::u16string key;
        std::u16string headerValue;
        for (const json_object_entry& field : element->u.object) {
          const std::string_view fieldName(field.name, field.name_length);
          if (fieldName == "Key" && field.value->type == json_string) {
            key = textOf(field.value);
          } else if (fieldName == "Value" && field.value->type == json_string) {
            headerValue = textOf(field.value);
          }
        }
        parsed.headers += key + u": " + headerValue + u"\r\n";
        if (parsed.headers.size() > kMaxSettingsHeaders) {
          return false;
        }
      }
    }
  }
  // The caller's settings are written only when every member passed its checks.
  settings = std::move(parsed);
  return true;
}

bool BuildQueueMessage(const void* data, uint32_t size, std::string& message) {
  // The limit is checked against four thirds of the size, rounded down, plus one: 3 bytes give 5.
  const uint64_t size4 = 4ull * size / 3;
  if (size4 + 1 > kMaxQueueMessage) {
    TraceError("a queue message of {} bytes is refused (limit {})", size4 + 1, kMaxQueueMessage);
    return false;
  }
  // The exact Base64 length is four characters per started group of three bytes, so 4 bytes give
  // 8; an empty buffer fails in ToBase64.
  uint32_t textLength = static_cast<uint32_t>(4 * ((uint64_t{size} + 2) / 3));
  std::string encoded(textLength, '\0');
  if (!ToBase64(data, size, encoded.data(), &textLength)) {
    return false;
  }
  message = kQueuePrefix;
  message += encoded;
  message += kQueueSuffix;
  return true;
}

std::string BuildTableEntity(std::string_view message) {
  std::string entity = kEntityPrefix;
  entity += message;
  entity += kEntitySuffix;
  return entity;
}

std::optional<std::string> ExtractXmlElement(std::string_view text) {
  static constexpr std::string_view kStart = "<d:Message";
  static constexpr std::string_view kEnd = "</d:Message>";
  size_t start = text.find(kStart);
  while (start != std::string_view::npos) {
    const size_t after = start + kStart.size();
    // The name must be followed by '>', '/' or a space, so an element such as "<d:MessageId>" is
    // skipped.
    if (after < text.size() && (text[after] == '>' || text[after] == '/' || text[after] == ' ')) {
      break;
    }
    start = text.find(kStart, after);
  }
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t close = text.find('>', start);
  if (close == std::string_view::npos) {
    // A start tag with no closing '>' gives an empty text.
    return std::string();
  }
  if (text[close - 1] == '/') {
    return std::string();  // the start tag closes itself
  }
  const size_t end = text.find(kEnd, close + 1);
  // The text runs to "</d:Message>", or to the end without one: "<d:Message>abc</d:Message>" gives
  // "abc".
  return std::string(text.substr(close + 1, end == std::string_view::npos ? std::string_view::npos : end - close - 1));
}

bool ReadETagHeader(std::u16string_view headers, char16_t* value, uint32_t* size) {
  if (size == nullptr) {
    return false;
  }
  // The search is case-sensitive and takes the first "ETag:".
  size_t found = headers.find(u"ETag:");
  if (found == std::u16string_view::npos) {
    return false;
  }
  size_t start = found + 5;
  while (start < headers.size() && headers[start] == u' ') {
    ++start;
  }
  const size_t end = headers.find(u"\r\n", start);
  const std::u16string_view text =
      headers.substr(start, end == std::u16string_view::npos ? headers.size() - start : end - start);
  // The needed size counts the NUL and is reported whether or not the value fit: "ETag: \"x1\""
  // needs 5.
  const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
  const bool fits = value != nullptr && *size >= needed;
  if (fits) {
    std::memcpy(value, text.data(), text.size() * sizeof(char16_t));
    value[text.size()] = u'\0';
  }
  *size = needed;
  return fits;
}

}  // namespace Vexo::Tracking
