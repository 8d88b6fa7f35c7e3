// The behaviour object: the controller's single holder of detection settings.
// It loads the detection-settings file, combines it with the rule, behaviour,
// hook and exclusion configuration items, keeps for every detection id the
// action in force, builds the lock-plus configuration string and keeps the
// host's hooking component configured (R15: an anti-exploit document stored
// as a configuration item; R16: an injector document handed to the host's
// publisher). The base class holds what both generations share; each
// generation is a class of its own: CBehaviorR15 (behavior_r15.h) and
// CBehaviorR16 (behavior_r16.h).
//
// One lock guards every member; the switches read directly by other layers
// are atomics as well, so those reads need no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/rules/detection_settings.h"
#include "controller/rules/hook_exclusions.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

// Configuration items the object reads or writes.
inline constexpr uint32_t kItemDefaultDecisionSwitch = 0x01012012;
inline constexpr uint32_t kItemRuleDecisionSwitch = 0x01012037;

// Behaviour switch indexes.
inline constexpr int kSwitchFwkMem = 0;
inline constexpr int kSwitchRule4 = 1;
inline constexpr int kSwitchBehaviour1000 = 2;
inline constexpr int kSwitchBehaviour1007 = 9;
inline constexpr int kSwitchNtvdmCheck = 10;
inline constexpr int kBehaviourSwitchCount = 11;
inline constexpr int kRuleCount = 7;

struct EffectiveDetection {
  uint8_t action = 0;
  int32_t ruleIndex = -1;
  bool hookRule = false;
};

class CBehaviorBase {
 public:
  // `store`: the global configuration store (may be null). `excludedAccountId`:
  // the customer account for which detection 0x012A5C16 is off; empty turns
  // that rule off.
  CBehaviorBase(IConfigurable* store, std::string excludedAccountId);
  virtual ~CBehaviorBase();
  CBehaviorBase(const CBehaviorBase&) = delete;
  CBehaviorBase& operator=(const CBehaviorBase&) = delete;

  // The virtual operations.
  virtual void Apply() = 0;
  virtual void Push() = 0;
  virtual void Stop() {}
  virtual void OnServiceInitEnd() {}
  virtual std::vector<uint32_t> GetWatchedItems() const { return {}; }
  virtual std::vector<uint32_t> GetHandledCodes() = 0;
  virtual std::vector<uint32_t> GetSecondaryCodes() const = 0;
  virtual std::vector<std::u16string> GetHelperModules() const = 0;
  virtual uint32_t LoadExclusions() { return 0; }
  virtual uint32_t UpdateLists() { return 0; }
  virtual void OnItemChanged(int32_t scope, uint32_t item) = 0;
  virtual bool IsHookRule(int32_t ruleIndex) const = 0;
  virtual uint8_t DefaultRuleAction(int32_t ruleIndex) const = 0;
  virtual uint8_t GateValue(uint8_t action) const = 0;
  virtual const char* GetDetectionFileName() const = 0;
  virtual bool ReadHookSwitch() const = 0;
  virtual int32_t ReadHookMode() const = 0;
  virtual void Reset() {}

  // Reads the settings file through the enciphered data-file reader (which
  // deletes it) and parses it; then sets the default behaviour switches.
  void LoadDetectionSettings();
  // The same from a plain text already read.
  void LoadDetectionSettingsText(std::string text);

  // The initialiser's set-up: every Apply inside is held back, so the
  // settings are computed and published once, at its end.
  void RunLoadingSequence();

  void ComputeEffectiveDetections();
  uint8_t GetDetectionAction(uint32_t detectionId) const;
  int32_t GetDetectionRuleIndex(uint32_t detectionId) const;

  uint32_t ReadGlobalSwitch();
  uint32_t LoadRulesXml();
  uint32_t ParseRulesXml(std::string_view document);
  uint32_t LoadBehaviorsXml();
  uint32_t ApplyBehaviorsXml(std::u16string_view document);
  uint32_t ReadFwkMemSwitch();
  void PublishNtvdmCheck();

  // The lock-plus string, built when a change made it stale. The text stays
  // valid as long as the object, also after later rebuilds.
  const char16_t* GetLockPlusCfgString();
  void BuildLockPlusCfgString();
  bool LockPlusBuilt() const { return m_lockPlusBuilt.load(); }

  void SetApplySuspended(bool suspended) { m_applySuspended.store(suspended); }

  // Switches read by other layers.
  bool GlobalSwitch() const { return m_globalSwitch.load() != 0; }
  bool BehaviourSwitch(int index) const { return m_behaviourSwitches[static_cast<size_t>(index)].load() != 0; }
  bool DefaultDecisionSwitch() const { return m_defaultDecisionSwitch.load() != 0; }
  bool RuleDecisionSwitch() const { return m_ruleDecisionSwitch.load() != 0; }
  uint8_t RuleAction(int index) const;

  // Called when the action of the autorun detection may have changed (the
  // monitoring rules republish their filter variables); traced when unset.
  void SetAutorunDetectionListener(std::function<void()> listener);

  // Copies for readers and tests.
  std::map<uint32_t, EffectiveDetection> EffectiveDetections() const;
  DetectionMap Detections() const;
  const NotificationIdSet& NotificationIds() const { return m_notificationIds; }
  const NotificationIdSet& DecorationIds() const { return m_decorationIds; }
  HookExclusionState HooksConfiguration() const;

 protected:
  // First step of every OnItemChanged.
  void BaseItemChanged(uint32_t item);
  void ClearLockPlusBuilt() { m_lockPlusBuilt.store(false); }
  bool ApplySuspended() const { return m_applySuspended.load(); }
  void SetDefaultBehaviourSwitches();
  void NotifyAutorunDetectionChanged();

  IConfigurable* m_store;
  const std::string m_excludedAccountId;
  mutable std::recursive_mutex m_lock;

  std::u16string m_lockPlusText;
  // Every distinct lock-plus text handed out, kept for the object's life.
  std::set<std::u16string> m_lockPlusTextsHandedOut;
  DetectionMap m_detections;
  NotificationIdSet m_notificationIds;
  NotificationIdSet m_decorationIds;
  std::string m_settingsText;
  std::string m_injectorDocument;

  std::atomic<uint8_t> m_globalSwitch{0};
  std::array<std::atomic<uint8_t>, kBehaviourSwitchCount> m_behaviourSwitches{};
  std::array<uint8_t, kRuleCount> m_ruleActions{};
  std::atomic<bool> m_applySuspended{false};
  std::atomic<uint8_t> m_hookActionMode{0};
  uint8_t m_rule3On = 0;
  uint8_t m_rule12On = 0;
  HookExclusionState m_hooksConfiguration;
  HookExclusionState m_aeState;
  std::map<uint32_t, EffectiveDetection> m_effectiveDetections;
  std::atomic<uint8_t> m_defaultDecisionSwitch{0};
  std::atomic<uint8_t> m_ruleDecisionSwitch{0};
  std::atomic<bool> m_lockPlusBuilt{false};

 private:
  uint32_t ParseBehaviorsXml(std::string_view document);
  std::function<void()> m_autorunListener;
};

}  // namespace Vexo::Controller
