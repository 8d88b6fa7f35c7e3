// The kind-1 line: the line of every operation type without a writer of its
// own (process creations, image loads, file and directory operations,
// autorun registry changes, exploit and technique-tagged operations).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "controller/log/log_line_writer.h"

class IConfigurable;

namespace Vexo::Controller {

class CEventBase;
class COperationInfoBase;
class COrlendaLog;

// The line flags the operation adds: the sample-format marks of its event
// (0x4000 for the listed formats, else 0x8000), bit 0x20000 while no user's
// logon session was seen for it (after the logon-session probe ran), and
// the keyed-event bit 0x1000000.
uint64_t AdjustLineFlags(uint64_t flags, COperationInfoBase& operation);

// The values of one kind-1 line, taken from the operation. Wide texts are
// converted to UTF-8 when the line is composed; those marked escaped go
// through the log field escaping. Time and hash texts are kept in place;
// texts the operation or its event already holds are viewed there (the
// operation outlives the values).
struct GenericLineValues {
  int32_t lineType = 0;
  uint32_t processStatus = 0;
  uint32_t objectStatus = 0;
  FieldText logTime;
  FieldText wmiTime;
  FieldText processMd5;
  std::u16string_view processPath;  // escaped; views the operation's canonical path, which outlives the values
  uint64_t processUid = 0;
  FieldText objectMd5;
  WideFieldText targetText;  // escaped
  uint64_t targetUid = 0;
  uint32_t item0A = 0;
  uint64_t processFlags = 0;
  uint64_t lineFlags = 0;
  std::string fileSize;
  std::u16string targetFirst;       // escaped
  std::u16string_view commandLine;  // escaped; views the operation's text, which outlives the values
  std::u16string commandLineText;   // a command line made for the line (Base64 of a buffer)
  std::string extraCodeText;        // escaped
  WideFieldText pendingText;
  std::string responseCode;
  uint32_t recordState = 0;
  int32_t responseReason = 0;
  uint32_t monitoringSwitch = 0;
  std::u16string versionText;  // escaped
  std::string integrityLevel;  // escaped
  int32_t classification = 0;
  uint32_t detectionCode = 0;
  WideFieldText extraText;
  WideFieldText user;  // escaped
  WideFieldText remoteAddress;
  WideFieldText remoteMachine;  // escaped
  WideFieldText remoteUser;     // escaped
  int32_t filterMark = 0;
  FieldText isoTime;
  uint32_t timeSourceCode = 3;
  std::string lastSentText = ";;;0";
  uint32_t sessionShortValue = 0;  // the second session value
  uint16_t sessionThirdValue = 0;
  uint32_t sessionFirstValue = 0;
  uint32_t pairingValue = 0;
};

// Where a field lies in a composed line (bytes from the line's start).
struct LineFieldSpan {
  size_t offset = 0;
  size_t size = 0;
};

// Fields 1 to 33 of the line, without a trailing ';', written after what
// `line` holds; room for the whole line is made once. `commandLineField`,
// when given, receives where the escaped command line went.
void ComposeGenericLineHead(const GenericLineValues& values, std::string& line,
                            LineFieldSpan* commandLineField = nullptr);
// Fields 34 to 40, each after a ';'.
void AppendGenericLineTail(const GenericLineValues& values, std::string& line);

// The line operation type of a first-time line.
int32_t GenericLineType(uint32_t operationType, uint32_t detectionCode, uint64_t processKey);

// Whether a line is written for the first time or logged again.
enum class GenericLineRoad { kFirstTime, kRelog };

// Takes the line's values from the operation (detection code and record
// state as the writer worked them out). A first-time line of a
// technique-tagged hook carries detection code 0; a re-logged one its own.
GenericLineValues CollectGenericLineValues(COperationInfoBase& operation, uint32_t detectionCode, uint8_t recordState,
                                           IConfigurable* configuration,
                                           GenericLineRoad road = GenericLineRoad::kFirstTime);

// The response of an image load whose verdict is not enforced: for a record
// state 2, 6 or 7 the response action 0, 3 or 8 with code 3 and reason 1,
// and the record's state read again into the operation's cached state.
void ApplyLibraryLoadResponse(COperationInfoBase& operation);

// The command-line field of a hook or socket start-up event that carries a
// buffer: the Base64 of the buffer's bytes, or for a script-scan buffer the
// Base64 of the UTF-8 of its wide text up to its first NUL. Empty without a
// buffer.
std::string BufferCommandLineText(const CEventBase& event);

// The name a renamed file had (the event's second path), canonical for the
// acting process's user; kept by the operation once made.
const std::u16string& CanonicalRenameSourcePath(COperationInfoBase& operation, CEventBase& event);

struct MergedOperationRecord;
// The store's record of a line of a merged operation type, from the line's
// values (response reason and line flags as they are when the line is
// composed).
MergedOperationRecord MakeMergedOperationRecord(const GenericLineValues& values);

// The first-time writer: true when the line was sent; false when it was
// filtered, excluded, dropped or not accepted.
bool WriteGenericOperationLine(COrlendaLog& log, COperationInfoBase& operation, uint32_t detectionCode,
                               uint8_t recordState);

}  // namespace Vexo::Controller
