/*
 * Proxy entries own copies of their texts and a token handle, and a list keeps them in insertion
 * order, rejects duplicates and hands them out through an index. Every Add either stores the new
 * entry or drops it; a dropped entry's token is closed by its destructor, or by AddProxy and
 * AddAutoConfigUrl themselves when the server or URL is missing. Discover appends what one
 * discovery mode finds, Next walks the entries, Reset rewinds without changing them and Clear
 * destroys them all, closing their tokens.
 */
#include "tracking/proxy_settings.h"

#include "platform/os/handles.h"
#include "platform/os/security.h"
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {
namespace {

// Shared by entries without token and tokens whose session cannot be read, so such entries compare
// equal.
constexpr uint32_t kNoSession = 0xFFFFFFFF;

std::u16string TextOrEmpty(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

uint32_t SessionOf(Os::HANDLE token) {
  if (token == nullptr) {
    return kNoSession;
  }
  Os::DWORD session = 0;
  Os::DWORD length = 0;
  if (!Os::GetTokenInformation(token, Os::TokenSessionId, &session, sizeof(session), &length)) {
    return kNoSession;
  }
  return session;
}

}  // namespace

// Texts are copied, so the caller's buffers may go; the token is taken as it is, not duplicated.
CProxySettings::CProxySettings(uint32_t kind, const char16_t* server, const char16_t* user, const char16_t* password,
                               Os::HANDLE token, const char16_t* autoConfigUrl)
    : m_kind(kind),
      m_server(TextOrEmpty(server)),
      m_user(TextOrEmpty(user)),
      m_password(TextOrEmpty(password)),
      m_autoConfigUrl(TextOrEmpty(autoConfigUrl)),
      m_token(token) {}

CProxySettings::~CProxySettings() { CloseToken(); }

// Afterwards the entry equals a direct one without token; a second call finds the handle null.
bool CProxySettings::CloseToken() {
  TraceScope scope("CProxySettings::CloseToken");
  m_kind = kProxyDirect;
  m_server.clear();
  m_user.clear();
  m_password.clear();
  m_autoConfigUrl.clear();
  if (m_token != nullptr) {
    Os::CloseHandle(m_token);
    m_token = nullptr;
  }
  return true;
}

// Tokens count by session id, not handle: two duplicates of one user's token for the same server
// are one entry.
bool CProxySettings::Equals(const CProxySettings& other) const {
  return m_kind == other.m_kind && m_server == other.m_server && m_user == other.m_user &&
         m_password == other.m_password && m_autoConfigUrl == other.m_autoConfigUrl &&
         SessionOf(m_token) == SessionOf(other.m_token);
}

CProxySettingsList::~CProxySettingsList() { Clear(); }

// Compares against every stored entry, so each add costs one pass over the list.
bool CProxySettingsList::Add(std::unique_ptr<CProxySettings> entry) {
  for (const auto& existing : m_entries) {
    if (existing->Equals(*entry)) {
      return false;  // the new entry closes its token as it goes
    }
  }
  m_entries.push_back(std::move(entry));
  return true;
}

bool CProxySettingsList::AddDirect() {
  TraceScope scope("CProxySettingsList::AddDirect");
  return Add(std::make_unique<CProxySettings>(kProxyDirect, nullptr, nullptr, nullptr, nullptr, nullptr));
}

bool CProxySettingsList::AddProxy(const char16_t* server, const char16_t* user, const char16_t* password,
                                  Os::HANDLE token) {
  TraceScope scope("CProxySettingsList::AddProxy");
  if (server == nullptr || *server == u'\0') {
    if (token != nullptr) {
      Os::CloseHandle(token);
    }
    return false;
  }
  return Add(std::make_unique<CProxySettings>(kProxyNamed, server, user, password, token, nullptr));
}

bool CProxySettingsList::AddAutoConfigUrl(const char16_t* url, const char16_t* user, const char16_t* password,
                                          Os::HANDLE token) {
  TraceScope scope("CProxySettingsList::AddAutoConfigUrl");
  if (url == nullptr || *url == u'\0') {
    if (token != nullptr) {
      Os::CloseHandle(token);
    }
    return false;
  }
  return Add(std::make_unique<CProxySettings>(kProxyAutoConfig, nullptr, user, password, token, url));
}

// Unknown modes do nothing; the result is always true, even when nothing was found.
bool CProxySettingsList::Discover(uint32_t mode) {
  TraceScope scope("CProxySettingsList::Discover");
  switch (mode) {
    case kDiscoverDefault:
      DiscoverDefault();
      break;
    case kDiscoverUsers:
      DiscoverUsers();
      break;
    case kDiscoverAutoDetect:
      DiscoverAutoDetect();
      break;
    default:
      break;
  }
  return true;
}

bool CProxySettingsList::Clear() {
  TraceScope scope("CProxySettingsList::Clear");
  m_entries.clear();
  m_index = 0;
  return true;
}

bool CProxySettingsList::Reset() {
  TraceScope scope("CProxySettingsList::Reset");
  m_index = 0;
  return true;
}

// The pointer stays owned by the list and is valid until Clear or destruction.
CProxySettings* CProxySettingsList::Next() {
  TraceScope scope("CProxySettingsList::Next");
  if (m_index >= m_entries.size()) {
    return nullptr;
  }
  return m_entries[m_index++].get();
}

// Only traces; the index is unchanged.
bool CProxySettingsList::End() {
  TraceScope scope("CProxySettingsList::End");
  return true;
}

}  // namespace Vexo::Tracking
