// The agent's log sink and a configuration store for the log tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/log/log_object.h"
#include "controller/util/tests/fake_config_store.h"
#include "controller/util/time/version_flag_cache.h"
#include "managers/controller_hooks.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace LogTest {

// Asks the agent for its log interface; a negative result gives nullptr, and the version it
// reports is not used.
inline AgentLogInterface* AgentSink() {
  void* iface = nullptr;
  uint32_t version = 0;
  if (GetOLInterface(Vexo::Agent::kLogInterface, &iface, &version) < 0) return nullptr;
  return static_cast<AgentLogInterface*>(iface);
}

// The configuration service of the log road while it lives.
class ConfigHooks final : public Vexo::LogObjectHooks {
 public:
  // Installs itself as the log-object hooks and keeps the previous hook set to put back on
  // destruction. It holds only a raw pointer, so the store must outlive it.
  explicit ConfigHooks(IConfigurable* store) : m_store(store) {
    Vexo::ControllerHookSet hooks;
    hooks.logObject = this;
    m_previous = Vexo::InstallControllerHooks(hooks);
  }
  ~ConfigHooks() override { Vexo::InstallControllerHooks(m_previous); }
  ConfigHooks(const ConfigHooks&) = delete;
  ConfigHooks& operator=(const ConfigHooks&) = delete;
  // Each call wraps the same store that was given to the constructor.
  VexoPtr<IConfigurable> GetConfigService() override { return VexoPtr<IConfigurable>(m_store); }
  bool LogObjectExists() override { return true; }

 private:
  IConfigurable* m_store;
  Vexo::ControllerHookSet m_previous;
};

class LogTestBase : public testing::Test {
 protected:
  // Resetting in both SetUp and TearDown means each test starts with, and leaves behind, a freshly
  // reset agent and version cache.
  void SetUp() override {
    Vexo::Agent::ResetAgentForTesting();
    Vexo::Controller::VersionFlagCache::ResetForTesting();
  }
  void TearDown() override {
    Vexo::Controller::VersionFlagCache::ResetForTesting();
    Vexo::Agent::ResetAgentForTesting();
  }

  // The agent version decides the fraction digits of the log time.
  void SetAgentVersion(const std::u16string& version) {
    // The cache is reset after the write so the next read takes the new version rather than a
    // cached one.
    store->Set<std::u16string>(0x01012019, version);
    Vexo::Controller::VersionFlagCache::ResetForTesting();
  }

  std::vector<Vexo::Agent::ReceivedLine> Lines() const { return Vexo::Agent::ReceivedLines(); }

  // Members are built in declaration order, so the store and the hooks exist before the log object
  // is created. They are destroyed after it when the fixture ends.
  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  ConfigHooks hooks{store.get()};
  std::unique_ptr<Vexo::Controller::COrlendaLog> log = Vexo::Controller::CreateLogObject(true, AgentSink());
};

}  // namespace LogTest
