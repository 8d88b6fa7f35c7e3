/*
 * Counts failed logons per account and connection attempts per source address in the controller's
 * record tables, each record keeping a window of attempt times, and turns counts at or above a
 * threshold into blocked accounts and blocked source addresses. Three lists (blocked accounts,
 * blocked sources, excluded sources) sit under a reader-writer lock. They are loaded from
 * configuration items and published back to them through a NetworkAttackHost, whose controller
 * implementation also sends block and unblock notifications. In mode 2 the blocked sources, less
 * the exclusions, go to the filter with the RDP port. A shared block time and the block-active
 * flag decide when an account block is lifted. One process-wide tracker is swapped under a mutex
 * and given an hourly expiry pass.
 */
#include "controller/core/monitors/network_attack_tracker.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "controller/core/shared/core_trace.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/events/event_base.h"
#include "controller/log/log_object.h"
#include "controller/log/stored_intrusion_line.h"
#include "controller/operations/operation_info.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/system/rdp_port.h"
#include "controller/util/text/ip_address_text.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "framework/basic_serializable.h"
#include "managers/config_access.h"
#include "managers/config_manager.h"
#include "managers/notification_manager.h"
#include "framework/serializable_list.h"
#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "hostapi/notification.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kAttackTraceMessage = 70;
constexpr uint32_t kAttackNotReady = 0x80000104;
// Status of a record lookup that finds no record; CountWrongLogin traces it apart from other
// lookup failures.
constexpr int32_t kAttackRecordNotFound = static_cast<int32_t>(0x80000315u);
constexpr uint32_t kAttackBlockRequestCode = 0x200036;
constexpr uint32_t kAttackUnblockRequestCode = 0x200037;
constexpr uint32_t kAttackRequestObjectId = 0x0200D000;
constexpr uint32_t kAttackUnderAttackAnswer = 0x100;
// The source record keeps at most 15 characters of its address and a NUL.
constexpr size_t kAttackAddressUnits = 15;
// Width of the address field in 16-bit units: 15 characters and one terminating NUL.
constexpr size_t kAttackAddressField = 16;

// Guarded by a plain lock: the library's atomic shared pointer is not seen
// through by the thread checker.
std::mutex g_networkAttackTrackerLock;
// Replaced only by InstallNetworkAttackTracker and read only through TheNetworkAttackTracker, both
// under g_networkAttackTrackerLock.
std::shared_ptr<NetworkAttackTracker> g_networkAttackTracker;

template <typename... Args>
void AttackTrace(uint32_t level, const char* format, const Args&... args) {
  // Every trace of this file goes to the core trace's lifecycle channel with the one message
  // number kAttackTraceMessage.
  CoreTrace().Message(kCoreTraceLifecycle, level, kAttackTraceMessage, format, args...);
}

bool AttackListHas(const std::vector<std::u16string>& list, std::u16string_view text) {
  // Matches without regard to case, so "admin" is found in a list holding "ADMIN"; an empty list
  // gives false.
  return std::any_of(list.begin(), list.end(),
                     [text](const std::u16string& entry) { return EqualsNoCaseW(entry, text); });
}

// The account's own block time, kept in the failed-logon record.
int64_t AttackAccountBlockTime(const NetworkSourceRecord& record) {
  // Eight bytes at kNetworkSourceTrackingOffset are read least significant first, e.g. bytes 10 27
  // 00 00 00 00 00 00 (hex) give 0x2710 = 10000.
  uint64_t value = 0;
  for (size_t index = 0; index < 8; ++index) {
    value |= static_cast<uint64_t>(record.image[kNetworkSourceTrackingOffset + index]) << (8 * index);
  }
  return static_cast<int64_t>(value);
}

void AttackSetAccountBlockTime(NetworkSourceRecord& record, int64_t time) {
  // Exact inverse of AttackAccountBlockTime; storing 0 clears the account's own period, as
  // ClearAccountRecord does.
  const uint64_t value = static_cast<uint64_t>(time);
  for (size_t index = 0; index < 8; ++index) {
    record.image[kNetworkSourceTrackingOffset + index] = static_cast<uint8_t>(value >> (8 * index));
  }
}

// The source address kept in a connection record (at most 16 units, up to
// the first NUL).
std::u16string AttackRecordAddress(const AccountRecord& record) {
  // Each unit is two bytes, low byte first, starting at kAccountNameOffset; reading stops at the
  // first NUL or after 16 units, whichever comes first.
  std::u16string text;
  for (size_t index = 0; index < kAttackAddressField; ++index) {
    const size_t at = kAccountNameOffset + 2 * index;
    const char16_t unit = static_cast<char16_t>(record.image[at] | (record.image[at + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

void AttackSetRecordAddress(AccountRecord& record, std::u16string_view text) {
  const size_t units = std::min(text.size(), kAttackAddressUnits);
  for (size_t index = 0; index < kAttackAddressField; ++index) {
    const char16_t unit = index < units ? text[index] : u'\0';
    record.image[kAccountNameOffset + 2 * index] = static_cast<uint8_t>(unit);
    record.image[kAccountNameOffset + 2 * index + 1] = static_cast<uint8_t>(unit >> 8);
  }
}

// Adapts the tracker's needs onto the controller library: reads go to the configuration store,
// writes to the ready configuration manager, requests go to the notification manager, and records
// and log come from the library state.
class ControllerNetworkAttackHost final : public NetworkAttackHost {
 public:
  bool ReadUInt(uint32_t item, uint32_t& value) override {
    // Reads with 0 as the second argument; any failed status is answered as false and leaves the
    // caller to choose a default.
    return !Vexo::Failed(GetConfigUInt(Store(), 0, item, &value));
  }
  bool ReadBool(uint32_t item, bool& value) override { return !Vexo::Failed(GetConfigBool(Store(), 0, item, &value)); }
  bool ReadList(uint32_t item, std::vector<std::u16string>& list) override {
    CConfigMgrPLG* manager = ControllerLibrary().configManager.get();
    // A missing or not-ready manager gives false with the list untouched.
    if (manager == nullptr || !manager->IsReady()) return false;
    if (CConfigMgrPLG::IsCached(item) && !Vexo::Failed(manager->GetCachedStringList(item, &list))) return true;
    // The list is emptied first so that, after a failed or skipped cached read, it holds only what
    // the store read returns.
    list.clear();
    return !Vexo::Failed(GetConfigStringList(manager->Store(), 0, item, &list));
  }
  // Returns kAttackNotReady without a ready manager, otherwise the status of SetItem.
  uint32_t PublishList(uint32_t item, const std::vector<std::u16string>& list) override {
    IConfigurable* transport = ReadyTransport();
    if (transport == nullptr) return kAttackNotReady;
    auto* values = new CSimpleSerializableList<std::u16string>();
    values->SetValues(list);
    // Adopt takes the reference made by new; it is let go when `object` leaves scope after
    // SetItem.
    auto object = VexoPtr<IVexoSerializable>::Adopt(values);
    return transport->SetItem(0, 0, item, object.get(), 0);
  }
  void WriteBool(uint32_t item, bool value) override {
    IConfigurable* transport = ReadyTransport();
    if (transport == nullptr) return;
    auto object = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(value));
    transport->SetItem(0, 0, item, object.get(), 0);
  }
  // Goes through SetConfigUInt directly, without the readiness check the other writes make.
  void WriteUInt(uint32_t item, uint32_t value) override { SetConfigUInt(0, item, value); }
  // Builds one map per entry and sends them all as the "EntryList" of a single notification; false
  // only when the manager or notification cannot be had, true once it is sent, even for an empty
  // entry list.
  bool SendBlockRequest(const std::vector<AttackBlockEntry>& entries, uint32_t port) override {
    CNotifMgrPLG* manager = ControllerLibrary().notificationManager.get();
    if (manager == nullptr) return false;
    std::unique_ptr<NotificationHandle> handle =
        manager->CreateNotification(kAttackBlockRequestCode, kAttackRequestObjectId, 1, 0);
    if (handle == nullptr || handle->notification == nullptr) return false;
    auto list = VexoPtr<CVexoSerializableList>::Adopt(new CVexoSerializableList());
    for (const AttackBlockEntry& entry : entries) {
      auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
      // The EtherType values of IPv6 and IPv4; IPSrc below carries 16 or 4 address bytes to match.
      PutMapValue(*map, u"ProtocolNL", new CSimpleSerializable<uint32_t>(entry.ipv6 ? 0x86DDu : 0x0800u));
      auto* address = new CBasicSerializable();
      address->SetValue(CBasicSerializable::kTypeBinary, entry.bytes.data(), entry.ipv6 ? 16u : 4u);
      PutMapValue(*map, u"IPSrc", address);
      PutMapValue(*map, u"TTL", new CSimpleSerializable<uint32_t>(0));
      auto* ports = new CSimpleSerializableList<uint32_t>();
      // Every entry carries the same single port the caller passes.
      ports->SetValues({port});
      PutMapValue(*map, u"PortList", ports);
      list->Add(map.get());
    }
    IVexoSerializable* value = list.get();
    // The field points at the local pointer `value`, so the list is handed over by the address of
    // its pointer.
    HostValueField field{kHostValueObject, kHostValueObjectSize, &value};
    handle->notification->SetValue(u"EntryList", &field);
    manager->SendNotification(handle.get(), 0, nullptr, nullptr);
    return true;
  }
  // The unblock request carries no payload; a missing manager or handle sends nothing.
  void SendUnblockRequest() override {
    CNotifMgrPLG* manager = ControllerLibrary().notificationManager.get();
    if (manager == nullptr) return;
    std::unique_ptr<NotificationHandle> handle =
        manager->CreateNotification(kAttackUnblockRequestCode, kAttackRequestObjectId, 1, 0);
    if (handle == nullptr) return;
    manager->SendNotification(handle.get(), 0, nullptr, nullptr);
  }
  uint32_t RdpPort() override { return GetRdpPortNumber(); }
  int64_t Now() override { return Os::SystemUnixTime(); }
  RecordTableSet* RecordTables() override { return ControllerLibrary().recordTables.get(); }
  COrlendaLog* LogObject() override { return ControllerLibrary().logObject.get(); }
  bool HasAgentInterfaces() override { return ControllerLibrary().agentInterfaces != nullptr; }

 private:
  // Reads fall back to the library's own store when the manager or its store is missing; writes
  // instead need a ready manager through ReadyTransport.
  static IConfigurable* Store() {
    ControllerLibraryState& library = ControllerLibrary();
    if (library.configManager != nullptr && library.configManager->Store() != nullptr) {
      return library.configManager->Store();
    }
    return library.store;
  }
  static IConfigurable* ReadyTransport() {
    CConfigMgrPLG* manager = ControllerLibrary().configManager.get();
    if (manager == nullptr || !manager->IsReady()) return nullptr;
    return manager->Store();
  }
  // The map keeps its own copy; the value made here is let go.
  static void PutMapValue(CVexoSerializableMap& map, const char16_t* key, IVexoSerializable* value) {
    auto owned = VexoPtr<IVexoSerializable>::Adopt(value);
    auto keyText = VexoPtr<IVexoSerializable>::Adopt(new CBasicSerializable(key));
    map.SetValue(keyText.get(), owned.get());
  }
};

}  // namespace

std::unique_ptr<NetworkAttackHost> MakeControllerNetworkAttackHost() {
  return std::make_unique<ControllerNetworkAttackHost>();
}

bool IsDottedIpv4Text(std::u16string_view text) {
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find(u'.', start);
    // With no further dot the part runs to the end of the text.
    const std::u16string_view part = text.substr(start, dot == std::u16string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    // Any number of digits (leading zeros included) with a value of at most
    // 255; the value is given up as soon as it passes 255.
    uint32_t value = 0;
    for (char16_t unit : part) {
      if (unit < u'0' || unit > u'9') return false;
      value = value * 10 + static_cast<uint32_t>(unit - u'0');
      if (value > 255) return false;
    }
    ++parts;
    if (dot == std::u16string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Excluded sources are loaded before the blocked sources so the publish at 343 already leaves
// exclusions out; the mode read at 339 runs while the lists are still empty, so any block request
// it tries has nothing to send.
NetworkAttackTracker::NetworkAttackTracker(std::unique_ptr<NetworkAttackHost> host)
    : m_host(std::move(host)), m_storedLine(std::make_shared<StoredIntrusionLine>()) {
  OnConfigChanged(kAttackItemMode);
  OnConfigChanged(kAttackItemExcludedSources);
  LoadListItem(kAttackItemBlockedAccounts, kBlockedAccounts);
  LoadListItem(kAttackItemBlockedSources, kBlockedSources);
  PublishBlockedSources();
  ReadFlag(kAttackItemLocalToo, m_localToo);
  ReadFlag(kAttackItemBlockActive, m_blockActive);
  AttackTrace(Os::kTraceLevelInformation, "network-attack tracker: mode {}, block active {}", m_mode.load(),
              m_blockActive.load());
}

NetworkAttackTracker::~NetworkAttackTracker() = default;

void NetworkAttackTracker::ReadFlag(uint32_t item, std::atomic<bool>& flag) {
  bool value = false;
  // A failed read counts as false.
  if (!m_host->ReadBool(item, value)) value = false;
  flag.store(value);
}

// Reloads the state tied to one configuration item; items not named here are ignored.
void NetworkAttackTracker::OnConfigChanged(uint32_t item) {
  switch (item) {
    case kAttackItemBlockedAccounts:
      LoadListItem(item, kBlockedAccounts);
      break;
    case kAttackItemMode: {
      uint32_t mode = 0;
      if (!m_host->ReadUInt(item, mode)) mode = 0;
      // Only the low byte is kept, e.g. a stored 0x102 gives mode 2. Mode 2 switches filter
      // blocking on and republishes; every other mode sends an unblock request.
      m_mode.store(static_cast<uint8_t>(mode & 0xFF));
      if (m_mode.load() == 2) {
        m_host->WriteUInt(kAttackItemFilterBlocking, 1);
        PublishBlockedSources();
      } else {
        m_host->SendUnblockRequest();
      }
      break;
    }
    case kAttackItemBlockedSources:
      LoadListItem(item, kBlockedSources);
      PublishBlockedSources();
      break;
    case kAttackItemExcludedSources:
      LoadListItem(item, kExcludedSources);
      // The filter is given the blocked sources less the new exclusions.
      m_host->SendUnblockRequest();
      PublishBlockedSources();
      break;
    case kAttackItemLocalToo:
      ReadFlag(item, m_localToo);
      break;
    case kAttackItemBlockActive:
      ReadFlag(item, m_blockActive);
      break;
    default:
      break;
  }
}

// Any kind other than blocked accounts or blocked sources selects the excluded sources; callers
// must hold m_listLock.
std::vector<std::u16string>& NetworkAttackTracker::ListOf(ListKind kind) {
  if (kind == kBlockedAccounts) return m_blockedAccounts;
  return kind == kBlockedSources ? m_blockedSources : m_excludedSources;
}

const std::vector<std::u16string>& NetworkAttackTracker::ListOf(ListKind kind) const {
  if (kind == kBlockedAccounts) return m_blockedAccounts;
  return kind == kBlockedSources ? m_blockedSources : m_excludedSources;
}

// Nothing changes without agent interfaces or when the read fails. The list is replaced whole
// under the exclusive lock, which must be let go before ListContains takes the shared lock below.
void NetworkAttackTracker::LoadListItem(uint32_t item, ListKind kind) {
  if (!m_host->HasAgentInterfaces()) return;
  std::vector<std::u16string> fresh;
  if (!m_host->ReadList(item, fresh)) return;
  std::vector<std::u16string> previous;
  {
    std::unique_lock hold(m_listLock);
    // The swap leaves the old contents in `previous`, compared below against the new list.
    previous.swap(ListOf(kind));
    ListOf(kind) = fresh;
  }
  if (kind != kBlockedAccounts) return;
  // An account the agent took off the list starts afresh.
  for (const std::u16string& account : previous) {
    if (!ListContains(account, kBlockedAccounts)) ClearAccountRecord(account);
  }
}

// Case-insensitive membership under the shared lock.
bool NetworkAttackTracker::ListContains(std::u16string_view text, ListKind kind) const {
  std::shared_lock hold(m_listLock);
  return AttackListHas(ListOf(kind), text);
}

std::vector<std::u16string> NetworkAttackTracker::List(ListKind kind) const {
  std::shared_lock hold(m_listLock);
  return ListOf(kind);
}

// True only for addresses in the excluded-sources list.
bool NetworkAttackTracker::IsAllowedSource(std::u16string_view address) {
  return ListContains(address, kExcludedSources);
}

// A duplicate, matched without regard to case, gives false and publishes nothing. New names are
// stored upper-cased, and the copy is taken under the lock so the publish runs outside it.
bool NetworkAttackTracker::AddBlockedAccount(std::u16string_view account) {
  std::vector<std::u16string> copy;
  {
    std::unique_lock hold(m_listLock);
    if (AttackListHas(m_blockedAccounts, account)) return false;
    m_blockedAccounts.push_back(ToUpperW(account));
    copy = m_blockedAccounts;
  }
  m_host->PublishList(kAttackItemBlockedAccounts, copy);
  return true;
}

bool NetworkAttackTracker::RemoveBlockedAccount(std::u16string_view account) {
  std::vector<std::u16string> copy;
  {
    std::unique_lock hold(m_listLock);
    // The list holds the names upper-cased while callers pass them as the
    // logon gave them: the entry is found without regard to case, or the
    // account would stay blocked for good.
    auto entry = std::find_if(m_blockedAccounts.begin(), m_blockedAccounts.end(),
                              [account](const std::u16string& listed) { return EqualsNoCaseW(listed, account); });
    if (entry == m_blockedAccounts.end()) return false;
    m_blockedAccounts.erase(entry);
    copy = m_blockedAccounts;
  }
  m_host->PublishList(kAttackItemBlockedAccounts, copy);
  return true;
}

bool NetworkAttackTracker::HasNoBlockedAccounts() const {
  std::shared_lock hold(m_listLock);
  return m_blockedAccounts.empty();
}

void NetworkAttackTracker::ClearBlockedAccounts() {
  {
    std::unique_lock hold(m_listLock);
    m_blockedAccounts.clear();
  }
  // Publishes an empty list so the configuration item is emptied too.
  m_host->PublishList(kAttackItemBlockedAccounts, {});
}

void NetworkAttackTracker::ClearBlockedSources() {
  {
    std::unique_lock hold(m_listLock);
    m_blockedSources.clear();
  }
  m_host->PublishList(kAttackItemBlockedSources, {});
}

void NetworkAttackTracker::AddBlockedSource(std::u16string_view address) {
  // Empty text, a source already blocked or an excluded source adds and publishes nothing.
  if (address.empty()) return;
  std::vector<std::u16string> copy;
  {
    std::unique_lock hold(m_listLock);
    if (AttackListHas(m_blockedSources, address) || AttackListHas(m_excludedSources, address)) return;
    m_blockedSources.emplace_back(address);
    copy = m_blockedSources;
  }
  // The block request follows when the agent reports the item back.
  m_host->PublishList(kAttackItemBlockedSources, copy);
}

// Only in mode 2. The sources are gathered under the shared lock and sent after it is let go; when
// nothing is left, SendBlockRequest sends nothing.
void NetworkAttackTracker::PublishBlockedSources() {
  if (m_mode.load() != 2) return;
  std::vector<std::u16string> sources;
  {
    std::shared_lock hold(m_listLock);
    for (const std::u16string& source : m_blockedSources) {
      if (!AttackListHas(m_excludedSources, source)) sources.push_back(source);
    }
  }
  SendBlockRequest(sources);
}

bool NetworkAttackTracker::SendBlockRequest(const std::vector<std::u16string>& texts) {
  // An empty text list sends nothing and gives false, while texts that all fail to parse still
  // reach the host with no entries.
  if (texts.empty()) return false;
  std::vector<AttackBlockEntry> entries;
  for (const std::u16string& text : texts) {
    AttackBlockEntry entry;
    uint32_t length = 0;
    ParseIpAddressText(text.c_str(), entry.bytes.data(), &length);
    // Only a 4-byte or 16-byte parse result is kept, the 16-byte one being marked IPv6; any other
    // text is traced and left out.
    if (length != 4 && length != 16) {
      AttackTrace(Os::kTraceLevelWarning, "network-attack tracker: blocked source {} is no address; left out",
                  Utf16ToUtf8(text));
      continue;
    }
    entry.ipv6 = length == 16;
    entries.push_back(entry);
  }
  return m_host->SendBlockRequest(entries, m_host->RdpPort());
}

// Adds one attempt to the failed-logon record found or created for the account key and releases it
// as modified; with no tables or no record only a warning is traced.
void NetworkAttackTracker::RecordSourceLogin(uint64_t accountKey, int64_t now, std::u16string_view account) {
  AttackTrace(Os::kTraceLevelVerbose, "network-attack tracker: failed logon of {}", Utf16ToUtf8(account));
  RecordTableSet* tables = m_host->RecordTables();
  NetworkSourceRecord* record = nullptr;
  if (tables == nullptr || tables->FindOrCreateNetworkSourceRecord(&record, 0, accountKey) < 0 || record == nullptr) {
    AttackTrace(Os::kTraceLevelWarning, "network-attack tracker: no failed-logon record for {}", Utf16ToUtf8(account));
    return;
  }
  record->window.AddAttempt(now);
  ReleaseNetworkSourceRecord(record, kReleaseModified);
}

void NetworkAttackTracker::RecordSessionSource(uint64_t addressKey, int64_t now, std::u16string_view address) {
  RecordTableSet* tables = m_host->RecordTables();
  AccountRecord* record = nullptr;
  if (tables == nullptr || tables->FindOrCreateAccountRecord(&record, 0, addressKey) < 0 || record == nullptr) {
    AttackTrace(Os::kTraceLevelWarning, "network-attack tracker: no connection record for {}", Utf16ToUtf8(address));
    return;
  }
  {
    std::lock_guard hold(record->fieldLock);
    // The address is stored only when the window is empty, so the first attempt of a window names
    // the record's source.
    if (record->window.CountAttempts() == 0 && !address.empty()) AttackSetRecordAddress(*record, address);
    record->window.AddAttempt(now);
  }
  ReleaseAccountRecord(record, kReleaseModified);
}

// Adds this attempt and counts the window; the account is under attack at
// kAttackFailedLogonThreshold or more. With a tracker block time in force, an attack blocks during
// the period, and after it an attack blocks again while a quiet account has its block lifted when
// blocking is active. Without one, a future own block time of the account is adopted, e.g. own
// 5000 at now 4000 with blocking inactive makes 5000 the tracker's time. Either way an attack
// blocks. A lookup that finds no record returns 0.
uint32_t NetworkAttackTracker::CountWrongLogin(std::u16string_view account, std::u16string_view source,
                                               uint64_t accountKey) {
  RecordTableSet* tables = m_host->RecordTables();
  if (tables == nullptr) return 0;
  const int64_t now = m_host->Now();
  NetworkSourceRecord* record = nullptr;
  const int32_t status = tables->FindOrCreateNetworkSourceRecord(&record, 1, accountKey);
  if (status < 0 || record == nullptr) {
    AttackTrace(Os::kTraceLevelVerbose, "network-attack tracker: {}",
                status == kAttackRecordNotFound ? "False no wrong logins" : "Error getting record");
    return 0;
  }
  uint32_t result = 0;
  bool lift = false;
  bool block = false;
  bool ownPeriod = false;
  {
    // The record's fields are read under its field lock; the agent is asked
    // outside it.
    std::lock_guard hold(record->fieldLock);
    const bool underAttack = record->window.AddAttemptAndCount(now) >= kAttackFailedLogonThreshold;
    const int64_t blockTime = m_blockTime.load();
    if (blockTime != 0) {
      if (now <= blockTime) {
        block = underAttack;
      } else if (underAttack) {
        block = true;
      } else {
        lift = m_blockActive.load();
      }
    } else {
      const int64_t own = AttackAccountBlockTime(*record);
      if (own > now && !m_blockActive.load()) {
        // The account's own period, kept over a restart, becomes the tracker's.
        m_blockTime.store(own);
        ownPeriod = true;
        result = IntrusionAction();
      }
      block = underAttack;
    }
  }
  // Written after the field lock is let go, since the host call may be slow.
  if (ownPeriod) m_host->WriteBool(kAttackItemBlockActive, true);
  // Blocking needs the block-active flag; the tracker's block time is then stored into the account
  // record so the period survives a restart.
  if (block && m_blockActive.load()) {
    AddBlockedAccount(account);
    AddBlockedSource(source);
    result = IntrusionAction();
    std::lock_guard hold(record->fieldLock);
    AttackSetAccountBlockTime(*record, m_blockTime.load());
  }
  ReleaseNetworkSourceRecord(record, kReleaseUnchanged);
  // Lifting happens after the record is released, since it takes the list lock and touches the
  // log.
  if (lift) LiftAccountBlock(account);
  return result;
}

// True when the window count reaches the threshold and either no block time is set or it is still
// ahead. When blocking is active, past the block time and not under attack, the block is lifted,
// also when no record was found; with a block time of 0, any positive now counts as past it.
bool NetworkAttackTracker::IsAccountUnderAttack(uint64_t accountKey, std::u16string_view account) {
  const int64_t now = m_host->Now();
  bool result = false;
  bool underAttack = false;
  RecordTableSet* tables = m_host->RecordTables();
  NetworkSourceRecord* record = nullptr;
  if (tables != nullptr && tables->FindOrCreateNetworkSourceRecord(&record, 1, accountKey) >= 0 && record != nullptr) {
    {
      std::lock_guard hold(record->fieldLock);
      underAttack = record->window.AddAttemptAndCount(now) >= kAttackFailedLogonThreshold;
      const int64_t own = AttackAccountBlockTime(*record);
      // An account's own block time is adopted only under attack, with no tracker time set and
      // blocking active.
      if (underAttack && m_blockTime.load() == 0 && own > 0 && m_blockActive.load()) m_blockTime.store(own);
    }
    const int64_t blockTime = m_blockTime.load();
    result = underAttack && (blockTime == 0 || now < blockTime);
    ReleaseNetworkSourceRecord(record, kReleaseUnchanged);
  }
  if (m_blockActive.load() && now > m_blockTime.load() && !underAttack) LiftAccountBlock(account);
  return result;
}

uint32_t NetworkAttackTracker::RecordConnectionAttempt(uint64_t accountKey, std::u16string_view account) {
  return IsAccountUnderAttack(accountKey, account) ? kAttackUnderAttackAnswer : 0;
}

// A non-negative status counts as success.
bool NetworkAttackTracker::ApplyResponse(uint32_t threshold) { return ApplyResponseStatus(threshold) >= 0; }

int32_t NetworkAttackTracker::ApplyResponseStatus(uint32_t threshold) {
  const int32_t status = UpdateBlocks(threshold, false);
  // Only the connection threshold starts a block period, e.g. now 1000 gives a block time of 1000
  // + kAttackBlockSeconds; this happens even when UpdateBlocks failed.
  if (threshold == kAttackConnectionThreshold) {
    m_host->WriteBool(kAttackItemBlockActive, true);
    m_blockTime.store(m_host->Now() + kAttackBlockSeconds);
  }
  return status;
}

// Walks every connection record and counts its window at now. A record at or above `threshold` has
// its source collected, its window cleared and its stored copy deleted. Below it, a record with no
// attempts loses its stored copy unless `clearOnly`. With threshold 0 and clearOnly, as ResetAll
// uses, every count is at least 0, so every record is cleared and nothing is collected. Missing
// tables give a negative status.
int32_t NetworkAttackTracker::UpdateBlocks(uint32_t threshold, bool clearOnly) {
  RecordTableSet* tables = m_host->RecordTables();
  if (tables == nullptr) {
    AttackTrace(Os::kTraceLevelWarning, "network-attack tracker: no record tables; blocks not updated");
    return static_cast<int32_t>(0x80000000u);
  }
  const int64_t now = m_host->Now();
  std::vector<std::u16string> collected;
  // The walk meets a record held in memory first and then its stored copy,
  // which is older: only the record in memory is judged.
  std::set<uint32_t> heldIds;
  const int32_t status = tables->ForEachAccountRecord([&](AccountRecord& record) -> int32_t {
    // A record in memory may be held meanwhile: its fields are read and
    // changed under its field lock.
    std::lock_guard hold(record.fieldLock);
    // A non-null table marks a record in memory, whose store id is remembered. A stored copy whose
    // id was already seen is skipped, which relies on the walk's order of memory first.
    if (record.table != nullptr) {
      if (record.storeId != 0) heldIds.insert(record.storeId);
    } else if (heldIds.count(record.storeId) != 0) {
      return 0;
    }
    const uint32_t count = record.window.AddAttemptAndCount(now);
    if (count >= threshold) {
      if (!clearOnly) collected.push_back(AttackRecordAddress(record));
      record.window.ClearAttempts();
      if (record.storeId != 0) tables->DeleteStoreRecord(record.storeId);
    } else if (!clearOnly && count == 0 && record.storeId != 0) {
      tables->DeleteStoreRecord(record.storeId);
    }
    return 0;
  });
  // On a failed walk nothing is blocked and nothing is flushed.
  if (status < 0) return status;
  if (!clearOnly) {
    for (const std::u16string& text : collected) {
      // Only dotted IPv4 texts become blocked sources; other collected texts, the empty text
      // included, are traced and skipped.
      if (!IsDottedIpv4Text(text)) {
        AttackTrace(Os::kTraceLevelVerbose, "network-attack tracker: source {} is no IPv4 address; not blocked",
                    Utf16ToUtf8(text));
        continue;
      }
      AddBlockedSource(text);
      // The source's connection record is cleared so it counts afresh once blocked.
      ClearSourceRecord(text);
    }
  }
  tables->FlushAccountRecords();
  return status;
}

// Removes the account, matching without regard to case. Only when no blocked accounts remain are
// the block time reset and block-active written false. The log erase and the stored-line clear run
// even when the account was not listed.
void NetworkAttackTracker::LiftAccountBlock(std::u16string_view account) {
  RemoveBlockedAccount(account);
  if (HasNoBlockedAccounts()) {
    m_blockTime.store(0);
    m_host->WriteBool(kAttackItemBlockActive, false);
  }
  // The account's application-control lines are written again.
  if (COrlendaLog* log = m_host->LogObject()) log->Memory().EraseAppControlKeysWithPrefix(account);
  m_storedLine->Clear();
}

// Looks the record up by the hash of the name as given, resetting the own block time and the
// window; a missing record changes nothing.
void NetworkAttackTracker::ClearAccountRecord(std::u16string_view account) {
  RecordTableSet* tables = m_host->RecordTables();
  NetworkSourceRecord* record = nullptr;
  if (tables == nullptr || tables->FindOrCreateNetworkSourceRecord(&record, 1, HashPathKey(account)) < 0 ||
      record == nullptr) {
    return;
  }
  {
    std::lock_guard hold(record->fieldLock);
    AttackSetAccountBlockTime(*record, 0);
    record->window.ClearAttempts();
  }
  ReleaseNetworkSourceRecord(record, kReleaseModified);
}

void NetworkAttackTracker::ClearSourceRecord(std::u16string_view address) {
  RecordTableSet* tables = m_host->RecordTables();
  AccountRecord* record = nullptr;
  if (tables == nullptr || tables->FindOrCreateAccountRecord(&record, 1, HashPathKey(address)) < 0 ||
      record == nullptr) {
    return;
  }
  {
    std::lock_guard hold(record->fieldLock);
    record->window.ClearAttempts();
  }
  ReleaseAccountRecord(record, kReleaseModified);
}

// Returns 0 in mode 0, without tables, operation or event, for a session that is not remote, or
// when the account has no failed-logon record. A listed account gives
// kAttackDetectionRdpIntrusion: mode 1 marks detect-only with action 9, mode 2 clears detect-only
// and sets action 1, and other modes leave both outputs as they were.
uint32_t NetworkAttackTracker::CheckOperationSource(COperationInfoBase* operation, bool* detectOnly, uint32_t* action) {
  const uint8_t mode = m_mode.load();
  RecordTableSet* tables = m_host->RecordTables();
  if (mode == 0 || tables == nullptr || operation == nullptr) return 0;
  CEventBase* event = operation->GetEvent();
  if (event == nullptr || !IsRemoteSessionToken(event->GetUserToken())) return 0;
  const std::u16string account = operation->GetTargetUserName();
  NetworkSourceRecord* record = nullptr;
  // The record is looked up by the hash of the upper-cased target name.
  if (tables->FindOrCreateNetworkSourceRecord(&record, 1, HashPathKey(ToUpperW(account))) < 0 || record == nullptr) {
    return 0;
  }
  uint32_t result = 0;
  if (ListContains(account, kBlockedAccounts)) {
    result = kAttackDetectionRdpIntrusion;
    if (detectOnly != nullptr) *detectOnly = mode == 1;
    if (action != nullptr && mode == 1) *action = 9;
    if (action != nullptr && mode == 2) *action = 1;
  }
  ReleaseNetworkSourceRecord(record, kReleaseUnchanged);
  return result;
}

// Clears both lists and publishes them empty, resets the failed-logon and connection records, ends
// the block period, clears the stored line and the log's application-control keys, and then asks
// the filter to unblock.
void NetworkAttackTracker::ResetAll() {
  ClearBlockedAccounts();
  ClearBlockedSources();
  if (RecordTableSet* tables = m_host->RecordTables()) {
    // The failed-logon records are flushed only when the visit succeeds.
    if (tables->VisitNetworkSourceRecords(0) >= 0) tables->FlushNetworkSourceRecords();
    AttackTrace(Os::kTraceLevelInformation, "network-attack tracker: failed-logon records reset");
  } else {
    AttackTrace(Os::kTraceLevelWarning, "network-attack tracker: no record tables to reset");
  }
  UpdateBlocks(0, true);
  m_blockTime.store(0);
  m_host->WriteBool(kAttackItemBlockActive, false);
  m_storedLine->Clear();
  if (COrlendaLog* log = m_host->LogObject()) log->Memory().ClearAppControlKeys();
  m_host->SendUnblockRequest();
}

void NetworkAttackTracker::ExpireAccountBlocks() {
  // A snapshot taken under the shared lock, so LiftAccountBlock can take the exclusive lock inside
  // the loop.
  const std::vector<std::u16string> accounts = List(kBlockedAccounts);
  RecordTableSet* tables = m_host->RecordTables();
  for (const std::u16string& account : accounts) {
    const int64_t now = m_host->Now();
    NetworkSourceRecord* record = nullptr;
    if (tables == nullptr || tables->FindOrCreateNetworkSourceRecord(&record, 1, HashPathKey(account)) < 0 ||
        record == nullptr) {
      continue;
    }
    const uint32_t count = record->window.AddAttemptAndCount(now);
    const int64_t blockTime = m_blockTime.load();
    ReleaseNetworkSourceRecord(record, kReleaseUnchanged);
    // The record is released before lifting. A block is lifted only once a block time is set, now
    // is past it and the account's window count is below the threshold, e.g. block time 2000 at
    // now 2100 with a quiet account.
    if (blockTime != 0 && now > blockTime && count < kAttackFailedLogonThreshold) LiftAccountBlock(account);
  }
  if (COrlendaLog* log = m_host->LogObject()) WriteMinimalProcessLine(*log, nullptr, false);
}

// Hands out a copy of the pointer, which may be null; the tracker stays alive while the copy is
// held.
std::shared_ptr<NetworkAttackTracker> TheNetworkAttackTracker() {
  std::lock_guard hold(g_networkAttackTrackerLock);
  return g_networkAttackTracker;
}

void InstallNetworkAttackTracker(std::shared_ptr<NetworkAttackTracker> tracker) {
  // The application-control writer stores into the installed tracker's line.
  InstallStoredIntrusionLine(tracker != nullptr ? tracker->StoredLine() : nullptr);
  std::shared_ptr<NetworkAttackTracker> previous;
  {
    std::lock_guard hold(g_networkAttackTrackerLock);
    previous = std::exchange(g_networkAttackTracker, std::move(tracker));
  }
  // The replaced tracker goes outside the lock (its last holder frees it).
}

void RunNetworkAttackHourlyPass() {
  const std::shared_ptr<NetworkAttackTracker> tracker = TheNetworkAttackTracker();
  // Expiry runs only with a tracker installed and IsBlockActive answering true.
  if (tracker != nullptr && tracker->IsBlockActive()) tracker->ExpireAccountBlocks();
}

}  // namespace Vexo::Controller
