// The data-control manager's switches and lists, derived from the host's
// configuration items.
#include <gtest/gtest.h>

#include "controller/rules/data_control_manager.h"
#include "host/config_service.h"
#include "managers/config_access.h"

namespace Vexo::Controller {
namespace {

// Reads item from scope 0 of the store; any non-zero return from GetConfigBoolValue counts as off,
// so an item that cannot be read and an item set false both give false.
bool DataControlItemOn(IConfigurable* store, uint32_t item) {
  bool value = false;
  return GetConfigBoolValue(store, 0, item, &value) == 0 && value;
}

// Each case writes all five switches, turns on only the listed ones, and runs one configuration
// read. That read must write the three derived items into the store and set the manager's
// discovery and marking flags. For example, "discovery scan only" turns on 0x01012043 alone and
// expects data control and scan on but logging and marking off.
TEST(DataControlManagerTest, TheFiveFeatureSwitchesGiveTheDerivedItemsAndSwitches) {
  struct Case {
    const char* name;
    std::vector<uint32_t> on;  // of 0x01012042 to 0x01012046
    bool dataControl;          // 0x01012023
    bool logging;              // 0x01012024
    bool scan;                 // 0x0101202B
    bool discovery;
    bool marking;
  };
  const Case cases[] = {
      {"none", {}, false, false, false, false, false},
      {"marks", {0x01012042}, true, true, false, true, true},
      {"discovery scan only", {0x01012043}, true, false, true, true, false},
      {"mail only", {0x01012044}, true, true, false, false, false},
      {"content", {0x01012045}, true, true, false, true, true},
      {"mail content", {0x01012046}, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = Host::ConfigService::Create(nullptr);
    IConfigurable* store = static_cast<IConfigTransport*>(service.get());
    // Writing all five switches false first means every case sets each of them, not only the ones
    // in its `on` list.
    for (uint32_t item = 0x01012042; item <= 0x01012046; ++item) service->SetBool(0, item, false);
    for (uint32_t item : c.on) service->SetBool(0, item, true);
    CDataControlMngr manager(store);
    manager.ReadDataControlConfiguration();
    EXPECT_EQ(DataControlItemOn(store, 0x01012023), c.dataControl);
    EXPECT_EQ(DataControlItemOn(store, 0x01012024), c.logging);
    EXPECT_EQ(DataControlItemOn(store, 0x0101202B), c.scan);
    EXPECT_EQ(manager.IsDiscoveryOn(), c.discovery);
    EXPECT_EQ(manager.IsMarkingOn(), c.marking);
    // The read alone never starts the worker, even in the row that derives the scan item on.
    EXPECT_FALSE(manager.IsWorkerStarted());
  }
}

// The lists are in the store before the manager is built, but they stay unseen until the first
// read. After that, a change notice for one list item reloads that list. The extension compare
// ignores case both ways: "DOCX" finds the stored "docx" and "xlsx" finds "XLSX".
TEST(DataControlManagerTest, ListsAreReadAtStartAndOnTheirChangeAndExtensionsCompareWithoutCase) {
  auto service = Host::ConfigService::Create(nullptr);
  IConfigurable* store = static_cast<IConfigTransport*>(service.get());
  service->SetTextList(0, 0x01012026, {u"docx", u"XLSX"});
  service->SetTextList(0, 0x01012031, {u"tmp"});
  CDataControlMngr manager(store);
  // Before ReadDataControlConfiguration the manager holds no list, so even the exact stored text
  // is not found.
  EXPECT_FALSE(manager.IsExtensionInList(0x01012026, u"docx"));
  manager.ReadDataControlConfiguration();
  EXPECT_TRUE(manager.IsExtensionInList(0x01012026, u"DOCX"));
  EXPECT_TRUE(manager.IsExtensionInList(0x01012026, u"xlsx"));
  EXPECT_FALSE(manager.IsExtensionInList(0x01012026, u"pdf"));
  // An empty extension is never found, and an item that was never set (0x01099999) answers false
  // rather than failing.
  EXPECT_FALSE(manager.IsExtensionInList(0x01012026, u""));
  EXPECT_TRUE(manager.IsExtensionInList(0x01012031, u"TMP"));
  EXPECT_FALSE(manager.IsExtensionInList(0x01099999, u"tmp"));

  service->SetTextList(0, 0x01012026, {u"pdf"});
  // The notice replaces the list rather than merging into it: List afterwards holds only "pdf".
  manager.OnDataControlConfigChanged(0x01012026);
  EXPECT_TRUE(manager.IsExtensionInList(0x01012026, u"pdf"));
  EXPECT_EQ(manager.List(0x01012026), (std::vector<std::u16string>{u"pdf"}));

  // A switch change derives again.
  service->SetBool(0, 0x01012045, true);
  // A switch notice derives the items again; 0x01012045 on gives marking on and writes 0x01012023
  // on, as in the "content" row above.
  manager.OnDataControlConfigChanged(0x01012045);
  EXPECT_TRUE(manager.IsMarkingOn());
  EXPECT_TRUE(DataControlItemOn(store, 0x01012023));
}

// With a null store, the read and the change notice are accepted and do nothing, and every query
// answers off or empty.
TEST(DataControlManagerTest, WithoutAStoreEverythingReadsOff) {
  CDataControlMngr manager(nullptr);
  manager.ReadDataControlConfiguration();
  manager.OnDataControlConfigChanged(0x01012023);
  EXPECT_FALSE(manager.IsDiscoveryOn());
  EXPECT_FALSE(manager.IsDataControlOn());
  EXPECT_TRUE(manager.List(0x01012026).empty());
}

}  // namespace
}  // namespace Vexo::Controller
