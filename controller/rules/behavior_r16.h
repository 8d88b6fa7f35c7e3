// The newer generation's behaviour object: it writes an injector document
// from the detection settings and hands it to the host's injector publisher
// while a monitoring switch is on (and withdraws it otherwise).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "controller/rules/behavior_base.h"
#include "framework/vexo_ptr.h"
#include "hostapi/injector_config_publisher.h"

namespace Vexo::Controller {

// The injector document the object publishes.
inline constexpr uint32_t kItemInjectorDocument = 0x01012100;

class CBehaviorR16 final : public CBehaviorBase {
 public:
  // `host`: the host interface of the controller's initialisation (not counted).
  CBehaviorR16(IConfigurable* store, std::string excludedAccountId, IVexoInterface* host);
  ~CBehaviorR16() override;

  void Apply() override;
  void Push() override;
  void Stop() override;
  void OnServiceInitEnd() override;
  std::vector<uint32_t> GetWatchedItems() const override;
  std::vector<uint32_t> GetHandledCodes() override;
  std::vector<uint32_t> GetSecondaryCodes() const override;
  std::vector<std::u16string> GetHelperModules() const override;
  void OnItemChanged(int32_t scope, uint32_t item) override;
  bool IsHookRule(int32_t ruleIndex) const override;
  uint8_t DefaultRuleAction(int32_t ruleIndex) const override;
  uint8_t GateValue(uint8_t action) const override { return action; }
  const char* GetDetectionFileName() const override { return "KVXOLDetINJ.dat"; }
  bool ReadHookSwitch() const override;
  int32_t ReadHookMode() const override;

  std::string InjectorDocument() const;

 private:
  // Publishes the kept document when `publish`, else withdraws it; the
  // publisher is copied (with a reference) under the lock before the call.
  void PublishInjectorDocument(bool publish);
  bool MonitoringSwitchOn() const;

  IVexoInterface* m_host;
  VexoPtr<InjectorConfigPublisher> m_injectorPublisher;
  std::once_flag m_finalCodeOnce;
  uint32_t m_finalCode = 0;  // the last handled code, decided on the first call
};

}  // namespace Vexo::Controller
