// The DNS event: statistics of failed domains and the tunnelling report,
// read from nested host lists of maps, with every failure that discards a
// record set.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controller/events/event_dns.h"
#include "controller/events/event_registries.h"
#include "events_test_support.h"
#include "framework/basic_serializable.h"
#include "framework/serializable_list.h"
#include "framework/serializable_map.h"
#include "host/notification_object.h"

namespace EventsTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;

// Codes for the statistics and tunnelling forms of the DNS event. Other codes leave both records
// null.
constexpr uint32_t kDnsEvent = 0x20002B;
constexpr uint32_t kDnsTunneling = 0x200050;

// One list element: a map of named typed values.
class ElementBuilder {
 public:
  // Each builder wraps one serializable map. Every setter adds or replaces one named value and
  // returns the builder, so a case can chain further changes onto a ready element.
  ElementBuilder() : m_map(VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap())) {}

  // Stores a value with an explicit type tag and size. This lets a case give bytes of a type or
  // length the reader does not expect, such as the unterminated domain name below.
  ElementBuilder& Raw(const char16_t* name, uint32_t type, const void* bytes, uint32_t size) {
    auto value = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable());
    value->SetValue(type, bytes, size);
    Put(name, value.get());
    return *this;
  }
  // Tag 7 is the default for 32-bit numbers. ProcessTID is given tag 9 below and is still read as
  // thread id 7.
  ElementBuilder& U32(const char16_t* name, uint32_t value, uint32_t type = 7) {
    return Raw(name, type, &value, sizeof(value));
  }
  ElementBuilder& U64(const char16_t* name, uint64_t value) { return Raw(name, 8, &value, sizeof(value)); }
  // Stores a single byte under tag 4.
  ElementBuilder& Flag(const char16_t* name, uint8_t value) { return Raw(name, 4, &value, 1); }
  ElementBuilder& Text(const char16_t* name, const std::u16string& text) {
    auto value = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(text.c_str()));
    Put(name, value.get());
    return *this;
  }
  // Nests a list built from the given elements under the name, as DomainList and DnsServerList
  // need.
  ElementBuilder& List(const char16_t* name, const std::vector<ElementBuilder>& elements) {
    auto list = MakeList(elements);
    Put(name, list.get());
    return *this;
  }
  // Removes the named value by building a key of the same text, so a case can drop a field the
  // reader requires.
  ElementBuilder& Remove(const char16_t* name) {
    auto key = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(name));
    m_map->Remove(key.get());
    return *this;
  }

  // Adds the elements' maps in order. The checks address items by index, so the order matters.
  static VexoPtr<CVexoSerializableList> MakeList(const std::vector<ElementBuilder>& elements) {
    auto list = VexoPtr<CVexoSerializableList>::Adopt(new CVexoSerializableList());
    for (const ElementBuilder& element : elements) list->Add(element.m_map.get());
    return list;
  }

 private:
  // Put is void, so a nonzero SetValue result stops only Put, with the narrowed name in the
  // failure message.
  void Put(const char16_t* name, IVexoSerializable* value) {
    auto key = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(name));
    ASSERT_EQ(m_map->SetValue(key.get(), value), 0u) << Narrow(name);
  }

  VexoPtr<CVexoSerializableMap> m_map;
};

// The only varying counter is the failure count, which decides whether the statistics keep the
// domain.
ElementBuilder Domain(const std::u16string& name, uint32_t failed) {
  ElementBuilder domain;
  domain.Text(u"DomainName", name)
      .Flag(u"KernelOrigin", 1)
      .U64(u"FirstAccessTimestamp", 100)
      .U64(u"LastAccessTimestamp", 200)
      .U32(u"SucceededCounter", 3)
      .U32(u"FailedCounter", failed);
  return domain;
}

// DomainCounter is taken from the list's size, so it matches the full list, not the domains kept.
ElementBuilder StatisticsProcess(uint32_t pid, std::vector<ElementBuilder> domains) {
  ElementBuilder process;
  process.U32(u"ProcessPID", pid)
      .U32(u"ProcessTID", 7, 9)
      .Text(u"ProcessFullPath", u"C:\\Program Files\\Editor\\editor.exe")
      .U32(u"TotalSucceededCounter", 10)
      .U32(u"TotalFailedCounter", 4)
      .U32(u"DomainCounter", static_cast<uint32_t>(domains.size()))
      .List(u"DomainList", domains);
  return process;
}

ElementBuilder Server(const std::vector<uint8_t>& address) {
  ElementBuilder server;
  // The address is raw bytes under tag 6, and its length decides the reading. Four bytes give a
  // dotted address, shorter runs are padded with zeros, and 16 bytes discard the whole report.
  server.Raw(u"DnsServerIP", 6, address.data(), static_cast<uint32_t>(address.size()));
  // The fourteen 32-bit measures get 1 to 14 in list order. For example, DnsServerTotalRequests is
  // 11 and DnsServerType is 14, as TunnelingReport checks.
  uint32_t measure = 1;
  for (const char16_t* name :
       {u"DnsServerRiskLevel", u"DnsServerTestsMatch", u"DnsServerRqDomainBytesMean", u"DnsServerRsDomainBytesMean",
        u"DnsServerRqTransferRateBps", u"DnsServerRsTransferRateBps", u"DnsServerRqDomainNameNumberPercentage",
        u"DnsServerRsDomainNameNumberPercentage", u"DnsServerUncommonRRPercentageRequest",
        u"DnsServerUncommonRRPercentageResponse", u"DnsServerTotalRequests", u"DnsServerTotalResponses",
        u"DnsServerResolutionType", u"DnsServerType"}) {
    server.U32(name, measure++);
  }
  server.U64(u"DnsServerBytesSent", 1000)
      .U64(u"DnsServerBytesReceived", 2000)
      .Text(u"DnsServerBaseDomain", u"t.example");
  return server;
}

ElementBuilder TunnelingProcess(uint32_t pid, uint32_t serverCount, std::vector<ElementBuilder> servers) {
  ElementBuilder process;
  process.U32(u"ProcessPID", pid).Text(u"ProcessFullPath", u"C:\\Windows\\explorer.exe");
  // The thirteen process measures get 11 to 23 in order. There is no response name-number
  // percentage among them, and the report gives the request value 17 for both.
  uint32_t measure = 11;
  for (const char16_t* name :
       {u"ProcessRiskLevel", u"ProcessTestsMatch", u"ProcessRqDomainBytesMean", u"ProcessRsDomainBytesMean",
        u"ProcessRqTransferRateBps", u"ProcessRsTransferRateBps", u"ProcessRqDomainNameNumberPercentage",
        u"ProcessRqUncommonRRPercentage", u"ProcessRsUncommonRRPercentage", u"ProcessTotalRequests",
        u"ProcessTotalResponses", u"ProcessResolutionType", u"ProcessServerType"}) {
    process.U32(name, measure++);
  }
  process.U64(u"ProcessBytesSent", 5000)
      .U64(u"ProcessBytesReceived", 6000)
      .Text(u"ProcessBaseDomain", u"base.example")
      .U32(u"ProcessDnsServerCounter", serverCount)
      .List(u"DnsServerList", servers);
  return process;
}

class EventDnsTest : public EventsTestBase {
 protected:
  void SetUp() override {
    EventsTestBase::SetUp();
    Stage(EventsMachine());
    InitEventRegistries();
  }
  void TearDown() override {
    FreeEventRegistries();
    EventsTestBase::TearDown();
  }

  // Each event gets id 31, group 0x1234 and, unless counter is false, a process count of 2 under
  // the key "ProcesCounter".
  std::unique_ptr<CEventBase> Make(uint32_t code, const std::vector<ElementBuilder>* processes, bool counter = true) {
    auto notification = NotificationObject::Make(code);
    notification->SetEventId(31);
    notification->SetNumber64(u"GroupId", 0x1234);
    if (counter) notification->SetNumber(u"ProcesCounter", 2);
    if (processes != nullptr) {
      auto list = ElementBuilder::MakeList(*processes);
      notification->SetObject(u"ProcessList", list.get());
    }
    auto event = CreateEventForCode(notification.get(), code);
    EXPECT_EQ(notification->OutstandingValues(), 0u);
    EXPECT_EQ(event->GetEventId(), 31u);
    return event;
  }
};

TEST_F(EventDnsTest, StatisticsKeepOnlyFailedDomains) {
  const std::vector<ElementBuilder> processes = {
      StatisticsProcess(kAliceEditor, {Domain(u"ok.example", 0), Domain(u"bad.example", 2), Domain(u"b.example", 0)}),
      StatisticsProcess(kAliceProcess, {Domain(u"fine.example", 0)}),
      StatisticsProcess(0, {Domain(u"x.example", 1).Raw(u"DomainName", 5, u"abcd", 6)}).Remove(u"ProcessPID"),
  };
  // Only domains with a nonzero failure count are kept. The second process has none and is
  // dropped, leaving two items.
  auto event = Make(kDnsEvent, &processes);
  EXPECT_EQ(event->GetOperationType(), 60u);
  const CDNSStatistics* statistics = event->GetDnsStatistics();
  ASSERT_NE(statistics, nullptr);
  EXPECT_EQ(event->GetDnsTunneling(), nullptr);
  EXPECT_EQ(statistics->groupId, 0x1234u);
  // The process count comes from the counter value 2, not from the list's three elements.
  EXPECT_EQ(statistics->processCount, 2u);
  ASSERT_EQ(statistics->items.size(), 2u);
  const CDNSItem& item = *statistics->items[0];
  EXPECT_EQ(item.processId, kAliceEditor);
  EXPECT_EQ(item.threadId, 7u);
  // The user name is not among the values; it follows the process id, and a missing id gives the
  // unknown pair checked below.
  EXPECT_EQ(item.userName, u"PC\\alice");
  EXPECT_EQ(item.processPath, u"\\\\?\\C:\\Program Files\\Editor\\editor.exe");
  EXPECT_EQ(item.totalSucceeded, 10u);
  EXPECT_EQ(item.totalFailed, 4u);
  // The domain count is the stored counter of 3, although only one domain is kept.
  EXPECT_EQ(item.domainCount, 3u);
  ASSERT_EQ(item.domains.size(), 1u);
  const CDomainItem& domain = *item.domains[0];
  EXPECT_EQ(domain.domainName, u"bad.example");
  EXPECT_EQ(domain.kernelOrigin, 1u);
  EXPECT_EQ(domain.firstAccess, 100u);
  EXPECT_EQ(domain.lastAccess, 200u);
  EXPECT_EQ(domain.succeeded, 3u);
  EXPECT_EQ(domain.failed, 2u);
  // Without a process id the item is still kept.
  EXPECT_EQ(statistics->items[1]->processId, 0u);
  EXPECT_EQ(statistics->items[1]->userName, u"<unknown>\\<unknown>");
  // A text without its NUL ends at the value's end.
  EXPECT_EQ(statistics->items[1]->domains[0]->domainName, u"abc");
}

TEST_F(EventDnsTest, AFailedReadDiscardsTheRecordSet) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<ElementBuilder> processes;
  };
  // Each case breaks one value in an otherwise valid process. Any such failure leaves both records
  // null instead of keeping a partial set.
  const Case cases[] = {
      {"statistics: no thread id",
       kDnsEvent,
       {StatisticsProcess(kAliceEditor, {Domain(u"a", 1)}).Remove(u"ProcessTID")}},
      {"statistics: a number given as a text",
       kDnsEvent,
       {StatisticsProcess(kAliceEditor, {Domain(u"a", 1)}).Text(u"TotalFailedCounter", u"4")}},
      {"statistics: a domain without its failures",
       kDnsEvent,
       {StatisticsProcess(kAliceEditor, {Domain(u"a", 1).Remove(u"FailedCounter")})}},
      {"statistics: a 64-bit time given in 32 bits",
       kDnsEvent,
       {StatisticsProcess(kAliceEditor, {Domain(u"a", 1).U32(u"FirstAccessTimestamp", 1)})}},
      {"statistics: the domain list is not a list",
       kDnsEvent,
       {StatisticsProcess(kAliceEditor, {}).U32(u"DomainList", 1)}},
      {"tunnelling: a 16-byte server address",
       kDnsTunneling,
       {TunnelingProcess(kAliceProcess, 1, {Server(std::vector<uint8_t>(16, 1))})}},
      {"tunnelling: a server without its type",
       kDnsTunneling,
       {TunnelingProcess(kAliceProcess, 1, {Server({1, 2, 3, 4}).Remove(u"DnsServerType")})}},
      {"tunnelling: no process id", kDnsTunneling, {TunnelingProcess(kAliceProcess, 0, {}).Remove(u"ProcessPID")}},
      {"tunnelling: a byte count given in 32 bits",
       kDnsTunneling,
       {TunnelingProcess(kAliceProcess, 0, {}).U32(u"ProcessBytesSent", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = Make(c.code, &c.processes);
    EXPECT_EQ(event->GetDnsStatistics(), nullptr);
    EXPECT_EQ(event->GetDnsTunneling(), nullptr);
  }
}

TEST_F(EventDnsTest, WithoutAProcessList) {
  // Without ProcessList, the operation types are still 60 and 74, but no record is made.
  auto statistics = Make(kDnsEvent, nullptr);
  EXPECT_EQ(statistics->GetOperationType(), 60u);
  EXPECT_EQ(statistics->GetDnsStatistics(), nullptr);
  auto tunneling = Make(kDnsTunneling, nullptr);
  EXPECT_EQ(tunneling->GetOperationType(), 74u);
  EXPECT_EQ(tunneling->GetDnsTunneling(), nullptr);

  // A list value that is not an object keeps the empty records.
  auto notification = NotificationObject::Make(kDnsEvent);
  // A number under ProcessList still yields statistics, with no items, unlike the absent list
  // above.
  notification->SetNumber(u"ProcessList", 1);
  auto event = CreateEventForCode(notification.get(), kDnsEvent);
  ASSERT_NE(event->GetDnsStatistics(), nullptr);
  EXPECT_TRUE(event->GetDnsStatistics()->items.empty());
  EXPECT_EQ(notification->OutstandingValues(), 0u);

  // Without a process count the tunnelling reader stops with an empty report.
  const std::vector<ElementBuilder> processes = {TunnelingProcess(kAliceProcess, 0, {})};
  // With no process count, the report exists but stays empty although the list holds a process.
  auto uncounted = Make(kDnsTunneling, &processes, false);
  ASSERT_NE(uncounted->GetDnsTunneling(), nullptr);
  EXPECT_TRUE(uncounted->GetDnsTunneling()->items.empty());

  // Another code reads nothing.
  auto other = CreateEventDNS(notification.get(), 0x200099);
  EXPECT_EQ(other->GetOperationType(), 556u);
  EXPECT_EQ(other->GetDnsStatistics(), nullptr);
}

TEST_F(EventDnsTest, TunnelingReport) {
  const std::vector<ElementBuilder> processes = {
      TunnelingProcess(kAliceProcess, 3, {Server({0xC0, 0xA8, 1, 2}), Server({0x0A, 0x01}), Server({})}),
      TunnelingProcess(kAliceEditor, 0, {Server(std::vector<uint8_t>(16, 1))}),  // servers not read
  };
  auto event = Make(kDnsTunneling, &processes);
  EXPECT_EQ(event->GetOperationType(), 74u);
  const CDNSTunnelingReport* report = event->GetDnsTunneling();
  ASSERT_NE(report, nullptr);
  // The process count is the counter's 2, which here also matches the two items.
  EXPECT_EQ(report->processCount, 2u);
  ASSERT_EQ(report->items.size(), 2u);
  const CProcessTunnelingItem& item = *report->items[0];
  EXPECT_EQ(item.processId, kAliceProcess);
  EXPECT_EQ(item.userName, u"PC\\alice");
  EXPECT_EQ(item.processPath, u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(item.riskLevel, 11u);
  EXPECT_EQ(item.testsMatched, 12u);
  EXPECT_EQ(item.requestDomainBytesMean, 13u);
  EXPECT_EQ(item.responseDomainBytesMean, 14u);
  EXPECT_EQ(item.requestTransferRate, 15u);
  EXPECT_EQ(item.responseTransferRate, 16u);
  EXPECT_EQ(item.requestDomainNameNumberPercentage, 17u);
  EXPECT_EQ(item.responseDomainNameNumberPercentage, 17u);
  EXPECT_EQ(item.requestUncommonRrPercentage, 18u);
  EXPECT_EQ(item.responseUncommonRrPercentage, 19u);
  EXPECT_EQ(item.totalRequests, 20u);
  EXPECT_EQ(item.totalResponses, 21u);
  EXPECT_EQ(item.resolutionType, 22u);
  EXPECT_EQ(item.serverType, 23u);
  EXPECT_EQ(item.bytesSent, 5000u);
  EXPECT_EQ(item.bytesReceived, 6000u);
  EXPECT_EQ(item.baseDomain, u"base.example");
  EXPECT_EQ(item.dnsServerCount, 3u);
  ASSERT_EQ(item.servers.size(), 3u);
  EXPECT_EQ(item.servers[0]->serverAddress, u"192.168.1.2");
  EXPECT_EQ(item.servers[1]->serverAddress, u"10.1.0.0");
  EXPECT_EQ(item.servers[2]->serverAddress, u"0.0.0.0");
  const CServerTunnelingItem& server = *item.servers[0];
  EXPECT_EQ(server.riskLevel, 1u);
  EXPECT_EQ(server.responseDomainNameNumberPercentage, 8u);
  EXPECT_EQ(server.responseUncommonRrPercentage, 10u);
  EXPECT_EQ(server.totalRequests, 11u);
  EXPECT_EQ(server.serverType, 14u);
  EXPECT_EQ(server.bytesSent, 1000u);
  EXPECT_EQ(server.bytesReceived, 2000u);
  EXPECT_EQ(server.baseDomain, u"t.example");
  // A server count of 0 leaves the second item without servers.
  EXPECT_TRUE(report->items[1]->servers.empty());
}

}  // namespace
}  // namespace EventsTest
