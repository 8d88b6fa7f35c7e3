// The records the DNS event carries: name-resolution statistics per process
// and domain (only domains with failed resolutions are kept), and the
// measures of a DNS-tunnelling analysis per process and DNS server.
// Domain, process-statistics and server records are shared, so that a
// consumer may keep one beyond the event.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vexo::Controller {

struct CDomainItem {
  std::u16string domainName;
  uint8_t kernelOrigin = 0;
  uint64_t firstAccess = 0;
  uint64_t lastAccess = 0;
  uint32_t succeeded = 0;
  uint32_t failed = 0;
};

struct CDNSItem {
  uint64_t processId = 0;
  uint64_t threadId = 0;
  std::u16string userName;
  std::u16string processPath;  // extended-length form
  uint32_t totalSucceeded = 0;
  uint32_t totalFailed = 0;
  uint32_t domainCount = 0;
  std::vector<std::shared_ptr<CDomainItem>> domains;
};

// One domain of a process group of the DNS lines, with its failed
// resolutions.
struct CLogDomain {
  std::u16string name;
  uint32_t count = 0;
};

// The DNS items of one process image, folded for the DNS lines.
struct DnsLogGroup {
  std::array<uint8_t, 16> imageMd5{};  // zero until known
  uint64_t processKey = 0;             // of the group's first item
  std::u16string userName;             // of the group's first item
  std::u16string processPath;          // the grouping text
  uint32_t totalCount = 0;
  std::vector<std::shared_ptr<CLogDomain>> domains;  // in order of first appearance
};

class CDNSStatistics {
 public:
  uint64_t groupId = 0;
  uint32_t processCount = 0;
  std::vector<std::shared_ptr<CDNSItem>> items;
  // Kept for the consumers' sake; the event leaves it empty.
  std::vector<std::unique_ptr<CDNSItem>> ownedItems;
  // Made from the items by the operation's preparation step before the DNS
  // lines are written (the operation that owns the event is prepared by one
  // worker at a time).
  mutable std::vector<DnsLogGroup> groups;
};

struct CServerTunnelingItem {
  std::u16string serverAddress;
  uint32_t riskLevel = 0;
  uint32_t testsMatched = 0;
  uint32_t requestDomainBytesMean = 0;
  uint32_t responseDomainBytesMean = 0;
  uint32_t requestTransferRate = 0;
  uint32_t responseTransferRate = 0;
  uint32_t requestDomainNameNumberPercentage = 0;
  uint32_t responseDomainNameNumberPercentage = 0;
  uint32_t requestUncommonRrPercentage = 0;
  uint32_t responseUncommonRrPercentage = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint32_t totalRequests = 0;
  uint32_t totalResponses = 0;
  std::u16string baseDomain;
  uint32_t resolutionType = 0;
  uint32_t serverType = 0;
};

struct CProcessTunnelingItem {
  uint64_t processId = 0;
  std::u16string userName;
  std::u16string processPath;  // as given
  uint32_t riskLevel = 0;
  uint32_t testsMatched = 0;
  uint32_t requestDomainBytesMean = 0;
  uint32_t responseDomainBytesMean = 0;
  uint32_t requestTransferRate = 0;
  uint32_t responseTransferRate = 0;
  uint32_t requestDomainNameNumberPercentage = 0;
  // The host names no process-level response value: the request one is
  // taken for it.
  uint32_t responseDomainNameNumberPercentage = 0;
  uint32_t requestUncommonRrPercentage = 0;
  uint32_t responseUncommonRrPercentage = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint32_t totalRequests = 0;
  uint32_t totalResponses = 0;
  std::u16string baseDomain;
  uint32_t dnsServerCount = 0;
  uint32_t resolutionType = 0;
  uint32_t serverType = 0;
  std::vector<std::shared_ptr<CServerTunnelingItem>> servers;
  // The MD5 of the process image, filled before the tunnelling line is
  // written; zero until then.
  std::array<uint8_t, 16> imageMd5{};
};

class CDNSTunnelingReport {
 public:
  std::vector<std::unique_ptr<CProcessTunnelingItem>> items;
  uint32_t processCount = 0;
};

}  // namespace Vexo::Controller
