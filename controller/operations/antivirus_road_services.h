// What the unknown-file submission, the servicing and update exclusions and
// the installer-package act reach beyond the operation record: the host's
// analysis service for sending files, the memory-only fields of path
// records, the host's process history (installer marks, ancestry), the
// installer-service registration and its filter variable.
//
// The controller core implements AntivirusRoadServices and installs it
// while it is initialised; until then (and in tests that install none) each
// default does nothing, answers the neutral value written beside it and
// says in a trace that no service is installed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

struct PathRecord;

// Process-history flag of an installer or update process.
inline constexpr uint32_t kHistoryInstallerProcessFlag = 8;

// The facts of a process the history knows, as the installer act reads them.
struct RoadHistoryProcess {
  uint32_t processId = 0;
  uint32_t parentId = 0;
  std::u16string imagePath;
};

class AntivirusRoadServices {
 public:
  virtual ~AntivirusRoadServices() = default;

  // --- Sending files ---
  // Hands the file to the host's analysis service with a send-file callback
  // (the MD5 as the controller knows it, all zeros when unknown; the token
  // duplicated for it). False when the service is absent or stopping, the
  // path names a directory, or the service refused it.
  virtual bool SendFileForAnalysis(std::u16string_view path, const std::array<uint8_t, 16>& md5, Os::HANDLE token);

  // --- Path records (memory-only fields) ---
  // The submission status (0 when the record was made; 11 sent).
  virtual uint32_t PathRecordSubmissionStatus(PathRecord* record);
  virtual void SetPathRecordSubmissionStatus(PathRecord* record, uint32_t status);
  virtual std::array<uint8_t, 16> PathRecordMd5(PathRecord* record);
  virtual uint64_t PathRecordKey(PathRecord* record);

  // --- Process history ---
  // Whether the history's process of `processId` carries `flag` (false when
  // the process or the history is unknown).
  virtual bool HistoryProcessHasFlag(uint64_t processId, uint32_t flag);
  // Sets the flag on the history's process; false when it cannot be set.
  virtual bool SetHistoryProcessFlag(uint64_t processId, uint32_t flag);
  // The history's facts of a process; false when unknown.
  virtual bool HistoryProcess(uint64_t processId, RoadHistoryProcess& facts);
  // The history's process type of a process (2 and 3 end an ancestry walk);
  // 0 when unknown.
  virtual uint32_t HistoryProcessType(uint64_t processId);

  // --- Installer service registration ---
  // Whether the MSI monitoring state exists, and its registered process key
  // (0 when none).
  virtual bool MsiStateAvailable();
  virtual uint64_t RegisteredInstallerProcess();
  virtual void RegisterInstallerProcess(uint64_t processKey);
  // Whether the MSI filter variables are published.
  virtual bool MsiFilterVariablesPublished();
  // Clears "PROCESSES_INSTALLER_PIDS" (and forgets the registered key), and
  // publishes a key's two halves in it.
  virtual void ClearInstallerPids();
  virtual void PublishInstallerPids(uint64_t processKey);
  // The host's package test of a path, asked while the thread impersonates
  // `token`; false without the host interface.
  virtual bool HostPackageTest(std::u16string_view path, Os::HANDLE token, bool& answer);
  // The host's verdict of a file (flag 1): false when it gives none.
  virtual bool HostVerdict(std::u16string_view path, Os::HANDLE token, uint8_t& verdictClass);
};

// Installs `services` (null: the defaults) and answers what it replaces.
AntivirusRoadServices* InstallAntivirusRoadServices(AntivirusRoadServices* services);
AntivirusRoadServices& TheAntivirusRoadServices();

}  // namespace Vexo::Controller
