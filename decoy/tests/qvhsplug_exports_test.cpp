#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "decoy/decoy_parameters.h"
#include "decoy/tests/decoy_test_support.h"
#include "framework/simple_serializable.h"
#include "host/plugin_loader.h"
#include "host/stand_in_host.h"
#include "hostapi/guest.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Decoy {
namespace {

// The deliverable, opened by file name as the host opens it.
class QVHSPlugTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    m_library = Host::PluginLibrary::Load(QVHSPLUG_PATH, &error);
    // A failed load ends the test here, showing the loader's error text.
    ASSERT_NE(m_library, nullptr) << error;
  }

  IVexoGuest* CreateGuest() {
    IVexoGuest* guest = nullptr;
    // The export returns 1 on success and fills the out-pointer.
    EXPECT_EQ((*m_library)->CreateGuest(0, &guest), 1u);
    return guest;
  }

  static uint32_t StateOf(IVexoGuest* guest) {
    IVexoPluginInfo* info = nullptr;
    EXPECT_TRUE(guest->GetPluginInfo(&info));
    // Stays 0 if the info calls fail.
    uint32_t state = 0;
    EXPECT_TRUE(info->GetState(&state));
    return state;
  }

  std::unique_ptr<Host::PluginLibrary> m_library;
};

TEST_F(QVHSPlugTest, ExportsCreateAndReleaseTheGuest) {
  // A null out-pointer or a null guest gets 0 from the exports.
  EXPECT_EQ((*m_library)->CreateGuest(0, nullptr), 0u);
  EXPECT_EQ((*m_library)->ReleaseGuest(nullptr), 0u);
  IVexoGuest* guest = CreateGuest();
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(std::u16string(guest->GetName()), u"QTDecoy");
  EXPECT_EQ(guest->GetObjectId(), kDecoyObjectId);
  IVexoPluginInfo* info = nullptr;
  ASSERT_TRUE(guest->GetPluginInfo(&info));
  EXPECT_EQ(info->GetObjectId(), kDecoyObjectId);
  EXPECT_TRUE(guest->ReservedQuery10(0));

  void* same = nullptr;
  EXPECT_EQ(guest->QueryInterface(IVexoGuest::kIid, &same), 0u);
  EXPECT_EQ(same, guest);
  // A null out-pointer gets a different status from an unsupported interface.
  EXPECT_EQ(guest->QueryInterface(IVexoGuest::kIid, nullptr), 0x80000101u);
  void* other = nullptr;
  EXPECT_EQ(guest->QueryInterface(IConfigurable::kIid, &other), 0x80000103u);
  EXPECT_EQ(guest->QueryInterface(IVexoServiceEvents::kIid, &other), 0x80000103u);  // no protection yet
  // Drops the reference the successful query added, leaving one.
  EXPECT_EQ(guest->Release(), 1u);
  EXPECT_EQ((*m_library)->ReleaseGuest(guest), 1u);  // count 1 -> 0: destroyed
  (*m_library)->Query();
}

TEST_F(QVHSPlugTest, TheGuestLifeCycleDrivesTheProtection) {
  auto machine = Testing::TwoProfileMachine().Install();
  Os::ScopedManualClock clock;
  Host::StandInHost host;
  IVexoGuest* guest = CreateGuest();
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(StateOf(guest), 1u);
  EXPECT_TRUE(guest->Start(0));  // before Initialize: only the state changes
  EXPECT_EQ(StateOf(guest), 3u);
  // A null host interface fails and leaves the state at 3.
  EXPECT_FALSE(guest->Initialize(nullptr));
  EXPECT_EQ(StateOf(guest), 3u);

  ASSERT_TRUE(guest->Initialize(host.PluginInterface()));
  EXPECT_EQ(StateOf(guest), 2u);
  EXPECT_EQ(host.Log().Count("HostConfigObjectService::CreateConfigObject"), 1u);
  ASSERT_TRUE(guest->Initialize(host.PluginInterface()));  // the protection object is replaced
  EXPECT_EQ(host.Log().Count("HostConfigObjectService::CreateConfigObject"), 2u);
  EXPECT_TRUE(guest->Start(0));
  EXPECT_EQ(StateOf(guest), 3u);
  // Start registers exactly one configurable with the host, and Stop removes it again.
  EXPECT_EQ(host.Config().ConfigurableCount(), 1u);

  VexoPtr<IVexoServiceEvents> events;
  // The service-events interface is available once the protection exists.
  ASSERT_EQ(events.QueryFrom(guest), 0u);
  events->OnServicePreStop();
  events = nullptr;

  EXPECT_TRUE(guest->Stop());
  EXPECT_EQ(StateOf(guest), 2u);
  EXPECT_EQ(host.Config().ConfigurableCount(), 0u);
  EXPECT_TRUE(guest->Finalize());
  EXPECT_EQ(StateOf(guest), 1u);
  EXPECT_EQ((*m_library)->ReleaseGuest(guest), 1u);
}

}  // namespace
}  // namespace Vexo::Decoy
