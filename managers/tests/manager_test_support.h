// Fakes of the controller's layers behind the framework's seams, recording
// what the managers ask of them, and a fixture that runs a manager against
// the host stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/in_flight_gate.h"
#include "framework/vexo_ptr.h"
#include "host/stand_in_host.h"
#include "managers/config_manager.h"
#include "managers/controller_hooks.h"

namespace ManagerTest {

class FakeCore final : public Vexo::ControllerCoreHooks {
 public:
  bool ControllerExists() override { return exists; }
  void OnControllerConfigChanged(int32_t scope, uint32_t item) override {
    std::lock_guard lock(mutex);
    forwarded.emplace_back(scope, item);
  }
  int32_t OLCtrlProcessNotification(HostNotification* notification) override {
    std::lock_guard lock(mutex);
    processed.push_back(notification);
    return processResult;
  }
  VexoPtr<IConfigurable> GetInitConfigurationObject() override { return initConfiguration; }
  // The controller's call gate: a test closes it as a teardown does.
  bool EnterHostCallback() override { return calls.TryEnter(); }
  void LeaveHostCallback() override { calls.Leave(); }
  void FlushOpQueue(std::u16string_view name) override {
    std::lock_guard lock(mutex);
    flushedQueues.emplace_back(name);
  }

  std::vector<std::pair<int32_t, uint32_t>> Forwarded() {
    std::lock_guard lock(mutex);
    return forwarded;
  }

  std::mutex mutex;
  Vexo::InFlightGate calls;
  bool exists = true;
  int32_t processResult = 0;
  VexoPtr<IConfigurable> initConfiguration;
  std::vector<std::pair<int32_t, uint32_t>> forwarded;
  std::vector<HostNotification*> processed;
  std::vector<std::u16string> flushedQueues;
};

class FakeBehaviourObject final : public Vexo::BehaviourObjectHooks {
 public:
  void GetWatchedItems(std::vector<uint32_t>* items) override {
    items->insert(items->end(), watchedItems.begin(), watchedItems.end());
  }
  void GetHandledCodes(std::vector<uint32_t>* codes) override {
    codes->insert(codes->end(), handledCodes.begin(), handledCodes.end());
  }
  uint32_t PublishConfigString(uint32_t item, const std::u16string& text) override {
    published.emplace_back(item, text);
    return VEXO_OK;
  }
  void DeriveDataControlSwitches() override { ++derivations; }

  std::vector<uint32_t> watchedItems{0x01016002, 0x01016006};
  std::vector<uint32_t> handledCodes{0x01018001, 0x01018002};
  std::vector<std::pair<uint32_t, std::u16string>> published;
  int derivations = 0;
};

class FakeLogObject final : public Vexo::LogObjectHooks {
 public:
  // The manager's store, as the log object hands it out.
  VexoPtr<IConfigurable> GetConfigService() override {
    ++configServiceCalls;
    CConfigMgrPLG* manager = Vexo::ConfigManagerInstance();
    return manager != nullptr ? VexoPtr<IConfigurable>(manager->Store()) : nullptr;
  }
  bool LogObjectExists() override { return exists; }
  void StoreReportTime(uint64_t time) override { reportTimes.push_back(time); }

  bool exists = true;
  int configServiceCalls = 0;
  std::vector<uint64_t> reportTimes;
};

class FakeUtilities final : public Vexo::ControllerUtilityHooks {
 public:
  void ReloadHashKnowledge(uint32_t item) override {
    std::lock_guard lock(mutex);
    hashReloads.push_back(item);
  }
  uint64_t GetLogTimestamp(IConfigurable* configuration) override {
    timestampStores.push_back(configuration);
    return timestamp;
  }
  void ClearFilterVariable(std::u16string_view name, uint32_t type) override {
    filterCalls.push_back(u"clear " + std::u16string(name) + u" " + static_cast<char16_t>(u'0' + type));
  }
  void SetFilterVariableExtensions(std::u16string_view name, const std::vector<std::u16string>& items) override {
    std::u16string call = u"set " + std::u16string(name);
    for (const std::u16string& item : items) call += u" " + item;
    filterCalls.push_back(call);
  }

  std::vector<uint32_t> HashReloads() {
    std::lock_guard lock(mutex);
    return hashReloads;
  }

  std::mutex mutex;
  uint64_t timestamp = 0x1122334455667788;
  std::vector<uint32_t> hashReloads;
  std::vector<IConfigurable*> timestampStores;
  std::vector<std::u16string> filterCalls;
};

// A configuration manager against the host stand-in, with the fakes
// installed behind the seams and the manager published for the typed
// helpers. TearDown finalises it and puts the defaults back.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previousHooks = Vexo::InstallControllerHooks({&core, &behaviourObject, &logObject, &utilities});
  }

  void TearDown() override {
    DropManager();
    Vexo::InstallControllerHooks(m_previousHooks);
  }

  // A new manager on the stand-in, published; not refreshed.
  CConfigMgrPLG& MakeManager() {
    DropManager();
    manager = VexoPtr<CConfigMgrPLG>::Adopt(new CConfigMgrPLG(host.Interface()));
    Vexo::SetConfigManagerInstance(manager.get());
    return *manager;
  }

  // A manager that has refreshed, with the call log cleared afterwards.
  CConfigMgrPLG& MakeReadyManager() {
    CConfigMgrPLG& made = MakeManager();
    EXPECT_TRUE(made.Refresh());
    host.Log().Clear();
    return made;
  }

  void DropManager() {
    if (manager == nullptr) return;
    manager->Finalize();
    Vexo::SetConfigManagerInstance(nullptr);
    manager = nullptr;
  }

  // The (scope, item) of every store read since the log was cleared.
  std::vector<std::pair<int64_t, int64_t>> StoreReads() const {
    std::vector<std::pair<int64_t, int64_t>> reads;
    for (const Vexo::Host::HostCall& call : host.Log().Calls()) {
      if (call.operation == "IConfigTransport::QueryItems" || call.operation == "IConfigTransport::GetItem") {
        reads.emplace_back(call.arguments[0], call.arguments[1]);
      }
    }
    return reads;
  }

  Vexo::Host::StandInHost host;
  FakeCore core;
  FakeBehaviourObject behaviourObject;
  FakeLogObject logObject;
  FakeUtilities utilities;
  VexoPtr<CConfigMgrPLG> manager;

 private:
  Vexo::ControllerHookSet m_previousHooks;
};

}  // namespace ManagerTest
