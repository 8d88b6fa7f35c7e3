// The two answers derived from the configuration: the controller mode and
// the agent-version gate, read through the library's configuration manager.
#include <gtest/gtest.h>

#include "host/stand_in_host.h"
#include "ioa/controller/ioa_config_manager.h"
#include "ioa/controller/library_state.h"

namespace Vexo::IoaController {
namespace {

constexpr uint32_t kConfigurationAnswersItemRuleSwitchR16 = 0x0101600A;
constexpr uint32_t kConfigurationAnswersItemForwardMode = 0x0101600B;
constexpr uint32_t kConfigurationAnswersItemAgentVersion = 0x01012019;

// This binary's own copy of the library state, with a ready manager over a
// stand-in host; emptied again at the end.
class ConfigurationAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override { Install(); }
  void TearDown() override {
    Library().configManager = nullptr;
    Library().agentAtLeast320.store(-1);
  }
  void Install() {
    Library().agentAtLeast320.store(-1);
    IConfigurable* store = static_cast<IConfigTransport*>(&host.Config());
    Library().configManager = VexoPtr<CConfigMgrPLG>::Adopt(new CConfigMgrPLG(host.Interface(), store));
    Library().configManager->SetReady(true);
  }

  Host::StandInHost host;
};

TEST_F(ConfigurationAnswersTest, ControllerModeFromItsTwoItems) {
  const struct {
    std::optional<bool> evaluate;
    std::optional<bool> forward;
    uint32_t mode;
  } cases[] = {
      {false, false, 0}, {true, false, 2}, {false, true, 1}, {true, true, 3}, {std::nullopt, true, 1},
  };
  for (const auto& c : cases) {
    if (c.evaluate) {
      host.Config().SetBool(0, kConfigurationAnswersItemRuleSwitchR16, *c.evaluate);
    } else {
      host.Config().Forget(0, kConfigurationAnswersItemRuleSwitchR16);
    }
    host.Config().SetBool(0, kConfigurationAnswersItemForwardMode, *c.forward);
    EXPECT_EQ(GetControllerMode(), c.mode);
  }
  Library().configManager->SetReady(false);
  EXPECT_EQ(GetControllerMode(), 0u);
}

TEST_F(ConfigurationAnswersTest, VersionGateIsDecidedOnceWhileTheManagerIsReady) {
  const struct {
    std::u16string version;
    bool atLeast;
  } cases[] = {
      {u"03.20.00.0000", true},  {u"03.20.00.0001", true}, {u"3.20", true},
      {u"03.19.99.9999", false}, {u"03.20", false},        {u"", false},
  };
  for (const auto& c : cases) {
    Install();
    host.Config().SetText(0, kConfigurationAnswersItemAgentVersion, c.version);
    EXPECT_EQ(IsAgentVersionAtLeast320(), c.atLeast);
    // Kept: a later change of the item does not change the answer.
    host.Config().SetText(0, kConfigurationAnswersItemAgentVersion, c.atLeast ? u"" : u"99");
    EXPECT_EQ(IsAgentVersionAtLeast320(), c.atLeast);
  }
  Library().configManager->SetReady(false);
  EXPECT_FALSE(IsAgentVersionAtLeast320());
}

}  // namespace
}  // namespace Vexo::IoaController
