// The analysis environment of the running controller: its configuration,
// behaviour object, hash knowledge cache, trusted lists and notification
// manager, and the controller's part of the analysis state.
#pragma once

#include "controller/core/analysis/operation_analysis.h"

namespace Vexo::Controller {

class COrlendaController;

class ControllerAnalysisEnvironment final : public AnalysisEnvironment {
 public:
  explicit ControllerAnalysisEnvironment(COrlendaController& controller) : m_controller(controller) {}
  bool ReadU32(uint32_t item, uint32_t& value) override;
  bool ReadBool(uint32_t item, bool& value) override;
  uint8_t DetectionAction(uint32_t detectionId) override;
  int32_t DetectionRuleIndex(uint32_t detectionId) override;
  bool GlobalSwitch() override;
  bool Behaviour1000Switch() override;
  bool NtvdmSwitch() override;
  bool ShowToUser(bool ruleSwitch) override;
  bool VersionRulesLoaded() override;
  uint32_t MatchFileVersionRules(COperationInfoBase& operation) override;
  bool ExplorerRuns() override;
  // The acting process's token asked for an interactive logon session.
  bool LogonSessionInteractive(COperationInfoBase& operation) override;
  bool IsServerProduct() override;
  bool IsMd5Known(const std::array<uint8_t, 16>& md5) override;
  bool IsSha256Known(const std::array<uint8_t, 32>& sha256) override;
  bool IsOperationFileKnown(COperationInfoBase& operation) override;
  void AddMd5(const std::array<uint8_t, 16>& md5) override;
  bool IsTrustedTarget(const std::u16string& path) override;
  bool IsTrustedPath(const std::u16string& path) override;
  bool UseAnalysisProfile(HostNotification* notification, bool flag) override;
  std::unique_ptr<NotificationHandle> CreateAlert(uint32_t code, bool replyWanted) override;
  uint32_t SendAlert(NotificationHandle* alert, uint32_t timeoutMs, NotificationReplyFunction function,
                     void* context) override;
  // The deep-hardening and block-unknown policies on an adapter of the
  // operation record.
  uint32_t EvaluateDeepHardening(COperationInfoBase& operation, uint8_t& extra, bool& notify) override;
  uint32_t CheckBlockUnknownOperation(COperationInfoBase& operation, bool& notify) override;
  uint32_t CheckAutorunRegistryDetection(COperationInfoBase& operation, bool& notify) override;
  bool IsOpenedDocumentInP1Folder(COperationInfoBase& operation) override;
  bool IsOtherProductExclusion(COperationInfoBase& operation) override;
  bool CheckCommandEndpoints(COperationInfoBase& operation) override;
  bool IsInstallerOperation(COperationInfoBase& operation) override;
  bool RequestTargetGoodware(COperationInfoBase& operation) override;

 private:
  COrlendaController& m_controller;
};

// Analyses an operation on the running controller.
uint32_t AnalyzeOperationOnController(COrlendaController& controller, HostNotification* notification,
                                      COperationInfoBase& operation);

}  // namespace Vexo::Controller
