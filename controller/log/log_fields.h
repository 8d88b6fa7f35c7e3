// The fields that the writers of every line kind take from an operation in
// the same way: the time texts and code, the user field, the extra-code
// text, the merged flag word and the MD5 texts of the file records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/log/log_line_writer.h"

class IConfigurable;

namespace Vexo::Controller {

class COperationInfoBase;
struct FileRecord;

// The two time texts of an operation's line (log time in UTC with its
// fraction, event time in local ISO form) and the time-source code the
// formatters leave (3 after a fallback text). The texts are kept in place.
struct EventDateTime {
  FieldText logTime;
  FieldText isoTime;
  uint32_t code = 3;
};
EventDateTime GetEventDateTime(const COperationInfoBase& operation, IConfigurable* configuration);
// The same from given stamps: the log stamp in ns since 1970, the event
// time as a file time, the code the stamps came with.
EventDateTime FormatEventDateTime(int64_t logStamp, uint64_t eventFileTime, uint32_t code,
                                  IConfigurable* configuration);

// The two time texts of a line whose event time is given: the log time and
// code are the operation's when there is one, else the host time service's
// current ones (code 3 and log time 0 without the service).
EventDateTime GetOperationLogTimeFields(const COperationInfoBase* operation, uint64_t eventFileTime,
                                        IConfigurable* configuration);
// The two time texts of a 64-bit event stamp as the host time service keeps
// it (code 3 and zero times without the service); true when the service
// already held a time for the stamp.
bool GetLogTimeFieldsForTime(uint64_t stamp, EventDateTime& times, IConfigurable* configuration);
// The same for an event id, as the report and decoration lines take it:
// false only when the service holds no time for the id; without the service
// both times are 0 and the answer is true.
bool GetEventIdTimeFields(uint64_t eventId, EventDateTime& times, IConfigurable* configuration);

// The two texts one at a time, byte for byte as the utility library's
// FormatLogTimeField and FormatIsoTimeField make them, without allocating:
// each thread keeps the date text of the last day and the clock text of the
// last second it wrote in each form (exact, as each depends on its day or
// second alone), a new day's date is found by arithmetic, and digits are
// made in pairs. `code` is in and out as there.
void MakeLogTimeText(FieldText& text, uint32_t& code, int64_t logStamp, IConfigurable* configuration);
void MakeIsoTimeText(FieldText& text, uint32_t& code, uint64_t eventFileTime);

// The event's own timestamp as the WMI lines print it: "MM/DD/YYYY
// hh:mm:ss" in UTC, "." and the 100-ns remainder in 7 digits, or in ns with
// 9 digits at agent versions 03.20.00.0000 and above; the fixed fallback
// text for 0, a time before 1970 or after the year 3000.
FieldText FormatEventTimestampText(uint64_t eventFileTime, IConfigurable* configuration);
FieldText FormatEventTimestamp(const COperationInfoBase& operation, IConfigurable* configuration);

// The user field: "DISABLED" when the ready configuration manager's cached
// item 0x01012022 is off; an empty name and "<unknown>\<unknown>" become
// "NT_AUTHORITY\SYSTEM". The configuration service is not read for it.
std::u16string GetLogUserName(std::u16string_view user, IConfigurable* configuration);
// The same in two steps, for a line with more than one user field: whether
// the cached item 0x01012022 is on (on without a ready manager or when the
// manager does not keep it), then each field.
bool LogUserNamesEnabled(IConfigurable* configuration);
std::u16string LogUserNameField(std::u16string_view user, bool enabled);
// The same as a view of `user` or of a constant text.
std::u16string_view LogUserNameView(std::u16string_view user, bool enabled);
// The same of the operation's user (its acting process's domain and name).
std::u16string GetOperationLogUserName(COperationInfoBase& operation, IConfigurable* configuration);

// The detection code a line reports: the operation's own; without one the
// detection field of its file-object record (when it is on a file object)
// or of its object record; a placeholder code (0x796ED8, 0x14E70A2) or 0
// gives way to the reason code, then the placeholder itself, then the
// acting process's image record's field (0 without one).
uint32_t GetLogDetectionCode(COperationInfoBase& operation);
// The same, as the dispatcher and the re-log writers name it.
uint32_t GetEffectiveDetectionCode(COperationInfoBase& operation);

// The index of an extra code in the code table: 0 for 0 and all ones, -2 to
// -27 for the listed codes, -1 for any other.
int32_t MapExtraCodeToIndex(uint32_t code);
// The extra-code text: the index when it is not 0, else the value kept
// beside the code in unsigned form.
std::string FormatIntField(int32_t extraCode, uint32_t extraValue);

// The flag word of a line: the record flags' and the operation flags' bits
// that lines carry.
uint64_t MergeLogFlags(uint64_t recordFlags, uint64_t operationFlags);
// Bit 37 after the clock item 0x0400972C: set for 1 and 2, cleared for 0 or
// an unreadable item, kept for other values.
uint64_t ApplyClockItemBit(uint64_t flags, IConfigurable* configuration);
// The same in two steps, for a line with more than one flag word: the
// item's value (0 when unreadable), then each word.
uint32_t ReadClockItemMode(IConfigurable* configuration);
uint64_t ApplyClockItemMode(uint64_t flags, uint32_t mode);

// A hexadecimal hash text of the operation (ASCII digits) as a line field.
FieldText HexFieldText(std::u16string_view text);
// A record's status word as lines print it: itself below 15, else 0; 0
// without a record.
uint32_t RecordStatusField(FileRecord* record);

}  // namespace Vexo::Controller

namespace Vexo::Controller {

// The target text of a line: for registry value operations the key path,
// "?", the value name, "=" and the value text; for SAM access the path, "\"
// and the value name; else the canonical path.
std::u16string GetOperationTargetText(COperationInfoBase& operation, uint32_t operationType);
// The same for a line's values: the canonical path viewed in the operation,
// the registry target texts made.
WideFieldText GetOperationTargetField(COperationInfoBase& operation, uint32_t operationType);

// The value text of a registry target by the value's type: a multi-string
// as the Base64 of its UTF-8 (all of its strings); a string, expandable
// string or link as its ';'-separated pieces in their canonical form for the
// acting process, joined with '*'; a number as "0x" and its hexadecimal
// digits; any other type as the Base64 of its bytes (empty without data).
std::u16string FormatRegistryTargetValue(COperationInfoBase& operation);

// Whether lines carry the session block (agent version 03.21.00.0001 and
// above) is decided once per process; tests decide it again. The same kept
// answer gates the operation-id export and the report sink's copy of the
// kind-555 line.
bool SessionBlockWritten();
void ResetSessionBlockVersionForTesting();

}  // namespace Vexo::Controller
