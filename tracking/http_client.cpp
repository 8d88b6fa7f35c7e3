/*
 * Wraps WinHTTP behind a handle-style API. A request context created from a URL holds the session
 * and connection and collects headers and proxy settings, and each send opens a fresh request
 * handle on that connection. Callers send with LHW__SendRequestEx or LHW__SendRequest, read
 * status, date, raw headers and body through LHW__QueryResponseDataEx or LHW__QueryResponseData,
 * and free the context with LHW__CloseRequest. Records passed across the API carry a size field
 * that must equal a marker for their type, and owned buffers come from malloc so the Terminate
 * functions can free them. Failures store their error in the context's lastError for
 * LHW__GetLastError.
 */
#include "tracking/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/security.h"
#include "platform/os/win_http.h"
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {

using Os::BOOL;
using Os::DWORD;

// host, path, query and fragment come from the cracked URL and rebuild the object name on every
// send. customHeaders accumulates until the context is closed. request is replaced on each send,
// while session and connection last until LHW__CloseRequest. A set proxyEntry takes precedence
// over simpleProxy.
struct HttpRequestContext {
  std::optional<std::u16string> userAgent;
  std::u16string verb;
  std::u16string host;
  std::u16string path;
  std::optional<std::u16string> query;
  std::optional<std::u16string> fragment;
  uint32_t port = 0;
  uint32_t requestFlags = 0;
  // WINHTTP_FLAG_SECURE for secure contexts, zero otherwise; passed to WinHttpOpenRequest.
  uint32_t openRequestFlags = 0;
  Os::HINTERNET session = nullptr;
  Os::HINTERNET connection = nullptr;
  Os::HINTERNET request = nullptr;
  std::u16string customHeaders;
  std::optional<std::u16string> signatureHeaders;
  uint32_t lastError = 0;

  struct SimpleProxy {
    std::u16string server;
    std::optional<std::u16string> user;
    std::optional<std::u16string> password;
  };
  struct ProxyEntry {
    uint32_t kind = kProxyDirect;
    std::optional<std::u16string> server;
    std::optional<std::u16string> user;
    std::optional<std::u16string> password;
    std::optional<std::u16string> autoConfigUrl;
    // When non-null, WinHttpSendRequest runs while impersonating this token (see SendAs).
    Os::HANDLE token = nullptr;
  };
  std::optional<SimpleProxy> simpleProxy;
  std::optional<ProxyEntry> proxyEntry;
};

namespace {

// Block size used to stream a file body whose FileBody gives no block size.
constexpr uint32_t kDefaultBlockSize = 16384;
constexpr uint32_t kErrorWriteFault = 29;  // ERROR_WRITE_FAULT
constexpr uint32_t kErrorHandleEof = 38;   // ERROR_HANDLE_EOF

std::optional<std::u16string> Copy(const char16_t* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  return std::u16string(text);
}

// Always returns 0, so failure paths can store the error and return in one statement; a null
// context is tolerated, which LHW__WaitForRequest relies on.
BOOL Fail(HttpRequestContext* context, uint32_t error) {
  if (context != nullptr) {
    context->lastError = error;
  }
  return 0;
}

// Stores the WinHTTP layer's error of a failed call.
BOOL FailWithLast(HttpRequestContext* context, const char* step) {
  const uint32_t error = Os::GetLastError();
  TraceError("{} failed with {}", step, error);
  return Fail(context, error);
}

// Closes children before their parent (request, connection, session) and nulls each handle, so a
// second call does nothing.
void CloseHandles(HttpRequestContext& context) {
  if (context.request != nullptr) {
    Os::WinHttpCloseHandle(context.request);
    context.request = nullptr;
  }
  if (context.connection != nullptr) {
    Os::WinHttpCloseHandle(context.connection);
    context.connection = nullptr;
  }
  if (context.session != nullptr) {
    Os::WinHttpCloseHandle(context.session);
    context.session = nullptr;
  }
}

// Each body record carries a size field that must equal its type's marker. kNoBody needs no record
// and any unknown class is rejected, so later code can cast the record by class.
bool BodyMatchesClass(uint32_t informationClass, const void* body) {
  switch (informationClass) {
    case kNoBody:
      return true;
    case kMemoryBodyClass:
      return body != nullptr && static_cast<const MemoryBody*>(body)->size == kMemoryBodyMarker;
    case kFileBodyClass:
      return body != nullptr && static_cast<const FileBody*>(body)->size == kFileBodyMarker;
    default:
      return false;
  }
}

// Uses malloc so the copy is released with std::free, as the Terminate and query functions do;
// returns null when allocation fails.
char16_t* AllocateText(std::u16string_view text) {
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy != nullptr) {
    std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
    copy[text.size()] = u'\0';
  }
  return copy;
}

const char16_t* OrNull(const std::optional<std::u16string>& text) {
  // An empty string counts as absent, so empty credentials or an empty auto-config URL reach
  // WinHTTP as null.
  return text && !text->empty() ? text->c_str() : nullptr;
}

// Chooses and applies the proxy of a request about to be sent.
BOOL ApplyProxy(HttpRequestContext& context) {
  // Defaults to no proxy: a context without proxy settings, or a named entry without a server,
  // sends directly. The "<local>" bypass keeps local names off a named proxy.
  Os::WINHTTP_PROXY_INFO info{Os::WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  std::u16string server;
  std::u16string bypass = u"<local>";
  Os::WINHTTP_PROXY_INFO discovered{};
  // Frees the strings WinHttpGetProxyForUrl allocates in discovered on every return path, after
  // the proxy option has been set from them.
  struct DiscoveredTexts {
    Os::WINHTTP_PROXY_INFO& info;
    ~DiscoveredTexts() {
      Os::GlobalFree(info.lpszProxy);
      Os::GlobalFree(info.lpszProxyBypass);
    }
  } freeDiscovered{discovered};
  const std::optional<std::u16string>* user = nullptr;
  const std::optional<std::u16string>* password = nullptr;
  bool credentialsMustApply = false;
  if (context.proxyEntry) {
    const auto& entry = *context.proxyEntry;
    if (entry.kind == kProxyNamed && entry.server && !entry.server->empty()) {
      server = *entry.server;
      info = {Os::WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.data(), bypass.data()};
    } else if (entry.kind == kProxyAutoConfig) {
      // The auto-config script is asked about the full URL with scheme, host and port, the query
      // as given and the fragment kept.
      const std::u16string url = LHW__CanonicalResource(&context, kResourceWithOrigin);
      Os::WINHTTP_AUTOPROXY_OPTIONS options{
          Os::WINHTTP_AUTOPROXY_CONFIG_URL, 0, OrNull(entry.autoConfigUrl), nullptr, 0, 1};
      if (!Os::WinHttpGetProxyForUrl(context.session, url.c_str(), &options, &discovered)) {
        return FailWithLast(&context, "WinHttpGetProxyForUrl");
      }
      info = discovered;
    }
    user = &entry.user;
    password = &entry.password;
    // Credential failures abort the send only for named and auto-config entries; for the simple
    // proxy and other entry kinds they are ignored.
    credentialsMustApply = entry.kind == kProxyNamed || entry.kind == kProxyAutoConfig;
  } else if (context.simpleProxy && !context.simpleProxy->server.empty()) {
    server = context.simpleProxy->server;
    info = {Os::WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.data(), bypass.data()};
    user = &context.simpleProxy->user;
    password = &context.simpleProxy->password;
  }
  // Credentials are applied only when the chosen access type is a named proxy, which for
  // auto-config depends on what the script returned, and only when both user and password are
  // non-empty.
  if (user != nullptr && info.dwAccessType == Os::WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    const char16_t* userText = OrNull(*user);
    const char16_t* passwordText = OrNull(*password);
    if (userText != nullptr && passwordText != nullptr) {
      const bool userSet =
          Os::WinHttpSetOption(context.request, Os::WINHTTP_OPTION_PROXY_USERNAME, const_cast<char16_t*>(userText),
                               static_cast<DWORD>(user->value().size()));
      const bool passwordSet =
          Os::WinHttpSetOption(context.request, Os::WINHTTP_OPTION_PROXY_PASSWORD, const_cast<char16_t*>(passwordText),
                               static_cast<DWORD>(password->value().size()));
      if (credentialsMustApply && (!userSet || !passwordSet)) {
        return FailWithLast(&context, "setting the proxy credentials");
      }
    }
  }
  // Set on the request handle, so it applies to this send only and overrides the session's default
  // proxy.
  if (!Os::WinHttpSetOption(context.request, Os::WINHTTP_OPTION_PROXY, &info, sizeof(info))) {
    return FailWithLast(&context, "WinHttpSetOption(proxy)");
  }
  return 1;
}

BOOL AddHeaders(HttpRequestContext& context, const std::u16string& lines) {
  if (lines.empty()) {
    return 1;
  }
  // ADD with REPLACE replaces a header of the same name already on the request instead of adding a
  // second one.
  if (!Os::WinHttpAddRequestHeaders(context.request, lines.c_str(), static_cast<DWORD>(lines.size()),
                                    Os::WINHTTP_ADDREQ_FLAG_ADD | Os::WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return FailWithLast(&context, "WinHttpAddRequestHeaders");
  }
  return 1;
}

// Runs the send call, as the proxy entry's user when it names one.
BOOL SendAs(HttpRequestContext& context, void* optional, DWORD optionalLength, DWORD totalLength) {
  const Os::HANDLE token = context.proxyEntry ? context.proxyEntry->token : nullptr;
  // Impersonation lasts only around WinHttpSendRequest and is reverted whether or not the send
  // succeeded.
  if (token != nullptr && !Os::ImpersonateLoggedOnUser(token)) {
    return FailWithLast(&context, "ImpersonateLoggedOnUser");
  }
  const BOOL sent = Os::WinHttpSendRequest(context.request, nullptr, 0, optional, optionalLength, totalLength, 0);
  // The error is read before RevertToSelf, which could otherwise overwrite it.
  const DWORD error = Os::GetLastError();
  if (token != nullptr) {
    Os::RevertToSelf();
  }
  if (!sent) {
    TraceError("WinHttpSendRequest failed with {}", error);
    return Fail(&context, error);
  }
  return 1;
}

BOOL StreamFile(HttpRequestContext& context, FileBody& body) {
  Os::LARGE_INTEGER size{};
  if (!Os::GetFileSizeEx(body.file, &size)) {
    return FailWithLast(&context, "GetFileSizeEx");
  }
  // The body must state exactly the file's size, because that size goes out as the total length
  // before any data; a negative size also fails.
  if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) != body.byteCount) {
    TraceError("the file holds {} bytes, the body names {}", size.QuadPart, body.byteCount);
    return Fail(&context, Os::ERROR_INVALID_PARAMETER);
  }
  // Only the headers go out here; the total length tells WinHTTP that byteCount bytes follow
  // through WinHttpWriteData.
  if (!SendAs(context, nullptr, 0, body.byteCount)) {
    return 0;
  }
  const uint32_t blockSize = body.blockSize != 0 ? body.blockSize : kDefaultBlockSize;
  std::vector<uint8_t> block(blockSize);
  uint32_t sent = 0;
  // Reads continue from the file's current position. Example: byteCount 40000 with the default
  // block sends 16384, 16384 and 7232 bytes.
  while (sent < body.byteCount) {
    const DWORD wanted = std::min(blockSize, body.byteCount - sent);
    DWORD got = 0;
    if (!Os::ReadFile(body.file, block.data(), wanted, &got, nullptr)) {
      return FailWithLast(&context, "ReadFile");
    }
    // A file that ends early fails with ERROR_HANDLE_EOF rather than sending a short body.
    if (got == 0) {
      TraceError("the file ended after {} of {} bytes", sent, body.byteCount);
      return Fail(&context, kErrorHandleEof);
    }
    DWORD written = 0;
    if (!Os::WinHttpWriteData(context.request, block.data(), got, &written)) {
      return FailWithLast(&context, "WinHttpWriteData");
    }
    if (written != got) {
      TraceError("short write: {} of {} bytes", written, got);
      return Fail(&context, Os::ERROR_WINHTTP_CONNECTION_ERROR);
    }
    sent += got;
  }
  return 1;
}

// WINHTTP_QUERY_FLAG_NUMBER makes WinHTTP return the header as a 32-bit number; on failure out is
// left unchanged.
bool QueryNumber(HttpRequestContext& context, DWORD level, uint32_t& out) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (!Os::WinHttpQueryHeaders(context.request, level | Os::WINHTTP_QUERY_FLAG_NUMBER, nullptr, &value, &size,
                               nullptr)) {
    TraceInformation("response header {} absent ({})", level, Os::GetLastError());
    return false;
  }
  out = value;
  return true;
}

// Parses the Date header into a SYSTEMTIME; out is left unchanged when the header is absent.
bool QueryDate(HttpRequestContext& context, Os::SYSTEMTIME& out) {
  Os::SYSTEMTIME value{};
  DWORD size = sizeof(value);
  if (!Os::WinHttpQueryHeaders(context.request, Os::WINHTTP_QUERY_DATE | Os::WINHTTP_QUERY_FLAG_SYSTEMTIME, nullptr,
                               &value, &size, nullptr)) {
    TraceInformation("response Date absent ({})", Os::GetLastError());
    return false;
  }
  out = value;
  return true;
}

}  // namespace

// Sorts the "&"-separated pieces by code unit, drops empty pieces and keeps a leading "?".
// Example: "?b=2&&a=1" splits into "b=2" and "a=1" and returns "?a=1&b=2"; "" returns "" and "?"
// returns "?".
std::u16string SortQuery(std::u16string_view query) {
  const bool hadMark = !query.empty() && query.front() == u'?';
  if (hadMark) {
    query.remove_prefix(1);
  }
  std::vector<std::u16string_view> pieces;
  while (!query.empty()) {
    const size_t end = query.find(u'&');
    const std::u16string_view piece = query.substr(0, end);
    if (!piece.empty()) {
      pieces.push_back(piece);
    }
    query = end == std::u16string_view::npos ? std::u16string_view{} : query.substr(end + 1);
  }
  std::sort(pieces.begin(), pieces.end());
  std::u16string out = hadMark ? u"?" : u"";
  for (size_t index = 0; index < pieces.size(); ++index) {
    if (index != 0) {
      out += u'&';
    }
    out += pieces[index];
  }
  return out;
}

std::u16string LHW__CanonicalResource(const HttpRequestContext* context, uint32_t options) {
  if (context == nullptr) {
    return {};
  }
  std::u16string out;
  if ((options & kResourceWithOrigin) != 0) {
    out = (context->requestFlags & kRequestSecure) != 0 ? u"https://" : u"http://";
    out += context->host;
    if (context->port != 0) {
      out += u':';
      const std::string digits = std::to_string(context->port);
      out.append(digits.begin(), digits.end());
    }
  }
  out += context->path;
  if (context->query) {
    out += (options & kResourceSortedQuery) != 0 ? SortQuery(*context->query) : *context->query;
  }
  if ((options & kResourceNoFragment) == 0 && context->fragment) {
    out += *context->fragment;
  }
  return out;
}

Os::BOOL LHW__CrackUrl(const char16_t* url, UrlParts* parts) {
  TraceScope scope("LHW__CrackUrl");
  if (url == nullptr || parts == nullptr) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  Os::URL_COMPONENTS components{};
  components.dwStructSize = sizeof(components);
  // Null pointers with length -1 make WinHttpCrackUrl return pointers into url instead of copies,
  // so every pointer in parts is valid only while the caller's url is.
  components.dwSchemeLength = static_cast<DWORD>(-1);
  components.dwHostNameLength = static_cast<DWORD>(-1);
  components.dwUserNameLength = static_cast<DWORD>(-1);
  components.dwPasswordLength = static_cast<DWORD>(-1);
  components.dwUrlPathLength = static_cast<DWORD>(-1);
  components.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!Os::WinHttpCrackUrl(url, 0, 0, &components)) {
    TraceError("WinHttpCrackUrl failed with {}", Os::GetLastError());
    return 0;
  }
  *parts = {};
  parts->url = url;
  parts->host = components.lpszHostName;
  parts->hostLength = components.dwHostNameLength;
  parts->password = components.lpszPassword;
  parts->passwordLength = components.dwPasswordLength;
  parts->scheme = components.lpszScheme;
  parts->schemeLength = components.dwSchemeLength;
  parts->path = components.lpszUrlPath;
  parts->pathLength = components.dwUrlPathLength;
  parts->userName = components.lpszUserName;
  parts->userNameLength = components.dwUserNameLength;
  parts->port = components.nPort;
  // WinHTTP returns query and fragment together as extra info, split here at the first "#".
  // Example: "?a=1#top" gives query "?a=1" (4) and fragment "#top" (4); "#top" alone gives no
  // query.
  if (components.lpszExtraInfo != nullptr) {
    const std::u16string_view extra(components.lpszExtraInfo, components.dwExtraInfoLength);
    const size_t hash = extra.find(u'#');
    if (hash == std::u16string_view::npos) {
      parts->query = components.lpszExtraInfo;
      parts->queryLength = components.dwExtraInfoLength;
    } else {
      if (hash != 0) {
        parts->query = components.lpszExtraInfo;
        parts->queryLength = static_cast<uint32_t>(hash);
      }
      parts->fragment = components.lpszExtraInfo + hash;
      parts->fragmentLength = static_cast<uint32_t>(extra.size() - hash);
    }
  }
  return 1;
}

HttpRequestContext* LHW__CreateRequestEx(const char16_t* userAgent, const char16_t* url, const char16_t* verb,
                                         uint32_t flags) {
  TraceScope scope("LHW__CreateRequestEx");
  if (url == nullptr || verb == nullptr) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  UrlParts parts;
  // A URL must yield scheme, host and path; otherwise null is returned and no context is made.
  if (!LHW__CrackUrl(url, &parts) || parts.host == nullptr || parts.scheme == nullptr || parts.path == nullptr) {
    TraceError("the URL lacks a scheme, host or path");
    return nullptr;
  }
  const std::u16string_view scheme(parts.scheme, parts.schemeLength);
  if (scheme == u"https") {
    flags |= kRequestSecure;
  }
  auto* context = new (std::nothrow) HttpRequestContext();
  if (context == nullptr) {
    Os::SetLastError(Os::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  context->userAgent = Copy(userAgent);
  if (parts.query != nullptr) {
    context->query = std::u16string(parts.query, parts.queryLength);
  }
  if (parts.fragment != nullptr) {
    context->fragment = std::u16string(parts.fragment, parts.fragmentLength);
  }
  context->verb = verb;
  context->path.assign(parts.path, parts.pathLength);
  context->host.assign(parts.host, parts.hostLength);
  context->port = parts.port;
  context->requestFlags = flags;
  const bool secure = (flags & kRequestSecure) != 0;
  // The session uses WinHTTP's default proxy; per-request proxy settings are applied at send time
  // by ApplyProxy.
  context->session = Os::WinHttpOpen(context->userAgent ? context->userAgent->c_str() : nullptr,
                                     Os::WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  if (context->session != nullptr) {
    const uint32_t port = context->port != 0 ? context->port : (secure ? 443u : 80u);
    context->connection =
        Os::WinHttpConnect(context->session, context->host.c_str(), static_cast<Os::INTERNET_PORT>(port), 0);
  }
  // Also covers a failed WinHttpOpen, since connection stays null then. The error is saved before
  // the handles are closed and restored afterwards, so the caller sees the original cause through
  // GetLastError.
  if (context->connection == nullptr) {
    const DWORD error = Os::GetLastError();
    TraceError("opening the session or connection failed with {}", error);
    CloseHandles(*context);
    delete context;
    Os::SetLastError(error);
    return nullptr;
  }
  context->openRequestFlags = secure ? Os::WINHTTP_FLAG_SECURE : 0;
  return context;
}

HttpRequestContext* LHW__CreateRequest(const char16_t* host, const char16_t* userAgent, uint32_t port,
                                       const char16_t* verb, const char16_t* path, uint32_t flags) {
  TraceScope scope("LHW__CreateRequest");
  if (host == nullptr || verb == nullptr || path == nullptr) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string url = (flags & kRequestSecure) != 0 ? u"https://" : u"http://";
  url += host;
  if (port != 0) {
    url += u':';
    const std::string digits = std::to_string(port);
    url.append(digits.begin(), digits.end());
  }
  url += path;
  return LHW__CreateRequestEx(userAgent, url.c_str(), verb, flags);
}

// Accepts null and always returns 1; the context must not be used afterwards.
Os::BOOL LHW__CloseRequest(HttpRequestContext* context) {
  TraceScope scope("LHW__CloseRequest");
  if (context != nullptr) {
    CloseHandles(*context);
    delete context;
  }
  return 1;
}

Os::BOOL LHW__SetProxySettings(HttpRequestContext* context, const SimpleProxyRecord* proxy) {
  TraceScope scope("LHW__SetProxySettings");
  if (context == nullptr) {
    return 0;
  }
  context->lastError = 0;
  // A record with the wrong marker fails before anything changes, so the previous proxy stays; a
  // null record clears it.
  if (proxy != nullptr && proxy->size != kSimpleProxyRecordMarker) {
    return Fail(context, Os::ERROR_INVALID_PARAMETER);
  }
  context->simpleProxy.reset();
  if (proxy == nullptr) {
    return 1;
  }
  // The previous proxy is already dropped at this point, so a record without a server leaves none.
  if (proxy->server == nullptr || *proxy->server == u'\0') {
    TraceError("a proxy record without a server");
    return Fail(context, Os::ERROR_INVALID_PARAMETER);
  }
  context->simpleProxy = HttpRequestContext::SimpleProxy{proxy->server, Copy(proxy->user), Copy(proxy->password)};
  return 1;
}

Os::BOOL LHW__SetProxySettingsEx(HttpRequestContext* context, const ProxyEntryRecord* proxy) {
  TraceScope scope("LHW__SetProxySettingsEx");
  if (context == nullptr) {
    return 0;
  }
  context->lastError = 0;
  if (proxy != nullptr && proxy->size != kProxyEntryRecordMarker) {
    return Fail(context, Os::ERROR_INVALID_PARAMETER);
  }
  context->proxyEntry.reset();
  if (proxy != nullptr) {
    // All strings are copied, but the token is kept as given, so it must stay valid until the last
    // send that uses it.
    context->proxyEntry =
        HttpRequestContext::ProxyEntry{proxy->kind,           Copy(proxy->server),        Copy(proxy->user),
                                       Copy(proxy->password), Copy(proxy->autoConfigUrl), proxy->token};
  }
  return 1;
}

Os::BOOL LHW__AddCustomHeaderRaw(HttpRequestContext* context, const char16_t* lines) {
  TraceScope scope("LHW__AddCustomHeaderRaw");
  if (context == nullptr) {
    return 0;
  }
  context->lastError = 0;
  if (lines == nullptr) {
    return Fail(context, Os::ERROR_INVALID_PARAMETER);
  }
  // Lines are appended as given, so each caller supplies its own CRLF endings; they go out with
  // every later request on this context.
  context->customHeaders += lines;
  return 1;
}

Os::BOOL LHW__AddCustomHeader(HttpRequestContext* context, const char16_t* name, const char16_t* value) {
  TraceScope scope("LHW__AddCustomHeader");
  if (context == nullptr) {
    return 0;
  }
  if (name == nullptr || value == nullptr) {
    return Fail(context, Os::ERROR_INVALID_PARAMETER);
  }
  std::u16string line = name;
  line += u": ";
  line += value;
  line += u"\r\n";
  // The limit counts the separator and the CRLF. Example: name "X-A" and value "1" make "X-A:
  // 1\r\n", eight characters.
  if (line.size() > kMaxCustomHeaderLine) {
    TraceError("a header line of {} characters is longer than {}", line.size(), kMaxCustomHeaderLine);
    return Fail(context, Os::ERROR_INSUFFICIENT_BUFFER);
  }
  return LHW__AddCustomHeaderRaw(context, line.c_str());
}

Os::BOOL LHW__SendRequestEx(HttpRequestContext* context, const char16_t* contentType, uint32_t informationClass,
                            void* body) {
  TraceScope scope("LHW__SendRequestEx");
  if (context == nullptr) {
    return 0;
  }
  // The body record is checked before lastError is cleared or any handle is touched.
  if (!BodyMatchesClass(informationClass, body)) {
    TraceError("a body record that does not match class {}", informationClass);
    return Fail(context, Os::ERROR_INVALID_PARAMETER);
  }
  context->lastError = 0;
  // Each send opens a new request handle, so a context can be sent again; the previous response
  // can no longer be read after this.
  if (context->request != nullptr) {
    Os::WinHttpCloseHandle(context->request);
    context->request = nullptr;
  }
  std::u16string contentTypeLine;
  if (contentType != nullptr && *contentType != u'\0') {
    if (std::u16string_view(contentType).size() > kMaxContentType) {
      TraceError("a content type longer than {} characters", kMaxContentType);
      return Fail(context, Os::ERROR_INSUFFICIENT_BUFFER);
    }
    contentTypeLine = u"Content-Type: ";
    contentTypeLine += contentType;
    contentTypeLine += u"\r\n";
  }
  // The object name is the path, the unsorted query and the fragment, with no origin.
  const std::u16string object = LHW__CanonicalResource(context, 0);
  context->request = Os::WinHttpOpenRequest(context->connection, context->verb.c_str(), object.c_str(),
                                            (context->requestFlags & kRequestHttp11) != 0 ? u"HTTP/1.1" : nullptr,
                                            nullptr, nullptr, context->openRequestFlags);
  if (context->request == nullptr) {
    return FailWithLast(context, "WinHttpOpenRequest");
  }
  // A null client certificate context tells WinHTTP to send no client certificate if the server
  // asks for one.
  if (!Os::WinHttpSetOption(context->request, Os::WINHTTP_OPTION_CLIENT_CERT_CONTEXT, nullptr, 0)) {
    return FailWithLast(context, "WinHttpSetOption(client certificate)");
  }
  // Headers go on in this order: content type, accumulated custom headers, then any signature
  // headers.
  if (!AddHeaders(*context, contentTypeLine) || !AddHeaders(*context, context->customHeaders) ||
      (context->signatureHeaders && !AddHeaders(*context, *context->signatureHeaders))) {
    return 0;
  }
  // Needs the request handle, so it runs after WinHttpOpenRequest.
  if (!ApplyProxy(*context)) {
    return 0;
  }
  const int timeout = static_cast<int>(kRequestTimeoutMs);
  // Name resolution gets no timeout (0); connect, send and receive each use kRequestTimeoutMs.
  if (!Os::WinHttpSetTimeouts(context->request, 0, timeout, timeout, timeout)) {
    return FailWithLast(context, "WinHttpSetTimeouts");
  }
  switch (informationClass) {
    case kNoBody:
      if (!SendAs(*context, nullptr, 0, 0)) {
        return 0;
      }
      break;
    case kMemoryBodyClass: {
      auto* memory = static_cast<MemoryBody*>(body);
      if (!SendAs(*context, memory->data, memory->length, memory->length)) {
        return 0;
      }
      break;
    }
    // Only kFileBodyClass reaches here, since BodyMatchesClass rejected every other class.
    default:
      if (!StreamFile(*context, *static_cast<FileBody*>(body))) {
        return 0;
      }
      break;
  }
  // Returns once the response headers arrive; status and body are read later through the query
  // functions.
  if (!Os::WinHttpReceiveResponse(context->request, nullptr)) {
    return FailWithLast(context, "WinHttpReceiveResponse");
  }
  return 1;
}

Os::BOOL LHW__SendRequest(HttpRequestContext* context, const char16_t* contentType, const void* data, uint32_t length) {
  TraceScope scope("LHW__SendRequest");
  // Without data the content type is dropped and no body is sent.
  if (data != nullptr && length > 0) {
    MemoryBody body;
    body.data = static_cast<uint8_t*>(const_cast<void*>(data));
    body.length = length;
    return LHW__SendRequestEx(context, contentType, kMemoryBodyClass, &body);
  }
  return LHW__SendRequestEx(context, nullptr, kNoBody, nullptr);
}

Os::BOOL LHW__ClearRequest(HttpRequestContext* context) {
  TraceScope scope("LHW__ClearRequest");
  if (context != nullptr && context->request != nullptr) {
    Os::WinHttpCloseHandle(context->request);
    context->request = nullptr;
  }
  return 1;
}

// Returns 1 even when the headers are absent, leaving status and date zero; a null context or one
// without a request fails.
Os::BOOL LHW__WaitForRequest(HttpRequestContext* context, uint32_t* status, Os::SYSTEMTIME* date) {
  TraceScope scope("LHW__WaitForRequest");
  if (context == nullptr || context->request == nullptr) {
    return Fail(context, Os::ERROR_INVALID_PARAMETER);
  }
  if (status != nullptr) {
    *status = 0;
    QueryNumber(*context, Os::WINHTTP_QUERY_STATUS_CODE, *status);
  }
  if (date != nullptr) {
    *date = {};
    QueryDate(*context, *date);
  }
  return 1;
}

Os::BOOL LHW__ReceiveRequest(HttpRequestContext* context) {
  TraceScope scope("LHW__ReceiveRequest");
  return LHW__WaitForRequest(context, nullptr, nullptr);
}

Os::BOOL LHW__QueryResponseDataEx(HttpRequestContext* context, ResponseInfo* info, uint32_t informationClass,
                                  void* body) {
  TraceScope scope("LHW__QueryResponseDataEx");
  if (context == nullptr) {
    return 0;
  }
  // The markers are checked before lastError is cleared, as in the send path.
  if ((info != nullptr && info->size != kResponseInfoMarker) || !BodyMatchesClass(informationClass, body)) {
    return Fail(context, Os::ERROR_INVALID_PARAMETER);
  }
  context->lastError = 0;
  if (context->request == nullptr) {
    return Fail(context, Os::ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  }
  if (info != nullptr) {
    // Absent headers leave the corresponding info fields as they were.
    QueryNumber(*context, Os::WINHTTP_QUERY_STATUS_CODE, info->status);
    QueryDate(*context, info->date);
    QueryNumber(*context, Os::WINHTTP_QUERY_CONTENT_LENGTH, info->contentLength);
    DWORD bytes = 0;
    // A first call with no buffer only reports the needed size in bytes and must fail with
    // ERROR_INSUFFICIENT_BUFFER; any other outcome counts as failure.
    Os::WinHttpQueryHeaders(context->request, Os::WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &bytes, nullptr);
    if (Os::GetLastError() != Os::ERROR_INSUFFICIENT_BUFFER || bytes == 0) {
      return FailWithLast(context, "WinHttpQueryHeaders(raw headers)");
    }
    std::u16string headers(bytes / sizeof(char16_t), u'\0');
    if (!Os::WinHttpQueryHeaders(context->request, Os::WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, headers.data(), &bytes,
                                 nullptr)) {
      return FailWithLast(context, "WinHttpQueryHeaders(raw headers)");
    }
    // On success bytes no longer counts the terminator, so the resize drops it.
    headers.resize(bytes / sizeof(char16_t));
    // info->headers must be null or a buffer from an earlier call, since it is freed before being
    // replaced.
    std::free(info->headers);
    info->headers = AllocateText(headers);
    if (info->headers == nullptr) {
      return Fail(context, Os::ERROR_NOT_ENOUGH_MEMORY);
    }
    info->owned = 1;
  }
  if (informationClass == kNoBody) {
    return 1;
  }
  // Body bytes go to the file for a file body and are collected in memory otherwise.
  auto* file = informationClass == kFileBodyClass ? static_cast<FileBody*>(body) : nullptr;
  std::vector<uint8_t> collected;
  std::vector<uint8_t> block;
  uint32_t total = 0;
  DWORD available = 0;
  if (!Os::WinHttpQueryDataAvailable(context->request, &available)) {
    return FailWithLast(context, "WinHttpQueryDataAvailable");
  }
  // A nonzero blockSize caps each read; zero reads whatever WinHTTP reports as available.
  if (file != nullptr && file->blockSize != 0) {
    available = std::min<DWORD>(available, file->blockSize);
  }
  while (available != 0) {
    block.resize(available);
    DWORD read = 0;
    if (!Os::WinHttpReadData(context->request, block.data(), available, &read)) {
      return FailWithLast(context, "WinHttpReadData");
    }
    if (read == 0) {
      break;
    }
    if (file != nullptr) {
      DWORD written = 0;
      // A body that cannot be written whole fails the call: a short file
      // must never pass for the response.
      if (!Os::WriteFile(file->file, block.data(), read, &written, nullptr) || written != read) {
        // A short write can leave GetLastError at zero, so ERROR_WRITE_FAULT is reported in that
        // case.
        const DWORD error = Os::GetLastError() != 0 ? Os::GetLastError() : kErrorWriteFault;
        TraceError("writing the response body failed with {}", error);
        return Fail(context, error);
      }
    } else {
      collected.insert(collected.end(), block.begin(), block.begin() + read);
    }
    total += read;
    if (!Os::WinHttpQueryDataAvailable(context->request, &available)) {
      return FailWithLast(context, "WinHttpQueryDataAvailable");
    }
    if (file != nullptr && file->blockSize != 0) {
      available = std::min<DWORD>(available, file->blockSize);
    }
  }
  // Once a body is read, contentLength becomes the count of bytes actually received, replacing the
  // header's value; with kNoBody the header value stays.
  if (info != nullptr) {
    info->contentLength = total;
  }
  if (informationClass == kMemoryBodyClass) {
    auto* memory = static_cast<MemoryBody*>(body);
    // One byte is allocated for an empty body so success always yields a non-null pointer, which
    // the null check would otherwise take for a failed allocation.
    auto* data = static_cast<uint8_t*>(std::malloc(collected.empty() ? 1 : collected.size()));
    if (data == nullptr) {
      return Fail(context, Os::ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!collected.empty()) {
      std::memcpy(data, collected.data(), collected.size());
    }
    // The old data is freed only after the new buffer exists, so an allocation failure leaves the
    // record as it was.
    if (memory->owned != 0) {
      std::free(memory->data);
    }
    memory->data = data;
    memory->owned = 1;
    memory->length = static_cast<uint32_t>(collected.size());
  }
  return 1;
}

// Returns status, date, raw headers and an in-memory body; the response must carry the marker, as
// after LHW__InitializeResponseData.
Os::BOOL LHW__QueryResponseData(HttpRequestContext* context, HttpResponse* response) {
  TraceScope scope("LHW__QueryResponseData");
  if (context == nullptr) {
    return 0;
  }
  if (response == nullptr || response->size != kHttpResponseMarker) {
    return Fail(context, Os::ERROR_INVALID_PARAMETER);
  }
  ResponseInfo info;
  MemoryBody body;
  // On failure the partial headers and body are freed here and the response is left untouched.
  if (!LHW__QueryResponseDataEx(context, &info, kMemoryBodyClass, &body)) {
    std::free(info.headers);
    LHW__TerminateByInformationClass(&body, kMemoryBodyClass);
    return 0;
  }
  // Frees whatever the response owned from an earlier call before taking over the new buffers,
  // which it then owns.
  LHW__TerminateResponseData(response);
  response->owned = 1;
  response->status = info.status;
  response->headers = info.headers;
  response->body = body.data;
  response->bodyLength = body.length;
  response->date = info.date;
  return 1;
}

// Resets the record to its default contents, which the query and terminate functions then accept.
Os::BOOL LHW__InitializeResponseData(HttpResponse* response) {
  TraceScope scope("LHW__InitializeResponseData");
  if (response == nullptr) {
    return 0;
  }
  *response = HttpResponse{};
  return 1;
}

Os::BOOL LHW__TerminateResponseData(HttpResponse* response) {
  TraceScope scope("LHW__TerminateResponseData");
  if (response == nullptr || response->size != kHttpResponseMarker) {
    return 0;
  }
  // Buffers are freed only when owned; otherwise they remain the caller's.
  if (response->owned != 0) {
    std::free(response->headers);
    std::free(response->body);
  }
  *response = HttpResponse{};
  return 1;
}

Os::BOOL LHW__InitializeByInformationClass(uint32_t informationClass, void* record) {
  TraceScope scope("LHW__InitializeByInformationClass");
  switch (informationClass) {
    case kNoBody:
      return 1;
    case kMemoryBodyClass:
      if (record == nullptr) {
        return 0;
      }
      *static_cast<MemoryBody*>(record) = MemoryBody{};
      return 1;
    case kFileBodyClass:
      if (record == nullptr) {
        return 0;
      }
      *static_cast<FileBody*>(record) = FileBody{};
      return 1;
    default:
      return 0;
  }
}

// Frees memory-body data when owned; a file body is only reset, and its file handle stays with the
// caller.
void LHW__TerminateByInformationClass(void* record, uint32_t informationClass) {
  TraceScope scope("LHW__TerminateByInformationClass");
  if (record == nullptr) {
    return;
  }
  if (informationClass == kMemoryBodyClass) {
    auto* memory = static_cast<MemoryBody*>(record);
    if (memory->owned != 0) {
      std::free(memory->data);
    }
    *memory = MemoryBody{};
  } else if (informationClass == kFileBodyClass) {
    *static_cast<FileBody*>(record) = FileBody{};
  }
}

uint32_t LHW__GetLastError(const HttpRequestContext* context) {
  // 0xFFFFFFFF marks a missing context, distinct from 0 for no error.
  return context != nullptr ? context->lastError : 0xFFFFFFFF;
}

// Signature headers go out after the custom headers on every later send; a new call replaces them.
void SetSignatureHeaders(HttpRequestContext* context, std::u16string headers) {
  if (context != nullptr) {
    context->signatureHeaders = std::move(headers);
  }
}

void SetContextError(HttpRequestContext* context, uint32_t error) {
  if (context != nullptr) {
    context->lastError = error;
  }
}

// context must not be null.
const std::u16string& ContextVerb(const HttpRequestContext* context) { return context->verb; }

// Reads one response header by name into a buffer of units characters plus a terminator; a longer
// value, an absent header or a missing request returns false and leaves value unchanged.
bool QueryResponseHeader(HttpRequestContext* context, const char16_t* name, size_t units, std::u16string& value) {
  if (context == nullptr || context->request == nullptr) {
    return false;
  }
  std::u16string buffer(units + 1, u'\0');
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
  if (!Os::WinHttpQueryHeaders(context->request, Os::WINHTTP_QUERY_CUSTOM, name, buffer.data(), &bytes, nullptr)) {
    return false;
  }
  // On success bytes counts the value without its terminator.
  buffer.resize(bytes / sizeof(char16_t));
  value = std::move(buffer);
  return true;
}

}  // namespace Vexo::Tracking
