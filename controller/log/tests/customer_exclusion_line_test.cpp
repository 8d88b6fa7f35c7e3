// The kind-1 writer asks the customer process exclusions before it writes:
// an excluded acting process, or an ICMP connection, leaves no line.
#include <gtest/gtest.h>

#include <string>

#include "controller/log/log_object.h"
#include "controller/log/operation_log.h"
#include "controller/operations/customer_exclusions.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/config/customer_id.h"
#include "log_test_support.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

// The log road's configuration service and the core's initialisation store
// (the customer id) while the test lives.
class StoreHooks final : public Vexo::LogObjectHooks, public Vexo::ControllerCoreHooks {
 public:
  // Installs this object as both the core hooks and the log-object hooks and keeps the hook set it
  // replaced. The store pointer is not owned: the fixture declares its store before this member,
  // so the store outlives it.
  explicit StoreHooks(IConfigurable* store) : m_store(store) {
    m_previous = Vexo::InstallControllerHooks({.core = this, .logObject = this});
  }
  // Putting the saved set back makes each test's hooks last only as long as the fixture.
  ~StoreHooks() override { Vexo::InstallControllerHooks(m_previous); }
  // A copy would put the saved hook set back a second time when it is destroyed.
  StoreHooks(const StoreHooks&) = delete;
  StoreHooks& operator=(const StoreHooks&) = delete;
  // The configuration service and the initialisation object answer with the same store. A customer
  // id set through `store->Set` is therefore what the exclusion check sees.
  VexoPtr<IConfigurable> GetConfigService() override { return VexoPtr<IConfigurable>(m_store); }
  // Reports a log object as present whatever is installed.
  bool LogObjectExists() override { return true; }
  VexoPtr<IConfigurable> GetInitConfigurationObject() override { return VexoPtr<IConfigurable>(m_store); }

 private:
  IConfigurable* m_store;
  Vexo::ControllerHookSet m_previous;
};

class CustomerExclusionLineTest : public OperationsTest::OperationsTestBase {
 protected:
  // The agent and the version-flag cache are reset before the log object is installed, so no
  // received line or cached flag from an earlier test leaks in.
  void SetUp() override {
    OperationsTestBase::SetUp();
    Vexo::Agent::ResetAgentForTesting();
    VersionFlagCache::ResetForTesting();
    InstallLogObject(log.get());
    // One rule: customer 1001, matched on line kind 1, naming `\explorer.exe`. The cases below
    // show that it drops explorer's kind-1 lines for that customer only.
    SetCustomerExclusionRules({{{u"1001"}, CustomerRuleCondition::LineKind, 1, {u"\\explorer.exe"}, {}}});
  }
  // Undoes `SetUp` in reverse order, leaving no rules and no installed log object for the next
  // test.
  void TearDown() override {
    ResetCustomerExclusionRules();
    InstallLogObject(nullptr);
    VersionFlagCache::ResetForTesting();
    Vexo::Agent::ResetAgentForTesting();
    OperationsTestBase::TearDown();
  }

  // Whether explorer.exe's operation (with the connection's transport, 0
  // for none) leaves a kind-1 line at the sink.
  bool LogsALine(uint64_t eventId, uint32_t transport) {
    // Builds the same explorer.exe record as the table test. Item 0x2C, the transport, is written
    // only when `transport` is nonzero, so 0 means a record with no connection.
    Vexo::Host::Testing::OLEventWriter record(1, 10001, OperationsTest::kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe");
    record.Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc");
    if (transport != 0) record.Number32(0x2C, transport);
    auto notification = Vexo::Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetEventId(eventId);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(eventId, true, true));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    // Received lines pile up across calls within one test, so the result is whether the count
    // grew, not whether it is one.
    const size_t before = Vexo::Agent::ReceivedLines().size();
    LogOperation(operation.get());
    return Vexo::Agent::ReceivedLines().size() > before;
  }

  // Member order matters: the store, then the hooks that hand it out, then the log. Destruction
  // runs the other way, so the log ends before the hooks are put back.
  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  StoreHooks hooks{store.get()};
  std::unique_ptr<COrlendaLog> log = CreateLogObject(false, AgentSink());
};

TEST_F(CustomerExclusionLineTest, ExcludedOperationsLeaveNoKindOneLine) {
  struct Case {
    const char* what;
    std::u16string customer;
    uint32_t transport;  // 0: not in the record
    bool written;
  } cases[] = {
      {"the customer's excluded program", u"1001", 0, false},
      {"another customer", u"1002", 0, true},
      {"ICMPv6 for any customer", u"1002", 58, false},
      {"TCP", u"1002", 6, true},
  };
  // Pre-incremented below, so the cases get event ids 101 to 104, each distinct.
  uint64_t eventId = 100;
  for (const Case& c : cases) {
    // The customer id changes per case through the store that both hooks return.
    store->Set(kItemCustomerId, c.customer);
    Vexo::Host::Testing::OLEventWriter record(1, 10001, OperationsTest::kAliceProcess);
    record.Text(Vexo::Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe");
    record.Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc");
    if (c.transport != 0) record.Number32(0x2C, c.transport);
    auto notification = Vexo::Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetEventId(++eventId);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(eventId, true, true));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    // Guards against a vacuous pass: if the record were not parsed into an event, the no-line
    // cases would succeed for the wrong reason.
    ASSERT_NE(operation->GetEvent(), nullptr) << c.what;
    const size_t before = Vexo::Agent::ReceivedLines().size();
    LogOperation(operation.get());
    EXPECT_EQ(Vexo::Agent::ReceivedLines().size(), before + (c.written ? 1 : 0)) << c.what;
  }
}

// Without rules only ICMP connections are left out, whatever the customer.
TEST_F(CustomerExclusionLineTest, WithoutRulesOnlyIcmpLeavesNoLine) {
  // With an empty rule list, customer 1001's explorer.exe is no longer excluded.
  SetCustomerExclusionRules({});
  store->Set(kItemCustomerId, std::u16string(u"1001"));
  // Transport 1 is ICMP; the table test checks ICMPv6 with 58.
  EXPECT_FALSE(LogsALine(201, 1));  // ICMP
  EXPECT_TRUE(LogsALine(202, 6));   // TCP
  EXPECT_TRUE(LogsALine(203, 0));   // no connection
}

}  // namespace
}  // namespace LogTest
