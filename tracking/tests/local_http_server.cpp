/*
 * Runs a one-thread HTTP/1.1 test server on a loopback port that records each request and answers
 * from a queue of scripted answers. The constructor binds port 0 and reads back the port the
 * kernel chose. In TLS mode it also builds a context and writes its certificate to a temporary
 * file, then starts a thread in Run. Run polls the listener and hands each accepted socket to
 * Serve, which handles one connection at a time. ReadRequest parses a request from a Connection;
 * the request is appended and the next answer popped together under m_lock, then the answer is
 * written or acted out. The destructor sets m_stop, which the poll loops re-check every time-out,
 * and joins before releasing the listener, context and file.
 */
#include "tracking/tests/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace Vexo::Tracking::Testing {
namespace {

using Clock = std::chrono::steady_clock;
// A connection that stays silent this long is dropped.
constexpr auto kIdleLimit = std::chrono::seconds(10);
// Each poll waits at most this long, so a loop waiting in poll sees a set m_stop within about 50
// ms.
constexpr int kPollMs = 50;

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept.
std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes ownership of the socket and of the SSL object, which is null for plain HTTP; the
  // destructor releases both.
  Connection(int socket, SSL* tls) : m_socket(socket), m_tls(tls) {}
  // The TLS shutdown goes out before the socket is closed, since it still needs the descriptor.
  ~Connection() {
    if (m_tls != nullptr) {
      SSL_shutdown(m_tls);
      SSL_free(m_tls);
    }
    ::close(m_socket);
  }

  // Up to `size` bytes; 0 at the end or on error or stop.
  size_t Read(char* buffer, size_t size, const std::atomic<bool>& stop) {
    // The idle limit counts from the start of this call, so each Read may wait up to 10 seconds
    // for data.
    const auto start = Clock::now();
    while (!stop && Clock::now() - start < kIdleLimit) {
      // OpenSSL may already hold decrypted bytes that poll cannot see on the socket, so poll is
      // skipped while SSL_pending reports any.
      if (m_tls == nullptr || SSL_pending(m_tls) == 0) {
        pollfd entry{m_socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kPollMs);
        // A poll time-out only loops back to re-check the stop flag and the idle limit.
        if (ready == 0) {
          continue;
        }
        // A poll error ends the read as if the peer had closed.
        if (ready < 0) {
          return 0;
        }
      }
      if (m_tls != nullptr) {
        const int got = SSL_read(m_tls, buffer, static_cast<int>(size));
        if (got > 0) {
          return static_cast<size_t>(got);
        }
        const int error = SSL_get_error(m_tls, got);
        // WANT_READ means only part of a TLS record has arrived; the loop polls again for the rest
        // instead of failing.
        if (error == SSL_ERROR_WANT_READ) {
          continue;
        }
        return 0;
      }
      // On a plain socket, recv returning 0 (peer closed) or -1 (error) both become 0 for the
      // caller.
      const ssize_t got = ::recv(m_socket, buffer, size, 0);
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    // Reached when stop is set or the idle limit passes with no data.
    return 0;
  }

  // Loops because send and SSL_write may take only part of the data; a zero or negative result
  // returns false with the rest unsent.
  bool Write(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL makes a plain write to a closed peer fail with an error instead of raising
      // SIGPIPE.
      const ssize_t wrote = m_tls != nullptr
                                ? SSL_write(m_tls, data.data() + sent, static_cast<int>(data.size() - sent))
                                : ::send(m_socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) {
        return false;
      }
      sent += static_cast<size_t>(wrote);
    }
    return true;
  }

  // Waits until the peer closes or the server stops.
  void WaitForClose(const std::atomic<bool>& stop) {
    char buffer[256];
    // Incoming bytes are read and discarded; the loop ends when Read returns 0, which covers a
    // peer close, an error, the idle limit or stop.
    while (!stop && Read(buffer, sizeof(buffer), stop) != 0) {
    }
  }

 private:
  int m_socket;
  // Null for a plain connection; it selects between SSL_read/SSL_write and recv/send.
  SSL* m_tls;
};

// Parses one request from `pending` plus whatever Read delivers, leaving any bytes past this
// request's body in `pending` for the next call. Returns false if the connection ends before a
// full head or body arrives, or if the request line has fewer than two spaces. Only a
// Content-Length body is read; without that header the body is empty.
bool ReadRequest(Connection& connection, const std::atomic<bool>& stop, std::string& pending,
                 RecordedRequest& request) {
  // The head may already be complete from bytes left over after an earlier request.
  size_t headerEnd = pending.find("\r\n\r\n");
  char buffer[16384];
  while (headerEnd == std::string::npos) {
    const size_t got = connection.Read(buffer, sizeof(buffer), stop);
    if (got == 0) {
      return false;
    }
    pending.append(buffer, got);
    headerEnd = pending.find("\r\n\r\n");
  }
  const std::string head = pending.substr(0, headerEnd);
  // The head and its 4-byte blank line are dropped, so `pending` now starts at the body.
  pending.erase(0, headerEnd + 4);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  // The method ends at the first space and the target at the last, so "GET /a b HTTP/1.1" gives
  // target "/a b"; equal positions mean only one space.
  const size_t firstSpace = requestLine.find(' ');
  const size_t secondSpace = requestLine.rfind(' ');
  if (firstSpace == std::string::npos || secondSpace == firstSpace) {
    return false;
  }
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // Each pass takes the line after the previous CRLF; the last line has no CRLF because the head
  // was cut before the blank line, so it runs to the end of `head`.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    // A line without a colon is skipped rather than failing the request.
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    // Only leading spaces are trimmed; tabs and trailing spaces stay in the value.
    while (!value.empty() && value.front() == ' ') {
      value.erase(0, 1);
    }
    // Headers keep their order and duplicates, which Header and HeaderCount rely on.
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  const std::optional<std::string> length = request.Header("Content-Length");
  const size_t bodyLength = length ? std::stoul(*length) : 0;
  // Reads until the whole announced body is buffered: with Content-Length 7 and 3 bytes already
  // pending, at least one more read is needed.
  while (pending.size() < bodyLength) {
    const size_t got = connection.Read(buffer, sizeof(buffer), stop);
    if (got == 0) {
      return false;
    }
    pending.append(buffer, got);
  }
  request.body = pending.substr(0, bodyLength);
  pending.erase(0, bodyLength);
  return true;
}

// Statuses not listed fall back to the phrase "Status".
std::string ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// A key and a self-signed certificate for 127.0.0.1, written as PEM.
SSL_CTX* MakeTlsContext(const std::filesystem::path& certificateFile) {
  // The key and certificate are freed at the end, after the context has taken its own references.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (key == nullptr || certificate == nullptr) {
    throw std::runtime_error("cannot make a test certificate");
  }
  // Version value 2 means X.509 v3, which the extensions below require.
  X509_set_version(certificate, 2);
  // A random positive 31-bit serial, so certificates made by different servers differ.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(std::random_device()() & 0x7FFFFFFF));
  // Valid from an hour ago to a day ahead, so small clock differences do not make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509V3_CTX extensions;
  X509V3_set_ctx_nodb(&extensions);
  X509V3_set_ctx(&extensions, certificate, certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(certificate, key, EVP_sha256());
  // Only the certificate is written; the private key stays in memory.
  std::FILE* file = std::fopen(certificateFile.c_str(), "w");
  if (file == nullptr) {
    throw std::runtime_error("cannot write the test certificate");
  }
  PEM_write_X509(file, certificate);
  std::fclose(file);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so freeing the
  // local ones below leaves the context usable.
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

}  // namespace

// Compares without regard to case and returns the first match in arrival order, so a repeated
// header reports its first value.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (Lower(key) == Lower(std::string(name))) {
      return value;
    }
  }
  return std::nullopt;
}

// Counts every header of that name in any case, so tests can tell a missing header from a repeated
// one.
size_t RecordedRequest::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& header : headers) {
    count += Lower(header.first) == Lower(std::string(name)) ? 1 : 0;
  }
  return count;
}

// Binding to port 0 lets the kernel choose a free port; getsockname then writes it back into
// `address`, which is why `length` is passed.
LocalHttpServer::LocalHttpServer(Security security) : m_security(security) {
  m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(m_listener, 16) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the test server cannot listen");
  }
  m_port = ntohs(address.sin_port);
  if (m_security == Security::Tls) {
    // The file name carries the process id and port, so servers in one process or in parallel test
    // processes do not overwrite each other's certificate.
    m_certificateFile = std::filesystem::temp_directory_path() /
                        ("vexo_tracking_cert_" + std::to_string(::getpid()) + "_" + std::to_string(m_port) + ".pem");
    m_tls = MakeTlsContext(m_certificateFile);
  }
  // The thread starts last, after m_listener and m_tls are set, because Run and Serve read both.
  m_thread = std::thread([this] { Run(); });
}

LocalHttpServer::~LocalHttpServer() {
  // Stop is set before join so Run and any Serve in progress leave their loops; the listener and
  // context are released only after the thread is gone.
  m_stop = true;
  m_thread.join();
  ::close(m_listener);
  if (m_tls != nullptr) {
    SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
    std::error_code ignored;
    std::filesystem::remove(m_certificateFile, ignored);
  }
}

std::string LocalHttpServer::HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

// Widens each byte to a char16_t, which is exact because the text is only ASCII digits, dots and a
// colon.
std::u16string LocalHttpServer::HostPort16() const {
  const std::string text = HostPort();
  return std::u16string(text.begin(), text.end());
}

// Replaces any answers still queued rather than appending to them.
void LocalHttpServer::Script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard guard(m_lock);
  m_script.assign(answers.begin(), answers.end());
}

// Returns a copy made under the lock, so callers can read it while the server thread keeps
// recording.
std::vector<RecordedRequest> LocalHttpServer::Requests() const {
  std::lock_guard guard(m_lock);
  return m_requests;
}

// Serve runs on this thread, so a second client waits in the listen backlog until the first
// connection ends.
void LocalHttpServer::Run() {
  while (!m_stop) {
    pollfd entry{m_listener, POLLIN, 0};
    // Time-outs and poll errors both just loop back to check m_stop.
    if (::poll(&entry, 1, kPollMs) <= 0) {
      continue;
    }
    const int socket = ::accept(m_listener, nullptr, nullptr);
    if (socket >= 0) {
      Serve(socket);
    }
  }
}

void LocalHttpServer::Serve(int socket) {
  SSL* tls = nullptr;
  if (m_tls != nullptr) {
    tls = SSL_new(static_cast<SSL_CTX*>(m_tls));
    SSL_set_fd(tls, socket);
    // A failed handshake frees the SSL object and closes the socket here, since no Connection owns
    // them yet.
    if (SSL_accept(tls) <= 0) {
      SSL_free(tls);
      ::close(socket);
      return;
    }
  }
  // From here on the Connection destructor shuts TLS down and closes the socket on every return.
  Connection connection(socket, tls);
  std::string pending;
  // Every answer kind returns, so each connection serves one request.
  while (!m_stop) {
    RecordedRequest request;
    if (!ReadRequest(connection, m_stop, pending, request)) {
      return;
    }
    // A default answer is Respond with 200 and an empty body, used once the script is empty.
    ScriptedAnswer answer;
    {
      std::lock_guard guard(m_lock);
      // The request is recorded before the answer is chosen, so requests answered by Close or
      // Stall still appear in Requests().
      m_requests.push_back(request);
      if (!m_script.empty()) {
        answer = m_script.front();
        m_script.pop_front();
      }
    }
    switch (answer.kind) {
      case ScriptedAnswer::Kind::Close:
        return;
      case ScriptedAnswer::Kind::Stall:
        // Stall reads without answering until the client closes, the 10-second idle limit passes
        // or the server stops.
        connection.WaitForClose(m_stop);
        return;
      case ScriptedAnswer::Kind::Respond:
      case ScriptedAnswer::Kind::CutBody: {
        std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + ReasonOf(answer.status) + "\r\n";
        bool hasDate = false;
        for (const auto& [name, value] : answer.headers) {
          text += name + ": " + value + "\r\n";
          hasDate = hasDate || Lower(name) == "date";
        }
        // The fixed Date is added only when the script gave none, so a scripted Date is never sent
        // twice.
        if (!hasDate) {
          text += "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
        }
        // One request per connection, so that a client that keeps an idle
        // connection open never holds up the next one.
        text += "Connection: close\r\n";
        // Content-Length always announces the full body, even for CutBody.
        text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
        if (answer.kind == ScriptedAnswer::Kind::CutBody) {
          // CutBody sends only the first half, e.g. 5,000 of 10,000 bytes, then returns and
          // closes, so the client sees the connection end short of the announced length.
          text += answer.body.substr(0, answer.body.size() / 2);
          connection.Write(text);
          return;
        }
        text += answer.body;
        connection.Write(text);
        return;
      }
    }
  }
}

}  // namespace Vexo::Tracking::Testing
