/*
 * Tests DecoyFilter against a scripted filter-configuration service. The decoy-path variable is
 * pushed before the excluded-application one and before any switch. A refused push or switch keeps
 * the filter off and keeps the switch's status. Refresh works only while the filter is on, and a
 * missing service makes every step fail. The file also checks the decoy path entries and the
 * built-in exclusion and image lists. ScriptedFilter records the variable name read from each
 * SetItem value and each requested switch value, and answers with the statuses a test sets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoy/decoy_filter.h"
#include "decoy/tests/decoy_test_support.h"
#include "framework/basic_serializable.h"

namespace Vexo::Decoy {
namespace {

// A filter-configuration service with scripted answers; it keeps the names of
// the variables sent and the switches asked.
class ScriptedFilter final : public HostFilterConfigService {
 public:
  void AddRef() override {}
  uint32_t Release() override { return 1; }
  uint32_t QueryInterface(VexoIID, void**) override { return VEXO_E_NOINTERFACE; }
  uint32_t GetObjectId() override { return 0; }
  uint32_t EnumerateItems(IdRegistrar*) override { return 0; }
  // Every message must target item 0x0200B003. The recorded name is read from the value's data as
  // little-endian UTF-16 units up to the first NUL, and the data is read only when the value
  // supports IBasicVexoSerializable.
  uint32_t SetItem(uint32_t, int32_t, uint32_t item, IVexoSerializable* value, uint32_t) override {
    VexoPtr<IBasicVexoSerializable> basic;
    EXPECT_EQ(item, 0x0200B003u);
    if (value != nullptr && Succeeded(basic.QueryFrom(value))) {
      std::u16string name;
      for (uint32_t at = 0; at + 1 < basic->GetSize(); at += 2) {
        // Combines each pair of bytes as a low byte and a high byte.
        const auto unit = static_cast<char16_t>(basic->GetData()[at] | basic->GetData()[at + 1] << 8);
        if (unit == u'\0') break;
        name.push_back(unit);
      }
      sent.push_back(name);
    }
    // The count includes this message. With refuseFrom 0 the first message is already refused, and
    // with 1 only the second and later ones are.
    return sent.size() > refuseFrom ? 0x80000001u : 0u;
  }
  uint32_t QueryItems(int32_t, uint32_t, VexoCreator, ConfigResultList*) override { return 0; }
  uint32_t ApplyItem(uint32_t, int32_t, uint32_t, IVexoSerializable*) override { return 0; }
  uint32_t GetItem(int32_t, uint32_t, IVexoSerializable*) override { return 0; }
  uint32_t SetFilterState(uint32_t, uint32_t, uint32_t item, uint32_t feature, uint32_t value) override {
    EXPECT_EQ(item, kFilterSwitchItem);
    EXPECT_EQ(feature, kDecoyFilterFeature);
    switches.push_back(value);
    return switchAnswer;
  }

  // SIZE_MAX means no message is ever refused.
  size_t refuseFrom = SIZE_MAX;  // messages after this many are refused
  // The status SetFilterState returns for every switch.
  uint32_t switchAnswer = 0;
  std::vector<std::u16string> sent;
  std::vector<uint32_t> switches;
};

class DecoyFilterTest : public testing::Test {
 protected:
  // The service is a fixture member whose AddRef and Release do nothing, so wrapping its raw
  // pointer never deletes it. The third argument is left empty.
  DecoyFilter MakeFilter(HostFilterConfigService* service) {
    return DecoyFilter(m_directories, VexoPtr<HostFilterConfigService>(service), {});
  }

  Os::SimMachineScope m_machine = Testing::TwoProfileMachine().Install();
  DecoyDirectories m_directories;
  ScriptedFilter m_service;
};

TEST_F(DecoyFilterTest, SwitchingOnPushesFirstAndKeepsTheStatusOfAFailure) {
  {
    // The first push fails, so the test expects the exclusions never to be sent and the filter
    // never to be switched.
    m_service.refuseFrom = 0;  // the paths are refused: the exclusions are not sent, nothing is switched
    DecoyFilter filter = MakeFilter(&m_service);
    EXPECT_FALSE(filter.SetFilterEnabled(true));
    EXPECT_EQ(m_service.sent, std::vector<std::u16string>{kDecoyFilePathsVariable});
    EXPECT_TRUE(m_service.switches.empty());
    EXPECT_EQ(filter.FilterStatus(), kFilterOff);
  }
  // Each filter lives in its own block and is destroyed before the service is reset for the next
  // scenario.
  m_service = ScriptedFilter();
  {
    m_service.switchAnswer = 0x80000104;  // the switch is refused: its status is kept
    DecoyFilter filter = MakeFilter(&m_service);
    EXPECT_FALSE(filter.SetFilterEnabled(true));
    EXPECT_EQ(filter.FilterStatus(), 0x80000104u);
    EXPECT_TRUE(filter.SetFilterEnabled(false));  // not on: nothing to switch off
    EXPECT_EQ(m_service.switches, std::vector<uint32_t>{1});
  }
  m_service = ScriptedFilter();
  {
    DecoyFilter filter = MakeFilter(&m_service);
    // The filter has not been switched on yet, so there is nothing to refresh.
    EXPECT_FALSE(filter.RefreshFilter());  // off: nothing to refresh
    EXPECT_TRUE(filter.SetFilterEnabled(true));
    EXPECT_TRUE(filter.SetFilterEnabled(true));  // once only
    // Two messages: the paths, then the exclusions. The second enable sent nothing.
    EXPECT_EQ(m_service.sent.size(), 2u);
    EXPECT_TRUE(filter.RefreshFilter());  // both variables again, switched on again
    EXPECT_EQ(m_service.sent.size(), 4u);
    EXPECT_TRUE(filter.SetFilterEnabled(false));
    EXPECT_EQ(filter.FilterStatus(), kFilterOff);
    // On once, on again from the refresh, and off once.
    EXPECT_EQ(m_service.switches, (std::vector<uint32_t>{1, 1, 0}));
  }
  DecoyFilter without = MakeFilter(nullptr);
  // Without a service every step fails, and the list setter reports 0x80000106 for a null service.
  EXPECT_FALSE(without.PushFilterConfiguration());
  EXPECT_EQ(SetFilterVariableList(nullptr, kDecoyFilePathsVariable, {}), 0x80000106u);
  EXPECT_FALSE(without.SetFilterEnabled(true));
}

TEST_F(DecoyFilterTest, PathEntriesAndBuiltInLists) {
  const DecoyDirectorySet set = {"c:\\!qvhs.bin\\", "d:\\data\\\xCE\xA9qvhs.bin\\"};
  const std::vector<std::u16string> expected = {
      u"\\\\?\\c:\\!qvhs.bin",
      u"\\\\?\\c:\\!qvhs.bin\\*",
      u"\\\\?\\d:\\data\\\u03A9qvhs.bin",
      u"\\\\?\\d:\\data\\\u03A9qvhs.bin\\*",
      u"\\\\?\\C:\\Users\\*\\Desktop",
  };
  EXPECT_EQ(DecoyFilePathEntries(set, u"C:\\Users"), expected);
  // An empty set still yields the Desktop wildcard under the given users root.
  EXPECT_EQ(DecoyFilePathEntries({}, u"C:\\Users"), std::vector<std::u16string>{u"\\\\?\\C:\\Users\\*\\Desktop"});

  DecoyFilter filter = MakeFilter(&m_service);
  // The built-in exclusions are added after the list is initialised.
  filter.InitExcludedApplications();
  filter.AddBuiltInExclusions();
  EXPECT_EQ(filter.BuiltInExcludedApplications(), std::vector<std::u16string>{u"C:\\Windows\\system32\\svchost.exe"});
  const std::vector<std::u16string> images = filter.ExcludedApplicationImages();
  // 17 lower-cased image paths. The expected indices pin down their order.
  ASSERT_EQ(images.size(), 17u);
  EXPECT_EQ(images[0], u"c:\\program files\\google\\chrome\\application\\chrome.exe");
  EXPECT_EQ(images[3], u"c:\\windows\\explorer.exe");
  EXPECT_EQ(images[10], u"c:\\program files (x86)\\google\\chrome\\application\\chrome.exe");
  EXPECT_EQ(images[16], u"c:\\windows\\syswow64\\userinit.exe");
}

}  // namespace
}  // namespace Vexo::Decoy
