// Seam between the events and the layers that own what the events ask for:
// the controller core (process information entries, the host's service
// provider and process history, the controller's own process id, the file
// and path record tables, housekeeping of ended processes) and the process
// records of the hash-state table. Those layers implement their part and
// install it when the controller initialises; until then (and in tests that
// install none) each default does nothing, answers a neutral value and says
// in a trace that no service is installed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "controller/events/agent_process_entry.h"
#include "controller/util/system/process_user_cache.h"
#include "platform/os/win_types.h"

class IVexoInterface;

namespace Vexo::Controller {

// Records of the controller core's tables, known to the events only by
// pointer.
struct FileRecord;
struct PathRecord;

// File and path record flag: the content was written from another machine.
inline constexpr uint64_t kRecordFlagRemoteWriter = 0x400;
// Flag of records whose content has a known writer (remote or local).
inline constexpr uint64_t kRecordFlagWriterKnown = 0x10;

class EventServices {
 public:
  virtual ~EventServices() = default;

  // AcquireProcessInfo: the process's information entry (its first field
  // the user's impersonation token) with a reference for the caller, or
  // null. Given back with ReleaseProcessInfo.
  virtual ProcessUserEntry* AcquireProcessInfo(uint64_t processKey);
  virtual void ReleaseProcessInfo(ProcessUserEntry* entry);
  // UpdateProcessInfo: hands the token to the cache when the process has no
  // entry yet.
  virtual bool UpdateProcessInfo(uint64_t processKey, Os::HANDLE token);
  // Housekeep: the process ended; its cached information may go.
  virtual void Housekeep(uint64_t processKey);

  // The host interface the controller was initialised with (null before),
  // through which the process history is reached.
  virtual IVexoInterface* HostServiceProvider();
  // The controller's own process id.
  virtual uint32_t ControllerProcessId();
  // ResolveProcessUid without refresh and without an operation: the process
  // uid the operation records' process-id cache gives; 0 when unknown.
  virtual uint64_t ResolveProcessUid(uint64_t processId);

  // HistoryCollectRelated: appends the history's records related to the
  // MD5; 0x80000000 and nothing appended without the service.
  virtual uint32_t HistoryCollectRelated(std::span<const uint8_t, 16> md5, std::vector<AgentProcessEntry>& related);

  // The flag word of a file or path record, and SetFileRecordFlagBits /
  // SetPathRecordFlags on it.
  virtual uint64_t FileRecordFlags(FileRecord* record);
  virtual void SetFileRecordFlagBits(FileRecord* record, uint64_t bits);
  virtual uint64_t PathRecordFlags(PathRecord* record);
  virtual void SetPathRecordFlags(PathRecord* record, uint64_t bits);

  // Whether the process-record (hash-state) store exists, and
  // SetProcessRecordFlags on the record of a content's MD5.
  virtual bool ProcessRecordStoreExists();
  virtual void SetProcessRecordFlags(std::span<const uint8_t, 16> md5, uint64_t bits);
};

// Installs `services` (null: the defaults) and answers what it replaces
// (null for the defaults). The installed object must outlive every use.
EventServices* InstallEventServices(EventServices* services);

// The installed services, or the defaults.
EventServices& TheEventServices();

}  // namespace Vexo::Controller
