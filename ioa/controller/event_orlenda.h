// CEventOrlenda: the event of the behaviour-monitoring driver's
// notifications 0x200014 (notification) and 0x200015 (authorization). It
// reads the binary "OLEvent" record the notification carries and turns its
// header and items into event fields: process, file, registry, network,
// device and TLS facts all arrive this way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "framework/vexo_ptr.h"
#include "ioa/controller/event_base.h"

namespace Vexo::Controller {
struct OlEventRecordItem;
}  // namespace Vexo::Controller

namespace Vexo::IoaController {

class CEventOrlenda final : public CEventBase {
 public:
  // A new event with one reference.
  static VexoPtr<CEventBase> Create(const EventEnvironment& environment);

  void LoadFromNotification(HostNotification* notification, uint32_t code) override;
  bool ResetForReuse() override;
  uint64_t HeaderValue() override { return m_headerValue; }

  // The copy of item 0x24 (registry data) the event keeps.
  const std::vector<uint8_t>& RegistryData() const { return m_registryData; }

 protected:
  uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) override;

 private:
  explicit CEventOrlenda(const EventEnvironment& environment) : CEventBase(environment) {}
  ~CEventOrlenda() override = default;

  // How the data of one item kind is stored.
  enum class ItemKind { Text, Number64, Number32, Number16, Address, Flag, Bytes, TlsBlock };
  using ItemMember = std::variant<std::monostate, uint64_t CEventOrlenda::*, uint32_t CEventOrlenda::*,
                                  uint16_t CEventOrlenda::*, bool CEventOrlenda::*, std::u16string CEventOrlenda::*>;
  struct ItemRow {
    uint32_t number;
    ItemKind kind;
    ItemMember member;  // none for Bytes and TlsBlock, which fill several fields
  };

  // Stores an item the event reads into its field; ignores the others.
  void StoreItem(const Controller::OlEventRecordItem& item);
  // The store of the item of row `Row`, and its type.
  template <size_t Row>
  static void StoreItemOfRow(CEventOrlenda& event, std::span<const uint8_t> data);
  using ItemStore = void (*)(CEventOrlenda& event, std::span<const uint8_t> data);
  void ReadTlsBlock(std::span<const uint8_t> data);
  // The 0x0101600A switch of the configuration store: whether the TLS
  // fingerprints are read.
  bool FingerprintsWanted() const;

  static const ItemRow kItemRows[];
  struct ClassFields;  // its field rows (event_fields.h), defined in event_orlenda.cpp

  std::u16string m_secondPath;           // 27
  std::u16string m_canonicalSecondPath;  // 28
  uint64_t m_headerValue = 0;            // 29
  uint32_t m_connectionState = 0;        // 30
  bool m_proxyConnection = false;        // 31
  uint32_t m_protocolExpected = 0;       // 32
  uint32_t m_protocolDetected = 0;       // 33
  uint32_t m_cipherType = 0;             // 34
  uint32_t m_contentEncoding = 0;        // 35
  uint32_t m_transportProtocol = 0;      // 36
  uint32_t m_deviceType = 0;             // 37
  std::u16string m_deviceUid;            // 38
  std::u16string m_deviceId;             // 39
  std::u16string m_deviceClass;          // 40
  std::u16string m_deviceFriendlyName;   // 41
  bool m_isRedirected = false;           // 42
  std::u16string m_redirectionParent;    // 43
  uint32_t m_tlsValue = 0;               // 44
  std::u16string m_ja4Fingerprint;       // 45
  std::u16string m_ja4sFingerprint;      // 46
  uint32_t m_direction = 0;              // 156
  uint16_t m_localPort = 0;              // 158
  uint16_t m_remotePort = 0;             // 159
  std::u16string m_sourceAddress;        // 163
  std::u16string m_destinationAddress;   // 164
  std::u16string m_remoteHost;           // 165
  bool m_itemFlag2F = false;             // 166
  std::u16string m_registryValueName;    // 178
  std::u16string m_registryDataText;     // 179
  uint32_t m_registryValueType = 0;      // 180
  std::vector<uint8_t> m_registryData;   // item 0x24
  // A field of the class's own beyond 29 was written since the last reset
  // (most records carry only fields every event has).
  bool m_classFieldsWritten = false;
};

}  // namespace Vexo::IoaController
