// The deep-hardening rules: the script-drop rule, the command rules and the
// built-in exceptions that let known business software through.
#pragma once

#include <cstdint>
#include <string>

#include "controller/rules/deep_hardening_config.h"
#include "controller/rules/policy_operation.h"

namespace Vexo::Controller {

// True when a rule hit stands; `detectionId` then holds 0x01912EA4 or
// 0x01243A70 and `mode` the hit's level (1 block, 2 notify). Without a hit
// the id is 0 and the mode unchanged.
bool EvaluateDeepHardeningRules(const DeepHardeningConfig& config, const std::u16string& image,
                                const std::u16string& object, const std::u16string& command, PolicyOperation& operation,
                                Os::HANDLE token, uint8_t& mode, uint32_t& detectionId);
// The same with the controller's configuration; false without one.
bool EvaluateDeepHardeningRules(const std::u16string& image, const std::u16string& object,
                                const std::u16string& command, PolicyOperation& operation, Os::HANDLE token,
                                uint8_t& mode, uint32_t& detectionId);

bool MatchScriptDropRule(const DeepHardeningConfig& config, const std::u16string& image, const std::u16string& object,
                         PolicyOperation& operation, Os::HANDLE token, uint8_t& mode);
bool MatchCmdRules(const DeepHardeningConfig& config, const std::u16string& image, const std::u16string& object,
                   const std::u16string& command, PolicyOperation& operation, uint8_t& mode);
// Whether an ancestor of the target process runs a launcher of L1; marks
// the path record of tracked origin when it does.
bool HasListedAncestor(const DeepHardeningConfig& config, PolicyOperation& operation);

// False when a built-in exception applies and the hit is dropped.
bool FilterDeepHardeningHit(const std::u16string& image, const std::u16string& object, const std::u16string& command,
                            const std::u16string& imageName, PolicyOperation& operation);

}  // namespace Vexo::Controller
