/*
 * Implements the shared act steps declared in the header. The log state reads the chosen file
 * record's state through the operation services. The local-address test parses the text into 4 or
 * 16 bytes and checks prefixes on those bytes. The wrapper takes its flag from the network-attack
 * tracker.
 */
#include "controller/operations/report_act_support.h"

#include <array>
#include <string>

#include "controller/operations/act_services.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/text/ip_address_text.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

void TakeRecordLogState(COperationInfoBase& operation) {
  FileRecord* record = operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr
                           ? operation.GetOwnRecord()
                           : operation.GetObjectRecord();
  operation.SetLogState(record != nullptr ? TheOperationServices().FileRecordState(record) : 0);
}

bool IsLocalNetworkAddressText(std::u16string_view address, bool countLocalToo) {
  if (countLocalToo) return false;
  const std::u16string text(address);
  std::array<uint8_t, 16> bytes{};
  uint32_t length = 0;
  ParseIpAddressText(text.c_str(), bytes.data(), &length);
  if (length == 4) {
    return bytes[0] == 10 || (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
           (bytes[0] == 192 && bytes[1] == 168) || (bytes[0] == 169 && bytes[1] == 254);
  }
  if (length != 16) return false;
  const uint8_t b0 = bytes[0];
  const uint8_t b1 = bytes[1];
  if (b0 == 0xFC || b0 == 0xFD) return true;
  if (b0 == 0xFE) return b1 >= 0x80;
  // Multicast needs both top flag bits clear and scope 1, 2, 3, 4, 5 or 8, so ff02:: is local and
  // ff0e:: is not.
  if (b0 == 0xFF) {
    const uint8_t scope = b1 & 0x0F;
    return (b1 & 0xC0) == 0 && (scope == 1 || scope == 2 || scope == 3 || scope == 4 || scope == 5 || scope == 8);
  }
  return b0 == 0x01 && b1 == 0;
}

bool IsLocalNetworkAddress(std::u16string_view address) {
  NetworkAttackTrackerPort* tracker = TheActServices().NetworkAttackTracker();
  return IsLocalNetworkAddressText(address, tracker != nullptr && tracker->CountsLocalAddresses());
}

int64_t ActUnixSeconds() { return Os::SystemUnixTime(); }

}  // namespace Vexo::Controller
