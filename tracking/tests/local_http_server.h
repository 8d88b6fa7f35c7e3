// A small HTTP/1.1 server on 127.0.0.1 for the tests: it records every
// request that arrives and answers from a script (status, headers, body, or
// a slow answer, a closed connection, a body cut short). Plain HTTP, or TLS
// with a certificate it makes for 127.0.0.1 (CertificateFile() gives it to
// the client to trust). Every loop is bounded by a stop flag and poll
// time-outs; the destructor stops and joins the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Vexo::Tracking::Testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

struct ScriptedAnswer {
  enum class Kind {
    // clang-format off
    Respond,      // status, headers and body
    Close,        // close the connection without answering
    Stall,        // never answer (until the client gives up or the server stops)
    CutBody,      // announce the body's length, send half of it and close
    // clang-format on
  };
  Kind kind = Kind::Respond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  static ScriptedAnswer Status(int status, std::string body = {}) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
  }
  ScriptedAnswer& With(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

class LocalHttpServer {
 public:
  enum class Security { Plain, Tls };
  explicit LocalHttpServer(Security security = Security::Plain);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  uint16_t Port() const { return m_port; }
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  std::u16string HostPort16() const;
  // The PEM certificate a client must trust (TLS only).
  const std::filesystem::path& CertificateFile() const { return m_certificateFile; }

  // Answers, one per request in arrival order; once they are used up every
  // request gets "200 OK" with an empty body.
  void Script(std::vector<ScriptedAnswer> answers);
  std::vector<RecordedRequest> Requests() const;

 private:
  void Run();
  void Serve(int socket);

  Security m_security;
  int m_listener = -1;
  uint16_t m_port = 0;
  std::filesystem::path m_certificateFile;
  void* m_tls = nullptr;  // SSL_CTX
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::deque<ScriptedAnswer> m_script;
  std::vector<RecordedRequest> m_requests;
  std::thread m_thread;
};

}  // namespace Vexo::Tracking::Testing
