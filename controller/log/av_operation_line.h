// The anti-malware operation line: a kind-1 line of sub-kind 1 that names
// the process that wrote the operation's file (the source process an
// anti-malware rule found in the file's path history, or the remote writer
// of the file), or the System process.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// Writes the line (record type 0x666 whatever `recordType` says, event id
// 0, neither filtered nor validated) or nothing: an operation without a
// source process that is not the System process's gets no line, nor one the
// log store drops. The sink's answer is not reported.
void WriteAvOperationLine(COrlendaLog& log, uint32_t recordType, COperationInfoBase& operation);

}  // namespace Vexo::Controller
