#include "controller/operations/report_act_support.h"

#include <array>
#include <string>

#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "platform/os/clock.h"
#include "platform/os/network.h"

namespace Vexo::Controller {

void TakeRecordLogState(COperationInfoBase& operation) {
  FileRecord* record = operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr ? operation.GetOwnRecord()
                                                                                           : operation.GetObjectRecord();
  operation.SetLogState(record != nullptr ? TheOperationServices().FileRecordState(record) : 0);
}

bool IsLocalNetworkAddress(std::u16string_view address) {
  const std::u16string text(address);
  std::array<uint8_t, 4> v4{};
  if (Os::InetPtonW(Os::AF_INET, text.c_str(), v4.data()) == 1) {
    return v4[0] == 10 || v4[0] == 127 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168) ||
           (v4[0] == 169 && v4[1] == 254) || (v4[0] == 0);
  }
  std::array<uint8_t, 16> v6{};
  if (Os::InetPtonW(Os::AF_INET6, text.c_str(), v6.data()) == 1) {
    bool loopback = v6[15] == 1;
    for (size_t index = 0; index < 15; ++index) loopback = loopback && v6[index] == 0;
    const bool linkLocal = v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80;
    const bool uniqueLocal = (v6[0] & 0xFE) == 0xFC;
    return loopback || linkLocal || uniqueLocal;
  }
  return true;
}

int64_t ActUnixSeconds() { return Os::SystemUnixTime(); }

}  // namespace Vexo::Controller
