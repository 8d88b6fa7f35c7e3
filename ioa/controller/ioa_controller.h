// CIOAController: owns the compiled rule set of the IOA rule engine and
// turns host notifications into rule evaluations. The base holds what both
// generations share: the rule set with its lock (taken shared around every
// evaluation, exclusively for the swap), the switched-off rules with their
// lock, the signature reload, the configuration items it reacts to, and the
// event factory. CIOAControllerR15 evaluates each notification on the host
// thread that delivers it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/notification.h"
#include "hostapi/service_events.h"
#include "ioa/controller/engine_services.h"
#include "ioa/controller/event_base.h"
#include "ioa/controller/event_factory.h"
#include "ioa/controller/ol_event_value.h"
#include "ioa/controller/process_info.h"
#include "ioa/controller/spare_events.h"
#include "ioa/engine/rule_action.h"
#include "ioa/engine/rule_set.h"
#include "framework/sharded_shared_mutex.h"
#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::IoaController {

class CIOAController : public Vexo::VexoObject<CIOAController, IVexoServiceEvents>, public IProcessInfoSource {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoServiceEvents>>;

  // IVexoServiceEvents: the host's service start and pre-stop start and
  // stop the controller.
  void OnServiceInitEnd() override { Start(); }
  void OnServicePreStop() override { Stop(); }
  virtual void Start() {}
  virtual void Stop() {}

  // One notification delivered by the host.
  virtual uint32_t ProcessNotification(HostNotification* notification) = 0;

  // ---- rule set ----

  // Makes the first, empty rule set and marks the rule set ready; false when
  // it cannot be made.
  bool CreateEmptyRuleSet();
  bool IsRuleSetReady() const { return m_ruleSetReady.load(); }
  // Clears the ready mark and drops the controller's rule set.
  void ReleaseRuleSet();

  // Compiles a signature stream of `size` bytes into a new rule set, applies
  // the rule switches to it and swaps it in under the exclusive rule-set
  // lock, then writes its version to item 0x01016009. A stream that does not
  // compile (truncated, malformed, out of memory, an invalid pattern) leaves
  // the rule set in force. Updates are applied one at a time, in call order.
  void ReloadSignatures(const uint8_t* bytes, size_t size);

  // The reaction to items 0x01016007, 0x0101600A and 0x04009079.
  void OnConfigItem(uint32_t item);

  // Evaluates the event under the shared rule-set lock and sends the
  // reports of its matches; 0x80000101 for a null event or without a rule set.
  uint32_t EvaluateAndReport(CEventBase* event);

  // ---- for tests and diagnostics ----
  std::vector<Ioa::RuleId> SwitchedOffRules() const;
  uint32_t SwitchValue() const;
  size_t RuleCount();
  const EventFactoryMap& Factories() const { return m_factories; }
  const EventEnvironment& Environment() const { return m_environment; }

 protected:
  CIOAController();
  ~CIOAController() override;

  // Reads the event time from the host's time service when the notification
  // is one of the evaluated operations (`memo`: the notification's memo of
  // its "OLEvent" header, when the caller holds it).
  void SetEventTimeFromHost(CEventBase& event, HostNotification* notification, const OlEventHeaderMemo* memo = nullptr);

  // Evaluates the event under the shared rule-set lock; false without a
  // rule set (nothing evaluated).
  bool EvaluateEvent(CEventBase& event, std::vector<Ioa::MatchReport>& matched);

  // Events of the synchronous road kept for the next notifications (made
  // with m_environment; dropped before it).
  SpareEvents& Spares() { return m_spareEvents; }

 private:
  // Runs the rule switches in force on the rule set in force.
  void ApplyRuleSwitches();
  void OnSwitchedOffRulesChanged();
  void OnRuleSwitchR16Changed();
  void OnRuleSwitchR15Changed();
  void WriteRuleStreamVersion(uint32_t version);

  EngineServices m_engineServices;  // outlives every rule set (released first)
  EventEnvironment m_environment;
  EventFactoryMap m_factories;

  mutable CSyncElement m_switchLock;       // the switched-off list and the switch value
  std::vector<Ioa::RuleId> m_switchedOff;  // from item 0x01016007
  uint32_t m_switchValue = 1;              // from item 0x0101600A or 0x04009079

  // Taken shared by every evaluation on every host thread at once and
  // exclusively only for a swap: shared holds touch a count of the thread's
  // own, not one word all host threads write.
  ShardedSharedMutex m_ruleSetLock;
  VexoPtr<Ioa::CSystem> m_ruleSet;
  std::atomic<bool> m_ruleSetReady{false};
  std::mutex m_reloadMutex;  // one signature update at a time

  SpareEvents m_spareEvents;
};

// The synchronous generation.
class CIOAControllerR15 final : public CIOAController {
 public:
  static VexoPtr<CIOAController> Create();

  // Builds the event on the calling thread, drops the agent's own events and
  // those without an operation, takes the event time from the host and
  // evaluates. Always 0.
  uint32_t ProcessNotification(HostNotification* notification) override;

  // The process-user cache serves these; without it they answer null or
  // false and do nothing.
  bool AcquireProcessInfo(uint64_t processId, ProcessInfo& info) override;
  void ReleaseProcessInfo(ProcessInfo& info) override;
  bool UpdateProcessInfo(uint64_t processId, uint32_t userToken) override;
  void Housekeep(uint64_t processId) override;

 private:
  CIOAControllerR15() = default;
  ~CIOAControllerR15() override = default;
};

}  // namespace Vexo::IoaController
