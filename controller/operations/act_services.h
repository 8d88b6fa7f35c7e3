// What the registry, network, session, account and report acts reach beyond
// the operation record: the two network trackers, the registry re-check
// watchers, the session-id table, the process history, the behaviour
// object's detection actions, drive types, the pending-hash set and the log
// writers of the remote-action and DNS-tunnelling lines.
//
// The controller core implements ActServices and installs it while it is
// initialised; until then (and in tests that install none) each default does
// nothing, answers the neutral value written beside it and says in a trace
// that no service is installed.
//
// The network-attack tracker and the network-activity tracker are reached
// through the two ports below: the trackers implement them, the core hands
// them out while they exist (null: none), and the acts call nothing else of
// theirs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

class COperationInfoBase;
struct ClosedConnectionRecord;
struct FileRecord;

// The remote-login attack tracker as the session and socket acts use it.
class NetworkAttackTrackerPort {
 public:
  virtual ~NetworkAttackTrackerPort() = default;
  // The tracker's mode byte: 0 off; 2 marks blocked sources with log
  // action 0x20 instead of 9.
  virtual uint8_t Mode() = 0;
  // Whether the address is in the tracker's allowed (excluded) address
  // list, the list other than the blocked one.
  virtual bool IsAllowedSource(std::u16string_view address) = 0;
  // An inbound remote-desktop connection from `address` at `now` (seconds).
  virtual void RecordSessionSource(uint64_t addressKey, int64_t now, std::u16string_view address) = 0;
  // A successful logon of `name` from `address`: non-zero (the log action
  // of the intrusion) when the logon follows an attack from that source.
  virtual uint32_t CountWrongLogin(std::u16string_view name, std::u16string_view address, uint64_t nameKey) = 0;
  // A failed logon of `name` at `now`, and the attempt it makes against the
  // source's count: non-zero when the source reached its threshold.
  virtual void RecordSourceLogin(uint64_t nameKey, int64_t now, std::u16string_view name) = 0;
  virtual uint32_t RecordConnectionAttempt(uint64_t nameKey, std::u16string_view name) = 0;
  virtual void AddBlockedSource(std::u16string_view address) = 0;
  // The tracker's copy of item 0x0101204F (a block response is in force).
  virtual bool IsResponseRaised() = 0;
  // Applies the response (23: block the sources); true when it was applied.
  virtual bool ApplyResponse(uint32_t response) = 0;
  // Whether private and link-local addresses are counted too (item
  // 0x0101204E): then no address is local.
  virtual bool CountsLocalAddresses() { return false; }
  // Whether the account is on the blocked-account list (without case).
  virtual bool IsBlockedAccount(std::u16string_view /*account*/) { return false; }
  // The source records with at least `threshold` connection stamps are
  // blocked and cleared (with clearOnly only cleared); a negative status
  // without record tables.
  virtual int32_t UpdateBlocks(uint32_t /*threshold*/, bool /*clearOnly*/) { return static_cast<int32_t>(0x80000000u); }
};

// The per-process network activity as the connection-traffic act feeds it.
class NetworkActivityPort {
 public:
  virtual ~NetworkActivityPort() = default;
  virtual void AddConnectionTraffic(const ClosedConnectionRecord& entry, uint32_t flag) = 0;
};

// A process the host's process history knows.
struct HistoryProcessOfAct {
  uint64_t processKey = 0;
  std::u16string imagePath;
};

class ActServices {
 public:
  virtual ~ActServices() = default;

  // The trackers while they exist (null: none).
  virtual NetworkAttackTrackerPort* NetworkAttackTracker();
  virtual NetworkActivityPort* NetworkActivity();
  // Hands a software key path to the installed-software watcher
  // (installed) or the uninstalled-software watcher; false without one.
  virtual bool QueueRegistryRecheck(bool installed, std::u16string_view keyPath);
  // A new entry of the session-id table; false without a table.
  virtual bool AddSessionEntry(uint32_t key, uint64_t validFrom);
  // The process history's facts of a process id; false when it does not
  // know the process (or there is no history).
  virtual bool FindHistoryProcess(uint64_t processId, HistoryProcessOfAct& facts);
  // The behaviour object's action for a detection (1 block, 2 notify); 0
  // without a behaviour object.
  virtual uint8_t DetectionAction(uint32_t detectionId);
  // The drive type of a path's root (DRIVE_NO_ROOT_DIR 1 when unknown),
  // asked under `token` when one is given.
  virtual uint32_t DriveType(std::u16string_view path, Os::HANDLE token);
  // The pending-hash set: whether a path key is in it, and entering one
  // with its 16-byte id.
  virtual bool IsHashPending(uint64_t pathKey);
  virtual void TrackPendingHash(uint64_t pathKey, const std::array<uint8_t, 16>& id);
  // A zeroed file record in no table, for an operation's own use (freed
  // with OperationServices::FreeOwnFileRecord); null when none can be made.
  virtual FileRecord* MakeOwnFileRecord();
  // The log side: the remote-action lines of a remediation, and the MD5 of
  // each image of a DNS-tunnelling list computed and kept for its lines.
  virtual void WriteRemoteActionLines(COperationInfoBase& operation);
  virtual void KeepDnsTunnelingHashes(COperationInfoBase& operation);
};

// Installs `services` (null: the defaults) and answers what it replaces.
// The installed object must outlive every act that runs while it is.
ActServices* InstallActServices(ActServices* services);
ActServices& TheActServices();

}  // namespace Vexo::Controller
