// The analysis of one intercepted operation: the stages that decide what the
// controller answers the interception (exclusions, rules, the verdict of the
// file records) and the answer itself (RespondToNotification), with its
// exceptions, the user's alerts and their replies.
//
// What lies outside the operation (configuration items, the behaviour
// object, the hash knowledge cache, the trusted lists, the notification
// manager, the policies) is reached through an AnalysisEnvironment, so that
// tests stage it in a few lines.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "controller/core/analysis/user_decisions.h"
#include "managers/notification_manager.h"

class HostNotification;

namespace Vexo::Controller {

class COperationInfoBase;

// Actions, reasons and result codes of a response.
inline constexpr uint8_t kActionAnswerOnly = 0x7F;
inline constexpr uint32_t kReasonModeIsCode = 0x1A;
inline constexpr uint32_t kResponseAllowValue = 4;
inline constexpr uint32_t kResponseDenyValue = 5;
// The user's alert: its reply time-out and its object id.
inline constexpr uint32_t kAlertReplyTimeoutMs = 22'000;
inline constexpr uint32_t kAlertObjectId = 0x01012000;

bool IsAllowCode(uint32_t code);

class AnalysisEnvironment {
 public:
  virtual ~AnalysisEnvironment() = default;

  // Configuration items; false when there is no configuration or the read
  // fails.
  virtual bool ReadU32(uint32_t item, uint32_t& value);
  virtual bool ReadBool(uint32_t item, bool& value);
  // The behaviour object (off, 255 and -1 without one).
  virtual uint8_t DetectionAction(uint32_t detectionId);
  virtual int32_t DetectionRuleIndex(uint32_t detectionId);
  virtual bool GlobalSwitch();
  virtual bool Behaviour1000Switch();
  virtual bool NtvdmSwitch();
  // The behaviour object's copies of items 0x01012037 (rule) and 0x01012012.
  virtual bool ShowToUser(bool ruleSwitch);
  // The hash knowledge cache (false and nothing without one).
  virtual bool IsMd5Known(const std::array<uint8_t, 16>& md5);
  virtual bool IsSha256Known(const std::array<uint8_t, 32>& sha256);
  virtual void AddMd5(const std::array<uint8_t, 16>& md5);
  // Whether the cache knows the operation's file, its MD5 taken from the
  // operation's records or computed with the event's user token.
  virtual bool IsOperationFileKnown(COperationInfoBase& operation);
  // The controller's trusted lists.
  virtual bool IsTrustedTarget(const std::u16string& path);
  virtual bool IsTrustedPath(const std::u16string& path);
  virtual bool UseAnalysisProfile(HostNotification* notification, bool flag);
  // `_time64`.
  virtual int64_t Time64();
  // The value of the file-version rules for the operation (0 none) and
  // whether the rule list is loaded.
  virtual bool VersionRulesLoaded();
  virtual uint32_t MatchFileVersionRules(COperationInfoBase& operation);
  // The user's alerts through the notification manager.
  virtual std::unique_ptr<NotificationHandle> CreateAlert(uint32_t code, bool replyWanted);
  virtual uint32_t SendAlert(NotificationHandle* alert, uint32_t timeoutMs, NotificationReplyFunction function,
                             void* context);
  // Whether a process named explorer.exe runs.
  virtual bool ExplorerRuns();
  virtual bool IsServerProduct();
  virtual uint64_t TickMilliseconds();

  // The policies and tests of other layers; each answers "no decision"
  // until its layer is wired, and says so in a trace.
  virtual uint32_t EvaluateDeepHardening(COperationInfoBase& operation, uint8_t& extra, bool& notify);
  virtual uint32_t CheckBlockUnknownOperation(COperationInfoBase& operation, bool& notify);
  virtual uint32_t CheckAutorunRegistryDetection(COperationInfoBase& operation, bool& notify);
  virtual uint32_t CheckSpoolerDriverInstall(COperationInfoBase& operation, bool& notify);
  virtual uint32_t CheckNetworkAttackSource(COperationInfoBase& operation, bool& notify, uint32_t& sourceResult);
  virtual bool IsOpenedDocumentInP1Folder(COperationInfoBase& operation);
  virtual bool CheckCommandEndpoints(COperationInfoBase& operation);
  virtual bool IsInstallerOperation(COperationInfoBase& operation);
  virtual bool IsUpdateProcessInvolved(COperationInfoBase& operation);
  virtual bool IsIdentityMd5(const std::array<uint8_t, 16>& md5);
  virtual bool RequestTargetGoodware(COperationInfoBase& operation);
  // The system's protected-file test (`available` false without it).
  virtual bool IsProtectedFile(const std::u16string& path, bool& available);
  virtual bool LogonSessionInteractive(COperationInfoBase& operation);
  virtual bool IsOtherProductExclusion(COperationInfoBase& operation);
};

// The process-wide analysis flags (never reset while the library is loaded;
// tests reset them).
bool ProcessCreationBlockFlag();
bool UserLogonSeenFlag();
bool SessionReadyFlag();
void ResetAnalysisProcessFlags();

struct AnalysisContext {
  AnalysisEnvironment& environment;
  AnalysisControllerState& state;
};

// --- Operation analysis ---
uint32_t AnalyzeOperation(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation);
bool AnalyzeExclusionsStage(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                            uint8_t mode);
bool AnalyzeRulesStage(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                       uint8_t mode, uint8_t secondMode);
bool IsProcessRuleMatch(COperationInfoBase& operation, uint8_t mode);
void AnalyzeVerdictStage(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                         uint8_t mode, uint8_t secondMode);
uint32_t ApplyCachedVerdict(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                            uint8_t ask);
uint32_t CheckOneTimeResult(AnalysisContext& context, HostNotification* notification, COperationInfoBase& operation,
                            bool& notify);
uint32_t CheckProcessRuleFlag(AnalysisContext& context, COperationInfoBase& operation, bool& notify);
// The exclusions the exclusions stage asks first; true ends the analysis.
// In analysis mode 1 the user-data test never excludes: it classifies a
// user-data file that dllhost.exe wrote.
bool IsUserDataPathOperation(COperationInfoBase& operation, uint8_t mode);
bool IsOpenOfficeOperation(COperationInfoBase& operation, uint8_t mode);
bool IsMsiInstallerOperation(COperationInfoBase& operation, uint8_t mode);
// The machine of the acting process: the one it runs as when it is a WOW64
// guest or emulated, else the system's own.
uint16_t ActingProcessMachine(COperationInfoBase& operation);
bool CheckLoadedLibraryTrust(AnalysisContext& context, COperationInfoBase& operation);
bool EvaluateObjectTrust(AnalysisContext& context, COperationInfoBase& operation);
void LookupLogonSession(AnalysisContext& context, COperationInfoBase& operation);
bool StateAlertTest(AnalysisContext& context, uint8_t state);

// The verdict of an operation (its own record when preferred, else its
// object record).
uint8_t VerdictState(COperationInfoBase& operation);
uint32_t VerdictStatus(COperationInfoBase& operation);
uint32_t VerdictDetection(COperationInfoBase& operation);
std::array<uint8_t, 16> VerdictMd5(COperationInfoBase& operation);
std::array<uint8_t, 32> VerdictSha256(COperationInfoBase& operation);

// --- Response ---
uint32_t RespondToNotification(AnalysisContext& context, HostNotification* notification, uint8_t action, uint32_t mode,
                               uint32_t reason, COperationInfoBase& operation, uint32_t extra);
bool IsProtectedServiceKey(AnalysisContext& context, COperationInfoBase& operation);
void MaybeAskUser(AnalysisContext& context, uint8_t action, COperationInfoBase& operation, uint32_t& code,
                  int32_t& subCode, uint32_t extra);
void WaitForUserDecision(AnalysisContext& context, uint8_t action, COperationInfoBase& operation, uint32_t& code,
                         int32_t& subCode, uint32_t extra);
std::shared_ptr<NotificationHandle> BuildAlertFields(AnalysisContext& context, uint8_t action,
                                                     COperationInfoBase& operation, uint32_t extra, bool showToUser);
// The reply of a non-blocking alert; `context` is an AlertReplyContext.
void OnAlertReply(void* context, NotificationHandle* reply);
// Non-blocking alerts still waiting for their reply, and their release (a
// stop: a later reply then finds nothing).
size_t PendingAlertReplies();
void ReleasePendingAlertReplies();
// The decision key of an operation.
DecisionKey DecisionKeyOf(COperationInfoBase& operation);

}  // namespace Vexo::Controller
