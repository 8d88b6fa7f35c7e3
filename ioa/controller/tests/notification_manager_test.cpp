// The notification manager through the library's exports: the codes it
// consumes, the field lists it registers with the host per generation, their
// removal, the process uid of a notification and the pre-delivery filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "framework/vexo_list.h"
#include "hostapi/notification_librarian.h"
#include "ioa/controller/tests/controller_test_support.h"
#include "platform/os/processes.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Config item used as the notification manager's on/off switch. Switch writes it as a bool, and
// TheSwitchBuildsAndRemovesTheListsOnce turns it off before Start.
constexpr uint32_t kNotificationManagerItemIoaEnabled = 0x01016002;
// Agent-version text item. Set to "03.20.00.0000", the library registers 0x200027, 0x200076 and
// 0x1018001 instead of 0x200060 and 0x200061, as the first two tests show.
constexpr uint32_t kNotificationManagerItemAgentVersion = 0x01012019;

// The 22 codes every generation registers a field list for.
const std::vector<uint32_t> kCommonListCodes = {
    0x200014, 0x200015, 0x200002, 0x200001, 0x200018, 0x20001E, 0x20002E, 0x200040, 0x200054, 0x20002C, 0x20002A,
    0x20002F, 0x200030, 0x20003C, 0x20003D, 0x20003E, 0x200051, 0x200053, 0x200056, 0x200057, 0x20001F, 0x20005C,
};

class NotificationManagerTest : public ::testing::Test {
 protected:
  // Writing the value alone is not enough; DeliverChange passes the change to the library.
  // Repeating the same value registers or removes the lists only once.
  void Switch(bool on) {
    controller.Host().Config().SetBool(0, kNotificationManagerItemIoaEnabled, on);
    controller.Host().Config().DeliverChange(0, kNotificationManagerItemIoaEnabled);
  }
  // The tests call this before controller.Start(), and expect the 03.20 lists from the first
  // registration on.
  void UseAgentVersion320() {
    controller.Host().Config().SetText(0, kNotificationManagerItemAgentVersion, u"03.20.00.0000");
  }

  // The codes of the registered lists, in registration order.
  std::vector<uint32_t> RegisteredCodes() {
    std::vector<uint32_t> codes;
    for (const Host::HostCall& call : controller.Host().Log().CallsOf("NotificationObjectService::RegisterFieldList")) {
      codes.push_back(static_cast<uint32_t>(call.arguments[0]));
    }
    return codes;
  }
  std::vector<uint32_t> RemovedCodes() {
    std::vector<uint32_t> codes;
    for (const Host::HostCall& call : controller.Host().Log().CallsOf("NotificationObjectService::RemoveFieldList")) {
      codes.push_back(static_cast<uint32_t>(call.arguments[0]));
    }
    return codes;
  }

  // The registered consumer, and the codes it answers the host.
  INotificationConsumer* Consumer() {
    // The latest registration's recorded object is the consumer, cast back from the log's const
    // pointer. This is null if the library never registered one.
    const auto calls = controller.Host().Log().CallsOf("HostRecordService::RegisterConsumer");
    if (calls.empty()) return nullptr;
    return static_cast<INotificationConsumer*>(const_cast<void*>(calls.back().object));
  }
  std::vector<uint32_t> ConsumedCodes() {
    std::vector<uint32_t> codes;
    INotificationConsumer* consumer = Consumer();
    if (consumer == nullptr) return codes;
    // A fixed list with room for 64 codes collects what the consumer registers; the tests expect
    // 26.
    Vexo::ListInPlace<uint32_t, 64> registrar;
    consumer->RegisterNotifications(&registrar);
    IList<uint32_t>::IListIterator* it = registrar.FromHead();
    for (; !it->IsEnd(); it->Next()) codes.push_back(*it->Value());
    // The iterator from FromHead is handed back once the walk ends.
    ReleaseListIterator(&it);
    return codes;
  }
  IEVMGRLibrarian* Librarian() {
    IEVMGRLibrarian* librarian = nullptr;
    if (INotificationConsumer* consumer = Consumer()) {
      // QueryInterface adds a reference, which is dropped at once because the host's registration
      // keeps the consumer alive. The returned pointer is therefore borrowed and lives as long as
      // the loaded controller.
      consumer->QueryInterface(IEVMGRLibrarian::kIid, reinterpret_cast<void**>(&librarian));
      if (librarian != nullptr) librarian->Release();  // the host holds the consumer
    }
    return librarian;
  }

  LoadedController controller;
};

// With no agent version set, the 22 common lists are registered, followed by 0x200060 and 0x200061
// in that order.
TEST_F(NotificationManagerTest, BelowVersion320TheAntiExploitCodesGetTheInjectorList) {
  controller.Start();
  std::vector<uint32_t> expected = kCommonListCodes;
  expected.insert(expected.end(), {0x200060, 0x200061});
  EXPECT_EQ(RegisteredCodes(), expected);

  std::vector<uint32_t> consumed = ConsumedCodes();
  ASSERT_EQ(consumed.size(), 26u);
  EXPECT_EQ(consumed.back(), 0x200061u);
  // Positions 23 to 25 of the 26 consumed codes are 0x200027, 0x200076 and 0x200061. So the
  // consumer answers codes whose lists this generation does not register.
  EXPECT_THAT(std::vector<uint32_t>(consumed.begin() + 23, consumed.end()), ElementsAre(0x200027, 0x200076, 0x200061));

  // The lists as registered: names and host types in their order.
  const auto lists = controller.Host().Objects().FieldLists();
  using Field = Host::NotificationObjects::Field;
  // Each field is a name with the host type number the library registered for it, compared in
  // registration order.
  EXPECT_THAT(lists.at(0x200014), ElementsAre(Field{u"OLEvent", 6}, Field{u"InterceptionTxF", 2}));
  ASSERT_EQ(lists.at(0x200001).size(), 44u);
  EXPECT_EQ(lists.at(0x200001).front(), (Field{u"ProcessPID", 0}));
  EXPECT_EQ(lists.at(0x200001).back(), (Field{u"PEImageFileDll", 2}));
  // Codes 0x200001 and 0x200002 get identical 44-field lists.
  EXPECT_EQ(lists.at(0x200001), lists.at(0x200002));
  EXPECT_EQ(lists.at(0x200053).at(7), (Field{u"ProcessId", 10}));
  EXPECT_EQ(lists.at(0x20005C).at(1), (Field{u"ProcessId", 0}));
  EXPECT_EQ(lists.at(0x200061).size(), 16u);

  // Teardown removes every registered list in registration order, leaves the host's list table
  // empty and unregisters the consumer exactly once.
  controller.PreStopAndFinalize();
  std::vector<uint32_t> removed = kCommonListCodes;
  removed.insert(removed.end(), {0x200060, 0x200061});
  EXPECT_EQ(RemovedCodes(), removed);
  EXPECT_THAT(controller.Host().Objects().FieldLists(), IsEmpty());
  EXPECT_EQ(controller.Host().Log().Count("HostRecordService::UnregisterConsumer"), 1u);
}

// From 03.20 on, the consumer still answers 26 codes, with the injector report 0x1018001 last.
TEST_F(NotificationManagerTest, FromVersion320TheNetworkListsAndTheInjectorReportAreRegistered) {
  UseAgentVersion320();
  controller.Start();
  std::vector<uint32_t> expected = kCommonListCodes;
  expected.insert(expected.end(), {0x200027, 0x200076, 0x1018001});
  EXPECT_EQ(RegisteredCodes(), expected);
  const std::vector<uint32_t> consumed = ConsumedCodes();
  EXPECT_EQ(consumed.size(), 26u);
  EXPECT_EQ(consumed.back(), 0x1018001u);
  EXPECT_EQ(controller.Host().Objects().FieldLists().at(0x200076).at(10),
            (Host::NotificationObjects::Field{u"PID", 0}));

  controller.PreStopAndFinalize();
  std::vector<uint32_t> removed = kCommonListCodes;
  removed.insert(removed.end(), {0x200027, 0x200076, 0x1018001});
  EXPECT_EQ(RemovedCodes(), removed);
}

// With the switch off at start, the consumer is registered but no list is. The second true and the
// second false change nothing, giving 24 registrations and 24 removals, and finalising afterwards
// removes nothing more.
TEST_F(NotificationManagerTest, TheSwitchBuildsAndRemovesTheListsOnce) {
  controller.Host().Config().SetBool(0, kNotificationManagerItemIoaEnabled, false);
  controller.Start();
  EXPECT_EQ(controller.Host().Log().Count("HostRecordService::RegisterConsumer"), 1u);
  EXPECT_THAT(RegisteredCodes(), IsEmpty());

  Switch(true);
  Switch(true);
  EXPECT_EQ(RegisteredCodes().size(), 24u);
  Switch(false);
  Switch(false);
  EXPECT_EQ(RemovedCodes().size(), 24u);
  controller.PreStopAndFinalize();
  EXPECT_EQ(RemovedCodes().size(), 24u);
}

// The history entry gives pid 2100 the uid 0xABCDEF, and the librarian looks up the ProcessPID
// value of a URL notification (0x200018).
TEST_F(NotificationManagerTest, TheProcessUidComesFromTheProcessHistory) {
  controller.Host().History().Add({.id = 2100, .imagePath = u"C:\\Windows\\System32\\cmd.exe", .uid = 0xABCDEF});
  controller.Start();
  IEVMGRLibrarian* librarian = Librarian();
  ASSERT_NE(librarian, nullptr);

  auto url = controller.MakeNotification(0x200018, 1);
  url->SetNumber(u"ProcessPID", 2100);
  EXPECT_EQ(librarian->GetProcessUid(url.get()), 0xABCDEFu);
  url->SetNumber(u"ProcessPID", 2200);
  // A pid the history does not know yields 0.
  EXPECT_EQ(librarian->GetProcessUid(url.get()), 0u);

  // A notification without ProcessPID yields 0 without any history lookup, so the lookup count
  // stays unchanged.
  const size_t lookups = controller.Host().Log().Count("ProcessHistoryService::FindProcess");
  auto unnamed = controller.MakeNotification(0x200018, 2);
  EXPECT_EQ(librarian->GetProcessUid(unnamed.get()), 0u);
  EXPECT_EQ(controller.Host().Log().Count("ProcessHistoryService::FindProcess"), lookups);
}

// A false answer drops the event. An event whose acting process is this test process is dropped,
// while another parent (4000) or an unrecognised code passes.
TEST_F(NotificationManagerTest, TheFilterDropsTheAgentsOwnEventsAndLetsOthersThrough) {
  controller.Start();
  IEVMGRLibrarian* librarian = Librarian();
  ASSERT_NE(librarian, nullptr);
  const uint64_t own = Os::GetCurrentProcessId();
  auto ownEvent = controller.MakeNotification(kBehaviourNotification, 1, ProcessCreationRecord(own, 4100, u"x"));
  EXPECT_FALSE(librarian->FilterRegistryNotification(ownEvent.get()));
  auto other = controller.MakeNotification(kBehaviourNotification, 2, ProcessCreationRecord(4000, 4100, u"x"));
  EXPECT_TRUE(librarian->FilterRegistryNotification(other.get()));
  auto unknown = controller.MakeNotification(0x12345, 3);
  EXPECT_TRUE(librarian->FilterRegistryNotification(unknown.get()));
}

// With a rule matching "-enc" loaded, delivering through the consumer returns 0 and produces one
// report.
TEST_F(NotificationManagerTest, DeliveryRunsTheExportsBody) {
  controller.Start();
  ASSERT_EQ(controller.UpdateSignatures(CommandLineRules({{0xA, u"-enc"}}, 7)), 0u);
  INotificationConsumer* consumer = Consumer();
  ASSERT_NE(consumer, nullptr);
  auto notification =
      controller.MakeNotification(kBehaviourNotification, 5, ProcessCreationRecord(4000, 4100, u"-enc"));
  EXPECT_EQ(consumer->OnNotification(notification.get()), 0u);
  EXPECT_EQ(controller.Host().Reports().ReportCount(), 1u);
}

}  // namespace
}  // namespace Vexo::IoaController
