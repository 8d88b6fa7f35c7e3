// Proxy entries and ordered, duplicate-free lists of them, filled by hand or
// by discovery (the machine's WinHTTP default, the browser configuration of
// the logged-on users, automatic discovery of an auto-configuration URL).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/win_types.h"
#include "tracking/http_records.h"

namespace Vexo::Tracking {

// Discovery modes.
inline constexpr uint32_t kDiscoverDefault = 1;
inline constexpr uint32_t kDiscoverUsers = 2;
inline constexpr uint32_t kDiscoverAutoDetect = 3;

class CProxySettings {
 public:
  // Missing texts are stored empty; the token is owned from now on.
  CProxySettings(uint32_t kind, const char16_t* server, const char16_t* user, const char16_t* password,
                 Os::HANDLE token, const char16_t* autoConfigUrl);
  virtual ~CProxySettings();
  CProxySettings(const CProxySettings&) = delete;
  CProxySettings& operator=(const CProxySettings&) = delete;

  virtual uint32_t GetKind() const { return m_kind; }
  virtual const std::u16string& GetServer() const { return m_server; }
  virtual const std::u16string& GetUser() const { return m_user; }
  virtual const std::u16string& GetPassword() const { return m_password; }
  virtual const std::u16string& GetAutoConfigUrl() const { return m_autoConfigUrl; }
  virtual Os::HANDLE GetToken() const { return m_token; }
  // Kind 0, texts emptied, token closed.
  virtual bool CloseToken();
  // Same kind and texts, and tokens of one logon session (no token counts as
  // session 0xFFFFFFFF).
  virtual bool Equals(const CProxySettings& other) const;

 private:
  uint32_t m_kind;
  std::u16string m_server;
  std::u16string m_user;
  std::u16string m_password;
  std::u16string m_autoConfigUrl;
  Os::HANDLE m_token;
};

class CProxySettingsList {
 public:
  CProxySettingsList() = default;
  virtual ~CProxySettingsList();
  CProxySettingsList(const CProxySettingsList&) = delete;
  CProxySettingsList& operator=(const CProxySettingsList&) = delete;

  // Each Add answers false (and drops the new entry, closing its token) for
  // a duplicate of an entry in the list or a missing server or URL.
  virtual bool AddDirect();
  virtual bool AddProxy(const char16_t* server, const char16_t* user, const char16_t* password, Os::HANDLE token);
  virtual bool AddAutoConfigUrl(const char16_t* url, const char16_t* user, const char16_t* password, Os::HANDLE token);
  virtual bool Discover(uint32_t mode);
  virtual bool Clear();
  virtual bool Reset();
  // The entry at the iteration index (which then moves on), or null.
  virtual CProxySettings* Next();
  virtual bool End();

  size_t Count() const { return m_entries.size(); }

 private:
  bool Add(std::unique_ptr<CProxySettings> entry);
  void DiscoverDefault();
  void DiscoverUsers();
  void DiscoverAutoDetect();

  uint32_t m_index = 0;
  std::vector<std::unique_ptr<CProxySettings>> m_entries;
};

// The interactive users, one per running shell process: the session id and
// an owned primary token.
struct UserTokenEntry {
  uint32_t sessionId = 0;
  Os::HANDLE token = nullptr;
  bool setSession = false;
};

// Empties the list (closing its tokens) and fills it.
void FindInteractiveUserTokens(std::vector<UserTokenEntry>& list);
void CloseUserTokens(std::vector<UserTokenEntry>& list);
// A new primary token of the entry's user, in its session; null on failure.
Os::HANDLE DuplicateUserToken(const UserTokenEntry& entry);

}  // namespace Vexo::Tracking
