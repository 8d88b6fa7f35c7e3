// The release of a counted object and the data-control queue gates.
#include "controller/util/common/queue_gates.h"

#include <gtest/gtest.h>

#include "controller/util/tests/config_manager_scope.h"
#include "framework/vexo_interface.h"

namespace {

using namespace Vexo::Controller;

class Counted final : public Vexo::VexoObject<Counted, IVexoInterface> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;
  explicit Counted(bool* deleted) : m_deleted(deleted) {}
  ~Counted() { *m_deleted = true; }

 private:
  bool* m_deleted;
};

// The object needs two releases here, one for the reference it is created with and one for AddRef;
// only the release that deletes it returns true, and a null pointer returns false.
TEST(QueueGatesTest, ReleaseRefCountedDeletesAtTheLastReference) {
  bool deleted = false;
  auto* object = new Counted(&deleted);
  object->AddRef();
  EXPECT_FALSE(ReleaseRefCounted(object));
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(ReleaseRefCounted(object));
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(ReleaseRefCounted(nullptr));
}

class FakeGateState final : public DataControlGateState {
 public:
  // Installs itself as the gate state for its lifetime and reinstalls the previous state on
  // destruction, so no test leaves its fake behind.
  FakeGateState() { m_previous = InstallDataControlGateState(this); }
  ~FakeGateState() override { InstallDataControlGateState(m_previous); }
  bool IsActive() override { return active; }
  bool IsAnalysisWorking() override { return working; }
  bool active = true;
  bool working = true;

 private:
  DataControlGateState* m_previous = nullptr;
};

class ControllerThere final : public Vexo::ControllerCoreHooks {
 public:
  bool ControllerExists() override { return exists; }
  bool exists = true;
};

TEST(QueueGatesTest, DataControlGateFollowsTheSwitchThenTheManager) {
  auto store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
  UtilTest::ConfigManagerScope scope(store.get());
  EXPECT_FALSE(DataControlQueueGate()) << "no data-control manager: shut";
  FakeGateState state;
  EXPECT_TRUE(DataControlQueueGate()) << "switch unreadable: the manager decides";
  // From here the switch is readable, so the gate follows IsActive only while the switch is on;
  // turning it off shuts the gate even with an active state.
  store->Set(kItemDataControlQueueSwitch, true);
  EXPECT_TRUE(DataControlQueueGate());
  state.active = false;
  EXPECT_FALSE(DataControlQueueGate());
  state.active = true;
  store->Set(kItemDataControlQueueSwitch, false);
  EXPECT_FALSE(DataControlQueueGate()) << "switched off";
}

TEST(QueueGatesTest, AnalysisDownGateNeedsAControllerAndADownAnalysis) {
  ControllerThere core;
  // Only the core hook is set, and the previous hook set is put back at the end so later tests see
  // their own hooks.
  const Vexo::ControllerHookSet previous = Vexo::InstallControllerHooks({.core = &core});
  EXPECT_FALSE(AnalysisDownQueueGate()) << "default: the analysis works";
  FakeGateState state;
  state.working = false;
  // The gate opens only while a controller exists and the installed state reports the analysis as
  // not working.
  EXPECT_TRUE(AnalysisDownQueueGate());
  core.exists = false;
  EXPECT_FALSE(AnalysisDownQueueGate());
  Vexo::InstallControllerHooks(previous);
}

}  // namespace
