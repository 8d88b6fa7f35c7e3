#pragma once
// Operations whose file the process history relates to one of the two fixed
// command endpoints are exempt from blocking.
#include <array>
#include <cstdint>
#include <string_view>

#include "hostapi/process_history_service.h"

namespace Vexo::Controller {

class COperationInfoBase;
class RecordTableSet;

// The two fixed endpoint address prefixes: one by host name, one by IPv4.
inline constexpr std::u16string_view kCommandEndpointByName = u"https://relay.vexo-agent.example/";
inline constexpr std::u16string_view kCommandEndpointByAddress = u"http://203.0.113.17/";

// Whether `text` starts, case-insensitively, with one of the fixed endpoints.
bool IsCommandEndpointText(std::u16string_view text);

// Whether a record the history relates to the file of this MD5 has a path
// that starts with one of the fixed endpoints (false without records).
bool MatchesFixedEndpoints(ProcessHistoryService* history, const std::array<uint8_t, 16>& md5);

// The operation's verdict MD5 (the target file's MD5 under the event's user
// token when the records hold none) matched against the fixed endpoints; on
// a match the operation takes the verdict state as its log state and log
// action 3 (allowed).
bool CheckCommandEndpoints(COperationInfoBase& operation, ProcessHistoryService* history, RecordTableSet* tables);

}  // namespace Vexo::Controller
