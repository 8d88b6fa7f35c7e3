/*
 * Builds an event from the notification's behaviour record: the header gives operation type, id,
 * time, process and thread. Each item is routed through an array indexed by item number to a store
 * generated from its kItemRows entry. Item 0x24 keeps raw registry data, formatted with its type
 * after all items, and item 0x42 is a fixed-layout TLS block whose fingerprint table is read only
 * when configuration enables it. Events are reused: ResetForReuse clears class fields only when
 * m_classFieldsWritten shows one changed, and SetClassValue and every store outside the common
 * items set that flag. After loading, inbound connections on local port 139 or 445 are turned to
 * outbound.
 */
#include "ioa/controller/event_orlenda.h"

#include <algorithm>
#include <array>
#include <utility>

#include "controller/util/text/value_text.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/ol_event_value.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {

namespace {

// Highest item number with a row; the dispatch array has one slot for each number from 0 up to
// this.
constexpr uint32_t kLastItemNumber = 0x42;
// Configuration item whose boolean turns fingerprint reading on.
constexpr uint32_t kFingerprintSwitchItem = 0x0101600A;
// The items that fill fields every event has (image, target, target
// process, command line).
constexpr uint32_t kCommonFieldItems[] = {0x00, 0x03, 0x04, 0x0E};
// A reset event keeps the storage of registry data up to this many bytes.
constexpr size_t kRegistryDataKept = 8192;

// The TLS block of item 0x42.
constexpr size_t kTlsBlockSize = 868;
// Block layout: cipher type at 0, content encoding at 4, redirected byte at 8, redirection parent
// text from 10 up to the value at 524, then the fingerprint table at 560, whose 308 bytes reach
// the block's end.
constexpr size_t kTlsCipherTypeOffset = 0;
constexpr size_t kTlsContentEncodingOffset = 4;
constexpr size_t kTlsRedirectedOffset = 8;
constexpr size_t kTlsRedirectionParentOffset = 10;
constexpr size_t kTlsValueOffset = 524;
constexpr size_t kTlsFingerprintTableOffset = 560;
// Each table entry is 76 bytes, with its kind at 8 and ANSI text from 14; only kinds 2 and 3 fill
// fields.
constexpr size_t kFingerprintEntrySize = 76;
constexpr size_t kFingerprintKindOffset = 8;
constexpr size_t kFingerprintTextOffset = 14;
constexpr size_t kFingerprintEntriesHeld = 4;  // the table's 308 bytes hold four
constexpr uint32_t kFingerprintJa4 = 2;
constexpr uint32_t kFingerprintJa4s = 3;

// A direction-2 connection seen from a NetBIOS or SMB port is turned around.
constexpr uint32_t kEventOrlendaDirectionInbound = 2;
// Direction a turned connection is given.
constexpr uint32_t kDirectionOutbound = 1;
constexpr uint16_t kTurnedPorts[] = {139, 445};

// REG_* types whose data is shown as "0x" and upper-case digits.
constexpr uint32_t kRegistryTextFlags = Controller::kRegistryNumberHexPrefix;

// An ANSI text of the block, up to its NUL or `limit`.
std::u16string AnsiTextAt(std::span<const uint8_t> block, size_t offset, size_t limit) {
  const size_t end = std::min(limit, block.size());
  std::string text;
  // Each byte becomes one char; an offset at or past the end gives empty text.
  for (size_t i = offset; i < end && block[i] != 0; ++i) text.push_back(static_cast<char>(block[i]));
  return Text::AnsiToUtf16(text);
}

}  // namespace

// clang-format off
constexpr CEventOrlenda::ItemRow CEventOrlenda::kItemRows[] = {
    {0x00, ItemKind::Text,     &CEventOrlenda::m_imagePath},
    {0x03, ItemKind::Text,     &CEventOrlenda::m_targetPath},
    {0x04, ItemKind::Number64, &CEventOrlenda::m_targetProcessId},
    {0x0E, ItemKind::Text,     &CEventOrlenda::m_commandLine},
    {0x16, ItemKind::Text,     &CEventOrlenda::m_secondPath},
    {0x23, ItemKind::Text,     &CEventOrlenda::m_registryValueName},
    {0x24, ItemKind::Bytes,    {}},
    {0x27, ItemKind::Number32, &CEventOrlenda::m_registryValueType},
    {0x28, ItemKind::Number16, &CEventOrlenda::m_localPort},
    {0x29, ItemKind::Number16, &CEventOrlenda::m_remotePort},
    {0x2A, ItemKind::Address,  &CEventOrlenda::m_sourceAddress},
    {0x2B, ItemKind::Address,  &CEventOrlenda::m_destinationAddress},
    {0x2C, ItemKind::Number32, &CEventOrlenda::m_transportProtocol},
    {0x2D, ItemKind::Number32, &CEventOrlenda::m_direction},
    {0x2E, ItemKind::Text,     &CEventOrlenda::m_remoteHost},
    {0x2F, ItemKind::Flag,     &CEventOrlenda::m_itemFlag2F},
    {0x32, ItemKind::Number32, &CEventOrlenda::m_deviceType},
    {0x33, ItemKind::Text,     &CEventOrlenda::m_deviceUid},
    {0x35, ItemKind::Text,     &CEventOrlenda::m_deviceId},
    {0x36, ItemKind::Text,     &CEventOrlenda::m_deviceClass},
    {0x37, ItemKind::Text,     &CEventOrlenda::m_deviceFriendlyName},
    {0x3A, ItemKind::Number16, &CEventOrlenda::m_localPort},
    {0x3B, ItemKind::Number16, &CEventOrlenda::m_remotePort},
    {0x3C, ItemKind::Address,  &CEventOrlenda::m_sourceAddress},
    {0x3D, ItemKind::Address,  &CEventOrlenda::m_destinationAddress},
    {0x3E, ItemKind::Flag,     &CEventOrlenda::m_proxyConnection},
    {0x3F, ItemKind::Number32, &CEventOrlenda::m_connectionState},
    {0x40, ItemKind::Number32, &CEventOrlenda::m_protocolExpected},
    {0x41, ItemKind::Number32, &CEventOrlenda::m_protocolDetected},
    {0x42, ItemKind::TlsBlock, {}},
};

struct CEventOrlenda::ClassFields {
  // Codes 27, 28 and 29 are the only settable rows; SetClassValue marks class fields written when
  // it uses one.
  static constexpr FieldRow<CEventOrlenda> kRows[] = {
    {27,  &CEventOrlenda::m_secondPath,          true},
    {28,  &CEventOrlenda::m_canonicalSecondPath, true},
    {29,  &CEventOrlenda::m_headerValue,         true},
    {30,  &CEventOrlenda::m_connectionState,     false},
    {31,  &CEventOrlenda::m_proxyConnection,     false},
    {32,  &CEventOrlenda::m_protocolExpected,    false},
    {33,  &CEventOrlenda::m_protocolDetected,    false},
    {34,  &CEventOrlenda::m_cipherType,          false},
    {35,  &CEventOrlenda::m_contentEncoding,     false},
    {36,  &CEventOrlenda::m_transportProtocol,   false},
    {37,  &CEventOrlenda::m_deviceType,          false},
    {38,  &CEventOrlenda::m_deviceUid,           false},
    {39,  &CEventOrlenda::m_deviceId,            false},
    {40,  &CEventOrlenda::m_deviceClass,         false},
    {41,  &CEventOrlenda::m_deviceFriendlyName,  false},
    {42,  &CEventOrlenda::m_isRedirected,        false},
    {43,  &CEventOrlenda::m_redirectionParent,   false},
    {44,  &CEventOrlenda::m_tlsValue,            false},
    {45,  &CEventOrlenda::m_ja4Fingerprint,      false},
    {46,  &CEventOrlenda::m_ja4sFingerprint,     false},
    {156, &CEventOrlenda::m_direction,           false},
    {158, &CEventOrlenda::m_localPort,           false},
    {159, &CEventOrlenda::m_remotePort,          false},
    {163, &CEventOrlenda::m_sourceAddress,       false},
    {164, &CEventOrlenda::m_destinationAddress,  false},
    {165, &CEventOrlenda::m_remoteHost,          false},
    {166, &CEventOrlenda::m_itemFlag2F,          false},
    {178, &CEventOrlenda::m_registryValueName,   false},
    {179, &CEventOrlenda::m_registryDataText,    false},
    {180, &CEventOrlenda::m_registryValueType,   false},
  };
};
// clang-format on

VexoPtr<CEventBase> CEventOrlenda::Create(const EventEnvironment& environment) {
  return VexoPtr<CEventBase>::Adopt(new CEventOrlenda(environment));
}

bool CEventOrlenda::ResetForReuse() {
  ResetCommonFields();
  m_headerValue = 0;
  // The flag is set by every item store outside kCommonFieldItems and by SetClassValue, so when it
  // is clear no class field changed since the last reset. Any new way of writing these fields must
  // set it too, or a reused event keeps stale values.
  if (!m_classFieldsWritten) return true;  // the rest still reads as new
  m_classFieldsWritten = false;
  ClearForReuse(m_secondPath);
  ClearForReuse(m_canonicalSecondPath);
  m_connectionState = 0;
  m_proxyConnection = false;
  m_protocolExpected = 0;
  m_protocolDetected = 0;
  m_cipherType = 0;
  m_contentEncoding = 0;
  m_transportProtocol = 0;
  m_deviceType = 0;
  ClearForReuse(m_deviceUid);
  ClearForReuse(m_deviceId);
  ClearForReuse(m_deviceClass);
  ClearForReuse(m_deviceFriendlyName);
  m_isRedirected = false;
  ClearForReuse(m_redirectionParent);
  m_tlsValue = 0;
  ClearForReuse(m_ja4Fingerprint);
  ClearForReuse(m_ja4sFingerprint);
  m_direction = 0;
  m_localPort = 0;
  m_remotePort = 0;
  ClearForReuse(m_sourceAddress);
  ClearForReuse(m_destinationAddress);
  ClearForReuse(m_remoteHost);
  m_itemFlag2F = false;
  ClearForReuse(m_registryValueName);
  ClearForReuse(m_registryDataText);
  m_registryValueType = 0;
  // Large buffers are released and smaller ones keep their capacity. Example: capacity 20000 is
  // freed; capacity 4000 is only emptied.
  if (m_registryData.capacity() > kRegistryDataKept) {
    std::vector<uint8_t>().swap(m_registryData);
  } else {
    m_registryData.clear();
  }
  // Reuse always reports success.
  return true;
}

void CEventOrlenda::LoadFromNotification(HostNotification* notification, uint32_t) {
  if (notification == nullptr) return;
  m_eventId = notification->GetEventId();
  {
    OlEventValue value(notification);
    if (const std::optional<Controller::OlEventRecordReader>& record = value.Record()) {
      const Controller::OlEventRecordHeader& header = record->Header();
      m_operationType = header.operationType & 0xFFFF;
      m_operationId = header.operationId;
      m_headerValue = header.operationTime;
      m_processId = header.processId;
      m_threadId = header.threadId;
      record->ForEachItem([this](const Controller::OlEventRecordItem& item) { StoreItem(item); });
      // Done after all items, since registry type and data arrive as separate items.
      if (m_registryValueType != 0 && !m_registryData.empty()) {
        m_registryDataText =
            Controller::FormatRegistryValueText(m_registryValueType, m_registryData.data(),
                                                static_cast<uint32_t>(m_registryData.size()), kRegistryTextFlags);
      }
    }
  }
  if (m_operationId == kOperationIdProcessCreate) {
    // Read straight into the field: it keeps its value when the read fails.
    uint8_t transaction = m_transaction ? 1 : 0;
    // size goes in as the buffer length and comes back as the bytes read; only a successful
    // one-byte read changes m_transaction.
    uint32_t size = sizeof(transaction);
    if (Succeeded(notification->ReadFixedValue(u"InterceptionTxF", &transaction, &size)) &&
        size == sizeof(transaction)) {
      m_transaction = transaction != 0;
    }
  }
  // Ending a process lets the environment's process information tidy its entry for that id, when
  // there is one.
  if (m_operationType == kOperationTypeEndProcess && Environment().processInfo != nullptr) {
    Environment().processInfo->Housekeep(m_processId);
  }
  // Only the local port is tested. Example: direction 2, local 445, remote 50123, source A,
  // destination B becomes local 50123, remote 445, source B, destination A and direction 1.
  if (m_direction == kEventOrlendaDirectionInbound &&
      std::ranges::find(kTurnedPorts, m_localPort) != std::end(kTurnedPorts)) {
    std::swap(m_localPort, m_remotePort);
    std::swap(m_sourceAddress, m_destinationAddress);
    m_direction = kDirectionOutbound;
  }
}

template <size_t Row>
void CEventOrlenda::StoreItemOfRow(CEventOrlenda& event, std::span<const uint8_t> data) {
  // One instance exists per row of kItemRows; every branch is chosen at compile time, so each
  // instance holds just one store.
  constexpr const ItemRow& row = kItemRows[Row];
  // Items outside the common set mark class fields written, which tells ResetForReuse it must
  // clear them.
  if constexpr (std::ranges::find(kCommonFieldItems, row.number) == std::end(kCommonFieldItems)) {
    event.m_classFieldsWritten = true;
  }
  if constexpr (row.kind == ItemKind::Text) {
    // std::get picks the member-pointer type the row's kind implies; a row whose member does not
    // match fails to compile.
    static constexpr auto kMember = std::get<std::u16string CEventOrlenda::*>(row.member);
    Controller::ReadItemTextInto(data, event.*kMember);
  } else if constexpr (row.kind == ItemKind::Address) {
    static constexpr auto kMember = std::get<std::u16string CEventOrlenda::*>(row.member);
    // Items 0x2A/0x3C and 0x2B/0x3D share address fields, as 0x28/0x3A and 0x29/0x3B share ports,
    // so whichever comes later in the record wins.
    event.*kMember = Controller::IpAddressToText(data.data(), static_cast<uint32_t>(data.size()));
  } else if constexpr (row.kind == ItemKind::Number64) {
    static constexpr auto kMember = std::get<uint64_t CEventOrlenda::*>(row.member);
    event.*kMember = Controller::ReadPaddedU64(data);
  } else if constexpr (row.kind == ItemKind::Number32) {
    static constexpr auto kMember = std::get<uint32_t CEventOrlenda::*>(row.member);
    event.*kMember = Controller::ReadPaddedU32(data);
    if constexpr (row.number == 0x2C) {
      ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt,
                                "event {}: transport protocol {}", event.m_eventId, event.m_transportProtocol);
    }
  } else if constexpr (row.kind == ItemKind::Number16) {
    static constexpr auto kMember = std::get<uint16_t CEventOrlenda::*>(row.member);
    event.*kMember = Controller::ReadPaddedU16(data);
  } else if constexpr (row.kind == ItemKind::Flag) {
    static constexpr auto kMember = std::get<bool CEventOrlenda::*>(row.member);
    // An empty item reads as false; any nonzero first byte reads as true.
    event.*kMember = !data.empty() && data[0] != 0;
  } else if constexpr (row.kind == ItemKind::Bytes) {
    event.m_registryData.assign(data.begin(), data.end());
  } else {
    // Any kind not handled above must be TlsBlock, or the build stops.
    static_assert(row.kind == ItemKind::TlsBlock);
    event.ReadTlsBlock(data);
  }
}

void CEventOrlenda::StoreItem(const Controller::OlEventRecordItem& item) {
  // Each item number's store, made from its row when the library is
  // compiled: an item costs one look-up and one call.
  static constexpr std::array<ItemStore, kLastItemNumber + 1> kStores =
      []<size_t... Rows>(std::index_sequence<Rows...>) {
    std::array<ItemStore, kLastItemNumber + 1> stores{};
    ((stores.at(kItemRows[Rows].number) = &StoreItemOfRow<Rows>), ...);
    return stores;
  }
  (std::make_index_sequence<std::size(kItemRows)>());
  const uint32_t number = item.Number();
  // Item numbers past the array are ignored.
  if (number >= kStores.size()) return;
  // Null slots, such as number 0x01, skip the item.
  if (const ItemStore store = kStores[number]) store(*this, item.data);
}

void CEventOrlenda::ReadTlsBlock(std::span<const uint8_t> data) {
  // Copied into a zero-filled block, so a short item reads as zeros and every fixed offset stays
  // in range. Example: a 100-byte item leaves the text past byte 100, the value and the table all
  // zero.
  std::array<uint8_t, kTlsBlockSize> block{};
  std::copy_n(data.begin(), std::min(data.size(), block.size()), block.begin());
  const std::span<const uint8_t> bytes(block);
  m_cipherType = Controller::ReadPaddedU32(bytes.subspan(kTlsCipherTypeOffset));
  m_contentEncoding = Controller::ReadPaddedU32(bytes.subspan(kTlsContentEncodingOffset));
  m_isRedirected = block[kTlsRedirectedOffset] != 0;
  // 514 bytes: the parent text runs from 10 up to the value at 524.
  constexpr size_t kRedirectionParentSize = kTlsValueOffset - kTlsRedirectionParentOffset;
  m_redirectionParent = Controller::ReadItemText(bytes.subspan(kTlsRedirectionParentOffset, kRedirectionParentSize));
  m_tlsValue = Controller::ReadPaddedU32(bytes.subspan(kTlsValueOffset));
  // Fingerprints are read only when configuration asks; otherwise fields 45 and 46 keep their
  // values.
  if (!FingerprintsWanted()) return;

  const std::span<const uint8_t> table = bytes.subspan(kTlsFingerprintTableOffset);
  // A count above what the table holds is read as the four it holds.
  const size_t count = std::min<size_t>(Controller::ReadPaddedU16(table), kFingerprintEntriesHeld);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kFingerprintEntrySize * i;
    // Entry i starts at 76 × i within the table; e.g. entry 2 has its kind at 160 and its text
    // from 166.
    const uint32_t kind = Controller::ReadPaddedU32(table.subspan(entry + kFingerprintKindOffset));
    const size_t textEnd = entry + kFingerprintEntrySize + kFingerprintKindOffset;  // the next entry's kind
    // Other kinds are skipped, and a later entry of the same kind replaces the earlier text. For
    // entry 3 the limit 312 passes the table's 308 bytes, and AnsiTextAt clamps it.
    if (kind == kFingerprintJa4) {
      m_ja4Fingerprint = AnsiTextAt(table, entry + kFingerprintTextOffset, textEnd);
    } else if (kind == kFingerprintJa4s) {
      m_ja4sFingerprint = AnsiTextAt(table, entry + kFingerprintTextOffset, textEnd);
    }
  }
}

bool CEventOrlenda::FingerprintsWanted() const {
  bool wanted = false;
  // Reads the switch from the environment's store under scope 0; if the call does not set wanted,
  // false is returned.
  GetConfigBoolValue(Environment().store, 0, kFingerprintSwitchItem, &wanted);
  return wanted;
}

uint32_t CEventOrlenda::GetClassValue(uint32_t code, IVexoSerializable* value) {
  // Serves the codes listed in ClassFields::kRows from their members.
  return ReadIndexedField<ClassFields::kRows>(*this, code, value);
}

uint32_t CEventOrlenda::SetClassValue(uint32_t code, IVexoSerializable* value) {
  const FieldRow<CEventOrlenda>* row = FindFieldRow<ClassFields::kRows>(code);
  // Setting the flag makes the next ResetForReuse clear what is written here.
  if (row != nullptr && row->settable) {
    m_classFieldsWritten = true;
    return WriteFieldRow(*this, *row, value);
  }
  return VEXO_E_NOT_CACHED;
}

}  // namespace Vexo::IoaController
