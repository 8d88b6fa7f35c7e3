/*
 * Turns the host's DNS notifications into the event's records. FillFromNotification stamps the
 * event id and, by code, fills either per-process resolution statistics or a tunnelling report.
 * Both readers fetch the notification's ProcessList, walk it with ForEachElement and read each map
 * through Element, whose typed getters check a value's type and size before copying it. A failed
 * walk drops the whole record rather than keeping part of it, so the getters then answer null.
 * Each process's user comes from DnsProcessUserName through the shared event services.
 */
#include "controller/events/event_dns.h"

#include <array>
#include <cstring>

#include "controller/events/event_services.h"
#include "controller/events/event_trace.h"
#include "controller/util/files/account_names.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/text/address_bytes_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/basic_serializable.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_serializable.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// The two codes FillFromNotification acts on; any other code only sets the event id.
constexpr uint32_t kCodeDnsEvent = 0x0020002B;
constexpr uint32_t kCodeDnsTunneling = 0x00200050;

// Failures of the element reads.
constexpr uint32_t kOk = 0;
// Every one of these has the high bit set, so Failed treats it as a failure; kOk is the only
// success these readers answer themselves.
constexpr uint32_t kWrongValueType = 0x80000110;
constexpr uint32_t kAddressTooLong = 0x80000105;
constexpr uint32_t kNotAList = 0x80000101;
constexpr uint32_t kTooManyElements = 0x80000102;

// Value types inside the elements.
constexpr uint32_t kFlagType = 4;
constexpr uint32_t kTextType = 5;
constexpr uint32_t kNumberType = 7;
constexpr uint32_t kNumber64Type = 8;
constexpr uint32_t kNumber32Type = 9;

// DnsProcessUserName starts from this name and compares against it to tell whether a lookup found
// anything.
constexpr char16_t kUnknownUser[] = u"<unknown>\\<unknown>";

// The sign bit marks failure: 0x80000105 reads as negative, while 0 and any positive status count
// as success.
bool Failed(uint32_t status) { return static_cast<int32_t>(status) < 0; }

// One element of a host list: a map of named typed values.
class Element {
 public:
  // Borrows the map without owning it; ForEachElement keeps its own reference to the map for the
  // whole visit, so the Element never outlives it there.
  explicit Element(IVexoSerializableMap* map) : m_map(map) {}

  // Looks the name up through a temporary key object and answers the map's failure as it is; on
  // success the answer is the status of querying the value into basic.
  uint32_t Value(const char16_t* name, VexoPtr<IBasicVexoSerializable>& basic) const {
    auto key = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(name));
    VexoPtr<IVexoSerializable> value;
    const uint32_t status = m_map->GetValue(key.get(), value.Receive());
    if (Failed(status)) return status;
    return basic.QueryFrom(value.get());
  }

  // Accepts kNumberType or kNumber32Type with at least four bytes and copies only the first four,
  // so a longer value is cut to its leading bytes.
  uint32_t U32(const char16_t* name, uint32_t& out) const {
    VexoPtr<IBasicVexoSerializable> basic;
    if (const uint32_t status = Value(name, basic); Failed(status)) return status;
    const uint32_t type = basic->GetType();
    if ((type != kNumberType && type != kNumber32Type) || basic->GetSize() < sizeof(out) ||
        basic->GetData() == nullptr) {
      return kWrongValueType;
    }
    std::memcpy(&out, basic->GetData(), sizeof(out));
    return kOk;
  }
  // Only kNumber64Type with at least eight bytes is taken; a 32-bit number here answers
  // kWrongValueType, which ends the caller's walk.
  uint32_t U64(const char16_t* name, uint64_t& out) const {
    VexoPtr<IBasicVexoSerializable> basic;
    if (const uint32_t status = Value(name, basic); Failed(status)) return status;
    if (basic->GetType() != kNumber64Type || basic->GetSize() < sizeof(out) || basic->GetData() == nullptr) {
      return kWrongValueType;
    }
    std::memcpy(&out, basic->GetData(), sizeof(out));
    return kOk;
  }
  // A 32-bit number into a 64-bit field.
  uint32_t U32Wide(const char16_t* name, uint64_t& out) const {
    uint32_t value = 0;
    const uint32_t status = U32(name, value);
    // On failure out keeps its earlier value.
    if (!Failed(status)) out = value;
    return status;
  }
  // Takes the first byte of a kFlagType value; any further bytes are ignored.
  uint32_t Flag(const char16_t* name, uint8_t& out) const {
    VexoPtr<IBasicVexoSerializable> basic;
    if (const uint32_t status = Value(name, basic); Failed(status)) return status;
    if (basic->GetType() != kFlagType || basic->GetSize() < 1 || basic->GetData() == nullptr) {
      return kWrongValueType;
    }
    out = basic->GetData()[0];
    return kOk;
  }
  // A text up to its NUL or the value's end.
  uint32_t Text(const char16_t* name, std::u16string& out) const {
    VexoPtr<IBasicVexoSerializable> basic;
    if (const uint32_t status = Value(name, basic); Failed(status)) return status;
    if (basic->GetType() != kTextType) return kWrongValueType;
    const uint8_t* data = basic->GetData();
    // An odd trailing byte is dropped: a 7-byte value gives 3 units. A null data pointer reads as
    // empty text instead of failing.
    const uint32_t units = data != nullptr ? basic->GetSize() / 2 : 0;
    out.clear();
    for (uint32_t i = 0; i < units; ++i) {
      // Units are little-endian byte pairs: the bytes 0x41, 0x00 give u'A'.
      const auto unit = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
      if (unit == u'\0') break;
      out.push_back(unit);
    }
    return kOk;
  }
  // An IPv4 address of at most 4 bytes, the missing ones zero.
  uint32_t Address(const char16_t* name, std::u16string& out) const {
    VexoPtr<IBasicVexoSerializable> basic;
    if (const uint32_t status = Value(name, basic); Failed(status)) return status;
    // Any value type is accepted as long as it has at most four bytes; a 2-byte value 0x0A, 0x01
    // is formatted as the four bytes 0x0A, 0x01, 0, 0.
    if (basic->GetSize() > 4) return kAddressTooLong;
    std::array<uint8_t, 4> address{};
    if (basic->GetData() != nullptr) std::memcpy(address.data(), basic->GetData(), basic->GetSize());
    out = FormatAddressBytes(address.data(), 4);
    return kOk;
  }
  // Same lookup as Value, but a value that is not a list answers kNotAList instead of the query's
  // own status.
  uint32_t List(const char16_t* name, VexoPtr<IVexoSerializableList>& list) const {
    auto key = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(name));
    VexoPtr<IVexoSerializable> value;
    const uint32_t status = m_map->GetValue(key.get(), value.Receive());
    if (Failed(status)) return status;
    return Failed(list.QueryFrom(value.get())) ? kNotAList : kOk;
  }

 private:
  IVexoSerializableMap* m_map;
};

// Calls visit(element) for each element of the list while it answers 0;
// the first failure ends the walk and is answered.
template <class Visit>
uint32_t ForEachElement(IVexoSerializableList* list, Visit visit) {
  for (uint32_t index = 0; index < list->GetCount(); ++index) {
    // The limit is checked inside the loop, so a list of 65537 elements has its first 65536
    // visited before the walk fails with kTooManyElements.
    if (index >= kMostDnsListElements) return kTooManyElements;
    VexoPtr<IVexoSerializable> value;
    uint32_t status = list->GetAt(index, value.Receive());
    if (Failed(status)) return status;
    VexoPtr<IVexoSerializableMap> map;
    // An element that is not a map ends the walk with the query's failure.
    status = map.QueryFrom(value.get());
    if (Failed(status)) return status;
    status = visit(Element(map.get()));
    if (Failed(status)) return status;
  }
  return kOk;
}

// The notification's "ProcessList": the GetValue answer, with the list when
// the value is one.
struct ProcessList {
  // GetValue's answer; list stays empty when that answer is non-zero or the value is not an object
  // holding a list.
  uint32_t status = kOk;
  VexoPtr<IVexoSerializableList> list;
};

ProcessList ReadProcessList(HostNotification* notification) {
  ProcessList result;
  HostValueField value{kHostValueUnset, 0, nullptr};
  result.status = notification->GetValue(u"ProcessList", &value);
  // Any non-zero answer returns here, even a positive one that Failed would not flag, so callers
  // then see no list but no failure either.
  if (result.status != 0) return result;
  // The value must be an object whose payload is exactly one interface pointer; that pointer is
  // read out and queried, so an object that is not a list leaves list empty.
  if (value.type == kHostValueObject && value.data != nullptr && value.size == kHostValueObjectSize) {
    IVexoSerializable* object = *static_cast<IVexoSerializable* const*>(value.data);
    result.list.QueryFrom(object);
  }
  notification->FreeValue(&value);
  return result;
}

void TraceDropped(const char* what, uint32_t status) {
  EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelWarning, kTraceMalformedRecord,
                       "DNS notification: {} dropped ({})", what, Os::Hex(status));
}

}  // namespace

std::u16string DnsProcessUserName(uint64_t processId) {
  EventServices& services = TheEventServices();
  // Trying the controller's process entry first, the token-based lookup runs and the entry is
  // released straight after; the name stays at kUnknownUser if there is no entry.
  std::u16string name = kUnknownUser;
  if (ProcessUserEntry* entry = services.AcquireProcessInfo(processId)) {
    name = GetProcessUserName(entry->token, services.HostServiceProvider(), processId);
    services.ReleaseProcessInfo(entry);
  }
  // Reached both when there was no entry and when the token lookup found nothing; this second try
  // passes no token.
  if (name == kUnknownUser) {
    name = GetProcessUserName(nullptr, services.HostServiceProvider(), processId);
  }
  return name;
}

void CEventDNS::FillFromNotification(HostNotification* notification, uint32_t code) {
  if (notification == nullptr) {
    return;
  }
  SetEventId(notification->GetEventId());
  if (code == kCodeDnsEvent) {
    ReadStatistics(notification);
  } else if (code == kCodeDnsTunneling) {
    ReadTunneling(notification);
  }
}

void CEventDNS::ReadStatistics(HostNotification* notification) {
  SetOperationType(kOperationTypeDnsNotification);
  // Created before any read, so a statistics record exists even when the counters or the list are
  // missing.
  m_statistics = std::make_unique<CDNSStatistics>();
  uint64_t groupId = 0;
  uint32_t size = sizeof(groupId);
  // Both counters are optional: each is kept only when the read succeeds and fills exactly the
  // field's size, otherwise the record keeps 0.
  if (!Failed(notification->ReadFixedValue(u"GroupId", &groupId, &size)) && size == sizeof(groupId)) {
    m_statistics->groupId = groupId;
  }
  uint32_t count = 0;
  size = sizeof(count);
  if (!Failed(notification->ReadFixedValue(u"ProcesCounter", &count, &size)) && size == sizeof(count)) {
    m_statistics->processCount = count;
  }

  const ProcessList processes = ReadProcessList(notification);
  // A failed list read drops the record, while a ProcessList that is absent or not a list (no
  // failure, no list) keeps the record with only its counters.
  if (Failed(processes.status)) {
    m_statistics.reset();
    return;
  }
  if (processes.list == nullptr) {
    return;
  }
  const uint32_t status = ForEachElement(processes.list.get(), [this](const Element& element) -> uint32_t {
    auto item = std::make_shared<CDNSItem>();
    element.U32Wide(u"ProcessPID", item->processId);  // an item without one keeps 0
    // Unlike the process id, the thread id must read, or the walk ends and the record is dropped.
    uint32_t status = element.U32Wide(u"ProcessTID", item->threadId);
    if (Failed(status)) return status;
    // Looked up before the remaining reads, so each listed process costs a user lookup even when a
    // later read fails.
    item->userName = DnsProcessUserName(item->processId);
    std::u16string path;
    if (status = element.Text(u"ProcessFullPath", path); Failed(status)) return status;
    item->processPath = ToExtendedLengthPath(path);
    if (status = element.U32(u"TotalSucceededCounter", item->totalSucceeded); Failed(status)) return status;
    if (status = element.U32(u"TotalFailedCounter", item->totalFailed); Failed(status)) return status;
    if (status = element.U32(u"DomainCounter", item->domainCount); Failed(status)) return status;
    VexoPtr<IVexoSerializableList> domains;
    if (status = element.List(u"DomainList", domains); Failed(status)) return status;
    // Each domain needs all six values in this order; the first failure stops the chain and ends
    // both walks.
    status = ForEachElement(domains.get(), [&item](const Element& domainElement) -> uint32_t {
      auto domain = std::make_shared<CDomainItem>();
      uint32_t read = domainElement.Text(u"DomainName", domain->domainName);
      if (!Failed(read)) read = domainElement.Flag(u"KernelOrigin", domain->kernelOrigin);
      if (!Failed(read)) read = domainElement.U64(u"FirstAccessTimestamp", domain->firstAccess);
      if (!Failed(read)) read = domainElement.U64(u"LastAccessTimestamp", domain->lastAccess);
      if (!Failed(read)) read = domainElement.U32(u"SucceededCounter", domain->succeeded);
      if (!Failed(read)) read = domainElement.U32(u"FailedCounter", domain->failed);
      if (Failed(read)) return read;
      // Only domains that failed to resolve are of interest.
      if (domain->failed != 0) item->domains.push_back(std::move(domain));
      return kOk;
    });
    if (Failed(status)) return status;
    // A process with no failed domains is left out, so items holds only processes with at least
    // one failing domain.
    if (!item->domains.empty()) m_statistics->items.push_back(std::move(item));
    return kOk;
  });
  // Any failure from either walk ends up here: the status is traced and the partly filled record
  // discarded, so GetDnsStatistics answers null.
  if (Failed(status)) {
    TraceDropped("statistics", status);
    m_statistics.reset();
  }
}

void CEventDNS::ReadTunneling(HostNotification* notification) {
  SetOperationType(kOperationTypeDnsTunneling);
  // Created first: a failing ProcesCounter read returns with this empty report kept, while a
  // positive non-zero answer goes on without a count.
  m_tunneling = std::make_unique<CDNSTunnelingReport>();
  HostValueField counter{kHostValueUnset, 0, nullptr};
  const uint32_t counterStatus = notification->GetValue(u"ProcesCounter", &counter);
  if (counterStatus == 0) {
    // With status 0 the first four bytes are copied when there are that many, and the value is
    // freed either way.
    if (counter.data != nullptr && counter.size >= sizeof(uint32_t)) {
      std::memcpy(&m_tunneling->processCount, counter.data, sizeof(uint32_t));
    }
    notification->FreeValue(&counter);
  } else if (Failed(counterStatus)) {
    return;
  }

  const ProcessList processes = ReadProcessList(notification);
  // Same rule as in the statistics reader: only a failed list read drops the report.
  if (Failed(processes.status)) {
    m_tunneling.reset();
    return;
  }
  if (processes.list == nullptr) {
    return;
  }
  const uint32_t status = ForEachElement(processes.list.get(), [this](const Element& element) -> uint32_t {
    auto item = std::make_unique<CProcessTunnelingItem>();
    // Here the process id is required, unlike in the statistics reader.
    uint32_t status = element.U32Wide(u"ProcessPID", item->processId);
    if (Failed(status)) return status;
    item->userName = DnsProcessUserName(item->processId);
    if (status = element.Text(u"ProcessFullPath", item->processPath); Failed(status)) return status;
    struct U32Row {
      const char16_t* name;
      uint32_t CProcessTunnelingItem::*field;
    };
    // Each row pairs a value name with the member it fills; the loop below reads the rows in table
    // order and stops at the first failure.
    static constexpr U32Row kMeasures[] = {
        {u"ProcessRiskLevel", &CProcessTunnelingItem::riskLevel},
        {u"ProcessTestsMatch", &CProcessTunnelingItem::testsMatched},
        {u"ProcessRqDomainBytesMean", &CProcessTunnelingItem::requestDomainBytesMean},
        {u"ProcessRsDomainBytesMean", &CProcessTunnelingItem::responseDomainBytesMean},
        {u"ProcessRqTransferRateBps", &CProcessTunnelingItem::requestTransferRate},
        {u"ProcessRsTransferRateBps", &CProcessTunnelingItem::responseTransferRate},
        {u"ProcessRqDomainNameNumberPercentage", &CProcessTunnelingItem::requestDomainNameNumberPercentage},
        {u"ProcessRqDomainNameNumberPercentage", &CProcessTunnelingItem::responseDomainNameNumberPercentage},
        {u"ProcessRqUncommonRRPercentage", &CProcessTunnelingItem::requestUncommonRrPercentage},
        {u"ProcessRsUncommonRRPercentage", &CProcessTunnelingItem::responseUncommonRrPercentage},
    };
    for (const U32Row& row : kMeasures) {
      if (status = element.U32(row.name, (*item).*row.field); Failed(status)) return status;
    }
    if (status = element.U64(u"ProcessBytesSent", item->bytesSent); Failed(status)) return status;
    if (status = element.U64(u"ProcessBytesReceived", item->bytesReceived); Failed(status)) return status;
    if (status = element.U32(u"ProcessTotalRequests", item->totalRequests); Failed(status)) return status;
    if (status = element.U32(u"ProcessTotalResponses", item->totalResponses); Failed(status)) return status;
    if (status = element.Text(u"ProcessBaseDomain", item->baseDomain); Failed(status)) return status;
    if (status = element.U32(u"ProcessDnsServerCounter", item->dnsServerCount); Failed(status)) return status;
    if (status = element.U32(u"ProcessResolutionType", item->resolutionType); Failed(status)) return status;
    if (status = element.U32(u"ProcessServerType", item->serverType); Failed(status)) return status;

    // The server list is read only when the count says there are servers; with a count of 0 any
    // DnsServerList in the element is not looked at.
    if (item->dnsServerCount > 0) {
      VexoPtr<IVexoSerializableList> servers;
      if (status = element.List(u"DnsServerList", servers); Failed(status)) return status;
      status = ForEachElement(servers.get(), [&item](const Element& serverElement) -> uint32_t {
        auto server = std::make_shared<CServerTunnelingItem>();
        // Address starts the chain; each later read runs only while every earlier one succeeded,
        // so the first failure is what this server answers.
        uint32_t read = serverElement.Address(u"DnsServerIP", server->serverAddress);
        struct ServerRow {
          const char16_t* name;
          uint32_t CServerTunnelingItem::*field;
        };
        static constexpr ServerRow kServerMeasures[] = {
            {u"DnsServerRiskLevel", &CServerTunnelingItem::riskLevel},
            {u"DnsServerTestsMatch", &CServerTunnelingItem::testsMatched},
            {u"DnsServerRqDomainBytesMean", &CServerTunnelingItem::requestDomainBytesMean},
            {u"DnsServerRsDomainBytesMean", &CServerTunnelingItem::responseDomainBytesMean},
            {u"DnsServerRqTransferRateBps", &CServerTunnelingItem::requestTransferRate},
            {u"DnsServerRsTransferRateBps", &CServerTunnelingItem::responseTransferRate},
            {u"DnsServerRqDomainNameNumberPercentage", &CServerTunnelingItem::requestDomainNameNumberPercentage},
            {u"DnsServerRsDomainNameNumberPercentage", &CServerTunnelingItem::responseDomainNameNumberPercentage},
            {u"DnsServerUncommonRRPercentageRequest", &CServerTunnelingItem::requestUncommonRrPercentage},
            {u"DnsServerUncommonRRPercentageResponse", &CServerTunnelingItem::responseUncommonRrPercentage},
        };
        for (const ServerRow& row : kServerMeasures) {
          if (!Failed(read)) read = serverElement.U32(row.name, (*server).*row.field);
        }
        if (!Failed(read)) read = serverElement.U64(u"DnsServerBytesSent", server->bytesSent);
        if (!Failed(read)) read = serverElement.U64(u"DnsServerBytesReceived", server->bytesReceived);
        if (!Failed(read)) read = serverElement.U32(u"DnsServerTotalRequests", server->totalRequests);
        if (!Failed(read)) read = serverElement.U32(u"DnsServerTotalResponses", server->totalResponses);
        if (!Failed(read)) read = serverElement.Text(u"DnsServerBaseDomain", server->baseDomain);
        if (!Failed(read)) read = serverElement.U32(u"DnsServerResolutionType", server->resolutionType);
        if (!Failed(read)) read = serverElement.U32(u"DnsServerType", server->serverType);
        // A server with any failed read ends the walk rather than being skipped.
        if (Failed(read)) return read;
        item->servers.push_back(std::move(server));
        return kOk;
      });
      if (Failed(status)) return status;
    }
    m_tunneling->items.push_back(std::move(item));
    return kOk;
  });
  // Drops the whole report on any failure, so GetDnsTunneling then answers null.
  if (Failed(status)) {
    TraceDropped("tunnelling report", status);
    m_tunneling.reset();
  }
}

// The event is filled before it is returned; a null notification gives an event with no records
// and no event id.
std::unique_ptr<CEventBase> CreateEventDNS(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventDNS>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
