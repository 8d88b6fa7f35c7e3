// The older generation's behaviour object: it keeps the host's hooking
// component configured through an anti-exploit document stored as a
// configuration item, built from the effective detections, the hook process
// list, the excluded paths and the anti-exploit exclusions.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/rules/behavior_base.h"

namespace Vexo::Controller {

// The anti-exploit document the object stores.
inline constexpr uint32_t kItemAntiExploitDocument = 0x01014003;

class CBehaviorR15 final : public CBehaviorBase {
 public:
  CBehaviorR15(IConfigurable* store, std::string excludedAccountId);
  ~CBehaviorR15() override;

  void Apply() override;
  void Push() override;
  void OnServiceInitEnd() override;
  std::vector<uint32_t> GetWatchedItems() const override;
  std::vector<uint32_t> GetHandledCodes() override;
  std::vector<uint32_t> GetSecondaryCodes() const override;
  std::vector<std::u16string> GetHelperModules() const override;
  uint32_t LoadExclusions() override;
  uint32_t UpdateLists() override;
  void OnItemChanged(int32_t scope, uint32_t item) override;
  bool IsHookRule(int32_t ruleIndex) const override;
  uint8_t DefaultRuleAction(int32_t ruleIndex) const override;
  uint8_t GateValue(uint8_t action) const override;
  const char* GetDetectionFileName() const override { return "KVXOLDet.dat"; }
  bool ReadHookSwitch() const override;
  int32_t ReadHookMode() const override;
  void Reset() override;

  // Rebuilds the anti-exploit state and stores its document.
  bool BuildAndPublishAeConfig();
  uint32_t ParseAeExclusionsXml(std::u16string_view document);
  std::u16string AntiExploitDocument() const;
  std::set<std::u16string> HookProcessNames() const;

 private:
  void ReadHookActionMode();

  std::set<std::u16string> m_hookProcessNames;
  std::atomic<uint8_t> m_hookSwitch{0};
  std::map<uint32_t, std::set<uint32_t>> m_appCrcExclusions;
  std::map<uint32_t, std::set<std::u16string>> m_appNameExclusions;
  std::vector<std::u16string> m_excludedPaths;
  std::u16string m_aeDocument;
};

}  // namespace Vexo::Controller
