// The tracking request: named values kept sorted by name, the internal
// parameters of a send ("_ei", "_lt", "_es"), the query text and one plain
// GET through the HTTP client library with the basic data as its User-Agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "tracking/http_records.h"

namespace Vexo::Tracking {

class CProxySettingsList;

// Internal-parameter flags.
inline constexpr uint32_t kInternalEventId = 0x1;          // "_ei": a new GUID
inline constexpr uint32_t kInternalLocalTime = 0x2;        // "_lt": the UTC time
inline constexpr uint32_t kInternalSendCount = 0x4;        // "_es": the send counter
inline constexpr uint32_t kResourceWithBasicData = 0x400;  // "_pi" in the resource

// The longest basic-data text and "_pi" value, in characters.
inline constexpr size_t kMaxBasicData = 511;
inline constexpr size_t kMaxPi = 2047;

class CEventTrackingRequest {
 public:
  explicit CEventTrackingRequest(std::u16string trackingUrl);
  virtual ~CEventTrackingRequest() = default;

  // False (nothing changed) when the basic data would be longer than its limit.
  virtual bool SetBasicEventData(const char16_t* spid, const char16_t* v, const char16_t* svtid, const char16_t* muid,
                                 const char16_t* cid, const char16_t* eventType);
  virtual bool AddCustomParameter(const char16_t* name, const char16_t* value);
  virtual bool ClearCustomParameters();
  virtual bool SetProxySettingsList(CProxySettingsList* list);
  virtual bool Send(const SimpleProxyRecord* proxy, uint32_t flags);
  virtual bool GetTrackingURL(uint32_t flags, char16_t* buffer, uint32_t* size);

  // The URL with its query; names and values are percent-encoded.
  void GetResource(std::u16string& out, uint32_t flags);
  void SetInternalParameters(uint32_t flags);

  const std::u16string& BasicData() const { return m_basicData; }

 private:
  std::map<std::u16string, std::u16string> m_parameters;
  std::u16string m_basicData;
  std::u16string m_trackingUrl;
  std::atomic<uint32_t> m_sendCounter{0};
  CProxySettingsList* m_proxyList = nullptr;
};

}  // namespace Vexo::Tracking
