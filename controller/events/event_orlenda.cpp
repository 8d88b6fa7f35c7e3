/*
 * Fills the general behaviour event from a host behaviour record, read either from the
 * notification's held value or from bytes the caller has already read. ApplyRecord takes the
 * header and hands each item to ApplyItem. ApplyItem routes plain items through tables of member
 * pointers and the others through a switch, and it accepts the registry and secondary-path items
 * only for listed operation types. FillAfterRecord then adds the transaction flag, touches the
 * identity window for created images, and takes an ending process's image from history and clears
 * its state. It also turns SMB server sessions inbound and looks up a still-missing image path.
 * The factories mark the end of the agent's own helper processes as excluded, and Serialize and
 * Deserialize carry the operation time and a few items after the base fields.
 */
#include "controller/events/event_orlenda.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "controller/events/event_services.h"
#include "controller/events/event_trace.h"
#include "controller/util/channels/locked_id_text_map.h"
#include "controller/util/channels/recent_text_window.h"
#include "controller/util/config/install_directory.h"
#include "controller/util/system/ol_event_cursor.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/system/process_history_hooks.h"
#include "controller/util/text/value_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// Direction values as stored from item 0x2D.
constexpr uint32_t kDirectionInbound = 1;
constexpr uint32_t kDirectionOutbound = 2;
// Passed to the recent-text window when a created image's identity key is touched.
constexpr uint32_t kIdentityWindowMilliseconds = 4000;
// Highest item number ApplyItem handles; it also sizes the plain-row lookup at 0x43 places.
constexpr uint32_t kLastItem = 0x42;

// Operation types that carry each optional item.
constexpr uint32_t kSecondaryPathTypes[] = {7, 37, 51, 61, 71};
// Types that may carry a registry value's name (0x23) and type (0x27).
constexpr uint32_t kRegistryValueTypes[] = {11, 12, 13, 14, 25, 33, 68, 69};
// Types whose value data (0x24) is kept only up to kRegistryValueDataCap bytes.
constexpr uint32_t kCappedRegistryDataTypes[] = {11, 12, 33, 68, 69};
// Types whose value data is kept whole, at any length.
constexpr uint32_t kWholeRegistryDataTypes[] = {13, 14, 25};

// Connection details: offsets in the 868-byte record and in a fingerprint
// entry.
constexpr size_t kCipherTypeOffset = 0;
constexpr size_t kContentEncodingOffset = 4;
constexpr size_t kRedirectedOffset = 8;
constexpr size_t kRedirectionParentOffset = 10;
// The parent text is read from bytes 10 to 523 of the record, 514 bytes.
constexpr size_t kRedirectionParentSize = 514;
// Table entries begin at byte 4, after the 16-bit count at byte 0.
constexpr size_t kFingerprintEntriesOffset = 4;
constexpr size_t kFingerprintKindOffset = 4;
constexpr size_t kFingerprintTextOffset = 10;
// Kinds that fill the two fingerprint texts; entries of any other kind are skipped.
constexpr uint32_t kFingerprintKindJa4 = 2;
constexpr uint32_t kFingerprintKindJa4s = 3;

template <size_t N>
bool TypeIn(const uint32_t (&types)[N], uint32_t type) {
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// Reported at warning level, with the item number in hex.
void TraceMalformed(const char* what, uint32_t item) {
  EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelWarning, kTraceMalformedRecord,
                       "behaviour record: {} (item {})", what, Os::Hex(item));
}

// Reported only at verbose level: a refused item is expected for most operation types.
void TraceRefusedItem(uint32_t item, uint32_t operationType) {
  EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceFieldRefused,
                       "behaviour record item {} not taken for operation type {}", Os::Hex(item), operationType);
}

}  // namespace

void CEventOrlenda::ApplyRecord(const OlEventRecordReader& record) {
  const OlEventRecordHeader& header = record.Header();
  // Only the low half of the type word is the operation type.
  SetOperationType(header.operationType & 0xFFFF);
  SetOperationId(header.operationId);
  SetProcessKey(header.processId);
  SetThreadKey(header.threadId);
  m_operationTime = header.operationTime;
  // ForEachItem reports false when an item overruns the record; the items before it have already
  // been applied and are kept.
  if (!record.ForEachItem([this](const OlEventRecordItem& item) { ApplyItem(item); })) {
    EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelWarning, kTraceMalformedRecord,
                         "behaviour record of process {}: an item reaches past the end, the rest is not read",
                         header.processId);
  }
}

void CEventOrlenda::ApplyItem(const OlEventRecordItem& item) {
  // Types below the base or above base + 0x42 are dropped, so the index into kPlainRows below
  // always stays within its 0x43 places.
  if (item.type < kOlEventItemTypeBase || item.type - kOlEventItemTypeBase > kLastItem) {
    return;
  }
  const uint32_t number = item.type - kOlEventItemTypeBase;
  const uint32_t operationType = GetOperationType();

  // Plain items: one field each, read from the first bytes of the data.
  struct TextRow {
    uint32_t item;
    std::u16string CEventOrlenda::*field;
  };
  struct Number32Row {
    uint32_t item;
    uint32_t CEventOrlenda::*field;
  };
  struct FlagRow {
    uint32_t item;
    uint8_t CEventOrlenda::*field;
  };
  struct PortRow {
    uint32_t item;
    uint16_t CEventOrlenda::*field;
  };
  // Copied with ReadItemText; the fields keep whatever the item holds, even empty text.
  static constexpr TextRow kTextItems[] = {
      {0x2E, &CEventOrlenda::m_remoteHost},         {0x33, &CEventOrlenda::m_deviceUniqueId},
      {0x35, &CEventOrlenda::m_devicePath},         {0x36, &CEventOrlenda::m_deviceClassName},
      {0x37, &CEventOrlenda::m_deviceFriendlyName}, {0x38, &CEventOrlenda::m_deviceDescription},
      {0x39, &CEventOrlenda::m_deviceManufacturer},
  };
  static constexpr Number32Row kNumberItems[] = {
      // clang-format off
      {0x1A, &CEventOrlenda::m_item1A},           {0x1B, &CEventOrlenda::m_item1B},
      {0x2C, &CEventOrlenda::m_transportProtocol}, {0x2D, &CEventOrlenda::m_direction},
      {0x30, &CEventOrlenda::m_item30},           {0x32, &CEventOrlenda::m_deviceType},
      {0x3F, &CEventOrlenda::m_connectionState},  {0x40, &CEventOrlenda::m_protocolExpected},
      {0x41, &CEventOrlenda::m_protocolDetected},
      // clang-format on
  };
  static constexpr FlagRow kFlagItems[] = {
      {0x2F, &CEventOrlenda::m_item2F},
      {0x31, &CEventOrlenda::m_item31},
      {0x34, &CEventOrlenda::m_deviceDenied},
      {0x3E, &CEventOrlenda::m_proxyConnection},
  };
  // Two numbers per port: whichever of 0x28 and 0x3A comes later in the record sets the source
  // port, and likewise 0x29 and 0x3B for the destination.
  static constexpr PortRow kPortItems[] = {
      {0x28, &CEventOrlenda::m_sourcePort},
      {0x3A, &CEventOrlenda::m_sourcePort},
      {0x29, &CEventOrlenda::m_destinationPort},
      {0x3B, &CEventOrlenda::m_destinationPort},
  };
  // Each number's plain row, found by the number: its table and its place.
  enum class PlainTable : uint8_t { None, Text, Number, Flag, Port };
  struct PlainRow {
    PlainTable table = PlainTable::None;
    uint8_t index = 0;
  };
  // Built once at compile time; rows that no table names keep PlainTable::None and fall through to
  // the switch below.
  static constexpr auto kPlainRows = [] {
    std::array<PlainRow, kLastItem + 1> rows{};
    const auto place = [&rows](const auto& table, PlainTable which) {
      for (size_t index = 0; index < std::size(table); ++index) {
        // The index fits in 8 bits, since each table has fewer than ten rows.
        rows[table[index].item] = PlainRow{which, static_cast<uint8_t>(index)};
      }
    };
    // Placed last table first: a number two tables named would keep the
    // first one's row.
    place(kPortItems, PlainTable::Port);
    place(kFlagItems, PlainTable::Flag);
    place(kNumberItems, PlainTable::Number);
    place(kTextItems, PlainTable::Text);
    return rows;
  }();
  const PlainRow plain = kPlainRows[number];
  switch (plain.table) {
    case PlainTable::Text:
      this->*kTextItems[plain.index].field = ReadItemText(item.data);
      return;
    case PlainTable::Number:
      // A number shorter than 4 bytes is traced, and no error is returned to the caller.
      if (!ReadItemU32(item.data, this->*kNumberItems[plain.index].field)) {
        TraceMalformed("number shorter than 4 bytes", number);
      }
      return;
    case PlainTable::Flag:
      if (!ReadItemU8(item.data, this->*kFlagItems[plain.index].field)) TraceMalformed("empty flag", number);
      return;
    case PlainTable::Port:
      if (!ReadItemU16(item.data, this->*kPortItems[plain.index].field)) {
        TraceMalformed("port shorter than 2 bytes", number);
      }
      return;
    case PlainTable::None:
      break;
  }

  switch (number) {
    case 0x00:
      SetPath(ItemText(item.data).View());
      return;
    case 0x03:
      SetTargetPath(ItemText(item.data).View());
      return;
    case 0x04:
    // Both keys need a full 8 bytes; a shorter item is traced and neither key is set.
    case 0x05: {
      uint64_t key = 0;
      if (!ReadItemU64(item.data, key)) {
        TraceMalformed("key shorter than 8 bytes", number);
      } else if (number == 0x04) {
        SetTargetProcessKey(key);
      } else {
        SetTargetThreadKey(key);
      }
      return;
    }
    case 0x0A: {
      uint32_t value = 0;
      if (ReadItemU32(item.data, value)) {
        // Reinterpreted as signed, so 0xFFFFFFFF is stored as -1.
        m_item0A = static_cast<int32_t>(value);
      } else {
        TraceMalformed("number shorter than 4 bytes", number);
      }
      return;
    }
    case 0x0E:
      SetCommandLine(ItemText(item.data).View());
      return;
    case 0x16:
      // Taken only for the secondary-path types; for others it is traced as refused and dropped.
      if (TypeIn(kSecondaryPathTypes, operationType)) {
        SetSecondaryPath(ItemText(item.data).View());
      } else {
        TraceRefusedItem(number, operationType);
      }
      return;
    case 0x23:
      if (TypeIn(kRegistryValueTypes, operationType)) {
        m_registryValueName = ReadItemText(item.data);
      } else {
        TraceRefusedItem(number, operationType);
      }
      return;
    case 0x24:
      // The type check and the cap are applied inside ApplyRegistryValueData.
      ApplyRegistryValueData(item.data);
      return;
    case 0x27:
      // Refused for types outside the registry-value list even when the data is well formed.
      if (!TypeIn(kRegistryValueTypes, operationType)) {
        TraceRefusedItem(number, operationType);
      } else if (!ReadItemU32(item.data, m_registryValueType)) {
        TraceMalformed("number shorter than 4 bytes", number);
      }
      return;
    case 0x2A:
    case 0x3C:
      // The whole item data, with its size narrowed to 32 bits, is turned into address text; 0x2A
      // and 0x3C both set the source, and the later one wins.
      m_sourceAddress = IpAddressToText(item.data.data(), static_cast<uint32_t>(item.data.size()));
      return;
    case 0x2B:
    case 0x3D:
      m_destinationAddress = IpAddressToText(item.data.data(), static_cast<uint32_t>(item.data.size()));
      return;
    case 0x42:
      ApplyConnectionDetails(item.data);
      return;
    default:
      // Item 01 belongs to the antivirus event; other numbers have no use.
      return;
  }
}

void CEventOrlenda::ApplyRegistryValueData(std::span<const uint8_t> data) {
  const uint32_t operationType = GetOperationType();
  size_t kept = 0;
  // For capped types longer data keeps only its first kRegistryValueDataCap bytes; shorter data is
  // kept whole.
  if (TypeIn(kCappedRegistryDataTypes, operationType)) {
    kept = std::min<size_t>(data.size(), kRegistryValueDataCap);
  } else if (TypeIn(kWholeRegistryDataTypes, operationType)) {
    kept = data.size();
  } else {
    TraceRefusedItem(0x24, operationType);
    return;
  }
  // Replaces any data an earlier 0x24 item left.
  try {
    m_registryValueData.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
  } catch (const std::bad_alloc&) {
    // The item is skipped.
    m_registryValueData.clear();
  }
}

// The table as copied from the last 0x42 item, or a static table of zeros before any; the fixed
// extent spares callers a length check.
std::span<const uint8_t, kFingerprintTableSize> CEventOrlenda::GetFingerprintTable() const {
  static constexpr std::array<uint8_t, kFingerprintTableSize> kNone{};
  return m_connection != nullptr ? std::span<const uint8_t, kFingerprintTableSize>(m_connection->fingerprintTable)
                                 : std::span<const uint8_t, kFingerprintTableSize>(kNone);
}

void CEventOrlenda::ApplyConnectionDetails(std::span<const uint8_t> data) {
  // Longer data is cut to the record's size; shorter data leaves the rest
  // zero.
  std::array<uint8_t, kConnectionDetailsSize> details{};
  std::copy_n(data.begin(), std::min(data.size(), details.size()), details.begin());
  const std::span<const uint8_t> record(details);
  // Created on the first 0x42 item; a later one overwrites the same object in place.
  if (m_connection == nullptr) m_connection = std::make_unique<ConnectionDetails>();
  ConnectionDetails& connection = *m_connection;

  // The padded record always has room at these offsets, so the reads' results are not checked.
  ReadItemU32(record.subspan(kCipherTypeOffset), connection.cipherType);
  ReadItemU32(record.subspan(kContentEncodingOffset), connection.contentEncoding);
  // Any nonzero byte counts as redirected and is stored as 1.
  connection.redirected = record[kRedirectedOffset] != 0 ? 1 : 0;
  connection.redirectionParent = ReadItemText(record.subspan(kRedirectionParentOffset, kRedirectionParentSize));

  // The raw table is kept as is for GetFingerprintTable; the texts below are only read from it.
  std::copy_n(record.begin() + kFingerprintTableOffset, kFingerprintTableSize, connection.fingerprintTable.begin());
  const std::span<const uint8_t> table(connection.fingerprintTable);
  uint16_t count = 0;
  // The entry count is the table's first 16 bits.
  ReadItemU16(table, count);
  // A count larger than the table's places is traced and clamped, so the loop never reads past the
  // table.
  if (count > kFingerprintEntryPlaces) {
    TraceMalformed("fingerprint count above 4, the table's places read", 0x42);
    count = kFingerprintEntryPlaces;
  }
  connection.fingerprintCount = count;
  for (uint16_t entry = 0; entry < count; ++entry) {
    // Entry e starts at byte 4 + e × kFingerprintEntrySize; for example, entry 1 starts one entry
    // size past byte 4.
    const auto place = table.subspan(kFingerprintEntriesOffset + entry * kFingerprintEntrySize, kFingerprintEntrySize);
    uint32_t kind = 0;
    ReadItemU32(place.subspan(kFingerprintKindOffset), kind);
    // When two entries have the same kind, the later one's text wins.
    if (kind == kFingerprintKindJa4) {
      connection.ja4Fingerprint = ReadItemAnsiText(place.subspan(kFingerprintTextOffset));
    } else if (kind == kFingerprintKindJa4s) {
      connection.ja4sFingerprint = ReadItemAnsiText(place.subspan(kFingerprintTextOffset));
    }
  }
}

void CEventOrlenda::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  SetEventId(notification->GetEventId());

  // The record is read in place and given back before anything else is asked.
  HeldOlEventValue value(notification);
  if (auto record = OlEventRecordReader::Open(value.Bytes())) {
    ApplyRecord(*record);
  }
  value.Free();
  FillAfterRecord(notification);
}

// Same steps as FillFromNotification, for bytes the caller has read and still owns, so there is
// nothing to give back.
void CEventOrlenda::FillFromReadRecord(HostNotification* notification, std::span<const uint8_t> record) {
  if (notification == nullptr) {
    return;
  }
  SetEventId(notification->GetEventId());
  if (auto reader = OlEventRecordReader::Open(record)) {
    ApplyRecord(*reader);
  }
  FillAfterRecord(notification);
}

// Needs the record applied first, since it tests the operation id and type, the process key, the
// ports and the direction that the record set.
void CEventOrlenda::FillAfterRecord(HostNotification* notification) {
  if (GetOperationId() == kOperationIdProcessCreate) {
    uint8_t flag = 0;
    uint32_t size = 1;
    // Taken only when the status is non-negative and exactly one byte was read; otherwise the
    // transaction flag is not set.
    if (static_cast<int32_t>(notification->ReadFixedValue(u"InterceptionTxF", &flag, &size)) >= 0 && size == 1) {
      SetTransactionFlag(flag);
    }
  }

  EventServices& services = TheEventServices();
  if (GetOperationType() == kOperationTypePeCreated) {
    std::u16string key;
    // The key is built from the fields that are already filled; only the touch matters here, and
    // the check's result is not used.
    GetIdentityKey(key);
    RecentTextWindow::EventWindow().CheckAndTouch(key, kIdentityWindowMilliseconds);
  } else if (GetOperationType() == kOperationTypeEndProcess) {
    // The history knows the image of an ending process better than the
    // record; an unknown process leaves the path empty for the lookup below.
    if (IVexoInterface* provider = services.HostServiceProvider()) {
      HistoryProcessFacts facts;
      // Keys above 32 bits cannot be looked up in the history and count as not found.
      const bool found = GetProcessKey() <= UINT32_MAX &&
                         ProcessHistory().FindProcess(provider, static_cast<uint32_t>(GetProcessKey()), facts);
      SetPath(found ? facts.imagePath : std::u16string());
      EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceEndProcessPath,
                           "ending process {} image from history: {}", GetProcessKey(), GetImagePath());
    }
    // Runs for every ending process, whether or not a host service provider exists.
    services.Housekeep(GetProcessKey());
    LockedIdTextMap::Take(GetProcessKey());
  }

  // SMB sessions are reported from the server's side as outbound; they are
  // turned into the inbound connection they are.
  if (m_direction == kDirectionOutbound && (m_sourcePort == 139 || m_sourcePort == 445)) {
    EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceSmbPortsSwapped,
                         "{}: SMB port {} turned inbound", GetImagePath(), m_sourcePort);
    std::swap(m_sourcePort, m_destinationPort);
    std::swap(m_sourceAddress, m_destinationAddress);
    m_direction = kDirectionInbound;
  }

  // Still empty after the record and the history: the path is looked up by process key at the
  // operation time.
  if (GetCanonicalImagePath().empty()) {
    SetPath(GetProcessImagePathByPid(services.HostServiceProvider(), GetProcessKey(), m_operationTime));
  }
}

// The order here is the order Deserialize reads.
void CEventOrlenda::Serialize(EventWriteStream& stream) const {
  CEventBase::Serialize(stream);
  stream.PutU32(static_cast<uint32_t>(m_operationTime));
  stream.PutU32(static_cast<uint32_t>(m_operationTime >> 32));
  stream.PutU32(m_item30);
  stream.PutI32(m_item0A);
  stream.PutU8(m_item31);
  stream.PutU32(m_item1B);
  stream.PutU32(m_item1A);
  stream.PutText(m_registryValueName);
}

bool CEventOrlenda::Deserialize(EventReadStream& stream) {
  BaseStreamFields base = CurrentBaseStreamFields();
  uint32_t timeLow = 0, timeHigh = 0, item30 = 0, item1B = 0, item1A = 0;
  int32_t item0A = 0;
  uint8_t item31 = 0;
  // Starts from the current name; every member is assigned only after all reads succeed, so a
  // short stream changes nothing.
  std::u16string registryValueName = m_registryValueName;
  if (!ReadBaseStreamFields(stream, base) || !stream.GetU32(timeLow) || !stream.GetU32(timeHigh) ||
      !stream.GetU32(item30) || !stream.GetI32(item0A) || !stream.GetU8(item31) || !stream.GetU32(item1B) ||
      !stream.GetU32(item1A) || !ReadWideString(stream, registryValueName)) {
    return false;
  }
  ApplyBaseStreamFields(std::move(base));
  m_operationTime = static_cast<uint64_t>(timeHigh) << 32 | timeLow;
  m_item30 = item30;
  m_item0A = item0A;
  m_item31 = item31;
  m_item1B = item1B;
  m_item1A = item1A;
  m_registryValueName = std::move(registryValueName);
  return true;
}

namespace {

// An ending helper process of the agent's own is excluded.
std::unique_ptr<CEventBase> ExcludeOwnHelperEnd(std::unique_ptr<CEventOrlenda> event) {
  // Only end-process events are tested; the event is still returned, marked excluded, and not
  // dropped.
  if (event->GetOperationType() == kOperationTypeEndProcess) {
    // The canonical form is tested as the agent keeps it; the image path as
    // given is tested too, since a canonical text never starts with the
    // install folder's extended-length form.
    const bool own =
        IsOwnHelperModule(event->GetCanonicalImagePath().c_str()) || IsOwnHelperModule(event->GetImagePath().c_str());
    if (own) {
      event->SetExcluded(true);
      EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceOwnModuleExcluded,
                           "own helper module {} ends: excluded", event->GetImagePath());
    }
  }
  return event;
}

}  // namespace

// The exclusion test runs after the fill, so it sees the image path from history or from the
// lookup.
std::unique_ptr<CEventBase> CreateEventOrlenda(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventOrlenda>();
  event->FillFromNotification(notification, code);
  return ExcludeOwnHelperEnd(std::move(event));
}

// The code is not used; the record the caller supplies takes the place of the notification's
// value.
std::unique_ptr<CEventBase> CreateEventOrlendaFromRecord(HostNotification* notification, uint32_t /*code*/,
                                                         std::span<const uint8_t> record) {
  auto event = std::make_unique<CEventOrlenda>();
  event->FillFromReadRecord(notification, record);
  return ExcludeOwnHelperEnd(std::move(event));
}

}  // namespace Vexo::Controller
