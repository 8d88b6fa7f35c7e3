// What the log writers ask of the controller's other layers (the session
// sources, the trust evaluation, the deep-hardening texts), which the core
// installs while it is initialised; without them each answers the neutral
// value written beside it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;

// The process uid of a process key through the installed session sources'
// pid-to-uid cache; 0 without one.
uint64_t ResolveLogProcessUid(uint64_t processKey);
// The deep-hardening version and the rule text of a detection code of the
// controller's configuration; empty while none was read from its file.
std::u16string DeepHardeningVersion();
std::u16string DeepHardeningRuleText(uint32_t detectionCode);

// The process session block of a line (built in log_fields.cpp).
struct ProcessSessionValues {
  uint32_t threadValue = 0;
  uint32_t treeId = 0;
  uint16_t sessionShortId = 0;
  uint64_t processUid = 0;  // set only from a process object
};
ProcessSessionValues GetProcessSessionValues(COperationInfoBase& operation);

class SessionProcess;
// The session block of a process object of the history (handed over) and a
// thread id of it, with its uid.
ProcessSessionValues GetProcessObjectSessionFields(std::unique_ptr<SessionProcess> process, uint32_t threadId);

// A process of the host's process history as the session block reads it.
class SessionProcess {
 public:
  virtual ~SessionProcess() = default;
  // The history's value for a thread id of the process.
  virtual uint32_t ThreadValue(uint32_t threadId) = 0;
  virtual uint32_t SessionId() = 0;
  // The process's id in the shared process tree; 0 for none.
  virtual uint32_t TreeId() = 0;
  // The related process object the history gives for it; null for none.
  virtual std::unique_ptr<SessionProcess> Related() = 0;
  virtual uint64_t Uid() = 0;
  // The process's start as a file time.
  virtual uint64_t StartTime() = 0;
  // The text the history gives after the image path (the command line);
  // empty when it has none.
  virtual std::u16string CommandLine() { return {}; }
  // The process's id, image path and user text; 0 and empty when the
  // history gives none.
  virtual uint32_t ProcessId() { return 0; }
  virtual std::u16string ImagePath() { return {}; }
  virtual std::u16string UserText() { return {}; }
};

// What the session block needs of the controller core: the pid-to-uid
// cache, the session-id table, the process tree and the process history.
// The core installs its own while it is initialised; without one every
// part counts as missing and lines carry the event's own values.
class ProcessSessionSources {
 public:
  virtual ~ProcessSessionSources() = default;
  virtual bool HasUidCache() { return false; }
  virtual bool HasSessionIdTable() { return false; }
  virtual bool HasProcessTree() { return false; }
  virtual bool HasHistory() { return false; }
  // The uid of a process id (no refresh); 0 when unknown.
  virtual uint64_t ResolveProcessUid(uint64_t /*processId*/) { return 0; }
  // The history's value for a process id; all ones when unknown.
  virtual uint64_t HistoryProcessValue(uint64_t /*processId*/) { return ~0ull; }
  virtual std::unique_ptr<SessionProcess> ProcessByUid(uint64_t /*uid*/) { return nullptr; }
  virtual std::unique_ptr<SessionProcess> ProcessById(uint32_t /*processId*/) { return nullptr; }
  // The short id of (session id, start time in seconds since 1970); 0 for
  // none.
  virtual uint16_t SessionShortId(uint32_t /*sessionId*/, int64_t /*startSeconds*/) { return 0; }
  // The texts of the uses of a path in the last minute (at most 10) the
  // history keeps; false when it cannot be asked.
  virtual bool CollectLastMinuteUses(std::u16string_view /*path*/, std::list<std::u16string>& /*uses*/) {
    return false;
  }
};

// Installs `sources` (null: none) and answers what it replaces. The
// installed object must outlive every line written while it is installed.
ProcessSessionSources* InstallProcessSessionSources(ProcessSessionSources* sources);
// The installed sources, or the empty ones.
ProcessSessionSources& TheProcessSessionSources();

// The value text of a registry target: GetRegistryValueText of the operation
// with mode 0 (built in log_accessors.cpp).
std::u16string RegistryValueText(COperationInfoBase& operation);

// The trust evaluator's decision for the operation's object file; false
// while there is no trust evaluator.
bool EvaluateObjectTrust(COperationInfoBase& operation);
// The controller core installs its evaluator while it is initialised (null:
// none) and gets back what it replaces.
using ObjectTrustEvaluator = bool (*)(COperationInfoBase& operation);
ObjectTrustEvaluator InstallObjectTrustEvaluator(ObjectTrustEvaluator evaluator);

// The controller's logon-session probe for the operation, which takes the
// operation's logon-session byte (set once the user's desktop was seen);
// nothing while no probe is installed.
void LookupLogonSession(COperationInfoBase& operation);
// The controller core installs its probe while it is initialised (null:
// none) and gets back what it replaces.
using LogonSessionProbe = void (*)(COperationInfoBase& operation);
LogonSessionProbe InstallLogonSessionProbe(LogonSessionProbe probe);

class COrlendaLog;
struct SystemEventLogRecord;
struct BlockedUrlRecord;

// The composed kind-45 line of a system event record (the WMI monitor's),
// with the log store's WMI merge when `merge`; built in
// system_event_lines.cpp.
bool ComposeSystemEventLine(COrlendaLog& log, uint32_t recordType, SystemEventLogRecord& record, bool merge,
                            COperationInfoBase* operation);
// The kind-51 line of a blocked URL (no operation: the current time and
// event id 0); built in security_event_lines.cpp.
bool WriteBlockedUrlLine(COrlendaLog& log, const BlockedUrlRecord& record, COperationInfoBase* operation);
// The log object's sent-record check of a process record line (key, code,
// canonical process path) and the hand-over of a kind-99 line to the host's
// report sink (both in process_record_line.cpp).
bool IsNewProcessRecordLine(COrlendaLog& log, uint64_t processKey, uint32_t detectionCode, std::u16string_view path);
void ForwardProcessRecordLine(COrlendaLog& log, std::string_view line);

}  // namespace Vexo::Controller
