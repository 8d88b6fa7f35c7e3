// What the log writers read of an operation: the registry value text, the
// texts of account, group, logon and task events (empty for every other
// event), the zero-trust test of a record state, and the records' initial
// values.
#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/events/event_registries.h"
#include "controller/log/log_accessors.h"
#include "controller/log/log_records.h"
#include "controller/log/log_seams.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/text/text_encoding.h"
#include "host/notification_object.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;
using Vexo::Host::NotificationObject;

// An operation over an event made elsewhere.
class EventOperation final : public COperationInfoBase {
 public:
  // The base gets 7 and two false flags; a null event is never adopted, so the operation then has
  // no event, the empty case every accessor test below checks.
  explicit EventOperation(std::unique_ptr<CEventBase> event) : COperationInfoBase(7, false, false) {
    if (event != nullptr) AdoptEvent(std::move(event));
  }
};

// The operation is made with new and handed to VexoPtr::Adopt, and the event, when there is one,
// moves into it through the constructor, so the operation owns it from then on.
VexoPtr<COperationInfoBase> OperationOver(std::unique_ptr<CEventBase> event) {
  return VexoPtr<COperationInfoBase>::Adopt(new EventOperation(std::move(event)));
}

// A registry event with a value of the given type and bytes.
class RegistryValueEvent final : public CEventBase {
 public:
  RegistryValueEvent(uint32_t type, std::vector<uint8_t> bytes) : m_type(type), m_bytes(std::move(bytes)) {}
  // An empty byte list reports null data and size zero, so the accessor sees no value at all
  // rather than a pointer to nothing.
  const uint8_t* GetRegistryValueData() const override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
  uint32_t GetRegistryValueSize() const override { return static_cast<uint32_t>(m_bytes.size()); }
  uint32_t GetRegistryValueType() const override { return m_type; }

 private:
  uint32_t m_type;
  std::vector<uint8_t> m_bytes;
};

class LogAccessorsTest : public OperationsTest::OperationsTestBase {
 protected:
  // The operation of a notification of `code` with the given texts.
  VexoPtr<COperationInfoBase> WmiOperation(uint32_t code,
                                           const std::vector<std::pair<std::u16string, std::u16string>>& texts) {
    // Each name/value pair becomes a text of the notification, and CreateEventForCode makes the
    // event of `code` from it, which the operation then owns.
    VexoPtr<NotificationObject> notification = NotificationObject::Make(code);
    notification->SetEventId(91);
    for (const auto& [name, value] : texts) notification->SetText(name, value);
    return OperationOver(CreateEventForCode(notification.get(), code));
  }
};

// Each accessor is tried three ways: on the operation whose event carries its text, on a
// process-creation operation whose event is of another kind, and on an operation with no event;
// the last two must both give u"".
TEST_F(LogAccessorsTest, WmiTextsOfTheirEventsAndEmptyForOthers) {
  using Accessor = std::function<std::u16string(const COperationInfoBase&)>;
  auto task = WmiOperation(0x200056, {{u"Name", u"bob"},
                                      {u"Domain", u"CORP"},
                                      {u"SID", u"S-1-5-21-3"},
                                      {u"Process", u"svchost.exe"},
                                      {u"TaskName", u"\\Updater"},
                                      {u"TaskContent", u"<Task/>"},
                                      {u"MachineName", u"HOST1"}});
  auto group = WmiOperation(0x200030, {{u"GroupName", u"Administrators"}, {u"SID", u"S-1-5-21-99-99"}});
  auto logon = WmiOperation(0x200053, {{u"RemoteMachine", u"PC7"}, {u"RemotePort", u"445"}});
  auto creation = WmiOperation(0x20002F, {{u"Status", u"Enabled"}});
  auto privileges = WmiOperation(0x200057, {{u"PrivilegeList", u"SeDebugPrivilege"}});
  // The account accessors join domain and name with a backslash, so CORP and bob give CORP\bob;
  // the member account of a SID with no known name gives <unknown>\<unknown> in both places.
  struct Case {
    const char* name;
    Accessor accessor;
    COperationInfoBase* operation;
    std::u16string expected;
  } cases[] = {
      {"SID", GetWmiSid, task.get(), u"S-1-5-21-3"},
      {"Name", GetWmiName, task.get(), u"bob"},
      {"Domain", GetWmiDomain, task.get(), u"CORP"},
      {"account", GetWmiAccount, task.get(), u"CORP\\bob"},
      {"Process", GetWmiProcess, task.get(), u"svchost.exe"},
      {"TaskName", GetWmiTaskName, task.get(), u"\\Updater"},
      {"TaskContent", GetWmiTaskContent, task.get(), u"<Task/>"},
      {"MachineName", GetWmiMachineName, task.get(), u"HOST1"},
      {"GroupName", GetWmiGroupName, group.get(), u"Administrators"},
      {"member SID", GetWmiMemberSid, group.get(), u"S-1-5-21-99-99"},
      {"member account of an unknown SID", GetWmiMemberAccount, group.get(), u"<unknown>\\<unknown>"},
      {"RemoteMachine", GetWmiRemoteMachine, logon.get(), u"PC7"},
      {"RemotePort", GetWmiRemotePort, logon.get(), u"445"},
      {"Status", GetWmiStatus, creation.get(), u"Enabled"},
      {"PrivilegeList", GetWmiPrivilegeList, privileges.get(), u"SeDebugPrivilege"},
  };
  // A default Notified gives a process-creation operation; the assertion makes sure it has an
  // event, so its empty results come from the event's kind and not from a missing event.
  OperationsTest::Notified what;
  auto processCreation = Operation(what);
  ASSERT_NE(processCreation->GetEvent(), nullptr);
  auto noEvent = OperationOver(nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(c.accessor(*c.operation), c.expected) << c.name;
    EXPECT_EQ(c.accessor(*processCreation), u"") << c.name;
    EXPECT_EQ(c.accessor(*noEvent), u"") << c.name;
  }
}

TEST_F(LogAccessorsTest, RegistryValueTextInTheGivenNumberForm) {
  constexpr uint32_t kRegDword = 4;
  // The four bytes FF 00 00 00 hold 255 with the low byte first: form 0 writes eight hex digits,
  // 000000FF, form 3 writes 255 in decimal, and RegistryValueText gives the same text as form 0.
  auto dword = OperationOver(std::make_unique<RegistryValueEvent>(kRegDword, std::vector<uint8_t>{0xFF, 0, 0, 0}));
  EXPECT_EQ(GetRegistryValueText(*dword, 0), u"000000FF");
  EXPECT_EQ(GetRegistryValueText(*dword, 3), u"255");
  EXPECT_EQ(RegistryValueText(*dword), u"000000FF");
  // A DWORD value of a single byte is shorter than four bytes, so no text is made from it.
  auto shortValue = OperationOver(std::make_unique<RegistryValueEvent>(kRegDword, std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(GetRegistryValueText(*shortValue, 0), u"");
  auto noEvent = OperationOver(nullptr);
  EXPECT_EQ(GetRegistryValueText(*noEvent, 0), u"");
}

TEST_F(LogAccessorsTest, ZeroTrustRecordStates) {
  constexpr uint32_t kItemZeroTrustAll = 0x04009079;
  constexpr uint32_t kItemProtectionOff = 0x0400902B;
  constexpr uint32_t kItemMonitoring = 0x01012009;
  // With the all-states item on, states 1 and 8 are still refused. Otherwise only states 2 and 3
  // are accepted: state 2 needs record flags 0x40 (0x50 is refused), state 3 needs a monitoring
  // item of 0, and the protection-off item refuses state 2.
  struct Case {
    const char* name;
    bool allItem;
    bool protectionOff;
    uint64_t recordFlags;
    uint32_t monitoring;  // item 0x01012009 when the operation was made
    uint8_t state;
    bool accepted;
  } cases[] = {
      {"state 1 even with every state accepted", true, false, 0, 0, 1, false},
      {"state 8 even with every state accepted", true, false, 0, 0, 8, false},
      {"every state accepted", true, true, 0, 1, 5, true},
      {"state 2 with the flag pattern, profile on", false, false, 0x40, 1, 2, true},
      {"state 2 with the other flag pattern, profile on", false, false, 0x50, 1, 2, false},
      {"state 3 of an unmonitored operation, profile on", false, false, 0, 0, 3, true},
      {"state 3 of a monitored operation, profile on", false, false, 0, 1, 3, false},
      {"state 5 is no profile state", false, false, 0, 0, 5, false},
      {"state 2, profile off", false, true, 0x40, 0, 2, false},
      {"state 1, profile on", false, false, 0x40, 0, 1, false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh item store, installed both as the configuration manager for this
    // iteration and as services.configuration, which is reset at the end so that the next case
    // never reads these items.
    VexoPtr<UtilTest::ItemStore> items = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    items->Set<bool>(kItemZeroTrustAll, c.allItem);
    items->Set<bool>(kItemProtectionOff, c.protectionOff);
    items->Set<uint32_t>(kItemMonitoring, c.monitoring);
    UtilTest::ConfigManagerScope manager(items.get());
    services.configuration = items.get();
    OperationsTest::FakeRecord record;
    record.flags = c.recordFlags;
    auto operation = OperationOver(nullptr);
    operation->SetObjectRecord(record.AsFile(), true);
    EXPECT_EQ(IsRecordStateAccepted(*operation, c.state), c.accepted) << c.name;
    // The local record is detached before it goes away at the end of the iteration.
    operation->SetObjectRecord(nullptr, false);
    services.configuration = nullptr;
  }
}

TEST_F(LogAccessorsTest, ResultCodeTakesTheRecordStateOnce) {
  // Without an object record the log state is 0, but it still counts as taken.
  auto bare = OperationOver(nullptr);
  EXPECT_FALSE(bare->IsLogStateTaken());
  SetOperationResultCode(*bare, 0x10);
  EXPECT_EQ(bare->GetLogAction(), 0x10u);
  EXPECT_EQ(bare->GetLogState(), 0u);
  EXPECT_TRUE(bare->IsLogStateTaken());

  OperationsTest::FakeRecord object;
  object.state = 3;
  auto withObject = OperationOver(nullptr);
  withObject->SetObjectRecord(object.AsFile(), true);
  // With a record of state 3 attached, the result code 5 becomes the log action and the record's
  // state 3 is copied as the log state.
  SetOperationResultCode(*withObject, 5);
  EXPECT_EQ(withObject->GetLogAction(), 5u);
  EXPECT_EQ(withObject->GetLogState(), 3u);
  withObject->SetObjectRecord(nullptr, false);
}

// The state-gated feature switches: the main item and, for states 6 and 7,
// the item of the state; an item that cannot be read is off.
TEST_F(LogAccessorsTest, StateFeatureSwitchesByState) {
  constexpr uint32_t kItemMain = 0x03070001;
  constexpr uint32_t kItemSeven = 0x03070004;
  constexpr uint32_t kItemSix = 0x03070008;
  // A case is enabled only when the main item and the item of its own state (0x03070004 for 7,
  // 0x03070008 for 6) are both true. An item set to -1 is never written and counts as off, and
  // states 2 and 3 stay off even with every item on.
  struct Case {
    const char* name;
    int main;  // -1: not set
    int seven;
    int six;
    uint8_t state;
    bool enabled;
  } cases[] = {
      // clang-format off
      {"state 7 with both items", 1, 1, 0, 7, true},
      {"state 6 with both items", 1, 0, 1, 6, true},
      {"state 7 without its item", 1, 0, 1, 7, false},
      {"state 6 without its item", 1, 1, 0, 6, false},
      {"state 7, main item off", 0, 1, 1, 7, false},
      {"state 6, main item missing", -1, 1, 1, 6, false},
      {"state 7, its item missing", 1, -1, 1, 7, false},
      {"state 2 has no switch", 1, 1, 1, 2, false},
      {"state 3 has no switch", 1, 1, 1, 3, false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VexoPtr<UtilTest::ItemStore> items = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    if (c.main >= 0) items->Set<bool>(kItemMain, c.main != 0);
    if (c.seven >= 0) items->Set<bool>(kItemSeven, c.seven != 0);
    if (c.six >= 0) items->Set<bool>(kItemSix, c.six != 0);
    // The scope installs this case's store as the configuration manager, and leaving the scope
    // removes it, which the check after the loop relies on.
    UtilTest::ConfigManagerScope manager(items.get());
    EXPECT_EQ(IsFeatureEnabledForKind(c.state), c.enabled);
  }
  // No scope is left here, so no manager can be asked and state 7 is off even though the last case
  // had every item on.
  EXPECT_FALSE(IsFeatureEnabledForKind(7)) << "without a configuration manager";
}

TEST(LogRecords, InitialValues) {
  // A default process record starts with result code 26, an all-ones detection code, state 0 and
  // an empty path.
  const ProcessLogRecord process;
  EXPECT_EQ(process.resultCode, 26);
  EXPECT_EQ(process.detectionCode, 0xFFFFFFFFu);
  EXPECT_EQ(process.state, 0u);
  EXPECT_TRUE(process.processPath.empty());
  // A default network record starts with operation kind 556, process uid 0 and an empty image
  // path.
  const NetworkLogRecord network;
  EXPECT_EQ(network.operationKind, 556u);
  EXPECT_EQ(network.processUid, 0u);
  EXPECT_TRUE(network.canonicalImagePath.empty());
}

// The empty path key hashes to XXH3 of zero bytes from a null pointer, so the empty text gives no
// bytes to the hash, not even a terminator.
TEST(LogRecords, PathKeyOfTheEmptyTextHashesNoBytes) { EXPECT_EQ(HashPathKey(u""), XXH3_64bits(nullptr, 0)); }

}  // namespace
}  // namespace LogTest
