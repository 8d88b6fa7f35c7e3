/*
 * Builds what the plug-in hands to the host after a verdict: the serializable block entry for a
 * remote address, the values of the incident report, and the remote user and host name taken from
 * the process history. Values go to HostNotification::AddValue as typed fields that point at
 * locals and string buffers of the calling function. The session lookup walks the history's
 * sessions for the interception and matches them on the address text. When the recorded computer
 * name is empty or numeric, it falls back to a reverse lookup through Winsock.
 */
#include "decoy/evidence_reports.h"

#include <memory>

#include "decoy/decoy_parameters.h"
#include "decoy/decoy_planting.h"
#include "decoy/decoy_text.h"
#include "decoy/decoy_trace.h"
#include "framework/basic_serializable.h"
#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "hostapi/evidence_analysis.h"
#include "platform/os/network.h"

namespace Vexo::Decoy {
namespace {

// EtherType numbers for IPv4 and IPv6, chosen by the address length.
constexpr uint32_t kProtocolIpv4 = 0x0800;
constexpr uint32_t kProtocolIpv6 = 0x86DD;

// A text of a session record up to its NUL, within its field.
std::u16string FieldText(const char16_t* field) {
  // Stops at the first NUL or at kTextUnits, so a text that fills its field without a terminator
  // is read only up to the field's end.
  size_t length = 0;
  while (length < Evidence::RemoteSessionRecord::kTextUnits && field[length] != u'\0') {
    ++length;
  }
  return std::u16string(field, length);
}

void AddText(HostNotification& report, const char16_t* name, const std::u16string& text) {
  // The size counts the terminating NUL in UTF-16 units; for example, u"abc" gives 4.
  const HostValueField field{kHostValueText, static_cast<uint32_t>(text.size() + 1),
                             const_cast<char16_t*>(text.c_str())};
  report.AddValue(name, &field);
}

// Deleters that let unique_ptr give host lists and iterators back through Release on every return
// path.
struct ListRelease {
  void operator()(IHostList* list) const { list->Release(); }
};
struct IteratorRelease {
  void operator()(IHostListIterator* iterator) const { iterator->Release(); }
};

void SetEntry(CVexoSerializableMap& map, const char16_t* key, IVexoSerializable* value) {
  // Each key is wrapped in its own serializable text object before it is set.
  auto keyValue = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(key));
  map.SetValue(keyValue.get(), value);
}

}  // namespace

VexoPtr<IVexoSerializable> BuildBlockEntry(const std::vector<uint8_t>& address, uint32_t ttlSeconds) {
  // Only 4-byte and 16-byte addresses are built; any other length, empty included, yields null.
  if (address.size() != 4 && address.size() != 16) {
    return nullptr;
  }
  auto entry = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  auto protocol = VexoPtr<CSimpleSerializable<uint32_t>>::Adopt(
      new CSimpleSerializable<uint32_t>(address.size() == 4 ? kProtocolIpv4 : kProtocolIpv6));
  auto source = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable());
  // The address bytes are stored unchanged as binary.
  source->SetValue(CBasicSerializable::kTypeBinary, address.data(), static_cast<uint32_t>(address.size()));
  auto ttl = VexoPtr<CSimpleSerializable<uint32_t>>::Adopt(new CSimpleSerializable<uint32_t>(ttlSeconds));
  auto ports = VexoPtr<CSimpleSerializableList<uint32_t>>::Adopt(new CSimpleSerializableList<uint32_t>());
  SetEntry(*entry, u"ProtocolNL", protocol.get());
  SetEntry(*entry, u"IPSrc", source.get());
  SetEntry(*entry, u"TTL", ttl.get());
  SetEntry(*entry, u"PortList", ports.get());
  return VexoPtr<IVexoSerializable>(entry.get());
}

void AddIncidentReportValues(HostNotification& report, const std::u16string& path, const std::vector<uint8_t>& address,
                             const EvidenceVerdict& verdict) {
  // The values live in locals so that each field can point at them while AddValue runs.
  uint8_t yes = 1;
  uint32_t source = kDecoyReportSourceId;
  uint32_t action = verdict.action;
  uint32_t result = verdict.result;
  // Sizes are in bytes: 1 for the flag and 4 for each number. Text sizes are in UTF-16 units and
  // include the terminator.
  const HostValueField reportField{kHostValueBool, 1, &yes};
  const HostValueField sourceField{kHostValueNumber32, 4, &source};
  const HostValueField pathField{kHostValueText, static_cast<uint32_t>(path.size() + 1),
                                 const_cast<char16_t*>(path.c_str())};
  const HostValueField actionField{kHostValueNumber32, 4, &action};
  const HostValueField resultField{kHostValueNumber32, 4, &result};
  // A refused value does not stop the report.
  report.AddValue(u"Report", &reportField);
  report.AddValue(u"SourceID", &sourceField);
  report.AddValue(u"Path", &pathField);
  report.AddValue(u"ProductAction", &actionField);
  report.AddValue(u"Result", &resultField);
  // An empty address adds no address field; the other five values are added in every case.
  if (!address.empty()) {
    const HostValueField addressField{kHostValueBytes, static_cast<uint32_t>(address.size()),
                                      const_cast<uint8_t*>(address.data())};
    report.AddValue(u"InterceptionRemoteIpAddress", &addressField);
  }
}

void AddRemoteSessionValues(HostNotification& report, ProcessHistoryService* history,
                            const std::vector<uint8_t>& address, uint32_t interceptionId) {
  // Nothing is added without both an address to match and a history to ask.
  if (address.empty() || history == nullptr) {
    return;
  }
  std::unique_ptr<IHostList, ListRelease> sessions(history->RemoteSessionsOfInterception(interceptionId, 0, 0));
  if (!sessions) {
    return;
  }
  const std::u16string addressText = AddressToText(address);
  std::unique_ptr<IHostListIterator, IteratorRelease> iterator(sessions->CreateIterator());
  if (!iterator) {
    return;
  }
  for (; !iterator->AtEnd(); iterator->Advance()) {
    const auto* session = static_cast<const Evidence::RemoteSessionRecord*>(iterator->Current());
    // The comparison is exact and case-sensitive against the unshortened text that AddressToText
    // writes.
    if (session == nullptr || FieldText(session->addressText) != addressText) {
      continue;
    }
    const std::u16string user = FieldText(session->userName);
    if (!user.empty()) {
      // The domain and the user are joined by JoinPath; an empty user adds no RemoteUser.
      AddText(report, u"RemoteUser", JoinPath(FieldText(session->domain), user));
    }
    std::u16string name = FieldText(session->computerName);
    // A reverse lookup is tried only for an empty or numeric name. When the lookup fails, the
    // recorded text is kept, so a numeric name can still be reported.
    if (name.empty() || IsAddressText(name)) {
      if (std::optional<std::u16string> resolved = ResolveHostName(addressText)) {
        name = *resolved;
      }
    }
    if (!name.empty()) {
      AddText(report, u"InterceptionHostname", name);
    }
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgReport, "remote session of {}: {}",
                         WideToUtf8(addressText), WideToUtf8(name));
    // Only the first matching session is used.
    return;
  }
}

std::optional<std::u16string> ResolveHostName(const std::u16string& addressText) {
  Os::WSADATA data{};
  // Winsock 2.2 is started on each call and cleaned up on every path after a successful start.
  if (Os::WSAStartup(0x0202, &data) != 0) {
    return std::nullopt;
  }
  Os::ADDRINFOW hints{};
  // AI_NUMERICHOST makes GetAddrInfoW only parse the text and never resolve a name.
  hints.ai_flags = Os::AI_NUMERICHOST;
  Os::ADDRINFOW* result = nullptr;
  if (Os::GetAddrInfoW(addressText.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    Os::WSACleanup();
    return std::nullopt;
  }
  std::vector<char16_t> host(Os::NI_MAXHOST, u'\0');
  // NI_NAMEREQD makes the lookup fail, rather than return the numeric form, when no name exists.
  const int answer = Os::GetNameInfoW(result->ai_addr, static_cast<int>(result->ai_addrlen), host.data(),
                                      Os::NI_MAXHOST, nullptr, 0, Os::NI_NAMEREQD);
  Os::FreeAddrInfoW(result);
  Os::WSACleanup();
  if (answer != 0) {
    return std::nullopt;
  }
  // The buffer was filled with zeros, so the name ends at its first NUL.
  return std::u16string(host.data());
}

bool IsAddressText(const std::u16string& text) {
  if (text.empty()) {
    return false;
  }
  // Sized for IPv6, the larger of the two results.
  uint8_t bytes[16];
  // InetPtonW returns 1 only for a complete, valid address of that family.
  return Os::InetPtonW(Os::AF_INET, text.c_str(), bytes) == 1 || Os::InetPtonW(Os::AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace Vexo::Decoy
