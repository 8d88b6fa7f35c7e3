#include "decoy/evidence_reports.h"

#include "decoy/decoy_parameters.h"
#include "framework/basic_serializable.h"
#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"

namespace Vexo::Decoy {
namespace {

constexpr uint32_t kProtocolIpv4 = 0x0800;
constexpr uint32_t kProtocolIpv6 = 0x86DD;

void SetEntry(CVexoSerializableMap& map, const char16_t* key, IVexoSerializable* value) {
  auto keyValue = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(key));
  map.SetValue(keyValue.get(), value);
}

}  // namespace

VexoPtr<IVexoSerializable> BuildBlockEntry(const std::vector<uint8_t>& address, uint32_t ttlSeconds) {
  if (address.size() != 4 && address.size() != 16) {
    return nullptr;
  }
  auto entry = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  auto protocol = VexoPtr<CSimpleSerializable<uint32_t>>::Adopt(
      new CSimpleSerializable<uint32_t>(address.size() == 4 ? kProtocolIpv4 : kProtocolIpv6));
  auto source = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable());
  source->SetValue(CBasicSerializable::kTypeBinary, address.data(), static_cast<uint32_t>(address.size()));
  auto ttl = VexoPtr<CSimpleSerializable<uint32_t>>::Adopt(new CSimpleSerializable<uint32_t>(ttlSeconds));
  auto ports = VexoPtr<CSimpleSerializableList<uint32_t>>::Adopt(new CSimpleSerializableList<uint32_t>());
  SetEntry(*entry, u"ProtocolNL", protocol.get());
  SetEntry(*entry, u"IPSrc", source.get());
  SetEntry(*entry, u"TTL", ttl.get());
  SetEntry(*entry, u"PortList", ports.get());
  return VexoPtr<IVexoSerializable>(entry.get());
}

void AddIncidentReportValues(HostNotification& report, const std::u16string& path,
                             const std::vector<uint8_t>& address, const EvidenceVerdict& verdict) {
  uint8_t yes = 1;
  uint32_t source = kDecoyReportSourceId;
  uint32_t action = verdict.action;
  uint32_t result = verdict.result;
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
  if (!address.empty()) {
    const HostValueField addressField{kHostValueBytes, static_cast<uint32_t>(address.size()),
                                      const_cast<uint8_t*>(address.data())};
    report.AddValue(u"InterceptionRemoteIpAddress", &addressField);
  }
}

}  // namespace Vexo::Decoy
