// CEventOrlenda: the event of the behaviour-monitoring component's
// notifications 0x200014 and 0x200015, filled from their "OLEvent" record:
// the header's operation, process and time, and the typed items (paths,
// command line, registry value, network endpoints, device, connection
// details and their TLS fingerprints).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "controller/events/event_base.h"
#include "controller/util/system/ol_event_record.h"

namespace Vexo::Controller {

// The connection details record of item 0x42 and its fingerprint table.
inline constexpr size_t kConnectionDetailsSize = 868;
inline constexpr size_t kFingerprintTableOffset = 560;
inline constexpr size_t kFingerprintTableSize = 308;
inline constexpr size_t kFingerprintEntrySize = 76;
inline constexpr uint16_t kFingerprintEntryPlaces = 4;
// Registry value data kept of the value-writing operation types.
inline constexpr uint32_t kRegistryValueDataCap = 4096;

class CEventOrlenda final : public CEventBase {
 public:
  // Provided (not defaulted), so that making one does not zero the whole
  // object before every member's own initialiser runs.
  CEventOrlenda() {}
  ~CEventOrlenda() override = default;

  uint64_t GetOperationTime() const override { return m_operationTime; }
  uint16_t GetSourcePort() const override { return m_sourcePort; }
  uint16_t GetDestinationPort() const override { return m_destinationPort; }
  const std::u16string& GetSourceAddress() const override { return m_sourceAddress; }
  const std::u16string& GetDestinationAddress() const override { return m_destinationAddress; }
  uint32_t GetTransportProtocol() const override { return m_transportProtocol; }
  uint32_t GetDirection() const override { return m_direction; }
  const std::u16string& GetRemoteHost() const override { return m_remoteHost; }
  bool GetRecordItem2F() const override { return m_item2F != 0; }
  uint32_t GetRecordItem30() const override { return m_item30; }
  int32_t GetRecordItem0A() const override { return m_item0A; }
  bool GetRecordItem31() const override { return m_item31 != 0; }
  uint32_t GetRecordItem1B() const override { return m_item1B; }
  uint32_t GetRecordItem1A() const override { return m_item1A; }
  const std::u16string& GetRegistryValueName() const override { return m_registryValueName; }
  uint32_t GetDeviceType() const override { return m_deviceType; }
  const std::u16string& GetDeviceUniqueId() const override { return m_deviceUniqueId; }
  bool IsDeviceDenied() const override { return m_deviceDenied != 0; }
  const std::u16string& GetDevicePath() const override { return m_devicePath; }
  const std::u16string& GetDeviceClassName() const override { return m_deviceClassName; }
  const std::u16string& GetDeviceFriendlyName() const override { return m_deviceFriendlyName; }
  const std::u16string& GetDeviceDescription() const override { return m_deviceDescription; }
  const std::u16string& GetDeviceManufacturer() const override { return m_deviceManufacturer; }
  uint32_t GetProtocolExpected() const override { return m_protocolExpected; }
  uint32_t GetProtocolDetected() const override { return m_protocolDetected; }
  bool IsRedirected() const override { return m_connection != nullptr && m_connection->redirected != 0; }
  uint32_t GetCipherType() const override { return m_connection != nullptr ? m_connection->cipherType : 0; }
  uint32_t GetContentEncoding() const override { return m_connection != nullptr ? m_connection->contentEncoding : 0; }
  const std::u16string& GetRedirectionParent() const override {
    return m_connection != nullptr ? m_connection->redirectionParent : EmptyEventText();
  }
  uint32_t GetConnectionState() const override { return m_connectionState; }
  bool IsProxyConnection() const override { return m_proxyConnection != 0; }
  uint16_t GetFingerprintCount() const override { return m_connection != nullptr ? m_connection->fingerprintCount : 0; }
  const std::u16string& GetJa4Fingerprint() const override {
    return m_connection != nullptr ? m_connection->ja4Fingerprint : EmptyEventText();
  }
  const std::u16string& GetJa4sFingerprint() const override {
    return m_connection != nullptr ? m_connection->ja4sFingerprint : EmptyEventText();
  }
  uint32_t GetRegistryValueSize() const override { return static_cast<uint32_t>(m_registryValueData.size()); }
  const uint8_t* GetRegistryValueData() const override {
    return m_registryValueData.empty() ? nullptr : m_registryValueData.data();
  }
  uint32_t GetRegistryValueType() const override { return m_registryValueType; }

  // The raw fingerprint table of the connection details (zero until read).
  std::span<const uint8_t, kFingerprintTableSize> GetFingerprintTable() const;

  void FillFromNotification(HostNotification* notification, uint32_t code) override;
  // The same fill from the notification's "OLEvent" value that the caller
  // has read already (its whole bytes); the value is not asked for again.
  void FillFromReadRecord(HostNotification* notification, std::span<const uint8_t> record);
  void Serialize(EventWriteStream& stream) const override;
  bool Deserialize(EventReadStream& stream) override;

  // Applies the record's header and items to the event (steps of the fill
  // that need no notification).
  void ApplyRecord(const OlEventRecordReader& record);

 private:
  // The steps of the fill after the record's.
  void FillAfterRecord(HostNotification* notification);
  void ApplyItem(const OlEventRecordItem& item);
  void ApplyConnectionDetails(std::span<const uint8_t> data);
  void ApplyRegistryValueData(std::span<const uint8_t> data);

  uint64_t m_operationTime = 0;
  uint16_t m_sourcePort = 0;
  uint16_t m_destinationPort = 0;
  std::u16string m_sourceAddress;
  std::u16string m_destinationAddress;
  uint32_t m_transportProtocol = 0;
  uint32_t m_direction = 0;
  std::u16string m_remoteHost;
  uint8_t m_item2F = 0;
  uint32_t m_item30 = 0;
  int32_t m_item0A = -1;
  uint8_t m_item31 = 0;
  uint32_t m_item1B = 0;
  uint32_t m_item1A = 0;
  std::u16string m_registryValueName;
  uint32_t m_deviceType = 0;
  std::u16string m_deviceUniqueId;
  uint8_t m_deviceDenied = 0;
  std::u16string m_devicePath;
  std::u16string m_deviceClassName;
  std::u16string m_deviceFriendlyName;
  std::u16string m_deviceDescription;
  std::u16string m_deviceManufacturer;
  uint32_t m_protocolExpected = 0;
  uint32_t m_protocolDetected = 0;
  uint32_t m_connectionState = 0;
  uint8_t m_proxyConnection = 0;
  // What item 0x42 gives, held apart since few events carry it (made with
  // the first such item).
  struct ConnectionDetails {
    uint8_t redirected = 0;
    uint32_t cipherType = 0;
    uint32_t contentEncoding = 0;
    std::u16string redirectionParent;
    std::array<uint8_t, kFingerprintTableSize> fingerprintTable{};
    uint16_t fingerprintCount = 0;
    std::u16string ja4Fingerprint;
    std::u16string ja4sFingerprint;
  };
  std::unique_ptr<ConnectionDetails> m_connection;
  std::vector<uint8_t> m_registryValueData;
  uint32_t m_registryValueType = 0;
};

// Makes and fills the event, then marks an ending helper process of the
// agent's own as excluded. Without a notification the event stays empty
// (the operation records make one so before reading a stored one back).
std::unique_ptr<CEventBase> CreateEventOrlenda(HostNotification* notification, uint32_t code);
// The same from the notification's "OLEvent" value read already.
std::unique_ptr<CEventBase> CreateEventOrlendaFromRecord(HostNotification* notification, uint32_t code,
                                                         std::span<const uint8_t> record);

}  // namespace Vexo::Controller
