// The lines of a DNS operation: one kind-46 line per process group of its
// statistics with the canonical path of the group's image, one kind-48 line
// per tunnelling item, first written with record type 0x666 and again with
// the record type of a re-log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/events/dns_records.h"
#include "controller/log/dns_operation_lines.h"
#include "controller/log/log_line.h"
#include "record_line_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// An event holding the DNS records a test gives it.
class DnsLinesTestEvent final : public CEventBase {
 public:
  // Each getter hands out the owned record or null when the test left it unset, which is how
  // NoRecordsNoLines gets an event without DNS records.
  const CDNSStatistics* GetDnsStatistics() const override { return statistics.get(); }
  const CDNSTunnelingReport* GetDnsTunneling() const override { return tunneling.get(); }
  std::unique_ptr<CDNSStatistics> statistics;
  std::unique_ptr<CDNSTunnelingReport> tunneling;
};

// Re-exports the protected AdoptEvent so the fixture can attach a DnsLinesTestEvent after making
// the operation.
class DnsLinesTestOperation final : public COperationInfoBase {
 public:
  DnsLinesTestOperation() : COperationInfoBase(60, false, true) {}
  using COperationInfoBase::AdoptEvent;
};

class DnsOperationLinesTest : public RecordLineTestBase {
 protected:
  // An operation whose event holds `groups` and `items`.
  VexoPtr<COperationInfoBase> Made(std::vector<DnsLogGroup> groups,
                                   std::vector<std::unique_ptr<CProcessTunnelingItem>> items) {
    // Both records are always created, even from empty vectors, so the writers see a statistics
    // record and a tunnelling report that are present but possibly empty, unlike NoRecordsNoLines
    // where both are null.
    auto event = std::make_unique<DnsLinesTestEvent>();
    event->statistics = std::make_unique<CDNSStatistics>();
    event->statistics->groups = std::move(groups);
    event->tunneling = std::make_unique<CDNSTunnelingReport>();
    event->tunneling->items = std::move(items);
    auto operation = VexoPtr<DnsLinesTestOperation>::Adopt(new DnsLinesTestOperation());
    operation->AdoptEvent(std::move(event));
    return VexoPtr<COperationInfoBase>(operation.get());
  }
  // Sets only the three fields these tests check through the lines; every other field keeps its
  // default.
  static DnsLogGroup Group(const char16_t* image, uint64_t processKey, const char16_t* user) {
    DnsLogGroup group;
    group.processPath = image;
    group.processKey = processKey;
    group.userName = user;
    return group;
  }
  static std::unique_ptr<CProcessTunnelingItem> Item(const char16_t* image, uint64_t processId) {
    auto item = std::make_unique<CProcessTunnelingItem>();
    item->processPath = image;
    item->processId = processId;
    return item;
  }
};

TEST_F(DnsOperationLinesTest, OneLinePerGroupWithItsCanonicalImage) {
  std::vector<DnsLogGroup> groups;
  groups.push_back(Group(u"C:\\Windows\\explorer.exe", OperationsTest::kAliceProcess, u"PC\\alice"));
  // An unlisted process key and an empty user still give a line, so the line count follows the
  // groups alone.
  groups.push_back(Group(u"C:\\Data\\tool.exe", 9999, u""));
  auto operation = Made(std::move(groups), {});
  EXPECT_TRUE(WriteDnsOperationLines(*log, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Field 5 holds the canonical image: C:\Windows\explorer.exe becomes 3|WINDOWS|\explorer.exe and
  // C:\Data\tool.exe becomes 3|SYSTEMDRIVE|\Data\tool.exe.
  const std::vector<std::string> expected[] = {{"46", "3|WINDOWS|\\explorer.exe"},
                                               {"46", "3|SYSTEMDRIVE|\\Data\\tool.exe"}};
  for (size_t index = 0; index < lines.size(); ++index) {
    // The stamp-item bit is masked off so only the record type is compared; the first-time writer
    // uses kRecordTypeEvent.
    EXPECT_EQ(lines[index].recordType & ~kRecordTypeStampItemBit, kRecordTypeEvent);
    const auto fields = FieldsOf(lines[index].text);
    ASSERT_GT(fields.size(), 5u);
    EXPECT_EQ(fields[0], expected[index][0]);
    EXPECT_EQ(fields[2], "2");  // the group count
    EXPECT_EQ(fields[5], expected[index][1]);
  }
}

TEST_F(DnsOperationLinesTest, OneLinePerTunnelingItemAndTheRelogsRecordType) {
  std::vector<std::unique_ptr<CProcessTunnelingItem>> items;
  items.push_back(Item(u"C:\\Windows\\explorer.exe", OperationsTest::kAliceProcess));
  // The empty image still yields a line, with 0|UNKNOWN as its path, while the null item yields
  // none: three items, two lines.
  items.push_back(Item(u"", 77));
  items.push_back(nullptr);
  auto operation = Made({}, std::move(items));
  constexpr uint32_t kRelogRecordType = 0x667;
  // The re-log writer takes its record type from the caller, here 0x667, instead of the event
  // record type.
  EXPECT_TRUE(RelogDnsTunnelingLine(*log, kRelogRecordType, *operation));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const char* expected[] = {"3|WINDOWS|\\explorer.exe", "0|UNKNOWN"};
  for (size_t index = 0; index < lines.size(); ++index) {
    EXPECT_EQ(lines[index].recordType & ~kRecordTypeStampItemBit, kRelogRecordType);
    const auto fields = FieldsOf(lines[index].text);
    ASSERT_GT(fields.size(), 4u);
    EXPECT_EQ(fields[0], "48");
    EXPECT_EQ(fields[4], expected[index]);
  }
}

// An event without DNS records writes nothing, and the answer stays true.
TEST_F(DnsOperationLinesTest, NoRecordsNoLines) {
  // The event is adopted with neither record set, so both getters return null and both writers
  // return true without writing.
  auto operation = VexoPtr<DnsLinesTestOperation>::Adopt(new DnsLinesTestOperation());
  operation->AdoptEvent(std::make_unique<DnsLinesTestEvent>());
  EXPECT_TRUE(RelogDnsLine(*log, kRecordTypeEvent, *operation));
  EXPECT_TRUE(WriteDnsTunnelingOperationLines(*log, *operation));
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace LogTest
