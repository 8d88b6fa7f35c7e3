// The block-unknown decision: whether an analysed operation starts an
// unclassified program or script from a risky place. Answers a detection id
// (0 none) and whether it only notifies instead of blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "controller/rules/block_unknown_settings.h"
#include "controller/rules/policy_operation.h"

namespace Vexo::Controller {

inline constexpr uint32_t kDetectionScriptOnRiskyUnit = 0x01912EA4;
inline constexpr uint32_t kDetectionHighRiskFolder = 0x01243A71;
inline constexpr uint32_t kDetectionMediumRiskFolder = 0x01243A72;
inline constexpr uint32_t kDetectionRiskyUnit = 0x01243A73;
inline constexpr uint32_t kDetectionLowRiskFolder = 0x013AB2ED;

// The entry point of the analysis' rules stage, with the controller's
// settings (0 without them).
uint32_t CheckBlockUnknownOperation(PolicyOperation& operation, bool& notify);
uint32_t CheckBlockUnknownOperation(const BlockUnknownSettings& settings, PolicyOperation& operation, bool& notify);

// The script-host case.
uint32_t IsBlockedUnknown(const BlockUnknownSettings& settings, PolicyOperation& operation, bool& notify);
bool CheckScriptArguments(const BlockUnknownSettings& settings, const std::u16string& hostText,
                          const std::u16string& command, PolicyOperation& operation, uint64_t processKey,
                          Os::HANDLE token, const std::u16string& user, bool& unitRisk, uint8_t& classification,
                          uint32_t& analysisResult);
uint32_t CheckUnknownExecutable(const BlockUnknownSettings& settings, PolicyOperation& operation, Os::HANDLE token,
                                uint64_t processKey, const std::u16string& user, const std::u16string& path,
                                const std::optional<PolicyFileRecord>& record, bool& notify);
uint32_t CheckRundll32Target(const BlockUnknownSettings& settings, PolicyOperation& operation, bool& notify);
bool IsBuiltInBlockUnknownExclusion(const std::u16string& processPath, const std::u16string& scriptPath);

}  // namespace Vexo::Controller
