// CEventDNS: the event of the host's DNS notifications: 0x20002B carries
// name-resolution statistics per process and domain, 0x200050 the measures
// of a DNS-tunnelling analysis per process and DNS server. Both come as
// lists of maps of typed values; the event copies them into its records.
#pragma once

#include <cstdint>
#include <memory>

#include "controller/events/dns_records.h"
#include "controller/events/event_base.h"

namespace Vexo::Controller {

// Lists longer than this are not walked past it: the host's monitor reports
// far fewer processes, domains or servers per notification.
inline constexpr uint32_t kMostDnsListElements = 65536;

class CEventDNS : public CEventBase {
 public:
  CEventDNS() = default;
  ~CEventDNS() override = default;

  const CDNSStatistics* GetDnsStatistics() const override { return m_statistics.get(); }
  const CDNSTunnelingReport* GetDnsTunneling() const override { return m_tunneling.get(); }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  void ReadStatistics(HostNotification* notification);
  void ReadTunneling(HostNotification* notification);

  std::unique_ptr<CDNSStatistics> m_statistics;
  std::unique_ptr<CDNSTunnelingReport> m_tunneling;
};

// The user of a process as DOMAIN\user: from the controller's process entry,
// else from the process itself; "<unknown>\<unknown>" when neither knows.
std::u16string DnsProcessUserName(uint64_t processId);

std::unique_ptr<CEventBase> CreateEventDNS(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
