/*
 * Builds event-tracking requests as a base URL plus a query made from a sorted map of named
 * values. Caller parameters and internal ones whose names start with an underscore share that map.
 * SetInternalParameters adds a GUID, the UTC time and a send count as flags ask, and GetResource
 * turns the map into percent-encoded text. Send makes that text into a one-off GET whose
 * User-Agent is the basic data, while GetTrackingURL copies the text, with the basic data added as
 * "_pi", into a caller buffer.
 */
#include "tracking/event_tracking_request.h"

#include <cstdio>
#include <cstring>

#include "platform/os/guid.h"
#include "platform/os/system_time.h"
#include "tracking/http_client.h"
#include "tracking/query_encoding.h"
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {
namespace {

// Each byte becomes the code unit of the same value; the callers pass only ASCII digits, letters
// and hyphens.
std::u16string Widen(const char* text) { return std::u16string(text, text + std::strlen(text)); }

std::u16string EventTrackingRequestTextOrEmpty(const char16_t* text) {
  return text != nullptr ? std::u16string(text) : std::u16string();
}

}  // namespace

CEventTrackingRequest::CEventTrackingRequest(std::u16string trackingUrl) : m_trackingUrl(std::move(trackingUrl)) {}

bool CEventTrackingRequest::SetBasicEventData(const char16_t* spid, const char16_t* v, const char16_t* svtid,
                                              const char16_t* muid, const char16_t* cid, const char16_t* eventType) {
  TraceScope scope("CEventTrackingRequest::SetBasicEventData");
  // Null parts become empty, and the order is SPID, V, SVTID, CID, MUID, whatever the argument
  // order. With only spid "a" the text is "SPID=a;V=;SVTID=;CID=;MUID=", 27 characters.
  std::u16string basic = u"SPID=" + EventTrackingRequestTextOrEmpty(spid) + u";V=" +
                         EventTrackingRequestTextOrEmpty(v) + u";SVTID=" + EventTrackingRequestTextOrEmpty(svtid) +
                         u";CID=" + EventTrackingRequestTextOrEmpty(cid) + u";MUID=" +
                         EventTrackingRequestTextOrEmpty(muid);
  if (basic.size() > kMaxBasicData) {
    TraceError("the basic data has {} characters, more than {}", basic.size(), kMaxBasicData);
    return false;
  }
  m_basicData = std::move(basic);
  // The event type is kept as the internal "_et" parameter; a null type stores an empty value,
  // which GetResource then leaves out.
  return AddCustomParameter(u"_et", eventType);
}

bool CEventTrackingRequest::AddCustomParameter(const char16_t* name, const char16_t* value) {
  TraceScope scope("CEventTrackingRequest::AddCustomParameter");
  // A repeated name overwrites its earlier value, and a null name maps to the empty key, which
  // never appears in the query.
  m_parameters[EventTrackingRequestTextOrEmpty(name)] = EventTrackingRequestTextOrEmpty(value);
  return true;
}

bool CEventTrackingRequest::ClearCustomParameters() {
  TraceScope scope("CEventTrackingRequest::ClearCustomParameters");
  // Only names starting with an underscore survive, so "_et", "_ei", "_lt", "_es" and "_pi" stay,
  // while caller parameters and an empty name go.
  std::erase_if(m_parameters, [](const auto& entry) { return entry.first.empty() || entry.first.front() != u'_'; });
  return true;
}

bool CEventTrackingRequest::SetProxySettingsList(CProxySettingsList* list) {
  TraceScope scope("CEventTrackingRequest::SetProxySettingsList");
  m_proxyList = list;
  return true;
}

void CEventTrackingRequest::SetInternalParameters(uint32_t flags) {
  if ((flags & kInternalEventId) != 0) {
    Os::GUID guid{};
    Os::CoCreateGuid(&guid);
    char text[40];
    // The GUID prints as 36 uppercase hex digits and hyphens in 8-4-4-4-12 groups, which fits the
    // 40-byte buffer with its NUL.
    std::snprintf(text, sizeof(text), "%08X-%04hX-%04hX-%02hX%02hX-%02hX%02hX%02hX%02hX%02hX%02hX",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, static_cast<unsigned short>(guid.Data4[0]),
                  static_cast<unsigned short>(guid.Data4[1]), static_cast<unsigned short>(guid.Data4[2]),
                  static_cast<unsigned short>(guid.Data4[3]), static_cast<unsigned short>(guid.Data4[4]),
                  static_cast<unsigned short>(guid.Data4[5]), static_cast<unsigned short>(guid.Data4[6]),
                  static_cast<unsigned short>(guid.Data4[7]));
    m_parameters[u"_ei"] = Widen(text);
  }
  if ((flags & kInternalLocalTime) != 0) {
    Os::SYSTEMTIME now{};
    Os::GetSystemTime(&now);
    char text[32];
    // The time is UTC and prints as 14 digits: year, month, day, hour, minute, second.
    std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    m_parameters[u"_lt"] = Widen(text);
  }
  if ((flags & kInternalSendCount) != 0) {
    // The atomic pre-increment makes the first counted send report 1, and each call with this flag
    // advances the counter even if the send later fails.
    const uint32_t count = ++m_sendCounter;
    m_parameters[u"_es"] = Widen(std::to_string(static_cast<int32_t>(count)).c_str());
  }
}

void CEventTrackingRequest::GetResource(std::u16string& out, uint32_t flags) {
  std::u16string pi;
  if ((flags & kResourceWithBasicData) != 0) {
    // Each '=' becomes ':', so "SPID=a;V=" appears as "SPID:a;V:", and at most kMaxPi characters
    // are taken.
    pi = m_basicData.substr(0, kMaxPi);
    for (char16_t& unit : pi) {
      if (unit == u'=') {
        unit = u':';
      }
    }
  }
  // "_pi" is always written, but without the flag its value is empty and the loop below skips it,
  // so Send's query carries no "_pi".
  m_parameters[u"_pi"] = pi;
  out = m_trackingUrl + u"?";
  bool first = true;
  // The map keeps names sorted, so parameters appear in name order; with none left, the result is
  // the URL followed by a bare "?".
  for (const auto& [name, value] : m_parameters) {
    if (name.empty() || value.empty()) {
      continue;
    }
    if (!first) {
      out += u'&';
    }
    first = false;
    out += PercentEncode(name);
    out += u'=';
    out += PercentEncode(value);
  }
}

bool CEventTrackingRequest::Send(const SimpleProxyRecord* proxy, uint32_t flags) {
  TraceScope scope("CEventTrackingRequest::Send");
  SetInternalParameters(flags);
  std::u16string resource;
  GetResource(resource, 0);
  // The basic data is passed as the user agent, and the query text becomes the request URL.
  HttpRequestContext* request = LHW__CreateRequestEx(m_basicData.c_str(), resource.c_str(), u"GET", 0);
  if (request == nullptr) {
    TraceError("the tracking request could not be made");
    return false;
  }
  bool sent = true;
  // A proxy that cannot be applied skips the send, but the request is still closed below.
  if (proxy != nullptr && !LHW__SetProxySettings(request, proxy)) {
    TraceError("the proxy could not be applied ({})", LHW__GetLastError(request));
    sent = false;
  }
  uint32_t status = 0;
  if (sent) {
    sent = LHW__SendRequest(request, nullptr, nullptr, 0) && LHW__WaitForRequest(request, &status, nullptr);
    if (!sent) {
      TraceError("the tracking request failed with {}", LHW__GetLastError(request));
    } else {
      TraceInformation("the tracking server answered {}", status);
    }
  }
  LHW__CloseRequest(request);
  // A completed request counts as sent only with a 2xx status, so a 500 answer returns false after
  // being traced.
  return sent && status / 100 == 2;
}

bool CEventTrackingRequest::GetTrackingURL(uint32_t flags, char16_t* buffer, uint32_t* size) {
  TraceScope scope("CEventTrackingRequest::GetTrackingURL");
  SetInternalParameters(flags);
  std::u16string text;
  GetResource(text, kResourceWithBasicData);
  // The internal parameters are updated before this check, so a null size still advances the send
  // counter.
  if (size == nullptr) {
    return false;
  }
  // *size is in char16_t units, including the NUL: 50 characters of text need at least 51. On
  // return, *size holds 51 whether the copy happened or not.
  const bool fits = buffer != nullptr && *size > text.size();
  if (fits) {
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  }
  *size = static_cast<uint32_t>(text.size() + 1);
  return fits;
}

}  // namespace Vexo::Tracking
