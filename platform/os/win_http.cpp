/*
 * Emulates the synchronous WinHTTP client API on top of libcurl. Sessions, connections and
 * requests live in one process-wide map under fake handle values; a request refers to its
 * connection and a connection to its session by handle value, looked up again on each use.
 * WinHttpSendRequest builds a curl easy handle inside its own multi handle, and later calls
 * (WriteData, ReceiveResponse, QueryDataAvailable, ReadData) drive it with Pump until what they
 * need holds, while the libcurl callbacks fill and drain the request's buffers. Proxy defaults, a
 * certificate bundle, a timeout cap and auto-proxy answers come from the HttpNetworkModel
 * installed by SetHttpNetwork.
 */
#include "platform/os/win_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/registry.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A response body is buffered up to this size before reading from the
// socket pauses until the caller reads.
constexpr size_t kBodyBufferLimit = 256 * 1024;
// Longest single wait in curl_multi_poll while pumping; the silence timeout is checked between
// waits, so it is enforced to about this granularity.
constexpr long kPollMilliseconds = 20;
// A session starts with these and each request copies the session's values when it is opened.
constexpr uint32_t kDefaultConnectTimeoutMs = 60'000;
constexpr uint32_t kDefaultTransferTimeoutMs = 30'000;

// Sets the thread's last error and passes `result` through, so each failure path is a single
// return.
template <typename Result>
Result Fail(DWORD error, Result result) {
  SetLastError(error);
  return result;
}

// Milliseconds; 0 means no limit, both for WinHttpSetTimeouts values of 0 or -1 and in Pump,
// unless Capped replaces it with the model's limit.
struct Timeouts {
  uint32_t connectMs = kDefaultConnectTimeoutMs;
  uint32_t sendMs = kDefaultTransferTimeoutMs;
  uint32_t receiveMs = kDefaultTransferTimeoutMs;
};

struct ProxyChoice {
  DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::string proxy;   // "host:port" list as WinHTTP takes it; the first entry counts
  std::string bypass;  // only "<local>" is understood
};

// hasUserAgent tells a null agent, for which CURLOPT_USERAGENT stays unset, from an empty one,
// which is set.
struct Session {
  std::string userAgent;
  bool hasUserAgent = false;
  ProxyChoice proxy;  // for WINHTTP_ACCESS_TYPE_DEFAULT_PROXY: the staged default
  Timeouts timeouts;
};

// `session` is the parent's handle value; the parent may already be closed, which later lookups
// detect.
struct Connection {
  uintptr_t session = 0;
  std::string host;
  INTERNET_PORT port = 0;
};

// Owns one easy handle in its own multi handle plus the header list given to it; the destructor
// detaches the easy handle before cleaning up both, and frees the list only after the easy handle
// that used it is gone.
struct CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    if (multi != nullptr && easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
    }
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
    if (headers != nullptr) {
      curl_slist_free_all(headers);
    }
  }
};

struct Request {
  uintptr_t connection = 0;
  std::string verb;
  std::string object;  // escaped
  bool secure = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<ProxyChoice> proxy;
  std::string proxyUser;
  std::string proxyPassword;
  Timeouts timeouts;

  // The exchange in progress.
  std::unique_ptr<CurlHandles> curl;
  // totalLength is the body size promised at send; supplied counts bytes handed over so far,
  // optional data included, and never exceeds totalLength.
  uint64_t totalLength = 0;
  uint64_t supplied = 0;
  std::string pending;  // body bytes given but not yet taken by libcurl
  size_t pendingOffset = 0;
  // Set by OnRead when it paused the upload for lack of data; Resume clears it or keeps the send
  // side paused.
  bool uploadPaused = false;
  std::string head;  // status line and header lines of the response being received
  // True only after the blank line ending a head whose status is 200 or above, so interim heads
  // never complete it.
  bool headersComplete = false;
  long status = 0;
  std::string body;
  // Received bytes from bodyOffset on are unread; bytes before it were already handed to the
  // caller.
  size_t bodyOffset = 0;
  bool bodyPaused = false;
  // done and result record the end of the transfer, from libcurl's completion message, a
  // multi-level failure or a Pump timeout.
  bool done = false;
  CURLcode result = CURLE_OK;
  // Moved forward by every callback that passes data either way; Pump measures silence from it.
  SteadyClock::time_point lastActivity{};
};

using HandleObject = std::variant<Session, Connection, Request>;

// One lock guards both the handle map and the network model; it is held for lookups and copies,
// never across a transfer.
struct HttpState {
  std::mutex lock;
  // Values only increase, by 4 from a nonzero start, so no handle is null and a closed handle's
  // value is not handed out again.
  uintptr_t nextHandle = 0x1000;
  std::map<uintptr_t, std::unique_ptr<HandleObject>> handles;
  HttpNetworkModel network;
};

HttpState& State() {
  static HttpState state;
  return state;
}

// curl_global_init runs once per process, on the first WinHttpOpen.
void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Answers the object only when the handle exists and holds the asked kind; a handle of another
// kind gives nullptr, like an unknown one.
template <typename Kind>
Kind* Find(HINTERNET handle) {
  HttpState& state = State();
  std::lock_guard guard(state.lock);
  auto found = state.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (found == state.handles.end()) {
    return nullptr;
  }
  return std::get_if<Kind>(found->second.get());
}

HINTERNET Add(HandleObject object) {
  HttpState& state = State();
  std::lock_guard guard(state.lock);
  const uintptr_t handle = state.nextHandle;
  state.nextHandle += 4;
  state.handles.emplace(handle, std::make_unique<HandleObject>(std::move(object)));
  return reinterpret_cast<HINTERNET>(handle);
}

std::string TrustedCertificates() {
  HttpState& state = State();
  std::lock_guard guard(state.lock);
  return state.network.trustedCertificates;
}

// Applies the model's limit: with a limit of 5000, both 0 (no limit) and 60000 become 5000 while
// 1000 stays; a limit of 0 leaves every value as it is.
uint32_t Capped(uint32_t ms) {
  HttpState& state = State();
  std::lock_guard guard(state.lock);
  const uint32_t limit = state.network.timeoutLimitMs;
  if (limit != 0 && (ms == 0 || ms > limit)) {
    return limit;
  }
  return ms;
}

// A length of -1 means NUL-terminated; a null text gives an empty view.
std::u16string_view TextOf(LPCWSTR text, DWORD length) {
  if (text == nullptr) {
    return {};
  }
  if (length == static_cast<DWORD>(-1)) {
    return std::u16string_view(text);
  }
  return std::u16string_view(text, length);
}

std::string Narrow(std::u16string_view text) { return Vexo::Text::Utf16ToUtf8(text); }

// Copied with malloc so the caller releases it with GlobalFree below, which calls free; nullptr
// when allocation fails.
LPWSTR AllocateText(std::u16string_view text) {
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy != nullptr) {
    std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
    copy[text.size()] = u'\0';
  }
  return copy;
}

// C0 controls and DEL; this keeps CR and LF out of header lines, user agents, host names, verbs
// and proxy names.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The characters WinHTTP escapes in an object name by default.
std::string EscapeObjectName(std::string_view utf8) {
  // Escapes byte by byte, so the UTF-8 character é (C3 A9) becomes "%C3%A9"; space, controls, DEL
  // and above, '"', '<' and '>' are escaped, while '%' passes unchanged.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '<' || c == '>') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Maps libcurl results to WinHTTP errors; any code not listed becomes
// ERROR_WINHTTP_INTERNAL_ERROR.
DWORD ErrorOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

// libcurl asks for upload bytes. With nothing pending, returning 0 ends the body only once all
// totalLength bytes were supplied; otherwise the upload pauses until WinHttpWriteData adds bytes
// and Resume lifts the pause.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  const size_t available = request.pending.size() - request.pendingOffset;
  if (available == 0) {
    if (request.supplied >= request.totalLength) {
      return 0;
    }
    request.uploadPaused = true;
    return CURL_READFUNC_PAUSE;
  }
  const size_t taken = std::min(available, size * count);
  std::memcpy(buffer, request.pending.data() + request.pendingOffset, taken);
  request.pendingOffset += taken;
  // Reset once drained so pending does not keep growing across writes.
  if (request.pendingOffset == request.pending.size()) {
    request.pending.clear();
    request.pendingOffset = 0;
  }
  request.lastActivity = SteadyClock::now();
  return taken;
}

// Called once per header line, its line end and the blank terminating line included.
size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  const std::string_view line(buffer, size * count);
  request.lastActivity = SteadyClock::now();
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one (1xx) or a proxy's answer to CONNECT
    // comes before the final one.
    request.head.clear();
    request.status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // Reads the three characters after the first space: "HTTP/1.1 204 No Content" gives 204; no
      // space leaves status 0.
      request.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    }
  }
  request.head.append(line);
  if (line == "\r\n" || line == "\n") {
    // A blank line ends a head, but only a final status completes it; a "100 Continue" head is
    // discarded when the next status line clears `head`.
    if (request.status >= 200) {
      request.headersComplete = true;
    }
  }
  return line.size();
}

// Once 256 KiB are unread, the write pauses without appending; libcurl delivers the same data
// again after the pause is lifted. The check comes before the append, so one chunk can take the
// buffer past the limit.
size_t OnWrite(char* buffer, size_t size, size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  if (request.body.size() - request.bodyOffset >= kBodyBufferLimit) {
    request.bodyPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  request.body.append(buffer, size * count);
  request.lastActivity = SteadyClock::now();
  return size * count;
}

void CollectDone(Request& request) {
  int left = 0;
  // Drains the multi handle's message queue; the one easy handle's CURLMSG_DONE sets done and its
  // result.
  while (CURLMsg* message = curl_multi_info_read(request.curl->multi, &left)) {
    if (message->msg == CURLMSG_DONE) {
      request.done = true;
      request.result = message->data.result;
    }
  }
}

// Drives the exchange until `ready` holds, the transfer ends or the side we
// wait on stays silent longer than `timeoutMs`. Answers ready().
template <typename Ready>
bool Pump(Request& request, uint32_t timeoutMs, Ready ready) {
  while (true) {
    // ready() is asked before each perform, so a condition already met returns without driving or
    // waiting.
    if (ready()) {
      return true;
    }
    if (request.done) {
      return ready();
    }
    int running = 0;
    // A multi-level failure ends the exchange as a receive error.
    if (curl_multi_perform(request.curl->multi, &running) != CURLM_OK) {
      request.done = true;
      request.result = CURLE_RECV_ERROR;
      return ready();
    }
    CollectDone(request);
    if (ready() || request.done) {
      // Back to the top, which answers ready() or returns because the transfer is done.
      continue;
    }
    // Silence counts from the last data moved by a callback, not from the start of Pump, so a slow
    // but steady transfer never times out.
    const auto silent = SteadyClock::now() - request.lastActivity;
    if (timeoutMs != 0 && silent > std::chrono::milliseconds(timeoutMs)) {
      request.done = true;
      request.result = CURLE_OPERATION_TIMEDOUT;
      return ready();
    }
    // Waits for socket activity or kPollMilliseconds, whichever comes first.
    curl_multi_poll(request.curl->multi, nullptr, 0, kPollMilliseconds, nullptr);
  }
}

void Resume(Request& request) {
  if (request.curl == nullptr) {
    return;
  }
  // Bits set in the mask keep that direction paused. Receiving stays paused while 256 KiB or more
  // are still unread; sending stays paused while the upload waits and no new bytes are pending.
  int mask = CURLPAUSE_CONT;
  if (request.bodyPaused && request.body.size() - request.bodyOffset >= kBodyBufferLimit) {
    mask = CURLPAUSE_RECV;  // keep reading paused, resume sending
  } else {
    request.bodyPaused = false;
  }
  if (request.uploadPaused && !request.pending.empty()) {
    request.uploadPaused = false;
  } else if (request.uploadPaused) {
    mask |= CURLPAUSE_SEND;
  }
  curl_easy_pause(request.curl->easy, mask);
}

// Hosts without dots or colons count as local for a "<local>" bypass entry: "intranet" does,
// "example.com" and "::1" do not.
bool HostIsLocal(std::string_view host) {
  return host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos;
}

std::string SchemeHostPort(const Request& request, const Connection& connection) {
  std::string host = connection.host;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) {
    host = "[" + host + "]";
  }
  return std::string(request.secure ? "https://" : "http://") + host + ":" + std::to_string(connection.port);
}

// Drops the previous exchange's handles and buffers before a new send; the request's own settings
// (headers, proxy, credentials, timeouts) stay.
void ClearExchange(Request& request) {
  request.curl.reset();
  request.totalLength = 0;
  request.supplied = 0;
  request.pending.clear();
  request.pendingOffset = 0;
  request.uploadPaused = false;
  request.head.clear();
  request.headersComplete = false;
  request.status = 0;
  request.body.clear();
  request.bodyOffset = 0;
  request.bodyPaused = false;
  request.done = false;
  request.result = CURLE_OK;
}

void AddHeaderLine(std::vector<std::pair<std::string, std::string>>& headers, std::string name, std::string value,
                   bool replace) {
  // With replace, the first header of the same name, compared ignoring ASCII case, takes the new
  // value; without replace, or with no match, the line is appended, so duplicates can exist.
  if (replace) {
    for (auto& [existing, existingValue] : headers) {
      if (Vexo::Text::EqualsNoCaseAscii(Vexo::Text::Utf8ToUtf16(existing), Vexo::Text::Utf8ToUtf16(name))) {
        existingValue = std::move(value);
        return;
      }
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// Parses "Name: value" lines; false for a malformed line.
bool ParseHeaderLines(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  // Lines split on CRLF and empty ones are skipped; "Foo:  bar" gives ("Foo", "bar") after leading
  // spaces go, while a line without a colon, starting with one, or holding a control character
  // fails the whole text.
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    if (line.empty()) {
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || HasControl(line)) {
      return false;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

std::optional<std::string> HeaderValue(const std::string& head, std::string_view name) {
  // The status line before the first CRLF is skipped; the first line whose name matches, ignoring
  // ASCII case, wins, with spaces and tabs trimmed from both ends of its value.
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        Vexo::Text::EqualsNoCaseAscii(Vexo::Text::Utf8ToUtf16(line.substr(0, colon)), Vexo::Text::Utf8ToUtf16(name))) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      return std::string(value);
    }
    start = end;
  }
  return std::nullopt;
}

BOOL AnswerText(std::u16string_view text, LPVOID buffer, DWORD* bufferLength) {
  // Lengths are in bytes. A missing or short buffer answers the bytes needed with the NUL, 8 for
  // "abc"; success answers the bytes written without it, 6 for "abc".
  const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
  if (buffer == nullptr || *bufferLength < needed) {
    *bufferLength = needed;
    return Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  static_cast<char16_t*>(buffer)[text.size()] = u'\0';
  *bufferLength = static_cast<DWORD>(text.size() * sizeof(char16_t));
  return 1;
}

template <typename Value>
BOOL AnswerFixed(const Value& value, LPVOID buffer, DWORD* bufferLength) {
  // Same protocol for a fixed-size value, which answers sizeof(Value) both when it is short and on
  // success.
  if (buffer == nullptr || *bufferLength < sizeof(Value)) {
    *bufferLength = sizeof(Value);
    return Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  std::memcpy(buffer, &value, sizeof(Value));
  *bufferLength = sizeof(Value);
  return 1;
}

}  // namespace

// Only synchronous sessions (flags 0) are accepted. For the default proxy the model's staged
// default is copied now, so a later SetHttpNetwork does not change this session, and a default
// that is not a named proxy leaves the session direct.
HINTERNET WinHttpOpen(LPCWSTR userAgent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD flags) {
  if (flags != 0) {
    return Fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);  // only synchronous sessions
  }
  EnsureCurl();
  Session session;
  session.hasUserAgent = userAgent != nullptr;
  session.userAgent = userAgent != nullptr ? Narrow(userAgent) : std::string();
  if (HasControl(session.userAgent)) {
    return Fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  }
  switch (accessType) {
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
      break;
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
      if (proxyName == nullptr || *proxyName == u'\0') {
        return Fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
      }
      session.proxy = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, Narrow(proxyName),
                       proxyBypass != nullptr ? Narrow(proxyBypass) : std::string()};
      break;
    case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY: {
      HttpState& state = State();
      std::lock_guard guard(state.lock);
      if (state.network.defaultProxy && state.network.defaultProxy->first == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        session.proxy = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, Narrow(state.network.defaultProxy->second), {}};
      }
      break;
    }
    default:
      return Fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  }
  return Add(std::move(session));
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT serverPort, DWORD reserved) {
  if (Find<Session>(session) == nullptr) {
    return Fail<HINTERNET>(ERROR_INVALID_HANDLE, nullptr);
  }
  if (serverName == nullptr || *serverName == u'\0' || reserved != 0) {
    return Fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  }
  Connection connection;
  connection.session = reinterpret_cast<uintptr_t>(session);
  connection.host = Narrow(serverName);
  // Path, query, fragment, credential and space characters are refused in the host; the port is
  // kept as given, 0 included.
  if (HasControl(connection.host) || connection.host.find_first_of("/?#@ ") != std::string::npos) {
    return Fail<HINTERNET>(ERROR_WINHTTP_INVALID_URL, nullptr);
  }
  connection.port = serverPort;
  return Add(std::move(connection));
}

HINTERNET WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR /*version*/,
                             LPCWSTR /*referrer*/, LPCWSTR* acceptTypes, DWORD flags) {
  const Connection* connection = Find<Connection>(connect);
  if (connection == nullptr) {
    return Fail<HINTERNET>(ERROR_INVALID_HANDLE, nullptr);
  }
  // Both the connection and its session must still be open; the session's timeouts are copied into
  // the request here, so later session changes do not reach it.
  const Session* session = Find<Session>(reinterpret_cast<HINTERNET>(connection->session));
  if (session == nullptr) {
    return Fail<HINTERNET>(ERROR_INVALID_HANDLE, nullptr);
  }
  Request request;
  request.connection = reinterpret_cast<uintptr_t>(connect);
  // A null or empty verb means GET.
  request.verb = verb != nullptr && *verb != u'\0' ? Narrow(verb) : std::string("GET");
  if (HasControl(request.verb) || request.verb.find(' ') != std::string::npos) {
    return Fail<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  }
  request.object = EscapeObjectName(objectName != nullptr ? Narrow(objectName) : std::string());
  // Escaping comes first, then a leading '/' is added when missing, so "" and "index.html" become
  // "/" and "/index.html".
  if (request.object.empty() || request.object.front() != '/') {
    request.object.insert(request.object.begin(), '/');
  }
  request.secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  request.timeouts = session->timeouts;
  if (acceptTypes != nullptr) {
    std::string accept;
    for (LPCWSTR* type = acceptTypes; *type != nullptr; ++type) {
      accept += (accept.empty() ? "" : ", ") + Narrow(*type);
    }
    if (!accept.empty()) {
      request.headers.emplace_back("Accept", accept);
    }
  }
  return Add(std::move(request));
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  // The object is moved out under the lock and destroyed after it is released, so curl cleanup
  // runs without the state lock. Connections and requests under a closed handle stay in the map,
  // and a later send on them fails with ERROR_INVALID_HANDLE.
  std::unique_ptr<HandleObject> object;
  {
    HttpState& state = State();
    std::lock_guard guard(state.lock);
    auto found = state.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == state.handles.end()) {
      return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
    }
    object = std::move(found->second);
    state.handles.erase(found);
  }
  return 1;  // the exchange (if any) ends with the object
}

BOOL WinHttpAddRequestHeaders(HINTERNET handle, LPCWSTR headers, DWORD length, DWORD modifiers) {
  Request* request = Find<Request>(handle);
  if (request == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  std::vector<std::pair<std::string, std::string>> lines;
  // All lines are parsed before any is added, so a malformed line leaves the request's headers as
  // they were.
  if (headers == nullptr || !ParseHeaderLines(Narrow(TextOf(headers, length)), lines)) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  for (auto& [name, value] : lines) {
    AddHeaderLine(request->headers, std::move(name), std::move(value), (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0);
  }
  return 1;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  Request* request = Find<Request>(handle);
  if (request == nullptr) {
    // Options apply only to request handles; a session handle gets
    // ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, anything else ERROR_INVALID_HANDLE.
    return Fail<BOOL>(Find<Session>(handle) != nullptr ? ERROR_WINHTTP_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE, 0);
  }
  switch (option) {
    case WINHTTP_OPTION_PROXY: {
      const auto* info = static_cast<const WINHTTP_PROXY_INFO*>(buffer);
      if (info == nullptr || length < sizeof(WINHTTP_PROXY_INFO)) {
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
      }
      ProxyChoice choice;
      choice.accessType = info->dwAccessType;
      if (info->dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        if (info->lpszProxy == nullptr || *info->lpszProxy == u'\0') {
          return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
        }
        choice.proxy = Narrow(info->lpszProxy);
        choice.bypass = info->lpszProxyBypass != nullptr ? Narrow(info->lpszProxyBypass) : std::string();
        if (HasControl(choice.proxy)) {
          return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
        }
      } else if (info->dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY) {
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
      }
      // Overrides the session's proxy at the next send, no-proxy included.
      request->proxy = std::move(choice);
      return 1;
    }
    case WINHTTP_OPTION_PROXY_USERNAME:
    case WINHTTP_OPTION_PROXY_PASSWORD: {
      // A null buffer clears the value; length counts characters, with -1 for NUL-terminated.
      std::string text = buffer != nullptr ? Narrow(TextOf(static_cast<LPCWSTR>(buffer), length)) : std::string();
      (option == WINHTTP_OPTION_PROXY_USERNAME ? request->proxyUser : request->proxyPassword) = std::move(text);
      return 1;
    }
    case WINHTTP_OPTION_CLIENT_CERT_CONTEXT:
      // Only clearing the client certificate, with a null context, is accepted.
      return buffer == nullptr ? 1 : Fail<BOOL>(ERROR_WINHTTP_INVALID_OPTION, 0);
    default:
      return Fail<BOOL>(ERROR_WINHTTP_INVALID_OPTION, 0);
  }
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout, int receiveTimeout) {
  // The resolve timeout is validated but not kept.
  if (resolveTimeout < -1 || connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  auto asMs = [](int value) { return value <= 0 ? uint32_t{0} : static_cast<uint32_t>(value); };
  Timeouts timeouts{asMs(connectTimeout), asMs(sendTimeout), asMs(receiveTimeout)};
  // A request takes the timeouts for itself; a session passes them only to requests opened
  // afterwards.
  if (Request* request = Find<Request>(handle)) {
    request->timeouts = timeouts;
    return 1;
  }
  if (Session* session = Find<Session>(handle)) {
    session->timeouts = timeouts;
    return 1;
  }
  return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
}

BOOL WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength,
                        DWORD totalLength, ULONG_PTR /*context*/) {
  Request* request = Find<Request>(handle);
  if (request == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  const Connection* connection = Find<Connection>(reinterpret_cast<HINTERNET>(request->connection));
  const Session* session =
      connection != nullptr ? Find<Session>(reinterpret_cast<HINTERNET>(connection->session)) : nullptr;
  if (session == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  if ((optional == nullptr && optionalLength != 0) || totalLength < optionalLength) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // A copy of the request's headers, with those given here replacing same-named ones, so this
  // call's extra headers do not persist to the next send.
  std::vector<std::pair<std::string, std::string>> lines = request->headers;
  if (headers != nullptr && headersLength != 0) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (!ParseHeaderLines(Narrow(TextOf(headers, headersLength)), extra)) {
      return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
    }
    for (auto& [name, value] : extra) {
      AddHeaderLine(lines, std::move(name), std::move(value), true);
    }
  }

  // Cleared before anything can fail, so a failed send leaves no exchange and later calls fail
  // with ERROR_WINHTTP_INCORRECT_HANDLE_STATE.
  ClearExchange(*request);
  auto curl = std::make_unique<CurlHandles>();
  curl->easy = curl_easy_init();
  curl->multi = curl_multi_init();
  if (curl->easy == nullptr || curl->multi == nullptr) {
    return Fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
  CURL* easy = curl->easy;
  // The request's proxy when it set one, otherwise the session's.
  const ProxyChoice proxy = request->proxy.value_or(session->proxy);
  const bool viaProxy = proxy.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
                        !(proxy.bypass.find("<local>") != std::string::npos && HostIsLocal(connection->host));
  const std::string origin = SchemeHostPort(*request, *connection);
  // The URL names only scheme, host and port; CURLOPT_REQUEST_TARGET below replaces what the
  // request line carries. For HTTPS through a proxy libcurl tunnels with CONNECT, so the plain
  // path is kept.
  curl_easy_setopt(easy, CURLOPT_URL, (origin + "/").c_str());
  // The object name goes on the request line exactly as given; a proxy gets
  // the absolute form of a plain HTTP request.
  const std::string target = viaProxy && !request->secure ? origin + request->object : request->object;
  curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, target.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (viaProxy) {
    // Only the first proxy of a list is used: "p1:8080;p2:8080" gives "p1:8080".
    std::string first = proxy.proxy.substr(0, proxy.proxy.find_first_of("; "));
    curl_easy_setopt(easy, CURLOPT_PROXY, first.c_str());
    if (!request->proxyUser.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request->proxyUser.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request->proxyPassword.c_str());
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // direct, whatever the environment says
  }
  if (session->hasUserAgent) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, session->userAgent.c_str());
  }
  // A non-empty certificate bundle from the model is passed as the CA file path in place of
  // libcurl's default.
  if (const std::string trusted = TrustedCertificates(); !trusted.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, trusted.c_str());
  }
  // The capped connect timeout also serves as the lower bound of the wait at the end of the send.
  const uint32_t connectMs = Capped(request->timeouts.connectMs);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));

  const bool hasBody = totalLength != 0;
  // Any body uses upload mode with its exact length; CURLOPT_CUSTOMREQUEST keeps the verb, which
  // upload mode alone would turn into PUT.
  if (hasBody) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(totalLength));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->verb.c_str());
  } else if (request->verb == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request->verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->verb.c_str());
  }
  bool hasAccept = false;
  for (const auto& [name, value] : lines) {
    hasAccept = hasAccept || Vexo::Text::EqualsNoCaseAscii(Vexo::Text::Utf8ToUtf16(name), u"Accept");
    // A header with an empty value is written "Name;", the form libcurl sends as an empty header.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl->headers = curl_slist_append(curl->headers, line.c_str());
  }
  // Only what WinHTTP itself sends: no Accept, no Expect.
  if (!hasAccept) {
    // An empty "Name:" line removes a header libcurl would otherwise add itself.
    curl->headers = curl_slist_append(curl->headers, "Accept:");
  }
  curl->headers = curl_slist_append(curl->headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, curl->headers);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
  // All three callbacks receive the Request itself, so it must stay at one address during the
  // exchange; the map holds each object through unique_ptr, which keeps it in place while the
  // handle is open.
  curl_easy_setopt(easy, CURLOPT_READDATA, request);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, request);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
  if (curl_multi_add_handle(curl->multi, easy) != CURLM_OK) {
    return Fail<BOOL>(ERROR_WINHTTP_INTERNAL_ERROR, 0);
  }
  // The exchange state is stored only after every setup step succeeded.
  request->curl = std::move(curl);
  request->totalLength = totalLength;
  request->supplied = optionalLength;
  if (optionalLength != 0) {
    request->pending.assign(static_cast<const char*>(optional), optionalLength);
  }
  request->lastActivity = SteadyClock::now();
  // The wait is at least the connect timeout so connecting is not cut short by a shorter send
  // timeout: send 30000 with connect 60000 waits 60000.
  const uint32_t sendMs = Capped(std::max(request->timeouts.sendMs, connectMs));
  // Returns once the optional data is taken or a final head already arrived; the rest of the body
  // comes through WinHttpWriteData.
  Pump(*request, sendMs, [&] { return request->pending.empty() || request->headersComplete; });
  // Only a failed or timed-out transfer fails the send; one that simply finished is success.
  if (request->done && request->result != CURLE_OK) {
    return Fail<BOOL>(ErrorOf(request->result), 0);
  }
  return 1;
}

BOOL WinHttpWriteData(HINTERNET handle, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
  if (bytesWritten != nullptr) {
    *bytesWritten = 0;
  }
  Request* request = Find<Request>(handle);
  if (request == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  // Writing is allowed only after a send and before the final head; bytes beyond the promised
  // totalLength are refused.
  if (request->curl == nullptr || request->headersComplete) {
    return Fail<BOOL>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, 0);
  }
  if ((buffer == nullptr && bytesToWrite != 0) || request->supplied + bytesToWrite > request->totalLength) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  if (request->done) {
    return Fail<BOOL>(request->result != CURLE_OK ? ErrorOf(request->result) : ERROR_WINHTTP_CONNECTION_ERROR, 0);
  }
  // Appends, lifts the upload pause, then blocks until libcurl has taken every pending byte, so on
  // success bytesWritten is always the full count.
  request->pending.append(static_cast<const char*>(buffer), bytesToWrite);
  request->supplied += bytesToWrite;
  Resume(*request);
  Pump(*request, Capped(request->timeouts.sendMs), [&] { return request->pending.empty(); });
  // Bytes still pending mean the transfer ended or went silent before taking them.
  if (!request->pending.empty()) {
    return Fail<BOOL>(request->result != CURLE_OK ? ErrorOf(request->result) : ERROR_WINHTTP_CONNECTION_ERROR, 0);
  }
  if (bytesWritten != nullptr) {
    *bytesWritten = bytesToWrite;
  }
  return 1;
}

BOOL WinHttpReceiveResponse(HINTERNET handle, LPVOID reserved) {
  Request* request = Find<Request>(handle);
  if (request == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  if (reserved != nullptr) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // The response can be awaited only after the whole promised body was supplied.
  if (request->curl == nullptr || request->supplied < request->totalLength) {
    return Fail<BOOL>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, 0);
  }
  Pump(*request, Capped(request->timeouts.receiveMs), [&] { return request->headersComplete; });
  if (!request->headersComplete) {
    // A transfer that ended cleanly without a final head is reported as an invalid server
    // response.
    const DWORD error = request->result != CURLE_OK ? ErrorOf(request->result) : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    return Fail<BOOL>(error, 0);
  }
  return 1;
}

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD infoLevel, LPCWSTR name, LPVOID buffer, DWORD* bufferLength,
                         DWORD* /*index*/) {
  Request* request = Find<Request>(handle);
  if (request == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  if (bufferLength == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  if (!request->headersComplete) {
    return Fail<BOOL>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, 0);
  }
  // The high 16 bits carry modifiers such as WINHTTP_QUERY_FLAG_NUMBER, the low 16 the header
  // asked for.
  const DWORD modifiers = infoLevel & 0xFFFF0000;
  const DWORD level = infoLevel & 0x0000FFFF;
  std::optional<std::string> value;
  switch (level) {
    case WINHTTP_QUERY_STATUS_CODE:
      value = std::to_string(request->status);
      break;
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
      if (modifiers != 0) {
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
      }
      // The final response's head as received, line ends and the terminating blank line included.
      value = request->head;
      break;
    case WINHTTP_QUERY_CONTENT_LENGTH:
      value = HeaderValue(request->head, "Content-Length");
      break;
    case WINHTTP_QUERY_DATE:
      value = HeaderValue(request->head, "Date");
      break;
    case WINHTTP_QUERY_CUSTOM:
      if (name == nullptr) {
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
      }
      value = HeaderValue(request->head, Narrow(name));
      break;
    default:
      return Fail<BOOL>(ERROR_WINHTTP_INVALID_OPTION, 0);
  }
  if (!value) {
    return Fail<BOOL>(ERROR_WINHTTP_HEADER_NOT_FOUND, 0);
  }
  // Only one exact modifier is understood at a time; any other combination reaches the
  // invalid-parameter check below.
  if (modifiers == WINHTTP_QUERY_FLAG_NUMBER) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(value->c_str(), &end, 10);
    // strtoul stops at the first non-digit, so "42abc" answers 42, while a value without leading
    // digits fails.
    if (value->empty() || end == value->c_str() || number > 0xFFFFFFFFul) {
      return Fail<BOOL>(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0);
    }
    return AnswerFixed(static_cast<DWORD>(number), buffer, bufferLength);
  }
  if (modifiers == WINHTTP_QUERY_FLAG_SYSTEMTIME) {
    // curl_getdate turns an HTTP date into Unix seconds; the result is moved to the 1601 epoch and
    // scaled into FILETIME units before conversion.
    const time_t seconds = curl_getdate(value->c_str(), nullptr);
    if (seconds < 0) {
      return Fail<BOOL>(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0);
    }
    const uint64_t fileTime = (static_cast<uint64_t>(seconds) + kSecondsFrom1601To1970) * kFileTimeUnitsPerSecond;
    FILETIME asFileTime{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    SYSTEMTIME time{};
    FileTimeToSystemTime(&asFileTime, &time);
    return AnswerFixed(time, buffer, bufferLength);
  }
  if (modifiers != 0) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  return AnswerText(Vexo::Text::Utf8ToUtf16(*value), buffer, bufferLength);
}

BOOL WinHttpQueryDataAvailable(HINTERNET handle, DWORD* bytesAvailable) {
  Request* request = Find<Request>(handle);
  if (request == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  if (!request->headersComplete) {
    return Fail<BOOL>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, 0);
  }
  // Lifts pauses first, since earlier reads may have freed room in the body buffer.
  Resume(*request);
  // Waits until unread bytes exist or the transfer ends; 0 available after a clean end means the
  // body is complete.
  Pump(*request, Capped(request->timeouts.receiveMs), [&] { return request->body.size() > request->bodyOffset; });
  const size_t available = request->body.size() - request->bodyOffset;
  if (available == 0 && request->result != CURLE_OK) {
    return Fail<BOOL>(ErrorOf(request->result), 0);
  }
  if (bytesAvailable != nullptr) {
    *bytesAvailable = static_cast<DWORD>(std::min<size_t>(available, 0xFFFFFFFFu));
  }
  return 1;
}

BOOL WinHttpReadData(HINTERNET handle, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead) {
  if (bytesRead != nullptr) {
    *bytesRead = 0;
  }
  Request* request = Find<Request>(handle);
  if (request == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  if (buffer == nullptr && bytesToRead != 0) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  DWORD available = 0;
  // Goes through WinHttpQueryDataAvailable, so reading waits for data the same way, fails the same
  // way and copies at most what is buffered.
  if (!WinHttpQueryDataAvailable(handle, &available)) {
    return 0;
  }
  const size_t taken = std::min<size_t>(available, bytesToRead);
  std::memcpy(buffer, request->body.data() + request->bodyOffset, taken);
  request->bodyOffset += taken;
  // A fully read buffer resets to empty so it does not keep growing.
  if (request->bodyOffset == request->body.size()) {
    request->body.clear();
    request->bodyOffset = 0;
  }
  if (bytesRead != nullptr) {
    *bytesRead = static_cast<DWORD>(taken);
  }
  return 1;
}

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, URL_COMPONENTS* components) {
  // Components point into the caller's text rather than being copied; each is filled only when its
  // length field is nonzero on entry.
  if (url == nullptr || components == nullptr || flags != 0 || components->dwStructSize != sizeof(URL_COMPONENTS)) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // A urlLength of 0 means NUL-terminated.
  const std::u16string_view text = urlLength == 0 ? std::u16string_view(url) : std::u16string_view(url, urlLength);
  const size_t schemeEnd = text.find(u"://");
  if (schemeEnd == std::u16string_view::npos || schemeEnd == 0) {
    return Fail<BOOL>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0);
  }
  const std::u16string_view scheme = text.substr(0, schemeEnd);
  INTERNET_SCHEME kind;
  if (Vexo::Text::EqualsNoCaseAscii(scheme, u"http")) {
    kind = INTERNET_SCHEME_HTTP;
  } else if (Vexo::Text::EqualsNoCaseAscii(scheme, u"https")) {
    kind = INTERNET_SCHEME_HTTPS;
  } else {
    return Fail<BOOL>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0);
  }
  const size_t authorityStart = schemeEnd + 3;
  const size_t authorityEnd = std::min(text.find_first_of(u"/?#", authorityStart), text.size());
  std::u16string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
  size_t userStart = 0;
  size_t userLength = 0;
  size_t passwordStart = 0;
  size_t passwordLength = 0;
  size_t hostStart = authorityStart;
  // The last '@' splits credentials from host, the first ':' before it user from password:
  // "user:pw@host:8080" gives user "user", password "pw", host "host" and port 8080.
  const size_t at = authority.rfind(u'@');
  if (at != std::u16string_view::npos) {
    const std::u16string_view credentials = authority.substr(0, at);
    const size_t colon = credentials.find(u':');
    userStart = authorityStart;
    userLength = colon == std::u16string_view::npos ? credentials.size() : colon;
    if (colon != std::u16string_view::npos) {
      passwordStart = authorityStart + colon + 1;
      passwordLength = credentials.size() - colon - 1;
    }
    hostStart = authorityStart + at + 1;
    authority = authority.substr(at + 1);
  }
  size_t hostLength = authority.size();
  std::optional<uint32_t> port;
  size_t portColon = std::u16string_view::npos;
  // For "[::1]:443" the host start moves past '[' and hostLength 3 covers "::1"; anything but ':'
  // right after ']' fails.
  if (!authority.empty() && authority.front() == u'[') {
    const size_t close = authority.find(u']');
    if (close == std::u16string_view::npos) {
      return Fail<BOOL>(ERROR_WINHTTP_INVALID_URL, 0);
    }
    ++hostStart;
    hostLength = close - 1;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != u':') {
        return Fail<BOOL>(ERROR_WINHTTP_INVALID_URL, 0);
      }
      portColon = close + 1;
    }
  } else {
    portColon = authority.find(u':');
    if (portColon != std::u16string_view::npos) {
      hostLength = portColon;
    }
  }
  if (portColon != std::u16string_view::npos) {
    const std::u16string_view digits = authority.substr(portColon + 1);
    uint32_t value = 0;
    // Five digits at most, then a range check, so both "65536" and "070000" fail.
    if (digits.empty() || digits.size() > 5) {
      return Fail<BOOL>(ERROR_WINHTTP_INVALID_URL, 0);
    }
    for (char16_t unit : digits) {
      if (unit < u'0' || unit > u'9') {
        return Fail<BOOL>(ERROR_WINHTTP_INVALID_URL, 0);
      }
      value = value * 10 + (unit - u'0');
    }
    if (value > 65535) {
      return Fail<BOOL>(ERROR_WINHTTP_INVALID_URL, 0);
    }
    port = value;
  }
  if (hostLength == 0) {
    return Fail<BOOL>(ERROR_WINHTTP_INVALID_URL, 0);
  }
  const size_t pathEnd = std::min(text.find_first_of(u"?#", authorityEnd), text.size());
  auto* base = const_cast<LPWSTR>(text.data());
  auto set = [&](LPWSTR& pointer, DWORD& length, size_t start, size_t count, bool present) {
    if (length == 0) {
      return;  // not asked for
    }
    pointer = present ? base + start : nullptr;
    length = present ? static_cast<DWORD>(count) : 0;
  };
  set(components->lpszScheme, components->dwSchemeLength, 0, schemeEnd, true);
  set(components->lpszHostName, components->dwHostNameLength, hostStart, hostLength, true);
  set(components->lpszUserName, components->dwUserNameLength, userStart, userLength, at != std::u16string_view::npos);
  set(components->lpszPassword, components->dwPasswordLength, passwordStart, passwordLength, passwordLength != 0);
  set(components->lpszUrlPath, components->dwUrlPathLength, authorityEnd, pathEnd - authorityEnd, true);
  set(components->lpszExtraInfo, components->dwExtraInfoLength, pathEnd, text.size() - pathEnd, pathEnd < text.size());
  components->nScheme = kind;
  // Without an explicit port the scheme's default port is answered.
  components->nPort = static_cast<INTERNET_PORT>(
      port.value_or(kind == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT));
  return 1;
}

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* proxyInfo) {
  if (proxyInfo == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  HttpState& state = State();
  std::lock_guard guard(state.lock);
  if (!state.network.defaultProxy) {
    return Fail<BOOL>(ERROR_FILE_NOT_FOUND, 0);
  }
  // The proxy text is allocated for the caller to release with GlobalFree, and an empty one
  // answers null; with no staged default the call fails with ERROR_FILE_NOT_FOUND.
  proxyInfo->dwAccessType = state.network.defaultProxy->first;
  const std::u16string& proxy = state.network.defaultProxy->second;
  proxyInfo->lpszProxy = proxy.empty() ? nullptr : AllocateText(proxy);
  proxyInfo->lpszProxyBypass = nullptr;
  return 1;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig) {
  if (proxyConfig == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  *proxyConfig = {};
  HKEY user = nullptr;
  if (RegOpenCurrentUser(KEY_READ, &user) != static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return Fail<BOOL>(ERROR_FILE_NOT_FOUND, 0);
  }
  HKEY settings = nullptr;
  const LSTATUS opened =
      RegOpenKeyExW(user, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, KEY_READ, &settings);
  RegCloseKey(user);
  if (opened != static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return Fail<BOOL>(ERROR_FILE_NOT_FOUND, 0);
  }
  // A missing value or one of another type reads as 0 here and as null in readText; ProxyServer
  // and ProxyOverride are read only when ProxyEnable is nonzero.
  auto readNumber = [&](LPCWSTR name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    if (RegQueryValueExW(settings, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0 ||
        type != REG_DWORD) {
      return DWORD{0};
    }
    return value;
  };
  auto readText = [&](LPCWSTR name) -> LPWSTR {
    char16_t buffer[1024] = {};
    // One unit is held back so the buffer stays NUL-terminated even when a value fills it; any
    // failed read answers null.
    DWORD size = sizeof(buffer) - sizeof(char16_t);
    DWORD type = 0;
    if (RegQueryValueExW(settings, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != 0 ||
        type != REG_SZ || buffer[0] == u'\0') {
      return nullptr;
    }
    return AllocateText(buffer);
  };
  proxyConfig->fAutoDetect = readNumber(u"AutoDetect") != 0 ? 1 : 0;
  proxyConfig->lpszAutoConfigUrl = readText(u"AutoConfigURL");
  if (readNumber(u"ProxyEnable") != 0) {
    proxyConfig->lpszProxy = readText(u"ProxyServer");
    proxyConfig->lpszProxyBypass = readText(u"ProxyOverride");
  }
  RegCloseKey(settings);
  return 1;
}

BOOL WinHttpDetectAutoProxyConfigUrl(DWORD autoDetectFlags, LPWSTR* autoConfigUrl) {
  if (autoConfigUrl == nullptr || autoDetectFlags == 0) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  HttpState& state = State();
  std::lock_guard guard(state.lock);
  // Answers the model's detected auto-config URL, allocated for GlobalFree; without one, the
  // output is set to null before failing.
  if (!state.network.detectedAutoConfigUrl) {
    *autoConfigUrl = nullptr;
    return Fail<BOOL>(ERROR_WINHTTP_AUTODETECTION_FAILED, 0);
  }
  *autoConfigUrl = AllocateText(*state.network.detectedAutoConfigUrl);
  return 1;
}

BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* proxyInfo) {
  if (Find<Session>(session) == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
  }
  if (url == nullptr || options == nullptr || proxyInfo == nullptr) {
    return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  HttpState& state = State();
  std::lock_guard guard(state.lock);
  std::u16string scriptUrl;
  // No script runs: an explicit config URL wins over the detected one, and its answer is looked up
  // in the model's autoConfigResults, where an empty answer means direct.
  if ((options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0 && options->lpszAutoConfigUrl != nullptr) {
    scriptUrl = options->lpszAutoConfigUrl;
  } else if ((options->dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) != 0 && state.network.detectedAutoConfigUrl) {
    scriptUrl = *state.network.detectedAutoConfigUrl;
  } else {
    return Fail<BOOL>(ERROR_WINHTTP_AUTODETECTION_FAILED, 0);
  }
  auto found = state.network.autoConfigResults.find(scriptUrl);
  if (found == state.network.autoConfigResults.end()) {
    return Fail<BOOL>(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, 0);
  }
  proxyInfo->dwAccessType = found->second.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  proxyInfo->lpszProxy = found->second.empty() ? nullptr : AllocateText(found->second);
  proxyInfo->lpszProxyBypass = nullptr;
  return 1;
}

// Releases text from AllocateText and always answers nullptr, meaning success.
HLOCAL GlobalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

HttpNetworkModel SetHttpNetwork(HttpNetworkModel model) {
  HttpState& state = State();
  std::lock_guard guard(state.lock);
  // Installs `model` and answers the one it replaces; sessions already open keep the default proxy
  // they copied.
  std::swap(state.network, model);
  return model;
}

}  // namespace Vexo::Os
