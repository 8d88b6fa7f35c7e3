// NetworkAttackTracker: the defence against password guessing over the
// remote desktop. It counts, per account, the failed remote-desktop logons of
// the last 24 hours (50 put the account under attack) and, per source
// address, the inbound connections to the remote-desktop port (23 make a
// source blockable when a block period starts). It keeps three lists shared
// with the agent through configuration items (blocked accounts, blocked
// sources, excluded sources), classifies logons and operations as attacks or
// intrusions and, in its blocking mode, asks the agent's network filter
// through notification 0x200036 to block the attacking addresses on the
// remote-desktop port (0x200037 withdraws every block). A block period lasts
// 24 hours; the network-activity flusher's hourly pass lifts the accounts
// whose period is over.
//
// Per-account and per-source state lives in the controller's record tables
// (the failed-logon window in the network-source table, the connection
// window in the account table) and outlives a restart. Everything the
// tracker asks of the agent goes through NetworkAttackHost, so that tests
// can stand in for it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controller/operations/act_services.h"

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;
class RecordTableSet;
class StoredIntrusionLine;

// Configuration items of the tracker (object 0x01012000).
inline constexpr uint32_t kAttackItemBlockedAccounts = 0x01012049;
inline constexpr uint32_t kAttackItemMode = 0x0101204B;
inline constexpr uint32_t kAttackItemBlockedSources = 0x0101204C;
inline constexpr uint32_t kAttackItemExcludedSources = 0x0101204D;
inline constexpr uint32_t kAttackItemLocalToo = 0x0101204E;
inline constexpr uint32_t kAttackItemBlockActive = 0x0101204F;
// The network filter's item the blocking mode switches on.
inline constexpr uint32_t kAttackItemFilterBlocking = 0x0200A037;

inline constexpr uint32_t kAttackFailedLogonThreshold = 50;
inline constexpr uint32_t kAttackConnectionThreshold = 23;
inline constexpr int64_t kAttackBlockSeconds = 86400;

inline constexpr uint32_t kAttackDetectionRdpAttack = 0x01E7E941;
inline constexpr uint32_t kAttackDetectionRdpIntrusion = 0x01E7E944;

// One address of a block request: 4 (IPv4) or 16 (IPv6) bytes in network
// order.
struct AttackBlockEntry {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};
};

// What the tracker asks of the agent.
class NetworkAttackHost {
 public:
  virtual ~NetworkAttackHost() = default;
  // Item reads at scope 0; false when unreadable.
  virtual bool ReadUInt(uint32_t item, uint32_t& value) = 0;
  virtual bool ReadBool(uint32_t item, bool& value) = 0;
  // The text list of an item (the configuration manager's cache, else its
  // store); false while the manager is missing or not ready, or both fail.
  virtual bool ReadList(uint32_t item, std::vector<std::u16string>& list) = 0;
  // Publishes a list item (scope 0); 0x80000104 while the manager is not
  // ready.
  virtual uint32_t PublishList(uint32_t item, const std::vector<std::u16string>& list) = 0;
  // Writes a bool item through the manager's transport (scope 0); nothing
  // while the manager is missing or not ready.
  virtual void WriteBool(uint32_t item, bool value) = 0;
  virtual void WriteUInt(uint32_t item, uint32_t value) = 0;
  // Notification 0x200036 with its "EntryList" of `entries` on `port`;
  // false when it cannot be created.
  virtual bool SendBlockRequest(const std::vector<AttackBlockEntry>& entries, uint32_t port) = 0;
  // Notification 0x200037 without values.
  virtual void SendUnblockRequest() = 0;
  virtual uint32_t RdpPort() = 0;
  // The current time in seconds since 1970 (the process clock).
  virtual int64_t Now() = 0;
  // Null while there are none.
  virtual RecordTableSet* RecordTables() = 0;
  virtual COrlendaLog* LogObject() = 0;
  // Whether the agent's interface table exists (the list reads need it).
  virtual bool HasAgentInterfaces() = 0;
};

// The controller's host: the library's configuration and notification
// managers, record tables and log object.
std::unique_ptr<NetworkAttackHost> MakeControllerNetworkAttackHost();

class NetworkAttackTracker final : public NetworkAttackTrackerPort {
 public:
  // List kinds.
  enum ListKind : uint32_t { kBlockedAccounts = 0, kBlockedSources = 2, kExcludedSources = 3 };

  // Reads the mode and the excluded sources (each as its change would), the
  // blocked accounts and sources, publishes the blocked sources (blocking
  // mode only) and reads the two flags.
  explicit NetworkAttackTracker(std::unique_ptr<NetworkAttackHost> host);
  ~NetworkAttackTracker() override;
  NetworkAttackTracker(const NetworkAttackTracker&) = delete;
  NetworkAttackTracker& operator=(const NetworkAttackTracker&) = delete;

  // A changed configuration item (any item; others do nothing).
  void OnConfigChanged(uint32_t item);

  // --- The port of the session and socket acts ---
  uint8_t Mode() override { return m_mode.load(); }
  bool IsAllowedSource(std::u16string_view address) override;
  void RecordSessionSource(uint64_t addressKey, int64_t now, std::u16string_view address) override;
  uint32_t CountWrongLogin(std::u16string_view account, std::u16string_view source, uint64_t accountKey) override;
  void RecordSourceLogin(uint64_t accountKey, int64_t now, std::u16string_view account) override;
  // IsAccountUnderAttack as the session act reads it: 0x100 when under
  // attack, else 0.
  uint32_t RecordConnectionAttempt(uint64_t accountKey, std::u16string_view account) override;
  void AddBlockedSource(std::u16string_view address) override;
  bool IsResponseRaised() override { return m_blockActive.load(); }
  bool ApplyResponse(uint32_t threshold) override;
  bool CountsLocalAddresses() override { return m_localToo.load(); }
  bool IsBlockedAccount(std::u16string_view account) override { return ListContains(account, kBlockedAccounts); }

  // --- The tracker's own operations ---
  bool ListContains(std::u16string_view text, ListKind kind) const;
  std::vector<std::u16string> List(ListKind kind) const;
  bool AddBlockedAccount(std::u16string_view account);
  bool RemoveBlockedAccount(std::u16string_view account);
  bool HasNoBlockedAccounts() const;
  void ClearBlockedAccounts();
  void ClearBlockedSources();
  void PublishBlockedSources();
  // Parses each text as an IPv4 or IPv6 address (texts that do not parse
  // are left out) and sends the block request; false for an empty list or
  // when the notification cannot be made.
  bool SendBlockRequest(const std::vector<std::u16string>& texts);
  bool IsAccountUnderAttack(uint64_t accountKey, std::u16string_view account);
  // Status of the source visit (0x80000000 without record tables).
  int32_t ApplyResponseStatus(uint32_t threshold);
  int32_t UpdateBlocks(uint32_t threshold, bool clearOnly) override;
  void LiftAccountBlock(std::u16string_view account);
  void ClearAccountRecord(std::u16string_view account);
  void ClearSourceRecord(std::u16string_view address);
  // The analysis's question: an operation of a remote session by a blocked
  // account gives 0x01E7E944 (detectOnly in mode 1; action 9 in mode 1, 1
  // in mode 2); else 0.
  uint32_t CheckOperationSource(COperationInfoBase* operation, bool* detectOnly, uint32_t* action);
  // Notification 0x100029: every list, record, block and stored line reset,
  // and every block withdrawn.
  void ResetAll();
  // The hourly pass: lifts the accounts whose block period is over, then
  // writes the stored intrusion line again.
  void ExpireAccountBlocks();

  int64_t BlockTime() const { return m_blockTime.load(); }
  bool IsBlockActive() const { return m_blockActive.load(); }
  bool CountsLocalAddressesFlag() const { return m_localToo.load(); }
  const std::shared_ptr<StoredIntrusionLine>& StoredLine() const { return m_storedLine; }

 private:
  void LoadListItem(uint32_t item, ListKind kind);
  std::vector<std::u16string>& ListOf(ListKind kind);
  const std::vector<std::u16string>& ListOf(ListKind kind) const;
  uint32_t IntrusionAction() const { return m_mode.load() == 2 ? 0x20 : 9; }
  void ReadFlag(uint32_t item, std::atomic<bool>& flag);

  std::unique_ptr<NetworkAttackHost> m_host;
  std::atomic<uint8_t> m_mode{0};
  mutable std::shared_mutex m_listLock;
  std::vector<std::u16string> m_blockedAccounts;
  std::vector<std::u16string> m_blockedSources;
  std::vector<std::u16string> m_excludedSources;
  std::atomic<bool> m_localToo{false};
  std::atomic<bool> m_blockActive{false};
  std::atomic<int64_t> m_blockTime{0};
  std::shared_ptr<StoredIntrusionLine> m_storedLine;
};

// The controller's tracker while it exists (null: none). A caller keeps its
// own reference for as long as it uses the tracker.
std::shared_ptr<NetworkAttackTracker> TheNetworkAttackTracker();
void InstallNetworkAttackTracker(std::shared_ptr<NetworkAttackTracker> tracker);

// The network-activity flusher's hourly chore: the installed tracker's
// account-block expiry while its block period is active; nothing without a
// tracker. The tracker is held for the pass, so a controller destroyed
// meanwhile frees it only after the pass.
void RunNetworkAttackHourlyPass();

// Whether a dotted-decimal IPv4 text: exactly four parts of decimal digits,
// each with a value of at most 255 however many digits it has ("0004").
bool IsDottedIpv4Text(std::u16string_view text);

}  // namespace Vexo::Controller
