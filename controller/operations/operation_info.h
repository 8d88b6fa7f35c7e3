// COperationInfoBase: one intercepted operation of the behaviour-monitoring
// controller, from the notification a handler builds it from until the last
// reference goes after its behaviour log line. It owns the event made from
// the notification, keeps the values worked out of it (users, canonical
// paths, sizes, hash texts), its links to the record tables, its verdict
// fields and its time stamp, and runs its kind's fill function when it is
// initialised and its kind's act function when it is acted on.
//
// An operation is worked on by one thread at a time (the notification
// thread until it is queued, then one queue worker); only the reference
// count is changed from several threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "controller/events/event_base.h"
#include "controller/operations/event_log_scope.h"
#include "controller/operations/operation_timeout.h"

class HostNotification;

namespace Vexo::Controller {

struct FileRecord;
struct PathRecord;
struct DataControlRecord;
struct FileKnowledgeRecord;
struct AnalysisRequest;

// Status words of the operation functions.
inline constexpr uint32_t kOperationNotHandled = 0x80000104;   // dropped, nothing to do
inline constexpr uint32_t kOperationActAgain = 0x80000110;     // a queue acts again later
inline constexpr uint32_t kOperationNoEvent = 0x8000010A;      // no event, or an unknown kind
inline constexpr uint32_t kOperationUnsupported = 0x80000109;  // the class does not do it

inline constexpr bool OperationSucceeded(uint32_t status) { return static_cast<int32_t>(status) >= 0; }

// Flags word bits.
inline constexpr uint32_t kOperationFlagRecord100000 = 0x40;
inline constexpr uint32_t kOperationFlagRecord80000 = 0x8;
inline constexpr uint32_t kOperationFlagRecord80 = 0x80;
inline constexpr uint32_t kOperationFlagProcessState = 0x10;
// Operation flags (the 64-bit word).
inline constexpr uint64_t kOperationWaitedTooLong = 0x2000;

// The result code (log action) of an operation nothing has answered yet:
// "undefined", which the log writers and the restored-sample refresh tell
// apart from an answer of 0.
inline constexpr uint32_t kOperationResultUndefined = 26;

// Process flag map bits.
inline constexpr uint32_t kProcessFlagRemoteThreadFromL1 = 1;
inline constexpr uint32_t kProcessFlagRegistered = 2;

// The reference-counted root: a virtual destructor and a 32-bit count.
class COperationInfoRef {
 public:
  COperationInfoRef() = default;
  virtual ~COperationInfoRef() = default;
  COperationInfoRef(const COperationInfoRef&) = delete;
  COperationInfoRef& operator=(const COperationInfoRef&) = delete;

  // Interlocked; answer the new count. The drop to 0 destroys the object.
  int32_t AddRef() { return m_referenceCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release();
  int32_t ReferenceCount() const { return m_referenceCount.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> m_referenceCount{1};
};

// The clipboard copy an operation takes over from the clipboard state.
struct OperationClipboardCopy {
  uint8_t present = 0;
  std::u16string sourceImagePath;
  uint64_t sourceProcessKey = 0;
  uint64_t sourceThreadKey = 0;
  uint64_t dataSize = 0;
  std::u16string recordText;
};

class COperationInfoBase : public COperationInfoRef {
 public:
  // Opens the event-log scope with (eventId, active, scopeFlag), starts the
  // timeout and reads the monitoring switch (item 0x01012009).
  COperationInfoBase(uint64_t eventId, bool active, bool scopeFlag);
  ~COperationInfoBase() override;

  // --- Virtual operations, in slot order ---
  // Builds the event and runs the kind's fill function.
  virtual uint32_t Init(HostNotification* notification, uint32_t code);
  // The same with the notification's "OLEvent" value read already by the
  // caller (its whole bytes; empty: the event reads it itself).
  uint32_t Init(HostNotification* notification, uint32_t code, std::span<const uint8_t> record);
  // Runs the kind's act function, then the record classification.
  virtual uint32_t Act();
  virtual bool HasAct();
  virtual const std::u16string& GetInjectorCommand();
  virtual uint32_t GetNetAnalysisMode();
  virtual uint64_t GetNetTimestamp();
  virtual std::u16string GetNetRuleId();
  virtual std::u16string GetNetRemoteDeviceId();
  virtual uint32_t GetNetDenyReason();
  virtual uint32_t GetNetAction();
  virtual uint32_t GetNetEntropy();
  virtual uint32_t GetAmsiSession();
  virtual const std::u16string& GetAmsiAppName();
  virtual const std::u16string& GetAmsiContentName();
  virtual const std::u16string& GetAmsiContent();
  virtual const std::u16string& GetAmsiProcessPath();
  virtual uint32_t GetWmiProcessId();
  virtual uint32_t GetWmiOperation();
  virtual std::u16string GetWmiUser();
  virtual std::u16string GetWmiName();
  virtual uint16_t GetBehaviourPort();
  virtual const std::u16string& GetBehaviourAddress();
  virtual const std::u16string& GetBehaviourAddress2();
  // The decoration text of the operation's line: ";" (two empty fields)
  // below agent version "03.20.00.0000"; from it on, the decoration kept for
  // the event, which the line takes: it is removed from the decorations,
  // so that it is not written again with a line of its own.
  virtual std::u16string GetDecorationText();
  virtual uint32_t GetDecorationMode();
  // The exclusion test that Init runs.
  virtual bool IsExcluded();
  // A slot no class replaces.
  virtual uint32_t ReservedOperation();
  virtual uint32_t FillIcOpened();
  virtual uint32_t ActIcOpened();
  virtual uint32_t FillCloseModifiedIc();
  virtual uint32_t ActCloseModifiedIc();
  virtual uint32_t FillIcDeleted();
  virtual uint32_t ActIcDeleted();
  virtual uint32_t FillIcRenamed();
  virtual uint32_t ActCloseReadAllIc();
  virtual uint32_t FillCloseReadAllIc();
  virtual uint32_t FillClipboardCopy();
  virtual uint32_t ActClipboardCopy();
  virtual uint32_t FillClipboardPaste();
  virtual uint32_t ActClipboardPaste();
  virtual uint32_t FillMapiAttachment();
  virtual uint32_t ActMapiAttachment();
  virtual bool CheckFileMark();
  // A two-argument slot no class replaces.
  virtual uint32_t ReservedTwoArgumentOperation(uint32_t first, uint32_t second);
  virtual bool ShouldLogDataControl();
  virtual uint32_t WriteDataControlLog();
  virtual bool IsCachedAnalysis();
  virtual bool IsHostAnalysisExtension(std::u16string_view path);
  virtual bool IsPathServiceExtension(std::u16string_view path);
  virtual bool IsPrimaryExtension(std::u16string_view path);
  virtual bool NeedsUncachedAnalysis();
  virtual bool IsPersistable();
  // The binary record of the operation.
  virtual uint32_t Serialize(EventWriteStream& stream);
  virtual uint32_t Deserialize(EventReadStream& stream);

  // --- Time stamp, process maps, record classification ---
  // Stores the event time: 0 asks the time service about the event stamp,
  // all ones takes the current time, anything else is a FILETIME. True
  // only when the newer generation's service already knew the stamp.
  bool SetEventTime(uint64_t time);
  bool GetProcessFlags();
  void RegisterProcessState();
  void SetProcessMark(uint64_t uid);
  void ApplyRecordClassification();
  void ApplyRecordFlags();
  // Whether the process-state test of the record classification holds.
  bool ProcessStateTestHolds();
  static bool IsFileObjectKind(int32_t kind);

  // --- Verdict fields ---
  void SetClassification(uint32_t code);
  void SetReasonCode(uint32_t code);
  void SetDetectionCode(uint32_t code);
  void SetDetection(uint32_t detectionCode, uint32_t classification);
  // -1 is ignored; 0 replaces only -1; any other value replaces.
  void SetExtraCode(int32_t code);
  uint8_t GetRecordState();
  std::array<uint8_t, 16> GetFileKey();
  uint64_t GetRecordFlags();
  void SetFileRecordFlags(uint32_t maskLow, uint32_t maskHigh);
  void SetProcessRecordFlags(uint32_t maskLow, uint32_t maskHigh);
  void MarkUnclassifiedFile();
  uint32_t GetClassification() const { return m_classification; }
  uint32_t GetReasonCode() const { return m_reasonCode; }
  uint32_t GetDetectionCode() const { return m_detectionCode; }
  int32_t GetExtraCode() const { return m_extraCode; }
  uint8_t GetStateOverride() const { return m_stateOverride; }
  // The response the controller gave the interception: its action byte, its
  // code (-1 while none was given) and its reason; and the C-marker byte
  // the kind-1 line shows as "C".
  uint8_t GetResponseAction() const { return m_responseAction; }
  int32_t GetResponseCode() const { return m_responseCode; }
  int32_t GetResponseReason() const { return m_responseReason; }
  void SetResponse(uint8_t action, int32_t code, int32_t reason) {
    m_responseAction = action;
    m_responseCode = code;
    m_responseReason = reason;
  }
  bool HasCMarker() const { return m_cMarker != 0; }
  void SetCMarker() { m_cMarker = 1; }
  void SetStateOverride(uint8_t state) { m_stateOverride = state; }
  // Clears the detection code whatever it is (a verdict withdrawn).
  void ClearDetectionCode() { m_detectionCode = 0; }

  // --- Users, canonical paths and sizes ---
  const std::u16string& GetUserName();
  const std::u16string& GetTargetUserName();
  const std::u16string& GetCanonicalPath();
  // Kept by the operation (or the fixed "0|EMPTY" marker): callers view it
  // rather than copy it.
  const std::u16string& GetCanonicalProcessPath(bool emptyAsMarker);
  const std::u16string& GetCanonicalTargetPath();
  uint64_t GetPathHash();
  uint64_t GetFileSize();
  uint64_t GetTargetFileSize();
  // The target file's identity read when the operation was filled at its
  // notification, kept for the one reader that asks for it right after on
  // the same thread (the MD5 list's wait key); taken once and dropped when
  // the operation acts, so that a later reader reads the file again.
  void KeepNotifiedTargetIdentity(const std::array<uint32_t, 4>& identity) {
    m_notifiedTargetIdentity = identity;
    m_notifiedTargetIdentityKept = 1;
  }
  bool TakeNotifiedTargetIdentity(std::array<uint32_t, 4>& identity) {
    if (m_notifiedTargetIdentityKept == 0) return false;
    m_notifiedTargetIdentityKept = 0;
    identity = m_notifiedTargetIdentity;
    return true;
  }
  void GetSessionUserText(std::u16string& text);
  bool IsNtvdmBootFileAccess();
  // Forgets the canonical paths after the event's paths changed.
  void ClearCanonicalPaths();
  // Forgets only the canonical process path (the event's image changed).
  void ClearCanonicalProcessPath() { m_canonicalProcessPath.clear(); }
  // Forgets only the canonical target path (the event's target changed).
  void ClearCanonicalTargetPath() { m_canonicalPath.clear(); }
  // Forgets the process MD5 text (the process record's MD5 changed).
  void ClearProcessMd5Text() { m_processMd5TextMade = 0; }

  // --- The identity a reporting act gives the operation (pseudo_identity.cpp) ---
  // A feature that reports instead of a file stands in the line as a pseudo
  // path with fixed substitute hashes. An MD5 text that is not 32 digits
  // counts as the all-zero text.
  void SetObjectHashTexts(std::u16string_view md5, std::u16string_view blake2s, std::u16string_view sha256);
  void SetObjectMd5Text(std::u16string_view md5);
  void SetProcessMd5Text(std::u16string_view md5);
  void SetCanonicalObjectPath(std::u16string_view path) { m_canonicalPath = path; }
  void SetCanonicalProcessPath(std::u16string_view path) { m_canonicalProcessPath = path; }
  // The process side becomes the object side (a packet detection reports
  // the process that sent the packet as its object): the process image
  // record with its found and write-back bytes replaces the object record
  // (released first), the process MD5 and the kind texts become the object
  // hash texts, the second path hash becomes the path hash; the process
  // side is left empty.
  void MoveProcessSideToObject();

  // --- Small acts and waiting times ---
  void SetStartTime(uint64_t stamp);
  bool CheckPendingTimeout();
  uint32_t ActDnsNotification();
  bool IsRecheckDue(FileRecord* record);
  uint64_t GetObjectFileTime();

  // --- File and data-control record lookups ---
  // The file record of a path through its file fingerprint (or the one
  // remembered for the path), found or made; notes what the process history
  // says of a file met for the first time.
  uint32_t FindFileRecordForPath(std::u16string_view path, FileRecord** record, uint8_t* found, uint8_t existingOnly);
  // Whether the operation's kind resolves an object file record, and a
  // process image record.
  bool HasObjectRecordKind() const;
  bool HasProcessRecordKind() const;

  // --- Host analysis requests ---
  // One analysis answer for the path, shared with the callers that ask
  // while it is in flight. A null token means the event's user token.
  uint32_t RequestHostAnalysis(std::u16string_view path, uint32_t requestKind, uint32_t mode,
                               FileKnowledgeRecord& answer, Os::HANDLE token);
  // A buffer analysis for a data-control operation.
  uint32_t RequestHostBufferAnalysis(const char16_t* text, uint32_t a, uint32_t b, FileKnowledgeRecord& answer);
  // The operation's analysis request record.
  uint32_t BuildAnalysisRequest(AnalysisRequest* request, Os::HANDLE token);
  // Merges an answer's flags, state and class into a file record.
  void MergeRecordUpdate(const FileKnowledgeRecord& answer, FileRecord* record);
  // The status the file's record should have after an answer.
  uint32_t DecideFileRecordStatus(std::u16string_view path, FileRecord* file, FileRecord* process);

  // --- File records and hashes ---
  uint32_t ResolveObjectRecord();
  uint32_t ResolveProcessRecord();
  std::u16string GetProcessImagePath();
  uint32_t ResolveFileRecord(std::u16string_view path, FileRecord** record, uint8_t* found, uint8_t existingOnly);
  uint32_t EnsureRecordHashes(std::u16string_view path, FileRecord* record, bool force, bool cacheOnly);
  uint32_t EnsureObjectHashes(bool force);
  static uint32_t StoreRecordHashes(FileRecord* record, const uint8_t* md5, const uint8_t* blake2s,
                                    const uint8_t* sha256);
  bool StoreFileMd5(const uint8_t md5[16]);
  // Hexadecimal hash texts, made once and kept ("0" texts when unknown).
  // The MD5 texts live in room of the operation's own (valid while it is).
  std::u16string_view GetProcessMd5Text();
  std::u16string_view GetObjectMd5Text();
  const std::u16string& GetObjectBlake2Text();
  const std::u16string& GetObjectSha256TextChecked();
  static bool IsHashlessKind(int32_t kind);
  void FillRecordFromAnalysis(const FileKnowledgeRecord& answer, FileRecord* record, uint32_t status,
                              std::u16string_view path);
  void ApplyRecordStatus(uint32_t newStatus, uint32_t oldStatus, FileRecord* record, uint32_t answerMode);
  bool IsFileChanged() const { return m_fileChanged != 0; }
  bool IsHistoryAsked() const { return m_historyAsked != 0; }
  bool HasNoHistory() const { return m_noHistory != 0; }
  // The value kept beside the extra code: the non-zero code of the last
  // host analysis answer that carried one (a 0 keeps the one before).
  uint32_t GetAnswerCode() const { return m_answerCode; }
  void KeepAnswerCode(uint32_t code) {
    if (code != 0) m_answerCode = code;
  }
  uint32_t GetLogAction() const { return m_logAction; }
  void SetLogAction(uint32_t action) { m_logAction = action; }
  // The record state the behaviour log line reports; once taken (set here),
  // the writers read it instead of working it out again.
  uint8_t GetLogState() const { return m_logState; }
  bool IsLogStateTaken() const { return m_logStateTaken != 0; }
  void SetLogState(uint8_t state) {
    m_logState = state;
    m_logStateTaken = 1;
  }
  // The analysis' answer fields: the log sub-code (-1 none), the
  // data-control byte (the alert's action), the state a policy took from a
  // host answer, the exempt mark of the policies, the alert flags (bit 0x1:
  // a reply context is attached) and the user-logon byte (copied once).
  int32_t GetLogSubCode() const { return m_logSubCode; }
  void SetLogSubCode(int32_t code) { m_logSubCode = code; }
  uint8_t GetDataControlAction() const { return m_dataControlAction; }
  void SetDataControlAction(uint8_t action) { m_dataControlAction = action; }
  uint8_t GetHostAnswerState() const { return m_hostAnswerState; }
  void SetHostAnswerState(uint8_t state) { m_hostAnswerState = state; }
  bool IsExempt() const { return m_exemptMark != 0; }
  void SetExempt() { m_exemptMark = 1; }
  // Set when script arguments the hash knowledge cache knew kept a script
  // host's start from counting as risky.
  bool IsKnownByHash() const { return m_knownByHash != 0; }
  void SetKnownByHash() { m_knownByHash = 1; }
  uint32_t GetAlertFlags() const { return m_alertFlags; }
  void SetAlertFlags(uint32_t flags) { m_alertFlags = flags; }
  bool IsUserLogonTaken() const { return m_userLogonTaken != 0; }
  uint8_t GetUserLogonByte() const { return m_userLogonByte; }
  void TakeUserLogon(uint8_t seen) {
    m_userLogonByte = seen;
    m_userLogonTaken = 1;
  }
  bool IsObjectWriteBack() const { return m_writeBackObjectRecord != 0; }
  // Keeps the object record from being written back (its state is unknown).
  void ClearObjectWriteBack() { m_writeBackObjectRecord = 0; }
  bool IsProcessWriteBack() const { return m_writeBackProcessRecord != 0; }
  void ClearProcessWriteBack() { m_writeBackProcessRecord = 0; }
  // The clipboard copy a paste took over (null when none).
  const OperationClipboardCopy* GetClipboardCopy() const { return m_clipboard.get(); }
  void TakeClipboardCopy(OperationClipboardCopy copy) {
    m_clipboard = std::make_unique<OperationClipboardCopy>(std::move(copy));
  }

  // --- The event and the operation's own fields ---
  CEventBase* GetEvent() const { return m_event.get(); }
  // The five data-control values an analysis answer carried; the byte after
  // them says whether the fifth is set.
  void SetDataControlValues(const std::array<uint32_t, 5>& values) {
    for (size_t index = 0; index < values.size(); ++index) m_dataControlValues[index] = values[index];
    m_dataControlFifthSet = values[4] != 0 ? 1 : 0;
  }
  // Replaces the fifth value alone (an expired pre-operation's notify error
  // code); whether it is set stays as the analysis answer left it.
  void SetDataControlStamp(uint32_t value) { m_dataControlValues[4] = value; }
  uint32_t GetDataControlValue(size_t index) const { return index < 5 ? m_dataControlValues[index] : 0; }
  bool IsDataControlFifthSet() const { return m_dataControlFifthSet != 0; }
  // The operation type of the event; 556 without one.
  uint32_t GetKind() const;
  EventLogScope& GetEventLogScope() { return m_eventLogScope; }
  CTimeout& GetTimeout() { return m_timeout; }
  uint32_t GetFlagsWord() const { return m_flags; }
  void SetFlagsWordBits(uint32_t bits) { m_flags |= bits; }
  uint64_t GetOperationFlags() const { return m_operationFlags; }
  void SetOperationFlags(uint64_t bits) { m_operationFlags |= bits; }
  void ClearOperationFlags(uint64_t bits) { m_operationFlags &= ~bits; }
  uint32_t GetActCount() const { return m_actCount; }
  bool IsDiscarded() const { return m_discarded != 0; }
  void SetDiscarded() { m_discarded = 1; }
  // The decision word; bit 0 (deferred act): another path acts on the
  // operation later.
  uint32_t GetDecisionWord() const { return m_decisionWord; }
  void SetDecisionWordBits(uint32_t bits) { m_decisionWord |= bits; }
  void ClearDecisionWordBits(uint32_t bits) { m_decisionWord &= ~bits; }
  uint8_t GetMonitoringSwitch() const { return m_monitoringSwitch; }
  uint64_t GetEventFileTime() const { return m_eventFileTime; }
  uint64_t GetEventUnixNanoseconds() const { return m_eventUnixNanoseconds; }
  uint32_t GetEventTimeSource() const { return m_eventTimeSource; }
  const std::u16string& GetPendingText() const { return m_pendingText; }
  const std::u16string& GetSecondPath() const { return m_secondPath; }
  void SetSecondPath(std::u16string_view path, uint32_t kind);
  uint32_t GetSecondPathKind() const { return m_secondPathKind; }
  // A file the operation's answer concerns besides its object (empty when
  // none); the response line reports its MD5 and canonical path instead of
  // the object's.
  const std::u16string& GetAlternateFilePath() const { return m_alternateFilePath; }
  void SetAlternateFilePath(std::u16string_view path) { m_alternateFilePath = path; }
  // The files a download's process used in the last minute, oldest first.
  std::list<std::u16string>& GetHistoryList() { return m_historyList; }
  // The canonical form of the name a renamed file had.
  const std::u16string& GetCanonicalRenamePath() const { return m_canonicalRenamePath; }
  void SetCanonicalRenamePath(std::u16string_view path) { m_canonicalRenamePath = path; }
  // The tracked writer found for the operation: the text and process key
  // recorded with it, and whether its antivirus-operation line is written.
  const std::u16string& GetWriterText() const { return m_writerText; }
  uint64_t GetWriterProcessUid() const { return m_processUid; }
  void SetWriter(std::u16string_view text, uint64_t processKey) {
    m_writerText = text;
    m_processUid = processKey;
  }
  bool IsWriterLineWritten() const { return (m_writerMark & 0xFF) != 0; }
  void SetWriterLineWritten() { m_writerMark = static_cast<uint16_t>(m_writerMark | 1); }
  // An operation rebuilt from the process history (a process creation the
  // controller did not see).
  bool IsRebuilt() const { return (m_writerMark >> 8) != 0; }
  void SetRebuilt() { m_writerMark = static_cast<uint16_t>(m_writerMark | 0x100); }

  // Record links. The operation releases what it holds when it is freed.
  FileRecord* GetObjectRecord() const { return m_objectRecord; }
  void SetObjectRecord(FileRecord* record, bool found);
  FileRecord* GetProcessRecord() const { return m_processRecord; }
  void SetProcessRecord(FileRecord* record, bool found);
  FileRecord* GetOwnRecord() const { return m_ownRecord; }
  // Takes an own file record image; sets the prefer-own-record byte.
  void SetOwnRecord(FileRecord* record);
  // The same without preferring it for the verdict.
  void TakeOwnRecordNotPreferred(FileRecord* record) { m_ownRecord = record; }
  bool PrefersOwnRecord() const { return m_preferOwnRecord != 0; }
  PathRecord* GetPathRecord() const { return m_pathRecords[0]; }
  PathRecord* GetSecondPathRecord() const { return m_pathRecords[1]; }
  void SetPathRecords(PathRecord* first, PathRecord* second);
  DataControlRecord* GetDataControlRecord() const { return m_dataControlRecord; }
  bool IsDataControlRecordFound() const { return m_dataControlRecordFound != 0; }
  void SetDataControlRecord(DataControlRecord* record, bool found);
  bool IsObjectRecordFound() const { return m_objectRecordFound != 0; }
  void SetObjectRecordFound(bool found) { m_objectRecordFound = found ? 1 : 0; }
  void SetWriteBack(bool object, bool process, bool firstPath, bool secondPath, bool dataControl);
  bool IsDataControlWriteBack() const { return m_writeBackDataControlRecord != 0; }
  void SetDataControlWriteBack(bool on) { m_writeBackDataControlRecord = on ? 1 : 0; }
  void SetFileChanged() { m_fileChanged = 1; }
  // Writes the first path record back when the operation lets it go.
  void SetFirstPathWriteBack() { m_writeBackPathRecords[0] = 1; }
  // The same for the second path record.
  void SetSecondPathWriteBack() { m_writeBackPathRecords[1] = 1; }

  // --- Written-by-tracked-process checks (tracked_writer_checks.cpp) ---
  // Whether the operation's file was written by a process deep hardening
  // distrusts: the path record's mark, the process history's writer by MD5
  // and by path (asked again for a few seconds while the history may still
  // learn of the write), the acting image's folder and the process flags.
  // `processKey` and `text` are recorded with a positive answer; `writerKey`
  // receives the writer's process key when the MD5 check finds one.
  bool IsWrittenByTrackedProcess(uint64_t processKey, uint64_t& writerKey, std::u16string text);
  // The process history's object of the target path (of the path as the
  // notification gave it when the normalised one has none): its writer's
  // image path and process key; false without one.
  bool QueryPathHistory(std::u16string& writerImage, uint64_t& writerKey);
  // The marks alone: the path record's flag 0x10, else the MD5's state.
  bool IsKnownTrackedWrite(std::u16string_view path);
  bool FindTrackedWriterByHash(std::u16string_view text, uint64_t processKey, uint64_t* writerKey);
  bool FindTrackedWriterByPath(std::u16string& text, uint64_t& processKey);
  bool IsPathMarkedTrackedWrite(uint64_t pathKey);
  bool IsImageInTrackedFolder(bool enabled);
  bool IsProcessMarkedByTrackedThread();
  // The poll; `polled` tells whether it ran.
  bool WaitForTrackedWriter(uint64_t processKey, std::u16string text, bool& polled);

 protected:
  // Takes over an event made elsewhere (a rebuilt or read-back operation).
  void AdoptEvent(std::unique_ptr<CEventBase> event) { m_event = std::move(event); }
  // Counts an act of a class whose act does not run the base act.
  void CountAct() { ++m_actCount; }
  // The owning operation's own file record, when it is to be used.
  FileRecord* OwnedRecord() const { return m_preferOwnRecord != 0 ? m_ownRecord : nullptr; }

 private:
  // Reads "InterceptionEvent" of the notification (0 without one).
  static uint32_t ReadInterceptionEvent(HostNotification* notification);
  void StoreEventTime(uint64_t fileTime, uint64_t unixNanoseconds, uint32_t source);

  // The event and its time: the event-log scope (the first member, so that
  // it closes last), the event made from the notification, the timeout that
  // measures the wait and the event's time stamp.
  EventLogScope m_eventLogScope;
  std::unique_ptr<CEventBase> m_event;
  CTimeout m_timeout;
  uint64_t m_eventFileTime = 0;
  uint64_t m_eventUnixNanoseconds = 0;
  uint32_t m_eventTimeSource = 3;

  // The operation's own words: flags, operation flags, decision word, acts,
  // discard mark, the monitoring switch read when it was made, and the spare
  // byte the binary record keeps.
  uint32_t m_flags = 0;
  uint64_t m_operationFlags = 0;
  uint32_t m_decisionWord = 0;
  uint32_t m_actCount = 0;
  uint8_t m_discarded = 0;
  uint8_t m_monitoringSwitch = 1;
  uint8_t m_spareByte = 0;

  // The acting process: its image record, its MD5 text, its canonical image
  // path and its user.
  FileRecord* m_processRecord = nullptr;
  uint8_t m_processRecordFound = 0;
  uint8_t m_writeBackProcessRecord = 1;
  // The 32 digits of the MD5 text (valid once the flag after them is set).
  std::array<char16_t, 32> m_processMd5Text;
  uint8_t m_processMd5TextMade = 0;
  std::u16string m_canonicalProcessPath;
  // The event's user text once it is settled there, else the first answer
  // copied (empty until asked).
  const std::u16string* m_settledUserName = nullptr;
  std::u16string m_userName;

  // The object file (the event's target path): its record or the
  // operation's own, what the process history said of a new file, its hash
  // texts, canonical paths, path hash, size and user.
  FileRecord* m_objectRecord = nullptr;
  uint8_t m_objectRecordFound = 0;
  uint8_t m_writeBackObjectRecord = 1;
  uint8_t m_fileChanged = 0;
  FileRecord* m_ownRecord = nullptr;
  uint8_t m_preferOwnRecord = 0;
  uint8_t m_historyAsked = 0;
  uint8_t m_noHistory = 0;
  // The 32 digits of the MD5 text (valid once the flag after them is set).
  std::array<char16_t, 32> m_objectMd5Text;
  uint8_t m_objectMd5TextMade = 0;
  std::u16string m_objectBlake2sText;
  std::u16string m_objectSha256Text;
  // Texts kept for the kind functions: a packet detection moves them into
  // the BLAKE2s and SHA-256 texts.
  std::u16string m_kindText1;
  std::u16string m_kindText2;
  std::u16string m_canonicalPath;
  std::u16string m_canonicalRenamePath;
  uint64_t m_pathHash = 0;
  uint64_t m_fileSize = 0;
  uint32_t m_fileSizeComputed = 0;
  uint8_t m_pathHashComputed = 0;
  // Set while the base act runs: a lookup of the target's record then also
  // gives the file size that the line written right after the act asks for.
  uint8_t m_acting = 0;
  std::array<uint32_t, 4> m_notifiedTargetIdentity{};
  uint8_t m_notifiedTargetIdentityKept = 0;
  std::u16string m_targetUserName;

  // The second path the operation carries, with its kind, canonical form,
  // hash and size.
  std::u16string m_secondPath;
  std::u16string m_canonicalSecondPath;
  uint64_t m_secondPathHash = 0;
  uint64_t m_secondFileSize = 0;
  uint32_t m_secondPathKind = 0;
  uint32_t m_secondFileSizeComputed = 0;
  uint8_t m_secondPathHashComputed = 0;

  // The path records of the two paths.
  uint8_t m_writeBackPathRecords[2] = {0, 0};
  PathRecord* m_pathRecords[2] = {nullptr, nullptr};

  // Data control: the record, the five values of an analysis answer and the
  // clipboard copy a paste took over.
  DataControlRecord* m_dataControlRecord = nullptr;
  uint8_t m_dataControlRecordFound = 0;
  uint8_t m_writeBackDataControlRecord = 1;
  uint32_t m_dataControlValues[5] = {0, 0, 0, 0, 0};
  uint8_t m_dataControlFifthSet = 0;
  // Held apart, since only clipboard operations take one over.
  std::unique_ptr<OperationClipboardCopy> m_clipboard;

  // The verdict: classification, reason, detection, state override, the
  // extra code and the answer code kept beside it.
  uint32_t m_classification = 0;
  uint32_t m_reasonCode = 0;
  uint32_t m_detectionCode = 0;
  uint8_t m_stateOverride = 0;
  int32_t m_extraCode = -1;
  uint32_t m_answerCode = 0;

  // What the analysis took from answers and policies: the data-control
  // byte, the host-answer state, the exempt and known-by-hash marks, the
  // alert flags and the user-logon byte.
  uint8_t m_dataControlAction = 0x7F;
  uint8_t m_hostAnswerState = 0;
  uint8_t m_exemptMark = 0;
  uint8_t m_knownByHash = 0;
  uint32_t m_alertFlags = 0;
  uint8_t m_userLogonByte = 0;
  uint8_t m_userLogonTaken = 0;

  // The response given to the interception, and the file it concerns
  // besides the object.
  uint8_t m_responseAction = 0;
  int32_t m_responseCode = -1;
  int32_t m_responseReason = 0;
  std::u16string m_alternateFilePath;

  // The behaviour log line's own fields: action, sub-code, the state once
  // taken, the C marker and the text of a wait that ran too long.
  uint32_t m_logAction = kOperationResultUndefined;
  int32_t m_logSubCode = -1;
  uint8_t m_logState = 0;
  uint8_t m_logStateTaken = 0;
  uint8_t m_cMarker = 0;
  std::u16string m_pendingText;

  // The tracked writer found for the operation (its text and process key)
  // and the rebuilt mark.
  uint16_t m_writerMark = 0;  // byte 0: tracked-writer line written; byte 1: rebuilt
  std::u16string m_writerText;
  uint64_t m_processUid = 0;

  // The files a download's process used in the last minute.
  std::list<std::u16string> m_historyList;

  // Kept, but neither read nor written by the operation's functions.
  uint32_t m_unused1 = 0;
  uint32_t m_unused2 = 1;
  uint32_t m_unused3 = 0;
  uint16_t m_antivirusValue = 0;
  uint8_t m_antivirusByte = 0;
};

// An operation is made for nearly every notification on the interception
// threads and freed on the queues' workers. Kept within 1,000 bytes (its
// fields ordered to leave little padding), glibc's allocator serves it from
// its small bins; a larger request is a large-bin one, which first merges
// every small block freed back to the thread's arena, each time.
static_assert(sizeof(void*) != 8 || sizeof(COperationInfoBase) <= 1000,
              "an operation past 1,000 bytes is a large-bin request for glibc's allocator");

// The fill function of kind 17 (CREATEREMOTETHREAD).
uint32_t FillTargetProcessLink(COperationInfoBase& operation);

// The script host kept for an MD5; empty when none.
std::u16string LookupScriptHostByMd5(const std::array<uint8_t, 16>& md5);

// Whether the operation's own file record, when it has one, stands for its
// object (its MD5 above all) in place of the object record: where the
// operation prefers it, or where its kind works on a file object.
inline bool OwnRecordStandsForObject(const COperationInfoBase& operation) {
  return operation.PrefersOwnRecord() ||
         COperationInfoBase::IsFileObjectKind(static_cast<int32_t>(operation.GetKind()));
}

}  // namespace Vexo::Controller
