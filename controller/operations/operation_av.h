// COperationInfoAV: the operation record of the antivirus engine's analysis
// results (notifications 0x200001 and 0x200002). Its initialisation and its
// act do not use the kind table: the antivirus rule map gives each kind a
// first rule, run at the end of Init, that resolves the file records and
// takes the engine's answer into the object file record, and a second rule,
// run by Act, that completes hashes and records.
//
// The MD5 the engine's answer carries is what operations waiting in the MD5
// list are waiting for: the rules hand every operation whose file's MD5 they
// learn to the list, and a post operation to the pre/post list.
#pragma once

#include <cstdint>

#include "controller/operations/operation_info.h"

namespace Vexo::Controller {

// What the antivirus operations ask of the controller's two lists. The
// controller installs its lists while it lives; without them nothing is
// asked.
class AntivirusListHooks {
 public:
  virtual ~AntivirusListHooks() = default;
  // A post operation takes over its kept pre-operation.
  virtual void MatchPostOperation(COperationInfoBase* post) = 0;
  // The operation carries its file's MD5: operations waiting for it go on.
  virtual void FindQueuedByMd5(COperationInfoBase* operation) = 0;
};
// Answers the hooks installed before.
AntivirusListHooks* InstallAntivirusListHooks(AntivirusListHooks* hooks);

// Decision word bit: the engine's answer was incomplete for a new record.
inline constexpr uint32_t kDecisionIncompleteAnswer = 0x2;
// Flags word bits the sample values set.
inline constexpr uint32_t kFlagsWordCheckRecordState = 0x1;
inline constexpr uint32_t kFlagsWordSampleNetNative = 0x8;
inline constexpr uint32_t kFlagsWordSampleResourcesDll = 0x10;
inline constexpr uint32_t kFlagsWordSampleType = 0x20;
inline constexpr uint32_t kFlagsWordSampleSerializer = 0x40;
inline constexpr uint32_t kFlagsWordDetectEvenDiscarded = 0x80;
// The origin code of a written-file analysis result.
inline constexpr int32_t kWrittenFileOrigin = 47;

class COperationInfoAV final : public COperationInfoBase {
 public:
  using COperationInfoBase::COperationInfoBase;

  uint32_t Init(HostNotification* notification, uint32_t code) override;
  uint32_t Act() override;
  bool HasAct() override;

  // False only when the file's identity could be computed twice and both
  // times differed from the key the event carries.
  bool VerifyFileFingerprint();
  // Asks the host's analysis service for the file's verdict once (request
  // kind 6) and takes its MD5 and state.
  uint32_t RequestOneTimeVerdict();

  bool IsMd5Present() const { return m_md5Present != 0; }
  bool IsSha256Present() const { return m_sha256Present != 0; }

  // --- The rules of the map (public for the table) ---
  using FirstRule = uint32_t (COperationInfoAV::*)(HostNotification*);
  using SecondRule = uint32_t (COperationInfoAV::*)();
  uint32_t ResolveRecordsRule(HostNotification* notification);
  uint32_t ProcessStartRule(HostNotification* notification);
  uint32_t PeWrittenFirstRule(HostNotification* notification);
  uint32_t ImageLoadRule(HostNotification* notification);
  uint32_t ScriptSampleRule(HostNotification* notification);
  uint32_t OpenProcessRule(HostNotification* notification);
  uint32_t OwnRecordRule(HostNotification* notification);
  uint32_t ImageRecordRule();
  uint32_t PeWrittenRule();
  uint32_t OpenProcessFileRule();
  uint32_t OnAccessOpenRule();

  // --- Steps of the first rules ---
  // The written-file attribution of a process start or an image load:
  // whether the file counts as written by a tracked, known or remote writer.
  // An attributed file's record and path record are marked as tracked writes.
  bool WrittenFileRule(HostNotification* notification);
  // A process started in a remote session: the operation's flag, and the
  // network-attack tracker's check of the acting account (a blocked account
  // while a block period is active gives the intrusion detection).
  void RemoteStartRule();
  // The child is rundll32.exe of a system folder.
  bool IsRundll32Start();
  // The library a rundll32 command line names: a distrusted one marks the
  // child process.
  void RundllTargetRule();
  bool IsWrittenFileRuleDone() const { return m_writtenFileRuleDone != 0; }
  // Record flag 0x10 on the object record for a known tracked write or a
  // file another user left exposed on a share.
  void MarkKnownTrackedObject();

 private:
  void RecomputeHashPresence();
  void ReadSampleFlags(HostNotification* notification);
  bool DropTest(HostNotification* notification);
  uint32_t ResolveAvObjectRecord(HostNotification* notification);
  uint32_t LoadAvAnalysisAnswer(HostNotification* notification);
  uint32_t TakeAvAnswer(HostNotification* notification, FileRecord* record);
  uint32_t RefreshAvRecordFromHost(FileRecord* record);
  void HandOnMd5();
  // The path-record flags a written executable's fill leaves.
  void ApplyWrittenPathFlags();
  // The act's rules of process starts and image loads once their hashes
  // are complete: the record store's marks, the loaded file's identity, the
  // remote writer of a child a service started, a trusted task manager.
  void ApplyAvRecordFlags();
  void RememberLoadedIdentity();
  void ApplyParentRules();
  void ApplyTaskManagerRule();

  // The state byte of the effective file record (0 without one).
  uint8_t EffectiveRecordState();
  // The effective file record for its MD5 (the own record also for the
  // file-object kinds).
  FileRecord* EffectiveMd5Record();

  uint8_t m_md5Present = 0;
  uint8_t m_sha256Present = 0;
  uint8_t m_writtenFileRuleDone = 0;
};

struct AvRuleRow {
  int32_t kind;
  COperationInfoAV::FirstRule first;
  COperationInfoAV::SecondRule second;
};
// The row of exactly `kind`, or null.
const AvRuleRow* FindAvRule(int32_t kind);

// The malware type and class of an analysis-result notification as a verdict
// class; the status of the "MWClass" read (0x80000101 for another size).
uint32_t ReadMalwareClass(HostNotification* notification, uint8_t& verdictClass);

}  // namespace Vexo::Controller
