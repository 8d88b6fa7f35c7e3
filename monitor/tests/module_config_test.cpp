#include "monitor/module_config.h"

#include <gtest/gtest.h>

#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "monitor/audit_policy.h"
#include "monitor/autodiag.h"
#include "monitor/tests/monitor_fixture.h"

namespace Vexo::Monitor {
namespace {

using Bool = VexoInterfaceInPlace<CSimpleSerializable<bool>>;
using UInt = VexoInterfaceInPlace<CSimpleSerializable<uint32_t>>;

class ModuleConfigTest : public Testing::MonitorFixture {
 protected:
  // The configuration object of an initialised guest.
  CModOLCfgMgr& Initialized() {
    // EXPECT rather than ASSERT, because a helper that returns a reference cannot return early on
    // failure.
    EXPECT_TRUE(Guest().Initialize(HostStandIn().Interface()));
    return Config();
  }
};

TEST_F(ModuleConfigTest, ItemsOutsideTheListAndTheMirroredSwitch) {
  CModOLCfgMgr& config = Initialized();
  HostStandIn().Log().Clear();
  UInt marker{5};
  EXPECT_EQ(config.ApplyItem(0, 0, kItemLastSystemEvent, marker.AsInterface()), VEXO_E_NOT_OWNED);
  EXPECT_EQ(config.GetItem(0, kItemLastSystemEvent, marker.AsInterface()), VEXO_E_NOT_OWNED);
  EXPECT_TRUE(HostStandIn().Log().Calls().empty());

  Bool on{true};
  // Applying the mirror stores nothing under the mirror's own item; it writes the switch item at
  // kScopeEvery instead, as the next two checks show.
  EXPECT_EQ(config.ApplyItem(0, 0, kItemSettingsGroupMirror, on.AsInterface()), VEXO_OK);
  EXPECT_EQ(Store().Stored<bool>(kScopeEvery, kItemSettingsGroupSwitch), true);
  EXPECT_EQ(Store().StoredValue(0, kItemSettingsGroupMirror), nullptr);

  // Reading the mirror reads the other component's item.
  Store().SetBool(0, kItemSettingsGroupSwitch, true);
  Bool read{false};
  // The reading side uses scope 0 of the switch item, not kScopeEvery, which is why the store was
  // set at scope 0 just before.
  EXPECT_EQ(config.GetItem(0, kItemSettingsGroupMirror, read.AsInterface()), VEXO_OK);
  EXPECT_TRUE(read.GetValue());
}

// An unreadable store item does not produce the same outcome for every item: a retention value
// falls back to 0 with VEXO_OK, while the schedule text returns the store's failure code
// unchanged.
TEST_F(ModuleConfigTest, UnreadableItemsAnswerTheirDefaultOrTheFailure) {
  CModOLCfgMgr& config = Initialized();
  Store().SetUnreadable(0, kItemRetentionValue, 0x80000123);
  UInt value{9};
  // Starting from 9 shows that 0 is really written rather than the input being left untouched.
  EXPECT_EQ(config.GetItem(0, kItemRetentionValue, value.AsInterface()), VEXO_OK);
  EXPECT_EQ(value.GetValue(), 0u);
  Store().SetUnreadable(0, kItemSchedule, 0x80000123);
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> text{std::u16string(u"x")};
  EXPECT_EQ(config.GetItem(0, kItemSchedule, text.AsInterface()), 0x80000123u);
}

TEST_F(ModuleConfigTest, WatchedItemsClearAndCopy) {
  CModOLCfgMgr& config = Initialized();
  // The registration order is part of the contract: switch, clear, then last retention time.
  EXPECT_EQ(Store().RegisteredItems(&config),
            (std::vector<uint32_t>{kItemWatchedSwitch, kItemWatchedClear, kItemLastRetentionTime}));
  Store().SetText(kScopeEvery, kItemClearedText, u"old");
  Store().SetBool(0, kItemWatchedClear, false);
  // Delivering a change to the clear item empties kItemClearedText at kScopeEvery; the delivery
  // count is expected to be 1.
  EXPECT_EQ(Store().DeliverChange(0, kItemWatchedClear), 1u);
  EXPECT_EQ(Store().Stored<std::u16string>(kScopeEvery, kItemClearedText), u"");

  // A change of the watched switch copies its value into item 0x01012018 at kScopeEvery.
  Store().SetBool(0, kItemWatchedSwitch, true);
  Store().DeliverChange(0, kItemWatchedSwitch);
  EXPECT_EQ(Store().Stored<bool>(kScopeEvery, 0x01012018), true);
}

// One expected write: item, scope and value (bool items as 0/1; kText for a
// text item, whose value is checked apart).
constexpr uint32_t kText = UINT32_MAX;
struct Write {
  uint32_t item;
  // Signed, so that the scope -2 used by the expected lists fits.
  int32_t scope;
  uint32_t value;
};

class SettingsGroupTest : public ModuleConfigTest {
 protected:
  // Compares the logged writes with the expected list position by position, first on (scope, item)
  // and then on the stored value. A count mismatch stops the check before indexing.
  void Expect(const std::vector<Write>& expected) {
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), expected.size());
    for (size_t index = 0; index < expected.size(); ++index) {
      const Write& write = expected[index];
      EXPECT_EQ(writes[index], std::make_pair(int64_t{write.scope}, write.item)) << index;
      // Text items are only compared by position here; their content is checked by the caller.
      if (write.value == kText) continue;
      std::optional<uint32_t> value = Store().Stored<uint32_t>(write.scope, write.item);
      if (!value) {
        // A value that cannot be read as uint32 is read again as bool and mapped to 1 or 0, so one
        // expected number covers both kinds.
        if (auto flag = Store().Stored<bool>(write.scope, write.item)) value = *flag ? 1 : 0;
      }
      EXPECT_EQ(value, write.value) << std::hex << write.item;
    }
  }

  // The main group with `on`, the map flag off, every item written once.
  static std::vector<Write> MainGroup(bool on, bool vista, bool windows8, uint32_t subsystem, uint32_t map) {
    // Every item in the group follows `on`, except 0x02004011, which takes `subsystem`, and the
    // two map-dependent items below.
    const uint32_t v = on ? 1 : 0;
    std::vector<Write> writes = {{0x01012011, -2, v}, {0x02004011, 0, subsystem}};
    // 0x01012018 and 0x02025002 are written only when the group is on, with the fixed values 0 and
    // 1.
    if (on) writes.push_back({0x01012018, -2, 0});
    writes.insert(writes.end(), {{0x0201500C, 0, v}, {0x02014009, 0, v}, {0x02014010, 0, v}});
    if (on) writes.push_back({0x02025002, 0, 1});
    // 0x02029001 is 1 if the group is on or the map is nonzero. 0x0202900D ORs 3 (group on) with
    // `map`: for example, on with map 0 gives 3, and off with map 1 gives 1.
    writes.insert(writes.end(), {{0x02025003, 0, v},
                                 {0x02025004, 0, v},
                                 {0x02025018, 0, v},
                                 {0x02025046, 0, v},
                                 {0x0200A049, 0, v},
                                 {0x0201500B, 0, v},
                                 {0x02029001, 0, map != 0 || on ? 1u : 0u},
                                 {0x0202900D, 0, (on ? 3u : 0u) | map},
                                 {0x02029010, 0, v},
                                 {0x02025036, 0, v},
                                 {0x0202502E, 0, v},
                                 {0x0200A037, 0, v},
                                 {0x02025011, 0, v}});
    // These two writes depend on the OS version flags and keep their place just before the final
    // 0x0201D00E write.
    if (vista) writes.push_back({0x0202500F, 0, v});
    if (windows8) writes.push_back({0x02025044, 0, v});
    writes.push_back({0x0201D00E, 0, v});
    return writes;
  }
};

TEST_F(SettingsGroupTest, MonitoringOnWritesTheSwitchOnValueAndTheGroupInOrder) {
  Store().SetUInt(0, kItemOsMajor, 10);
  Store().SetUInt(0, kItemOsMinor, 0);
  Store().SetUInt(0, kItemSwitchOnValue, 3);
  Store().SetBool(0, kItemSettingsGroupSwitch, true);
  // The store is prepared before initialisation, so the guest reads OS 10.0 and the group switch
  // at start-up, which gives vista and windows8 both true.
  CModOLCfgMgr& config = Initialized();
  UInt value{3};
  config.ApplyItem(0, 0, kItemSwitchOnValue, value.AsInterface());
  config.ApplyItem(0, 0, kItemSettingsGroupMirror, Bool{true}.AsInterface());
  HostStandIn().Log().Clear();
  Bool on{true};
  config.ApplyItem(0, 0, kItemMonitoringSwitch, on.AsInterface());
  // The switch-on value 3 is written to the switch-on target at scope -2 before the whole group,
  // with subsystem 1.
  std::vector<Write> expected = {{kItemSwitchOnTarget, -2, 3}};
  for (const Write& write : MainGroup(true, true, true, 1, 0)) expected.push_back(write);
  Expect(expected);
  // The audit policy was raised on the way (Vista and later, group on).
  EXPECT_EQ(Os::AuditPolicyFlags({0x0CCE9215, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}}), 3u);
}

TEST_F(SettingsGroupTest, GroupSwitchOffWritesTheGroupOffButKeepsTheSwitchOnValue) {
  Store().SetUInt(0, kItemOsMajor, 6);
  Store().SetUInt(0, kItemOsMinor, 1);  // Windows 7: Vista and later, not 8
  // Item 0x04009702 is set to 2 for this case; the expected group below uses subsystem 0.
  Store().SetUInt(0, 0x04009702, 2);
  CModOLCfgMgr& config = Initialized();
  config.ApplyItem(0, 0, kItemSwitchOnValue, UInt{4}.AsInterface());
  HostStandIn().Log().Clear();
  config.ApplyItem(0, 0, kItemMonitoringSwitch, Bool{true}.AsInterface());
  std::vector<Write> expected = {{kItemSwitchOnTarget, -2, 4}};
  for (const Write& write : MainGroup(false, true, false, 0, 0)) expected.push_back(write);
  Expect(expected);
  // With the group off, the audit policy is never written, even on Windows 7.
  EXPECT_EQ(Os::AuditPolicyWrites(), 0u);
}

TEST_F(SettingsGroupTest, RetentionModeTwoForcesTheGroupOffAndLeavesTheSwitchOnTarget) {
  Store().SetUInt(0, kItemOsMajor, 5);  // before Vista
  Store().SetBool(0, kItemSettingsGroupSwitch, true);
  // The map of item 0x04023002 has one true entry.
  VexoInterfaceInPlace<CVexoSerializableMap, IVexoSerializableMap> map;
  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> key{std::u16string(u"a")};
  map.SetValue(key.AsInterface(), Bool{true}.AsInterface());
  Store().SetValue(0, 0x04023002, static_cast<IVexoSerializable*>(map.AsInterface()));
  // The map holds one true entry, which MainGroup receives as map 1.
  CModOLCfgMgr& config = Initialized();
  config.ApplyItem(0, 0, kItemMonitoringSwitch, Bool{true}.AsInterface());
  Store().SetUInt(kScopeEvery, kItemSwitchOnTarget, 9);
  HostStandIn().Log().Clear();
  config.ApplyItem(0, 0, kItemRetentionMode, UInt{2}.AsInterface());
  // Retention mode 2 writes the group off with no switch-on target write first. With OS 5 neither
  // version-dependent item appears.
  Expect(MainGroup(false, false, false, 0, 1));
  EXPECT_EQ(Store().Stored<uint32_t>(kScopeEvery, kItemSwitchOnTarget), 9u);
  EXPECT_EQ(Os::AuditPolicyWrites(), 0u);
}

TEST_F(SettingsGroupTest, AdvancedMonitoringOnAndOff) {
  CModOLCfgMgr& config = Initialized();
  HostStandIn().Log().Clear();
  // Advanced monitoring writes eleven items at scope -2. 0x02015013 gets 0xC00 when on and 0 when
  // off, and several items take the inverse of the switch.
  config.ApplyItem(0, 0, kItemAdvancedMonitoring, Bool{true}.AsInterface());
  Expect({{0x0101600A, -2, 1},
          {0x01015002, -2, 1},
          {0x01016002, -2, 1},
          {0x01017002, -2, 1},
          {0x02002004, -2, 0},
          {0x01017005, -2, 0},
          {0x0201401B, -2, kText},
          {0x02013036, -2, 1},
          {0x02015013, -2, 0xC00},
          {0x0201400A, -2, 0},
          {0x0401C01A, -2, 1}});
  // The on value of the text item is this fixed list of names; the off value is empty.
  EXPECT_EQ(Store().Stored<std::u16string>(-2, 0x0201401B), u"RDP|NETBIOS-SSN|SMB");

  // The off case runs with 0x0101600B true, and the three items that follow 0x0101600A in the off
  // list keep the value 1.
  Store().SetBool(0, 0x0101600B, true);
  HostStandIn().Log().Clear();
  config.ApplyItem(0, 0, kItemAdvancedMonitoring, Bool{false}.AsInterface());
  Expect({{0x0101600A, -2, 0},
          {0x01015002, -2, 1},
          {0x01016002, -2, 1},
          {0x01017002, -2, 1},
          {0x02002004, -2, 1},
          {0x01017005, -2, 1},
          {0x0201401B, -2, kText},
          {0x02013036, -2, 0},
          {0x02015013, -2, 0},
          {0x0201400A, -2, 1},
          {0x0401C01A, -2, 0}});
  EXPECT_EQ(Store().Stored<std::u16string>(-2, 0x0201401B), u"");
}

// Audit policy subcategory identifiers used by the next two tests; only the names given here are
// relied on.
const Os::GUID kLogon{0x0CCE9215, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
const Os::GUID kLogoff{0x0CCE9216, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
const Os::GUID kExtension{0x0CCE9211, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
const Os::GUID kOtherObject{0x0CCE9227, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};

TEST_F(ModuleConfigTest, AuditPolicyAddsOnlyTheMissingFlags) {
  Os::AuditPolicyState state;
  // Logon starts with flag 1 and logoff with 3; the other two entries keep their flags.
  state.entries = {{kLogon, 1}, {kLogoff, 3}, {kExtension, 1}, {kOtherObject, 3}};
  Os::ScopedAuditPolicy policy(state);
  // Returns true once the missing flags are added. The simulated policy records one write, and the
  // privilege is dropped again afterwards.
  EXPECT_TRUE(EnsureAuditPolicy());
  EXPECT_EQ(Os::AuditPolicyFlags(kLogon), 3u);  // failure added
  EXPECT_EQ(Os::AuditPolicyFlags(kLogoff), 3u);
  EXPECT_EQ(Os::AuditPolicyWrites(), 1u);        // the others already had their flags
  EXPECT_FALSE(Os::SecurityPrivilegeEnabled());  // enabled for the write only
}

TEST_F(ModuleConfigTest, AuditPolicyWithoutThePrivilegeOrTheQueryChangesNothing) {
  Os::AuditPolicyState state;
  state.privilegeHeld = false;
  {
    Os::ScopedAuditPolicy policy(state);
    // Without the privilege nothing is queried or written: logon keeps flag 0 and the call returns
    // false.
    EXPECT_FALSE(EnsureAuditPolicy());
    EXPECT_EQ(Os::AuditPolicyFlags(kLogon), 0u);
  }
  // The first scoped policy has ended at the brace, so the second one starts from a fresh state
  // with a failing query.
  state.privilegeHeld = true;
  state.queryFails = true;
  Os::ScopedAuditPolicy policy(state);
  EXPECT_FALSE(EnsureAuditPolicy());
  EXPECT_EQ(Os::AuditPolicyWrites(), 0u);
}

// The twelve items that type 21 reads; each case resets all of them to 1 first, so no case leaks
// into the next.
constexpr uint32_t kType21Items[] = {0x02003001, 0x02002001, 0x02009001, 0x02004001, 0x0200B001, 0x0200A001,
                                     0x0200A060, 0x0200A040, 0x02014001, 0x02013001, 0x02015001, 0x02023001};

// One diagnosis scenario: the monitoring switch, at most one item set to 0 or made unreadable, two
// boolean switches, and the expected codes for types 21 and 23.
struct DiagnosisCase {
  const char* name;
  bool monitoring;
  uint32_t offItem;  // 0: every item on
  bool unreadable;   // the item is unreadable rather than 0
  bool firstSwitch;
  bool secondSwitch;
  uint32_t code21;
  uint32_t code23;
};

TEST_F(ModuleConfigTest, SelfDiagnosis) {
  // Type 21 gives 1 when all is on, 48 when monitoring is off, and 44 when a listed item is off or
  // unreadable. Type 23 gives 49 when either switch is false, 50 when the first item is unreadable
  // with both switches on, and otherwise 1.
  const DiagnosisCase cases[] = {
      {"all on", true, 0, false, true, true, 1, 1},
      {"monitoring off", false, 0, false, true, true, 48, 1},
      {"second list item off", true, 0x0200A060, false, true, true, 44, 1},
      {"first item unreadable", true, 0x02003001, true, true, true, 44, 50},
      {"first item unreadable, switches off", true, 0x02003001, true, false, true, 44, 49},
      {"switches off, list on", true, 0, false, true, false, 1, 49},
  };
  CModOLCfgMgr& config = Initialized();
  CModOLAutodiagMgr* diagnosis = nullptr;
  // QueryInterface takes a reference, which the Release at the end of the test gives back.
  ASSERT_EQ(Guest().QueryInterface(IDiagnostic::kIid, reinterpret_cast<void**>(&diagnosis)), VEXO_OK);
  // Type 21 reports this target value, 7, as its detail; type 23 always reports 0.
  Store().SetUInt(0, kItemSwitchOnTarget, 7);
  for (const DiagnosisCase& c : cases) {
    config.ApplyItem(0, 0, kItemMonitoringSwitch, Bool{c.monitoring}.AsInterface());
    for (uint32_t item : kType21Items) Store().SetUInt(0, item, 1);
    if (c.offItem != 0) {
      if (c.unreadable) {
        Store().SetUnreadable(0, c.offItem, 0x80000123);
      } else {
        Store().SetUInt(0, c.offItem, 0);
      }
    }
    Store().SetBool(0, 0x01012023, c.firstSwitch);
    Store().SetBool(0, 0x01012024, c.secondSwitch);
    HostStandIn().Log().Clear();
    DiagnosticResult result;
    EXPECT_EQ(diagnosis->RunDiagnostic(21, &result), 1u);
    EXPECT_EQ(result.code, c.code21) << c.name;
    EXPECT_EQ(result.detail, 7u) << c.name;
    EXPECT_EQ(diagnosis->RunDiagnostic(23, &result), 1u);
    EXPECT_EQ(result.code, c.code23) << c.name;
    EXPECT_EQ(result.detail, 0u) << c.name;
  }
  // Type 22 is not offered: the call returns 0 and leaves the preset code 5 as it was.
  DiagnosticResult untouched{5, 6};
  EXPECT_EQ(diagnosis->RunDiagnostic(22, &untouched), 0u);
  EXPECT_EQ(untouched.code, 5u);
  const uint32_t* types = nullptr;
  uint16_t count = 0;
  // The type list is owned by the diagnosis object; only its two entries, 21 and 23, are read.
  EXPECT_EQ(diagnosis->GetDiagnosticTypes(&types, &count), 1u);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(types[0], 21u);
  EXPECT_EQ(types[1], 23u);
  diagnosis->Release();
}

TEST_F(ModuleConfigTest, TheSecondListIsNotReadAfterAFailureOfTheFirst) {
  Initialized();
  CModOLAutodiagMgr* diagnosis = nullptr;
  ASSERT_EQ(Guest().QueryInterface(IDiagnostic::kIid, reinterpret_cast<void**>(&diagnosis)), VEXO_OK);
  // The first item of kType21Items reads 0, so type 21 fails on the first list.
  Store().SetUInt(0, 0x02003001, 0);
  HostStandIn().Log().Clear();
  DiagnosticResult result;
  diagnosis->RunDiagnostic(21, &result);
  size_t secondListReads = 0;
  // Counts QueryItems calls whose second argument is 0x0200A001; none may occur once the first
  // list has failed.
  for (const Host::HostCall& call : HostStandIn().Log().CallsOf("IConfigTransport::QueryItems")) {
    if (call.arguments.at(1) == 0x0200A001) ++secondListReads;
  }
  EXPECT_EQ(secondListReads, 0u);
  diagnosis->Release();
}

}  // namespace
}  // namespace Vexo::Monitor
