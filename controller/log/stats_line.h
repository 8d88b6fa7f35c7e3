// The free-text line (kind 61) and the analysis statistics line an operation
// writes as one when its analysis answer carried statistics.
#pragma once

#include <string_view>

namespace Vexo::Controller {

class COrlendaLog;
class COperationInfoBase;

// A free text as a kind-61 line of record type 0x666 (the text travels in
// Base64, so its ';' never split the line); true when the sink took it.
bool WriteTextLine(COrlendaLog& log, std::string_view text);

// The statistics of the operation's analysis answer as a kind-61 text: the
// current log time, the MD5 of the operation's file record, the machine id
// (item 0x04009701), the customer id (0x01012001), the first three values
// each divided by the fourth (0 when it is 0) as "[r1,r2,r3]" with eight
// decimals, the fifth value, item 0x03018015 and 1.
bool WriteStatsLine(COrlendaLog& log, COperationInfoBase& operation);

}  // namespace Vexo::Controller
