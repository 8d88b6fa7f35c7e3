// The DNS lines: one kind-46 line per process group of a DNS statistics
// event and one kind-48 line per process item of a DNS-tunnelling event.
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;
struct CProcessTunnelingItem;
struct DnsLogGroup;

// The kind-46 line of `group`, one of the `groupCount` groups of the
// operation's event, with the canonical path of the group's image.
bool WriteDnsLine(COrlendaLog& log, uint32_t recordType, uint32_t groupCount, const DnsLogGroup& group,
                  std::u16string_view canonicalImagePath, COperationInfoBase& operation);

// The kind-48 line of one tunnelling item, with the canonical path of its
// process's image ("0|UNKNOWN" when it has none).
bool WriteDnsTunnelingLine(COrlendaLog& log, uint32_t recordType, const CProcessTunnelingItem& item,
                           std::u16string_view imageText, COperationInfoBase& operation);

}  // namespace Vexo::Controller
