/*
 * Builds tracking events and sends them. A TrackingEvent collects results, numbers and text
 * parameters, reads its basic fields and its proxy from a kit context in FillFromKit, and in Send
 * copies all of them into a TrackingRequest. The TrackingRequest hands them to a
 * CEventTrackingRequest that the comms factory makes and destroys. Every URL is built from the
 * host held in the tracking settings, so an unset host leaves the URL empty and no request is
 * made. CollectOsFacts reads the product name and service pack from the registry and works out the
 * edition and architecture flags that SendWithOsFacts adds.
 */
#include "tracking/tracking_event.h"

#include <algorithm>

#include "platform/os/processes.h"
#include "platform/os/registry.h"
#include "platform/os/system_info.h"
#include "tracking/comms_wrapper.h"
#include "tracking/tracking_settings.h"
#include "tracking/tracking_trace.h"
#include "tracking/zrk_config_wrapper.h"

namespace Vexo::Tracking {
namespace {

// The flags TrackingRequest::Send passes with each request it sends.
constexpr uint32_t kAgentSendFlags = kInternalEventId | kInternalLocalTime | kInternalSendCount;
constexpr Os::WORD kVerSuitePersonal = 0x0200;
constexpr Os::WORD kMachineIa64 = 0x0200;
constexpr Os::DWORD kOsTextBufferBytes = 2048;

// Widens the ASCII digits that std::to_string gives into UTF-16, one character at a time.
std::u16string Decimal(uint64_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Reads the bits as a signed 32-bit value, so 4294967295 becomes "-1" while 5 stays "5".
std::u16string SignedDecimal(uint32_t value) {
  const std::string text = std::to_string(static_cast<int32_t>(value));
  return std::u16string(text.begin(), text.end());
}

// Reads a string registry value into out and turns its spaces into underscores, so "A B C" gives
// "A_B_C". Answers false, leaving out unchanged, when the query fails or the value is neither
// REG_SZ nor REG_EXPAND_SZ.
bool ReadOsText(Os::HKEY key, const char16_t* name, std::u16string& out) {
  char16_t buffer[kOsTextBufferBytes / sizeof(char16_t) + 1] = {};
  Os::DWORD size = kOsTextBufferBytes;
  Os::DWORD type = 0;
  if (Os::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<Os::BYTE*>(buffer), &size) != 0 ||
      (type != Os::REG_SZ && type != Os::REG_EXPAND_SZ)) {
    return false;
  }
  out = buffer;  // the buffer keeps a NUL after the largest value
  std::replace(out.begin(), out.end(), u' ', u'_');
  return true;
}

}  // namespace

std::u16string TrackingUrlOf(std::u16string_view path) {
  const std::optional<std::u16string> host = TrackingServerHost();
  if (!host || host->empty()) {
    return {};
  }
  return u"http://" + *host + std::u16string(path);
}

TrackingEvent::TrackingEvent(std::u16string eventId) : m_eventId(std::move(eventId)) {}

void TrackingEvent::AddParameter(std::u16string name, std::u16string value) {
  m_parameters.emplace_back(std::move(name), std::move(value));
}

void TrackingEvent::AddTypedValue(std::u16string name, uint32_t value) {
  m_numbers.emplace_back(std::move(name), value);
}

void TrackingEvent::AddResult(std::u16string name, bool ok) { m_results.emplace_back(std::move(name), ok); }

// A read that fails leaves its field as it was, so kit properties that are not set keep the member
// defaults. A failing Open or value conversion throws instead, and the answer is always true.
bool TrackingEvent::FillFromKit() {
  TraceScope scope("TrackingEvent::FillFromKit");
  CZRKConfigWrapper kit;
  kit.Open();
  kit.GetPropertyText(kKitMuid, m_muid);
  kit.GetProperty(kKitCid, m_cid);
  kit.GetPropertyText(kKitVersion, m_v);
  kit.GetProperty(kKitSvtid, m_svtid);
  kit.GetProperty(kKitSpid, m_spid);
  kit.GetPropertyText(kKitProxyServer, m_proxyServer);
  kit.GetPropertyText(kKitProxyUser, m_proxyUser);
  kit.GetPropertyText(kKitProxyPassword, m_proxyPassword);
  kit.Close();
  return true;
}

// Sends even when the OS facts cannot be collected, only without the four OS pairs.
bool TrackingEvent::SendWithOsFacts() {
  TraceScope scope("TrackingEvent::SendWithOsFacts");
  FillFromKit();
  OsFacts facts;
  if (CollectOsFacts(facts)) {
    AddParameter(u"OSName", facts.name);
    AddTypedValue(u"OSHomeEdition", facts.homeEdition ? 1 : 0);
    AddTypedValue(u"OS64Bit", facts.is64Bit ? 1 : 0);
    AddParameter(u"OSServicePack", facts.servicePack);
  }
  return Send();
}

// The event id pair comes first, then the results as "OK" or "ERROR", the numbers as decimal text,
// and the parameters in the order they were added. For example, result ("A", false) and number
// ("N", 3) give (id name, id), ("A", "ERROR"), ("N", "3").
NamedValues TrackingEvent::Pairs() const {
  NamedValues pairs;
  pairs.emplace_back(m_eventIdName, m_eventId);
  for (const auto& [name, ok] : m_results) {
    pairs.emplace_back(name, ok ? u"OK" : u"ERROR");
  }
  for (const auto& [name, value] : m_numbers) {
    pairs.emplace_back(name, Decimal(value));
  }
  for (const auto& pair : m_parameters) {
    pairs.push_back(pair);
  }
  return pairs;
}

bool TrackingEvent::Send() {
  TraceScope scope("TrackingEvent::Send");
  // A new request is made for each send. Its URL starts as the default tracking path, and SetUrl
  // below replaces it only when the event URL is not empty.
  TrackingRequest request(CommsWrapperUtil());
  // An empty proxy server sends without a proxy. The proxy record points into this event's
  // strings, and they outlive the request made in this method.
  if (!m_proxyServer.empty()) {
    request.SetProxy(m_proxyServer.c_str(), m_proxyUser.c_str(), m_proxyPassword.c_str());
  }
  request.SetUrl(m_trackingUrl.c_str());
  request.SetCid(m_cid);
  request.SetSpid(m_spid);
  request.SetV(m_v.c_str());
  request.SetMuid(m_muid.c_str());
  request.SetSvtid(m_svtid);
  request.SetEventType(m_eventType.c_str());
  const NamedValues pairs = Pairs();
  if (pairs.empty()) {
    return false;
  }
  return request.Send(pairs);
}

AgentTrackingEvent::AgentTrackingEvent() : TrackingEvent(kAgentEventId) {
  m_trackingUrl = TrackingUrlOf(kAgentTrackingPath);
  m_eventType = u"1";
  m_eventIdName = u"PV";
}

TrackingRequest::TrackingRequest(CCommsWrapperUtil& factory)
    : m_factory(factory), m_url(TrackingUrlOf(kDefaultTrackingPath)) {}

// A null or empty URL keeps the current one.
void TrackingRequest::SetUrl(const char16_t* url) {
  if (url != nullptr && *url != u'\0') {
    m_url = url;
  }
}

// Numbers go out as signed decimal text, as made by SignedDecimal.
void TrackingRequest::SetSpid(uint32_t value) { m_spid = SignedDecimal(value); }

void TrackingRequest::SetSvtid(uint32_t value) { m_svtid = SignedDecimal(value); }

void TrackingRequest::SetCid(uint32_t value) { m_cid = SignedDecimal(value); }

void TrackingRequest::SetV(const char16_t* value) { m_v = value != nullptr ? value : u""; }

void TrackingRequest::SetEventType(const char16_t* value) { m_eventType = value != nullptr ? value : u""; }

void TrackingRequest::SetMuid(const char16_t* value) { m_muid = value != nullptr ? value : u""; }

// The record keeps the caller's pointers, so those texts must stay alive until the next Send.
void TrackingRequest::SetProxy(const char16_t* server, const char16_t* user, const char16_t* password) {
  if (server == nullptr) {
    return;
  }
  if (*server == u'\0') {
    m_proxy.reset();
    return;
  }
  SimpleProxyRecord record;
  record.server = server;
  record.user = user;
  record.password = password;
  m_proxy = record;
}

// Sends the basic data and the pairs as custom parameters. Answers false when the URL is empty,
// the factory makes no request, the basic data or any parameter is refused, or there are no pairs.
bool TrackingRequest::Send(const NamedValues& pairs) {
  TraceScope scope("TrackingRequest::Send");
  if (m_url.empty()) {
    TraceError("no tracking server is set: the event is not sent");
    return false;
  }
  CEventTrackingRequest* request = m_factory.CreateEventTrackingRequest(m_url.c_str());
  if (request == nullptr) {
    return false;
  }
  bool result = request->SetBasicEventData(m_spid.c_str(), m_v.c_str(), m_svtid.c_str(), m_muid.c_str(), m_cid.c_str(),
                                           m_eventType.c_str());
  if (result && !pairs.empty()) {
    // Clears the custom parameters first, so only these pairs go out.
    request->ClearCustomParameters();
    for (const auto& [name, value] : pairs) {
      if (!request->AddCustomParameter(name.c_str(), value.c_str())) {
        result = false;
        break;
      }
    }
    if (result) {
      // Passes a null proxy when none is set.
      result = request->Send(m_proxy ? &*m_proxy : nullptr, kAgentSendFlags);
    }
  } else {
    result = false;
  }
  // Every path that follows a successful creation reaches this line, so the request always goes
  // back to the factory that made it.
  m_factory.DestroyEventTrackingRequest(request);
  return result;
}

bool CollectOsFacts(OsFacts& facts) {
  // Clears the service pack first, so a missing CSDVersion leaves it empty. The name is not
  // cleared and keeps its old text when ProductName is missing.
  facts.servicePack.clear();
  Os::HKEY key = nullptr;
  // KEY_WOW64_64KEY reads the 64-bit registry view even from a 32-bit process.
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                        Os::KEY_READ | Os::KEY_WOW64_64KEY, &key) != 0) {
    return false;
  }
  const bool nameRead = ReadOsText(key, u"ProductName", facts.name);
  const bool servicePackRead = ReadOsText(key, u"CSDVersion", facts.servicePack);
  Os::RegCloseKey(key);
  // Fails only when neither text could be read; one of them is enough to go on.
  if (!nameRead && !servicePackRead) {
    return false;
  }
  Os::OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(Os::OSVERSIONINFOEXW);
  if (!Os::GetVersionExW(&version)) {
    return false;
  }
  // The home edition flag is set when the suite mask has the kVerSuitePersonal bit or the starter
  // metric is not zero.
  facts.homeEdition = (version.wSuiteMask & kVerSuitePersonal) != 0 || Os::GetSystemMetrics(Os::SM_STARTER) != 0;
  Os::USHORT processMachine = 0;
  Os::USHORT nativeMachine = 0;
  // Uses the native machine rather than this process's, so a 32-bit build on a 64-bit system still
  // reports 64-bit. A failing IsWow64Process2 gives false.
  facts.is64Bit = Os::IsWow64Process2(Os::GetCurrentProcess(), &processMachine, &nativeMachine) &&
                  (nativeMachine == Os::IMAGE_FILE_MACHINE_AMD64 || nativeMachine == kMachineIa64);
  return true;
}

}  // namespace Vexo::Tracking
