// The deep-hardening evaluation of the analysis' rules stage: the autorun,
// executable, command and open-on-access rules, each read from its switch
// of the configuration, turned into a detection id, a notify-only flag and
// the extra value the response carries.
#pragma once

#include <cstdint>
#include <string>

#include "controller/rules/deep_hardening_config.h"
#include "controller/rules/policy_operation.h"

namespace Vexo::Controller {

inline constexpr uint32_t kDetectionAutorun = 0x012603B5;
inline constexpr uint32_t kDetectionExecutableRule = 0x01243A6F;
inline constexpr uint32_t kDetectionExecutableRuleInjected = 0x01283A39;
inline constexpr uint32_t kDetectionPowerShellCommand = 0x0137F1B1;
inline constexpr uint32_t kDetectionInterpreterCommand = 0x0137F1B3;
inline constexpr uint32_t kDetectionPerlScript = 0x0137F1B2;
inline constexpr uint32_t kDetectionWebAddress = 0x0136D681;

// What the evaluation reads and writes beyond the rules' needs.
class DeepHardeningOperation : public PolicyOperation {
 public:
  // The verdict record's fields.
  virtual uint8_t VerdictState() = 0;
  virtual uint32_t VerdictStatus() = 0;
  virtual uint32_t VerdictDetection() = 0;
  virtual PolicyMd5 VerdictMd5() = 0;
  virtual PolicyMd5 ProcessImageMd5() = 0;
  // The command-line target class (0 none, 1 to 5).
  virtual uint32_t CommandLineTargetClass() = 0;
  virtual uint64_t ObjectFileSize() = 0;  // 0 when it cannot be read
  virtual bool IsProcessRecordMarked(const PolicyMd5& md5) = 0;
  virtual void MarkProcessRecord(const PolicyMd5& md5) = 0;
  // Flag 1 of the acting process in the process flag map.
  virtual bool ActingProcessInjected() = 0;
  // The path of a registered script host with that image MD5; empty for none.
  virtual std::u16string ScriptHostByMd5(const PolicyMd5& md5) = 0;
  // Whether the hash knowledge cache knows the MD5 or SHA-256 of the file
  // (computed for the kinds it holds); false without entries.
  virtual bool IsFileHashKnown(const std::u16string& path, Os::HANDLE token) = 0;
  virtual void SetExempt() = 0;
  virtual void SetHostAnswerState(uint8_t state) = 0;
  virtual void SetStateOverride(uint8_t state) = 0;
};

// The first rule that fires decides. `extra` and `notify` are left as they
// are by rules that do not fire.
uint32_t EvaluateDeepHardening(const DeepHardeningConfig& config, DeepHardeningOperation& operation, uint8_t& extra,
                               uint8_t& notify);
// The same with the controller's configuration; 0 without one.
uint32_t EvaluateDeepHardening(DeepHardeningOperation& operation, uint8_t& extra, uint8_t& notify);

// Whether the "autorun.inf" at `autorunPath` starts the upper-cased target.
bool ReadAutorunInf(const std::u16string& autorunPath, const std::u16string& upperTargetPath);

}  // namespace Vexo::Controller
