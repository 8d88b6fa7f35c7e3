#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoy/decoy_files_tech.h"
#include "decoy/evidence_reports.h"
#include "decoy/tests/decoy_test_support.h"
#include "framework/basic_serializable.h"
#include "framework/serializable_list.h"
#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Decoy {
namespace {

using State = DecoyFilesTech::EvidenceAnalysisState;

class EvidenceVerdictTest : public testing::Test {
 protected:
  EvidenceVerdictTest() { m_tech = DecoyFilesTech::Create(m_host.PluginInterface()); }
  // Releases the tech before any member is destroyed, so it goes while the host, clock and machine
  // still exist.
  ~EvidenceVerdictTest() override { m_tech = nullptr; }

  // The codes of the sent notifications, in order.
  std::vector<uint32_t> SentCodes() {
    std::vector<uint32_t> codes;
    for (const auto& sent : m_host.Notifications().Sent()) {
      codes.push_back(sent.notification->GetCode());
    }
    return codes;
  }
  // at() throws std::out_of_range when fewer notifications were sent; the cast relies on every
  // sent notification being a Host::NotificationObject.
  Host::NotificationObject* Sent(size_t index) {
    return static_cast<Host::NotificationObject*>(m_host.Notifications().Sent().at(index).notification.get());
  }

  // Members are built in declaration order, so the machine and the manual clock are installed
  // before the host, and the constructor body creates the tech last.
  Os::SimMachineScope m_machine = Testing::TwoProfileMachine().Install();
  Os::ScopedManualClock m_clock;
  Host::StandInHost m_host;
  VexoPtr<DecoyFilesTech> m_tech;
  // The analysed notification handed to every verdict; passing null instead suppresses all
  // sending, as the last test checks.
  VexoPtr<Host::NotificationObject> m_analysed = Host::NotificationObject::Make(0x20003A);
};

// The value of one key of the block entry.
VexoPtr<IVexoSerializable> EntryValue(IVexoSerializableMap& entry, const char16_t* key) {
  // The key text is wrapped in an in-place basic serializable because the map looks entries up by
  // serializable key; the result is whatever GetValue put into the receiving pointer, which starts
  // null.
  VexoInterfaceInPlace<CBasicSerializable> keyValue{key};
  VexoPtr<IVexoSerializable> value;
  entry.GetValue(keyValue.AsInterface(), value.Receive());
  return value;
}

TEST_F(EvidenceVerdictTest, BlockThenReportOnceForAnIpv4Address) {
  // Path, four-byte source address, interception id 41 and a reported flag that starts false.
  State state{u"\\\\?\\c:\\!qvhs.bin\\qvhs_critical_file.docx", {10, 1, 2, 3}, 41, false};
  const EvidenceVerdict verdict{kVerdictActionBlock, 17};
  m_tech->OnEvidenceVerdict(state, &verdict, m_analysed.get());
  // The block request must come before the report.
  ASSERT_EQ(SentCodes(), (std::vector<uint32_t>{kBlockRequestCode, kIncidentReportCode}));

  Host::NotificationObject* block = Sent(0);
  EXPECT_EQ(block->ObjectId(), kDecoyObjectId);
  EXPECT_EQ(block->Third(), 1u);
  EXPECT_EQ(block->Number(u"ClientId"), 0x51544443u);
  // The block request carries one entry list holding exactly one map of four keys.
  auto list = VexoPtr<IVexoSerializableList>();
  ASSERT_TRUE(Succeeded(block->Object(u"EntryList")->QueryInterface(IVexoSerializableList::kIid, list.ReceiveVoid())));
  ASSERT_EQ(list->GetCount(), 1u);
  VexoPtr<IVexoSerializable> element;
  list->GetAt(0, element.Receive());
  VexoPtr<IVexoSerializableMap> entry;
  ASSERT_TRUE(Succeeded(element->QueryInterface(IVexoSerializableMap::kIid, entry.ReceiveVoid())));
  ASSERT_EQ(entry->GetCount(), 4u);
  auto* protocol = static_cast<CSimpleSerializable<uint32_t>*>(EntryValue(*entry, u"ProtocolNL").get());
  // The protocol key reads 0x0800 here, with a four-byte source.
  EXPECT_EQ(protocol->GetValue(), 0x0800u);
  auto* ttl = static_cast<CSimpleSerializable<uint32_t>*>(EntryValue(*entry, u"TTL").get());
  EXPECT_EQ(ttl->GetValue(), 600u);
  auto* source = static_cast<CBasicSerializable*>(EntryValue(*entry, u"IPSrc").get());
  // The source address is copied raw, byte for byte, from the state.
  EXPECT_EQ(std::vector<uint8_t>(source->GetData(), source->GetData() + source->GetSize()),
            (std::vector<uint8_t>{10, 1, 2, 3}));
  auto* ports = static_cast<CSimpleSerializableList<uint32_t>*>(EntryValue(*entry, u"PortList").get());
  EXPECT_TRUE(ports->GetValues().empty());

  Host::NotificationObject* report = Sent(1);
  EXPECT_EQ(report->ObjectId(), kDecoyObjectId);
  std::vector<std::u16string> names;
  for (const auto& write : report->Writes()) {
    names.push_back(write.name);
  }
  // Field names are checked in write order, with the remote address written last.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Report", u"SourceID", u"Path", u"ProductAction", u"Result",
                                                u"InterceptionRemoteIpAddress"}));
  EXPECT_EQ(report->Number(u"SourceID"), 3023u);
  EXPECT_EQ(report->Text(u"Path"), state.path);
  EXPECT_EQ(report->Number(u"ProductAction"), 6u);
  // Result carries the verdict's second value, 17, unchanged.
  EXPECT_EQ(report->Number(u"Result"), 17u);
  EXPECT_EQ(report->Bytes(u"InterceptionRemoteIpAddress"), (std::vector<uint8_t>{10, 1, 2, 3}));
  // Reporting marks both the analysis state and interception 41 in the tech's record.
  EXPECT_TRUE(state.reported);
  EXPECT_TRUE(m_tech->Reported().IsInterceptionReported(41));

  // This analysis has reported: later verdicts do nothing.
  m_tech->OnEvidenceVerdict(state, &verdict, m_analysed.get());
  // Two codes from the first call and none from the second, since state.reported is now set.
  EXPECT_EQ(SentCodes().size(), 2u);
}

// Each row gives the address, the interception id, whether that id was marked reported beforehand,
// the verdict action, the expected codes and the expected flag. Traced: sixteen bytes with action
// 6 block and report, three bytes get the report alone, action 9 sends nothing and leaves the
// state unreported, a pre-marked interception 6 still blocks but sends no second report, and
// interception 0 reports even though it was marked.
TEST_F(EvidenceVerdictTest, VerdictActionsAndReportedInterceptions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> address;
    uint32_t interception;
    bool reportedBefore;
    uint32_t action;
    std::vector<uint32_t> sent;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"ipv6 block", std::vector<uint8_t>(16, 0xFE), 1, false, 6, {kBlockRequestCode, kIncidentReportCode}, true},
      {"report without block", {10, 1, 2, 3}, 2, false, 3, {kIncidentReportCode}, true},
      {"block action without address", {}, 3, false, 6, {kIncidentReportCode}, true},
      {"odd address size: no block", {1, 2, 3}, 4, false, 6, {kIncidentReportCode}, true},
      {"other action", {10, 1, 2, 3}, 5, false, 9, {}, false},
      {"reported already: block only", {10, 1, 2, 3}, 6, true, 6, {kBlockRequestCode}, true},
      {"interception 0 always reports", {}, 0, true, 3, {kIncidentReportCode}, true},
  };
  for (const Case& c : cases) {
    // Clears the kept notifications so SentCodes holds only this case's codes.
    m_host.Notifications().ReleaseAll();
    if (c.reportedBefore) {
      // Marked before the verdict, so the handler finds the interception already reported.
      m_tech->Reported().MarkInterceptionReported(c.interception);
    }
    State state{u"p", c.address, c.interception, false};
    // Result 0, since only the codes and the flag are compared.
    const EvidenceVerdict verdict{c.action, 0};
    m_tech->OnEvidenceVerdict(state, &verdict, m_analysed.get());
    EXPECT_EQ(SentCodes(), c.sent) << c.name;
    EXPECT_EQ(state.reported, c.reported) << c.name;
  }
  // Without a verdict or an analysed notification nothing happens.
  m_host.Notifications().ReleaseAll();
  State state{u"p", {10, 1, 2, 3}, 99, false};
  const EvidenceVerdict verdict{6, 0};
  m_tech->OnEvidenceVerdict(state, nullptr, m_analysed.get());
  m_tech->OnEvidenceVerdict(state, &verdict, nullptr);
  // Neither a null verdict nor a null analysed notification sends anything.
  EXPECT_TRUE(SentCodes().empty());
}

}  // namespace
}  // namespace Vexo::Decoy
