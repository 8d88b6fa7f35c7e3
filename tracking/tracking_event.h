// The tracking event: named values (results, numbers, parameters) with the
// installation's basic facts from the kit, sent as one tracking request; the
// request that carries them through the factory; and the operating-system
// facts the event adds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tracking/http_records.h"

namespace Vexo::Tracking {

class CCommsWrapperUtil;

using NamedValues = std::vector<std::pair<std::u16string, std::u16string>>;

class TrackingEvent {
 public:
  explicit TrackingEvent(std::u16string eventId);
  virtual ~TrackingEvent() = default;

  void AddParameter(std::u16string name, std::u16string value);
  void AddTypedValue(std::u16string name, uint32_t value);
  void AddResult(std::u16string name, bool ok);

  // Reads the basic fields and the proxy from a kit context of its own.
  // Throws the kit context's errors.
  bool FillFromKit();
  bool SendWithOsFacts();
  // True when the server answered with a 2xx status.
  bool Send();

  // The pairs Send hands to the request, in order.
  NamedValues Pairs() const;

 protected:
  std::u16string m_trackingUrl;
  std::u16string m_eventType;
  std::u16string m_eventIdName;

 private:
  std::vector<std::pair<std::u16string, bool>> m_results;
  std::vector<std::pair<std::u16string, uint32_t>> m_numbers;
  NamedValues m_parameters;
  std::u16string m_eventId;
  uint32_t m_svtid = 0;
  uint32_t m_spid = 0;
  uint32_t m_cid = 0;
  std::u16string m_v;
  std::u16string m_muid = u"00000000-0000-0000-0000-000000000000";
  std::u16string m_proxyServer;
  std::u16string m_proxyUser;
  std::u16string m_proxyPassword;
};

// The one kind of event the program sends.
class AgentTrackingEvent : public TrackingEvent {
 public:
  AgentTrackingEvent();
};

inline constexpr char16_t kAgentEventId[] = u"f210726";
inline constexpr char16_t kAgentTrackingPath[] = u"/track/f2703/details.html";
inline constexpr char16_t kDefaultTrackingPath[] = u"/track/campaign/details.html";

// "http://<tracking server>" + path; empty when no server is set.
std::u16string TrackingUrlOf(std::u16string_view path);

class TrackingRequest {
 public:
  explicit TrackingRequest(CCommsWrapperUtil& factory);

  void SetUrl(const char16_t* url);
  void SetSpid(uint32_t value);
  void SetSvtid(uint32_t value);
  void SetCid(uint32_t value);
  void SetV(const char16_t* value);
  void SetEventType(const char16_t* value);
  void SetMuid(const char16_t* value);
  // A non-empty server replaces the proxy record, an empty one drops it, a
  // missing one changes nothing. The record points at the caller's texts.
  void SetProxy(const char16_t* server, const char16_t* user, const char16_t* password);
  bool Send(const NamedValues& pairs);

 private:
  CCommsWrapperUtil& m_factory;
  std::u16string m_url;
  std::optional<SimpleProxyRecord> m_proxy;
  std::u16string m_spid;
  std::u16string m_v;
  std::u16string m_svtid;
  std::u16string m_eventType;
  std::u16string m_cid;
  std::u16string m_muid;
};

struct OsFacts {
  bool is64Bit = false;
  std::u16string name;
  bool homeEdition = false;
  std::u16string servicePack;
};

bool CollectOsFacts(OsFacts& facts);

}  // namespace Vexo::Tracking
